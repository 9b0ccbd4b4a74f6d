// The preset browser: the library list with search, folders, favourites and ratings, and
// load, save, save as, delete, import and export. Everything shown is the last answer
// of the native side; after a change the page asks again instead of guessing.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { measureLevelControl } from './presetlevel.js';
import { afterUnsavedChanges, setPresetSaver } from './unsaved.js';
import { askPresetName, nameTaken, offeredName } from './presetnames.js';
import { askFirst } from './ask.js';
import { afterLineUpKept } from './multirig.js';

const ALL = '__all__';
const FAVORITES = '__favorites__';
const RECENTS = '__recents__';
// A plain save overwrites these in place: the user's own, and an open archive session's
// (it stays in the session). Only the user's own can be deleted.
const SAVED_IN_PLACE = ['user', 'session'];
// The name a new preset starts with.
const UNNAMED = 'New Preset';

const view = {
  presets: [],
  favorites: [],
  recents: [],
  dirty: false,
  ratings: {},
  folders: [],
  activeFolderId: ALL,
  current: null, // the working preset as the native side last described it
  exportRequest: 0,
  selected: new Set(), // ids ticked for an archive export
};

// The ticked presets still in the list, in list order.
export function selectedPresetIds() {
  return view.presets.filter((p) => p && view.selected.has(p.id)).map((p) => p.id);
}

export function currentPresetId() {
  return view.current && typeof view.current.id === 'string' ? view.current.id : '';
}

function folderPresetIds(id) {
  const stack = [...view.folders];
  while (stack.length) {
    const f = stack.pop();
    if (!f || typeof f !== 'object') continue;
    if (f.id === id) return Array.isArray(f.presetIds) ? f.presetIds : [];
    if (Array.isArray(f.children)) stack.push(...f.children);
  }
  return [];
}

function visiblePresets() {
  const query = $('preset-search').value.trim().toLowerCase();
  const folder = $('preset-folder').value;
  let ids = null;
  if (folder === FAVORITES) ids = view.favorites;
  else if (folder === RECENTS) ids = view.recents;
  else if (folder && folder !== ALL) ids = folderPresetIds(folder);
  const matches = (p) => p && typeof p.id === 'string' &&
    (!query || `${p.name || ''} ${p.category || ''}`.toLowerCase().includes(query));
  // Recently played keeps the native side's order, latest first; presets since deleted drop out.
  if (folder === RECENTS) return ids.map((id) => view.presets.find((p) => p && p.id === id)).filter(matches);
  return view.presets.filter((p) => matches(p) && (!ids || ids.includes(p.id)));
}

function ratingControl(p) {
  const select = el('select', { 'data-control': 'rating', title: 'Rating', 'aria-label': `Rating of ${p.name || 'Untitled'}`,
    onchange: () => send({ type: 'setPresetRating', presetId: p.id, rating: Number(select.value) }) });
  for (let r = 0; r <= 5; r += 1) select.append(el('option', { value: r }, r === 0 ? '–' : '★'.repeat(r)));
  select.value = String(Number.isInteger(view.ratings[p.id]) ? view.ratings[p.id] : 0);
  return select;
}

// A pick from the list asks first about the mixer line-up it would leave, then about
// unsaved changes.
const afterPick = (step, what, presetId) =>
  afterLineUpKept(() => afterUnsavedChanges(step, what, presetId), what, presetId);

function renderList() {
  const list = clear($('preset-list'));
  for (const p of visiblePresets()) {
    const favorite = view.favorites.includes(p.id);
    const current = view.current && view.current.id === p.id;
    const pick = el('input', { type: 'checkbox', 'data-control': 'select', title: 'Select for an archive export',
      'aria-label': `Select ${p.name || 'Untitled'} for an archive export`,
      onchange: () => { if (pick.checked) view.selected.add(p.id); else view.selected.delete(p.id); } });
    pick.checked = view.selected.has(p.id);
    list.append(el('li', { 'data-preset-id': p.id, class: current ? 'current' : '' },
      pick,
      el('button', { type: 'button', 'data-control': 'favorite', 'aria-pressed': favorite ? 'true' : 'false',
        title: favorite ? 'Remove from favourites' : 'Add to favourites', 'aria-label': `Favourite: ${p.name || 'Untitled'}`,
        onclick: () => send({ type: 'setPresetFavorite', presetId: p.id, favorite: !favorite }) }, favorite ? '♥' : '♡'),
      el('span', { 'data-role': 'name' }, p.name || p.id),
      p.source ? el('span', { class: 'muted' }, ` · ${p.source}`) : null,
      ratingControl(p),
      el('button', { type: 'button', 'data-control': 'load', 'aria-label': `Load ${p.name || p.id}`,
        onclick: () => afterPick(() => send({ type: 'loadPreset', presetId: p.id }), `Loading “${p.name || p.id}”`, p.id) },
      'Load'),
      el('button', { type: 'button', 'data-control': 'add', onclick: () => send({ type: 'addActivePreset', presetId: p.id }) }, 'Add to mixer'),
      el('button', { type: 'button', 'data-control': 'export', onclick: () => requestExport(p.id) }, 'Export'),
      ...measureLevelControl(p.id),
      p.source === 'user'
        ? el('button', { type: 'button', 'data-control': 'delete', onclick: async () => {
          if (await askFirst({ title: 'Delete preset', yes: 'Delete',
            text: `Delete the preset “${p.name || p.id}”? It leaves your library for good.` })) {
            send({ type: 'deletePreset', presetId: p.id });
          }
        } }, 'Delete')
        : null));
  }
  if (!list.firstChild) {
    list.append(el('li', { class: 'muted' }, view.presets.length ? 'No preset matches' : 'No saved presets yet'));
  }
}

