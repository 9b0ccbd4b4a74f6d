// File choosers drawn as buttons: a label holding a hidden file input. The label alone takes
// no focus, so each is made a button of its own, reached by Tab, Enter or Space opening the
// chooser as a click does. Labels added later (a panel drawn anew) are made so too.

const CHOOSER = 'label.button';

function upgrade(label) {
  const input = label.querySelector('input[type="file"]');
  if (!input || !input.hidden || label.dataset.fileButton) return;
  label.dataset.fileButton = 'true';
  label.setAttribute('role', 'button');
  label.tabIndex = 0;
  label.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    if (!input.disabled) input.click();
  });
}

export function initFileButtons() {
  const scan = (root) => {
    if (root.matches && root.matches(CHOOSER)) upgrade(root);
    if (root.querySelectorAll) root.querySelectorAll(CHOOSER).forEach(upgrade);
  };
  scan(document.body);
  new MutationObserver((changes) => {
    for (const change of changes) for (const node of change.addedNodes) if (node.nodeType === 1) scan(node);
  }).observe(document.body, { childList: true, subtree: true });
}
