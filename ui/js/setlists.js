// The setlist view: every setlist with its bank and slots, the active one and its cursor
// as the native side reports them ("setlists", "setlistCursorChanged"). Picking a slot
// loads its preset. The editor adds setlists and slots (chosen from the preset library),
// renames a setlist, changes or clears its bank, removes it, and moves or removes slots;
// each change sends the whole list, with the cursor moved so it stays on the slot that
// plays. A MIDI controller or the host moves the same cursor, so the "now" line shows
// whatever moved it last. The MIDI out and controller display settings are shown as the
// native side holds them; a pick it cannot send is only logged there, so the page warns first.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { afterUnsavedChanges } from './unsaved.js';
import { afterLineUpKept } from './multirig.js';
import { presetLabels } from './presetnames.js';

let setlists = [];
let activeId = '';
let cursor = 0;
let lastPick = null; // {setlistId, index, presetId} of the last pick the native side reported
let playingId = ''; // the preset being played, as the native side last said
let midiOut = { enabled: false, channel: 1, bankSelect: '', displayName: true };
let presets = []; // {id, name} of the preset library, for the slot chooser and slot names
let editing = ''; // id of the setlist whose editor is open
let confirmingRemoval = false;
let editProblem = '';

function activeIndex() {
  if (!activeId) return setlists.length ? 0 : -1;
  return setlists.findIndex((s) => s && s.id === activeId);
}

function slotsOf(setlist) {
  return setlist && Array.isArray(setlist.slots) ? setlist.slots : [];
}

function storeAll(list, next = {}) {
  if (next.activeId !== undefined) activeId = next.activeId;
  if (next.cursor !== undefined) cursor = next.cursor;
  send({ type: 'setSetlists', setlists: list, activeSetlistId: activeId, cursorIndex: cursor });
  send({ type: 'getSetlists' });
}

// Two presets of one name are told apart by where each comes from.
let labels = new Map();
function presetName(presetId) {
  const preset = presets.find((p) => p.id === presetId);
  return preset ? labels.get(preset.id) || preset.name || preset.id : '';
}

// A bank as typed: empty is none, a whole number is kept, anything else is refused (null).
function readBank(text) {
  const t = text.trim();
  if (!t) return { bank: undefined };
  return /^\d{1,9}$/.test(t) ? { bank: Number(t) } : null;
}
const BANK_PROBLEM = 'The bank must be a whole number (0 or more), or empty for none';

// The slot at `from` of setlist `index` moves to `to` (or goes when `to` is null). In the
// active setlist the cursor follows the slot it pointed at; when that slot goes it stays at
// the same place, within the slots left.
function changeSlots(index, from, to) {
  const slots = [...slotsOf(setlists[index])];
  if (from < 0 || from >= slots.length) return;
  let next = cursor;
  if (to === null) {
    slots.splice(from, 1);
    if (from < cursor) next = cursor - 1;
    next = Math.max(0, Math.min(next, slots.length - 1));
  } else {
    if (to < 0 || to >= slots.length) return;
    const [slot] = slots.splice(from, 1);
    slots.splice(to, 0, slot);
    if (cursor === from) next = to;
    else if (from < cursor && to >= cursor) next = cursor - 1;
    else if (from > cursor && to <= cursor) next = cursor + 1;
  }
  const list = setlists.map((s, i) => (i === index ? { ...s, slots } : s));
  storeAll(list, index === activeIndex() ? { cursor: next } : {});
}

function saveEdit(index, nameText, bankText) {
  const name = nameText.trim();
  const bank = readBank(bankText);
  editProblem = !name ? 'A setlist needs a name' : bank === null ? BANK_PROBLEM : '';
  if (editProblem) return render();
  const { bank: _old, ...rest } = setlists[index];
  const setlist = bank.bank === undefined ? { ...rest, name } : { ...rest, name, bank: bank.bank };
  editing = '';
  storeAll(setlists.map((s, i) => (i === index ? setlist : s)));
}

// A setlist goes; when it was the active one the next (else the one before) becomes active
// with its cursor at the first slot.
function removeSetlist(index) {
  const wasActive = index === activeIndex();
  const list = setlists.filter((_, i) => i !== index);
  editing = '';
  confirmingRemoval = false;
  if (!wasActive) return storeAll(list);
  const heir = list[Math.min(index, list.length - 1)];
  storeAll(list, { activeId: activeId && heir ? heir.id || '' : '', cursor: 0 });
}

