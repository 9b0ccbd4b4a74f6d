// App settings as the engine reports them, one setting at a time, and the theme.

import { on, send } from './messages.js';
import { $, el, clear, formatValue } from './dom.js';

const MODEL_SIZE = 'audio.nam.slimmableSize';

function showModelSize(size) {
  $('nam-size-value').textContent = `${Math.round(size * 100)} %`;
}

let shown = {};

function renderSettings(settings) {
  shown = settings;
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
