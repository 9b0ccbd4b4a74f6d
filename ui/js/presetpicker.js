// The Rig's preset picker: the preset being played by its name, and the one before and
// after it, one pick away from the pedalboard. A load from here stays on the Rig; a mixer
// line-up it would leave and unsaved changes are asked about first.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { afterUnsavedChanges } from './unsaved.js';
import { afterLineUpKept } from './multirig.js';
import { presetLabels } from './presetnames.js';

// The library's presets by where they come from, the guitarist's own first.
const GROUPS = [['user', 'Your presets'], ['session', 'Archive session'], ['factory', 'Factory']];

let presets = [];
let current = { id: '', name: '' };
let shownList = '';

// In the picker's order: by group, each group in the library's order.
function ordered() {
  const known = new Set(GROUPS.map(([source]) => source));
  const groups = GROUPS.map(([source, label]) => [label, presets.filter((p) => p.source === source)]);
  groups.push(['Other presets', presets.filter((p) => !known.has(p.source))]);
  return groups.filter(([, list]) => list.length);
}

const nameOf = (p) => p.name || 'Untitled';

function render() {
  const select = $('rig-preset');
  const listed = presets.some((p) => p.id === current.id);
  // Rebuilt only when the list changed: a list rebuilt under the pointer drops the pick.
  const signature = JSON.stringify([presets.map((p) => [p.id, p.name, p.source]), listed ? '' : [current.id, current.name]]);
  if (signature !== shownList) {
    shownList = signature;
    clear(select);
    if (!listed) select.append(el('option', { value: current.id }, `${current.name || 'Untitled'} (not saved)`));
    // Two presets of one name are told apart by where each comes from.
    const labels = presetLabels(presets);
    for (const [label, list] of ordered()) {
      select.append(el('optgroup', { label }, ...list.map((p) => el('option', { value: p.id }, labels.get(p.id) || nameOf(p)))));
    }
  }
  select.value = current.id;
  const order = ordered().flatMap(([, list]) => list);
  const at = order.findIndex((p) => p.id === current.id);
  $('preset-previous').disabled = at <= 0;
  $('preset-next').disabled = at >= order.length - 1 || order.length === 0;
}

function load(preset) {
  if (!preset || preset.id === current.id) return;
  const name = presetLabels(presets).get(preset.id) || nameOf(preset);
  const what = `Loading “${name}”`;
  afterLineUpKept(() => afterUnsavedChanges(() => send({ type: 'loadPreset', presetId: preset.id }), what, preset.id),
    what, preset.id);
}

function step(by) {
  const order = ordered().flatMap(([, list]) => list);
  const at = order.findIndex((p) => p.id === current.id);
  load(order[at < 0 ? 0 : at + by]);
}

export function initPresetPicker() {
  on('presetList', (m) => {
    presets = (Array.isArray(m.presets) ? m.presets : []).filter((p) => p && typeof p.id === 'string');
    render();
  });
  on('state', (state) => {
    if (!state.preset) return;
    current = { id: typeof state.activePresetId === 'string' ? state.activePresetId : state.preset.id || '',
      name: state.preset.name || '' };
    render();
  });
  on('presetLoaded', (m) => {
    if (!m.preset) return;
    current = { id: m.preset.id || '', name: m.preset.name || '' };
    render();
  });
  on('presetSaved', (m) => {
    if (!m.preset) return;
    current = { id: m.preset.id || '', name: m.preset.name || '' };
    render();
  });
  const select = $('rig-preset');
  select.addEventListener('change', () => {
    const picked = presets.find((p) => p.id === select.value);
    // The list shows what plays until the load has happened (or the guitarist kept editing).
    select.value = current.id;
    load(picked);
  });
  $('preset-previous').addEventListener('click', () => step(-1));
  $('preset-next').addEventListener('click', () => step(1));
  render();
}