function renderFolders() {
  const select = clear($('preset-folder'));
  select.append(el('option', { value: ALL }, 'All presets'), el('option', { value: FAVORITES }, 'Favourites'),
    el('option', { value: RECENTS }, 'Recently played'));
  const add = (folders, depth) => {
    for (const f of folders) {
      if (!f || typeof f !== 'object' || typeof f.id !== 'string') continue;
      select.append(el('option', { value: f.id }, `${'  '.repeat(depth)}${f.name || f.id}`));
      if (Array.isArray(f.children)) add(f.children, depth + 1);
    }
  };
  add(view.folders, 0);
  const known = [...select.options].some((o) => o.value === view.activeFolderId);
  select.value = known ? view.activeFolderId : ALL;
}

function renderCurrent() {
  const p = view.current;
  $('preset-current').textContent = p ? `Editing: ${p.name || p.id}${view.dirty ? ' (modified)' : ''}` : 'No preset loaded';
  if (p && document.activeElement !== $('preset-name')) $('preset-name').value = p.name || '';
  $('save-preset').disabled = !p;
  $('save-preset-as').disabled = !p;
  // Only a stored preset has something to go back to.
  $('revert-preset').disabled = !(p && view.dirty && view.presets.some((x) => x && x.id === p.id));
}

function setCurrent(preset) {
  if (!preset || typeof preset !== 'object') return;
  view.current = preset;
  renderCurrent();
  renderList();
}

function requestExport(presetId) {
  view.exportRequest += 1;
  send({ type: 'getPresetById', presetId, requestId: `export-${view.exportRequest}` });
}

