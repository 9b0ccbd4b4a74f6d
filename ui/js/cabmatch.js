// Matching a simple cabinet to an impulse response of the library: the native side fits the
// cabinet's model, microphone and tone settings to the IR's response ("matchSimpleCabToIr"
// -> "simpleCabIrMatch") and the page sets them on the node, saying how close it came. The
// fit runs beside the page: "simpleCabIrMatchProgress" fills a bar, and Cancel sends
// "cancelSimpleCabIrMatch" ("simpleCabIrMatchCancelled" answers; nothing is set then).

import { on, send } from './messages.js';
import { el, clear } from './dom.js';
import { libraryRecords } from './library.js';

const CABINETS = ['4x12 Closed', '1x12 Open', '2x12 Open', '2x12 Closed', '4x10 Open'];
const MICS = ['Dynamic', 'Ribbon', 'Condenser'];

let nextRequest = 1;
const pending = new Map(); // request id -> { nodeId, apply }
const shown = new Map(); // node id -> { text, error, progress (0 ... 1 while a fit runs), requestId }

function paint(nodeId) {
  const box = document.querySelector(`#chain li[data-node-id="${CSS.escape(nodeId)}"] [data-role="cab-match"]`);
  const r = shown.get(nodeId);
  if (!box || !r) return;
  const status = box.querySelector('[data-field="status"]');
  status.textContent = r.text;
  status.classList.toggle('error', !!r.error);
  const running = typeof r.progress === 'number';
  const bar = box.querySelector('[data-field="progress"]');
  bar.hidden = !running;
  if (running) bar.value = r.progress;
  box.querySelector('[data-action="cancel-cab-match"]').hidden = !running;
}

function requestOfNode(nodeId) {
  for (const [requestId, asked] of pending) if (asked.nodeId === nodeId) return requestId;
  return '';
}

function showProgress(m) {
  const asked = pending.get(m.requestId);
  if (!asked) return;
  const progress = Math.min(1, Math.max(0, Number(m.progress) || 0));
  shown.set(asked.nodeId, { text: `Matching… ${Math.round(progress * 100)}%`, progress });
  paint(asked.nodeId);
}

function showCancelled(m) {
  const asked = pending.get(m.requestId);
  if (!asked) return;
  pending.delete(m.requestId);
  shown.set(asked.nodeId, { text: 'Match cancelled' });
  paint(asked.nodeId);
}

function fill(select) {
  const chosen = select.value;
  clear(select).append(el('option', { value: '' }, 'Match an IR…'),
    ...libraryRecords('ir').map((r) => el('option', { value: r.id }, r.name || r.id)));
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function showMatch(m) {
  const asked = pending.get(m.requestId);
  if (!asked) return;
  pending.delete(m.requestId);
  if (m.error || !m.params || typeof m.params !== 'object') {
    shown.set(asked.nodeId, { text: m.error || 'No match', error: true });
  } else {
    asked.apply(m.params);
    const cabinet = CABINETS[Math.round(Number(m.params.cabinet))] || '';
    const mic = MICS[Math.round(Number(m.params.micType))] || '';
    shown.set(asked.nodeId, { text: `Set to ${cabinet}, ${mic} · off by ${Number(m.rmsErrorDb).toFixed(2)} dB` });
  }
  paint(asked.nodeId);
}

// The match control of a simple cabinet node; `setParams(values)` sets them on the node.
export function cabMatchControl(node, setParams) {
  const select = el('select', { 'data-control': 'cab-match', title: 'An impulse response of the library to imitate' });
  fill(select);
  select.addEventListener('change', () => {
    if (!select.value) return;
    const requestId = `cab-match-${nextRequest++}`;
    pending.set(requestId, { nodeId: node.id, apply: setParams });
    shown.set(node.id, { text: 'Matching…', progress: 0 });
    paint(node.id);
    send({ type: 'matchSimpleCabToIr', requestId, resourceId: select.value });
  });
  const cancel = el('button', { type: 'button', 'data-action': 'cancel-cab-match', hidden: true,
    onclick: () => {
      const requestId = requestOfNode(node.id);
      if (requestId) send({ type: 'cancelSimpleCabIrMatch', requestId });
    } }, 'Cancel');
  const box = el('div', { class: 'node-tools', 'data-role': 'cab-match' }, select,
    el('progress', { 'data-field': 'progress', max: '1', value: '0', hidden: true, 'aria-label': 'Match progress' }),
    cancel, el('span', { class: 'muted', 'data-field': 'status', role: 'status' }));
  queueMicrotask(() => paint(node.id));
  return box;
}

export function initCabMatch() {
  on('simpleCabIrMatch', showMatch);
  on('simpleCabIrMatchProgress', showProgress);
  on('simpleCabIrMatchCancelled', showCancelled);
  on('resourceLibrary', () => document.querySelectorAll('select[data-control="cab-match"]').forEach(fill));
}
