// The panels' own continuous controls drawn as knobs, and their toggles as switches. Each
// panel's module keeps its slider as it was (values, events, the shown value); the knob
// reads the shown value for its value text. Dense lists (the mixer's rows, automation, the
// practice equaliser's bands) and the riff trim over its waveform keep their sliders.

import { $ } from './dom.js';
import { makeKnob, makeSwitch } from './knob.js';
import { endWords, limitTyped, readTyped } from './units.js';

// [slider, its shown value, the knob's name, the unit a typed value is read in]
const KNOBS = [
  ['master-gain', 'master-gain-value', 'Master gain', 'dB'],
  ['mix-gain', 'mix-gain-value', 'Mix gain', 'dB'],
  ['global-input-trim', 'global-input-trim-value', 'Input trim', 'dB'],
  ['global-output-trim', 'global-output-trim-value', 'Output trim', 'dB'],
  ['global-limiter-ceiling', 'global-limiter-ceiling-value', 'Limiter ceiling', 'dB'],
  ['metronome-volume', 'metronome-volume-value', 'Metronome level', 'dB'],
  ['metronome-pan', 'metronome-pan-value', 'Metronome pan', null],
  ['practice-speed', 'practice-speed-value', 'Speed', 'x'],
  ['practice-pitch', 'practice-pitch-value', 'Pitch', 'st'],
  ['practice-gain', 'practice-gain-value', 'Track level', 'dB'],
  ['practice-balance', 'practice-balance-value', 'Balance', null],
  ['nam-size', 'nam-size-value', 'Amp model size', '%'],
];
const SWITCHES = ['output-muted', 'global-limiter', 'practice-looping', 'riff-click', 'riff-loop'];

// A typed value is read in the unit the knob shows (the amp model size is shown in % of its
// slider's 0 to 1, the master gain in dB of its slider's linear gain); a unit the knob cannot
// take is refused with a word, and a value past an end of the slider is held there and says
// so. A pan or a balance ("centre", "30 % left") takes a plain number of its slider.
const TO_SLIDER = {
  'nam-size': (v) => v * 0.01,
  'master-gain': (db) => 10 ** (db / 20),
};

function parserFor(input, id, unit) {
  const limited = (v) => limitTyped(v, Number(input.min), Number(input.max));
  if (unit === null) {
    return (text) => {
      const v = Number.parseFloat(String(text).replace(',', '.'));
      return Number.isFinite(v) ? limited(v) : null;
    };
  }
  const toSlider = TO_SLIDER[id] || ((v) => v);
  return (text) => {
    const typed = readTyped(text, unit);
    return typed.error ? typed : limited(toSlider(typed.value));
  };
}

// The master gain as a player reads it: decibels, silence at the bottom.
export function gainDbText(gain) {
  if (!(gain > 0)) return '−∞ dB';
  const db = 20 * Math.log10(gain);
  const shown = Math.abs(db) < 0.05 ? 0 : db;
  return `${shown > 0 ? '+' : ''}${shown.toFixed(1)} dB`;
}

// PageUp and PageDown of a knob whose ten steps are too coarse: the practice speed moves
// by 0.05× at a time (a tenth of its range would jump from 1.00× to 0.50×).
const PAGE_MOVES = { 'practice-speed': 0.05 };

export function initPanelKnobs() {
  for (const [id, shownId, name, unit] of KNOBS) {
    const input = $(id);
    const output = $(shownId);
    if (!input || !output) continue;
    makeKnob(input, { name, text: () => output.textContent, position: input.defaultValue, parse: parserFor(input, id, unit), output,
      followOutput: true, page: PAGE_MOVES[id], limitWords: endWords(unit) });
  }
  for (const id of SWITCHES) if ($(id)) makeSwitch($(id));
}
