// The resource library: models and impulse responses the native side lists in
// "resourceLibrary", filtered by kind, category and search text; import from files or a
// folder (sent as data, stored by the native side), usage, export and delete per resource; a
// folder browser over the native folder scanner whose files are added where they lie;
// favourite stars with a favourites filter; the native file chooser for a model, an IR, a
// record's new file or a folder; a record's name, category, description and tags edited in
// place; the removal of the listed resources nothing uses; a shared model or IR imported and
// an installed tone-sharing pack, picked from a list, removed; and the resource picker of the
// pedalboard's amp, cab, convolution reverb and custom effect nodes (a custom effect's
// module). Every row and every status line comes from a native message. A row shows what the
// library read of its file (a capture's architecture and rate, an impulse's rate, channels
// and length); a pedal whose file is missing says so by name and relinks it from a file the
// player picks on the page.

import { on, send } from './messages.js';
import { catalogue, pedalName } from './catalogue.js';
import { $, el, clear, readAsBase64 } from './dom.js';
import { fromBase64, storedZip, toBase64 } from './zip.js';
import { isCustomEffectNode } from './customeffects.js';
import { BLEND_AMP_TYPE } from './blends.js';
import { askFirst } from './ask.js';

const KINDS = { nam: 'Model', ir: 'IR' };
const ACCEPT = { nam: '.nam,.json', ir: '.wav,.aif,.aiff', wasm: '.wasm' };
const MODEL_ENDINGS = ['.nam', '.json'];
const IR_ENDINGS = ['.wav', '.aif', '.aiff'];
// Larger files are refused by the native side anyway; they are not read into the page.
const MAX_FILE_BYTES = 64 * 1024 * 1024;

let records = [];
// Records of the kinds only node pickers offer (custom effect modules), by type.
let pickerOnlyRecords = [];
const PICKER_ONLY_KINDS = new Set(['wasm']);
let exportCount = 0;
let editing = ''; // "type:id" of the record whose editor is open
let savingEdit = ''; // the same while its update is on its way
let confirmingCleanup = false;
// Favourite resource ids, as the native side stores them ("resources.favorites").
let favorites = [];
const FAVORITES_KEY = 'resources.favorites';

// Which resource a node's first slot takes comes from its type's catalogue entry: a neural
// model ("nam") or an impulse response ("ir"); the convolution reverb (an "ir" type among the
// reverbs) plays one impulse where a cabinet blends two.
const resourceTypeOf = (node) => catalogue.get(node.type)?.resourceType;
export const isImpulseCabNode = (node) => resourceTypeOf(node) === 'ir' && catalogue.get(node.type)?.category === 'cab';
const isReverbIrNode = (node) => resourceTypeOf(node) === 'ir' && catalogue.get(node.type)?.category === 'reverb';
// Pickers drawn in the pedalboard, refilled when the library changes.
const pickers = new Set();
// A node's last chooser outcome, shown again when the pedalboard is drawn anew meanwhile.
const nodeStatus = new Map();
const STATUS_HOLD_MS = 15000;