function slotItem(setlist, index, slot, i, isActive) {
  const presetId = slot && typeof slot.presetId === 'string' ? slot.presetId : '';
  const name = presetName(presetId);
  const count = slotsOf(setlist).length;
  const label = !presetId ? '(empty)' : name || `${presetId} (not in the library)`;
  return el('li', { class: isActive && i === cursor ? 'focused' : '', 'data-slot-index': i },
    el('button', { type: 'button', disabled: !isActive || !presetId, 'data-control': 'pick', title: presetId,
      class: presetId && !name ? 'missing' : '',
      onclick: () => {
        // A step loads the slot's preset alone in the Mixer, whatever played beside it.
        const what = `The step to “${name || presetId}”`;
        afterLineUpKept(() => afterUnsavedChanges(() => send({ type: 'setSetlistCursor', cursorIndex: i }), what), what);
      } }, label),
    el('span', { class: 'slot-tools' },
      el('button', { type: 'button', 'data-control': 'move-up', title: 'Move up', 'aria-label': 'Move up',
        disabled: i === 0, onclick: () => changeSlots(index, i, i - 1) }, '↑'),
      el('button', { type: 'button', 'data-control': 'move-down', title: 'Move down', 'aria-label': 'Move down',
        disabled: i === count - 1, onclick: () => changeSlots(index, i, i + 1) }, '↓'),
      el('button', { type: 'button', 'data-control': 'remove-slot', title: 'Remove slot', 'aria-label': `Remove slot ${i + 1}`,
        onclick: () => changeSlots(index, i, null) }, '✕')));
}

function editForm(setlist, index, draft) {
  const name = el('input', { 'data-control': 'name', value: draft ? draft.name : setlist.name || setlist.id || '',
    autocomplete: 'off', 'aria-label': 'Setlist name' });
  const bank = el('input', { 'data-control': 'bank',
    value: draft ? draft.bank : Number.isInteger(setlist.bank) ? String(setlist.bank) : '',
    placeholder: 'Bank (none)', inputmode: 'numeric', autocomplete: 'off', 'aria-label': 'Bank' });
  const remove = confirmingRemoval
    ? el('button', { type: 'button', 'data-control': 'confirm-remove', class: 'danger',
      onclick: () => removeSetlist(index) }, `Remove “${setlist.name || setlist.id || 'setlist'}” for good`)
    : el('button', { type: 'button', 'data-control': 'remove',
      onclick: () => { confirmingRemoval = true; render(); } }, 'Remove setlist');
  const problem = el('p', { class: 'error', role: 'alert', 'data-role': 'edit-problem', hidden: !editProblem }, editProblem);
  return el('form', { class: 'setlist-edit', 'data-role': 'edit-form',
    onsubmit: (e) => { e.preventDefault(); saveEdit(index, name.value, bank.value); } },
    el('div', { class: 'row' }, name, bank),
    el('div', { class: 'row' },
      el('button', { type: 'submit' }, 'Save'), remove,
      el('button', { type: 'button', 'data-control': 'cancel',
        onclick: () => { editing = ''; editProblem = ''; confirmingRemoval = false; render(); } }, 'Cancel')),
    problem);
}

// What is typed in an open editor, kept over a redraw that another message brings (a pick
// from MIDI, a new preset list).
function editDraft() {
  const form = document.querySelector('#setlist-list form[data-role="edit-form"]');
  if (!form) return null;
  const focused = form.contains(document.activeElement) ? document.activeElement.getAttribute('data-control') : '';
  return { id: form.closest('li[data-setlist-id]')?.getAttribute('data-setlist-id') || '',
    name: form.querySelector('[data-control="name"]').value, bank: form.querySelector('[data-control="bank"]').value, focused };
}

