// Learning a noise gate's threshold: beside a gate (the global gate, and each gate node of the
// pedalboard) a button asks the native side to listen to the idle instrument for about two
// seconds ("gateLearn"). It reports its progress and then proposes a threshold a little over
// the noise floor it measured ("gateLearnStatus"); the page sets that as the gate's threshold
// and says what was measured, or why there is no proposal.

import { on, send } from './messages.js';
import { el } from './dom.js';

export const GATE_TYPES = new Set(['e8388de1-d262-4123-a123-8dbc56f657bc', 'dynamics_gate', 'gate_noise']);

// Each gate's control by its target, with what its last report said and how a proposal is
// applied; a control drawn anew gets the text back.
const targets = new Map(); // key -> { apply, text, error, running }

const keyOf = (scope, presetId, nodeId) => JSON.stringify([scope, scope === 'preset' ? presetId || '' : '', nodeId]);

const REASONS = {
  notFound: 'This gate is not running: it cannot be learned',
  noSignal: 'The gate heard nothing in 6 s: it must be switched on, with the input connected',
};

function statusText(m) {
  const db = (v) => `${Number(v).toFixed(1)} dB`;
  switch (m.state) {
    case 'listening': {
      const level = Number.isFinite(m.levelDb) ? ` · ${db(m.levelDb)}` : '';
      return { text: `Listening — keep the strings quiet… ${Math.round(100 * (Number(m.progress) || 0))} %${level}`, error: false };
    }
    case 'done':
      return { text: `Threshold set to ${db(m.thresholdDb)} (noise floor ${db(m.noiseFloorDb)}, spread ${db(m.spreadDb)})`, error: false };
    case 'cancelled':
      return { text: 'Learning cancelled', error: false };
    case 'failed':
      if (m.reason === 'playing') {
        return { text: `Too loud or uneven to be the noise floor (${db(m.noiseFloorDb)}, spread ${db(m.spreadDb)}): mute the strings and try again`, error: true };
      }
      return { text: REASONS[m.reason] || 'Learning failed', error: true };
    default:
      return null;
  }
}

function paint(key) {
  const t = targets.get(key);
  for (const box of document.querySelectorAll('[data-role="gate-learn"]')) {
    if (box.dataset.learnTarget !== key) continue;
    const status = box.querySelector('[data-field="status"]');
    status.textContent = t ? t.text : '';
    status.classList.toggle('error', !!(t && t.error));
    box.querySelector('button').textContent = t && t.running ? 'Cancel' : 'Learn threshold';
  }
}

function showStatus(m) {
  if (typeof m.scope !== 'string' || typeof m.nodeId !== 'string') return;
  const key = keyOf(m.scope, m.presetId, m.nodeId);
  const shown = statusText(m);
  if (!shown) return;
  const t = targets.get(key) || { apply: null };
  t.text = shown.text;
  t.error = shown.error;
  t.running = m.state === 'listening';
  targets.set(key, t);
  if (m.state === 'done' && Number.isFinite(m.thresholdDb) && t.apply && !t.apply(m.thresholdDb)) {
    t.text = `Learned ${Number(m.thresholdDb).toFixed(1)} dB, not set: the preset it was learned in is no longer shown`;
    t.error = true;
  }
  paint(key);
}

// The learn control of one gate. `apply(thresholdDb)` sets a proposal and answers whether it
// could; `enabled` false leaves the button off with the reason as its title.
export function gateLearnControl({ scope, presetId = '', nodeId, enabled = true, apply }) {
  const key = keyOf(scope, presetId, nodeId);
  const t = targets.get(key) || {};
  t.apply = apply;
  targets.set(key, t);
  const button = el('button', { type: 'button', 'data-action': 'learn-gate', disabled: !enabled,
    title: enabled ? 'Listen to the idle instrument and set the threshold just above its noise' : 'Switch the gate on to learn its threshold' });
  button.addEventListener('click', () => {
    const running = targets.get(key)?.running;
    const message = { type: 'gateLearn', action: running ? 'cancel' : 'start', scope, nodeId };
    if (scope === 'preset') message.presetId = presetId;
    send(message);
  });
  const box = el('div', { class: 'gate-learn row', 'data-role': 'gate-learn', 'data-learn-target': key },
    button, el('span', { class: 'muted', 'data-field': 'status', role: 'status' }));
  // Filled once it is in the page.
  queueMicrotask(() => paint(key));
  return box;
}

export function initGateLearn() {
  on('gateLearnStatus', showStatus);
}