// The bytes the native side sent, saved by the browser under the file's own name.
function saveResourceData(message) {
  if (String(message.requestId || '').startsWith(LIBRARY_EXPORT_PREFIX)) return;
  const binary = atob(message.data || '');
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = el('a', { href: url, download: message.fileName || 'resource' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  setStatus(`Exported ${message.fileName}`);
}

function kindOfFile(name) {
  const lower = name.toLowerCase();
  if (MODEL_ENDINGS.some((e) => lower.endsWith(e))) return 'nam';
  if (IR_ENDINGS.some((e) => lower.endsWith(e))) return 'ir';
  return null;
}

function setStatus(text, isError = false) {
  const status = $('library-status');
  status.textContent = text;
  status.classList.toggle('failed', isError);
}

const khz = (rate) => {
  const n = Number(rate);
  return Number.isFinite(n) && n > 0 ? `${Number((n / 1000).toFixed(2))} kHz` : '';
};
const CHANNEL_WORDS = { 1: 'mono', 2: 'stereo' };

// What the library read of a record's file: a capture's architecture and rate, an impulse's
// rate, channels and length (and how much its header promised when the file is cut short).
function recordDetails(r) {
  const m = r.metadata || {};
  if (r.type === 'nam') return [m.architecture, khz(m.sampleRate)].filter(Boolean).join(' · ');
  if (r.type !== 'ir') return '';
  const frames = Number(m.frames);
  const rate = Number(m.sampleRate);
  const length = frames > 0 && rate > 0 ? `${frames / rate < 0.1 ? `${(1000 * frames / rate).toFixed(1)} ms` : `${(frames / rate).toFixed(3)} s`} (${frames} samples)` : '';
  const channels = CHANNEL_WORDS[m.channels] || (m.channels ? `${m.channels} channels` : '');
  return [khz(m.sampleRate), channels, length].filter(Boolean).join(' · ');
}
const cutShortText = (r) => (r.type === 'ir' && r.metadata && r.metadata.declaredFrames
  ? `cut short: its header gives ${r.metadata.declaredFrames} samples` : '');

// The name the player gave a resource, else its id.
function recordName(type, id) {
  const r = [...records, ...pickerOnlyRecords].find((x) => x.id === id && (!type || x.type === type));
  return r ? r.name || r.id : id;
}

function renderCategories() {
  const select = $('library-category');
  const chosen = select.value;
  const kind = $('library-kind').value;
  const categories = [...new Set(records.filter((r) => !kind || r.type === kind).map((r) => r.category || ''))].sort();
  clear(select).append(el('option', { value: '' }, 'All categories'));
  for (const c of categories) select.append(el('option', { value: c }, c || '(none)'));
  select.value = categories.includes(chosen) ? chosen : '';
}

// What is typed in an open record editor, kept over a redraw that a library message brings.
function editDraft() {
  const form = document.querySelector('#library-list form[data-role="edit-form"]');
  if (!form) return null;
  const row = form.closest('li[data-resource-id]');
  const draft = { key: row ? `${row.dataset.resourceType}:${row.dataset.resourceId}` : '',
    focused: form.contains(document.activeElement) ? document.activeElement.getAttribute('data-control') : '' };
  for (const input of form.querySelectorAll('input[data-control]')) draft[input.getAttribute('data-control')] = input.value;
  return draft;
}

function renderList() {
  const draft = editDraft();
  const list = clear($('library-list'));
  const kind = $('library-kind').value;
  const category = $('library-category').value;
  const search = $('library-search').value.trim().toLowerCase();
  const onlyFavorites = $('library-favorites').checked;
  const shown = records.filter((r) => (!kind || r.type === kind) && (!category || r.category === category) &&
    (!onlyFavorites || favorites.includes(r.id)) &&
    (!search || `${r.name} ${r.id} ${(r.tags || []).join(' ')}`.toLowerCase().includes(search)));
  for (const r of shown) {
    const favorite = favorites.includes(r.id);
    list.append(el('li', { 'data-resource-type': r.type, 'data-resource-id': r.id },
      el('button', { type: 'button', class: 'star', 'data-control': 'favorite', 'aria-pressed': favorite ? 'true' : 'false',
        title: favorite ? 'Remove from favourites' : 'Add to favourites', 'aria-label': `Favourite: ${r.name || KINDS[r.type] || 'resource'}`,
        onclick: () => send({ type: 'setResourceFavorite', resourceId: r.id, favorite: !favorite }) }, favorite ? '★' : '☆'),
      el('span', { class: 'kind' }, KINDS[r.type] || r.type),
      el('strong', { 'data-role': 'name' }, r.name || r.id),
      el('span', { class: 'muted', 'data-role': 'category' }, r.category || ''),
      el('span', { class: 'muted', 'data-role': 'details' }, recordDetails(r)),
      cutShortText(r) ? el('span', { class: 'missing', 'data-role': 'cut-short' }, cutShortText(r)) : null,
      r.fileMissing ? el('span', { class: 'missing', 'data-role': 'missing' }, 'file missing') : null,
      el('button', { type: 'button', 'data-action': 'usage',
        onclick: () => send({ type: 'queryResourceUsage', resourceType: r.type, resourceId: r.id }) }, 'Usage'),
      el('button', { type: 'button', 'data-action': 'export',
        onclick: () => send({ type: 'requestResourceData', requestId: `export-${++exportCount}`, resourceType: r.type, resourceId: r.id }) },
      'Export'),
      relinkControl(r.type, r.id, 'relink'),
      el('button', { type: 'button', 'data-action': 'edit', disabled: editing === keyOf(r),
        onclick: () => { editing = keyOf(r); renderList(); } }, 'Edit'),
      el('button', { type: 'button', 'data-action': 'delete', onclick: () => askToDelete(r) }, 'Delete'),
      editing === keyOf(r) ? editForm(r, draft && draft.key === keyOf(r) ? draft : null) : null));
  }
  if (draft && draft.focused) list.querySelector(`form[data-role="edit-form"] [data-control="${draft.focused}"]`)?.focus();
  if (!list.firstChild) {
    list.append(el('li', { class: 'muted' },
      !records.length ? 'The library is empty' : onlyFavorites && !favorites.length ? 'No favourites yet' : 'Nothing matches'));
  }
  $('library-count').textContent = `${shown.length} of ${records.length}`;
}

const keyOf = (r) => `${r.type}:${r.id}`;

// A resource goes with its file when the file is the library's own: asked first. The
// button is found again at the answer, as a library message may have drawn the list anew.
async function askToDelete(r) {
  const kind = { nam: 'model', ir: 'IR' }[r.type] || 'resource';
  const button = () => [...$('library-list').children]
    .find((li) => li.dataset.resourceType === r.type && li.dataset.resourceId === r.id)?.querySelector('[data-action="delete"]');
  if (await askFirst({ title: 'Delete from the library', yes: 'Delete', from: button,
    text: `Delete the ${kind} “${r.name || r.id}” from the library? Its file goes too when the library keeps it.` })) {
    send({ type: 'deleteLibraryResource', resourceType: r.type, resourceId: r.id });
  }
}

// The record's texts as the guitarist changes them; tags are written comma-separated.
function editForm(r, draft) {
  const field = (control, label, value) => el('label', {}, label,
    el('input', { 'data-control': control, value: draft ? draft[control] : value || '', autocomplete: 'off' }));
  const categories = el('datalist', { id: 'library-edit-categories' },
    ...[...new Set(records.map((x) => x.category).filter(Boolean))].sort().map((c) => el('option', { value: c })));
  const category = field('category', 'Category', r.category);
  category.querySelector('input').setAttribute('list', 'library-edit-categories');
  const problem = el('p', { class: 'error', role: 'alert', 'data-role': 'edit-problem', hidden: true });
  const form = el('form', { class: 'library-edit', 'data-role': 'edit-form' },
    field('name', 'Name', r.name || r.id), category, categories, field('description', 'Description', r.description),
    field('tags', 'Tags', Array.isArray(r.tags) ? r.tags.join(', ') : ''),
    el('div', { class: 'row' }, el('button', { type: 'submit' }, 'Save'),
      el('button', { type: 'button', 'data-action': 'cancel', onclick: () => { editing = ''; renderList(); } }, 'Cancel')),
    problem);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const value = (control) => form.querySelector(`[data-control="${control}"]`).value.trim();
    if (!value('name')) {
      problem.textContent = 'A resource needs a name';
      problem.hidden = false;
      return;
    }
    savingEdit = keyOf(r);
    send({ type: 'updateLibraryResource', resourceType: r.type, resourceId: r.id, name: value('name'),
      category: value('category'), description: value('description'),
      tags: value('tags').split(',').map((t) => t.trim()).filter(Boolean) });
  });
  return form;
}

// Every listed resource is offered; the native side keeps those a preset, a blend or a
// node still uses and says how many it removed.
function cleanup() {
  const shown = [...$('library-list').querySelectorAll('li[data-resource-id]')]
    .map((li) => ({ type: li.dataset.resourceType, id: li.dataset.resourceId }));
  if (!shown.length) return;
  if (!confirmingCleanup) {
    confirmingCleanup = true;
    $('library-cleanup').textContent = `Remove the unused of these ${shown.length}?`;
    $('library-cleanup').classList.add('danger');
    return;
  }
  confirmingCleanup = false;
  $('library-cleanup').textContent = 'Remove unused…';
  $('library-cleanup').classList.remove('danger');
  send({ type: 'cleanupResourceLibrary', scope: 'all', removeFiles: true, resources: shown });
}

