// Unsaved changes: a load, a new preset, a setlist step or a Multi-Rig's load first asks
// whether to save them, drop them or keep editing, whenever it would drop some: those of the
// preset being edited, and those of any Mixer slot the step replaces (a load of a preset not
// in the Mixer, a new preset or a setlist step leave one slot; a load of a preset in the
// Mixer replaces only that slot; a Multi-Rig replaces them all). Which slots hold unsaved changes is the native side's word, as the last
// state, load or change report said.

import { on } from './messages.js';
import { $ } from './dom.js';
import { keepFocusIn } from './ask.js';

const SAVE_ERRORS = new Set(['Cannot save preset', 'Failed to save preset']);

let dirty = false; // the edited preset's own flag
let presetName = '';
let activeId = '';
let mixerIds = [];
let unsavedIds = []; // the Mixer slots with unsaved changes, as the last state listed them
let slotNames = {};
let save = null; // saves the preset being edited, as the Presets view's Save does
let asked = null; // the step waiting on the answer
let afterSave = null; // the step waiting on the save's reply
let opener = null; // the control that asked for the step
let lastEdit = null; // the pedalboard control last moved: { nodeId, attribute, value }

// Given by the Presets view, which owns the save; it takes what to do when its own question
// (a name) is cancelled.
export function setPresetSaver(saver) {
  save = saver;
}

export const hasUnsavedChanges = () => dirty || unsavedIds.length > 0;

// The presets whose unsaved changes a step drops: one that loads `presetId`, or (without an
// id) one that replaces the whole mix.
function droppedBy(presetId) {
  const oneSlot = Boolean(presetId) && mixerIds.length > 1 && mixerIds.includes(presetId);
  const dropped = [];
  // The edited preset goes unless the load only replaces another slot it stays beside.
  if (dirty && (!oneSlot || presetId === activeId || !mixerIds.includes(activeId))) dropped.push(activeId);
  for (const id of unsavedIds) if (id !== activeId && (!oneSlot || id === presetId)) dropped.push(id);
  return dropped;
}

const nameOf = (id) => (id === activeId ? presetName : slotNames[id]) || 'This preset';
const listed = (names) => names.map((n) => `“${n}”`).join(', ').replace(/, ([^,]*)$/, ' and $1');

// Runs step now, or once the guitarist has said what becomes of the changes; `what` names
// the step ("Loading “Fuzz Lead”"), `presetId` the preset a load brings (none for a step
// that replaces the whole mix).
export function afterUnsavedChanges(step, what, presetId = '') {
  ask(droppedBy(presetId), step, what, document.activeElement);
}

// A Multi-Rig's load replaces every slot of the Mixer: each slot's changes go, but those of
// the preset being edited when the line-up (`presetIds`) holds it, whose slot is built again
// from them.
export function afterLineUpLoaded(step, what, presetIds) {
  const kept = dirty && presetIds.includes(activeId);
  ask(droppedBy('').filter((id) => !(kept && id === activeId)), step, what, document.activeElement);
}

// A Mixer slot's removal drops that slot's changes and no other's. `from` finds the control
// that asked as drawn at the answer: the Mixer's rows are drawn anew from each state. The
// step takes the slot's id as it is at the answer: saving a shipped or a new preset gives
// the edited slot the id of its copy.
export function afterSlotChanges(step, what, slotId, from) {
  const wasActive = slotId === activeId;
  const changed = wasActive ? dirty : unsavedIds.includes(slotId);
  ask(changed ? [slotId] : [], () => step(wasActive ? activeId : slotId), what, from);
}

function ask(dropped, step, what, from) {
  if (!dropped.length) {
    step();
    return;
  }
  asked = step;
  opener = from;
  const others = dropped.filter((id) => id !== activeId);
  let text = `${listed(dropped.map(nameOf))} ${dropped.length > 1 ? 'have' : 'has'} changes that are not saved. ${what} drops them.`;
  if (others.length) {
    text += ` To keep those of ${listed(others.map(nameOf))}, choose ${others.length > 1 ? 'each' : 'it'} in the Mixer and save ` +
      `${others.length > 1 ? 'them' : 'it'} first.`;
  }
  $('unsaved-text').textContent = text;
  // Save changes saves the edited preset; it has nothing to save when only others would go.
  $('unsaved-save').disabled = !dropped.includes(activeId);
  const dialog = $('unsaved-dialog');
  if (!dialog.open) dialog.showModal();
  ($('unsaved-save').disabled ? $('unsaved-cancel') : $('unsaved-save')).focus();
}

