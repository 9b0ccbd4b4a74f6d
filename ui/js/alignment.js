// Lining up the two impulses of an IR cabinet: the native side finds the offset and polarity
// at which IR B best matches IR A ("analyzeIrAlignment" -> "irAlignment"); the page shows
// them with the match over every offset tried, and "Apply" sets the cabinet's "IR B Offset"
// (a positive offset delays B, a negative one A) and "IR B Invert".

import { on, send } from './messages.js';
import { el } from './dom.js';
import { isImpulseCabNode } from './library.js';

let nextRequest = 1;
const pending = new Map(); // request id -> { nodeId, apply }
const results = new Map(); // node id -> last shown { text, error, apply }

function paint(nodeId) {
  const box = document.querySelector(`#chain li[data-node-id="${CSS.escape(nodeId)}"] [data-role="alignment"]`);
  const r = results.get(nodeId);
  if (!box || !r) return;
  const status = box.querySelector('[data-field="status"]');
  status.textContent = r.text;
  status.classList.toggle('error', !!r.error);
  const apply = box.querySelector('button[data-action="apply-alignment"]');
  apply.hidden = !r.apply;
  apply.onclick = r.apply;
  const canvas = box.querySelector('canvas');
  canvas.hidden = !r.curve;
  if (!r.curve) return;
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = getComputedStyle(canvas).color;
  g.beginPath();
  r.curve.forEach((v, i) => {
    const x = (canvas.width * i) / (r.curve.length - 1);
    const y = canvas.height * (1 - (Number(v) + 1) / 2);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
}

function timing(ms) {
  if (Math.abs(ms) < 0.005) return 'IR B is in time with IR A';
  return ms < 0 ? `IR B comes ${(-ms).toFixed(2)} ms after IR A` : `IR B comes ${ms.toFixed(2)} ms before IR A`;
}

function showAlignment(m) {
  const asked = pending.get(m.requestId);
  if (!asked) return;
  pending.delete(m.requestId);
  if (m.error) {
    results.set(asked.nodeId, { text: m.error, error: true });
  } else if (Number.isFinite(m.alignedOffsetMs)) {
    const offset = Math.max(-10, Math.min(10, m.alignedOffsetMs));
    results.set(asked.nodeId, {
      text: `${timing(m.alignedOffsetMs)}${m.invertB ? ', polarity opposite' : ''} · match ${Number(m.match).toFixed(2)}`,
      curve: Array.isArray(m.matchByOffset) ? m.matchByOffset : null,
      apply: () => asked.apply(offset, !!m.invertB),
    });
  }
  paint(asked.nodeId);
}

// The alignment control of an IR cabinet node, or null while it lacks one of its impulses.
export function irAlignmentControl(node, setParam) {
  const slots = Array.isArray(node.resources) ? node.resources : [];
  const assigned = (r) => r && (r.resourceId || r.filePath || r.embeddedId);
  if (!node.id || !isImpulseCabNode(node) || !assigned(slots[0]) || !assigned(slots[1])) return null;
  const params = node.params || {};
  const button = el('button', { type: 'button', 'data-action': 'align-irs' }, 'Align IR B to IR A');
  button.addEventListener('click', () => {
    const requestId = `align-${nextRequest++}`;
    pending.set(requestId, {
      nodeId: node.id,
      // The match is of the files as they are; an inverted IR A flips what B needs.
      apply: (offsetMs, invertB) => {
        setParam('slotBOffset', offsetMs);
        setParam('slotBPolarity', invertB !== (Number(params.slotAPolarity) >= 0.5) ? 1 : 0);
      },
    });
    results.set(node.id, { text: 'Analysing…' });
    paint(node.id);
    send({ type: 'analyzeIrAlignment', requestId, irA: slots[0], irB: slots[1] });
  });
  const box = el('div', { class: 'node-readout', 'data-role': 'alignment' },
    el('div', { class: 'row' }, button,
      el('button', { type: 'button', 'data-action': 'apply-alignment', hidden: true }, 'Apply')),
    el('span', { class: 'muted', 'data-field': 'status', role: 'status' }),
    el('canvas', { width: 192, height: 40, hidden: true, title: 'Match of IR B to IR A over offsets from -10 to +10 ms' }));
  queueMicrotask(() => paint(node.id));
  return box;
}

export function initAlignment() {
  on('irAlignment', showAlignment);
}
