// The mixer: the active presets with their balance, and the master gain. Each row names its
// preset on every control and shows the values; the row the Rig edits is marked. A preset
// joins the mixer by its name.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { makeSwitch } from './knob.js';
import { presetLabels } from './presetnames.js';
import { afterSlotChanges } from './unsaved.js';
import { gainDbText } from './panelknobs.js';

const mixText = (v) => `${Math.round(v * 100)} %`;
const panText = (v) => (Math.abs(v) < 0.005 ? 'centre' : `${Math.round(Math.abs(v) * 100)} % ${v < 0 ? 'left' : 'right'}`);

// A slider with its value beside it, both named after the preset.
function slider(min, max, step, value, onInput, control, name, text) {
  const shown = el('output', { class: 'mixer-value' }, text(value));
  const input = el('input', { type: 'range', min, max, step, value, 'data-control': control, 'aria-label': name,
    'aria-valuetext': text(value),
    oninput: (e) => {
      const v = Number(e.target.value);
      shown.textContent = text(v);
      e.target.setAttribute('aria-valuetext', text(v));
      onInput(v);
    } });
  return el('span', { class: 'mixer-slider' }, input, shown);
}

function checkbox(checked, onChange, control, name) {
  return makeSwitch(el('input', { type: 'checkbox', checked: !!checked, 'data-control': control, 'aria-label': name,
    onchange: (e) => onChange(e.target.checked) }));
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

const removeButtonOf = (id) => [...$('mixer-rows').children].find((r) => r.dataset.presetId === id)
  ?.querySelector('[data-action="remove"]');

// A slot's unsaved edits go with it: asked about first, as a load does.
function removeSlot(id) {
  afterSlotChanges((slotId) => {
    // From its Remove, so the redraw moves the focus on as for a removal unasked.
    removeButtonOf(slotId)?.focus({ preventScroll: true });
    send({ type: 'removeActivePreset', presetId: slotId });
  }, 'Removing it from the Mixer', id, () => removeButtonOf(id));
}

function renderMixer(state) {
  const mixer = state.mixer || {};
  const gain = typeof mixer.masterGain === 'number' ? mixer.masterGain : 1;
  $('master-gain').value = String(gain);
  $('master-gain-value').textContent = gainDbText(gain);
  const mixGain = typeof mixer.mixGainDb === 'number' ? mixer.mixGainDb : 0;
  if (document.activeElement !== $('mix-gain')) $('mix-gain').value = String(mixGain);
  $('mix-gain-value').textContent = `${mixGain.toFixed(1)} dB`;
  // The control in use keeps its focus over the redraw; when its row is gone (removed), the
  // same control of the row that took its place, else of the row before it.
  const active = document.activeElement;
  const focused = active && $('mixer-rows').contains(active)
    ? { id: active.closest('tr')?.dataset.presetId, control: active.dataset.control || active.dataset.action,
      around: [...$('mixer-rows').children].map((r) => r.dataset.presetId) }
    : null;
  const rows = clear($('mixer-rows'));
  const presets = mixer.presets || {};
  const ids = state.activePresetIds || mixer.activePresetIds || [];
  // Two slots of one name are told apart by where each preset comes from.
  const labels = presetLabels(ids.map((id) => ({ id, name: (presets[id] || {}).name || id,
    source: (libraryPresets.find((p) => p.id === id) || {}).source })));
  const unsaved = new Set(Array.isArray(mixer.unsavedPresetIds) ? mixer.unsavedPresetIds : []);
  for (const id of ids) {
    const slot = presets[id] || {};
    const name = labels.get(id) || slot.name || id;
    const editing = id === state.activePresetId;
    // The edited slot's mark follows the edits as they are made; the others' as the state says.
    const changed = editing ? state.activePresetDirty === true : unsaved.has(id);
    const row = el('tr', { class: editing ? 'focused' : '', 'data-preset-id': id, 'aria-current': editing ? 'true' : false },
      el('td', {}, el('button', { type: 'button', 'data-action': 'edit', 'aria-pressed': editing ? 'true' : 'false',
        title: editing ? 'The Rig edits this preset' : 'Edit this preset on the Rig',
        onclick: () => send({ type: 'focusMixerPreset', presetId: id }) }, name),
      editing ? el('span', { class: 'editing-mark' }, 'editing') : null,
      changed ? unsavedMark() : null),
      el('td', {}, slider(0, 1, 0.01, slot.mix ?? 1, (v) => sendMixerChange({ type: 'setPresetMix', presetId: id, value: v }),
        'mix', `Mix of ${name}`, mixText)),
      el('td', {}, slider(-1, 1, 0.01, slot.pan ?? 0, (v) => sendMixerChange({ type: 'setPresetPan', presetId: id, value: v }),
        'pan', `Pan of ${name}`, panText)),
      el('td', {}, checkbox(slot.mute, (v) => sendMixerChange({ type: 'setPresetMute', presetId: id, value: v }), 'mute', `Mute ${name}`)),
      el('td', {}, checkbox(slot.solo, (v) => sendMixerChange({ type: 'setPresetSolo', presetId: id, value: v }), 'solo', `Solo ${name}`)),
      el('td', { 'data-role': 'status', class: 'muted' }, slotStatus(slot)),
      el('td', {}, el('button', { type: 'button', title: 'Remove from mixer', 'aria-label': `Remove ${name} from the mixer`,
        'data-action': 'remove', onclick: () => removeSlot(id) }, '×')));
    rows.append(row);
  }
  if (focused) {
    const byId = (id) => [...rows.children].find((r) => r.dataset.presetId === id);
    let row = byId(focused.id);
    if (!row) {
      const at = focused.around.indexOf(focused.id);
      row = focused.around.slice(at + 1).map(byId).find(Boolean) || focused.around.slice(0, Math.max(at, 0)).reverse().map(byId).find(Boolean);
    }
    const again = row && row.querySelector(`[data-control="${focused.control}"], [data-action="${focused.control}"]`);
    if (again) again.focus({ preventScroll: true });
    else if (!row && !$('mixer-rows').contains(document.activeElement)) $('add-preset-id').focus({ preventScroll: true });
  }
  shownMixer = state.activePresetIds || mixer.activePresetIds || [];
  renderAddChoices();
}

// The presets of the library by name, those already in the mixer left out.
let libraryPresets = [];
let shownMixer = [];
function renderAddChoices() {
  const select = $('add-preset-id');
  const chosen = select.value;
  const offered = libraryPresets.filter((p) => !shownMixer.includes(p.id));
  const labels = presetLabels(libraryPresets);
  const signature = JSON.stringify(offered.map((p) => [p.id, labels.get(p.id)]));
  if (select.dataset.choices !== signature) {
    select.dataset.choices = signature;
    clear(select).append(el('option', { value: '' },
      offered.length ? 'Preset…' : libraryPresets.length ? 'Every preset is in the mixer' : 'No presets stored'),
      ...offered.map((p) => el('option', { value: p.id }, labels.get(p.id) || p.name || 'Untitled')));
  }
  select.value = offered.some((p) => p.id === chosen) ? chosen : '';
}

const unsavedMark = () => el('span', { class: 'unsaved-mark', 'data-role': 'unsaved', title: 'Changes not saved' }, 'unsaved');

// The edited row's mark follows the edits between states.
function markEditedRow(dirty) {
  const row = $('mixer-rows').querySelector('tr[aria-current="true"]');
  if (!row) return;
  const mark = row.querySelector('[data-role="unsaved"]');
  if (dirty && !mark) {
    row.firstChild.append(unsavedMark());
  } else if (!dirty && mark) mark.remove();
}

export function initMixer() {
  on('state', renderMixer);
  on('presetDirtyChanged', (m) => markEditedRow(m.dirty === true));
  on('presetList', (m) => {
    libraryPresets = (Array.isArray(m.presets) ? m.presets : []).filter((p) => p && typeof p.id === 'string');
    renderAddChoices();
  });
  $('master-gain').addEventListener('input', (e) => {
    const gain = Number(e.target.value);
    $('master-gain-value').textContent = gainDbText(gain);
    sendMixerChange({ type: 'setMasterGain', gain });
  });
  $('mix-gain').addEventListener('input', (e) => {
    const gainDb = Number(e.target.value);
    $('mix-gain-value').textContent = `${gainDb.toFixed(1)} dB`;
    sendMixerChange({ type: 'setMixGain', gainDb });
  });
  $('add-preset').addEventListener('submit', (e) => {
    e.preventDefault();
    const presetId = $('add-preset-id').value;
    if (presetId) send({ type: 'addActivePreset', presetId });
    $('add-preset-id').value = '';
  });
  renderAddChoices();
}
