// The working preset's chain (the graph of its active scene) and the effect catalogue
// that names its nodes.

import { on, send } from './messages.js';
import { $, el, clear, formatValue } from './dom.js';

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

export function initChain() {
  on('state', (state) => renderPreset(state.preset, state.activeSceneId, state.activePresetDirty, state.activePresetId));
  on('presetLoaded', (message) => {
    renderPreset(message.preset, message.sceneId, message.activePresetDirty, '');
    send({ type: 'requestState' });
  });
  on('effectCatalog', (message) => renderCatalogue(Array.isArray(message.catalog) ? message.catalog : []));
  send({ type: 'getEffectCatalog' });
}
