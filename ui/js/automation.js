// The automation panel: every slot with its target and range, its value, its MIDI
// mapping (learned or chosen) and, for custom slots, removal; a form adds custom slots.
// What is shown is the last "automation" message; a learned mapping is shown once the
// native side reports it ("midiLearnCapture").

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

const EVENT_NAMES = ['CC', 'Program', 'Note', 'Note off', 'Pitch bend'];
const MODE_NAMES = ['Absolute', 'Relative', 'Toggle', 'Pickup'];

let targets = new Map();
let learning = '';

function describeTarget(slot) {
  const target = targets.get(slot.address);
  if (!slot.address) return 'no target';
  if (!target) return slot.address;
  const range = target.isTrigger ? 'trigger' : `${target.min} … ${target.max}${target.unit ? ' ' + target.unit : ''}`;
  return `${target.label} (${range})`;
}

function describeMapping(map) {
  if (!map) return 'not mapped';
  const channel = map.channel < 0 ? 'any channel' : `ch ${map.channel + 1}`;
  const number = map.eventType === 4 ? '' : ` ${map.controller}`;
  return `${EVENT_NAMES[map.eventType] ?? '?'}${number}, ${channel}`;
}

// Only the mapping's mode changes; the rest of the mapping goes back as it came.
function modeSelect(slot) {
  const select = el('select', { 'data-control': 'mode', disabled: !slot.midiMap,
    onchange: (e) => send({ type: 'setAutomationSlot', slotId: slot.slotId,
      midiMap: { ...slot.midiMap, mode: Number(e.target.value) } }) },
  ...MODE_NAMES.map((name, i) => el('option', { value: i, selected: slot.midiMap && slot.midiMap.mode === i }, name)));
  return select;
}

function renderLearn() {
  const status = $('automation-learn');
  if (!learning) {
    status.hidden = true;
    return;
  }
  status.hidden = false;
  $('automation-learn-text').textContent = `Move a control to map ${learning}…`;
}

function renderAutomation(message) {
  targets = new Map((message.registry || []).map((t) => [t.address, t]));
  const rows = clear($('automation-rows'));
  for (const slot of message.slots || []) {
    const custom = !slot.isDefault && !slot.presetId;
    rows.append(el('tr', { 'data-slot-id': slot.slotId },
      el('td', {}, slot.label || slot.slotId),
      el('td', { 'data-role': 'target' }, describeTarget(slot)),
      el('td', {}, el('input', { type: 'range', min: 0, max: 1, step: 0.01, value: slot.value ?? 0, 'data-control': 'value',
        oninput: (e) => send({ type: 'setAutomationValue', slotId: slot.slotId, value: Number(e.target.value) }) })),
      el('td', { 'data-role': 'mapping' }, describeMapping(slot.midiMap)),
      el('td', {}, modeSelect(slot)),
      el('td', {},
        el('button', { type: 'button', 'data-control': 'learn', onclick: () => {
          learning = slot.slotId;
          renderLearn();
          send({ type: 'armMidiLearn', slotId: slot.slotId });
        } }, 'Learn'),
        slot.midiMap ? el('button', { type: 'button', title: 'Forget the mapping', 'data-control': 'unmap',
          onclick: () => send({ type: 'setAutomationSlot', slotId: slot.slotId, midiMap: null }) }, 'Unmap') : null,
        custom ? el('button', { type: 'button', title: 'Remove slot', 'data-control': 'remove',
          onclick: () => send({ type: 'removeAutomationSlot', slotId: slot.slotId }) }, '×') : null)));
  }
  const addresses = clear($('automation-new-target'));
  for (const t of message.registry || []) addresses.append(el('option', { value: t.address }, t.label));
  $('automation-limits').textContent =
    `${(message.slots || []).filter((s) => !s.isDefault && !s.presetId).length} of ${message.maxCustomSlots ?? 16} custom slots`;
}

export function initAutomation() {
  on('automation', renderAutomation);
  on('midiLearnCapture', (capture) => {
    learning = '';
    renderLearn();
    $('automation-learned').textContent =
      `${capture.slotId}: ${describeMapping({ eventType: capture.eventType, channel: capture.channel, controller: capture.controller })}`;
  });
  $('automation-learn-cancel').addEventListener('click', () => {
    learning = '';
    renderLearn();
    send({ type: 'cancelMidiLearn' });
  });
  $('automation-add').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = $('automation-new-label').value.trim();
    const node = $('automation-new-node').value.trim();
    if (!name) return;
    const slotId = 'custom.' + name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
    const address = node || $('automation-new-target').value;
    send({ type: 'setAutomationSlot', slotId, label: name, address });
    $('automation-new-label').value = '';
    $('automation-new-node').value = '';
  });
  send({ type: 'getAutomation' });
}
