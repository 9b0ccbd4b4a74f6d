// The response of a node whose sound has a fixed curve (the simple cabinet and the pickup
// match): the native side computes it with the node's parameters ("getEffectResponse") on a
// log grid from 20 Hz to 20 kHz, and the curve is drawn beside the node with its readouts.
// "Save as IR" renders the same response into the library as a cabinet impulse
// ("exportEffectAsIr"); the library answers with "resourceImported" or
// "resourceImportFailed", matched by request id.

import { on, send } from './messages.js';
import { el } from './dom.js';

export const RESPONSE_TYPES = new Set(['cab_simple', '27e0eaa3-b023-4b5a-b783-cce65254c0d3',
  'pickup_match', 'df1f4ed4-5d84-4a21-9474-ad6ab014fca5']);
const POINTS = 96;
const FLOOR_DB = -36;
const CEILING_DB = 12;

let nextRequest = 1;
// Request id -> the box that asked (a newer drawing of the node replaces the box).
const pending = new Map();
const exports = new Map();
// The last curve of each node with what it was computed from: a node drawn anew with the same
// type and parameters shows it without asking again, otherwise until the new one comes.
const lastCurve = new Map(); // key -> { reply, signature }

function draw(box, reply) {
  const canvas = box.querySelector('canvas');
  const g = canvas.getContext('2d');
  const w = canvas.width;
  const h = canvas.height;
  g.clearRect(0, 0, w, h);
  const color = getComputedStyle(canvas).color;
  // 0 dB and the decades at 100 Hz, 1 kHz and 10 kHz.
  g.globalAlpha = 0.35;
  g.strokeStyle = color;
  const y = (db) => h * (CEILING_DB - Math.max(FLOOR_DB, Math.min(CEILING_DB, db))) / (CEILING_DB - FLOOR_DB);
  g.beginPath(); g.moveTo(0, y(0)); g.lineTo(w, y(0));
  for (const f of [100, 1000, 10000]) { const x = (w * Math.log(f / 20)) / Math.log(1000); g.moveTo(x, 0); g.lineTo(x, h); }
  g.stroke();
  g.globalAlpha = 1;
  g.beginPath();
  reply.magnitudesDb.forEach((db, i) => {
    const x = (w * i) / (reply.magnitudesDb.length - 1);
    if (i === 0) g.moveTo(x, y(db)); else g.lineTo(x, y(db));
  });
  g.lineWidth = 1.5;
  g.stroke();
  const peak = reply.magnitudesDb.reduce((best, db, i) => (db > reply.magnitudesDb[best] ? i : best), 0);
  const hz = reply.frequencies[peak];
  const summary = reply.summary && typeof reply.summary === 'object'
    ? Object.entries(reply.summary).map(([k, v]) => `${k} ${Number(v).toFixed(2)}`).join(' · ') : '';
  box.querySelector('[data-field="peak"]').textContent =
    `Loudest ${reply.magnitudesDb[peak].toFixed(1)} dB near ${hz >= 1000 ? `${(hz / 1000).toFixed(1)} kHz` : `${Math.round(hz)} Hz`}`;
  box.querySelector('[data-field="summary"]').textContent = summary;
}

function showResponse(reply) {
  const asked = pending.get(reply.requestId);
  if (!asked) return;
  pending.delete(reply.requestId);
  if (!reply.supported || !Array.isArray(reply.magnitudesDb) || !Array.isArray(reply.frequencies)) {
    asked.box.hidden = true;
    return;
  }
  lastCurve.set(asked.key, { reply, signature: asked.signature });
  if (asked.box.isConnected) draw(asked.box, reply);
}

function showExport(m, ok) {
  const asked = exports.get(m.requestId);
  if (!asked) return;
  exports.delete(m.requestId);
  const status = document.querySelector(`[data-role="response"][data-response-key="${CSS.escape(asked.key)}"] [data-field="export"]`)
    || asked.status;
  status.textContent = ok ? `Saved as “${m.name}” in the library (impulse responses)` : `Not saved: ${m.detail || m.message || 'the library refused it'}`;
  status.classList.toggle('error', !ok);
}

// The response view of one node: `key` names the node across redraws, `type` and `params`
// are what the node plays with.
export function responseControl({ key, type, params }) {
  const status = el('span', { class: 'muted', 'data-field': 'export', role: 'status' });
  const button = el('button', { type: 'button', 'data-action': 'export-ir', title: 'Store this response as a cabinet impulse response' },
    'Save as IR');
  const box = el('div', { class: 'node-readout', 'data-role': 'response', 'data-response-key': key },
    el('canvas', { width: 192, height: 56, title: 'Response, 20 Hz to 20 kHz, -36 to +12 dB' }),
    el('div', { 'data-field': 'peak' }), el('div', { class: 'muted', 'data-field': 'summary' }),
    el('div', { class: 'row' }, button, status));
  const values = params && typeof params === 'object' ? params : {};
  const signature = JSON.stringify([type, values]);
  const before = lastCurve.get(key);
  if (!before || before.signature !== signature) {
    const requestId = `response-${nextRequest++}`;
    pending.set(requestId, { box, key, signature });
    send({ type: 'getEffectResponse', requestId, effectType: type, params: values, points: POINTS });
  }
  button.addEventListener('click', () => {
    const id = `export-${nextRequest++}`;
    exports.set(id, { key, status });
    status.textContent = 'Saving…';
    status.classList.remove('error');
    send({ type: 'exportEffectAsIr', requestId: id, effectType: type, params: values });
  });
  if (before) queueMicrotask(() => draw(box, before.reply));
  return box;
}

export function initResponse() {
  on('effectResponse', showResponse);
  on('resourceImported', (m) => showExport(m, true));
  on('resourceImportFailed', (m) => showExport(m, false));
}
