// The panels' own continuous controls drawn as knobs, and their toggles as switches. Each
// panel's module keeps its slider as it was (values, events, the shown value); the knob
// reads the shown value for its value text. Dense lists (the mixer's rows, automation, the
// practice equaliser's bands) and the riff trim over its waveform keep their sliders.

import { $ } from './dom.js';
import { makeKnob, makeSwitch } from './knob.js';

// [slider, its shown value, the knob's name]
const KNOBS = [
  ['master-gain', 'master-gain-value', 'Master gain'],
  ['mix-gain', 'mix-gain-value', 'Mix gain'],
  ['global-input-trim', 'global-input-trim-value', 'Input trim'],
  ['global-output-trim', 'global-output-trim-value', 'Output trim'],
  ['global-limiter-ceiling', 'global-limiter-ceiling-value', 'Limiter ceiling'],
  ['metronome-volume', 'metronome-volume-value', 'Metronome level'],
  ['metronome-pan', 'metronome-pan-value', 'Metronome pan'],
  ['practice-speed', 'practice-speed-value', 'Speed'],
  ['practice-pitch', 'practice-pitch-value', 'Pitch'],
  ['practice-gain', 'practice-gain-value', 'Track level'],
  ['practice-balance', 'practice-balance-value', 'Balance'],
  ['nam-size', 'nam-size-value', 'Amp model size'],
];
const SWITCHES = ['output-muted', 'global-limiter', 'practice-looping', 'riff-click', 'riff-loop'];

// A typed value is in the slider's own unit (dB, semitones, a ratio); "centre" and the like
// are not numbers and are refused.
const parse = (text) => {
  const v = Number.parseFloat(String(text).replace(',', '.'));
  return Number.isFinite(v) ? v : null;
};

export function initPanelKnobs() {
  for (const [id, shownId, name] of KNOBS) {
    const input = $(id);
    const output = $(shownId);
    if (!input || !output) continue;
    makeKnob(input, { name, text: () => output.textContent, position: input.defaultValue, parse, output, followOutput: true });
  }
  for (const id of SWITCHES) if ($(id)) makeSwitch($(id));
}
