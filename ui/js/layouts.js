// Effect layouts: control skins for one effect type (or one model blend of it). The
// native side keeps the layouts, their index and their images and sends the whole library
// ("layoutLibraryLoaded") after every change; this panel lists the layouts of the chosen
// type, marks its default, saves a layout (a name and a background image, chosen through
// the native chooser or uploaded from a file), makes one the default by saving it again,
// deletes one, shows the layout images and exports a layout bundle as a zip the page builds.
// A pedalboard node whose effect type has a default layout with a background image shows
// that image behind its controls.

import { on, send } from './messages.js';
import { $, el, clear, readAsBase64 } from './dom.js';
import { storedZip, toBase64 } from './zip.js';

// The native side refuses larger uploads; saying so here spares sending them.
const MAX_IMAGE_BYTES = 16 * 1024 * 1024;
const IMAGE_TYPES = ['.png', '.jpg', '.jpeg', '.gif', '.webp', '.svg'];

let library = { byEffectType: {}, defaults: {} };
let catalogue = [];
const images = new Map(); // image id -> {fileName, dataUrl}
let editingId = '';       // the layout the form saves; made up front so images can go into its folder
let background = '';      // the background image id of the edited layout

function status(text, failed = false) {
  const line = $('layout-status');
  line.textContent = text;
  line.classList.toggle('failed', failed);
}

