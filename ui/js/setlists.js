// The setlist view: every setlist with its bank and slots, the active one and its cursor
// as the native side reports them ("setlists", "setlistCursorChanged"). Picking a slot
// loads its preset; the small editor adds setlists and slots and sends the whole list.
// A MIDI controller or the host moves the same cursor, so the "now" line shows whatever
// moved it last. The MIDI out and controller display settings are shown as the native
// side holds them; a pick it cannot send is only logged there, so the page warns first.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

let setlists = [];
let activeId = '';
let cursor = 0;
let lastPick = null; // {setlistId, index, presetId} of the last pick the native side reported
let midiOut = { enabled: false, channel: 1, bankSelect: '', displayName: true };

function activeIndex() {
  if (!activeId) return setlists.length ? 0 : -1;
  return setlists.findIndex((s) => s && s.id === activeId);
}

function storeAll(list) {
  send({ type: 'setSetlists', setlists: list, activeSetlistId: activeId, cursorIndex: cursor });
  send({ type: 'getSetlists' });
}

function render() {
  const list = clear($('setlist-list'));
  const active = activeIndex();
  setlists.forEach((setlist, index) => {
    if (!setlist || typeof setlist !== 'object') return;
    const slots = Array.isArray(setlist.slots) ? setlist.slots : [];
    const isActive = index === active;
    const items = el('ol', { class: 'setlist-slots' }, ...slots.map((slot, i) =>
      el('li', { class: isActive && i === cursor ? 'focused' : '', 'data-slot-index': i },
        el('button', { type: 'button', disabled: !isActive || !(slot && slot.presetId), 'data-control': 'pick',
          onclick: () => send({ type: 'setSetlistCursor', cursorIndex: i }) }, (slot && slot.presetId) || '(empty)'))));
    const bank = Number.isInteger(setlist.bank) ? ` · bank ${setlist.bank}` : '';
    list.append(el('li', { class: isActive ? 'active' : '', 'data-setlist-id': setlist.id || '' },
      el('div', { class: 'row' },
        el('strong', {}, setlist.name || setlist.id || '(unnamed)'),
        el('span', { class: 'muted' }, bank),
        isActive ? el('span', { 'data-role': 'active', class: 'muted' }, 'active')
          : el('button', { type: 'button', 'data-control': 'select',
            onclick: () => send({ type: 'selectSetlist', setlistId: setlist.id || '' }) }, 'Make active')),
      items));
  });
  $('setlist-empty').hidden = setlists.length > 0;
  renderNow();
  renderMidiOut();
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
  const pick = lastPick && lastPick.setlistId === activeId && lastPick.index === cursor ? lastPick : null;
  $('setlist-now').textContent = pick
    ? `Now: ${name}${bank} · slot ${pick.index + 1} · ${pick.presetId}`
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
  });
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
    const bankText = $('setlist-new-bank').value.trim();
    const setlist = { id: 'setlist-' + Date.now().toString(36), name, slots: [] };
    if (/^\d+$/.test(bankText)) setlist.bank = Number(bankText);
    $('setlist-new-name').value = '';
    $('setlist-new-bank').value = '';
    storeAll([...setlists, setlist]);
  });
  $('setlist-add-slot').addEventListener('submit', (e) => {
    e.preventDefault();
    const presetId = $('setlist-slot-preset').value.trim();
    const index = activeIndex();
    if (!presetId || index < 0) return;
    const list = setlists.map((s, i) => (i === index ? { ...s, slots: [...(s.slots || []), { presetId }] } : s));
    $('setlist-slot-preset').value = '';
    storeAll(list);
  });
  send({ type: 'getSetlists' });
}
