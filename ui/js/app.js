// The page: shows the engine's state (the active preset's chain, the mixer), the preset
// list, the effect catalogue and the app settings, shows every error the native side
// reports, and sends the requests the controller answers. It keeps no state of its own
// beyond the last messages it was sent.

import { on, send } from './messages.js';
import { el, clear, formatValue } from './dom.js';

const $ = (id) => document.getElementById(id);

// The engine's catalogue, by every name a node's "type" may use.
const catalogueNames = new Map();

// A preset's chain is the graph of its active scene; older documents carry one graph.
function chainNodes(preset, sceneId) {
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === sceneId) || scenes[0];
  const graph = (scene && scene.graph) || preset.graph || {};
  return Array.isArray(graph.nodes) ? graph.nodes : [];
}

function nodeTitle(node) {
  if (node.id === '__input__') return 'Input';
  if (node.id === '__output__') return 'Output';
  return node.label || node.title || catalogueNames.get(node.type) || node.type || node.id || 'node';
}

function renderPreset(preset, sceneId, dirty, fallbackId) {
  const summary = $('preset-summary');
  const chain = clear($('chain'));
  if (!preset) {
    summary.textContent = 'No active preset';
    return;
  }
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === sceneId) || scenes[0];
  const sceneText = scene ? ` · ${scene.title || scene.id}` : '';
  summary.textContent = `${preset.name || fallbackId || 'Untitled'}${dirty ? ' (modified)' : ''}${sceneText}`;
  for (const node of chainNodes(preset, sceneId)) {
    const bypassed = node.enabled === false;
    const params = node.params || {};
    const text = Object.entries(params).map(([k, v]) => `${k} ${formatValue(v)}`).join(' · ');
    chain.append(el('li', { class: bypassed ? 'bypassed' : '', 'data-node-id': node.id || '' },
      el('strong', {}, nodeTitle(node)),
      el('span', { class: 'muted', 'data-role': 'bypass' }, bypassed ? ' (bypassed)' : ''),
      text ? el('div', { class: 'params' }, text) : null));
  }
}

// Errors the native side reports stay on screen until dismissed; the newest first.
function showError(message) {
  const list = $('errors');
  const text = message.detail ? `${message.message}: ${message.detail}` : String(message.message || 'Error');
  const item = el('li', { role: 'alert' }, el('span', { 'data-role': 'error-text' }, text),
    el('button', { type: 'button', title: 'Dismiss', onclick: () => item.remove() }, '×'));
  list.prepend(item);
  while (list.children.length > 5) list.lastChild.remove();
}