// Names of every record seen this session: a deleted one is still named by its answer.
const seenNames = new Map();
const knownName = (type, id) => seenNames.get(`${type}:${id}`) || recordName(type, id);

function onLibrary(message) {
  const library = message.resourceLibrary || {};
  records = [];
  pickerOnlyRecords = [];
  for (const [type, entries] of Object.entries(library)) {
    if (!Array.isArray(entries)) continue;
    const list = type in KINDS ? records : PICKER_ONLY_KINDS.has(type) ? pickerOnlyRecords : null;
    if (!list) continue;
    for (const entry of entries) if (entry && typeof entry.id === 'string') list.push({ ...entry, type });
  }
  for (const r of [...records, ...pickerOnlyRecords]) if (r.name) seenNames.set(`${r.type}:${r.id}`, r.name);
  if (Array.isArray(message.favorites)) setFavorites(message.favorites);
  renderCategories();
  renderList();
  refreshPickers();
}

function setFavorites(list) {
  favorites = Array.isArray(list) ? list.filter((x) => typeof x === 'string') : [];
}

// --- relinking: a file the player picks on the page becomes the record's file; every
// pedal that plays the record hears it at once (the native side rebuilds them) ---
const relinking = new Map(); // "type:id" -> the file name sent, until the answer comes

// Also the blend pedal's, for each of its captures that is missing (blends.js).
export function relinkControl(type, id, action) {
  const input = el('input', { type: 'file', accept: ACCEPT[type] || '', hidden: true, tabindex: '-1',
    'data-control': `${action}-file` });
  input.addEventListener('change', async () => {
    const file = input.files[0];
    input.value = '';
    if (!file) return;
    if (file.size > MAX_FILE_BYTES) {
      setStatus(`${file.name}: larger than 64 MiB, not relinked`, true);
      return;
    }
    relinking.set(`${type}:${id}`, file.name);
    setStatus(`Relinking ${recordName(type, id)} to ${file.name}…`);
    send({ type: 'updateLibraryResource', resourceType: type, resourceId: id, fileName: file.name, data: await readAsBase64(file) });
  });
  // A button of its own: reached and pressed by keys as any other, it opens the chooser.
  const button = el('button', { type: 'button', 'data-action': action, title: 'Choose the file this resource plays',
    onclick: () => input.click() }, 'Relink…');
  return el('span', { class: 'relink' }, button, input);
}

// The pedals' files that are not there, and those there that play nothing (the pedal could
// not read them), from the last state: "nodeId#index" -> entry.
let missingSlots = new Map();
let unplayableSlots = new Map();
const slotsOf = (list) => new Map((Array.isArray(list) ? list : []).filter((m) => m && typeof m.nodeId === 'string')
  .map((m) => [`${m.nodeId}#${Number(m.resourceIndex) || 0}`, m]));

function onMissingResources(list, unplayable) {
  missingSlots = slotsOf(list);
  unplayableSlots = slotsOf(unplayable);
  refreshPickers();
  const notice = missingNotice();
  if (!notice) return;
  const lines = [...missingSlots.values()].map((m) => `${m.resourceType === 'ir' ? 'the impulse response' : m.resourceType === 'nam'
    ? 'the capture' : 'the module'} "${m.name || m.fileName}"${m.fileName && m.fileName !== m.name ? ` (${m.fileName})` : ''}`);
  notice.hidden = !lines.length;
  notice.textContent = lines.length ? `Missing: ${lines.join(', ')}. The pedals that play ${lines.length === 1 ? 'it pass' : 'them pass'} the sound through until ${lines.length === 1 ? 'it is' : 'they are'} relinked.` : '';
}

// A line above the pedalboard naming every missing file of the preset.
function missingNotice() {
  let notice = document.getElementById('missing-resources');
  const chain = document.getElementById('chain');
  if (!notice && chain && chain.parentElement) {
    notice = el('p', { id: 'missing-resources', class: 'missing-notice', role: 'status', hidden: true });
    chain.parentElement.insertBefore(notice, chain);
  }
  return notice;
}

// --- the resource picker of a pedalboard node ---
function nodeResourceType(node) {
  if (resourceTypeOf(node) === 'nam') return 'nam';
  if (isImpulseCabNode(node) || isReverbIrNode(node)) return 'ir';
  if (isCustomEffectNode(node)) return 'wasm';
  return null;
}

// What a node's slot is called, by resource type: caption, chooser button, picker title and
// its placeholder.
const SLOT_TEXTS = {
  nam: ['Model: ', 'Load model…', 'Model', 'Model from the library…'],
  ir: ['IR A: ', 'Load IR…', 'Impulse response', 'IR from the library…'],
  wasm: ['Module: ', 'Load module…', 'Module', 'Module from the library…'],
};

const recordsOf = (type) => (PICKER_ONLY_KINDS.has(type) ? pickerOnlyRecords : records).filter((r) => r.type === type);

function currentResourceText(node, index = 0) {
  const first = Array.isArray(node.resources) ? node.resources[index] : null;
  if (!first) return 'none';
  if (first.resourceId) {
    const record = [...records, ...pickerOnlyRecords].find((r) => r.id === first.resourceId && (!first.resourceType || r.type === first.resourceType));
    return record ? (record.name || record.id) : `${first.resourceId} (not in the library)`;
  }
  if (first.filePath) return String(first.filePath).split('/').pop();
  if (first.embeddedId) return `embedded ${first.embeddedId}`;
  return 'none';
}

