// One control per effect parameter, built from its catalogue descriptor: a list for
// labelled values, a switch for toggles, else a knob over the range (logarithmic when
// the descriptor says so) with its unit. A parameter hidden by another's value gets none.

import { el } from './dom.js';
import { makeKnob, makeSwitch } from './knob.js';
import { endWords, limitTyped, readTyped } from './units.js';

// The label group of choices kept only so stored documents keep their meaning.
const NOT_INCLUDED = 'Not included';

// The catalogue's entries by every name a graph node may give its type: the type id, the
// UUID and the older ids.
export function indexCatalogue(entries, byType) {
  byType.clear();
  for (const entry of entries) {
    if (!entry || typeof entry.type !== 'string') continue;
    for (const key of [entry.type, entry.uuid, ...(Array.isArray(entry.typeIds) ? entry.typeIds : [])]) {
      if (typeof key === 'string') byType.set(key, entry);
    }
  }
}

function visible(descriptor, params) {
  const rule = descriptor.visibleWhen;
  if (!rule || typeof rule.key !== 'string' || !Array.isArray(rule.values)) return true;
  const value = params[rule.key];
  if (typeof value !== 'number') return true;
  return rule.values.includes(Math.round(value));
}

function clampToRange(d, value) {
  const min = Number(d.min);
  const max = Number(d.max);
  let v = Number.isFinite(value) ? value : Number(d.default) || min;
  if (v < min) v = min;
  if (v > max) v = max;
  return v;
}

// The tempo tempo-synced effects follow, as the last full state gave it (the metronome's in
// the standalone program, the host's in a plug-in).
let tempo = 120;
export function setTempo(bpm) {
  if (Number.isFinite(bpm) && bpm > 0) tempo = bpm;
}

// Quarter notes in each sync division, in the order of the engine's division list.
const DIVISION_BEATS = [4, 2, 3, 4 / 3, 1, 1.5, 2 / 3, 0.5, 0.75, 1 / 3, 0.25, 0.375, 1 / 6, 0.125, 1 / 12];

// A delay's time in tempo sync is the division's at the tempo, within the time's own range
// (the engine's rule): { ms, text } naming the division, or null while the time is free.
function syncedTime(d, params, siblings) {
  if (d.key !== 'time' || d.unit !== 'ms') return null;
  const mode = siblings.find((s) => s && s.key === 'syncMode');
  const division = siblings.find((s) => s && s.key === 'syncDivision');
  if (!mode || !division) return null;
  const synced = typeof params.syncMode === 'number' ? params.syncMode : Number(mode.default);
  if (!(synced >= 0.5)) return null;
  const stored = typeof params.syncDivision === 'number' ? params.syncDivision : Number(division.default);
  const index = Math.min(DIVISION_BEATS.length - 1, Math.max(0, Math.trunc(Number.isFinite(stored) ? stored : 0)));
  const bpm = Math.min(300, Math.max(30, tempo));
  const ms = clampToRange(d, DIVISION_BEATS[index] * 60000 / bpm);
  const label = Array.isArray(division.labels) && division.labels[index] ? division.labels[index] : `division ${index + 1}`;
  return { ms, text: `${label} at ${Math.round(bpm * 10) / 10} bpm` };
}

// A value on the descriptor's own step grid, when it has one.
function onStep(d, v) {
  const step = Number(d.step);
  if (!(step > 0)) return v;
  const min = Number(d.min);
  return Number((min + Math.round((v - min) / step) * step).toFixed(10));
}

// A plain amount from 0 to 1 (mix, feedback, drive): it takes a percentage too.
const isFraction = (d) => (d.unit === 'amount' || !d.unit) && Number(d.min) >= 0 && Number(d.max) <= 1 && Number(d.max) > Number(d.min);

function format(value, d) {
  const digits = d.step && Number.isInteger(d.step) ? 0 : Math.abs(value) >= 100 ? 1 : 2;
  const unit = d.unit && !['amount', 'toggle', 'enum'].includes(d.unit) ? ` ${d.unit}` : '';
  return `${value.toFixed(digits)}${unit}`;
}

