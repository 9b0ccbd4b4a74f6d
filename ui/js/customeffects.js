// Custom effect nodes on the pedalboard: a node of the "Custom Effect" type runs the
// WebAssembly module of its "Module" slot. Its own parameters come from the module, not
// from the catalogue: the native side caches the module's descriptor in the node's config
// ("wasmGuestDescriptor", a list of {key, value} lines) and the page builds the controls
// from it. A module that failed is reported by the native side in the state's
// "nodeErrors", shown on the node.
//
// A Custom Effect node also makes library entries: "Save as custom effect…" saves the
// node's module under a name ("saveCurrentCustomEffect"), "Import module as custom
// effect…" sends a module file picked in the page, with optional descriptor and
// implementation texts, and puts it on the node ("importGeneratedCustomEffect"). Both
// open one dialog outside the pedalboard, so a redraw of the chain does not close it; the
// dialog stays open until the native side confirms ("customEffectSaved") or refuses
// ("error").

import { on, send } from './messages.js';
import { el, readAsBase64 } from './dom.js';

export const CUSTOM_EFFECT_TYPES = new Set(['wasm_host', 'b96693c3-b1f4-44f8-99b4-016620f89d95']);
const DESCRIPTOR_KEY = 'wasmGuestDescriptor';
const GUEST_SLOTS = 8;

export const isCustomEffectNode = (node) => Boolean(node) && CUSTOM_EFFECT_TYPES.has(node.type);

function number(text, fallback) {
  const value = Number.parseFloat(text);
  return Number.isFinite(value) ? value : fallback;
}

const truthy = (text) => ['1', 'true', 'yes', 'on'].includes(String(text).trim().toLowerCase());

// "param.<N>.<attribute>" -> [N, attribute]; N an unsigned decimal number.
function paramKey(key) {
  const match = /^param\.(\d+)\.(.*)$/.exec(key);
  return match ? [Number(match[1]), match[2]] : null;
}

// The cached lines as catalogue-like parameter descriptors, in the module's order. A cache
// that cannot be read gives none: the native side refuses such a cache too.
export function guestParameters(node) {
  const text = node && node.config ? node.config[DESCRIPTOR_KEY] : null;
  if (typeof text !== 'string' || !text) return [];
  let entries;
  try {
    entries = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(entries)) return [];
  const byNumber = new Map();
  for (const entry of entries) {
    if (!entry || typeof entry.key !== 'string' || typeof entry.value !== 'string') continue;
    const parsed = paramKey(entry.key);
    if (!parsed) continue;
    const [n, attribute] = parsed;
    if (!byNumber.has(n)) byNumber.set(n, {});
    byNumber.get(n)[attribute] = entry.value.trim();
  }
  const parameters = [];
  for (const n of [...byNumber.keys()].sort((a, b) => a - b)) {
    const a = byNumber.get(n);
    if (!a.id) continue;
    const slot = a.slot !== undefined ? Number.parseInt(a.slot, 10) : n;
    if (!(slot >= 0 && slot < GUEST_SLOTS)) continue;
    const labels = a.labels ? a.labels.split('|').map((s) => s.trim()) : [];
    if (labels.length && a.labels.trim().endsWith('|')) labels.pop();
    const min = number(a.min, 0);
    const max = number(a.max, 1);
    let unit = a.unit || '';
    let step = number(a.step, 0);
    if (labels.length) {
      if (!unit) unit = 'enum';
      if (step === 0) step = 1;
    }
    parameters.push({
      key: a.id, name: a.title || a.name || a.id, min, max, default: number(a.default, 0), unit,
      step, group: a.group || '', advanced: truthy(a.advanced || ''), labels: labels.length ? labels : undefined,
    });
  }
  return parameters;
}

// The native side refuses larger modules anyway; they are not read into the page.
const MAX_MODULE_BYTES = 64 * 1024 * 1024;
const MAX_TEXT_BYTES = 2 * 1024 * 1024;
const FAILURES = new Set(['Custom Effect save failed', 'Generated Custom Effect import failed']);

// The library entries as the last state listed them, and the last confirmation per node.
let entries = [];
const confirmations = new Map();
// The request the dialog waits for: { nodeId, kind } or null.
let pending = null;
let dialog = null;

function descriptorValue(node, key) {
  const text = node && node.config ? node.config[DESCRIPTOR_KEY] : null;
  try {
    const found = (JSON.parse(text || '[]') || []).find((e) => e && e.key === key);
    return found && typeof found.value === 'string' ? found.value : '';
  } catch {
    return '';
  }
}

function field(label, control) {
  return el('label', { class: 'field' }, `${label} `, control);
}

function buildDialog() {
  const name = el('input', { 'data-field': 'name', size: 28, placeholder: 'Name' });
  const category = el('input', { 'data-field': 'category', size: 20, placeholder: 'utility' });
  const description = el('textarea', { 'data-field': 'description', rows: 3, cols: 32 });
  const moduleFile = el('input', { type: 'file', 'data-field': 'module', accept: '.wasm,application/wasm' });
  const descriptorFile = el('input', { type: 'file', 'data-field': 'descriptor', accept: '.txt,text/plain' });
  const notesFile = el('input', { type: 'file', 'data-field': 'implementation', accept: '.txt,.md,text/plain' });
  const apply = el('input', { type: 'checkbox', 'data-field': 'apply' });
  const status = el('p', { role: 'alert', 'data-role': 'dialog-status' });
  const submit = el('button', { type: 'submit', 'data-action': 'submit-custom-effect' }, 'Save');
  const cancel = el('button', { type: 'button', 'data-action': 'cancel-custom-effect', onclick: () => close() }, 'Cancel');
  const heading = el('h3', {});
  const importRows = el('div', { 'data-role': 'import-files' },
    field('Module (.wasm)', moduleFile), field('Descriptor text (optional)', descriptorFile),
    field('Implementation notes (optional)', notesFile));
  const applyRow = el('label', { 'data-role': 'apply-row' }, apply, ' Apply to this node');
  const form = el('form', { method: 'dialog' }, heading, field('Name', name), field('Category', category),
    field('Description', description), importRows, applyRow, status, el('div', { class: 'node-tools' }, submit, cancel));
  const box = el('dialog', { id: 'custom-effect-dialog', 'aria-label': 'Custom effect' }, form);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    submitDialog().catch((error) => showStatus(`The file could not be read: ${error && error.message}`, true));
  });
  box.addEventListener('close', () => { pending = null; });
  document.body.append(box);
  return { box, heading, name, category, description, moduleFile, descriptorFile, notesFile, apply, applyRow,
    importRows, status, submit };
}