function newLayoutId() {
  return crypto.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

function effectType() { return $('layout-effect-type').value; }
function blendId() { return $('layout-blend-id').value.trim(); }
function lookupKey() { return blendId() ? `${effectType()}::${blendId()}` : effectType(); }
function entries() {
  const list = library.byEffectType && library.byEffectType[lookupKey()];
  return Array.isArray(list) ? list.filter((e) => e && typeof e.layoutId === 'string') : [];
}
function layoutName(entry) {
  return (entry.layout && typeof entry.layout.name === 'string' && entry.layout.name) || entry.layoutId;
}
function backgroundOf(layout) {
  return layout && layout.background && typeof layout.background.imageId === 'string' ? layout.background.imageId : '';
}

// --- the bundle: a zip of "layout.json" and the images it uses ---
function dataUrlBytes(dataUrl) {
  const text = atob(String(dataUrl).replace(/^data:[^,]*,/, ''));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
  return bytes;
}

function exportLayout(entry) {
  const files = [{ name: 'layout.json', bytes: new TextEncoder().encode(JSON.stringify(entry.layout, null, 2)) }];
  const imageId = backgroundOf(entry.layout);
  const image = imageId && images.get(imageId);
  if (image) files.push({ name: `images/${image.fileName}`, bytes: dataUrlBytes(image.dataUrl) });
  const fileName = `${layoutName(entry).replace(/[^A-Za-z0-9 _.-]+/g, '_')}.vexolayout.zip`;
  send({ type: 'exportEffectLayout', data: toBase64(storedZip(files)), fileName });
  status(`Exporting "${layoutName(entry)}"…`);
}

// --- the list of the chosen key ---
function saveLayout(layoutId, layout) {
  send({ type: 'saveEffectLayout', effectType: effectType(), blendId: blendId(), layoutId, layout });
}

function renderList() {
  const list = clear($('layout-list'));
  for (const entry of entries()) {
    const factory = entry.isFactory === true;
    const isDefault = entry.isDefault === true;
    list.append(el('li', { 'data-layout-id': entry.layoutId, 'data-default': isDefault ? 'true' : 'false' },
      el('span', { 'data-role': 'name' }, layoutName(entry)),
      el('span', { class: 'muted' }, `${isDefault ? ' · default' : ''}${factory ? ' · factory' : ''}`
        + (backgroundOf(entry.layout) ? ` · ${backgroundOf(entry.layout)}` : '')),
      el('button', { type: 'button', 'data-action': 'edit-layout', disabled: factory,
        onclick: () => editLayout(entry) }, 'Edit'),
      el('button', { type: 'button', 'data-action': 'default-layout', disabled: factory || isDefault,
        onclick: () => { saveLayout(entry.layoutId, entry.layout); status(`Making "${layoutName(entry)}" the default…`); } },
      'Make default'),
      el('button', { type: 'button', 'data-action': 'export-layout', onclick: () => exportLayout(entry) }, 'Export'),
      el('button', { type: 'button', 'data-action': 'delete-layout', disabled: factory,
        onclick: () => {
          if (entry.layoutId === editingId) resetForm();
          send({ type: 'deleteLayout', effectType: effectType(), layoutId: entry.layoutId });
        } }, 'Delete')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, effectType() ? 'No layouts for this effect yet' : 'Choose an effect'));
}

function renderImages() {
  const list = clear($('layout-images'));
  for (const [imageId, image] of images) {
    list.append(el('li', { 'data-image-id': imageId, title: image.fileName },
      el('img', { src: image.dataUrl, alt: imageId, width: 48, height: 48 }),
      el('button', { type: 'button', 'data-action': 'use-image', onclick: () => setBackground(imageId) }, imageId)));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No layout images'));
}

function setBackground(imageId) {
  background = imageId;
  $('layout-background').textContent = imageId || 'No background image';
  $('layout-background').setAttribute('data-image-id', imageId);
}

// --- pedalboard nodes drawn on their type's default layout ---
function defaultBackground(type) {
  const id = library.defaults && library.defaults[type];
  const list = library.byEffectType && library.byEffectType[type];
  const entry = id && Array.isArray(list) ? list.find((e) => e && e.layoutId === id) : null;
  return entry ? backgroundOf(entry.layout) : '';
}

function paintNode(item) {
  const imageId = defaultBackground(item.getAttribute('data-layout-type') || '');
  const image = imageId && images.get(imageId);
  item.classList.toggle('has-layout', Boolean(image));
  item.setAttribute('data-layout-image', image ? imageId : '');
  item.style.backgroundImage = image ? `linear-gradient(var(--layout-veil), var(--layout-veil)), url("${image.dataUrl}")` : '';
}

function repaintNodes() {
  for (const item of document.querySelectorAll('#chain li[data-layout-type]')) paintNode(item);
}

// The pedalboard hands each node item over with its effect type (canonical id).
export function layoutNodeBackground(item, type) {
  item.setAttribute('data-layout-type', type || '');
  paintNode(item);
}

// Asks for the images once a default background is not known yet.
function fetchMissingBackgrounds() {
  const keys = Object.keys((library && library.defaults) || {});
  if (keys.some((key) => { const id = defaultBackground(key); return id && !images.has(id); })) {
    send({ type: 'requestLayoutImages' });
  }
}

// --- the form ---
function resetForm() {
  editingId = newLayoutId();
  $('layout-name').value = '';
  setBackground('');
  $('layout-form-title').textContent = 'New layout';
}

function editLayout(entry) {
  editingId = entry.layoutId;
  $('layout-name').value = layoutName(entry);
  setBackground(backgroundOf(entry.layout));
  $('layout-form-title').textContent = `Editing "${layoutName(entry)}"`;
}

function saveForm(event) {
  event.preventDefault();
  const name = $('layout-name').value.trim();
  if (!effectType()) { status('Choose an effect first', true); return; }
  if (!name) { status('Give the layout a name', true); return; }
  const layout = { name, layoutId: editingId };
  if (background) layout.background = { imageId: background };
  // The native side reads image backgrounds from "backgrounds" and copies their files.
  if (background) layout.backgrounds = [{ type: 'image', value: background }];
  saveLayout(editingId, layout);
  status(`Saving "${name}"…`);
}

function imageExtension(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot).toLowerCase();
}

async function uploadImage(file) {
  const extension = imageExtension(file.name);
  if (!IMAGE_TYPES.includes(extension)) { status('Layouts take PNG, JPEG, GIF, WebP or SVG images', true); return; }
  if (file.size > MAX_IMAGE_BYTES) { status('The image is larger than 16 MB', true); return; }
  const stem = file.name.slice(0, file.name.length - extension.length).replace(/[^A-Za-z0-9_-]+/g, '_') || 'image';
  const imageId = `${stem}_${Date.now()}`;
  const data = await readAsBase64(file);
  send({ type: 'saveLayoutImage', layoutId: editingId, imageId, fileName: `${imageId}${extension}`, data });
  // Nothing comes back on success: the image list that follows shows it, a refusal comes first.
  setBackground(imageId);
  status(`Uploaded ${file.name}`);
  send({ type: 'requestLayoutImages' });
}

function fillEffectTypes() {
  const select = $('layout-effect-type');
  const picked = select.value;
  clear(select);
  select.append(el('option', { value: '' }, 'Effect…'));
  for (const entry of catalogue) select.append(el('option', { value: entry.type }, entry.name || entry.type));
  select.value = catalogue.some((e) => e.type === picked) ? picked : '';
}

export function initLayouts() {
  on('effectCatalog', (message) => {
    catalogue = (Array.isArray(message.catalog) ? message.catalog : []).filter((e) => e && typeof e.type === 'string');
    fillEffectTypes();
  });
  on('layoutLibraryLoaded', (message) => {
    const next = message.layoutLibrary;
    library = next && typeof next === 'object' && !Array.isArray(next) ? next : { byEffectType: {}, defaults: {} };
    renderList();
    repaintNodes();
    fetchMissingBackgrounds();
  });
  on('layoutSaved', (message) => {
    const name = message.layout && message.layout.name ? message.layout.name : message.layoutId;
    status(`Saved "${name}" as the default of ${message.lookupKey}`);
    editingId = message.layoutId;
    $('layout-form-title').textContent = `Editing "${name}"`;
    // A saved layout's folder is listed now, so its images join the list.
    send({ type: 'requestLayoutImages' });
  });
  on('layoutSaveFailed', (message) => status(`Layout save failed: ${message.message}`, true));
  on('layoutExportSaved', (message) => status(`Layout exported to ${message.path}`));
  on('layoutExportFailed', (message) => status(`Layout export failed: ${message.message}`, true));
  on('layoutImagesLoaded', (message) => {
    images.clear();
    for (const image of Array.isArray(message.images) ? message.images : []) {
      if (image && typeof image.imageId === 'string') images.set(image.imageId, image);
    }
    renderImages();
    repaintNodes();
  });
  on('layoutImageSelected', (message) => {
    if (typeof message.imageId !== 'string') return;
    images.set(message.imageId, { imageId: message.imageId, fileName: message.fileName, dataUrl: message.dataUrl });
    setBackground(message.imageId);
    renderImages();
    repaintNodes();
    status(`Chose ${message.fileName}`);
  });
  on('error', (message) => {
    if (message.message !== 'Image import failed' && message.message !== 'Delete layout failed') return;
    status(`${message.message}: ${message.detail || ''}`, true);
    if (message.message === 'Image import failed') setBackground('');
  });
  $('layout-effect-type').addEventListener('change', () => { resetForm(); renderList(); });
  $('layout-blend-id').addEventListener('change', () => { resetForm(); renderList(); });
  $('layout-form').addEventListener('submit', saveForm);
  $('layout-new').addEventListener('click', resetForm);
  $('layout-browse-image').addEventListener('click', () => {
    send({ type: 'browseLayoutImage', layoutId: editingId, purpose: 'background', layerIndex: 0, paramKey: '' });
  });
  $('layout-image-file').addEventListener('change', (event) => {
    const file = event.target.files && event.target.files[0];
    event.target.value = '';
    if (file) uploadImage(file).catch((e) => status(`Upload failed: ${e.message || e}`, true));
  });
  $('layout-show-images').addEventListener('click', () => send({ type: 'requestLayoutImages' }));
  fillEffectTypes();
  resetForm();
  renderList();
  renderImages();
}
