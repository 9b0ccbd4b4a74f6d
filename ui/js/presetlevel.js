// "Measure level" in the preset browser: the native side renders a demo clip through the
// preset offline and answers with its loudness; the row shows that answer, or why no
// measurement was made. Results are kept by preset id so a redrawn list keeps them.

import { on, send } from './messages.js';
import { el } from './dom.js';

const results = new Map(); // preset id -> text shown
let nextRequest = 0;

const number = (v, digits = 1) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(digits) : '–');

function show(presetId) {
  for (const span of document.querySelectorAll('[data-role="preset-level"]')) {
    if (span.dataset.presetId === presetId) span.textContent = results.get(presetId) || '';
  }
}

export function measureLevelControl(presetId) {
  const result = el('span', { class: 'muted', 'data-role': 'preset-level', 'data-preset-id': presetId },
    results.get(presetId) || '');
  const button = el('button', { type: 'button', 'data-control': 'measure-level', title: 'Measure the loudness',
    onclick: () => {
      nextRequest += 1;
      results.set(presetId, 'measuring…');
      show(presetId);
      send({ type: 'measurePresetLevel', presetId, requestId: `level-${nextRequest}` });
    } }, 'Measure level');
  return [button, result];
}

export function initPresetLevel() {
  on('presetLevelMeasured', (m) => {
    if (typeof m.presetId !== 'string') return;
    results.set(m.presetId, ` ${number(m.integratedLufs)} LUFS · peak ${number(m.peakDbfs)} dBFS`);
    show(m.presetId);
  });
  on('presetLevelMeasureFailed', (m) => {
    if (typeof m.presetId !== 'string') return;
    results.set(m.presetId, ` not measured: ${m.message || 'unknown reason'}`);
    show(m.presetId);
  });
}
