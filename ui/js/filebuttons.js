// File choosers drawn as buttons: a label holding a hidden file input. The label alone takes
// no focus, so each is made a button of its own, reached by Tab, Enter or Space opening the
// chooser as a click does. Every one is in the page from the start (those drawn later are
// buttons of their own), so one scan serves: no watch over each redraw of the page.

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
  document.querySelectorAll(CHOOSER).forEach(upgrade);
}
