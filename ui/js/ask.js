// The page's own questions: a modal dialog drawn in the page, never the browser's confirm
// (the program's own window has no one to answer that). The question names what is about to
// happen and offers its choices as buttons; Escape or the last choice keeps things as they
// are. Tab stays inside while it is open, and the focus goes back to the control that asked.

import { el, clear } from './dom.js';

let box = null;
let pending = null; // the open question's { resolve, cancel, from }
let field = null; // the text box of a question that asks for a text, else null

function dialog() {
  if (box) return box;
  box = el('dialog', { id: 'ask-dialog', class: 'unsaved-dialog', 'aria-labelledby': 'ask-title', 'aria-describedby': 'ask-text' },
    el('h2', { id: 'ask-title' }),
    el('p', { id: 'ask-text' }),
    el('label', { class: 'row', id: 'ask-field', hidden: true }, el('span', { id: 'ask-field-label' }),
      el('input', { id: 'ask-input', autocomplete: 'off', 'aria-describedby': 'ask-text ask-problem' })),
    el('p', { id: 'ask-problem', class: 'error', role: 'alert', hidden: true }),
    el('div', { class: 'row', id: 'ask-choices' }));
  // Escape is the keeping choice.
  box.addEventListener('cancel', (e) => {
    e.preventDefault();
    if (pending) finish(pending.cancel);
  });
  // Enter in its text box is its first choice.
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && field && e.target === field) {
      e.preventDefault();
      box.querySelector('#ask-choices button')?.click();
    }
  });
  keepFocusIn(box);
  document.body.append(box);
  return box;
}

// Tab and Shift+Tab go round a dialog's own controls while it is open: past the last one
// the browser would take the focus out of the page.
export function keepFocusIn(dialog) {
  dialog.addEventListener('keydown', (e) => {
    if (e.key !== 'Tab') return;
    const controls = [...dialog.querySelectorAll('input:not([disabled]), select:not([disabled]), button:not([disabled])')]
      .filter((c) => c.checkVisibility());
    if (!controls.length) return;
    const at = controls.indexOf(document.activeElement);
    e.preventDefault();
    controls[e.shiftKey ? (at <= 0 ? controls.length - 1 : at - 1) : (at + 1) % controls.length].focus();
  });
}

const usable = (c) => c && c.isConnected && !c.disabled && c !== document.body && c.checkVisibility();

function finish(choice) {
  const { resolve, from } = pending;
  pending = null;
  box.close();
  // Back to the control that asked, as it is drawn now (a list may have been drawn anew).
  const back = typeof from === 'function' ? from() : from;
  if (usable(back)) back.focus({ preventScroll: true });
  resolve(choice);
}

// Asks `text` under `title`; `choices` are [{ id, label, danger }], the first taking the
// focus unless `focus` names another, the last one the keeping choice (Escape gives its id).
// `from` is the control to go back to (or a function finding it as drawn at the answer);
// by default the one focused when asked. Answers the id of the choice.
export function ask({ title, text, choices, focus, from }) {
  return open({ title, text, choices, focus, from });
}

function open({ title, text, choices, focus, from, input }) {
  const d = dialog();
  // A question asked over an open one replaces it: the first is kept as it is.
  if (pending) finish(pending.cancel);
  d.querySelector('#ask-title').textContent = title;
  d.querySelector('#ask-text').textContent = text;
  const problem = d.querySelector('#ask-problem');
  problem.hidden = true;
  d.querySelector('#ask-field').hidden = !input;
  field = input ? d.querySelector('#ask-input') : null;
  if (field) {
    d.querySelector('#ask-field-label').textContent = `${input.label} `;
    field.value = input.value || '';
    field.oninput = () => { problem.hidden = true; };
  }
  const row = clear(d.querySelector('#ask-choices'));
  const cancel = choices[choices.length - 1].id;
  const opener = from === undefined ? document.activeElement : from;
  return new Promise((resolve) => {
    pending = { resolve, cancel, from: opener };
    for (const c of choices) {
      row.append(el('button', { type: 'button', 'data-choice': c.id, class: c.danger ? 'danger' : '',
        onclick: () => {
          if (!pending) return;
          // A text is needed for every choice but the keeping one.
          if (field && c.id !== cancel && !field.value.trim()) {
            problem.textContent = input.missing || 'Type a name';
            problem.hidden = false;
            field.focus();
            return;
          }
          finish(field && c.id !== cancel ? { choice: c.id, text: field.value.trim() } : c.id);
        } }, c.label));
    }
    if (!d.open) d.showModal();
    if (field) {
      field.focus();
      field.select();
    } else (row.querySelector(`[data-choice="${focus || choices[0].id}"]`) || row.firstChild).focus();
  });
}

// Asks for a text (a name): answers it trimmed, or null when the player kept things as they
// are. `label` names the box, `value` is the text offered.
export async function askText({ title, text, label, value, yes, keep = 'Cancel', from }) {
  const answer = await open({ title, text, from, input: { label, value },
    choices: [{ id: 'yes', label: yes }, { id: 'keep', label: keep }] });
  return answer && typeof answer === 'object' ? answer.text : null;
}

// A yes-or-keep question: true when the player chose `yes`.
export async function askFirst({ title, text, yes, keep = 'Cancel', from }) {
  const answer = await ask({ title, text, from, choices: [{ id: 'yes', label: yes, danger: true }, { id: 'keep', label: keep }] });
  return answer === 'yes';
}
