// The setlist view: every setlist with its bank and slots, the active one and its cursor
// as the native side reports them ("setlists", "setlistCursorChanged"). Picking a slot
// loads its preset; the small editor adds setlists and slots and sends the whole list.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

let setlists = [];
let activeId = '';
let cursor = 0;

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
        el('button', { type: 'button', disabled: !isActive, 'data-control': 'pick',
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
    render();
  });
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
