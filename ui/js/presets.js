// The preset list: load a preset, add it to the mixer, start a new one.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

function renderPresetList(presets) {
  const list = clear($('preset-list'));
  for (const p of presets) {
    if (!p || typeof p.id !== 'string') continue;
    list.append(el('li', { 'data-preset-id': p.id },
      el('span', {}, p.name || p.id), p.source ? el('span', { class: 'muted' }, ` · ${p.source}`) : null,
      el('button', { type: 'button', onclick: () => send({ type: 'loadPreset', presetId: p.id }) }, 'Load'),
      el('button', { type: 'button', onclick: () => send({ type: 'addActivePreset', presetId: p.id }) }, 'Add to mixer')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No saved presets yet'));
}

export function initPresets() {
  on('presetList', (message) => renderPresetList(Array.isArray(message.presets) ? message.presets : []));
  $('new-preset').addEventListener('click', () => send({ type: 'newPreset', configuration: 'basic' }));
  send({ type: 'getPresetList' });
}