function fillPicker(picker) {
  const { select, type, node, index } = picker;
  const current = Array.isArray(node.resources) && node.resources[index] ? node.resources[index].resourceId || '' : '';
  clear(select).append(el('option', { value: '' }, SLOT_TEXTS[type][3]));
  const ofType = recordsOf(type)
    .sort((a, b) => Number(favorites.includes(b.id)) - Number(favorites.includes(a.id)));
  for (const r of ofType) {
    select.append(el('option', { value: r.id }, `${favorites.includes(r.id) ? '★ ' : ''}${r.name || r.id}`));
  }
  select.value = ofType.some((r) => r.id === current) ? current : '';
  const gone = missingSlots.get(`${node.id}#${index}`);
  const silent = !gone && unplayableSlots.get(`${node.id}#${index}`);
  const missing = gone || silent;
  const named = missing ? `${missing.name || missing.fileName}${missing.fileName && missing.fileName !== missing.name
    ? ` (${missing.fileName})` : ''}` : '';
  picker.label.textContent = gone ? `missing: ${named}` : silent ? `cannot play: ${named}` : currentResourceText(node, index);
  picker.label.title = silent ? 'The file is there, but it holds no sound this pedal can play: the pedal passes the sound through' : '';
  picker.label.classList.toggle('missing', !!missing);
  if (picker.note) picker.note.textContent = missing ? '' : playedLengthNote(node, index);
  clear(picker.relink);
  // A file in the library is relinked for every pedal that plays it; a file the slot names
  // by its path alone is replaced by the file picked, which joins the library.
  if (missing && missing.resourceId) picker.relink.append(relinkControl(missing.resourceType || type, missing.resourceId, 'relink-node'));
  else if (missing) picker.relink.append(replaceControl(node, type, picker.slot));
}

// An IR cabinet plays only the start of a long impulse at every quality but "Full": its
// quality's label names how much ("Standard · first 43 ms"), and the slot says when the
// impulse it plays is longer than that, as the library read its length.
const lengthText = (seconds) => (seconds < 0.1 ? `${(1000 * seconds).toFixed(1)} ms` : `${seconds.toFixed(3)} s`);
function playedLengthNote(node, index) {
  if (!isImpulseCabNode(node)) return '';
  const slot = Array.isArray(node.resources) ? node.resources[index] : null;
  const record = slot && slot.resourceId ? records.find((r) => r.id === slot.resourceId && r.type === 'ir') : null;
  const frames = Number(record && record.metadata && record.metadata.frames);
  const rate = Number(record && record.metadata && record.metadata.sampleRate);
  const quality = (catalogue.get(node.type)?.parameters || []).find((p) => p && p.key === 'quality');
  if (!(frames > 0 && rate > 0) || !quality || !Array.isArray(quality.labels)) return '';
  const params = node.params || {};
  const chosen = Math.round(Number(typeof params.quality === 'number' ? params.quality : quality.default) - Number(quality.min || 0));
  const played = /first (\d+(?:\.\d+)?) ms/.exec(String(quality.labels[chosen] || ''));
  if (!played || frames / rate <= Number(played[1]) / 1000) return '';
  const whole = quality.labels.find((l) => !/first \d/.test(String(l)));
  return `Plays the first ${played[1]} ms of ${lengthText(frames / rate)}${whole ? `; Quality "${whole}" plays it all` : ''}`;
}

// A missing file that was never in the library: the file picked is saved there and put
// into this pedal's slot.
function replaceControl(node, type, slot) {
  const input = el('input', { type: 'file', accept: ACCEPT[type] || '', hidden: true, tabindex: '-1', 'data-control': 'relink-node-file' });
  input.addEventListener('change', async () => {
    const file = input.files[0];
    input.value = '';
    if (!file || file.size > MAX_FILE_BYTES) return;
    send({ type: 'saveLocalLibraryResource', resourceType: type, fileName: file.name, name: file.name.replace(/\.[^.]*$/, ''),
      data: await readAsBase64(file), nodeId: node.id, ...slot });
  });
  return el('span', { class: 'relink' }, el('button', { type: 'button', 'data-action': 'relink-node',
    title: 'Choose the file this pedal plays', onclick: () => input.click() }, 'Relink…'), input);
}

function refreshPickers() {
  for (const picker of [...pickers]) {
    if (!picker.select.isConnected) pickers.delete(picker);
    else fillPicker(picker);
  }
}

// The library's records of one resource type, as last listed.
export function libraryRecords(type) {
  return records.filter((r) => r.type === type);
}

// The controls of an amp, cab, convolution reverb or custom effect node's resource, or null for
// other nodes: the native file chooser ("browseNodeResource") and a pick from the library
// ("updateNodeResource"). An IR cabinet holds two impulses, IR A and IR B (its second slot),
// which it blends; the reverb one.

// A composite node (entry: its catalogue entry) shows the slots its definition exposes, each
// sent with its index and id, so the native side fills the inner node's slot.
export function nodeResourceControls(node, entry = null) {
  if (!node.id) return null;
  const exposed = entry && Array.isArray(entry.exposedResources) ? entry.exposedResources : [];
  if (exposed.length) {
    const slots = exposed.map((r, i) => (r && SLOT_TEXTS[r.resourceType]
      ? slotControls(node, r.resourceType, i, `${r.displayName || r.resourceId}: `,
        { resourceIndex: i, exposedResourceId: r.resourceId }, r.allowBrowseFile !== false) : null));
    return el('div', { 'data-role': 'exposed-resources' }, ...slots);
  }
  const type = nodeResourceType(node);
  if (!type) return null;
  // A blend amplifier playing a blend names the blend and its captures (blends.js).
  if (node.type === BLEND_AMP_TYPE && node.config && node.config.blendId) return null;
  if (type !== 'ir') return slotControls(node, type, 0, SLOT_TEXTS[type][0]);
  if (isReverbIrNode(node)) return slotControls(node, type, 0, 'IR: ');
  return el('div', {}, slotControls(node, type, 0, 'IR A: '), slotControls(node, type, 1, 'IR B: '));
}

// The resource slots of a node as a composite can expose them: type, index and caption.
export function resourceSlotsOf(node) {
  const type = nodeResourceType(node);
  if (!type) return [];
  if (type !== 'ir') return [{ resourceType: type, resourceIndex: 0, caption: SLOT_TEXTS[type][2] }];
  if (isReverbIrNode(node)) return [{ resourceType: type, resourceIndex: 0, caption: 'IR' }];
  return [{ resourceType: type, resourceIndex: 0, caption: 'IR A' }, { resourceType: type, resourceIndex: 1, caption: 'IR B' }];
}

