// The custom effect library: the entries the native side sent ("customEffectLibrary" of
// the full state, of the shared sync state and of the library reply), each with its
// thumbnail, name, category, description and tags. An entry can be renamed, recategorised
// and retagged (the whole entry goes back with "saveCustomEffectEntry"), deleted after a
// confirm step, added to the chain as a Custom Effect node that runs the entry's module
// with its starting parameters, and downloaded as a bundle: a zip the page builds with
// "entry.json" and the module's file, written where the native save dialog says.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { fromBase64, storedZip, toBase64 } from './zip.js';

const OUTPUT = '__output__';
const INPUT = '__input__';
const SAVE_FAILED = 'Custom Effect save failed';
const DELETE_FAILED = 'Custom Effect delete failed';
// The resource list's own export ignores replies under this prefix (it waits only for its
// own ids), so the module's bytes come back to the bundle alone.
const MODULE_REQUEST_PREFIX = 'library-export-custom-effect-';
// A module whose bytes never come back still leaves the user a bundle with the entry.
const MODULE_WAIT_MS = 8000;

let entries = [];
let graph = { nodes: [], edges: [] };
let editingId = '';
let confirmingId = '';
let requestCount = 0;
const pendingBundles = new Map(); // requestId -> { entry, timer }

function status(text, failed = false) {
  const line = $('custom-effect-status');
  line.textContent = text;
  line.classList.toggle('failed', failed);
}

const entryName = (entry) => entry.name || entry.id;
const tagsOf = (entry) => (Array.isArray(entry.tags) ? entry.tags.filter((t) => typeof t === 'string') : []);

function takeLibrary(list) {
  if (!Array.isArray(list)) return;
  entries = list.filter((e) => e && typeof e.id === 'string' && e.id);
  if (editingId && !entries.some((e) => e.id === editingId)) editingId = '';
  if (confirmingId && !entries.some((e) => e.id === confirmingId)) confirmingId = '';
  render();
}

function takeGraph(state) {
  const preset = state && state.preset;
  if (!preset) return;
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === state.activeSceneId) || scenes[0];
  const g = (scene && scene.graph) || preset.graph || {};
  graph = { nodes: Array.isArray(g.nodes) ? g.nodes : [], edges: Array.isArray(g.edges) ? g.edges : [] };
}

// --- requests ---

// The entry as stored, with the page's edits; a fresh change time is the native side's.
function saveEdited(entry, form) {
  const name = form.querySelector('[data-control="entry-name"]').value.trim();
  if (!name) { status('Give the custom effect a name', true); return; }
  const changed = { ...entry, name, category: form.querySelector('[data-control="entry-category"]').value.trim() };
  const description = form.querySelector('[data-control="entry-description"]').value.trim();
  if (description) changed.description = description; else delete changed.description;
  const tags = form.querySelector('[data-control="entry-tags"]').value.split(',').map((t) => t.trim()).filter(Boolean);
  if (tags.length) changed.tags = [...new Set(tags)]; else delete changed.tags;
  delete changed.updatedAt;
  send({ type: 'saveCustomEffectEntry', entry: changed });
  status(`Saving "${name}"…`);
}

function addToChain(entry) {
  // Behind the last node, as the pedalboard's own add does.
  const feeding = graph.edges.find((e) => e && e.to === OUTPUT);
  const insertAfter = feeding ? feeding.from : INPUT;
  const params = {};
  for (const [key, value] of Object.entries(entry.defaultParams || {})) if (Number.isFinite(value)) params[key] = value;
  send({ type: 'addSignalPathNode', effectType: entry.baseEffectType || 'wasm_host', insertAfter, label: entryName(entry),
    params, config: { customEffectId: entry.id },
    resources: [{ resourceType: entry.moduleResourceType, resourceId: entry.moduleResourceId }] });
  status(`Added "${entryName(entry)}" to the chain`);
}

function downloadBundle(entry) {
  const requestId = `${MODULE_REQUEST_PREFIX}${++requestCount}`;
  const timer = setTimeout(() => finishBundle(requestId, null), MODULE_WAIT_MS);
  pendingBundles.set(requestId, { entry, timer });
  send({ type: 'requestResourceData', requestId, resourceType: entry.moduleResourceType, resourceId: entry.moduleResourceId });
  status(`Preparing the bundle of "${entryName(entry)}"…`);
}

// module: {fileName, bytes}, or null when the module could not be read.
function finishBundle(requestId, module) {
  const pending = pendingBundles.get(requestId);
  if (!pending) return;
  pendingBundles.delete(requestId);
  clearTimeout(pending.timer);
  const { entry } = pending;
  const files = [{ name: 'entry.json', bytes: new TextEncoder().encode(JSON.stringify(entry, null, 2)) }];
  if (module) {
    const fileName = String(module.fileName || 'module.wasm').replace(/[\\/]+/g, '_');
    files.push({ name: fileName === 'entry.json' ? 'module.wasm' : fileName, bytes: module.bytes });
  }
  send({ type: 'exportGeneratedCustomEffectBundle', data: toBase64(storedZip(files)),
    fileName: `${entry.id}.custom-effect.zip` });
  status(module ? `Downloading "${entryName(entry)}"…` : `Downloading "${entryName(entry)}" without its module (not readable)…`);
}

// --- the list ---

