// Model blends: the blend library as the native side sent it ("blendLibrary" of the full
// state), a form to make or edit one (name, category, mode, models from the library with
// their position and level trim), delete, export as a ".namz" archive, and the blend
// picker of a blend amplifier node in the pedalboard, which names the blend it plays and its
// captures (those whose file is missing marked, each with its relink) or says why a pick was
// not taken. The page only shows what came back.
//
// The ".namz" archive is a zip: "blend.json" (the definition as the library holds it),
// "resources.json" ({"resources": [{"id", "name", "type": "nam", "fileName"}]}, one per
// model the definition names, with the id it names) and "resources/" + fileName holding
// that model's file, as a preset archive lists its resources. Importing one adds its
// models to the library and saves the definition pointed at them.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { fromBase64, readZip, storedZip, toBase64 } from './zip.js';
import { relinkControl } from './library.js';

export const BLEND_AMP_TYPE = '8a22c0f8-413b-42c1-b9ba-d543cf011d9e';
const CATEGORIES = ['', 'pedal', 'preamp', 'amp', 'full-rig', 'cab'];

let library = [];
let models = [];
let editingId = '';
let pendingSave = '';
let pendingImport = ''; // id of the imported blend until the library lists it
let exportCount = 0;
const waitingData = new Map(); // "requestResourceData" request id -> resolve(reply or null)
let waitingImport = null; // resolve(reply or null) of the one "saveLocalLibraryResource" in flight

function status(text, failed = false) {
  const line = $('blend-status');
  line.textContent = text;
  line.classList.toggle('failed', failed);
}

function blendName(blend) {
  return blend.name || blend.id || 'Unnamed blend';
}

function modelName(id) {
  const record = models.find((m) => m.id === id);
  return record ? record.name || id : `${id} (missing)`;
}

function mappingsOf(blend) {
  if (Array.isArray(blend.modelMappings) && blend.modelMappings.length) {
    return blend.modelMappings.filter((m) => m && typeof m.id === 'string' && m.id);
  }
  return (Array.isArray(blend.models) ? blend.models : []).filter((m) => typeof m === 'string').map((id) => ({ id }));
}

function modelBytes(id, requestId) {
  return new Promise((resolve) => {
    waitingData.set(requestId, resolve);
    send({ type: 'requestResourceData', requestId, resourceType: 'nam', resourceId: id });
  });
}

// A name of its own inside the archive for each model file (the library may hold two
// "amp.nam"), compared without case as zip readers on Windows do.
function uniqueFileName(fileName, used) {
  const safe = String(fileName || 'model.nam').replace(/[\\/:]+/g, '_');
  const dot = safe.lastIndexOf('.');
  const stem = dot > 0 ? safe.slice(0, dot) : safe;
  const ext = dot > 0 ? safe.slice(dot) : '';
  let name = safe;
  for (let n = 2; used.has(name.toLowerCase()); n += 1) name = `${stem}-${n}${ext}`;
  used.add(name.toLowerCase());
  return name;
}

const asJsonBytes = (value) => new TextEncoder().encode(JSON.stringify(value, null, 2));

async function exportBlend(blend) {
  const ids = [...new Set(mappingsOf(blend).map((m) => m.id))];
  status(`Exporting "${blendName(blend)}"…`);
  const batch = ++exportCount;
  const replies = await Promise.all(ids.map((id, i) => modelBytes(id, `blend-export-${batch}-${i}`)));
  const missing = ids.filter((id, i) => !replies[i]);
  if (missing.length) {
    status(`Blend export failed: ${missing.map(modelName).join(', ')} could not be read from the library`, true);
    return;
  }
  const used = new Set();
  const resources = [];
  const files = [];
  ids.forEach((id, i) => {
    const fileName = uniqueFileName(replies[i].fileName, used);
    const record = models.find((m) => m.id === id);
    resources.push({ id, name: (record && record.name) || id, type: 'nam', fileName });
    files.push({ name: `resources/${fileName}`, bytes: fromBase64(replies[i].data) });
  });
  const data = storedZip([{ name: 'blend.json', bytes: asJsonBytes(blend) },
    { name: 'resources.json', bytes: asJsonBytes({ resources }) }, ...files]);
  const fileName = `${(blend.name || blend.id).replace(/[^A-Za-z0-9 _.-]+/g, '_')}.namz`;
  send({ type: 'saveBlendArchive', data: toBase64(data), fileName });
}

