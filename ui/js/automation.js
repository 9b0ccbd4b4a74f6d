// The automation panel: every slot with its scope, target and range, its value, its MIDI
// mapping (learned or set by hand) and its keys; an editor for one slot; a form that adds
// slots for every preset or for the preset being played. What is shown is the last
// "automation" message; a learned mapping is shown once the native side reports it
// ("midiLearnCapture"). The native side answers a refused change only with the table as it
// is, so a change the page asked for and does not find there is reported here.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { catalogue, pedalName } from './catalogue.js';
import { midiInputProblem } from './audiodevices.js';

const EVENT_NAMES = ['CC', 'Program', 'Note', 'Note off', 'Pitch bend'];
const MODE_NAMES = ['Absolute', 'Relative', 'Toggle', 'Pickup'];
// Key bindings are the page's to interpret: "Set" sends the value on each press, "Toggle"
// alternates between the value and 0, "Hold" sends the value while the key is down.
const KEY_MODE_NAMES = ['Set', 'Toggle', 'Hold'];
const MAX_SLOTS = 16;

let targets = new Map();
let slots = [];
let limits = { custom: MAX_SLOTS, preset: MAX_SLOTS };
let learning = '';
let learnProblem = ''; // why a learn was not armed: no MIDI input to hear
let preset = { id: '', name: '' };
let pedals = []; // the playing preset's pedals ({ node, entry }), whose controls slots can drive
let editing = '';        // slot id open in the editor
let editorKeys = [];     // the editor's key list until it is saved
let pending = null;      // {slotId, label, presetId, kind: 'add' | 'edit', want} awaiting the next table
const toggled = new Map(); // slotId -> on, for "Toggle" keys
const held = new Map();    // key -> [slotId], for "Hold" keys

const isCustom = (slot) => !slot.isDefault && !slot.presetId;
const findSlot = (id) => slots.find((s) => s.slotId === id);

function keyName(key) {
  if (key === ' ') return 'Space';
  return key.length === 1 ? key.toUpperCase() : key;
}

// A node key ("node." + effect type + "." + parameter) as the effect and the control it names.
function nodeControl(address) {
  const m = /^node\.([^.]+)\.(.+)$/.exec(String(address || ''));
  if (!m) return null;
  const entry = catalogue.get(m[1]);
  if (!entry) return null;
  if (['enabled', 'bypass', 'bypassed'].includes(m[2])) return { effect: entry.name || 'Effect', control: m[2] === 'enabled' ? 'On' : 'Bypass' };
  const d = (Array.isArray(entry.parameters) ? entry.parameters : []).find((p) => p && p.key === m[2]);
  if (!d) return null;
  return { effect: entry.name || 'Effect', control: d.name || d.key, descriptor: d };
}

function describeTarget(slot) {
  const target = targets.get(slot.address);
  if (!slot.address) return 'no target';
  if (!target) {
    const node = nodeControl(slot.address);
    if (!node) return slot.address;
    const d = node.descriptor;
    const unit = d && d.unit && !['amount', 'toggle', 'enum'].includes(d.unit) ? ` ${d.unit}` : '';
    const range = !d ? 'on or off' : Array.isArray(d.labels) && d.labels.length ? 'a choice' : `${d.min} … ${d.max}${unit}`;
    return `${node.effect} · ${node.control} (${range})`;
  }
  const range = target.isTrigger ? 'trigger' : `${target.min} … ${target.max}${target.unit ? ' ' + target.unit : ''}`;
  return `${target.label} (${range})`;
}

function describeMapping(map) {
  if (!map) return 'not mapped';
  const channel = map.channel < 0 ? 'any channel' : `ch ${map.channel + 1}`;
  const number = map.eventType === 4 ? '' : ` ${map.controller}`;
  let text = `${EVENT_NAMES[map.eventType] ?? '?'}${number}, ${channel}`;
  if (map.mode === 1 && typeof map.sensitivity === 'number') text += `, step ${round(map.sensitivity)}`;
  if (map.mode === 3 && typeof map.pickupRange === 'number') text += `, window ${round(map.pickupRange)}`;
  return text;
}

function describeKeys(keyMap) {
  if (!Array.isArray(keyMap) || keyMap.length === 0) return '';
  return keyMap.map((k) => `${keyName(k.key || '?')} ${KEY_MODE_NAMES[k.mode] ?? '?'} ${round(k.value)}`).join(', ');
}

