// A rotary knob over a range input: the input keeps the value, its events and its keyboard
// focus (so every reader of the slider reads the knob), and is drawn as a dial whose arc
// shows the position. A drag up or right turns it up, the wheel steps it, Shift makes every
// step fine, a double-click puts the default back, Enter or a click on the value opens a
// typed entry. The value with its unit shows beside the knob and is read out as the
// slider's value text.

const DRAG_PIXELS = 200; // a drag this long crosses the whole range
const FINE = 10; // Shift divides every step by this
const COARSE_STEPS = 100;

const clampTo = (input, v) => Math.min(Number(input.max), Math.max(Number(input.min), v));

// One step of the input's own scale: its step when it has one coarser than a hundredth of
// the range, else a hundredth.
function stepOf(input, fine) {
  const span = Number(input.max) - Number(input.min);
  const own = Number(input.step);
  const coarse = Number.isFinite(own) && own > 0 ? Math.max(own, span / COARSE_STEPS) : span / COARSE_STEPS;
  if (!fine) return coarse;
  return Number.isFinite(own) && own > 0 ? Math.max(own, coarse / FINE) : coarse / FINE;
}

// Snaps to the input's step grid, as the input itself would.
function snap(input, v) {
  const own = Number(input.step);
  if (!Number.isFinite(own) || own <= 0) return clampTo(input, v);
  const min = Number(input.min);
  return clampTo(input, min + Math.round((v - min) / own) * own);
}

function showTurn(input) {
  const span = Number(input.max) - Number(input.min);
  const turn = span > 0 ? (Number(input.value) - Number(input.min)) / span : 0;
  input.style.setProperty('--turn', turn.toFixed(4));
}

// options: name (the accessible name), text() (the value shown, with its unit), position
// (the input value of the default, or undefined), parse(text) (a typed value as an input
// value, null when it is none, { error } with the words refusing it, or { value, limited }
// when the typed value lay past an end of the range and was held there: limited is 'low'
// or 'high'), output (the element showing text()), page (the move of PageUp and PageDown,
// in input units; ten steps when not given).
// With setTyped(value), a typed value is handed over as it was typed (the module stores it
// and moves the slider) instead of being snapped to the slider's own grid; limitWords name
// the two ends in the note a held value shows ("2000.0 ms, the longest").
// With followOutput, the value text follows the output as its panel's module rewrites it.
const VALUE = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');