function addModel(resource, bytes) {
  return new Promise((resolve) => {
    waitingImport = resolve;
    send({ type: 'saveLocalLibraryResource', resourceType: 'nam', fileName: resource.fileName,
      name: resource.name || resource.fileName, data: toBase64(bytes) });
  });
}

async function importArchive(file) {
  const fail = (why) => status(`Blend import failed: ${why}`, true);
  let entries;
  try {
    entries = await readZip(new Uint8Array(await file.arrayBuffer()));
  } catch (e) {
    fail(`${file.name}: ${e.message}`);
    return;
  }
  const byName = new Map(entries.map((e) => [e.name.toLowerCase(), e]));
  const readJson = (name) => {
    const entry = byName.get(name);
    return entry ? JSON.parse(new TextDecoder().decode(entry.bytes)) : undefined;
  };
  let blend;
  let listed;
  try {
    blend = readJson('blend.json');
    listed = readJson('resources.json');
  } catch (e) {
    fail(`${file.name}: its blend.json or resources.json is not JSON`);
    return;
  }
  if (!blend || typeof blend !== 'object' || Array.isArray(blend)) {
    fail(`${file.name} holds no blend.json`);
    return;
  }
  const resources = (listed && Array.isArray(listed.resources) ? listed.resources : [])
    .filter((r) => r && typeof r.id === 'string' && r.id && typeof r.fileName === 'string' && r.fileName);
  const absent = resources.find((r) => !byName.has(`resources/${r.fileName}`.toLowerCase()));
  if (absent) {
    fail(`${file.name} lacks the model file resources/${absent.fileName}`);
    return;
  }
  status(`Importing "${blendName(blend)}"…`);
  // One at a time: the library's answer names no request, so it belongs to the one in flight.
  const renamed = new Map();
  for (const r of resources) {
    const reply = await addModel(r, byName.get(`resources/${r.fileName}`.toLowerCase()).bytes);
    if (!reply) {
      fail(`${r.name || r.fileName} could not be added to the library`);
      return;
    }
    renamed.set(r.id, reply.id);
  }
  const copy = { ...blend };
  delete copy.factory;
  if (Array.isArray(copy.modelMappings)) {
    copy.modelMappings = copy.modelMappings.map((m) => (m && renamed.has(m.id) ? { ...m, id: renamed.get(m.id) } : m));
  }
  if (Array.isArray(copy.models)) copy.models = copy.models.map((id) => (renamed.has(id) ? renamed.get(id) : id));
  // An archive never replaces a blend of the library.
  if (typeof copy.id !== 'string' || !copy.id || library.some((b) => b && b.id === copy.id)) copy.id = newBlendId();
  pendingImport = copy.id;
  send({ type: 'saveBlendDefinition', blend: copy });
}

