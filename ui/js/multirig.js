// Multi-Rigs: saved line-ups of the mixer (which presets play, each slot's balance and the
// mix gain). The list is the native side's last "compositePresetList"; saving, loading and
// removing are answered by the native side, and only its answers are shown. A step that
// would leave one preset of several in the mixer first offers to keep the line-up as one.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { presetLabels } from './presetnames.js';
import { ask, askText } from './ask.js';
import { afterLineUpLoaded } from './unsaved.js';

const FAILURES = new Set(['Save Multi-Rig failed', 'Load Multi-Rig failed', 'Remove Multi-Rig failed']);

const view = {
  rigs: [],
  labels: new Map(), // the library's presets by id, as the lists name them
  selectedId: '', // the row picked for replacing; kept only while the list still has it
};

function status(text, isError = false) {
  const line = $('multirig-status');
  line.textContent = text;
  line.classList.toggle('error', isError);
}

const slotPresetIds = (rig) => (Array.isArray(rig.slots) ? rig.slots : [])
  .map((s) => (s && typeof s.presetId === 'string' ? s.presetId : '')).filter(Boolean);

function slotSummary(rig) {
  const slots = Array.isArray(rig.slots) ? rig.slots : [];
  // Each slot by its preset's name; one the library no longer holds says so.
  const ids = slots.map((s) => (s && typeof s.presetId === 'string' && view.labels.get(s.presetId)) || 'a preset no longer stored');
  const gain = typeof rig.mixGainDb === 'number' ? `, mix gain ${rig.mixGainDb.toFixed(1)} dB` : '';
  return `${slots.length} preset${slots.length === 1 ? '' : 's'}: ${ids.join(', ')}${gain}`;
}

function select(rig) {
  view.selectedId = rig.id;
  $('multirig-name').value = rig.name || '';
  $('multirig-description').value = rig.description || '';
  $('multirig-tags').value = Array.isArray(rig.tags) ? rig.tags.join(', ') : '';
  renderList();
}

function renderList() {
  if (!view.rigs.some((r) => r.id === view.selectedId)) view.selectedId = '';
  $('multirig-replace').disabled = !view.selectedId;
  if (!view.selectedId) $('multirig-replace').checked = false;
  const list = clear($('multirig-list'));
  $('multirig-empty').hidden = view.rigs.length > 0;
  for (const rig of view.rigs) {
    const tags = Array.isArray(rig.tags) && rig.tags.length ? ` [${rig.tags.join(', ')}]` : '';
    list.append(el('li', { 'data-multirig-id': rig.id, class: rig.id === view.selectedId ? 'current' : '' },
      el('button', { type: 'button', class: 'link', 'data-role': 'name', title: 'Pick to replace or edit',
        onclick: () => select(rig) }, rig.name || rig.id),
      el('span', { class: 'muted', 'data-role': 'summary' }, ` ${slotSummary(rig)}${tags}`),
      rig.description ? el('span', { class: 'muted', 'data-role': 'description' }, ` — ${rig.description}`) : null,
      el('button', { type: 'button', 'data-action': 'load',
        onclick: () => afterLineUpLoaded(() => send({ type: 'loadCompositePreset', id: rig.id }),
          `Loading the Multi-Rig “${rig.name || rig.id}”`, slotPresetIds(rig)) }, 'Load'),
      el('button', { type: 'button', 'data-action': 'remove',
        onclick: () => send({ type: 'removeCompositePreset', id: rig.id }) }, 'Remove')));
  }
}

function saveRig(e) {
  e.preventDefault();
  // The native side trims the tags and drops empty ones.
  const tags = $('multirig-tags').value.split(',');
  const replacing = $('multirig-replace').checked && view.selectedId ? { id: view.selectedId } : {};
  send({ type: 'saveCompositePreset', name: $('multirig-name').value,
    description: $('multirig-description').value, tags, ...replacing });
}

// The mixer as the last state listed it: its presets' ids in order, and their names.
let mixerIds = [];
let mixerNames = {};
let afterSave = null; // the step waiting for the line-up's save

const listed = (names) => names.map((n) => `“${n}”`).join(', ').replace(/, ([^,]*)$/, ' and $1');

// Runs step now, or once the guitarist has said what becomes of the mixer's line-up, when
// the step leaves one preset where several play: a load of `presetId` not among them (a
// load of one among them replaces only its slot), or (without an id) a step that replaces
// the whole mix. `what` names the step ("Loading “Fuzz Lead”").
export function afterLineUpKept(step, what, presetId = '') {
  if (mixerIds.length < 2 || (presetId && mixerIds.includes(presetId))) {
    step();
    return;
  }
  const names = mixerIds.map((id) => mixerNames[id] || 'Untitled');
  const opener = document.activeElement;
  ask({ title: 'Mixer line-up', from: opener,
    text: `The Mixer plays ${names.length} presets: ${listed(names)}. ${what} replaces them with that one preset. ` +
      'Save them as a Multi-Rig first to play them together again later.',
    choices: [{ id: 'save', label: 'Save as a Multi-Rig first' }, { id: 'go', label: 'Go on without saving', danger: true },
      { id: 'keep', label: 'Keep the Mixer' }] })
    .then(async (choice) => {
      if (choice === 'go') step();
      if (choice !== 'save') return;
      const name = await askText({ title: 'Name the Multi-Rig', label: 'Name', value: names.join(' + '), yes: 'Save',
        from: opener, text: `The Mixer's ${names.length} presets, with their balance, are kept under this name.` });
      if (name === null) return;
      afterSave = step;
      send({ type: 'saveCompositePreset', name, description: '', tags: [] });
    });
}

function takeMixer(state) {
  if (Array.isArray(state.activePresetIds)) mixerIds = state.activePresetIds.filter((id) => typeof id === 'string');
  const presets = state.mixer && typeof state.mixer === 'object' ? state.mixer.presets : null;
  if (presets && typeof presets === 'object') {
    mixerNames = Object.fromEntries(Object.entries(presets).map(([id, slot]) => [id, slot && slot.name]));
  }
}

export function initMultiRigs() {
  on('state', takeMixer);
  // A load's reply lists what plays before the next state does.
  on('presetLoaded', (m) => {
    if (Array.isArray(m.activePresetIds)) mixerIds = m.activePresetIds.filter((id) => typeof id === 'string');
  });
  on('compositePresetList', (m) => {
    view.rigs = Array.isArray(m.compositePresets)
      ? m.compositePresets.filter((r) => r && typeof r.id === 'string') : [];
    renderList();
  });
  on('presetList', (m) => {
    view.labels = presetLabels((Array.isArray(m.presets) ? m.presets : []).filter((p) => p && typeof p.id === 'string'));
    renderList();
  });
  on('compositePresetSaved', (m) => {
    view.selectedId = typeof m.id === 'string' ? m.id : '';
    status(`Saved Multi-Rig “${m.name}”`);
    const step = afterSave;
    afterSave = null;
    if (step) step();
  });
  on('compositePresetLoaded', (m) => status(`Loaded Multi-Rig “${m.name}”`));
  // The error list shows these too; here they stand beside the controls that caused them.
  on('error', (m) => {
    if (FAILURES.has(m.message)) status(m.detail ? `${m.message}: ${m.detail}` : m.message, true);
    // A line-up that was not saved keeps the mixer as it is.
    if (m.message === 'Save Multi-Rig failed') afterSave = null;
  });
  $('multirig-save').addEventListener('submit', saveRig);
  send({ type: 'getCompositePresetList' });
}
