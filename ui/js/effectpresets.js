// Effect presets in the pedalboard's node panel: the saved settings of the node's effect
// type (the user's and the factory's), applied to the node, saved under a name or
// deleted. The lists are only ever the last "effectPresets" the native side sent.

import { on, send } from './messages.js';
import { el, clear } from './dom.js';

let byType = {};
let factoryByType = {};
// The node panels drawn, so a new list refills them in place, and each node's pick, so a
// panel redrawn by the next state keeps it.
const panels = new Set();
const picks = new Map();
const names = new Map(); // the name being typed, by node

const entries = (table, type) => (Array.isArray(table[type]) ? table[type] : [])
  .filter((e) => e && typeof e.id === 'string');

function fill(select, type, nodeId) {
  const picked = select.value || picks.get(nodeId) || '';
  clear(select).append(el('option', { value: '' }, 'Effect preset…'));
  for (const e of entries(byType, type)) select.append(el('option', { value: e.id, 'data-kind': 'user' }, e.name || e.id));
  for (const e of entries(factoryByType, type)) {
    select.append(el('option', { value: e.id, 'data-kind': 'factory' }, `${e.name || e.id} (factory)`));
  }
  if ([...select.options].some((o) => o.value === picked)) select.value = picked;
}

function refresh(panel) {
  fill(panel.select, panel.type, panel.nodeId);
  const option = panel.select.selectedOptions[0];
  const kind = option ? option.dataset.kind : '';
  panel.apply.disabled = !panel.select.value;
  panel.remove.disabled = kind !== 'user';
}

// The control of one node (its id and its type as the state names them).
export function effectPresetControl(node) {
  const nodeId = node.id;
  const effectType = node.type;
  const select = el('select', { 'data-control': 'effectPreset', title: 'Effect presets' });
  const apply = el('button', { type: 'button', 'data-action': 'applyEffectPreset', title: 'Apply to this node' }, 'Apply');
  const remove = el('button', { type: 'button', 'data-action': 'deleteEffectPreset', title: 'Delete this effect preset' },
    'Delete');
  const name = el('input', { 'data-control': 'effectPresetName', placeholder: 'Preset name', size: 10,
    value: names.get(nodeId) || '' });
  name.addEventListener('input', () => names.set(nodeId, name.value));
  const save = el('button', { type: 'button', 'data-action': 'saveEffectPreset', title: 'Save this node as an effect preset' },
    'Save');
  const box = el('div', { class: 'node-tools effect-presets', 'data-role': 'effect-presets' },
    select, apply, remove, name, save);
  const panel = { box, select, apply, remove, type: effectType, nodeId };
  panels.add(panel);
  // Panels of a redraw are connected once it has finished: only then are the others stale.
  queueMicrotask(() => {
    for (const old of [...panels]) if (!old.box.isConnected) panels.delete(old);
  });
  select.addEventListener('change', () => {
    picks.set(nodeId, select.value);
    // A state may have redrawn the node meanwhile: its new panel takes the pick too.
    for (const other of panels) if (other.nodeId === nodeId) other.select.value = select.value;
    for (const other of panels) if (other.nodeId === nodeId) refresh(other);
  });
  apply.addEventListener('click', () => {
    if (!select.value) return;
    picks.set(nodeId, select.value);
    send({ type: 'applyEffectPreset', nodeId, effectType, presetId: select.value });
  });
  remove.addEventListener('click', () => {
    if (select.value) send({ type: 'deleteEffectPreset', effectType, presetId: select.value });
  });
  save.addEventListener('click', () => {
    const text = name.value.trim();
    if (!text) return;
    names.delete(nodeId);
    send({ type: 'saveEffectPreset', effectType, nodeId, name: text });
  });
  refresh(panel);
  return box;
}

export function initEffectPresets() {
  on('effectPresets', (message) => {
    byType = message.byEffectType && typeof message.byEffectType === 'object' ? message.byEffectType : {};
    factoryByType = message.factoryByEffectType && typeof message.factoryByEffectType === 'object'
      ? message.factoryByEffectType : {};
    for (const panel of [...panels]) {
      if (!panel.box.isConnected) panels.delete(panel);
      else refresh(panel);
    }
  });
  send({ type: 'getEffectPresets' });
}
