// The resource library: models and impulse responses the native side lists in
// "resourceLibrary", filtered by kind, category and search text; import from files or a
// folder (sent as data, stored by the native side), usage, export and delete per resource; a
// folder browser over the native folder scanner whose files are added where they lie.
// Every row and every status line comes from a native message.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

const KINDS = { nam: 'Model', ir: 'IR' };
const MODEL_ENDINGS = ['.nam', '.json'];
const IR_ENDINGS = ['.wav', '.aif', '.aiff'];
// Larger files are refused by the native side anyway; they are not read into the page.
const MAX_FILE_BYTES = 64 * 1024 * 1024;

let records = [];
let exportCount = 0;

// The bytes the native side sent, saved by the browser under the file's own name.
function saveResourceData(message) {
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

function renderCategories() {
  const select = $('library-category');
  const chosen = select.value;
  const kind = $('library-kind').value;
  const categories = [...new Set(records.filter((r) => !kind || r.type === kind).map((r) => r.category || ''))].sort();
  clear(select).append(el('option', { value: '' }, 'All categories'));
  for (const c of categories) select.append(el('option', { value: c }, c || '(none)'));
  select.value = categories.includes(chosen) ? chosen : '';
}

function renderList() {
  const list = clear($('library-list'));
  const kind = $('library-kind').value;
  const category = $('library-category').value;
  const search = $('library-search').value.trim().toLowerCase();
  const shown = records.filter((r) => (!kind || r.type === kind) && (!category || r.category === category) &&
    (!search || `${r.name} ${r.id} ${(r.tags || []).join(' ')}`.toLowerCase().includes(search)));
  for (const r of shown) {
    list.append(el('li', { 'data-resource-type': r.type, 'data-resource-id': r.id },
      el('span', { class: 'kind' }, KINDS[r.type] || r.type),
      el('strong', { 'data-role': 'name' }, r.name || r.id),
      el('span', { class: 'muted', 'data-role': 'category' }, r.category || ''),
      r.fileMissing ? el('span', { class: 'missing', 'data-role': 'missing' }, 'file missing') : null,
      el('button', { type: 'button', 'data-action': 'usage',
        onclick: () => send({ type: 'queryResourceUsage', resourceType: r.type, resourceId: r.id }) }, 'Usage'),
      el('button', { type: 'button', 'data-action': 'export',
        onclick: () => send({ type: 'requestResourceData', requestId: `export-${++exportCount}`, resourceType: r.type, resourceId: r.id }) },
      'Export'),
      el('button', { type: 'button', 'data-action': 'delete',
        onclick: () => send({ type: 'deleteLibraryResource', resourceType: r.type, resourceId: r.id }) }, 'Delete')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, records.length ? 'Nothing matches' : 'The library is empty'));
  $('library-count').textContent = `${shown.length} of ${records.length}`;
}

function onLibrary(message) {
  const library = message.resourceLibrary || {};
  records = [];
  for (const [type, entries] of Object.entries(library)) {
    if (!Array.isArray(entries) || !(type in KINDS)) continue;
    for (const entry of entries) if (entry && typeof entry.id === 'string') records.push({ ...entry, type });
  }
  renderCategories();
  renderList();
}

function readAsBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

async function importFiles(files) {
  let sent = 0;
  for (const file of files) {
    const kind = kindOfFile(file.name);
    if (!kind) continue;
    if (file.size > MAX_FILE_BYTES) {
      setStatus(`${file.name}: larger than 64 MiB, not imported`, true);
      continue;
    }
    const data = await readAsBase64(file);
    const name = file.name.replace(/\.[^.]*$/, '');
    send({ type: 'saveLocalLibraryResource', resourceType: kind, fileName: file.name, name, data });
    sent += 1;
  }
  if (sent === 0 && files.length) setStatus('No model or IR files among the chosen files', true);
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

export function initLibrary() {
  on('resourceFolderListing', renderFolder);
  on('resourceFolderMetadata', onFolderDetails);
  on('resourceFolderListingFailed', (m) => { $('folder-status').textContent = m.path ? `${m.message}: ${m.path}` : m.message; });
  on('resourceImported', () => { if (folder) listFolder(folder.path); });
  $('folder-form').addEventListener('submit', (e) => {
    e.preventDefault();
    listFolder($('folder-path').value.trim());
  });
  on('resourceLibrary', onLibrary);
  on('resourceImported', (m) => setStatus(`Imported ${m.name || m.id}`));
  on('resourceImportFailed', (m) => setStatus(`${m.message}: ${m.detail || ''}`, true));
  on('resourceData', saveResourceData);
  on('resourceDataFailed', (m) => setStatus(`Export failed: ${m.message}`, true));
  on('resourceRemoved', (m) => setStatus(`Deleted ${m.id}`));
  on('resourceDeleteFailed', (m) => setStatus(`${m.message}: ${m.detail || ''}`, true));
  on('resourceUsageInfo', (m) => setStatus(m.inUse ? m.detail : `${m.id} is not used`));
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