// Slider position 0..1 <-> value, for a logarithmic range over positive bounds.
const logRange = (d) => d.taper === 'log' && Number(d.min) > 0 && Number(d.max) > Number(d.min);
const toPosition = (d, v) => Math.log(v / d.min) / Math.log(d.max / d.min);
const fromPosition = (d, p) => d.min * Math.pow(d.max / d.min, p);

// context.siblings: the node's other descriptors (a delay's time follows its sync pair).
export function parameterControl(d, params, change, { siblings = [] } = {}) {
  if (!d || typeof d.key !== 'string' || !visible(d, params)) return null;
  const value = clampToRange(d, typeof params[d.key] === 'number' ? params[d.key] : Number(d.default));
  const name = d.name || d.key;
  const attributes = { 'data-param': d.key };

  if (Array.isArray(d.labels) && d.labels.length) {
    const step = d.step || 1;
    const select = el('select', attributes);
    const chosen = Math.round((value - Number(d.min)) / step);
    d.labels.forEach((label, i) => {
      const info = Array.isArray(d.labelInfo) ? d.labelInfo[i] : null;
      // A choice whose data this build does not include is offered only to the document
      // that already names it, so that it still shows what it stored.
      if (info && info.subgroup === NOT_INCLUDED && i !== chosen) return;
      select.append(el('option', { value: String(Number(d.min) + i * step), title: info && info.detail }, label));
    });
    select.value = String(Number(d.min) + chosen * step);
    select.setAttribute('aria-label', name);
    select.addEventListener('change', () => change(d.key, Number(select.value), true));
    return el('label', { class: 'param choice-param' }, el('span', { class: 'param-name' }, name), select);
  }

  if (d.unit === 'toggle') {
    const box = makeSwitch(el('input', { ...attributes, type: 'checkbox', 'aria-label': name }));
    box.checked = value >= (Number(d.min) + Number(d.max)) / 2;
    box.addEventListener('change', () => change(d.key, box.checked ? Number(d.max) : Number(d.min), true));
    return el('label', { class: 'param switch-param' }, box, ` ${name}`);
  }

  const log = logRange(d);
  // The value as stored or typed: the slider only draws it (a logarithmic slider's grid
  // holds no typed value exactly), and the value box opens on it.
  let current = value;
  const synced = syncedTime(d, params, siblings);
  const positionOf = (v) => (log ? toPosition(d, v) : v);
  const slider = el('input', {
    ...attributes,
    type: 'range',
    min: log ? 0 : d.min,
    max: log ? 1 : d.max,
    step: log ? 0.001 : d.step || 'any',
    value: positionOf(synced ? synced.ms : value),
  });
  const text = () => format(synced ? synced.ms : current, d);
  const shown = el('output', {}, text());
  const fromSlider = () => clampToRange(d, onStep(d, log ? fromPosition(d, Number(slider.value)) : Number(slider.value)));
  // Heard while the knob turns: at most one change per frame, and the final value on release.
  let queued = false;
  slider.addEventListener('input', () => {
    current = fromSlider();
    shown.textContent = text();
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; change(d.key, current, false); });
  });
  slider.addEventListener('change', () => change(d.key, current, true));
  // A typed value is read in the parameter's own unit ("0.5 s" in a field of ms is 500) and
  // kept as typed, on the parameter's own step; one past an end is held there, and says so.
  const parse = (typedText) => {
    const typed = readTyped(typedText, d.unit, { fraction: isFraction(d) });
    if (typed.error) return typed;
    return limitTyped(onStep(d, typed.value), Number(d.min), Number(d.max));
  };
  const setTyped = (v) => {
    current = v;
    slider.value = String(positionOf(v));
    shown.textContent = text();
    change(d.key, v, true);
  };
  const fallback = Number(d.default);
  const position = Number.isFinite(fallback) ? positionOf(clampToRange(d, fallback)) : undefined;
  makeKnob(slider, { name, text: () => (synced ? `${text()}, ${synced.text}` : text()), position, parse, output: shown, setTyped,
    limitWords: endWords(d.unit) });
  if (synced) {
    // The tempo sets the time: the knob shows what is heard and moves nothing.
    slider.disabled = true;
    shown.title = `Set by the tempo (${synced.text}): choose Free under Sync to set the time`;
  }
  return el('label', { class: 'param knob-param' }, el('span', { class: 'param-name' }, name), slider, shown);
}