// --- the list ---
function renderList() {
  const list = clear($('blend-list'));
  for (const blend of library) {
    if (!blend || typeof blend.id !== 'string') continue;
    const count = mappingsOf(blend).length;
    const factory = blend.factory === true;
    list.append(el('li', { 'data-blend-id': blend.id },
      el('span', { 'data-role': 'name' }, blendName(blend)),
      el('span', { class: 'muted' }, ` · ${blend.category || 'no category'} · ${blend.blendMode || 'interpolate'}`
        + ` · ${count} model${count === 1 ? '' : 's'}${factory ? ' · factory' : ''}`),
      el('button', { type: 'button', 'data-action': 'edit-blend', onclick: () => editBlend(blend) }, 'Edit'),
      el('button', { type: 'button', 'data-action': 'export-blend', onclick: () => exportBlend(blend) }, 'Export'),
      el('button', { type: 'button', 'data-action': 'delete-blend', disabled: factory,
        onclick: () => send({ type: 'deleteBlendDefinition', blendId: blend.id }) }, 'Delete')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No blends yet'));
}

// --- the form ---
function modelOptions(select, chosen) {
  clear(select);
  select.append(el('option', { value: '' }, 'Model…'));
  for (const m of models) select.append(el('option', { value: m.id }, m.name || m.id));
  if (chosen && !models.some((m) => m.id === chosen)) select.append(el('option', { value: chosen }, modelName(chosen)));
  select.value = chosen || '';
}

function addModelRow(mapping = {}) {
  const rows = $('blend-models');
  const select = el('select', { 'data-control': 'blend-model', 'aria-label': 'Model' });
  modelOptions(select, mapping.id);
  const position = el('input', { type: 'number', step: '0.05', 'data-control': 'blend-position',
    'aria-label': 'Position', title: 'Blend position of this model (0 to 1)',
    value: typeof mapping.parameterValue === 'number' ? mapping.parameterValue : '' });
  const trim = el('input', { type: 'number', step: '0.5', min: '-24', max: '24', 'data-control': 'blend-trim',
    'aria-label': 'Level trim (dB)', title: 'Level trim in dB',
    value: typeof mapping.levelTrimDb === 'number' ? mapping.levelTrimDb : 0 });
  const row = el('li', { class: 'row' }, select, el('label', {}, 'at ', position), el('label', {}, 'trim ', trim, ' dB'));
  row.append(el('button', { type: 'button', 'data-action': 'remove-model', title: 'Remove this model from the blend',
    'aria-label': 'Remove this model from the blend', onclick: () => row.remove() }, '×'));
  rows.append(row);
}

function resetForm() {
  editingId = '';
  $('blend-name').value = '';
  $('blend-category').value = '';
  $('blend-mode').value = 'interpolate';
  clear($('blend-models'));
  addModelRow();
  addModelRow();
  $('blend-form-title').textContent = 'New blend';
}

function editBlend(blend) {
  editingId = blend.id;
  $('blend-name').value = blend.name || '';
  $('blend-category').value = CATEGORIES.includes(blend.category) ? blend.category : '';
  $('blend-mode').value = blend.blendMode === 'snap' ? 'snap' : 'interpolate';
  clear($('blend-models'));
  for (const mapping of mappingsOf(blend)) addModelRow(mapping);
  if (!$('blend-models').firstChild) addModelRow();
  $('blend-form-title').textContent = `Editing "${blendName(blend)}"`;
}

function newBlendId() {
  const random = crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
  return `blend-${random}`;
}

function saveForm(event) {
  event.preventDefault();
  const name = $('blend-name').value.trim();
  const mappings = [];
  for (const row of $('blend-models').children) {
    const id = row.querySelector('[data-control="blend-model"]').value;
    if (!id) continue;
    const mapping = { id };
    const position = row.querySelector('[data-control="blend-position"]').value.trim();
    // Each model sits at a place of its own on the blend knob: a blank one is not guessed.
    if (position === '' || !Number.isFinite(Number(position))) {
      status(`Give ${modelName(id)} a position from 0 to 1`, true);
      return;
    }
    mapping.parameterValue = Number(position);
    const trim = Number(row.querySelector('[data-control="blend-trim"]').value);
    if (Number.isFinite(trim) && trim !== 0) mapping.levelTrimDb = trim;
    mappings.push(mapping);
  }
  if (!name) { status('Give the blend a name', true); return; }
  if (!mappings.length) { status('Pick at least one model', true); return; }
  const previous = library.find((b) => b && b.id === editingId) || {};
  // Members the page does not edit stay as they were.
  const blend = { ...previous, id: editingId || newBlendId(), name, category: $('blend-category').value,
    blendMode: $('blend-mode').value, modelMappings: mappings };
  delete blend.models;
  pendingSave = blend.id;
  send({ type: 'saveBlendDefinition', blend });
  status(`Saving "${name}"…`);
}

// --- the blend picker of a blend amplifier node (the pedalboard draws it) ---
// Every library message refills the pickers. The options are rebuilt only when they
// changed, and never under a player who has the list open: a list rebuilt while it is open
// loses the pick being made. It is brought up to date once it closes.
function fillPicker(select, chosen) {
  const wanted = [['', 'No blend'], ...library.filter((b) => b && typeof b.id === 'string').map((b) => [b.id, blendName(b)])];
  if (chosen && !library.some((b) => b && b.id === chosen)) wanted.push([chosen, `${chosen} (missing)`]);
  const same = select.options.length === wanted.length &&
    wanted.every(([value, text], i) => select.options[i].value === value && select.options[i].textContent === text);
  if (document.activeElement === select) {
    if (!same && !select.dataset.stale) {
      select.dataset.stale = '1';
      select.addEventListener('blur', () => {
        delete select.dataset.stale;
        fillPicker(select, select.getAttribute('data-chosen') || '');
      }, { once: true });
    }
    return;
  }
  if (!same) {
    clear(select);
    for (const [value, text] of wanted) select.append(el('option', { value }, text));
  }
  select.value = chosen || '';
}

// The pedals' missing files, from the last state ("nodeId#index" -> entry).
let missingSlots = new Map();
// The blend a pedal was last told to play, until the state that answers it (node id ->
// {id, until}): a list refresh in between keeps the pick on the control; a state that
// still differs once the answer is due shows what the pedal plays.
const picked = new Map();
const PICK_ANSWER_MS = 2000;
const pickOf = (nodeId) => {
  const p = picked.get(nodeId);
  if (p && p.until < Date.now()) picked.delete(nodeId);
  return picked.has(nodeId) ? picked.get(nodeId).id : null;
};
// Why a pedal's last pick was not taken, shown on it until the next pick.
const pickRefusals = new Map();

// "Blend: Duo · Quiet (0), Loud (1)": what the pedal plays, its captures by the names the
// player gave, a missing one marked.
function blendModelsText(nodeId, chosen) {
  const blend = library.find((b) => b && b.id === chosen);
  if (!blend) return '';
  const mappings = mappingsOf(blend);
  const names = mappings.map((m, i) => {
    const at = typeof m.parameterValue === 'number' ? ` (${m.parameterValue})` : '';
    return `${modelName(m.id)}${at}${missingSlots.has(`${nodeId}#${i}`) ? ' missing' : ''}`;
  });
  return names.length ? `${blendName(blend)}: ${names.join(', ')}` : `${blendName(blend)}: no captures`;
}

function fillBlendLine(line) {
  const nodeId = line.getAttribute('data-node-id');
  const chosen = line.getAttribute('data-chosen') || '';
  const refusal = pickRefusals.get(nodeId);
  line.textContent = refusal || blendModelsText(nodeId, chosen);
  line.classList.toggle('failed', !!refusal);
}

// A blend with a capture missing passes the sound through until it is relinked: the pedal
// offers the relink of each missing capture of the library, as the amp pedal does.
function fillBlendRelinks(box) {
  const nodeId = box.getAttribute('data-node-id');
  clear(box);
  for (const [key, m] of missingSlots) {
    if (!key.startsWith(`${nodeId}#`) || !m.resourceId) continue;
    box.append(el('span', { class: 'muted', 'data-role': 'blend-relink-capture' }, `${modelName(m.resourceId)}: `),
      relinkControl(m.resourceType || 'nam', m.resourceId, 'relink-node'));
  }
}

export function blendPicker(node) {
  if (!node || node.type !== BLEND_AMP_TYPE) return null;
  const drawn = node.config && typeof node.config.blendId === 'string' ? node.config.blendId : '';
  // The drawn preset answers a pick once it carries it; until then the pick is shown.
  if (pickOf(node.id) === drawn) picked.delete(node.id);
  const chosen = pickOf(node.id) ?? drawn;
  const select = el('select', { 'data-control': 'blend-picker', 'data-chosen': chosen, 'aria-label': 'Model blend' });
  fillPicker(select, chosen);
  const line = el('span', { class: 'muted', 'data-role': 'blend-models', 'data-node-id': node.id, 'data-chosen': chosen });
  fillBlendLine(line);
  select.addEventListener('change', () => {
    select.setAttribute('data-chosen', select.value);
    line.setAttribute('data-chosen', select.value);
    picked.set(node.id, { id: select.value, until: Date.now() + PICK_ANSWER_MS });
    pickRefusals.delete(node.id);
    pendingPick = node.id;
    fillBlendLine(line);
    send({ type: 'updateSignalPathNodeConfig', nodeId: node.id, key: 'blendId', value: select.value });
  });
  const relinks = el('div', { 'data-role': 'blend-relink', 'data-node-id': node.id });
  fillBlendRelinks(relinks);
  return el('div', { class: 'blend-picker' }, el('div', { class: 'row' }, el('span', { class: 'muted' }, 'Blend'), select), line,
    relinks);
}
let pendingPick = '';

function refreshPickers() {
  for (const select of document.querySelectorAll('select[data-control="blend-picker"]')) {
    fillPicker(select, select.getAttribute('data-chosen') || '');
  }
  for (const line of document.querySelectorAll('[data-role="blend-models"]')) fillBlendLine(line);
  for (const box of document.querySelectorAll('[data-role="blend-relink"]')) fillBlendRelinks(box);
  for (const select of document.querySelectorAll('#blend-models select[data-control="blend-model"]')) modelOptions(select, select.value);
}

export function initBlends() {
  on('sharedSyncState', (message) => {
    if (!Array.isArray(message.blendLibrary)) return;
    library = message.blendLibrary;
    renderList();
    refreshPickers();
  });
  on('state', (state) => {
    missingSlots = new Map((Array.isArray(state.missingResources) ? state.missingResources : [])
      .filter((m) => m && typeof m.nodeId === 'string').map((m) => [`${m.nodeId}#${Number(m.resourceIndex) || 0}`, m]));
    if (!Array.isArray(state.blendLibrary)) {
      refreshPickers();
      return;
    }
    library = state.blendLibrary;
    const imported = pendingImport && library.find((b) => b && b.id === pendingImport);
    if (imported) {
      pendingImport = '';
      status(`Imported "${blendName(imported)}"`);
    }
    const saved = pendingSave && library.find((b) => b && b.id === pendingSave);
    if (saved) {
      pendingSave = '';
      editingId = saved.id;
      $('blend-form-title').textContent = `Editing "${blendName(saved)}"`;
      status(`Saved "${blendName(saved)}"`);
    }
    renderList();
    refreshPickers();
    if (editingId && !library.some((b) => b && b.id === editingId)) resetForm();
  });
  on('resourceLibrary', (message) => {
    const lib = message.resourceLibrary || {};
    models = (Array.isArray(lib.nam) ? lib.nam : []).filter((m) => m && typeof m.id === 'string');
    refreshPickers();
  });
  on('resourceData', (m) => {
    const resolve = waitingData.get(m.requestId);
    if (resolve) { waitingData.delete(m.requestId); resolve(m); }
  });
  on('resourceDataFailed', (m) => {
    const resolve = waitingData.get(m.requestId);
    if (resolve) { waitingData.delete(m.requestId); resolve(null); }
  });
  on('resourceImported', (m) => {
    const resolve = waitingImport;
    waitingImport = null;
    if (resolve) resolve(m);
  });
  on('resourceImportFailed', () => {
    const resolve = waitingImport;
    waitingImport = null;
    if (resolve) resolve(null);
  });
  $('blend-import-file').addEventListener('change', async () => {
    const input = $('blend-import-file');
    if (input.files.length) await importArchive(input.files[0]);
    input.value = '';
  });
  on('blendExportSaved', (message) => status(`Blend exported to ${message.path}`));
  on('blendExportFailed', (message) => status(`Blend export failed: ${message.message}`, true));
  on('error', (message) => {
    if (message.message === 'The blend was not taken' && pendingPick) {
      // The pedal keeps what it played; the refusal stays on it until the next pick.
      pickRefusals.set(pendingPick, `Not taken: ${message.detail || message.message}`);
      picked.delete(pendingPick);
      pendingPick = '';
      refreshPickers();
      return;
    }
    if (message.message === 'Blend save failed' || message.message === 'Blend delete failed') {
      pendingSave = '';
      pendingImport = '';
      status(`${message.message}: ${message.detail || ''}`, true);
    }
  });
  $('blend-form').addEventListener('submit', saveForm);
  $('blend-add-model').addEventListener('click', () => addModelRow());
  $('blend-new').addEventListener('click', resetForm);
  const category = $('blend-category');
  for (const c of CATEGORIES) category.append(el('option', { value: c }, c || 'No category'));
  resetForm();
  renderList();
}
