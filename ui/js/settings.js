// App settings as the engine reports them, one setting at a time, and the theme.

import { on, send } from './messages.js';
import { $, el, clear, formatValue } from './dom.js';

function renderSettings(settings) {
  const list = clear($('settings'));
  for (const key of Object.keys(settings).sort()) {
    list.append(el('dt', {}, key), el('dd', {}, formatValue(settings[key])));
  }
  if (typeof settings.theme === 'string') applyTheme(settings.theme);
}

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
  $('theme').value = theme === 'light' ? 'light' : 'dark';
}

export function initSettings() {
  on('state', (state) => {
    if (state.appSettings && typeof state.appSettings === 'object') renderSettings(state.appSettings);
  });
  $('theme').addEventListener('change', (e) => {
    applyTheme(e.target.value);
    send({ type: 'setTheme', theme: e.target.value });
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