const round = (v) => Math.round(Number(v) * 1000) / 1000;

// Whether one message could reach both mappings: the same number, channels that meet and
// event types that answer the same message (a note-on mapping also hears its note off).
function mappingsMeet(a, b) {
  if (!a || !b || a.controller !== b.controller) return false;
  if (a.channel >= 0 && b.channel >= 0 && a.channel !== b.channel) return false;
  const notes = (t) => t === 2 || t === 3;
  return a.eventType === b.eventType || (notes(a.eventType) && notes(b.eventType));
}

// While a preset plays, its own slots take a message before the slots for every preset.
function describeScope(slot) {
  if (slot.isDefault) return 'All presets · built in';
  if (slot.presetId) {
    const name = slot.presetId === preset.id && preset.name ? preset.name : slot.presetId;
    return `Preset ${name}${slot.presetId === preset.id ? ' (playing)' : ''}`;
  }
  const winner = slots.find((s) => s.presetId && s.presetId === preset.id && mappingsMeet(s.midiMap, slot.midiMap));
  return winner ? `All presets · yields to “${winner.label || winner.slotId}” here` : 'All presets';
}

// Only the mapping's mode changes; the rest of the mapping goes back as it came.
function modeSelect(slot) {
  return el('select', { 'data-control': 'mode', disabled: !slot.midiMap, 'aria-label': `MIDI mode of ${slotName(slot)}`,
    onchange: (e) => send({ type: 'setAutomationSlot', slotId: slot.slotId,
      midiMap: { ...slot.midiMap, mode: Number(e.target.value) } }) },
  ...MODE_NAMES.map((name, i) => el('option', { value: i, selected: slot.midiMap && slot.midiMap.mode === i }, name)));
}

const slotName = (slot) => slot.label || slot.slotId;

function renderLearn() {
  const status = $('automation-learn');
  const text = $('automation-learn-text');
  if (!learning && !learnProblem) {
    status.hidden = true;
    return;
  }
  status.hidden = false;
  // A learn with nothing to hear says so, and how to connect a controller, at once.
  if (learnProblem) {
    text.textContent = learnProblem;
    text.setAttribute('role', 'alert');
    $('automation-learn-cancel').textContent = 'Close';
    return;
  }
  text.removeAttribute('role');
  $('automation-learn-cancel').textContent = 'Cancel';
  // The slot by the name the host shows for it ("Setlist Preset 1").
  const slot = findSlot(learning);
  text.textContent = `Move a control to map ${(slot && slot.label) || 'this slot'}…`;
}

function startLearn(slot) {
  learnProblem = midiInputProblem();
  if (learnProblem) {
    if (learning) send({ type: 'cancelMidiLearn' });
    learning = '';
    renderLearn();
    return;
  }
  learning = slot.slotId;
  renderLearn();
  send({ type: 'armMidiLearn', slotId: slot.slotId });
}

function setStatus(text, isError) {
  const status = $('automation-status');
  status.textContent = text;
  status.className = isError ? 'error' : 'muted';
  if (isError) status.setAttribute('role', 'alert');
  else status.removeAttribute('role');
}

function renderRows() {
  const rows = clear($('automation-rows'));
  for (const slot of slots) {
    rows.append(el('tr', { 'data-slot-id': slot.slotId, class: slot.slotId === editing ? 'editing' : '' },
      el('td', {}, slot.label || slot.slotId),
      el('td', { 'data-role': 'scope' }, describeScope(slot)),
      el('td', { 'data-role': 'target' }, describeTarget(slot)),
      el('td', {}, el('input', { type: 'range', min: 0, max: 1, step: 0.01, value: slot.value ?? 0, 'data-control': 'value',
        'aria-label': `Value of ${slotName(slot)}`,
        oninput: (e) => send({ type: 'setAutomationValue', slotId: slot.slotId, value: Number(e.target.value) }) })),
      el('td', { 'data-role': 'mapping' }, describeMapping(slot.midiMap)),
      el('td', {}, modeSelect(slot)),
      el('td', { 'data-role': 'keys' }, describeKeys(slot.keyMap)),
      el('td', { class: 'actions' },
        el('button', { type: 'button', 'data-control': 'edit', onclick: () => openEditor(slot.slotId) }, 'Edit'),
        el('button', { type: 'button', 'data-control': 'learn', onclick: () => startLearn(slot) }, 'Learn'),
        slot.midiMap ? el('button', { type: 'button', title: 'Forget the mapping', 'data-control': 'unmap',
          onclick: () => send({ type: 'setAutomationSlot', slotId: slot.slotId, midiMap: null }) }, 'Unmap') : null,
        !slot.isDefault ? el('button', { type: 'button', title: 'Remove slot', 'data-control': 'remove',
          'aria-label': `Remove ${slotName(slot)}`,
          onclick: () => send({ type: 'removeAutomationSlot', slotId: slot.slotId }) }, '×') : null)));
  }
}

