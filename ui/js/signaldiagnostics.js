// Setup's signal diagnostics (Advanced): asks the engine for its probe list and block levels
// ("getSignalDiagnostics") or to apply the analyzer taps' switch again
// ("setSignalDiagnosticsEnabled", which resends the full probe list on the next tick), and
// shows what comes back: the probe list ("sldRoster") and the levels that follow it ("sld").

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

const SCOPES = { pre: 'global pre-chain', post: 'global post-chain', preset: 'preset' };

// What was asked last, shown with the next probe list.
let asked = '';

function time() {
  return new Date().toLocaleTimeString();
}

function dbText(value) {
  return Number.isFinite(value) && value > -120 ? `${value.toFixed(1)} dB` : '−∞ dB';
}

function showRoster(m) {
  const nodes = Array.isArray(m.nodes) ? m.nodes.filter((n) => Array.isArray(n) && n.length >= 5) : [];
  const analyzers = nodes.filter((n) => n[4] === true).length;
  const prefix = asked ? `${asked} · ` : '';
  $('signal-diagnostics-status').textContent =
    `${prefix}probe list ${Number.isInteger(m.seq) ? m.seq : '?'}: ${nodes.length} node${nodes.length === 1 ? '' : 's'}` +
    `, ${analyzers} with an analyzer · ${time()}`;
  asked = '';
  const list = clear($('signal-diagnostics-nodes'));
  for (const [scope, presetId, nodeId, nodeType, analyzer] of nodes) {
    const where = scope === 'preset' && presetId ? `${SCOPES.preset} ${presetId}` : (SCOPES[scope] || String(scope));
    list.append(el('li', { 'data-node-id': String(nodeId) },
      `${where} · ${nodeId} · ${nodeType}${analyzer ? ' · analyzer' : ''}`));
  }
}

function showLevels(m) {
  if (!$('setup-advanced').open) return;
  const peak = (a) => (Array.isArray(a) ? dbText(Number(a[0])) : '—');
  $('signal-diagnostics-levels').textContent = `Last block: input peak ${peak(m.r)} · output peak ${peak(m.o)}`;
}

export function initSignalDiagnostics() {
  $('signal-diagnostics-read').addEventListener('click', () => {
    asked = 'Read';
    $('signal-diagnostics-status').textContent = 'Asking the engine…';
    send({ type: 'getSignalDiagnostics' });
  });
  $('signal-diagnostics-taps').addEventListener('click', () => {
    asked = 'Analyzer taps reapplied';
    $('signal-diagnostics-status').textContent = 'Analyzer taps reapplied; waiting for the probe list…';
    send({ type: 'setSignalDiagnosticsEnabled' });
  });
  on('sldRoster', showRoster);
  on('sld', showLevels);
}
