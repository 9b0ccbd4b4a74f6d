// Whole preset archives in the preset browser: export the selected presets (or the
// current one) to an archive file, install archive files as packs (listed with a delete
// button), and open an archive for one session. What is shown is what the native side
// answered: the packs from the app settings, the session from the state.

import { on, send } from './messages.js';
import { $, el, clear, readAsBase64 } from './dom.js';
import { selectedPresetIds, currentPresetId } from './presets.js';
import { askFirst } from './ask.js';

const PACKS_KEY = 'toneSharing.installedPacks';
let installRequest = 0;

function status(text) {
  $('archive-status').textContent = text;
}

function renderPacks(packs) {
  const list = clear($('installed-packs'));
  for (const pack of Array.isArray(packs) ? packs : []) {
    if (!pack || typeof pack.id !== 'string') continue;
    const count = Array.isArray(pack.presetIds) ? pack.presetIds.length : 0;
    list.append(el('li', { 'data-pack-id': pack.id },
      el('span', { 'data-role': 'name' }, pack.title || pack.id),
      el('span', { class: 'muted' }, ` · ${count} preset${count === 1 ? '' : 's'}`),
      el('button', { type: 'button', 'data-control': 'delete-pack', onclick: async () => {
        if (await askFirst({ title: 'Remove pack', yes: 'Remove the pack',
          text: `Remove the pack “${pack.title || pack.id}” and its presets you have not edited?` })) {
          send({ type: 'deleteInstalledPresetArchive', id: pack.id });
        }
      } }, 'Delete')));
  }
  if (!list.firstChild) list.append(el('li', { class: 'muted' }, 'No installed packs'));
}

function renderSession(session) {
  const open = Boolean(session && session.active);
  $('archive-session').textContent = open
    ? `Archive session: ${session.archiveName} (${session.presetCount} preset${session.presetCount === 1 ? '' : 's'})`
    : 'No archive session';
  $('close-archive-session').hidden = !open;
}

async function install(files) {
  for (const file of files) {
    const title = file.name.replace(/\.quillvane\.presets?$|\.zip$/i, '');
    installRequest += 1;
    try {
      const data = await readAsBase64(file);
      send({ type: 'installPresetArchives', requestId: `install-${installRequest}`,
        entry: { id: `file:${file.name}`, title, packId: `file-${title.replace(/[^A-Za-z0-9_-]+/g, '_')}`, source: 'file' },
        folder: title, archives: [{ data, title }] });
      status(`Installing "${file.name}"…`);
    } catch (e) {
      status(`Install failed: ${file.name} could not be read`);
    }
  }
}

async function openSession(file) {
  try {
    const data = await readAsBase64(file);
    send({ type: 'startPresetArchiveSession', data, fileName: file.name });
    status(`Opening "${file.name}"…`);
  } catch (e) {
    status(`Archive session failed: ${file.name} could not be read`);
  }
}

function exportArchive() {
  const ids = selectedPresetIds();
  const presetIds = ids.length ? ids : (currentPresetId() ? [currentPresetId()] : []);
  if (!presetIds.length) {
    status('Export failed: no preset selected');
    return;
  }
  const fileName = presetIds.length > 1 ? 'presets.quillvane.presets' : 'preset.quillvane.preset';
  send({ type: 'savePresetArchive', presetIds, fileName });
}

export function initPresetArchives() {
  on('state', (state) => {
    if (state.appSettings && typeof state.appSettings === 'object') renderPacks(state.appSettings[PACKS_KEY]);
    if (state.presetArchiveSession) renderSession(state.presetArchiveSession);
  });
  on('appSettingChanged', (message) => { if (message.key === PACKS_KEY) renderPacks(message.value); });
  on('presetArchivesInstalled', (message) => {
    const n = Array.isArray(message.presetIds) ? message.presetIds.length : 0;
    status(`Installed ${n} preset${n === 1 ? '' : 's'} and ${message.resourceCount} resource${message.resourceCount === 1 ? '' : 's'}`);
  });
  on('presetArchivesInstallFailed', (message) => status(`${message.message}: ${message.detail}`));
  on('installedPresetArchiveDeleted', (message) => {
    const n = Array.isArray(message.presetIds) ? message.presetIds.length : 0;
    const kept = Array.isArray(message.keptPresetIds) ? message.keptPresetIds.length : 0;
    status(`Removed the pack: ${n} preset${n === 1 ? '' : 's'} deleted${kept ? `, ${kept} edited kept` : ''}`);
  });
  on('presetExportSaved', (message) => status(`Exported to ${message.path}`));
  on('presetExportFailed', (message) => status(`Export failed: ${message.message}`));
  on('presetArchiveSessionStarted', (message) => {
    renderSession(message);
    status(`Opened "${message.archiveName}"`);
  });
  on('presetArchiveSessionEnded', (message) => {
    renderSession(message);
    status('Archive session closed');
  });
  on('presetArchiveSessionFailed', (message) => status(`Archive session failed: ${message.message}`));

  $('export-archive').addEventListener('click', exportArchive);
  $('install-archive').addEventListener('change', (event) => {
    install([...(event.target.files || [])]);
    event.target.value = '';
  });
  $('open-archive-session').addEventListener('change', (event) => {
    const file = (event.target.files || [])[0];
    if (file) openSession(file);
    event.target.value = '';
  });
  $('close-archive-session').addEventListener('click', () => send({ type: 'endPresetArchiveSession' }));
  renderPacks([]);
  renderSession(null);
}
