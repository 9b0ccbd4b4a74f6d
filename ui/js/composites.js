// Composite effects: the library of composite definitions (factory and the user's), the
// chain shown on the pedalboard saved as a new composite, and the edit mode in which the
// pedalboard edits one composite's inner graph until it is saved or discarded. The list
// and the banner show only what the native side last sent.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

let lastState = null;
const names = new Map(); // id to name, from the last library
let editing = null; // the last "compositeEditState" while edit mode is on

function activeGraph(state) {
  const preset = state && state.preset;
  if (!preset) return null;
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === state.activeSceneId) || scenes[0];
  const graph = (scene && scene.graph) || preset.graph;
  if (!graph || !Array.isArray(graph.nodes)) return null;
  return { nodes: graph.nodes, edges: Array.isArray(graph.edges) ? graph.edges : [] };
}

// File names on the native side take letters, digits, '-', '_' and '.'.
function newId(name) {
  const stem = String(name).toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 40);
  return `${stem || 'composite'}-${Date.now().toString(36)}`;
}

function status(text) {
  $('composite-status').textContent = text;
}

// The definition the page builds from the chain it shows. The name is sent as typed: the
// native side refuses what it cannot keep and says why.
function saveChain(e) {
  e.preventDefault();
  const graph = activeGraph(lastState);
  if (!graph) {
    status('No chain to save');
    return;
  }
  const name = $('composite-name').value.trim();
  const now = new Date().toISOString();
  const definition = {
    id: newId(name),
    name,
    category: $('composite-category').value.trim() || 'composite',
    version: 1,
    innerGraph: JSON.parse(JSON.stringify(graph)),
    exposedParams: [],
    createdAt: now,
    modifiedAt: now,
  };
  send({ type: 'saveCompositeDefinition', definition });
}

function renderLibrary(message) {
  const list = clear($('composite-list'));
  const definitions = Array.isArray(message.definitions) ? message.definitions : [];
  const userIds = new Set(Array.isArray(message.userIds) ? message.userIds : []);
  names.clear();
  for (const d of definitions) {
    if (!d || typeof d.id !== 'string') continue;
    names.set(d.id, d.name || d.id);
    const origin = userIds.has(d.id) ? 'user' : 'factory';
    const nodes = d.innerGraph && Array.isArray(d.innerGraph.nodes) ? d.innerGraph.nodes.length : 0;
    const edit = el('button', { type: 'button', 'data-action': 'editComposite', title: 'Edit the inner chain',
      onclick: () => send({ type: 'enterCompositeEditMode', compositeId: d.id }) }, 'Edit');
    const remove = el('button', { type: 'button', 'data-action': 'deleteComposite',
      title: origin === 'factory' ? 'Remove until the next start' : 'Delete this composite',
      onclick: () => send({ type: 'deleteCompositeDefinition', id: d.id }) }, 'Delete');
    list.append(el('li', { 'data-composite-id': d.id, 'data-origin': origin },
      el('span', { 'data-role': 'name' }, d.name || d.id),
      el('span', { class: 'muted' }, ` · ${d.category || 'composite'} · ${origin} · ${nodes} nodes`),
      edit, remove));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No composite effects yet'));
}

function renderBanner() {
  const banner = $('composite-edit-banner');
  banner.hidden = !editing;
  if (editing) $('composite-edit-title').textContent = `Editing composite ${editing.name || editing.compositeId}`;
}

export function initComposites() {
  on('state', (state) => { lastState = state; });
  on('compositeLibrary', renderLibrary);
  on('compositeDefinitionAdded', (m) => {
    const d = m.definition || {};
    status(`Saved composite ${d.name || d.id || ''}`);
    if (!editing) $('composite-name').value = '';
  });
  on('compositeDefinitionRemoved', (m) => status(`Removed composite ${names.get(m.id) || m.id || ''}`));
  on('compositeEditState', (m) => {
    editing = m;
    renderBanner();
  });
  on('compositeEditModeExited', (m) => {
    editing = null;
    renderBanner();
    if (!m.saved) status(`Discarded the changes to ${m.compositeId || 'the composite'}`);
  });
  // The errors of these requests are shown here as well as in the error list.
  on('error', (m) => {
    if (typeof m.message === 'string' && /composite/i.test(m.message)) {
      status(m.detail ? `${m.message}: ${m.detail}` : m.message);
    }
  });
  $('composite-save').addEventListener('submit', saveChain);
  $('composite-edit-save').addEventListener('click', () => send({ type: 'exitCompositeEditMode', save: true }));
  $('composite-edit-discard').addEventListener('click', () => send({ type: 'exitCompositeEditMode', save: false }));
}