export function makeKnob(input, { name, text, position, parse, output, followOutput = false, page, setTyped,
  limitWords = ['lowest', 'highest'] }) {
  input.classList.add('knob');
  input.setAttribute('aria-label', name);
  const label = () => {
    const t = text();
    input.setAttribute('aria-valuetext', t);
    input.title = `${name}: ${t}`;
    showTurn(input);
  };
  label();
  input.addEventListener('input', label);
  // A typed value held at an end of the range says so beside the value until the knob moves.
  let note = null;
  const dropNote = () => {
    if (note) note.remove();
    note = null;
  };
  input.addEventListener('input', dropNote);
  const showNote = (limited) => {
    dropNote();
    if (!limited || !output || !output.parentNode) return;
    note = document.createElement('span');
    note.className = 'knob-note';
    note.setAttribute('role', 'status');
    note.textContent = `${text()}, the ${limited === 'high' ? limitWords[1] : limitWords[0]}`;
    output.after(note);
  };
  // A value set by a module (from a state) turns the dial too.
  Object.defineProperty(input, 'value', {
    configurable: true,
    get() { return VALUE.get.call(this); },
    set(v) { VALUE.set.call(this, v); showTurn(this); },
  });
  if (followOutput && output) new MutationObserver(label).observe(output, { childList: true, characterData: true, subtree: true });

  // A move made here: the value, then the input and change events a slider sends.
  const moveTo = (v, final) => {
    const next = snap(input, v);
    if (String(next) === input.value && !final) return;
    input.value = String(next);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    if (final) input.dispatchEvent(new Event('change', { bubbles: true }));
  };

  let drag = null;
  input.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    // The range input's own press would jump to the pointer's place along its width.
    e.preventDefault();
    input.focus();
    drag = { x: e.clientX, y: e.clientY, from: Number(input.value), moved: false };
    input.setPointerCapture(e.pointerId);
    input.classList.add('turning');
  });
  input.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const span = Number(input.max) - Number(input.min);
    const pixels = (e.clientX - drag.x) - (e.clientY - drag.y);
    const scale = e.shiftKey ? span / (DRAG_PIXELS * FINE) : span / DRAG_PIXELS;
    drag.moved = true;
    moveTo(drag.from + pixels * scale, false);
  });
  const end = (e) => {
    if (!drag) return;
    const moved = drag.moved;
    drag = null;
    input.classList.remove('turning');
    if (input.hasPointerCapture(e.pointerId)) input.releasePointerCapture(e.pointerId);
    if (moved) input.dispatchEvent(new Event('change', { bubbles: true }));
  };
  input.addEventListener('pointerup', end);
  input.addEventListener('pointercancel', end);

  input.addEventListener('wheel', (e) => {
    if (document.activeElement !== input && !input.matches(':hover')) return;
    e.preventDefault();
    const up = e.deltaY < 0 || e.deltaX > 0;
    moveTo(Number(input.value) + (up ? 1 : -1) * stepOf(input, e.shiftKey), true);
  }, { passive: false });

  if (position !== undefined) input.addEventListener('dblclick', () => moveTo(Number(position), true));

  input.addEventListener('keydown', (e) => {
    const step = stepOf(input, e.shiftKey);
    const v = Number(input.value);
    const moves = {
      ArrowUp: v + step, ArrowRight: v + step, ArrowDown: v - step, ArrowLeft: v - step,
      PageUp: v + (page ?? step * 10), PageDown: v - (page ?? step * 10), Home: Number(input.min), End: Number(input.max),
    };
    if (e.key in moves) {
      e.preventDefault();
      moveTo(moves[e.key], true);
    } else if ((e.key === 'Delete' || e.key === 'Backspace') && position !== undefined) {
      e.preventDefault();
      moveTo(Number(position), true);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      openEntry();
    }
  });

  // Typed entry in place of the shown value; Enter takes it, Escape or leaving drops it.
  function openEntry() {
    if (!output || !output.parentNode || output.hidden || input.disabled) return;
    dropNote();
    const entry = document.createElement('input');
    entry.className = 'knob-entry';
    entry.setAttribute('aria-label', `${name} value`);
    entry.value = text();
    output.hidden = true;
    output.after(entry);
    let done = false;
    // A refused value keeps the entry open with the reason beside it, to be typed again.
    const problem = document.createElement('span');
    problem.className = 'knob-entry-error';
    problem.setAttribute('role', 'alert');
    problem.hidden = true;
    entry.after(problem);
    const shownText = entry.value;
    const close = (take, refocus = true) => {
      if (done) return;
      // The shown value taken back unchanged moves nothing.
      const v = take && entry.value !== shownText ? parse(entry.value) : null;
      if (v && typeof v === 'object' && v.error) {
        problem.textContent = v.error;
        problem.hidden = false;
        entry.setAttribute('aria-invalid', 'true');
        entry.title = v.error;
        return;
      }
      done = true;
      entry.remove();
      problem.remove();
      output.hidden = false;
      if (refocus) input.focus();
      const typed = typeof v === 'number' ? { value: v } : v && typeof v === 'object' ? v : null;
      if (!typed || !Number.isFinite(typed.value)) return;
      if (setTyped) {
        setTyped(typed.value);
        label();
      } else {
        moveTo(typed.value, true);
      }
      showNote(typed.limited);
    };
    entry.addEventListener('input', () => {
      problem.hidden = true;
      entry.removeAttribute('aria-invalid');
      entry.removeAttribute('title');
    });
    entry.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); close(true); }
      if (e.key === 'Escape') { e.preventDefault(); close(false); }
    });
    entry.addEventListener('blur', () => close(false, false));
    entry.focus();
    entry.select();
  }
  if (output) {
    output.classList.add('knob-value');
    output.title = 'Click to type a value';
    output.addEventListener('click', (e) => { e.preventDefault(); openEntry(); });
  }
  return input;
}

// A toggle drawn as a switch: still a checkbox, so its value and events stay as they are.
export function makeSwitch(box) {
  box.setAttribute('role', 'switch');
  box.classList.add('switch');
  return box;
}