function render() {
  const draft = editDraft();
  const list = clear($('setlist-list'));
  const active = activeIndex();
  if (editing && !setlists.some((s) => s && s.id === editing)) editing = '';
  setlists.forEach((setlist, index) => {
    if (!setlist || typeof setlist !== 'object') return;
    const isActive = index === active;
    const isEditing = !!editing && setlist.id === editing;
    const items = el('ol', { class: 'setlist-slots' },
      ...slotsOf(setlist).map((slot, i) => slotItem(setlist, index, slot, i, isActive)));
    const bank = Number.isInteger(setlist.bank) ? ` · bank ${setlist.bank}` : '';
    list.append(el('li', { class: isActive ? 'active' : '', 'data-setlist-id': setlist.id || '' },
      el('div', { class: 'row' },
        el('strong', {}, setlist.name || setlist.id || '(unnamed)'),
        el('span', { class: 'muted' }, bank),
        isActive ? el('span', { 'data-role': 'active', class: 'muted' }, 'active')
          : el('button', { type: 'button', 'data-control': 'select',
            onclick: () => send({ type: 'selectSetlist', setlistId: setlist.id || '' }) }, 'Make active'),
        el('button', { type: 'button', 'data-control': 'edit', disabled: isEditing || !setlist.id,
          onclick: () => { editing = setlist.id; editProblem = ''; confirmingRemoval = false; render(); } }, 'Edit')),
      isEditing ? editForm(setlist, index, draft && draft.id === setlist.id ? draft : null) : null,
      items));
  });
  if (draft && draft.focused) list.querySelector(`form[data-role="edit-form"] [data-control="${draft.focused}"]`)?.focus();
  $('setlist-empty').hidden = setlists.length > 0;
  renderSlotChooser();
  renderNow();
  renderMidiOut();
}

// The presets a slot can hold, by name; the active setlist takes the new slot.
function renderSlotChooser() {
  const chooser = $('setlist-slot-preset');
  const chosen = chooser.value;
  clear(chooser).append(el('option', { value: '' }, presets.length ? 'Choose a preset' : 'No presets in the library'),
    ...[...presets].sort((a, b) => presetName(a.id).localeCompare(presetName(b.id)))
      .map((p) => el('option', { value: p.id }, presetName(p.id))));
  chooser.value = presets.some((p) => p.id === chosen) ? chosen : '';
  const noSetlist = activeIndex() < 0;
  chooser.disabled = noSetlist || !presets.length;
  $('setlist-add-slot-button').disabled = noSetlist || !chooser.value;
}

// The slot at the cursor when its preset is the one playing: the position a pick left, as
// the native side keeps it over a restart (its cursor, and the program's last preset).
function playingAtCursor(setlist) {
  const slot = slotsOf(setlist)[cursor];
  const presetId = slot && typeof slot.presetId === 'string' ? slot.presetId : '';
  return presetId && presetId === playingId ? { setlistId: activeId, index: cursor, presetId } : null;
}

function renderNow() {
  const index = activeIndex();
  const setlist = index >= 0 ? setlists[index] : null;
  if (!setlist) {
    $('setlist-now').textContent = '';
    return;
  }
  const name = setlist.name || setlist.id || '(unnamed)';
  const bank = Number.isInteger(setlist.bank) ? ` (bank ${setlist.bank})` : '';
  const pick = lastPick && lastPick.setlistId === activeId && lastPick.index === cursor ? lastPick : playingAtCursor(setlist);
  $('setlist-now').textContent = pick
    ? `Now: ${name}${bank} · slot ${pick.index + 1} · ${presetName(pick.presetId) || 'a preset no longer stored'}`
    : `Now: ${name}${bank} · no slot picked yet`;
}

// The same limits the native side applies before it sends a pick.
function pickProblem() {
  if (!midiOut.enabled) return '';
  if (!Number.isInteger(midiOut.channel) || midiOut.channel < 1 || midiOut.channel > 16)
    return `Picks are not sent: channel ${midiOut.channel} is not 1 to 16`;
  const setlist = setlists[activeIndex()];
  if (!setlist) return '';
  const slots = Array.isArray(setlist.slots) ? setlist.slots.length : 0;
  if (slots > 128) return `Slots after 128 cannot be sent as a program change`;
  if (!Number.isInteger(setlist.bank) || midiOut.bankSelect === 'none') return '';
  const top = midiOut.bankSelect === 'msb' || midiOut.bankSelect === 'lsb' ? 127 : 16383;
  if (setlist.bank < 0 || setlist.bank > top)
    return `Bank ${setlist.bank} cannot be sent with this bank select setting: picks of this setlist are not sent`;
  return '';
}

function notePlaying(id) {
  if (id === playingId) return;
  playingId = id;
  renderNow();
}

