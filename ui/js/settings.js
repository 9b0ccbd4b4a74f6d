// App settings as the engine reports them: the engine settings a guitarist changes, each with
// its control, every setting in a list, and the theme.

import { on, send } from './messages.js';
import { $, el, clear, formatValue } from './dom.js';

const MODEL_SIZE = 'audio.nam.slimmableSize';

function showModelSize(size) {
  $('nam-size-value').textContent = `${Math.round(size * 100)} %`;
}

let shown = {};
let standalone = true;

// The engine settings a guitarist changes, each with its control; every other setting is
// in the list below them. Defaults are the native side's, shown until a value is stored.
const ENGINE_SETTINGS = [
  { key: 'audio.nam.oversampling', label: 'Amp model oversampling', default: 0,
    choices: [[0, 'Off'], [1, '2×'], [2, '4×'], [3, '8×'], [4, '16×'], [5, '32×']] },
  { key: 'audio.nam.antiAliasPhase', label: 'Amp model anti-alias filter', default: 0,
    choices: [[0, 'Minimum phase (no latency)'], [1, 'Linear phase'], [2, 'Linear phase, steep']] },
  { key: 'audio.nam.autoInputCalibration', label: 'Calibrate amp models to the interface level', default: true, toggle: true },
  { key: 'audio.nam.interfaceCalibrationLevelDbu', label: 'Interface level at full scale (dBu)', default: 12,
    number: { min: 0, max: 24, step: 0.5 } },
  { key: 'audio.presetSwitch.tailBars', label: 'Bars the last preset rings on after a switch', default: 2,
    choices: [[0, '0'], [1, '1'], [2, '2'], [3, '3'], [4, '4']] },
  { key: 'audio.dsp.monoOutputUnity', label: 'Mono output at unity gain', default: false, toggle: true },
  { key: () => (standalone ? 'audio.processing.multiCore.standalone' : 'audio.processing.multiCore.plugin'),
    label: 'Use several processor cores', default: () => standalone, toggle: true },
  // Off, custom effect nodes pass their input through and their modules are not read.
  // Unset, the native side follows the advanced options switch.
  { key: 'features.customEffects.enabled', label: 'Run custom effects (WebAssembly modules)',
    default: () => shown['ui.advancedOptionsEnabled'] === true, toggle: true },
];
const keyOf = (s) => (typeof s.key === 'function' ? s.key() : s.key);
const defaultOf = (s) => (typeof s.default === 'function' ? s.default() : s.default);

function storeSetting(key, value) {
  send({ type: 'setSetting', key, value });
  send({ type: 'requestState' });
}

// The controls are made once and then only given new values: a control rebuilt under the
// pointer would drop the choice being made.
const engineControls = new Map(); // setting -> its control

function engineControl(s) {
  let control;
  if (s.toggle) {
    control = el('input', { type: 'checkbox' });
    control.addEventListener('change', () => storeSetting(keyOf(s), control.checked));
  } else if (s.choices) {
    control = el('select', {}, ...s.choices.map(([v, label]) => el('option', { value: String(v) }, label)));
    control.addEventListener('change', () => storeSetting(keyOf(s), Number(control.value)));
  } else {
    control = el('input', { type: 'number', ...s.number });
    control.addEventListener('change', () => {
      const v = Number(control.value);
      if (Number.isFinite(v) && v >= s.number.min && v <= s.number.max) storeSetting(keyOf(s), v);
      else control.value = control.dataset.stored || '';
    });
  }
  $('engine-settings').append(s.toggle ? el('label', { class: 'engine-setting' }, control, ` ${s.label}`)
    : el('label', { class: 'engine-setting' }, `${s.label} `, control));
  return control;
}

function renderEngineSettings(settings) {
  for (const s of ENGINE_SETTINGS) {
    if (!engineControls.has(s)) engineControls.set(s, engineControl(s));
    const control = engineControls.get(s);
    const key = keyOf(s);
    const value = key in settings ? settings[key] : defaultOf(s);
    control.dataset.setting = key;
    control.dataset.stored = String(value);
    // Not the one being typed in: a value half typed would be put back.
    if (document.activeElement === control && !s.toggle && !s.choices) continue;
    if (s.toggle) control.checked = value === true;
    else control.value = String(value);
  }
}

function renderSettings(settings) {
  shown = settings;
  renderEngineSettings(settings);
  const list = clear($('settings'));
  for (const key of Object.keys(settings).sort()) {
    list.append(el('dt', {}, key), el('dd', {}, formatValue(settings[key])));
  }
  if (typeof settings.theme === 'string') applyTheme(settings.theme);
  const size = settings[MODEL_SIZE];
  // Not while the slider is held: the engine's echo of an earlier step would pull it back.
  if (typeof size === 'number' && Number.isFinite(size) && document.activeElement !== $('nam-size')) {
    $('nam-size').value = String(size);
    showModelSize(size);
  }
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
  $('theme').value = theme === 'light' ? 'light' : 'dark';
}

export function initSettings() {
  on('state', (state) => {
    if (state.environment && typeof state.environment.standalone === 'boolean') standalone = state.environment.standalone;
    if (state.appSettings && typeof state.appSettings === 'object') renderSettings(state.appSettings);
  });
  // The shared library reloaded after another instance wrote it.
  on('sharedSyncState', (message) => {
    if (message.appSettings && typeof message.appSettings === 'object') renderSettings(message.appSettings);
  });
  on('theme', (message) => {
    if (typeof message.theme === 'string') applyTheme(message.theme);
  });
  // A diagnostics snapshot for support: the native side asks the page for its part, then
  // writes both to one file (secret-looking values redacted) and says where.
  $('debug-snapshot').addEventListener('click', () => {
    $('debug-snapshot-status').textContent = 'Saving…';
    send({ type: 'captureDebugSnapshot', source: 'manual' });
  });
  on('captureDebugSnapshot', (m) => {
    send({ type: 'debugReportUiState', source: typeof m.source === 'string' ? m.source : 'manual', snapshot: {
      userAgent: navigator.userAgent,
      viewport: { width: window.innerWidth, height: window.innerHeight, devicePixelRatio: window.devicePixelRatio },
      theme: document.documentElement.dataset.theme || '',
      panels: [...document.querySelectorAll('main > section')].filter((p) => !p.hidden).map((p) => p.id),
      errorsShown: [...document.querySelectorAll('#errors li')].map((li) => li.textContent),
    } });
  });
  on('debugSnapshotWritten', (m) => {
    $('debug-snapshot-status').textContent = typeof m.path === 'string' ? `Snapshot saved: ${m.path}` : 'Snapshot saved';
  });
  $('theme').addEventListener('change', (e) => {
    applyTheme(e.target.value);
    send({ type: 'setTheme', theme: e.target.value });
  });
  // Slimmable amp models follow this size; others ignore it.
  $('nam-size').addEventListener('input', (e) => showModelSize(Number(e.target.value)));
  $('nam-size').addEventListener('change', (e) => {
    const size = Number(e.target.value);
    send({ type: 'setSetting', key: MODEL_SIZE, value: size });
    // The engine does not echo a setting back: the list shows what was sent.
    renderSettings({ ...shown, [MODEL_SIZE]: size });
  });
  $('set-setting').addEventListener('submit', (e) => {
    e.preventDefault();
    const key = $('setting-key').value.trim();
    if (!key) return;
    const raw = $('setting-value').value;
    let value;
    try {
      value = JSON.parse(raw);
    } catch (err) {
      value = raw;  // plain text is sent as a string
    }
    send({ type: 'setSetting', key, value });
  });
}