function renderLimits() {
  const custom = slots.filter(isCustom).length;
  let text = `${custom} of ${limits.custom} slots for every preset`;
  if (preset.id) {
    const own = slots.filter((s) => s.presetId === preset.id).length;
    text += ` · ${own} of ${limits.preset} for ${preset.name || preset.id}`;
  }
  $('automation-limits').textContent = text;
  const option = $('automation-new-scope').querySelector('option[value="preset"]');
  option.disabled = !preset.id;
  option.textContent = preset.id ? `Only ${preset.name || preset.id}` : 'Only this preset (none playing)';
  if (!preset.id) $('automation-new-scope').value = 'global';
}

// The targets a slot can drive: the built-in ones, then each pedal of the playing preset
// with its controls by name. A node key drives the first switched-on pedal of its effect, so
// an effect the preset holds twice is offered once, by its first pedal.
function pedalChoices() {
  const seen = new Set();
  const groups = [];
  for (const { node, entry } of pedals) {
    if (seen.has(entry)) continue;
    seen.add(entry);
    const twice = pedals.filter((p) => p.entry === entry).length > 1;
    const label = `${pedalName(node)}${twice ? ' (the first one on)' : ''}`;
    const controls = (Array.isArray(entry.parameters) ? entry.parameters : []).filter((d) => d && typeof d.key === 'string')
      .map((d) => [`node.${node.type}.${d.key}`, `${label}: ${d.name || d.key}`]);
    groups.push([label, [[`node.${node.type}.enabled`, `${label}: On`], ...controls]]);
  }
  return groups;
}

function fillTargets(select, selected) {
  clear(select);
  const option = ([address, text]) => el('option', { value: address, selected: address === selected }, text);
  select.append(el('optgroup', { label: 'Rig and setlists' }, ...[...targets.values()].map((t) => option([t.address, t.label]))));
  for (const [label, choices] of pedalChoices()) select.append(el('optgroup', { label }, ...choices.map(option)));
}
const offersTarget = (select, address) => [...select.options].some((o) => o.value === address);

// --- the slot editor ---

function openEditor(slotId) {
  const slot = findSlot(slotId);
  if (!slot) return;
  editing = slotId;
  editorKeys = Array.isArray(slot.keyMap) ? slot.keyMap.map((k) => ({ ...k })) : [];
  const form = $('automation-editor');
  form.hidden = false;
  $('automation-editor-title').textContent = `Edit ${slot.label || slot.slotId}`;
  $('automation-edit-label').value = slot.label || '';
  const fixedTarget = slot.isDefault;
  fillTargets($('automation-edit-target'), slot.address);
  const known = offersTarget($('automation-edit-target'), slot.address);
  $('automation-edit-target').disabled = fixedTarget;
  $('automation-edit-node').value = known ? '' : (slot.address || '');
  // A target the list does not name is shown by its key.
  $('automation-edit-node').closest('details').open = !known && !!slot.address;
  $('automation-edit-node').disabled = fixedTarget;
  const map = slot.midiMap;
  $('automation-edit-mapped').checked = !!map;
  $('automation-edit-event').value = String(map ? map.eventType : 0);
  $('automation-edit-channel').value = String(map ? map.channel : -1);
  $('automation-edit-number').value = String(map ? map.controller : 0);
  $('automation-edit-mode').value = String(map ? map.mode : 0);
  $('automation-edit-sensitivity').value = String(round(map ? map.sensitivity : 0.1));
  $('automation-edit-pickup').value = String(round(map ? map.pickupRange : 0.1));
  // Slots of one preset carry no keys: the native side keeps none for them.
  $('automation-edit-keys').hidden = !!slot.presetId;
  renderEditorMapping();
  renderEditorKeys();
  markEditing();
  // The form sits below the table: it comes into view and takes the focus.
  form.scrollIntoView({ block: 'nearest' });
  $('automation-edit-label').focus({ preventScroll: true });
}

