// The levels and the tuner's note beside the navigation bar, in view whatever the view: they
// follow the meters and the tuner of the Tools view as those draw themselves, so the two
// always agree and no message is read twice.

import { $ } from './dom.js';

function follow(source, apply, options) {
  const node = $(source);
  if (!node) return;
  new MutationObserver(apply).observe(node, options);
  apply();
}

export function initRigStatus() {
  for (const [meter, mini] of [['meter-input', 'mini-input'], ['meter-output', 'mini-output']]) {
    follow(`${meter}-bar`, () => { $(`${mini}-bar`).style.width = $(`${meter}-bar`).style.width; },
      { attributes: true, attributeFilter: ['style'] });
    follow(`${meter}-clip`, () => { $(`${mini}-clip`).hidden = $(`${meter}-clip`).hidden; },
      { attributes: true, attributeFilter: ['hidden'] });
    follow(`${meter}-text`, () => { $(mini).title = `${mini === 'mini-input' ? 'Input' : 'Output'}: ${$(`${meter}-text`).textContent}`; },
      { childList: true, characterData: true, subtree: true });
  }
  const note = () => {
    const running = $('tuner-toggle').getAttribute('aria-pressed') === 'true';
    const hearing = running && !$('tuner-display').hidden;
    const shown = $('mini-tuner-note');
    // Started without running audio it hears nothing: the needle is gone, and so is the note.
    shown.textContent = hearing ? $('tuner-note').textContent : running ? 'no audio' : 'off';
    shown.classList.toggle('in-tune', hearing && $('tuner-note').classList.contains('in-tune'));
    $('mini-tuner').setAttribute('aria-pressed', String(running));
  };
  follow('tuner-note', note, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  follow('tuner-display', note, { attributes: true, attributeFilter: ['hidden'] });
  follow('tuner-toggle', note, { attributes: true, attributeFilter: ['aria-pressed'] });
  // The tuner's own button starts and stops it, so its panel shows the same.
  $('mini-tuner').addEventListener('click', () => $('tuner-toggle').click());
}
