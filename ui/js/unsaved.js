// Unsaved changes of the preset being edited: a load, a new preset or a setlist step first
// asks whether to save them, drop them or keep editing. Whether there are any is the native
// side's dirty flag, as the last state, load or change report said.

import { on } from './messages.js';
import { $ } from './dom.js';

const SAVE_ERRORS = new Set(['Cannot save preset', 'Failed to save preset']);

let dirty = false;
let presetName = '';
let save = null; // saves the preset being edited, as the Presets view's Save does
let asked = null; // the step waiting on the answer
let afterSave = null; // the step waiting on the save's reply

// Given by the Presets view, which owns the save.
export function setPresetSaver(saver) {
  save = saver;
}

export const hasUnsavedChanges = () => dirty;

// Runs step now, or once the guitarist has said what becomes of the changes; `what` names
// the step ("Loading “Fuzz Lead”").
export function afterUnsavedChanges(step, what) {
  if (!dirty) {
    step();
    return;
  }
  asked = step;
  $('unsaved-text').textContent = `“${presetName || 'This preset'}” has changes that are not saved. ${what} drops them.`;
  const dialog = $('unsaved-dialog');
  if (!dialog.open) dialog.showModal();
  $('unsaved-save').focus();
}

function answer(choice) {
  const step = asked;
  asked = null;
  $('unsaved-dialog').close();
  if (!step) return;
  if (choice === 'discard') step();
  else if (choice === 'save' && save) {
    afterSave = step;
    save();
  }
}

export function initUnsaved() {
  on('state', (state) => {
    if (typeof state.activePresetDirty === 'boolean') dirty = state.activePresetDirty;
    if (state.preset && typeof state.preset.name === 'string') presetName = state.preset.name;
  });
  on('presetLoaded', (m) => {
    if (typeof m.activePresetDirty === 'boolean') dirty = m.activePresetDirty;
    if (m.preset && typeof m.preset.name === 'string') presetName = m.preset.name;
  });
  on('presetDirtyChanged', (m) => { dirty = m.dirty === true; });
  on('presetSaved', () => {
    dirty = false;
    const step = afterSave;
    afterSave = null;
    if (step) step();
  });
  // A refused save keeps the changes, and the step waits for the next try.
  on('error', (m) => { if (SAVE_ERRORS.has(m.message)) afterSave = null; });
  $('unsaved-save').addEventListener('click', () => answer('save'));
  $('unsaved-discard').addEventListener('click', () => answer('discard'));
  $('unsaved-cancel').addEventListener('click', () => answer('cancel'));
  // Escape is Keep editing.
  $('unsaved-dialog').addEventListener('cancel', (e) => {
    e.preventDefault();
    answer('cancel');
  });
}