function closeEditor() {
  const slotId = editing;
  const hadFocus = $('automation-editor').contains(document.activeElement);
  editing = '';
  $('automation-editor').hidden = true;
  markEditing();
  // Back to the slot's Edit, where the player was.
  if (hadFocus) editButtonOf(slotId)?.focus();
}

const editButtonOf = (slotId) => [...$('automation-rows').children].find((tr) => tr.dataset.slotId === slotId)
  ?.querySelector('[data-control="edit"]');

// Only the marker moves: redrawing the rows would put back values older than the sliders.
function markEditing() {
  for (const tr of $('automation-rows').children) tr.classList.toggle('editing', tr.dataset.slotId === editing);
}

function renderEditorMapping() {
  const mapped = $('automation-edit-mapped').checked;
  const event = Number($('automation-edit-event').value);
  const mode = Number($('automation-edit-mode').value);
  for (const id of ['automation-edit-event', 'automation-edit-channel', 'automation-edit-mode'])
    $(id).disabled = !mapped;
  $('automation-edit-number').disabled = !mapped || event === 4;
  $('automation-edit-sensitivity-row').hidden = mode !== 1;
  $('automation-edit-pickup-row').hidden = mode !== 3;
  $('automation-edit-sensitivity').disabled = !mapped;
  $('automation-edit-pickup').disabled = !mapped;
}

function renderEditorKeys() {
  const list = clear($('automation-edit-key-list'));
  editorKeys.forEach((k, i) => {
    list.append(el('li', { 'data-key-index': i },
      el('span', {}, `${keyName(k.key)} · ${KEY_MODE_NAMES[k.mode] ?? '?'} ${round(k.value)}`),
      el('button', { type: 'button', title: 'Remove key', 'data-control': 'remove-key', 'aria-label': `Remove key ${keyName(k.key)}`,
        onclick: () => { editorKeys.splice(i, 1); renderEditorKeys(); } }, '×')));
  });
}

function clampNumber(text, min, max, fallback) {
  const v = Number(text);
  if (!Number.isFinite(v)) return fallback;
  return Math.min(max, Math.max(min, v));
}

function saveEditor(e) {
  e.preventDefault();
  const slot = findSlot(editing);
  if (!slot) return closeEditor();
  const message = { type: 'setAutomationSlot', slotId: slot.slotId, label: $('automation-edit-label').value.trim() };
  if (!slot.isDefault) message.address = $('automation-edit-node').value.trim() || $('automation-edit-target').value;
  if ($('automation-edit-mapped').checked) {
    const event = Number($('automation-edit-event').value);
    message.midiMap = {
      eventType: event,
      channel: Number($('automation-edit-channel').value),
      controller: event === 4 ? 0 : Math.round(clampNumber($('automation-edit-number').value, 0, 127, 0)),
      mode: Number($('automation-edit-mode').value),
      sensitivity: clampNumber($('automation-edit-sensitivity').value, 0.001, 1, 0.1),
      pickupRange: clampNumber($('automation-edit-pickup').value, 0, 1, 0.1),
    };
  } else if (slot.midiMap) {
    message.midiMap = null;
  }
  if (!slot.presetId) message.keyMap = editorKeys.length ? editorKeys : null;
  pending = { kind: 'edit', slotId: slot.slotId, label: message.label || slot.slotId, want: message };
  send(message);
  closeEditor();
}

// What the page asked for against what came back.
function checkPending() {
  if (!pending) return;
  const p = pending;
  pending = null;
  const slot = findSlot(p.slotId);
  if (p.kind === 'add') {
    if (slot) return setStatus(`Added “${p.label}”`, false);
    const full = p.presetId
      ? `the preset already has ${limits.preset} slots of its own`
      : `all ${limits.custom} slots for every preset are in use`;
    return setStatus(`“${p.label}” was not added: ${full}`, true);
  }
  if (!slot) return setStatus(`“${p.label}” is gone`, true);
  const w = p.want;
  const refused = [];
  if (w.address !== undefined && slot.address !== w.address) refused.push('target');
  if (w.midiMap && !(slot.midiMap && slot.midiMap.controller === w.midiMap.controller &&
      slot.midiMap.eventType === w.midiMap.eventType && slot.midiMap.mode === w.midiMap.mode)) refused.push('MIDI mapping');
  if (refused.length) return setStatus(`“${p.label}”: the ${refused.join(' and ')} was not changed`, true);
  setStatus(`Saved “${slot.label || slot.slotId}”`, false);
}

