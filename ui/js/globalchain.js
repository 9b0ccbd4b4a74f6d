// The global chain around every preset: the input mode (which input the guitar is on, mono
// or stereo), the input and output trims, the output limiter, and the global effects before
// the presets (pickup match, noise gate, transpose) and after them (EQ, doubler). Values come
// from the native side's "globalChain" and "inputModeChanged" (the limiter and its ceiling
// from the settings);
// each change is one "setGlobalChainParam" (or "setInputMode", "setSetting"), and a finished
// change asks for the chain again.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { indexCatalogue, parameterControl } from './parameters.js';
import { gateLearnControl } from './gatelearn.js';
import { responseControl } from './response.js';
import { audioOffReason, onAvailability } from './availability.js';

const PICKUP_KEYS = ['source', 'target', 'amount', 'levelMode', 'maxBoost', 'output', 'sourceDesignType',
  'sourceResistance', 'sourceGauge', 'sourceMagnet', 'sourceCover', 'sourceWiring', 'sourceCapacitanceTrim',
  'targetDesignType', 'targetResistance', 'targetGauge', 'targetMagnet', 'targetCover', 'targetWiring',
  'targetCapacitanceTrim', 'sensing', 'sourcePosition', 'targetPosition'];
const EQ_KEYS = ['lowGain', 'lowFreq', 'lowQ', 'lowShape', 'lowMidGain', 'lowMidFreq', 'lowMidQ', 'highMidGain',
  'highMidFreq', 'highMidQ', 'highGain', 'highFreq', 'highQ', 'highShape'];
const same = (keys) => Object.fromEntries(keys.map((k) => [k, k]));

// Each global node with the path prefix that sets it and its parameter keys by path name.
const NODES = [
  { id: 'global_pickup', chain: 'pre', prefix: 'pickup', title: 'Pickup match', keys: same(PICKUP_KEYS) },
  { id: 'global_gate', chain: 'pre', prefix: 'gate', title: 'Noise gate',
    keys: same(['threshold', 'attack', 'hold', 'release', 'hysteresis', 'range', 'stereoLink']) },
  // The node is on exactly when the interval is not 0.
  { id: 'global_transpose', chain: 'pre', prefix: 'transpose', title: 'Transpose', keys: same(['semitones']),
    noSwitch: true },
  { id: 'global_eq', chain: 'post', prefix: 'eq', title: 'Global EQ', keys: same(EQ_KEYS) },
  { id: 'global_doubler', chain: 'post', prefix: 'doubler', title: 'Doubler', keys: { time: 'delay', mix: 'mix', detune: 'detune' } },
];

// A global node by the name its section shows ("Noise gate"), or '' for a node it has none for.
export function globalNodeTitle(id) {
  return NODES.find((n) => n.id === id)?.title || '';
}

const MODES = [
  ['mono1', 'Mono, input 1'], ['mono2', 'Mono, input 2'], ['monoSum', 'Mono, inputs 1 and 2 summed'],
  ['stereo', 'Stereo'], ['dualMono', 'Dual mono (left and right apart)'],
];

const LIMITER = 'audio.dsp.outputLimiterEnabled';
const CEILING = 'audio.dsp.outputProtectionCeilingDbfs';
const CEILING_DEFAULT = -1; // the native side's, shown until a value is stored
const catalogue = new Map();
let config = null;
let holding = false; // a slider is held: a redraw now would drop it
const opened = new Map(); // node id -> whether its section was left open

function setParam(path, value, final) {
  send({ type: 'setGlobalChainParam', path, value });
  if (final) send({ type: 'getGlobalChain' });
}

function nodeOf(id, chain) {
  const graph = config && config[chain === 'pre' ? 'preChainGraph' : 'postChainGraph'];
  const nodes = graph && Array.isArray(graph.nodes) ? graph.nodes : [];
  return nodes.find((n) => n && n.id === id) || null;
}

function trim(id, value) {
  const slider = $(id);
  if (document.activeElement !== slider) slider.value = String(value);
  $(`${id}-value`).textContent = `${Number(value).toFixed(1)} dB`;
}

function nodeSection(spec) {
  const node = nodeOf(spec.id, spec.chain);
  if (!node) return null;
  const entry = catalogue.get(node.type);
  const descriptors = entry && Array.isArray(entry.parameters) ? entry.parameters : [];
  const controls = el('div', { class: 'params' });
  for (const d of descriptors) {
    if (!d || !(d.key in spec.keys)) continue;
    const control = parameterControl(d, node.params || {}, (key, value, final) => {
      const v = spec.prefix === 'transpose' ? Math.round(value) : value;
      setParam(`${spec.prefix}.${spec.keys[key]}`, v, final);
    });
    if (control) controls.append(control);
  }
  const head = el('div', { class: 'row' }, el('strong', {}, spec.title));
  if (!spec.noSwitch) {
    const box = el('input', { type: 'checkbox', 'data-control': 'enabled' });
    box.checked = node.enabled !== false;
    box.addEventListener('change', () => setParam(`${spec.prefix}.enabled`, box.checked, true));
    head.append(el('label', {}, box, ' On'));
  } else {
    head.append(el('span', { class: 'muted' }, node.enabled === false ? 'off' : 'on'));
  }
  const learn = spec.id === 'global_gate' ? gateLearnControl({
    scope: 'global', nodeId: spec.id, enabled: node.enabled !== false,
    apply: (thresholdDb) => { setParam(`${spec.prefix}.threshold`, thresholdDb, true); return true; },
  }) : null;
  const response = spec.id === 'global_pickup'
    ? responseControl({ key: `global:${spec.id}`, type: node.type, params: node.params }) : null;
  return el('details', { class: 'global-node', 'data-global-node': spec.id, open: node.enabled !== false },
    el('summary', {}, spec.title, node.enabled === false ? el('span', { class: 'muted' }, ' · off') : null),
    head, controls, learn, response);
}

