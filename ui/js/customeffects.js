// Custom effect nodes on the pedalboard: a node of the "Custom Effect" type runs the
// WebAssembly module of its "Module" slot. Its own parameters come from the module, not
// from the catalogue: the native side caches the module's descriptor in the node's config
// ("wasmGuestDescriptor", a list of {key, value} lines) and the page builds the controls
// from it. A module that failed is reported by the native side in the state's
// "nodeErrors", shown on the node.

import { el } from './dom.js';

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

// The module's category and, when the module failed, the reason.
export function customEffectInfo(node, error) {
  return el('div', { class: 'node-tools custom-effect', 'data-custom-effect': node.id },
    node.category ? el('span', { class: 'muted', 'data-role': 'category' }, node.category) : null,
    error ? el('p', { class: 'error', role: 'alert', 'data-role': 'node-error' }, error) : null);
}