function renderAutomation(message) {
  targets = new Map((message.registry || []).map((t) => [t.address, t]));
  slots = Array.isArray(message.slots) ? message.slots : [];
  limits = { custom: message.maxCustomSlots ?? MAX_SLOTS, preset: message.maxPresetSlots ?? MAX_SLOTS };
  if (editing && !findSlot(editing)) closeEditor();
  // The native side ends a learn whose slot is gone; so does the page.
  if (learning && !findSlot(learning)) {
    learning = '';
    renderLearn();
  }
  renderRows();
  refreshNewTargets();
  renderLimits();
  checkPending();
}

// The pedals of the graph the preset plays (its active scene's), with their catalogue entries.
function pedalsOf(state) {
  const p = state.preset;
  if (!p || typeof p !== 'object') return [];
  const scenes = Array.isArray(p.scenes) ? p.scenes : [];
  const scene = scenes.find((s) => s && s.id === state.activeSceneId) || scenes[0];
  const graph = (scene && scene.graph) || p.graph || {};
  return (Array.isArray(graph.nodes) ? graph.nodes : [])
    .filter((n) => n && typeof n.type === 'string' && n.id !== '__input__' && n.id !== '__output__')
    .map((node) => ({ node, entry: catalogue.get(node.type) }))
    .filter(({ entry }) => entry && Array.isArray(entry.parameters));
}

// The list of the new slot's targets follows the pedals; the pick is kept while offered.
function refreshNewTargets() {
  const select = $('automation-new-target');
  const chosen = select.value;
  const signature = JSON.stringify([[...targets.keys()], pedalChoices()]);
  if (select.dataset.choices === signature) return;
  select.dataset.choices = signature;
  fillTargets(select, chosen);
  if (!offersTarget(select, chosen)) select.selectedIndex = 0;
}

// The preset whose own slots answer MIDI: the one the native side says is active.
let lastState = null;
function setPreset(state) {
  lastState = state;
  pedals = pedalsOf(state);
  refreshNewTargets();
  const id = typeof state.activePresetId === 'string' ? state.activePresetId : '';
  const p = state.preset;
  const name = id && p && typeof p.name === 'string' ? p.name : '';
  if (id === preset.id && name === preset.name) return;
  preset = { id, name };
  renderRows();
  renderLimits();
}

// A slot id the table does not hold yet, so adding never rewrites another slot.
function freshSlotId(base) {
  let id = base;
  for (let n = 2; findSlot(id); ++n) id = `${base}-${n}`;
  return id;
}

// --- keys ---

// Keys typed into a field stay there; on a button only the keys that press it do.
function keyBelongsTo(target, key) {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT') return true;
  if (target.tagName === 'INPUT') return !['range', 'checkbox', 'radio', 'button', 'submit'].includes(target.type) ||
    key === ' ' || key.startsWith('Arrow');
  return target.tagName === 'BUTTON' && (key === ' ' || key === 'Enter');
}

function onKey(e, down) {
  if (e.ctrlKey || e.metaKey || e.altKey || keyBelongsTo(e.target, e.key)) return;
  if (!down) {
    for (const slotId of held.get(e.key) || []) send({ type: 'setAutomationValue', slotId, value: 0 });
    held.delete(e.key);
    return;
  }
  if (e.repeat) return;
  const fired = [];
  for (const slot of slots) {
    for (const k of Array.isArray(slot.keyMap) ? slot.keyMap : []) {
      if (!k.key || k.key !== e.key) continue;
      let value = Number(k.value) || 0;
      if (k.mode === 1) {
        const on = !toggled.get(slot.slotId);
        toggled.set(slot.slotId, on);
        if (!on) value = 0;
      } else if (k.mode === 2) {
        held.set(e.key, [...(held.get(e.key) || []), slot.slotId]);
      }
      send({ type: 'setAutomationValue', slotId: slot.slotId, value });
      fired.push(`${slot.label || slot.slotId} → ${round(value)}`);
    }
  }
  if (fired.length) setStatus(`Key ${keyName(e.key)}: ${fired.join(', ')}`, false);
}