function render() {
  if (!config) return;
  trim('global-input-trim', Number(config.inputGain) || 0);
  trim('global-output-trim', Number(config.outputGain) || 0);
  if (holding) return;
  // Sections keep the open or closed state the guitarist left them in over a redraw.
  const list = $('global-nodes');
  for (const d of list.querySelectorAll('details[data-global-node]')) opened.set(d.dataset.globalNode, d.open);
  clear(list);
  for (const spec of NODES) {
    const section = nodeSection(spec);
    if (!section) continue;
    if (opened.has(spec.id)) section.open = opened.get(spec.id);
    list.append(section);
  }
}

let inputMode = null;

function showInputMode(m) {
  inputMode = m;
  const select = $('global-input-mode');
  select.value = typeof m.mode === 'string' ? m.mode : '';
  // A plug-in takes the layout its host gives it: mono choices are the host's.
  for (const option of select.options) option.disabled = !!m.hostControlled && option.value.startsWith('mono');
  const counts = Number.isInteger(m.inputChannels) ? ` · ${m.inputChannels} in, ${m.outputChannels} out` : '';
  const host = m.hostControlled ? ' · the host sets the channel layout' : '';
  // The layout the engine would run; nothing runs while audio is off.
  const off = audioOffReason();
  $('global-input-status').textContent = off ? `Not running: ${off}` : `Running ${m.effectiveMode || '?'}${counts}${host}`;
}

export function initGlobalChain() {
  onAvailability(() => { if (inputMode) showInputMode(inputMode); });
  const modes = $('global-input-mode');
  for (const [value, label] of MODES) modes.append(el('option', { value }, label));
  modes.addEventListener('change', () => send({ type: 'setInputMode', mode: modes.value }));
  for (const [id, path] of [['global-input-trim', 'input.gain'], ['global-output-trim', 'output.gain']]) {
    const slider = $(id);
    // Heard while it moves: at most one change per frame, and the final value on release.
    let queued = false;
    slider.addEventListener('input', () => {
      $(`${id}-value`).textContent = `${Number(slider.value).toFixed(1)} dB`;
      if (queued) return;
      queued = true;
      requestAnimationFrame(() => {
        queued = false;
        send({ type: 'setGlobalChainParam', path, value: Number(slider.value) });
      });
    });
    slider.addEventListener('change', () => setParam(path, Number(slider.value), true));
  }
  // The limiter and its ceiling are saved settings. The ceiling only holds while the
  // limiter is on, so it is dimmed (still turnable) while the limiter is off.
  const showCeilingState = () => {
    const on = $('global-limiter').checked;
    const param = $('global-limiter-ceiling-param');
    param.classList.toggle('inactive', !on);
    param.dataset.limiter = on ? 'on' : 'off';
  };
  $('global-limiter').addEventListener('change', (e) => {
    showCeilingState();
    send({ type: 'setSetting', key: LIMITER, value: e.target.checked });
    send({ type: 'requestState' });
  });
  const ceiling = $('global-limiter-ceiling');
  const showCeiling = (db) => { $('global-limiter-ceiling-value').textContent = `${Number(db).toFixed(1)} dBFS`; };
  ceiling.addEventListener('input', () => showCeiling(ceiling.value));
  // Saved on release: every step of a turn would be a write of the settings.
  ceiling.addEventListener('change', () => {
    showCeiling(ceiling.value);
    send({ type: 'setSetting', key: CEILING, value: Number(ceiling.value) });
    send({ type: 'requestState' });
  });
  const showLimiter = (settings) => {
    if (!settings || typeof settings !== 'object') return;
    if (typeof settings[LIMITER] === 'boolean') $('global-limiter').checked = settings[LIMITER];
    showCeilingState();
    const db = typeof settings[CEILING] === 'number' && Number.isFinite(settings[CEILING]) ? settings[CEILING] : CEILING_DEFAULT;
    // Not while it is held: the echo of an earlier step would pull it back.
    if (document.activeElement !== ceiling) {
      ceiling.value = String(db);
      showCeiling(db);
    }
  };
  on('state', (state) => showLimiter(state.appSettings));
  on('sharedSyncState', (m) => showLimiter(m.appSettings));
  $('global-nodes').addEventListener('pointerdown', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type === 'range') holding = true;
  });
  window.addEventListener('pointerup', () => {
    if (!holding) return;
    holding = false;
    render();
  });
  on('globalChain', (m) => {
    if (!m.config || typeof m.config !== 'object') return;
    config = m.config;
    render();
  });
  on('inputModeChanged', showInputMode);
  on('effectCatalog', (m) => {
    indexCatalogue(Array.isArray(m.catalog) ? m.catalog : [], catalogue);
    render();
  });
  send({ type: 'getGlobalChain' });
  // Without a mode the request changes nothing and reports the input mode as it is.
  send({ type: 'setInputMode' });
}