function renderPresetList(presets) {
  const list = clear($('preset-list'));
  for (const p of presets) {
    if (!p || typeof p.id !== 'string') continue;
    list.append(el('li', { 'data-preset-id': p.id },
      el('span', {}, p.name || p.id), p.source ? el('span', { class: 'muted' }, ` · ${p.source}`) : null,
      el('button', { type: 'button', onclick: () => send({ type: 'loadPreset', presetId: p.id }) }, 'Load'),
      el('button', { type: 'button', onclick: () => send({ type: 'addActivePreset', presetId: p.id }) }, 'Add to mixer')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No saved presets yet'));
}

function slider(min, max, step, value, onInput, control) {
  return el('input', { type: 'range', min, max, step, value, 'data-control': control,
    oninput: (e) => onInput(Number(e.target.value)) });
}

function checkbox(checked, onChange, control) {
  return el('input', { type: 'checkbox', checked: !!checked, 'data-control': control,
    onchange: (e) => onChange(e.target.checked) });
}

// What the engine reports for a slot; shown beside the controls, so the page only ever
// claims what came back from the native side.
function slotStatus(slot) {
  const parts = [];
  if (slot.mute) parts.push('muted');
  if (slot.solo) parts.push('solo');
  return parts.length ? parts.join(', ') : 'live';
}

// Mixer requests have no reply of their own: ask for the state afterwards (once per
// burst of slider movement) so the page shows what the engine took.
let stateRequest = null;
function sendMixerChange(message) {
  send(message);
  if (stateRequest !== null) clearTimeout(stateRequest);
  stateRequest = setTimeout(() => {
    stateRequest = null;
    send({ type: 'requestState' });
  }, 50);
}

function renderMixer(state) {
  const mixer = state.mixer || {};
  const gain = typeof mixer.masterGain === 'number' ? mixer.masterGain : 1;
  $('master-gain').value = String(gain);
  $('master-gain-value').textContent = gain.toFixed(2);
  const rows = clear($('mixer-rows'));
  const presets = mixer.presets || {};
  for (const id of state.activePresetIds || mixer.activePresetIds || []) {
    const slot = presets[id] || {};
    const row = el('tr', { class: id === state.activePresetId ? 'focused' : '', 'data-preset-id': id },
      el('td', {}, el('button', { type: 'button', onclick: () => send({ type: 'focusMixerPreset', presetId: id }) },
        slot.name || id)),
      el('td', {}, slider(0, 1, 0.01, slot.mix ?? 1, (v) => sendMixerChange({ type: 'setPresetMix', presetId: id, value: v }), 'mix')),
      el('td', {}, slider(-1, 1, 0.01, slot.pan ?? 0, (v) => sendMixerChange({ type: 'setPresetPan', presetId: id, value: v }), 'pan')),
      el('td', {}, checkbox(slot.mute, (v) => sendMixerChange({ type: 'setPresetMute', presetId: id, value: v }), 'mute')),
      el('td', {}, checkbox(slot.solo, (v) => sendMixerChange({ type: 'setPresetSolo', presetId: id, value: v }), 'solo')),
      el('td', { 'data-role': 'status', class: 'muted' }, slotStatus(slot)),
      el('td', {}, el('button', { type: 'button', title: 'Remove from mixer',
        onclick: () => send({ type: 'removeActivePreset', presetId: id }) }, '×')));
    rows.append(row);
  }
}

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

function renderCatalogue(catalog) {
  const list = clear($('catalogue'));
  catalogueNames.clear();
  for (const entry of catalog) {
    for (const key of [entry.uuid, entry.type, ...(Array.isArray(entry.typeIds) ? entry.typeIds : [])]) {
      if (typeof key === 'string' && entry.name) catalogueNames.set(key, entry.name);
    }
    list.append(el('li', { title: entry.type }, entry.name || entry.type,
      entry.category ? el('span', { class: 'muted' }, ` · ${entry.category}`) : null));
  }
}

on('state', (state) => {
  renderPreset(state.preset, state.activeSceneId, state.activePresetDirty, state.activePresetId);
  renderMixer(state);
  if (state.appSettings && typeof state.appSettings === 'object') renderSettings(state.appSettings);
});
on('effectCatalog', (message) => renderCatalogue(Array.isArray(message.catalog) ? message.catalog : []));
on('presetLoaded', (message) => {
  renderPreset(message.preset, message.sceneId, message.activePresetDirty, '');
  send({ type: 'requestState' });
});
on('presetList', (message) => renderPresetList(Array.isArray(message.presets) ? message.presets : []));
on('error', showError);
on('appInfo', (info) => {
  $('app-info').textContent = `v${info.version || '?'} · ${info.os || ''} ${info.cpu || ''}`;
});

$('master-gain').addEventListener('input', (e) => {
  const gain = Number(e.target.value);
  $('master-gain-value').textContent = gain.toFixed(2);
  sendMixerChange({ type: 'setMasterGain', gain });
});
$('theme').addEventListener('change', (e) => {
  applyTheme(e.target.value);
  send({ type: 'setTheme', theme: e.target.value });
});
$('add-preset').addEventListener('submit', (e) => {
  e.preventDefault();
  const presetId = $('add-preset-id').value.trim();
  if (presetId) send({ type: 'addActivePreset', presetId });
  $('add-preset-id').value = '';
});
$('new-preset').addEventListener('click', () => send({ type: 'newPreset', configuration: 'basic' }));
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

send({ type: 'uiReady' });
send({ type: 'getAppInfo' });
send({ type: 'getEffectCatalog' });
send({ type: 'getPresetList' });