export function initAutomation() {
  on('automation', renderAutomation);
  on('state', setPreset);
  // The controller refused a key that names no control: the words, where the slot was made.
  on('automationSlotSaveFailed', (m) => {
    const slot = findSlot(m.slotId);
    const label = (pending && pending.slotId === m.slotId && pending.label) || (slot && slotName(slot)) || 'The slot';
    pending = null;
    setStatus(`“${label}” was not saved: ${m.message}`, true);
  });
  // The effects' names come with the catalogue, after the chain has read it.
  // Only the target cells are written again: redrawing the rows would put back values older
  // than the sliders.
  on('effectCatalog', () => setTimeout(() => {
    if (lastState) pedals = pedalsOf(lastState);
    for (const tr of $('automation-rows').children) {
      const slot = findSlot(tr.dataset.slotId);
      const cell = tr.querySelector('[data-role="target"]');
      if (slot && cell) cell.textContent = describeTarget(slot);
    }
    refreshNewTargets();
  }));
  on('midiLearnCapture', (capture) => {
    learning = '';
    renderLearn();
    const slot = findSlot(capture.slotId);
    $('automation-learned').textContent = `${(slot && slot.label) || 'The slot'}: ` +
      `${describeMapping({ eventType: capture.eventType, channel: capture.channel, controller: capture.controller })}`;
  });
  $('automation-learn-cancel').addEventListener('click', () => {
    const armed = !!learning;
    learning = '';
    learnProblem = '';
    renderLearn();
    if (armed) send({ type: 'cancelMidiLearn' });
  });
  $('automation-add').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = $('automation-new-label').value.trim();
    const node = $('automation-new-node').value.trim();
    if (!name) return;
    const slug = name.toLowerCase().replace(/[^a-z0-9]+/g, '-');
    const address = node || $('automation-new-target').value;
    const forPreset = $('automation-new-scope').value === 'preset' && preset.id;
    const slotId = freshSlotId(forPreset ? `preset.${preset.id}.${slug}` : `custom.${slug}`);
    const message = { type: 'setAutomationSlot', slotId, label: name, address };
    if (forPreset) message.presetId = preset.id;
    pending = { kind: 'add', slotId, label: name, presetId: forPreset ? preset.id : '' };
    send(message);
    $('automation-new-label').value = '';
    $('automation-new-node').value = '';
  });

  const editor = $('automation-editor');
  editor.addEventListener('submit', saveEditor);
  $('automation-edit-cancel').addEventListener('click', closeEditor);
  // Escape in the form is Cancel, as in the page's dialogs (the key field takes every key).
  editor.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && e.target !== $('automation-edit-key')) {
      e.preventDefault();
      closeEditor();
    }
  });
  for (const id of ['automation-edit-mapped', 'automation-edit-event', 'automation-edit-mode'])
    $(id).addEventListener('change', renderEditorMapping);
  $('automation-edit-channel').append(el('option', { value: -1 }, 'Any'),
    ...Array.from({ length: 16 }, (_, c) => el('option', { value: c }, `${c + 1}`)));
  $('automation-edit-event').append(...EVENT_NAMES.map((name, i) => el('option', { value: i }, name)));
  $('automation-edit-mode').append(...MODE_NAMES.map((name, i) => el('option', { value: i }, name)));
  $('automation-edit-key-mode').append(...KEY_MODE_NAMES.map((name, i) => el('option', { value: i }, name)));
  // The key field takes the next key pressed in it, whatever it is.
  $('automation-edit-key').addEventListener('keydown', (e) => {
    if (e.key === 'Tab' || e.key === 'Enter') return;
    e.preventDefault();
    if (e.key === 'Backspace' || e.key === 'Delete') {
      e.target.value = '';
      e.target.dataset.key = '';
      return;
    }
    e.target.dataset.key = e.key;
    e.target.value = keyName(e.key);
  });
  $('automation-edit-key-add').addEventListener('click', () => {
    const key = $('automation-edit-key').dataset.key || '';
    if (!key) return;
    editorKeys.push({ key, mode: Number($('automation-edit-key-mode').value),
      value: clampNumber($('automation-edit-key-value').value, 0, 1, 1) });
    $('automation-edit-key').value = '';
    $('automation-edit-key').dataset.key = '';
    renderEditorKeys();
  });

  document.addEventListener('keydown', (e) => onKey(e, true));
  document.addEventListener('keyup', (e) => onKey(e, false));
  send({ type: 'getAutomation' });
}