function showStatus(text, isError = false) {
  if (!dialog) return;
  dialog.status.textContent = text;
  dialog.status.classList.toggle('error', isError);
}

function close() {
  pending = null;
  if (dialog && dialog.box.open) dialog.box.close();
}

function open(node, kind) {
  if (!dialog) dialog = buildDialog();
  const d = dialog;
  const linked = entries.find((e) => e && e.id === (node.config || {}).customEffectId);
  const importing = kind === 'import';
  d.box.dataset.kind = kind;
  d.box.dataset.nodeId = node.id;
  d.heading.textContent = importing ? 'Import module as custom effect' : 'Save as custom effect';
  d.submit.textContent = importing ? 'Import' : 'Save';
  // Saving starts from what the node shows; an import names itself from its module unless
  // the user types something.
  d.name.value = importing ? '' : (node.title || node.label || '');
  d.category.value = importing ? '' : (node.category || '');
  d.description.value = importing ? '' : ((linked && linked.description) || descriptorValue(node, 'effect.description'));
  d.name.placeholder = importing ? 'From the module' : 'Name';
  d.apply.checked = true;
  d.applyRow.hidden = importing;
  d.importRows.hidden = !importing;
  for (const input of [d.moduleFile, d.descriptorFile, d.notesFile]) input.value = '';
  d.moduleFile.required = importing;
  showStatus('');
  pending = null;
  if (!d.box.open) d.box.showModal();
  d.name.focus();
}

async function textOf(input, what) {
  const file = input.files && input.files[0];
  if (!file) return '';
  if (file.size > MAX_TEXT_BYTES) throw new Error(`${what} is larger than 2 MB`);
  return file.text();
}

async function submitDialog() {
  const d = dialog;
  const nodeId = d.box.dataset.nodeId;
  const kind = d.box.dataset.kind;
  const entry = { description: d.description.value };
  if (d.name.value.trim()) entry.name = d.name.value.trim();
  if (d.category.value.trim()) entry.category = d.category.value.trim();
  if (kind !== 'import') {
    pending = { nodeId, kind };
    showStatus('Saving…');
    send({ type: 'saveCurrentCustomEffect', nodeId, applyToNode: d.apply.checked, entry });
    return;
  }
  const file = d.moduleFile.files && d.moduleFile.files[0];
  if (!file) return showStatus('Choose a .wasm module first', true);
  if (file.size > MAX_MODULE_BYTES) return showStatus('The module is larger than 64 MB', true);
  showStatus('Reading…');
  const [data, descriptorText, specText] = await Promise.all([readAsBase64(file),
    textOf(d.descriptorFile, 'The descriptor text'), textOf(d.notesFile, 'The implementation text')]);
  const stem = file.name.replace(/\.[^.]*$/, '') || 'module';
  pending = { nodeId, kind };
  showStatus('Importing…');
  send({ type: 'importGeneratedCustomEffect', nodeId, applyToNode: true, entry,
    // A folder per module keeps its texts apart from another module's.
    module: { data, fileName: file.name, subfolder: `generated/${stem}`, descriptorText, specText } });
}

function statusLine(nodeId) {
  const text = confirmations.get(nodeId);
  return el('span', { class: 'muted', 'data-role': 'custom-effect-saved' }, text || '');
}

on('state', (state) => {
  if (Array.isArray(state.customEffectLibrary)) entries = state.customEffectLibrary;
});
on('customEffectSaved', (m) => {
  const text = `Saved as custom effect "${m.name || m.id}"`;
  confirmations.set(m.nodeId, text);
  for (const line of document.querySelectorAll('[data-role="custom-effect-saved"]')) {
    if (line.closest('[data-custom-effect]')?.getAttribute('data-custom-effect') === m.nodeId) line.textContent = text;
  }
  if (pending && pending.nodeId === m.nodeId) close();
});
on('error', (m) => {
  if (pending && FAILURES.has(m.message)) showStatus(m.detail ? `${m.message}: ${m.detail}` : m.message, true);
});

// The module's category, the entry tools and, when the module failed, the reason.
export function customEffectInfo(node, error) {
  return el('div', { class: 'node-tools custom-effect', 'data-custom-effect': node.id },
    node.category ? el('span', { class: 'muted', 'data-role': 'category' }, node.category) : null,
    el('button', { type: 'button', 'data-action': 'save-custom-effect', title: 'Save this module as a library effect',
      onclick: () => open(node, 'save') }, 'Save as custom effect…'),
    el('button', { type: 'button', 'data-action': 'import-custom-effect', title: 'Put a module file on this node',
      onclick: () => open(node, 'import') }, 'Import module as custom effect…'),
    statusLine(node.id),
    error ? el('p', { class: 'error', role: 'alert', 'data-role': 'node-error' }, error) : null);
}
