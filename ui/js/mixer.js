// The mixer: the active presets with their balance, and the master gain.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

function slider(min, max, step, value, onInput, control) {
  return el('input', { type: 'range', min, max, step, value, 'data-control': control,
    oninput: (e) => onInput(Number(e.target.value)) });
}

function checkbox(checked, onChange, control) {
  return el('input', { type: 'checkbox', checked: !!checked, 'data-control': control,
    onchange: (e) => onChange(e.target.checked) });
}

// What the engine reports for a slot; shown beside the controls, so the page only ever
// claims what came back from the native side.
function slotStatus(slot) {
  const parts = [];
  if (slot.mute) parts.push('muted');
  if (slot.solo) parts.push('solo');
  return parts.length ? parts.join(', ') : 'live';
}

// Mixer requests have no reply of their own: ask for the state afterwards (once per
// burst of slider movement) so the page shows what the engine took.
let stateRequest = null;
function sendMixerChange(message) {
  send(message);
  if (stateRequest !== null) clearTimeout(stateRequest);
  stateRequest = setTimeout(() => {
    stateRequest = null;
    send({ type: 'requestState', light: true });
  }, 50);
}

function renderMixer(state) {
  const mixer = state.mixer || {};
  const gain = typeof mixer.masterGain === 'number' ? mixer.masterGain : 1;
  $('master-gain').value = String(gain);
  $('master-gain-value').textContent = gain.toFixed(2);
  const mixGain = typeof mixer.mixGainDb === 'number' ? mixer.mixGainDb : 0;
  if (document.activeElement !== $('mix-gain')) $('mix-gain').value = String(mixGain);
  $('mix-gain-value').textContent = `${mixGain.toFixed(1)} dB`;
  const rows = clear($('mixer-rows'));
  const presets = mixer.presets || {};
  for (const id of state.activePresetIds || mixer.activePresetIds || []) {
    const slot = presets[id] || {};
    const row = el('tr', { class: id === state.activePresetId ? 'focused' : '', 'data-preset-id': id },
      el('td', {}, el('button', { type: 'button', onclick: () => send({ type: 'focusMixerPreset', presetId: id }) },
        slot.name || id)),
      el('td', {}, slider(0, 1, 0.01, slot.mix ?? 1, (v) => sendMixerChange({ type: 'setPresetMix', presetId: id, value: v }), 'mix')),
      el('td', {}, slider(-1, 1, 0.01, slot.pan ?? 0, (v) => sendMixerChange({ type: 'setPresetPan', presetId: id, value: v }), 'pan')),
      el('td', {}, checkbox(slot.mute, (v) => sendMixerChange({ type: 'setPresetMute', presetId: id, value: v }), 'mute')),
      el('td', {}, checkbox(slot.solo, (v) => sendMixerChange({ type: 'setPresetSolo', presetId: id, value: v }), 'solo')),
      el('td', { 'data-role': 'status', class: 'muted' }, slotStatus(slot)),
      el('td', {}, el('button', { type: 'button', title: 'Remove from mixer',
        onclick: () => send({ type: 'removeActivePreset', presetId: id }) }, '×')));
    rows.append(row);
  }
}

export function initMixer() {
  on('state', renderMixer);
  $('master-gain').addEventListener('input', (e) => {
    const gain = Number(e.target.value);
    $('master-gain-value').textContent = gain.toFixed(2);
    sendMixerChange({ type: 'setMasterGain', gain });
  });
  $('mix-gain').addEventListener('input', (e) => {
    const gainDb = Number(e.target.value);
    $('mix-gain-value').textContent = `${gainDb.toFixed(1)} dB`;
    sendMixerChange({ type: 'setMixGain', gainDb });
  });
  $('add-preset').addEventListener('submit', (e) => {
    e.preventDefault();
    const presetId = $('add-preset-id').value.trim();
    if (presetId) send({ type: 'addActivePreset', presetId });
    $('add-preset-id').value = '';
  });
}