function download(preset) {
  const blob = new Blob([JSON.stringify(preset, null, 2)], { type: 'application/json' });
  const link = el('a', { href: URL.createObjectURL(blob), download: `${(preset.name || preset.id || 'preset')
    .replace(/[^A-Za-z0-9_-]+/g, '_')}.json` });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

const PRESET_LOAD_ERRORS = new Set(['Failed to load preset', 'Preset not found', 'Cannot load preset',
  'Parts of the preset could not be loaded']);

function showStatus(text) {
  $('preset-status').textContent = text;
}

// Saves the working preset; `onCancel` runs when the player drops a save that had to ask
// for a name. A save never gives a second preset a name another already has: a factory
// preset saved with the player's changes stays as it is and the copy is named apart.
function save(mode, onCancel = () => {}) {
  const p = view.current;
  if (!p) return;
  const name = $('preset-name').value.trim();
  const inPlace = mode !== 'save-as' && view.presets.some((x) => x.id === p.id && SAVED_IN_PLACE.includes(x.source));
  const store = (chosen) => {
    const message = { type: 'savePreset', name: chosen, category: p.category || 'User', description: p.description || '',
      presetId: p.id, sourcePresetId: p.id };
    // Not in place (a shipped or a new preset, or Save as): it gets an id of its own.
    if (!inPlace) message.saveMode = 'save-as';
    send(message);
  };
  // A new preset still under the name the program gave it has never been named.
  const unnamed = !view.presets.some((x) => x.id === p.id) && (!name || name === UNNAMED);
  const taken = name && !unnamed ? nameTaken(view.presets, name, inPlace ? p.id : undefined) : null;
  if (!taken && !unnamed) {
    store(name);
    return;
  }
  const factory = taken && taken.id === p.id && taken.source === 'factory';
  const text = unnamed
    ? 'This preset has no name yet: give it one to save it.'
    : factory
      ? `“${taken.name}” is a factory preset and stays as it is: your changes are saved as a preset of your own.`
      : `Another preset is already called “${taken.name}”: give this one a name of its own.`;
  askPresetName({ text, offered: unnamed ? '' : offeredName(view.presets, name), presets: view.presets,
    exceptId: inPlace ? p.id : undefined })
    .then((chosen) => {
      if (chosen === null) {
        onCancel();
        return;
      }
      $('preset-name').value = chosen;
      store(chosen);
    });
}

function importFile(file) {
  const reader = new FileReader();
  reader.onload = () => {
    let preset;
    try {
      preset = JSON.parse(String(reader.result));
    } catch (e) {
      showStatus(`Import failed: ${file.name} is not a preset file`);
      return;
    }
    if (!preset || typeof preset !== 'object' || Array.isArray(preset)) {
      showStatus(`Import failed: ${file.name} is not a preset file`);
      return;
    }
    const name = typeof preset.name === 'string' && preset.name ? preset.name : file.name.replace(/\.json$/i, '');
    send({ type: 'savePreset', saveMode: 'import', name, category: preset.category || 'User',
      description: preset.description || '', preset });
  };
  reader.readAsText(file);
}

export function initPresets() {
  on('presetList', (message) => {
    view.presets = Array.isArray(message.presets) ? message.presets : [];
    renderList();
    renderCurrent();
  });
  on('presetFavorites', (message) => {
    view.favorites = Array.isArray(message.favorites) ? message.favorites.filter((x) => typeof x === 'string') : [];
    renderList();
  });
  on('presetRecents', (message) => {
    view.recents = Array.isArray(message.presetIds) ? message.presetIds.filter((x) => typeof x === 'string') : [];
    renderList();
  });
  on('presetRatings', (message) => {
    view.ratings = message.ratings && typeof message.ratings === 'object' ? message.ratings : {};
    renderList();
  });
  on('presetFolders', (message) => {
    view.folders = Array.isArray(message.folders) ? message.folders : [];
    view.activeFolderId = typeof message.activeFolderId === 'string' ? message.activeFolderId : ALL;
    renderFolders();
    renderList();
  });
  on('state', (state) => { if (state.preset) setCurrent(state.preset); });
  on('presetLoaded', (message) => {
    if (typeof message.activePresetDirty === 'boolean') view.dirty = message.activePresetDirty;
    setCurrent(message.preset);
  });
  on('presetDirtyChanged', (message) => {
    view.dirty = message.dirty === true;
    renderCurrent();
  });
  on('presetSaved', (message) => {
    setCurrent(message.preset);
    showStatus(`Saved "${message.preset && message.preset.name}"`);
    send({ type: 'getPresetList' });
  });
  on('presetImported', (message) => {
    showStatus(`Imported "${message.preset && message.preset.name}"`);
    send({ type: 'getPresetList' });
  });
  // A load that found nothing, or a preset that plays only in part, says why beside the list.
  on('error', (m) => {
    if (PRESET_LOAD_ERRORS.has(m.message)) showStatus(m.detail ? `${m.message}: ${m.detail}` : String(m.message));
  });
  on('presetData', (message) => {
    if (typeof message.requestId === 'string' && message.requestId.startsWith('export-') && message.preset) {
      download(message.preset);
      showStatus(`Exported "${message.preset.name || message.preset.id}"`);
    }
  });

  $('new-preset').addEventListener('click', () =>
    afterUnsavedChanges(() => send({ type: 'newPreset', configuration: 'basic' }), 'A new preset'));
  $('new-empty-preset').addEventListener('click', () =>
    afterUnsavedChanges(() => send({ type: 'newPreset', configuration: 'empty' }), 'A new empty preset'));
  setPresetSaver((onCancel) => save('save', onCancel));
  $('preset-search').addEventListener('input', renderList);
  $('preset-folder').addEventListener('change', () => {
    const id = $('preset-folder').value;
    renderList();
    if (id !== FAVORITES && id !== RECENTS) send({ type: 'setPresetFolders', folders: view.folders, activeFolderId: id });
  });
  $('new-folder').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('new-folder-name').value.trim();
    if (!name) return;
    const id = `folder-${Date.now().toString(36)}`;
    const presetIds = view.current ? [view.current.id] : [];
    $('new-folder-name').value = '';
    send({ type: 'setPresetFolders', folders: [...view.folders, { id, name, presetIds, children: [] }], activeFolderId: id });
    send({ type: 'getPresetFolders' });
  });
  $('save-preset').addEventListener('click', () => save('save'));
  $('save-preset-as').addEventListener('click', () => save('save-as'));
  $('revert-preset').addEventListener('click', async () => {
    const p = view.current;
    if (!p) return;
    const stored = view.presets.find((x) => x && x.id === p.id);
    const name = (stored && stored.name) || p.name || p.id;
    if (await askFirst({ title: 'Revert', yes: 'Revert', keep: 'Keep editing',
      text: `Drop the changes to “${name}” and go back to it as it is stored?` })) {
      send({ type: 'loadPreset', presetId: p.id });
    }
  });
  $('import-preset').addEventListener('change', (event) => {
    for (const file of event.target.files || []) importFile(file);
    event.target.value = '';
  });
  renderCurrent();
  send({ type: 'getPresetList' });
  send({ type: 'getPresetFolders' });
  send({ type: 'getPresetRecents' });
  send({ type: 'getPresetFavorites' });
  send({ type: 'getPresetRatings' });
}
