// The metronome of the standalone program: on and off, tempo, time signature with its
// grouping, the accent of each beat, the ticks between beats, the click sound, level and
// pan, each one "setMetronome"; the native side keeps the settings and sends them back in
// the state's "metronome" object, and each beat that sounds as "metronomeBeat". In a plug-in
// the tempo is the host's and the metronome makes no sound: the panel says so. The user's own
// kits take their click samples from the native file chooser, one sound at a time.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { audioOffReason, onAvailability } from './availability.js';

const NAMES = { H: 'accent', M: 'medium', L: 'normal', S: 'silent' };
const NEXT = { H: 'M', M: 'L', L: 'S', S: 'H' };
const SHOWN = { H: '>', M: '›', L: '·', S: '–' };

let state = null;
let sounding = -1;

function set(message) {
  $('metronome-status').textContent = '';
  send({ type: 'setMetronome', ...message });
}

const panText = (v) => (Math.abs(v) < 0.025 ? 'centre' : `${Math.round(Math.abs(v) * 100)} % ${v < 0 ? 'left' : 'right'}`);

// Writes a value into a control unless the guitarist is in it.
function show(id, value) {
  const input = $(id);
  if (document.activeElement !== input) input.value = String(value);
}

function fillSelect(select, entries) {
  const wanted = JSON.stringify(entries);
  if (select.dataset.choices === wanted) return;
  select.dataset.choices = wanted;
  clear(select).append(...entries.map(([value, text]) => el('option', { value }, text)));
}

function drawPattern() {
  const row = clear($('metronome-pattern'));
  const pattern = String(state.beatPattern || '');
  [...pattern].forEach((letter, i) => {
    const button = el('button', { type: 'button', class: `metronome-beat${i === sounding ? ' sounding' : ''}`,
      'data-beat': String(i), 'data-level': NAMES[letter] || 'normal', title: `Beat ${i + 1}: ${NAMES[letter] || 'normal'}`,
      'aria-label': `Beat ${i + 1}: ${NAMES[letter] || 'normal'}` },
    SHOWN[letter] || '·');
    button.addEventListener('click', () => {
      const next = [...pattern];
      next[i] = NEXT[letter] || 'H';
      set({ beatPattern: next.join('') });
    });
    row.append(button);
  });
}

function render(m) {
  state = m;
  const editable = m.editable === true;
  $('metronome-controls').hidden = !editable;
  $('metronome-host').hidden = editable;
  if (!editable) {
    $('metronome-host').textContent = `Tempo follows the host: ${Number(m.bpm).toFixed(1)} bpm. The metronome plays in the standalone program.`;
    return;
  }
  const button = $('metronome-toggle');
  button.textContent = m.enabled ? 'Stop' : 'Start';
  button.setAttribute('aria-pressed', String(!!m.enabled));
  show('metronome-bpm', Number(m.bpm));
  show('metronome-num', m.timeSigNum);
  show('metronome-den', m.timeSigDen);
  show('metronome-grouping', m.grouping || '');
  fillSelect($('metronome-subdivision'), (Array.isArray(m.subdivisions) ? m.subdivisions : [])
    .map((s) => [s.id, s.ticksPerBeat === 1 ? `${s.id} (none)` : s.id]));
  show('metronome-subdivision', m.subdivision);
  const kits = Array.isArray(m.clickTypes) ? m.clickTypes : [];
  fillSelect($('metronome-kit'), kits.length ? kits.map((k) => [k.id, k.label || k.id]) : [['', 'Synthesised click']]);
  $('metronome-kit').disabled = kits.length === 0;
  if (kits.length) show('metronome-kit', m.clickType);
  drawOwnKits(Array.isArray(m.customKits) ? m.customKits : []);
  show('metronome-volume', Number(m.volumeDb));
  $('metronome-volume-value').textContent = `${Number(m.volumeDb).toFixed(1)} dB`;
  show('metronome-pan', Number(m.pan));
  $('metronome-pan-value').textContent = panText(Number(m.pan));
  if (!m.enabled) {
    sounding = -1;
    $('metronome-beat').textContent = '';
  } else if (audioOffReason()) {
    // Switched on, but nothing plays it.
    sounding = -1;
    $('metronome-beat').textContent = 'On, not heard: no audio is running';
  }
  drawPattern();
}

const SOUNDS = [['high', 'Accent'], ['low', 'Beat'], ['sub', 'Ticks']];

// File names on the native side take letters, digits, '-', '_' and '.'.
function newKitId(name) {
  const stem = String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40);
  return `${stem || 'kit'}-${Date.now().toString(36)}`;
}

function chooseFile(kitId, label, sound) {
  $('metronome-status').textContent = '';
  send({ type: 'browseMetronomeKitFile', kitId, label, sound });
}

