// Preset names as lists show them, and the name asked for when a save would give a second
// preset a name already taken (a factory preset saved with the player's changes keeps its
// own and the copy gets a name that sets it apart).

import { el } from './dom.js';
import { keepFocusIn } from './ask.js';

const SOURCE_WORDS = { factory: 'Factory', user: 'yours', session: 'archive session' };
// The word offered after a taken name: "Classic Crunch (mine)".
const OWN_WORD = 'mine';

const key = (name) => String(name || '').trim().toLowerCase();

// Each preset's label by id, for presets given as { id, name, source }: its name, and where
// two share one, where each comes from ("Classic Crunch (Factory)", "Classic Crunch (yours)"),
// then a number for those still alike.
export function presetLabels(presets) {
  const groups = new Map();
  for (const p of presets) {
    if (!p || typeof p.id !== 'string') continue;
    const k = key(p.name || 'Untitled');
    if (!groups.has(k)) groups.set(k, []);
    groups.get(k).push(p);
  }
  const labels = new Map();
  for (const group of groups.values()) {
    if (group.length === 1) {
      labels.set(group[0].id, group[0].name || 'Untitled');
      continue;
    }
    const seen = new Map();
    for (const p of group) {
      const word = SOURCE_WORDS[p.source] || 'another';
      const count = (seen.get(word) || 0) + 1;
      seen.set(word, count);
      labels.set(p.id, `${p.name || 'Untitled'} (${count > 1 ? `${word} ${count}` : word})`);
    }
  }
  return labels;
}

export const nameTaken = (presets, name, exceptId) =>
  presets.find((p) => p && p.id !== exceptId && key(p.name) === key(name)) || null;

// The taken name with the word that sets it apart, numbered when that is taken too.
export function offeredName(presets, name, exceptId) {
  const base = String(name).trim();
  for (let n = 1; ; n += 1) {
    const offer = `${base} (${n === 1 ? OWN_WORD : `${OWN_WORD} ${n}`})`;
    if (!nameTaken(presets, offer, exceptId)) return offer;
  }
}

let dialog = null;

function nameDialog() {
  if (dialog) return dialog;
  const input = el('input', { id: 'save-name-input', autocomplete: 'off', 'aria-describedby': 'save-name-text save-name-problem' });
  dialog = el('dialog', { id: 'save-name-dialog', class: 'unsaved-dialog', 'aria-labelledby': 'save-name-title' },
    el('form', { method: 'dialog' },
      el('h2', { id: 'save-name-title' }, 'Name your preset'),
      el('p', { id: 'save-name-text' }),
      el('label', { class: 'row' }, 'Name ', input),
      el('p', { id: 'save-name-problem', class: 'error', role: 'alert', hidden: true }),
      el('div', { class: 'row' },
        el('button', { type: 'submit', id: 'save-name-save' }, 'Save'),
        el('button', { type: 'button', id: 'save-name-cancel' }, 'Cancel'))));
  keepFocusIn(dialog);
  document.body.append(dialog);
  return dialog;
}

// Asks for a name that no other preset has; answers the name, or null when cancelled.
export function askPresetName({ text, offered, presets, exceptId }) {
  const box = nameDialog();
  const input = box.querySelector('#save-name-input');
  const problem = box.querySelector('#save-name-problem');
  box.querySelector('#save-name-text').textContent = text;
  input.value = offered;
  problem.hidden = true;
  return new Promise((resolve) => {
    const finish = (name) => {
      box.querySelector('form').onsubmit = null;
      box.querySelector('#save-name-cancel').onclick = null;
      box.oncancel = null;
      box.close();
      resolve(name);
    };
    box.querySelector('form').onsubmit = (e) => {
      e.preventDefault();
      const name = input.value.trim();
      const taken = name ? nameTaken(presets, name, exceptId) : null;
      if (!name || taken) {
        problem.textContent = name ? `“${taken.name}” is taken: choose a name of its own` : 'Type a name';
        problem.hidden = false;
        input.focus();
        return;
      }
      finish(name);
    };
    box.querySelector('#save-name-cancel').onclick = () => finish(null);
    box.oncancel = (e) => {
      e.preventDefault();
      finish(null);
    };
    input.oninput = () => { problem.hidden = true; };
    if (!box.open) box.showModal();
    input.focus();
    input.select();
  });
}
