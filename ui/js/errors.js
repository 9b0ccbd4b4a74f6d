// Every error the native side reports, shown until dismissed; what a preset's build left
// out leaves by itself once the pedal it is about plays.

import { on } from './messages.js';
import { $, el } from './dom.js';

// The list items that tell a preset's parts that did not load, with those parts (each
// naming its pedal and file) still untold-back.
const presetParts = new Map();

function errorText(message) {
  // A refusal among several files names the file it was about.
  const about = typeof message.fileName === 'string' && message.fileName ? `${message.fileName}: ` : '';
  return message.detail ? `${message.message}: ${about}${message.detail}` : `${String(message.message || 'Error')}${about ? `: ${message.fileName}` : ''}`;
}

// Errors the native side reports stay on screen until dismissed; the newest first.
function showError(message) {
  const list = $('errors');
  const text = el('span', { 'data-role': 'error-text' }, errorText(message));
  const item = el('li', { role: 'alert' }, text,
    el('button', { type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss this error',
      onclick: () => { item.remove(); presetParts.delete(item); } }, '×'));
  list.prepend(item);
  while (list.children.length > 5) {
    presetParts.delete(list.lastChild);
    list.lastChild.remove();
  }
  const parts = Array.isArray(message.parts) ? message.parts.filter((p) => p && typeof p.text === 'string') : [];
  if (typeof message.presetId === 'string' && parts.some((p) => typeof p.nodeId === 'string' && p.nodeId)) {
    presetParts.set(item, { message, text, parts });
  }
}

// A part about a pedal's file is over once the pedal plays (it is switched on and neither
// misses nor fails to play its file) or names another file; any part about a pedal once
// the pedal is gone. One about the preset as a whole stays until dismissed.
function partIsOver(part, nodes, silent) {
  if (typeof part.nodeId !== 'string' || !part.nodeId) return false;
  const node = nodes.find((n) => n && n.id === part.nodeId);
  if (!node) return true;
  if (!part.resourceId && !part.filePath) return false;
  const slot = Array.isArray(node.resources) ? node.resources[Number(part.resourceIndex) || 0] : null;
  const same = slot && (part.resourceId ? slot.resourceId === part.resourceId
    : String(slot.filePath || '') === String(part.filePath));
  return !same || (node.enabled !== false && !silent.has(node.id));
}

function activeNodes(state) {
  const preset = state.preset;
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === state.activeSceneId) || scenes[0];
  const graph = (scene && scene.graph) || preset.graph || {};
  return Array.isArray(graph.nodes) ? graph.nodes : [];
}

function takeBackPlayingParts(state) {
  if (!presetParts.size || !state || !state.preset || typeof state.activePresetId !== 'string') return;
  const nodes = activeNodes(state);
  const silent = new Set([...(Array.isArray(state.missingResources) ? state.missingResources : []),
    ...(Array.isArray(state.unplayableResources) ? state.unplayableResources : [])]
    .filter((m) => m && typeof m.nodeId === 'string').map((m) => m.nodeId));
  for (const [item, entry] of [...presetParts]) {
    if (!item.isConnected) {
      presetParts.delete(item);
      continue;
    }
    if (entry.message.presetId !== state.activePresetId) continue;
    const left = entry.parts.filter((p) => !partIsOver(p, nodes, silent));
    if (left.length === entry.parts.length) continue;
    if (!left.length) {
      item.remove();
      presetParts.delete(item);
      continue;
    }
    entry.parts = left;
    const name = typeof entry.message.presetName === 'string' ? entry.message.presetName : entry.message.presetId;
    entry.text.textContent = errorText({ message: entry.message.message, detail: `Preset "${name}": ${left.map((p) => p.text).join('; ')}` });
  }
}

export function initErrors() {
  on('error', showError);
  on('state', takeBackPlayingParts);
  // A plug-in chosen for a node that did not load: the node shows it too (hostedplugins.js).
  on('hostedPluginResourceLoadFailed', (m) => showError({ message: 'The plug-in could not be loaded',
    detail: [m.message, m.errorCode ? `(${m.errorCode})` : ''].filter(Boolean).join(' ') }));
  // A tone-sharing link opened the program; the page has no tone-sharing browser to show it
  // in, so it says so rather than doing nothing.
  on('navigateToToneSharingDeepLink', (m) => showError({ message: 'This tone-sharing link cannot be opened here',
    detail: typeof m.deepLink === 'string' ? m.deepLink : '' }));
}