// The pedalboard control last moved, as drawn now (the chain is drawn anew from each state).
function editedControl() {
  if (!lastEdit) return null;
  const node = [...document.querySelectorAll('#chain li[data-node-id]')].find((li) => li.dataset.nodeId === lastEdit.nodeId);
  if (!node) return null;
  return [...node.querySelectorAll(`[${lastEdit.attribute}]`)]
    .find((c) => c.getAttribute(lastEdit.attribute) === lastEdit.value && c.closest('li[data-node-id]') === node) || null;
}

// Keep editing goes back to the control the player edited with, else to the one that asked.
function focusToKeepEditing(from) {
  const usable = (c) => c && c.isConnected && !c.disabled && c !== document.body && c.checkVisibility();
  const target = [editedControl(), typeof from === 'function' ? from() : from].find(usable);
  if (target) target.focus();
}

function answer(choice) {
  const step = asked;
  const from = opener;
  asked = null;
  opener = null;
  $('unsaved-dialog').close();
  if (!step) return;
  if (choice === 'discard') step();
  else if (choice === 'save' && save) {
    afterSave = step;
    // A save given up at its name keeps editing too.
    save(() => {
      afterSave = null;
      focusToKeepEditing(from);
    });
  } else focusToKeepEditing(from);
}

function takeMixer(state) {
  if (typeof state.activePresetId === 'string') activeId = state.activePresetId;
  if (Array.isArray(state.activePresetIds)) mixerIds = state.activePresetIds.filter((id) => typeof id === 'string');
  const mixer = state.mixer && typeof state.mixer === 'object' ? state.mixer : {};
  if (Array.isArray(mixer.unsavedPresetIds)) unsavedIds = mixer.unsavedPresetIds.filter((id) => typeof id === 'string');
  if (mixer.presets && typeof mixer.presets === 'object') {
    slotNames = Object.fromEntries(Object.entries(mixer.presets).map(([id, slot]) => [id, slot && slot.name]));
  }
}

export function initUnsaved() {
  on('state', (state) => {
    if (typeof state.activePresetDirty === 'boolean') dirty = state.activePresetDirty;
    if (state.preset && typeof state.preset.name === 'string') presetName = state.preset.name;
    takeMixer(state);
  });
  on('presetLoaded', (m) => {
    if (typeof m.activePresetDirty === 'boolean') dirty = m.activePresetDirty;
    if (m.preset && typeof m.preset.name === 'string') presetName = m.preset.name;
    if (m.preset && typeof m.preset.id === 'string' && m.preset.id) activeId = m.preset.id;
    // Slots the load replaced are gone with their changes; the state that follows says the rest.
    if (Array.isArray(m.activePresetIds)) {
      mixerIds = m.activePresetIds.filter((id) => typeof id === 'string');
      unsavedIds = unsavedIds.filter((id) => id !== activeId && mixerIds.includes(id));
    }
  });
  on('presetDirtyChanged', (m) => { dirty = m.dirty === true; });
  on('presetSaved', (m) => {
    dirty = false;
    unsavedIds = unsavedIds.filter((id) => id !== activeId);
    if (m.preset && typeof m.preset.id === 'string' && m.preset.id) activeId = m.preset.id;
    const step = afterSave;
    afterSave = null;
    if (step) step();
  });
  // A refused save keeps the changes, and the step waits for the next try.
  on('error', (m) => { if (SAVE_ERRORS.has(m.message)) afterSave = null; });
  // The control a player edits with, for Keep editing to go back to.
  const noteEdit = (e) => {
    const control = e.target;
    const node = control instanceof Element ? control.closest('#chain li[data-node-id]') : null;
    if (!node) return;
    const attribute = ['data-param', 'data-control', 'data-action'].find((a) => control.hasAttribute(a));
    if (attribute) lastEdit = { nodeId: node.dataset.nodeId, attribute, value: control.getAttribute(attribute) };
  };
  document.addEventListener('input', noteEdit, true);
  document.addEventListener('change', noteEdit, true);
  $('unsaved-save').addEventListener('click', () => answer('save'));
  $('unsaved-discard').addEventListener('click', () => answer('discard'));
  $('unsaved-cancel').addEventListener('click', () => answer('cancel'));
  keepFocusIn($('unsaved-dialog'));
  // Escape is Keep editing.
  $('unsaved-dialog').addEventListener('cancel', (e) => {
    e.preventDefault();
    answer('cancel');
  });
}