// Each of the user's kits with the file of each sound, and a new one named here.
function drawOwnKits(kits) {
  const box = $('metronome-own-kits');
  const wanted = JSON.stringify(kits);
  if (box.dataset.kits === wanted) return;
  box.dataset.kits = wanted;
  box.querySelectorAll(':scope > :not(summary)').forEach((n) => n.remove());
  const list = el('ul', { class: 'metronome-kit-list' });
  for (const kit of kits) {
    if (!kit || typeof kit.id !== 'string') continue;
    const sounds = SOUNDS.map(([sound, name]) => el('button', { type: 'button', 'data-action': `kit-${sound}`,
      title: `Choose the ${name.toLowerCase()} click`, onclick: () => chooseFile(kit.id, '', sound) },
    `${name}: ${kit[sound] || '—'}`));
    list.append(el('li', { 'data-kit-id': kit.id }, el('strong', {}, kit.label || kit.id), ...sounds,
      el('button', { type: 'button', 'data-action': 'kit-remove', title: 'Remove this kit',
        onclick: () => send({ type: 'removeMetronomeKit', kitId: kit.id }) }, 'Remove')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No kits of your own yet'));
  const name = el('input', { id: 'metronome-new-kit', placeholder: 'New kit name', maxlength: 64, autocomplete: 'off' });
  const start = el('button', { type: 'button', 'data-action': 'kit-new', title: 'Choose its accent click' }, 'Accent click…');
  start.addEventListener('click', () => {
    const label = name.value.trim();
    if (!label) {
      $('metronome-status').textContent = 'Name the kit first';
      return;
    }
    chooseFile(newKitId(label), label, 'high');
  });
  box.append(list, el('div', { class: 'row' }, name, start));
}

function showBeat(m) {
  if (!state || !state.enabled || !Number.isInteger(m.beatIndex) || audioOffReason()) return;
  sounding = m.beatIndex;
  for (const b of document.querySelectorAll('#metronome-pattern .metronome-beat')) {
    b.classList.toggle('sounding', Number(b.dataset.beat) === sounding);
  }
  $('metronome-beat').textContent = `Beat ${m.beatIndex + 1} of ${m.beatsPerBar}`;
}

// A number typed into a field, or null with the reason shown.
function typed(id, low, high, integer, what) {
  const text = $(id).value.trim();
  const v = Number(text);
  if (text === '' || !Number.isFinite(v) || v < low || v > high || (integer && !Number.isInteger(v))) {
    $('metronome-status').textContent = `${what} must be ${integer ? 'a whole number ' : ''}from ${low} to ${high}`;
    return null;
  }
  return v;
}

export function initMetronome() {
  onAvailability(() => { if (state) render(state); });
  on('state', (s) => { if (s.metronome && typeof s.metronome === 'object') render(s.metronome); });
  on('metronomeBeat', showBeat);
  // The kit requests' errors are shown here as well as in the error list.
  on('error', (m) => {
    if (typeof m.message === 'string' && /metronome/i.test(m.message)) $('metronome-status').textContent = m.message;
  });
  $('metronome-toggle').addEventListener('click', () => set({ enabled: !(state && state.enabled) }));
  $('metronome-bpm').addEventListener('change', () => {
    const bpm = typed('metronome-bpm', 30, 300, false, 'The tempo');
    if (bpm !== null) set({ bpm });
  });
  $('metronome-num').addEventListener('change', () => {
    const n = typed('metronome-num', 1, 16, true, 'Beats per bar');
    if (n !== null) set({ timeSigNum: n });
  });
  $('metronome-den').addEventListener('change', () => set({ timeSigDen: Number($('metronome-den').value) }));
  $('metronome-grouping').addEventListener('change', () => {
    const text = $('metronome-grouping').value.trim();
    set({ grouping: text });
    // The native side keeps only a grouping that adds up to the beats of the bar.
    if (text && state) {
      const sum = text.split(/[+,\- ]+/).filter(Boolean).reduce((a, b) => a + Number(b), 0);
      if (!/^[\d+,\- ]+$/.test(text) || sum !== Number(state.timeSigNum)) {
        $('metronome-status').textContent = `The groups must add up to ${state.timeSigNum} beats`;
      }
    }
  });
  $('metronome-subdivision').addEventListener('change', () => set({ subdivision: $('metronome-subdivision').value }));
  $('metronome-kit').addEventListener('change', () => {
    if ($('metronome-kit').value) set({ clickType: $('metronome-kit').value });
  });
  const slider = (id, key, text) => {
    $(id).addEventListener('input', () => { $(`${id}-value`).textContent = text(Number($(id).value)); });
    $(id).addEventListener('change', () => set({ [key]: Number($(id).value) }));
  };
  slider('metronome-volume', 'volumeDb', (v) => `${v.toFixed(1)} dB`);
  slider('metronome-pan', 'pan', panText);
}