// Slot 0 carries the plain names the rest of the page looks for; IR B its own ("…B"). A
// composite's slot sends `exposed` (its index and id) with each request.
function slotControls(node, type, index, caption, exposed = null, browsable = true) {
  const b = index > 0 ? 'B' : '';
  const select = el('select', { 'data-control': `resource${b}`, title: SLOT_TEXTS[type][2] });
  const label = el('span', { class: 'muted', 'data-role': `resource${b}` });
  const status = el('span', { class: 'muted', 'data-role': `resource${b}-status` });
  const slot = exposed || (index > 0 ? { resourceIndex: index } : {});
  const statusKey = index > 0 ? `${node.id}#${index}` : node.id;
  select.addEventListener('change', () => {
    if (select.value) send({ type: 'updateNodeResource', nodeId: node.id, resourceType: type, resourceId: select.value, ...slot });
  });
  const browse = !browsable ? null : el('button', { type: 'button', 'data-action': `browse-resource${b}`,
    onclick: () => {
      status.textContent = '';
      nodeStatus.delete(statusKey);
      send({ type: 'browseNodeResource', nodeId: node.id, resourceType: type, ...slot });
    } }, SLOT_TEXTS[type][1]);
  const kept = nodeStatus.get(statusKey);
  if (kept && kept.until > Date.now()) status.textContent = kept.text;
  const relink = el('span', { 'data-role': `resource${b}-relink` });
  const note = type === 'ir' ? el('span', { class: 'muted', 'data-role': `resource${b}-played` }) : null;
  const picker = { select, label, type, node, status, index, relink, slot, note };
  pickers.add(picker);
  fillPicker(picker);
  return el('div', { class: 'node-tools node-resource', [index > 0 ? 'data-node-resource-b' : 'data-node-resource']: type,
    'data-exposed-resource': exposed ? exposed.exposedResourceId : null },
    el('span', {}, caption), label, relink, select, browse, status, note);
}

function onNodeBrowseCancelled(message) {
  const index = Number.isInteger(message.resourceIndex) ? message.resourceIndex : 0;
  nodeStatus.set(index > 0 ? `${message.nodeId}#${index}` : message.nodeId, { text: 'No file chosen', until: Date.now() + STATUS_HOLD_MS });
  for (const picker of pickers) {
    if (picker.node.id === message.nodeId && picker.index === index && picker.select.isConnected) picker.status.textContent = 'No file chosen';
  }
}

// One import of files picked together (or a folder): each file's answer is kept until the
// last one came, then the status names every file refused and why, and every warning.
let batch = null;

async function importFiles(files) {
  const current = { pending: [], imported: [], refused: [], warned: [], skipped: 0 };
  const wanted = [];
  for (const file of files) {
    const kind = kindOfFile(file.name);
    if (!kind) {
      current.skipped += 1;
      continue;
    }
    if (file.size > MAX_FILE_BYTES) current.refused.push(`${file.name} refused: larger than 64 MiB`);
    else if (!file.size) current.refused.push(`${file.name} refused: the file is empty`);
    else wanted.push([file, kind]);
  }
  if (!wanted.length) {
    batch = null;
    if (current.refused.length) setStatus(current.refused.join('; '), true);
    else if (files.length) setStatus('No model or IR files among the chosen files', true);
    return;
  }
  batch = current;
  // Every file waits for its answer before the first is sent: an answer that comes while a
  // later file is still being read must not find the batch answered and close it.
  current.pending.push(...wanted.map(([file]) => file.name));
  setStatus(`Importing ${wanted.length} file${wanted.length === 1 ? '' : 's'}…`);
  for (const [file, kind] of wanted) {
    let data;
    try {
      data = await readAsBase64(file);
    } catch (e) {
      current.pending.splice(current.pending.indexOf(file.name), 1);
      current.refused.push(`${file.name} refused: it could not be read`);
      if (batch === current) batchAnswered();
      continue;
    }
    const name = file.name.replace(/\.[^.]*$/, '');
    send({ type: 'saveLocalLibraryResource', resourceType: kind, fileName: file.name, name, data });
  }
}

function batchAnswered() {
  if (!batch || batch.pending.length) return;
  const { imported, refused, warned, skipped } = batch;
  batch = null;
  const parts = [];
  if (imported.length) parts.push(imported.length === 1 ? `Imported ${imported[0]}` : `Imported ${imported.length} files: ${imported.join(', ')}`);
  parts.push(...refused, ...warned);
  if (skipped) parts.push(`${skipped} other file${skipped === 1 ? '' : 's'} skipped (not a model or IR)`);
  setStatus(parts.join('; '), refused.length > 0 || warned.length > 0);
}

// An import's answer, when it belongs to the batch: true when it was taken.
function batchImported(m) {
  if (!batch || !batch.pending.length || m.requestId) return false;
  const file = batch.pending.shift();
  batch.imported.push(m.name || file);
  if (m.warning) batch.warned.push(`${file} imported with a warning: ${m.warning}`);
  batchAnswered();
  return true;
}

function batchRefused(m) {
  if (!batch || m.requestId || typeof m.fileName !== 'string') return false;
  const at = batch.pending.indexOf(m.fileName);
  if (at < 0) return false;
  batch.pending.splice(at, 1);
  batch.refused.push(`${m.fileName} refused: ${m.detail || m.message}`);
  batchAnswered();
  return true;
}

// --- shared files: a model or IR someone shared, imported as a shared resource, and an
// installed tone-sharing pack removed, picked from the packs the native side lists in its
// settings (its presets, blends and resources go with it) ---
const SHARED_PREFIX = 'shared-';
let sharedCount = 0;

function sharedStatus(text, isError = false) {
  const status = $('shared-status');
  status.textContent = text;
  status.classList.toggle('failed', isError);
}

