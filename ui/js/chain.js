// The pedalboard editor: the working preset's chain (the graph of its active scene, with
// its split branches) drawn from the last "state", and every edit sent as a request. The
// chain is redrawn only from what the native side sends back.

import { on, send } from './messages.js';
import { $, el, clear, formatValue } from './dom.js';
import { indexCatalogue, parameterControl, setTempo } from './parameters.js';
import { makeSwitch } from './knob.js';
import { nodeResourceControls } from './library.js';
import { effectPresetControl } from './effectpresets.js';
import { blendPicker } from './blends.js';
import { layoutNodeBackground } from './layouts.js';
import { GATE_TYPES, gateLearnControl } from './gatelearn.js';
import { RESPONSE_TYPES, responseControl } from './response.js';
import { irAlignmentControl } from './alignment.js';
import { cabMatchControl } from './cabmatch.js';
import { customEffectInfo, guestParameters, isCustomEffectNode } from './customeffects.js';
import { hostedPluginControls, isHostedPluginNode } from './hostedplugins.js';
import { isMixerBranchKey, mixerBranchControls } from './mixerbranches.js';
import { catalogue, groupedEntries } from './catalogue.js';

const INPUT = '__input__';
const OUTPUT = '__output__';
const SPLITTER_TYPES = new Set(['splitter', 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e']);
const MIXER_TYPES = new Set(['mixer', 'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97']);
const CHANNEL_MODES = [['stereo', 'Stereo'], ['mono', 'Mono'], ['monoLeft', 'Left'], ['monoRight', 'Right']];
const MAX_BRANCHES = 4;
const SIMPLE_CAB = '27e0eaa3-b023-4b5a-b783-cce65254c0d3';

// The engine's catalogue (its entries by type in catalogue.js), and the last preset drawn
// (to redraw when the catalogue arrives after it).
let catalogueList = [];
let last = null;
// The preset the pedalboard shows, as the last state named it.
let shownPresetId = '';
// Why a running custom effect or plug-in node failed, by node id, as the last state said.
let nodeErrors = {};

function activeGraph(preset, sceneId) {
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === sceneId) || scenes[0];
  const graph = (scene && scene.graph) || preset.graph || {};
  return {
    nodes: Array.isArray(graph.nodes) ? graph.nodes : [],
    edges: Array.isArray(graph.edges) ? graph.edges : [],
  };
}

function nodeTitle(node) {
  if (node.id === INPUT) return 'Input';
  if (node.id === OUTPUT) return 'Output';
  const entry = catalogue.get(node.type);
  return node.title || node.label || (entry && entry.name) || node.type || node.id || 'node';
}

const isSplitter = (node) => node && SPLITTER_TYPES.has(node.type);
const isMixer = (node) => node && MIXER_TYPES.has(node.type);
const isEndpoint = (node) => node.id === INPUT || node.id === OUTPUT;

function outgoing(graph, id) {
  return graph.edges.filter((e) => e && e.from === id)
    .sort((a, b) => (a.fromPort || 0) - (b.fromPort || 0));
}

// The mixer a split's branches meet at: follow the first branch until a mixer node. An inner
// split on the way is passed over to its own mixer, or its mixer would be taken for ours.
const MAX_SPLIT_DEPTH = 16;
function branchEnd(graph, byId, splitterId, depth = 0) {
  if (depth > MAX_SPLIT_DEPTH) return null;
  const seen = new Set();
  let edge = outgoing(graph, splitterId)[0];
  while (edge && !seen.has(edge.to)) {
    const node = byId.get(edge.to);
    if (!node) return null;
    if (isMixer(node)) return node.id;
    seen.add(edge.to);
    const from = isSplitter(node) ? branchEnd(graph, byId, node.id, depth + 1) : node.id;
    if (!from) return null;
    edge = outgoing(graph, from)[0];
  }
  return null;
}

// An edge as the controller matches it: both ports given, 0 when the graph leaves them out.
const edgeRef = (e) => ({ from: e.from, to: e.to, fromPort: e.fromPort || 0, toPort: e.toPort || 0 });

// The effects to add or to replace with, by what they do and by name (a split and its mixer
// come from Split).
function catalogueChoices(placeholder) {
  const offered = catalogueList.filter((e) => !SPLITTER_TYPES.has(e.type) && !MIXER_TYPES.has(e.type));
  return [el('option', { value: '' }, placeholder), ...groupedEntries(offered).map(([label, entries]) =>
    el('optgroup', { label }, ...entries.map((entry) => el('option', { value: entry.type }, entry.name || entry.type))))];
}

function catalogueSelect(attributes, placeholder) {
  return el('select', attributes, ...catalogueChoices(placeholder));
}

// Where a plain effect can move by one place: into the connection before the pedal ahead of
// it, or after the pedal behind it; across an endpoint or a whole split it does not.
function moveEdges(node) {
  const into = drawnEdges.filter((e) => e && e.to === node.id);
  const out = drawnEdges.filter((e) => e && e.from === node.id);
  if (into.length !== 1 || out.length !== 1) return {};
  const plain = (n) => n && !isEndpoint(n) && !isSplitter(n) && !isMixer(n);
  const before = drawnById.get(into[0].from);
  const after = drawnById.get(out[0].to);
  return {
    left: plain(before) ? drawnEdges.find((e) => e && e.to === before.id) || null : null,
    right: plain(after) ? drawnEdges.find((e) => e && e.from === after.id) || null : null,
  };
}

function nodeControls(node, nextEdge) {
  const id = node.id;
  const bypass = el('input', { type: 'checkbox', 'data-control': 'bypass', title: 'Bypass', 'aria-label': `Bypass ${nodeTitle(node)}` });
  bypass.checked = node.enabled === false;
  bypass.addEventListener('change', () => send({ type: 'updateSignalPathNodeBypass', nodeId: id, enabled: !bypass.checked }));

  const mode = el('select', { 'data-control': 'channelMode', title: 'Channel mode', 'aria-label': 'Channel mode' });
  for (const [value, text] of CHANNEL_MODES) mode.append(el('option', { value }, text));
  mode.value = CHANNEL_MODES.some(([v]) => v === node.channelMode) ? node.channelMode : 'stereo';
  mode.addEventListener('change', () => send({ type: 'setSignalPathNodeChannelMode', nodeId: id, channelMode: mode.value }));

  const title = el('input', { 'data-control': 'title', placeholder: 'Title', value: node.title || '', size: 12, 'aria-label': 'Title' });
  title.addEventListener('change', () => send({ type: 'renameSignalPathNode', nodeId: id, title: title.value }));

  const replace = catalogueSelect({ 'data-control': 'replace', title: 'Replace with', 'aria-label': `Replace ${nodeTitle(node)} with` }, 'Replace with…');
  replace.addEventListener('change', () => {
    if (replace.value) send({ type: 'replaceSignalPathNode', nodeId: id, newEffectType: replace.value });
  });

  // The edge into a branch's mixer ends on the branch's own input port, not always 0.
  const split = nextEdge ? el('button', { type: 'button', 'data-action': 'split', title: 'Split after this node',
    onclick: () => send({ type: 'splitSignalPathEdge', edge: edgeRef(nextEdge) }) }, 'Split') : null;
  const remove = el('button', { type: 'button', 'data-action': 'remove', title: 'Remove',
    onclick: () => send({ type: 'deleteSignalPathNode', nodeId: id }) }, 'Remove');
  // Moves by keys and clicks, beside the drag of the title.
  const { left, right } = moveEdges(node);
  const move = (edge, way) => el('button', { type: 'button', 'data-action': `move-${way}`, title: `Move ${way}`,
    'aria-label': `Move ${nodeTitle(node)} ${way}`, disabled: !edge,
    onclick: () => { if (edge) send({ type: 'reorderSignalPathNode', nodeId: id, edge: edgeRef(edge) }); } }, way === 'left' ? '◀' : '▶');
  // The channel mode and the title wait behind the node's Advanced section with its other
  // settings; what a guitarist reaches for mid-song stays on the node.
  return {
    tools: el('div', { class: 'node-tools' }, el('label', { class: 'switch-label' }, makeSwitch(bypass), ' Bypass'),
      move(left, 'left'), move(right, 'right'), replace, split, remove),
    extra: el('div', { class: 'node-tools' }, mode, title),
  };
}

// The nodes whose Advanced section is open, by id: a redraw from the next state keeps it open.
const openAdvanced = new Set();

function advancedSection(node, parts) {
  const details = el('details', { class: 'advanced', 'data-role': 'advanced' }, el('summary', {}, 'Advanced'), ...parts);
  if (openAdvanced.has(node.id)) details.open = true;
  details.addEventListener('toggle', () => {
    if (details.open) openAdvanced.add(node.id);
    else openAdvanced.delete(node.id);
  });
  return details;
}

// The node's main parameters (those the catalogue does not mark advanced) and the advanced
// ones apart, the latter for its Advanced section.
function parameterLists(node) {
  const entry = catalogue.get(node.type);
  const own = entry && Array.isArray(entry.parameters) ? entry.parameters : [];
  // A custom effect adds its module's parameters to the type's own (mix and gains).
  const descriptors = isCustomEffectNode(node) ? [...guestParameters(node), ...own] : own;
  const params = node.params || {};
  const main = el('div', { class: 'params' });
  const advanced = el('div', { class: 'params' });
  for (const d of descriptors) {
    const control = parameterControl(d, params, (key, value, final) => {
      sendParameter(node, key, value);
      // A parameter change has no reply: the value sent is the value stored. A list may
      // pick one of the type's presets, which sets the node's other parameters too: the
      // light state shows them. In composite edit mode the state does not carry the edited
      // graph.
      if (final && d.unit === 'enum' && !compositeEdit) send({ type: 'requestState', light: true });
    }, { siblings: descriptors });
    if (control) (d.advanced ? advanced : main).append(control);
  }
  // Values the catalogue does not describe are shown as they are, behind Advanced: their
  // keys are the document's, not a player's names.
  const known = new Set(descriptors.map((d) => d.key));
  const rest = Object.entries(params).filter(([k]) => !known.has(k) && !(isMixer(node) && isMixerBranchKey(k)));
  if (rest.length) advanced.append(el('div', { class: 'muted', 'data-role': 'stored-values' }, rest.map(([k, v]) => `${k} ${formatValue(v)}`).join(' · ')));
  return { main, advanced: advanced.firstChild ? advanced : null };
}

function parameterList(node) {
  const { main, advanced } = parameterLists(node);
  return advanced ? el('div', {}, main, advancedSection(node, [advanced])) : main;
}

// Drag a node by its title onto another to move it behind that one. Only the title drags:
// a draggable node would take a slider's drag for its own and cancel the slider.
function makeDraggable(item, id) {
  const handle = item.querySelector(':scope > strong') || item;
  handle.setAttribute('draggable', 'true');
  handle.addEventListener('dragstart', (e) => {
    e.stopPropagation();
    e.dataTransfer.setData('text/x-node-id', id);
    e.dataTransfer.effectAllowed = 'move';
  });
}
function makeDropTarget(item, id) {
  item.addEventListener('dragover', (e) => {
    if ([...e.dataTransfer.types].includes('text/x-node-id')) { e.preventDefault(); item.classList.add('drop'); }
  });
  item.addEventListener('dragleave', () => item.classList.remove('drop'));
  item.addEventListener('drop', (e) => {
    e.preventDefault();
    e.stopPropagation();
    item.classList.remove('drop');
    const moving = e.dataTransfer.getData('text/x-node-id');
    if (moving && moving !== id) send({ type: 'reorderSignalPathNode', nodeId: moving, targetNodeId: id });
  });
}

// A parameter change goes to the engine and into the preset drawn, so a redraw before the
// next state shows the value the controller stored: the one sent.
function sendParameter(node, key, value) {
  send({ type: 'updateSignalPathNodeParam', nodeId: node.id, paramKey: key, value });
  if (!node.params || typeof node.params !== 'object') node.params = {};
  node.params[key] = value;
}

function nodeItem(node, nextEdge) {
  const bypassed = node.enabled === false;
  const item = el('li', { class: `node${bypassed ? ' bypassed' : ''}`, 'data-node-id': node.id || '', 'aria-label': nodeTitle(node) },
    el('strong', {}, nodeTitle(node)),
    el('span', { class: 'muted', 'data-role': 'bypass' }, bypassed ? ' (bypassed)' : ''),
    // Filled by the level meters while the engine reports this node.
    isEndpoint(node) ? null : el('span', { class: 'node-level muted', 'data-role': 'level' }));
  if (node.id !== OUTPUT) makeDropTarget(item, node.id);
  if (isEndpoint(node)) return item;
  if (isMixer(node)) {
    const inputs = drawnEdges.filter((e) => e && e.to === node.id).map((e) => e.toPort || 0);
    item.append(parameterList(node), mixerBranchControls(node, inputs, (key, value) => sendParameter(node, key, value)));
  } else if (!isSplitter(node)) {
    makeDraggable(item, node.id);
    // A default layout of the node's type with a background image is drawn behind its controls.
    layoutNodeBackground(item, catalogue.get(node.type)?.type || node.type);
    const { tools, extra } = nodeControls(node, nextEdge);
    item.append(tools);
    // Behind Advanced: the node's other parameters and settings and its tools.
    const behind = [];
    const resource = nodeResourceControls(node, catalogue.get(node.type));
    if (resource) item.append(resource);
    const alignment = compositeEdit ? null : irAlignmentControl(node, (key, value) => {
      send({ type: 'updateSignalPathNodeParam', nodeId: node.id, paramKey: key, value });
      send({ type: 'requestState', light: true });
    });
    if (alignment) behind.push(alignment);
    // Model blends: a blend amplifier node picks its blend.
    const blend = blendPicker(node);
    if (blend) item.append(blend);
    if (isCustomEffectNode(node)) item.append(customEffectInfo(node, compositeEdit ? '' : nodeErrors[node.id]));
    if (isHostedPluginNode(node)) item.append(hostedPluginControls(node, compositeEdit ? '' : nodeErrors[node.id], !compositeEdit));
    const { main, advanced } = parameterLists(node);
    item.append(main);
    if (advanced) behind.push(advanced);
    fitChoices(item);
    behind.push(extra, effectPresetControl(node));
    const gate = gateControl(node);
    if (gate) behind.push(gate);
    const type = catalogue.get(node.type)?.type;
    if (RESPONSE_TYPES.has(node.type) || RESPONSE_TYPES.has(type)) {
      behind.push(responseControl({ key: `node:${node.id}`, type: node.type, params: node.params }));
    }
    if (!compositeEdit && (node.type === 'cab_simple' || type === SIMPLE_CAB)) {
      behind.push(cabMatchControl(node, (values) => {
        for (const [key, value] of Object.entries(values)) {
          send({ type: 'updateSignalPathNodeParam', nodeId: node.id, paramKey: key, value });
        }
        send({ type: 'requestState', light: true });
      }));
    }
    item.append(advancedSection(node, behind));
  }
  return item;
}

// A gate node of the running preset learns its threshold; one inside an open composite is
// not the node that runs.
function gateControl(node) {
  const type = catalogue.get(node.type)?.type;
  if (compositeEdit || !shownPresetId || !(GATE_TYPES.has(node.type) || GATE_TYPES.has(type))) return null;
  const presetId = shownPresetId;
  return gateLearnControl({
    scope: 'preset', presetId, nodeId: node.id, enabled: node.enabled !== false,
    apply: (thresholdDb) => {
      if (presetId !== shownPresetId) return false;
      send({ type: 'updateSignalPathNodeParam', nodeId: node.id, paramKey: 'threshold', value: thresholdDb });
      send({ type: 'requestState', light: true });
      return true;
    },
  });
}

function splitItem(graph, byId, node, mixerId, seen) {
  const item = nodeItem(node, null);
  item.classList.add('split');
  const branches = outgoing(graph, node.id);
  const count = el('select', { 'data-control': 'branchCount', title: 'Branches' });
  // The controller refuses fewer than two branches: a single one is a merge.
  for (let n = 2; n <= MAX_BRANCHES; n += 1) count.append(el('option', { value: String(n) }, `${n} branches`));
  count.value = String(branches.length);
  count.addEventListener('change', () =>
    send({ type: 'setSplitBranchCount', splitterId: node.id, count: Number(count.value) }));
  const merge = el('button', { type: 'button', 'data-action': 'merge', title: 'Merge the branches',
    // Without a mixer found here the controller looks for it itself and says why it cannot.
    onclick: () => send({ type: 'collapseSignalPathSplit', splitterId: node.id, mixerId: mixerId || '' }) }, 'Merge');
  item.append(el('div', { class: 'node-tools' }, count, merge));
  const row = el('div', { class: 'branches' });
  for (const edge of branches) {
    const list = el('ol', { class: 'branch', 'data-branch': String(edge.fromPort || 0) });
    for (const child of walk(graph, byId, edge.to, mixerId, seen)) list.append(child);
    if (!list.firstChild) list.append(el('li', { class: 'muted empty-branch' }, 'empty'));
    row.append(list);
  }
  item.append(row);
  return item;
}

// The items from start up to (not including) stop, following each node's first output.
function walk(graph, byId, start, stop, seen) {
  const items = [];
  let id = start;
  while (id && id !== stop && !seen.has(id)) {
    seen.add(id);
    const node = byId.get(id);
    if (!node) break;
    const outs = outgoing(graph, id);
    if (isSplitter(node)) {
      const mixerId = branchEnd(graph, byId, id);
      items.push(splitItem(graph, byId, node, mixerId, seen));
      id = mixerId;
      continue;
    }
    items.push(nodeItem(node, outs[0] || null));
    id = outs[0] ? outs[0].to : null;
  }
  return items;
}

function renderAddForm(graph) {
  const after = clear($('add-node-after'));
  const feeding = graph.edges.find((e) => e && e.to === OUTPUT);
  for (const node of graph.nodes) {
    if (!node || node.id === OUTPUT) continue;
    if (isSplitter(node)) {
      // Each branch's first connection, so an empty branch can take a node.
      for (const e of outgoing(graph, node.id)) {
        const edge = edgeRef(e);
        after.append(el('option', { value: `edge:${JSON.stringify(edge)}` }, `into branch ${edge.fromPort + 1}`));
      }
      continue;
    }
    after.append(el('option', { value: node.id }, `after ${nodeTitle(node)}`));
  }
  if (feeding) after.value = feeding.from;
}

// A state that arrives while a slider of the chain is held waits for its release: redrawing
// would drop the control from under the pointer.
let holding = false;
let heldState = null;

function renderPreset(preset, sceneId, dirty, fallbackId) {
  if (holding) {
    heldState = [preset, sceneId, dirty, fallbackId];
    return;
  }
  last = { preset, sceneId, dirty, fallbackId };
  if (compositeEdit) return;
  const summary = $('preset-summary');
  const focused = focusedInChain();
  clear($('chain'));
  if (!preset) {
    summary.textContent = 'No active preset';
    return;
  }
  summary.textContent = summaryText(last);
  drawGraph(activeGraph(preset, sceneId), focused);
}

// The picker beside it names the preset and the scene bar below its scene.
function summaryText({ dirty }) {
  return dirty ? 'Unsaved changes' : '';
}

// The edges and nodes of the graph being drawn: a mixer's branch controls follow the inputs
// fed, and a pedal's moves its neighbours.
let drawnEdges = [];
let drawnById = new Map();

// A node is as wide as its widest choice needs, so each list shows its entry in full.
let measure = null;
function fitChoices(item) {
  const selects = item.querySelectorAll('.choice-param select');
  if (!selects.length) return;
  if (!measure) measure = document.createElement('canvas').getContext('2d');
  measure.font = `12px ${getComputedStyle(document.body).fontFamily}`;
  let widest = 0;
  for (const select of selects) for (const o of select.options) widest = Math.max(widest, measure.measureText(o.textContent).width);
  item.style.setProperty('--choice-width', `${Math.ceil(widest)}px`);
}

// The control in use inside the chain, to be focused again in the chain drawn anew: the same
// control of the same node (a switch toggled by Space keeps the next Space).
const FOCUS_KEYS = ['data-control', 'data-action', 'data-param'];
function focusedInChain() {
  const active = document.activeElement;
  const node = active && $('chain').contains(active) ? active.closest('li[data-node-id]') : null;
  if (!node) return null;
  const attribute = FOCUS_KEYS.find((a) => active.hasAttribute(a));
  const own = ownControls(node);
  // Where focus goes when this node is gone (removed): the next pedal, else the one before.
  const order = [...$('chain').querySelectorAll('li[data-node-id]')].map((li) => li.dataset.nodeId);
  const at = order.indexOf(node.dataset.nodeId);
  const neighbours = [...order.slice(at + 1), ...order.slice(0, at).reverse()];
  return { nodeId: node.dataset.nodeId, attribute, value: attribute ? active.getAttribute(attribute) : '', index: own.indexOf(active),
    neighbours };
}
const ownControls = (node) => [...node.querySelectorAll('button, input, select, summary')]
  .filter((c) => c.closest('li[data-node-id]') === node);
function focusAgain(saved) {
  if (!saved) return;
  const nodes = [...$('chain').querySelectorAll('li[data-node-id]')];
  const byId = (id) => nodes.find((li) => li.dataset.nodeId === id);
  const usable = (c) => c && !c.disabled;
  let node = byId(saved.nodeId);
  // The node went (removed): the same control of the next pedal that has controls.
  if (!node) node = saved.neighbours.map(byId).find((li) => li && ownControls(li).some(usable));
  if (!node) {
    $('add-node-type').focus({ preventScroll: true });
    return;
  }
  const own = ownControls(node);
  let target = saved.attribute ? own.find((c) => c.getAttribute(saved.attribute) === saved.value) : own[saved.index];
  // A move button at the end of the chain is disabled now: the node's other one, else its first control.
  if (!usable(target)) target = own.find((c) => usable(c) && c.dataset.action && c.dataset.action.startsWith('move-')) || own.find(usable);
  if (target) target.focus({ preventScroll: true });
}

function drawGraph(graph, focused = focusedInChain()) {
  drawnEdges = graph.edges;
  const chain = clear($('chain'));
  const byId = new Map(graph.nodes.filter((n) => n && typeof n.id === 'string').map((n) => [n.id, n]));
  drawnById = byId;
  const seen = new Set();
  for (const item of walk(graph, byId, INPUT, null, seen)) chain.append(item);
  // Nodes no connection reaches are still shown, so they can be removed.
  for (const node of graph.nodes) {
    if (node && !seen.has(node.id)) chain.append(nodeItem(node, null));
  }
  renderAddForm(graph);
  focusAgain(focused);
}

// Composite edit mode: while a composite is open, the pedalboard shows and edits its inner
// graph (the signal-path edits then change it); the preset's states are kept for when the
// edit mode ends. A parameter change has no reply there: the control keeps the value moved
// to until the next edit state, which carries the stored values.
let compositeEdit = null;

function drawCompositeEdit() {
  const graph = compositeEdit.graph || {};
  const nodes = (Array.isArray(graph.nodes) ? graph.nodes : []).filter((n) => n && typeof n.id === 'string')
    .map((n) => ({ ...n, enabled: n.bypassed !== true, label: n.displayName || n.label }));
  $('preset-summary').textContent = `Composite ${compositeEdit.name || compositeEdit.compositeId}`;
  drawGraph({ nodes, edges: Array.isArray(graph.edges) ? graph.edges : [] });
}

function initCompositeEdit() {
  on('compositeEditState', (message) => {
    compositeEdit = message;
    drawCompositeEdit();
  });
  on('compositeEditModeExited', () => {
    compositeEdit = null;
    if (last) renderPreset(last.preset, last.sceneId, last.dirty, last.fallbackId);
  });
}

function renderCatalogue(list) {
  catalogueList = list.filter((e) => e && typeof e.type === 'string');
  indexCatalogue(catalogueList, catalogue);
  const shown = clear($('catalogue'));
  for (const [label, entries] of groupedEntries([...catalogueList])) {
    shown.append(el('li', { class: 'catalogue-group' }, el('strong', {}, label),
      el('ul', { 'aria-label': label }, ...entries.map((entry) => el('li', {}, entry.name || entry.type)))));
  }
  // The catalogue is sent again after each full state: the list is refilled in place and
  // keeps what the user picked.
  const select = $('add-node-type');
  const picked = select.value;
  clear(select).append(...catalogueChoices('Effect…'));
  select.value = picked;
  if (compositeEdit) return;
  if (last) renderPreset(last.preset, last.sceneId, last.dirty, last.fallbackId);
}

export function initChain() {
  $('chain').addEventListener('pointerdown', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.type === 'range') holding = true;
  });
  const release = () => {
    if (!holding) return;
    holding = false;
    if (heldState) {
      const state = heldState;
      heldState = null;
      renderPreset(...state);
    }
  };
  window.addEventListener('pointerup', release);
  window.addEventListener('pointercancel', release);
  initCompositeEdit();
  on('state', (state) => {
    if (typeof state.activePresetId === 'string') shownPresetId = state.activePresetId;
    if (state.metronome && typeof state.metronome === 'object') setTempo(Number(state.metronome.bpm));
    nodeErrors = state.nodeErrors && typeof state.nodeErrors === 'object' ? state.nodeErrors : {};
    renderPreset(state.preset, state.activeSceneId, state.activePresetDirty, state.activePresetId);
  });
  on('presetLoaded', (message) => {
    renderPreset(message.preset, message.sceneId, message.activePresetDirty, '');
    send({ type: 'requestState', light: true });
  });
  // Automation or MIDI moved a node parameter: the report carries the value the working copy
  // now holds. A pedal sends many in a row; one redraw covers them.
  let redrawQueued = false;
  on('signalPathNodeParamUpdated', (message) => {
    if (!last || !last.preset || typeof message.nodeId !== 'string' || typeof message.key !== 'string' ||
        typeof message.value !== 'number') return;
    const node = activeGraph(last.preset, last.sceneId).nodes.find((n) => n && n.id === message.nodeId);
    if (!node) return;
    if (!node.params || typeof node.params !== 'object') node.params = {};
    node.params[message.key] = message.value;
    if (redrawQueued || compositeEdit) return;
    redrawQueued = true;
    setTimeout(() => {
      redrawQueued = false;
      if (last && !compositeEdit) renderPreset(last.preset, last.sceneId, last.dirty, last.fallbackId);
    }, 100);
  });
  // An edit with no reply of its own still shows the preset as modified.
  on('presetDirtyChanged', (message) => {
    if (!last || !last.preset) return;
    last.dirty = message.dirty === true;
    if (!compositeEdit && !holding) $('preset-summary').textContent = summaryText(last);
  });
  on('effectCatalog', (message) => renderCatalogue(Array.isArray(message.catalog) ? message.catalog : []));
  $('add-node').addEventListener('submit', (e) => {
    e.preventDefault();
    const type = $('add-node-type').value;
    const after = $('add-node-after').value;
    if (!type || !after) return;
    if (after.startsWith('edge:')) send({ type: 'addSignalPathNode', effectType: type, edge: JSON.parse(after.slice(5)) });
    else send({ type: 'addSignalPathNode', effectType: type, insertAfter: after });
  });
  send({ type: 'getEffectCatalog' });
}
