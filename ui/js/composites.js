// Composite effects: the library of composite definitions (factory and the user's), the
// chain shown on the pedalboard saved as a new composite, and the edit mode in which the
// pedalboard edits one composite's inner graph until it is saved or discarded. The list
// and the banner show only what the native side last sent. Before a save the user picks the
// inner parameters and resource slots the composite node shows, each under a name of its own.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { indexCatalogue } from './parameters.js';
import { resourceSlotsOf } from './library.js';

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

// --- the controls the composite exposes, picked from the chain it is saved from ---
const catalogue = new Map();
// What the user picked, by row key ("param:<node>:<key>" or "resource:<node>:<index>"), with
// the name typed for it; kept while the chain is drawn anew.
const picked = new Map();
const ROUTING = new Set(['__input__', '__output__']);
const ROUTING_TYPES = new Set(['splitter', 'mixer', 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e',
  'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97']);

const nodeName = (node) => node.title || node.label || catalogue.get(node.type)?.name || node.type || node.id;

// Each row a control of the chain could become: its key, the node, the default name and
// what the definition records.
function exposable(graph) {
  const rows = [];
  for (const node of graph ? graph.nodes : []) {
    if (!node || typeof node.id !== 'string' || ROUTING.has(node.id) || ROUTING_TYPES.has(node.type)) continue;
    const entry = catalogue.get(node.type);
    for (const d of entry && Array.isArray(entry.parameters) ? entry.parameters : []) {
      if (!d || typeof d.key !== 'string') continue;
      const value = node.params && typeof node.params[d.key] === 'number' ? node.params[d.key] : Number(d.default) || 0;
      rows.push({ key: `param:${node.id}:${d.key}`, node, what: d.name || d.key, name: d.name || d.key,
        param: { paramId: `${node.id}_${d.key}`, nodeId: node.id, nodeParamKey: d.key, minValue: Number(d.min),
          maxValue: Number(d.max), defaultValue: value, unit: d.unit || '', curve: d.taper === 'log' ? 'log' : 'linear' } });
    }
    for (const slot of resourceSlotsOf(node)) {
      rows.push({ key: `resource:${node.id}:${slot.resourceIndex}`, node, what: slot.caption, name: slot.caption,
        resource: { resourceId: `${node.id}_${slot.resourceType}${slot.resourceIndex}`, nodeId: node.id,
          resourceType: slot.resourceType, resourceIndex: slot.resourceIndex, allowBrowseFile: true } });
    }
  }
  return rows;
}

// Drawn anew only when the rows change, so a name being typed keeps its field.
let drawnRows = '';

function drawExposable() {
  const rows = exposable(activeGraph(lastState));
  const keys = new Set(rows.map((r) => r.key));
  for (const key of [...picked.keys()]) if (!keys.has(key)) picked.delete(key);
  const signature = JSON.stringify([rows.map((r) => [r.key, nodeName(r.node), r.what]), [...picked.keys()]]);
  if (signature === drawnRows) return;
  drawnRows = signature;
  const list = clear($('composite-expose-list'));
  for (const row of rows) {
    const box = el('input', { type: 'checkbox', 'data-expose': row.key });
    const name = el('input', { 'data-expose-name': row.key, 'aria-label': 'Name on the composite', maxlength: 64,
      autocomplete: 'off', value: picked.has(row.key) ? picked.get(row.key) : row.name });
    box.checked = picked.has(row.key);
    name.disabled = !box.checked;
    box.addEventListener('change', () => {
      if (box.checked) picked.set(row.key, name.value); else picked.delete(row.key);
      name.disabled = !box.checked;
    });
    name.addEventListener('input', () => { if (box.checked) picked.set(row.key, name.value); });
    list.append(el('li', { 'data-expose-row': row.key },
      el('label', {}, box, ` ${nodeName(row.node)} · ${row.what}`), name));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No controls in this chain'));
}

// The picked rows as the definition's lists, or a reason the page will not send them.
function exposedLists() {
  const exposedParams = [];
  const exposedResources = [];
  for (const row of exposable(activeGraph(lastState))) {
    if (!picked.has(row.key)) continue;
    const displayName = picked.get(row.key).trim();
    if (!displayName) return { problem: 'Name each control the composite shows' };
    if (row.param) exposedParams.push({ ...row.param, displayName });
    else exposedResources.push({ ...row.resource, displayName });
  }
  return { exposedParams, exposedResources };
}

// The definition the page builds from the chain it shows. What a composite cannot be
// without (a name, an effect in the chain) is asked for here in a player's words; the
// native side refuses the rest it cannot keep and says why.
function saveChain(e) {
  e.preventDefault();
  const graph = activeGraph(lastState);
  if (!graph) {
    status('No chain to save');
    return;
  }
  const name = $('composite-name').value.trim();
  if (!name) {
    status('Give the composite a name before saving it');
    $('composite-name').focus();
    return;
  }
  if (!graph.nodes.some((n) => n && typeof n.id === 'string' && !ROUTING.has(n.id))) {
    status('The chain holds no effect yet: add the effects the composite keeps on the Rig, then save it');
    return;
  }
  const { problem, exposedParams, exposedResources } = exposedLists();
  if (problem) {
    status(problem);
    return;
  }
  const now = new Date().toISOString();
  const definition = {
    id: newId(name),
    name,
    category: $('composite-category').value.trim() || 'composite',
    version: 1,
    innerGraph: JSON.parse(JSON.stringify(graph)),
    exposedParams,
    exposedResources,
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
  on('state', (state) => {
    lastState = state;
    drawExposable();
  });
  on('effectCatalog', (m) => {
    indexCatalogue(Array.isArray(m.catalog) ? m.catalog : [], catalogue);
    drawExposable();
  });
  on('compositeLibrary', renderLibrary);
  on('compositeDefinitionAdded', (m) => {
    const d = m.definition || {};
    status(`Saved composite ${d.name || d.id || ''}`);
    if (!editing) {
      $('composite-name').value = '';
      picked.clear();
      drawExposable();
    }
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