async function importShared(file) {
  const kind = kindOfFile(file.name);
  if (!kind) {
    sharedStatus(`${file.name}: not a model or an IR`, true);
    return;
  }
  if (file.size > MAX_FILE_BYTES) {
    sharedStatus(`${file.name}: larger than 64 MiB, not imported`, true);
    return;
  }
  // An empty file is sent as it is: the native side says what is missing.
  const data = file.size ? await readAsBase64(file) : '';
  sharedCount += 1;
  const stamp = `${Date.now().toString(36)}-${sharedCount}`;
  send({ type: 'importRemoteResource', requestId: `${SHARED_PREFIX}${stamp}`, resourceType: kind,
    resourceId: `shared-${stamp}`, name: file.name.replace(/\.[^.]*$/, ''), fileName: file.name, data,
    metadata: { sourceFileName: file.name } });
  sharedStatus(`Importing ${file.name}…`);
}

const PACKS_SETTING = 'toneSharing.installedPacks';
const packTitles = new Map(); // id -> title, of the packs last listed

function renderSharedPacks(packs) {
  const list = $('shared-pack-list');
  const chosen = list.value;
  clear(list);
  for (const pack of Array.isArray(packs) ? packs : []) {
    if (!pack || typeof pack.id !== 'string') continue;
    packTitles.set(pack.id, pack.title || pack.id);
    list.append(el('option', { value: pack.id }, pack.title || pack.id));
  }
  if (!list.options.length) list.append(el('option', { value: '' }, 'No installed packs'));
  if ([...list.options].some((o) => o.value === chosen)) list.value = chosen;
  list.disabled = !list.options[0].value;
  $('shared-pack-delete').disabled = list.disabled;
}

function initSharedFiles() {
  const ours = (m) => String(m.requestId || '').startsWith(SHARED_PREFIX);
  on('resourceImported', (m) => { if (ours(m)) sharedStatus(`Imported ${m.name || m.id} as a shared ${KINDS[m.resourceType] || m.resourceType}`); });
  on('resourceImportFailed', (m) => { if (ours(m)) sharedStatus(`${m.message}: ${m.detail || ''}`, true); });
  on('state', (state) => {
    if (state.appSettings && typeof state.appSettings === 'object') renderSharedPacks(state.appSettings[PACKS_SETTING]);
  });
  on('appSettingChanged', (m) => { if (m.key === PACKS_SETTING) renderSharedPacks(m.value); });
  on('installedPresetArchiveDeleted', (m) => {
    const n = Array.isArray(m.presetIds) ? m.presetIds.length : 0;
    sharedStatus(`Deleted the pack ${packTitles.get(m.id) || m.id}: ${n} preset${n === 1 ? '' : 's'}`);
  });
  on('error', (m) => {
    if (m.message === 'Not installed' || m.message === 'Cannot remove the pack') {
      sharedStatus(`Pack not deleted: ${m.detail || m.message}`, true);
    }
  });
  $('shared-import-file').addEventListener('change', async () => {
    const input = $('shared-import-file');
    for (const file of [...input.files]) await importShared(file);
    input.value = '';
  });
  renderSharedPacks([]);
  $('shared-pack-form').addEventListener('submit', async (e) => {
    e.preventDefault();
    const id = $('shared-pack-list').value;
    if (!id) return;
    const name = $('shared-pack-list').selectedOptions[0]?.textContent || id;
    if (!await askFirst({ title: 'Remove pack', yes: 'Remove the pack',
      text: `Remove the pack “${name}” and its presets you have not edited?` })) return;
    sharedStatus(`Deleting the pack ${name}…`);
    send({ type: 'deleteInstalledPresetArchive', id });
  });
}

// --- the folder browser: listings and details come from the native folder scanner ---
let folder = null; // the last listing shown
let detailsSeen = 0;

function summary(metadata) {
  if (!metadata) return '';
  if (metadata.durationSec) return `${metadata.sampleRate || '?'} Hz · ${metadata.channels || '?'} ch · ${metadata.durationSec} s`;
  return [metadata.architecture, metadata.gearMake, metadata.gearModel].filter(Boolean).join(' · ');
}

function listFolder(path) {
  send({ type: 'listResourceFolder', path });
}

function renderFolder(listing) {
  folder = listing;
  detailsSeen = 0;
  $('folder-path').value = listing.path;
  const list = clear($('folder-list'));
  if (listing.parent) {
    list.append(el('li', {}, el('button', { type: 'button', 'data-action': 'up', onclick: () => listFolder(listing.parent) }, '..')));
  }
  for (const d of listing.dirs || []) {
    list.append(el('li', { 'data-dir': d.path },
      el('button', { type: 'button', 'data-action': 'open', onclick: () => listFolder(d.path) }, `${d.name}/`)));
  }
  for (const f of listing.files || []) {
    list.append(el('li', { 'data-file': f.path },
      el('span', { class: 'kind' }, KINDS[f.resourceType] || f.resourceType),
      el('strong', {}, f.name),
      el('span', { class: 'muted', 'data-role': 'details' }, '…'),
      f.alreadyInLibrary ? el('span', { class: 'muted', 'data-role': 'in-library' }, 'in library')
        : el('button', { type: 'button', 'data-action': 'add',
          onclick: () => send({ type: 'saveLocalLibraryResource', resourceType: f.resourceType, filePath: f.path }) }, 'Add')));
  }
  const count = (listing.files || []).length;
  $('folder-status').textContent = `${count} files${listing.truncated ? ' (first 5000 entries)' : ''}` +
    (listing.metadataPending ? ' · reading details…' : '');
}

function onFolderDetails(message) {
  if (!folder || message.path !== folder.path) return;
  for (const item of message.items || []) {
    const row = [...$('folder-list').children].find((li) => li.getAttribute('data-file') === item.path);
    if (row) row.querySelector('[data-role="details"]').textContent = summary(item.metadata);
    detailsSeen += 1;
  }
  const count = (folder.files || []).length;
  $('folder-status').textContent = `${count} files${folder.truncated ? ' (first 5000 entries)' : ''}` +
    (detailsSeen < count ? ` · details ${detailsSeen} of ${count}` : ' · details read');
}

// --- previews: a file tried in one node's slot, a preset file tried before it is kept, and
// the library export. What the page shows is what came back: the slot from "state", the
// saved path or the failure from the native replies, refusals as "error" messages. ---
const LIBRARY_EXPORT_PREFIX = 'library-export-';
let previewNodes = [];
let previewCount = 0;
let pendingExport = null;
let exportSkipped = 0;

