// What each guitar-to-MIDI node of the shown preset plays, inside its node: the note (by
// name and number), its velocity, the MIDI channel and the pitch bend. The native side sends
// "guitarToMidiNote" when any of it changes; the last figures are put back at once when the
// pedalboard is drawn anew.

import { on } from './messages.js';
import { $, el } from './dom.js';

const NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];
const notes = new Map(); // nodeId -> last entry
let shownPresetId = '';

export const noteName = (n) => `${NAMES[((n % 12) + 12) % 12]}${Math.floor(n / 12) - 1}`;

function fill(item, p) {
  let box = item.querySelector(':scope > [data-role="midi-note"]');
  if (!box) {
    box = el('div', { class: 'node-readout', 'data-role': 'midi-note' },
      el('div', { 'data-field': 'note' }), el('div', { 'data-field': 'midi', class: 'muted' }));
    const anchor = item.querySelector(':scope > [data-role="level"]');
    if (anchor) anchor.after(box); else item.append(box);
  }
  const number = (v) => (Number.isInteger(v) ? v : 0);
  const note = Number.isInteger(p.note) ? p.note : -1;
  const text = note >= 0 ? `Playing ${noteName(note)} (${note}) · velocity ${number(p.velocity)}` : 'No note';
  const bend = number(p.bend);
  const midi = `Channel ${number(p.channel)} · bend ${bend > 0 ? '+' : ''}${bend}`;
  const [noteField, midiField] = [box.querySelector('[data-field="note"]'), box.querySelector('[data-field="midi"]')];
  if (noteField.textContent !== text) noteField.textContent = text;
  if (midiField.textContent !== midi) midiField.textContent = midi;
}

const itemOf = (nodeId) => document.querySelector(`#chain li[data-node-id="${CSS.escape(String(nodeId))}"]`);

function show(m) {
  notes.clear();
  for (const p of Array.isArray(m.nodes) ? m.nodes : []) {
    if (!p || p.scope !== 'preset' || p.presetId !== shownPresetId || typeof p.nodeId !== 'string') continue;
    notes.set(p.nodeId, p);
  }
  document.querySelectorAll('#chain [data-role="midi-note"]').forEach((box) => {
    if (!notes.has(box.parentElement?.dataset.nodeId)) box.remove();
  });
  for (const [nodeId, p] of notes) {
    const item = itemOf(nodeId);
    if (item) fill(item, p);
  }
}

export function initMidiNotes() {
  on('state', (state) => {
    if (typeof state.activePresetId !== 'string' || state.activePresetId === shownPresetId) return;
    shownPresetId = state.activePresetId;
    notes.clear();
  });
  on('guitarToMidiNote', show);
  // Readouts already there are left alone, so filling one does not call this again.
  new MutationObserver(() => {
    for (const [nodeId, p] of notes) {
      const item = itemOf(nodeId);
      if (item && !item.querySelector(':scope > [data-role="midi-note"]')) fill(item, p);
    }
  }).observe($('chain'), { childList: true, subtree: true });
}