function renderMidiOut() {
  $('setlist-out-enabled').checked = midiOut.enabled;
  $('setlist-out-channel').value = String(midiOut.channel);
  $('setlist-out-bank').value = ['msb', 'lsb', 'none'].includes(midiOut.bankSelect) ? midiOut.bankSelect : '';
  $('setlist-out-channel').disabled = !midiOut.enabled;
  $('setlist-out-bank').disabled = !midiOut.enabled;
  $('controller-display-name').checked = midiOut.displayName;
  const problem = pickProblem();
  $('setlist-out-warning').textContent = problem;
  $('setlist-out-warning').hidden = !problem;
}

// Read as the native side reads them: anything of another kind is the default.
function readMidiOut(settings) {
  const channel = settings['midi.setlistOut.channel'];
  midiOut = {
    enabled: settings['midi.setlistOut.enabled'] === true,
    channel: Number.isInteger(channel) ? channel : 1,
    bankSelect: typeof settings['midi.setlistOut.bankSelect'] === 'string' ? settings['midi.setlistOut.bankSelect'] : '',
    displayName: settings['midi.controllerDisplay.presetName'] !== false,
  };
  renderMidiOut();
}

function setSetting(key, value) {
  send({ type: 'setSetting', key, value });
  send({ type: 'requestState' });
}

export function initSetlists() {
  on('setlists', (message) => {
    setlists = Array.isArray(message.setlists) ? message.setlists : [];
    activeId = typeof message.activeSetlistId === 'string' ? message.activeSetlistId : '';
    if (Number.isInteger(message.cursorIndex)) cursor = message.cursorIndex;
    render();
  });
  on('presetList', (message) => {
    presets = (Array.isArray(message.presets) ? message.presets : [])
      .filter((p) => p && typeof p.id === 'string' && p.id)
      .map((p) => ({ id: p.id, name: typeof p.name === 'string' ? p.name : '', source: p.source }));
    labels = presetLabels(presets);
    render();
  });
  on('setlistCursorChanged', (message) => {
    activeId = typeof message.activeSetlistId === 'string' ? message.activeSetlistId : activeId;
    cursor = Number.isInteger(message.cursorIndex) ? message.cursorIndex : 0;
    if (typeof message.presetId === 'string')
      lastPick = { setlistId: activeId, index: cursor, presetId: message.presetId };
    render();
  });
  on('state', (state) => {
    if (state.appSettings && typeof state.appSettings === 'object') readMidiOut(state.appSettings);
    notePlaying(typeof state.activePresetId === 'string' ? state.activePresetId : playingId);
  });
  on('presetLoaded', (m) => notePlaying(m.preset && typeof m.preset.id === 'string' ? m.preset.id : playingId));
  $('setlist-out-channel').append(...Array.from({ length: 16 }, (_, c) => el('option', { value: c + 1 }, `${c + 1}`)));
  $('setlist-out-enabled').addEventListener('change', (e) => setSetting('midi.setlistOut.enabled', e.target.checked));
  $('setlist-out-channel').addEventListener('change', (e) => setSetting('midi.setlistOut.channel', Number(e.target.value)));
  $('setlist-out-bank').addEventListener('change', (e) =>
    setSetting('midi.setlistOut.bankSelect', e.target.value || 'both'));
  $('controller-display-name').addEventListener('change', (e) =>
    setSetting('midi.controllerDisplay.presetName', e.target.checked));
  $('setlist-add').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = $('setlist-new-name').value.trim();
    if (!name) return;
    const bank = readBank($('setlist-new-bank').value);
    $('setlist-add-problem').textContent = bank === null ? BANK_PROBLEM : '';
    $('setlist-add-problem').hidden = bank !== null;
    if (bank === null) return;
    const setlist = { id: 'setlist-' + Date.now().toString(36), name, slots: [] };
    if (bank.bank !== undefined) setlist.bank = bank.bank;
    $('setlist-new-name').value = '';
    $('setlist-new-bank').value = '';
    storeAll([...setlists, setlist]);
  });
  $('setlist-add-slot').addEventListener('submit', (e) => {
    e.preventDefault();
    const presetId = $('setlist-slot-preset').value;
    const index = activeIndex();
    if (!presetId || index < 0) return;
    const list = setlists.map((s, i) => (i === index ? { ...s, slots: [...slotsOf(s), { presetId }] } : s));
    $('setlist-slot-preset').value = '';
    storeAll(list);
  });
  $('setlist-slot-preset').addEventListener('change', () => renderSlotChooser());
  send({ type: 'getSetlists' });
}