function editForm(entry) {
  const form = el('form', { class: 'custom-effect-edit', 'data-role': 'edit-form' },
    el('input', { 'data-control': 'entry-name', 'aria-label': 'Name', placeholder: 'Name', value: entry.name || '', autocomplete: 'off' }),
    el('input', { 'data-control': 'entry-category', 'aria-label': 'Category', placeholder: 'Category', value: entry.category || '',
      autocomplete: 'off', maxlength: '40' }),
    el('input', { 'data-control': 'entry-tags', 'aria-label': 'Tags', placeholder: 'Tags, comma separated',
      value: tagsOf(entry).join(', '), autocomplete: 'off' }),
    el('input', { 'data-control': 'entry-description', 'aria-label': 'Description', placeholder: 'Description',
      value: entry.description || '', autocomplete: 'off' }),
    el('button', { type: 'submit', 'data-action': 'save-entry' }, 'Save'),
    el('button', { type: 'button', 'data-action': 'cancel-edit', onclick: () => { editingId = ''; render(); } }, 'Cancel'));
  form.addEventListener('submit', (event) => { event.preventDefault(); saveEdited(entry, form); });
  return form;
}

function deleteControls(entry) {
  if (confirmingId !== entry.id) {
    return el('button', { type: 'button', 'data-action': 'delete-entry',
      onclick: () => { confirmingId = entry.id; render(); } }, 'Delete');
  }
  return el('span', { class: 'confirm', 'data-role': 'confirm-delete' },
    `Delete "${entryName(entry)}"? `,
    el('button', { type: 'button', 'data-action': 'confirm-delete', onclick: () => {
      confirmingId = '';
      send({ type: 'deleteCustomEffectEntry', id: entry.id });
      status(`Deleting "${entryName(entry)}"…`);
    } }, 'Delete'),
    el('button', { type: 'button', 'data-action': 'cancel-delete', onclick: () => { confirmingId = ''; render(); } }, 'Keep'));
}

function entryItem(entry) {
  const tags = tagsOf(entry);
  return el('li', { 'data-custom-effect-id': entry.id },
    entry.thumbnailDataUrl ? el('img', { class: 'thumb', src: entry.thumbnailDataUrl, alt: '', 'data-role': 'thumbnail' }) : null,
    el('div', { class: 'custom-effect-text' },
      el('strong', { 'data-role': 'name' }, entryName(entry)),
      el('span', { class: 'muted', 'data-role': 'category' }, entry.category || 'utility'),
      entry.description ? el('span', { 'data-role': 'description' }, entry.description) : null,
      tags.length ? el('span', { class: 'tags', 'data-role': 'tags' }, tags.join(', ')) : null),
    el('div', { class: 'row custom-effect-actions' },
      el('button', { type: 'button', 'data-action': 'add-entry', onclick: () => addToChain(entry) }, 'Add to chain'),
      el('button', { type: 'button', 'data-action': 'edit-entry', disabled: editingId === entry.id,
        onclick: () => { editingId = entry.id; render(); } }, 'Edit'),
      el('button', { type: 'button', 'data-action': 'download-entry', onclick: () => downloadBundle(entry) }, 'Download bundle…'),
      deleteControls(entry)),
    editingId === entry.id ? editForm(entry) : null);
}

// Any state message redraws the list: what the user is typing in the open form survives it.
function keepDraft() {
  const form = document.querySelector('#custom-effect-list [data-role="edit-form"]');
  if (!form) return null;
  const values = {};
  for (const input of form.querySelectorAll('input[data-control]')) values[input.getAttribute('data-control')] = input.value;
  return { id: form.closest('li[data-custom-effect-id]').getAttribute('data-custom-effect-id'), values };
}

function render() {
  const draft = keepDraft();
  const list = clear($('custom-effect-list'));
  for (const entry of entries) list.append(entryItem(entry));
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No custom effects yet'));
  const form = list.querySelector('[data-role="edit-form"]');
  if (form && draft && draft.id === editingId) {
    for (const [control, value] of Object.entries(draft.values)) {
      const input = form.querySelector(`input[data-control="${control}"]`);
      if (input) input.value = value;
    }
  }
}

export function initCustomEffectLibrary() {
  on('state', (state) => {
    takeGraph(state);
    if (!Array.isArray(state.customEffectLibrary)) return;
    const saving = editingId && $('custom-effect-status').textContent.startsWith('Saving');
    if (saving) {
      const saved = state.customEffectLibrary.find((e) => e && e.id === editingId);
      if (saved) status(`Saved "${entryName(saved)}"`);
      editingId = '';
    }
    if ($('custom-effect-status').textContent.startsWith('Deleting')) status('Deleted');
    takeLibrary(state.customEffectLibrary);
  });
  on('sharedSyncState', (message) => takeLibrary(message.customEffectLibrary));
  on('customEffectLibrary', (message) => takeLibrary(message.entries));
  on('resourceData', (m) => {
    if (pendingBundles.has(m.requestId)) finishBundle(m.requestId, { fileName: m.fileName, bytes: fromBase64(m.data) });
  });
  on('resourceDataFailed', (m) => finishBundle(m.requestId, null));
  on('generatedCustomEffectBundleExportSaved', (m) => status(`Bundle saved to ${m.path}`));
  on('generatedCustomEffectBundleExportFailed', (m) => status(`Bundle download failed: ${m.message}`, true));
  // errors.js lists every error too; the panel says which of its own requests failed.
  on('error', (m) => {
    if (m.message === SAVE_FAILED || m.message === DELETE_FAILED) status(`${m.message}: ${m.detail || ''}`, true);
  });
  render();
  send({ type: 'requestCustomEffectLibrary' });
}