function slotText(node) {
  const r = node && Array.isArray(node.resources) ? node.resources[0] : null;
  if (!r) return 'no resource';
  const file = String(r.filePath || '').split('/').pop();
  const kind = SLOT_TEXTS[r.resourceType] ? SLOT_TEXTS[r.resourceType][2] : 'Resource';
  const record = r.resourceId && [...records, ...pickerOnlyRecords].find((x) => x.id === r.resourceId && (!r.resourceType || x.type === r.resourceType));
  const name = record ? record.name || record.id : file || r.resourceId || (r.embeddedId ? `embedded ${r.embeddedId}` : 'none');
  return `${kind}: ${name}`;
}

function renderPreviewNodes(preset, sceneId) {
  if (!preset) return;
  const scenes = Array.isArray(preset.scenes) ? preset.scenes : [];
  const scene = scenes.find((s) => s && s.id === sceneId) || scenes[0];
  const graph = (scene && scene.graph) || preset.graph || {};
  previewNodes = (Array.isArray(graph.nodes) ? graph.nodes : []).filter((n) => n && typeof n.id === 'string' &&
    n.type !== 'input' && n.type !== 'output' && n.id !== '__input__' && n.id !== '__output__');
  const select = $('preview-node');
  const chosen = select.value;
  clear(select);
  // By pedal name; two pedals of one name are told apart by their place in the chain.
  const names = previewNodes.map(pedalName);
  previewNodes.forEach((n, i) => {
    const same = names.filter((x) => x === names[i]).length > 1;
    const text = same ? `${names[i]} (${names.slice(0, i + 1).filter((x) => x === names[i]).length})` : names[i];
    select.append(el('option', { value: n.id }, text));
  });
  if (previewNodes.some((n) => n.id === chosen)) select.value = chosen;
  showPreviewSlot();
}

function showPreviewSlot() {
  const node = previewNodes.find((n) => n.id === $('preview-node').value);
  $('preview-slot').textContent = node ? slotText(node) : '';
}

async function previewFile(file) {
  const kind = kindOfFile(file.name);
  const nodeId = $('preview-node').value;
  if (!kind || !nodeId) {
    setStatus(!nodeId ? 'Choose a node to preview in' : `${file.name}: not a model or IR file`, true);
    return;
  }
  if (file.size > MAX_FILE_BYTES) {
    setStatus(`${file.name}: larger than 64 MiB, not previewed`, true);
    return;
  }
  const data = await readAsBase64(file);
  send({ type: 'previewRemoteResource', resourceType: kind, tempResourceId: `${file.name}-${++previewCount}`,
    nodeId, resourceIndex: 0, data });
}

async function previewPresetFile(file) {
  let parsed;
  try {
    parsed = JSON.parse(await file.text());
  } catch (e) {
    setStatus(`${file.name}: not a preset file`, true);
    return;
  }
  // A bare preset document, or {"preset", "resources"} as a shared tone carries it.
  const preset = parsed && parsed.preset && typeof parsed.preset === 'object' ? parsed.preset : parsed;
  const resources = parsed && Array.isArray(parsed.resources) ? parsed.resources : [];
  send({ type: 'previewPreset', preset, resources });
}

function startLibraryExport() {
  if (!records.length) {
    setStatus('The library is empty: nothing to export', true);
    return;
  }
  pendingExport = { waiting: new Map(), files: [], missing: [] };
  records.forEach((r, i) => {
    const requestId = `${LIBRARY_EXPORT_PREFIX}${++exportCount}-${i}`;
    pendingExport.waiting.set(requestId, r);
    send({ type: 'requestResourceData', requestId, resourceType: r.type, resourceId: r.id });
  });
  setStatus(`Exporting ${records.length} resources…`);
}

function onExportData(message, ok) {
  if (!pendingExport || !pendingExport.waiting.has(message.requestId)) return;
  const record = pendingExport.waiting.get(message.requestId);
  pendingExport.waiting.delete(message.requestId);
  if (ok) pendingExport.files.push({ record, fileName: message.fileName, bytes: fromBase64(message.data) });
  else pendingExport.missing.push(record.id);
  if (pendingExport.waiting.size) return;
  const { files, missing } = pendingExport;
  pendingExport = null;
  try {
    saveLibraryExport(files, missing);
  } catch (e) {
    // Too large for this page's memory, for example: said, not left at "Exporting…".
    setStatus(`Library export failed: ${e && e.message ? e.message : e}`, true);
  }
}

// One bridge message carries at most 96 MiB: a larger archive goes in parts of 32 MiB
// (about 43 MiB as Base64), which the native side joins before it asks where to save.
const LIBRARY_EXPORT_PART_BYTES = 32 * 1024 * 1024;

function saveLibraryExport(files, missing) {
  if (!files.length) {
    setStatus(`Library export failed: none of the ${missing.length} resources could be read`, true);
    return;
  }
  const used = new Set();
  const entries = [];
  const index = files.map(({ record, fileName, bytes }) => {
    let name = `resources/${record.type}/${fileName}`;
    for (let n = 2; used.has(name); n += 1) name = `resources/${record.type}/${n}-${fileName}`;
    used.add(name);
    entries.push({ name, bytes });
    return { ...record, file: name };
  });
  entries.unshift({ name: 'library.json', bytes: new TextEncoder().encode(JSON.stringify({ resources: index }, null, 2)) });
  const zip = storedZip(entries);
  const fileName = 'library.quillvane-library.zip';
  exportSkipped = missing.length;
  setStatus(`Saving the library export (${formatSize(zip.length)})…`);
  if (zip.length <= LIBRARY_EXPORT_PART_BYTES) {
    send({ type: 'saveLibraryArchive', fileName, data: toBase64(zip) });
    return;
  }
  const exportId = `${LIBRARY_EXPORT_PREFIX}${++exportCount}`;
  const count = Math.ceil(zip.length / LIBRARY_EXPORT_PART_BYTES);
  for (let index = 0; index < count; index += 1) {
    const part = zip.subarray(index * LIBRARY_EXPORT_PART_BYTES, (index + 1) * LIBRARY_EXPORT_PART_BYTES);
    send({ type: 'saveLibraryArchivePart', exportId, index, count, fileName, data: toBase64(part) });
  }
}

