// Plugin Host nodes on the pedalboard: a node of the "Plugin Host" type runs another
// maker's VST3 or LV2 plug-in. The native side keeps the plug-in's identity in the node's
// config ("pluginName" once loaded) and its state text beside it; the page shows the name,
// asks the host's plug-in chooser for a file through the node's "plugin" slot
// ("browseNodeResource"), and opens or closes the plug-in's own editor window on the
// running node ("showPluginEditor", not stored with the preset: a window is not part of
// the sound). A plug-in that failed to load says why in the state's "nodeErrors"; a newly
// chosen one that failed is reported once ("hostedPluginResourceLoadFailed", the node is
// left without a plug-in) and that reason stays on the node until a plug-in loads there.

import { on, send } from './messages.js';
import { el } from './dom.js';

export const HOSTED_PLUGIN_TYPES = new Set(['plugin_host', 'juce_plugin_host', '7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546']);

export const isHostedPluginNode = (node) => Boolean(node) && HOSTED_PLUGIN_TYPES.has(node.type);

// "No file chosen" stays on the node for a while, also over a redraw.
const STATUS_HOLD_MS = 4000;
const cancelled = new Map();

// Why the plug-in last chosen for a node failed, until one loads ("...LoadCompleted").
const failures = new Map();
// Nodes whose next chosen plug-in opens its editor once loaded.
const openAfterLoad = new Set();

const failureText = (f) => (f.errorCode ? `${f.message} (${f.errorCode})` : f.message);

// The node names a plug-in only through its "plugin" slot: the identity keys may outlive a
// failed load, the name shown must not.
const hasPluginResource = (node) => Array.isArray(node.resources) &&
  node.resources.some((r) => r && r.resourceType === 'plugin' && Boolean(r.resourceId || r.filePath));

function boxesOf(nodeId) {
  return [...document.querySelectorAll('[data-hosted-plugin]')].filter((b) => b.getAttribute('data-hosted-plugin') === nodeId);
}

function setEditor(nodeId, open) {
  send({ type: 'updateSignalPathNodeConfig', nodeId, key: 'showPluginEditor', value: open ? 'true' : 'false', persist: false });
}

function statusText(nodeId) {
  const until = cancelled.get(nodeId);
  return until && until > Date.now() ? 'No file chosen' : '';
}

on('nodeResourceBrowseCancelled', (m) => {
  if (!m || m.resourceType !== 'plugin') return;
  cancelled.set(m.nodeId, Date.now() + STATUS_HOLD_MS);
  for (const box of document.querySelectorAll('[data-hosted-plugin]')) {
    if (box.getAttribute('data-hosted-plugin') !== m.nodeId) continue;
    const line = box.querySelector('[data-role="plugin-status"]');
    if (line) line.textContent = 'No file chosen';
  }
});

on('hostedPluginResourceLoadFailed', (m) => {
  if (!m || typeof m.nodeId !== 'string' || typeof m.message !== 'string') return;
  const failure = { message: m.message, errorCode: typeof m.errorCode === 'string' ? m.errorCode : '' };
  failures.set(m.nodeId, failure);
  // The state that follows has the node without its plug-in; until then the box says so.
  for (const box of boxesOf(m.nodeId)) {
    const name = box.querySelector('[data-role="plugin-name"]');
    if (name) {
      name.textContent = 'No plugin loaded';
      name.className = 'muted';
    }
    box.querySelector('[data-role="node-error"]')?.remove();
    box.append(errorLine(failureText(failure)));
  }
});

on('hostedPluginResourceLoadCompleted', (m) => {
  if (!m || typeof m.nodeId !== 'string' || !failures.delete(m.nodeId)) return;
  for (const box of boxesOf(m.nodeId)) box.querySelector('[data-role="node-error"]')?.remove();
});

function errorLine(text) {
  return el('p', { class: 'error', role: 'alert', 'data-role': 'node-error' }, text);
}

// The plug-in's name, the chooser, the editor window and, when the plug-in failed, the
// reason. Inside an open composite the node does not run: no editor there.
export function hostedPluginControls(node, error, running = true) {
  const config = node.config || {};
  const loaded = hasPluginResource(node);
  const name = loaded && typeof config.pluginName === 'string' && config.pluginName ? config.pluginName : '';
  // A failure is shown while the node is left without a plug-in; the node's own error
  // then only says that no file was given.
  const failure = !loaded ? failures.get(node.id) : undefined;
  const shownError = failure ? failureText(failure) : error;
  const openBox = running ? el('input', { type: 'checkbox', 'data-role': 'open-editor-after-load',
    onchange: (e) => (e.target.checked ? openAfterLoad.add(node.id) : openAfterLoad.delete(node.id)) }) : null;
  if (openBox) openBox.checked = openAfterLoad.has(node.id);
  return el('div', { class: 'node-tools hosted-plugin', 'data-hosted-plugin': node.id },
    el('span', { class: name ? '' : 'muted', 'data-role': 'plugin-name' }, name || 'No plugin loaded'),
    el('button', { type: 'button', 'data-action': 'choose-plugin', title: 'Choose a VST3 or LV2 plug-in file',
      onclick: () => {
        cancelled.delete(node.id);
        send({ type: 'browseNodeResource', nodeId: node.id, resourceType: 'plugin',
          openPluginEditorAfterLoad: openAfterLoad.has(node.id) });
      } }, 'Choose plugin…'),
    openBox ? el('label', { title: "Open the plug-in's own window once it has loaded" }, openBox, 'Open editor after loading') : null,
    running ? el('button', { type: 'button', 'data-action': 'open-plugin-editor', title: "Open the plug-in's own window",
      onclick: () => setEditor(node.id, true) }, 'Open editor') : null,
    running ? el('button', { type: 'button', 'data-action': 'close-plugin-editor',
      onclick: () => setEditor(node.id, false) }, 'Close editor') : null,
    el('span', { class: 'muted', 'data-role': 'plugin-status' }, statusText(node.id)),
    shownError ? errorLine(shownError) : null);
}
