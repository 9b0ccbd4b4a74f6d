// One control per effect parameter, built from its catalogue descriptor: a list for
// labelled values, a switch for toggles, else a knob over the range (logarithmic when
// the descriptor says so) with its unit. A parameter hidden by another's value gets none.

import { el } from './dom.js';
import { makeKnob, makeSwitch } from './knob.js';
import { readTyped } from './units.js';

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

function format(value, d) {
  const digits = d.step && Number.isInteger(d.step) ? 0 : Math.abs(value) >= 100 ? 1 : 2;
  const unit = d.unit && !['amount', 'toggle', 'enum'].includes(d.unit) ? ` ${d.unit}` : '';
  return `${value.toFixed(digits)}${unit}`;
}

// Slider position 0..1 <-> value, for a logarithmic range over positive bounds.
const logRange = (d) => d.taper === 'log' && Number(d.min) > 0 && Number(d.max) > Number(d.min);
const toPosition = (d, v) => Math.log(v / d.min) / Math.log(d.max / d.min);
const fromPosition = (d, p) => d.min * Math.pow(d.max / d.min, p);

export function parameterControl(d, params, change) {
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
  const slider = el('input', {
    ...attributes,
    type: 'range',
    min: log ? 0 : d.min,
    max: log ? 1 : d.max,
    step: log ? 0.001 : d.step || 'any',
    value: log ? toPosition(d, value) : value,
  });
  const shown = el('output', {}, format(value, d));
  const read = () => clampToRange(d, log ? fromPosition(d, Number(slider.value)) : Number(slider.value));
  // Heard while the knob turns: at most one change per frame, and the final value on release.
  let queued = false;
  slider.addEventListener('input', () => {
    shown.textContent = format(read(), d);
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; change(d.key, read(), false); });
  });
  slider.addEventListener('change', () => change(d.key, read(), true));
  // A typed value is read in the parameter's own unit ("0.5 s" in a field of ms is 500);
  // the knob takes it as a slider position.
  const parse = (text) => {
    const typed = readTyped(text, d.unit);
    if (typed.error) return typed;
    const v = clampToRange(d, typed.value);
    return log ? toPosition(d, v) : v;
  };
  const fallback = Number(d.default);
  const position = Number.isFinite(fallback) ? (log ? toPosition(d, clampToRange(d, fallback)) : clampToRange(d, fallback)) : undefined;
  makeKnob(slider, { name, text: () => format(read(), d), position, parse, output: shown });
  return el('label', { class: 'param knob-param' }, el('span', { class: 'param-name' }, name), slider, shown);
}