function formatSize(bytes) {
  return bytes >= 1024 * 1024 ? `${(bytes / (1024 * 1024)).toFixed(1)} MiB` : `${Math.ceil(bytes / 1024)} KiB`;
}

function initPreviews() {
  on('state', (state) => renderPreviewNodes(state.preset, state.activeSceneId));
  on('presetLoaded', (message) => renderPreviewNodes(message.preset, message.sceneId));
  $('preview-node').addEventListener('change', showPreviewSlot);
  $('preview-file').addEventListener('change', async () => {
    const input = $('preview-file');
    if (input.files.length) await previewFile(input.files[0]);
    input.value = '';
  });
  $('preview-stop').addEventListener('click', () => send({ type: 'cancelPreviewResource', restoreOriginal: true }));
  $('preview-preset-file').addEventListener('change', async () => {
    const input = $('preview-preset-file');
    if (input.files.length) await previewPresetFile(input.files[0]);
    input.value = '';
  });
  $('library-export').addEventListener('click', startLibraryExport);
  on('resourceData', (m) => onExportData(m, true));
  on('resourceDataFailed', (m) => onExportData(m, false));
  on('libraryExportSaved', (m) => setStatus(`Library exported to ${m.path}` +
    (exportSkipped ? ` (${exportSkipped} resource${exportSkipped === 1 ? '' : 's'} could not be read and ${exportSkipped === 1 ? 'was' : 'were'} left out)` : '')));
  on('libraryExportFailed', (m) => setStatus(`Library export failed: ${m.message}`, true));
}

export function initLibrary() {
  initPreviews();
  initSharedFiles();
  on('resourceFolderListing', renderFolder);
  on('resourceFolderMetadata', onFolderDetails);
  on('resourceFolderListingFailed', (m) => { $('folder-status').textContent = m.path ? `${m.message}: ${m.path}` : m.message; });
  on('resourceImported', () => { if (folder) listFolder(folder.path); });
  $('folder-form').addEventListener('submit', (e) => {
    e.preventDefault();
    listFolder($('folder-path').value.trim());
  });
  on('resourceLibrary', onLibrary);
  on('appSettingChanged', (m) => {
    if (m.key !== FAVORITES_KEY) return;
    setFavorites(m.value);
    renderList();
    refreshPickers();
  });
  on('state', (state) => {
    const settings = state && state.appSettings;
    if (settings && typeof settings === 'object' && FAVORITES_KEY in settings) {
      setFavorites(settings[FAVORITES_KEY]);
      renderList();
    }
  });
  on('modelLoaded', (m) => setStatus(`Model loaded: ${m.path}`));
  on('irLoaded', (m) => setStatus(`IR loaded: ${m.path}`));
  on('nodeResourceBrowseCancelled', onNodeBrowseCancelled);
  on('resourceFolderPicked', (m) => {
    if (!m.success) {
      $('folder-status').textContent = 'No folder chosen';
      return;
    }
    $('folder-path').value = m.path;
    listFolder(m.path);
  });
  $('library-favorites').addEventListener('change', renderList);
  $('library-load-model').addEventListener('click', () => send({ type: 'browseModel' }));
  $('library-load-ir').addEventListener('click', () => send({ type: 'browseIR' }));
  $('folder-pick').addEventListener('click', () => send({ type: 'browseResourceFolder' }));
  on('resourceImported', (m) => {
    const key = `${m.resourceType}:${m.id}`;
    if (relinking.has(key)) {
      setStatus(`Relinked ${m.name || m.id} to ${relinking.get(key)}${m.warning ? `, with a warning: ${m.warning}` : ''}`, !!m.warning);
      relinking.delete(key);
      return;
    }
    // An update answers as an import does.
    if (savingEdit && savingEdit === `${m.resourceType}:${m.id}`) {
      savingEdit = '';
      editing = '';
      setStatus(`Saved ${m.name || m.id}`);
      renderList();
      return;
    }
    if (batchImported(m)) return;
    setStatus(m.warning ? `Imported ${m.name || m.id} with a warning: ${m.warning}` : `Imported ${m.name || m.id}`, !!m.warning);
  });
  on('error', (m) => {
    if (m.message !== 'Resource update failed' || !relinking.size) return;
    relinking.clear();
    setStatus(`Relink failed: ${m.detail || m.message}`, true);
  });
  on('state', (state) => onMissingResources(state && state.missingResources, state && state.unplayableResources));
  $('library-cleanup').addEventListener('click', cleanup);
  $('library-cleanup').addEventListener('blur', () => {
    confirmingCleanup = false;
    $('library-cleanup').textContent = 'Remove unused…';
    $('library-cleanup').classList.remove('danger');
  });
  on('resourceImportFailed', (m) => {
    if (batchRefused(m)) return;
    setStatus(m.fileName ? `${m.fileName} refused: ${m.detail || m.message}` : `${m.message}: ${m.detail || ''}`, true);
  });
  on('resourceData', saveResourceData);
  on('resourceDataFailed', (m) => setStatus(`Export failed: ${m.message}`, true));
  on('resourceRemoved', (m) => setStatus(`Deleted ${knownName(m.resourceType, m.id)}`));
  on('resourceDeleteFailed', (m) => setStatus(m.message === 'Resource is in use'
    ? `${knownName(m.resourceType, m.id)} is not deleted: ${m.detail}` : `${m.message}: ${m.detail || ''}`, true));
  on('resourceUsageInfo', (m) => setStatus(m.inUse ? `${knownName(m.resourceType, m.id)}: ${m.detail}`
    : `${knownName(m.resourceType, m.id)} is not used`));
  on('resourceCleanupResult', (m) => setStatus(`Cleanup: ${m.removed} removed, ${m.skippedUsed} in use, ${m.skipped} skipped`));
  for (const id of ['library-kind', 'library-category']) $(id).addEventListener('change', () => { renderCategories(); renderList(); });
  $('library-search').addEventListener('input', renderList);
  for (const id of ['library-file', 'library-folder']) {
    const input = $(id);
    input.addEventListener('change', async () => {
      await importFiles([...input.files]);
      input.value = '';
    });
  }
  send({ type: 'requestResourceLibrary' });
}
