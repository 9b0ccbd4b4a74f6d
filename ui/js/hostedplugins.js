// Plugin Host nodes on the pedalboard: a node of the "Plugin Host" type runs another
// maker's VST3 or LV2 plug-in. The native side keeps the plug-in's identity in the node's
// config ("pluginName" once loaded) and its state text beside it; the page shows the name,
// asks the host's plug-in chooser for a file through the node's "plugin" slot
// ("browseNodeResource"), and opens or closes the plug-in's own editor window on the
// running node ("showPluginEditor", not stored with the preset: a window is not part of
// the sound). A plug-in that failed to load says why in the state's "nodeErrors".

import { on, send } from './messages.js';
import { el } from './dom.js';

export const HOSTED_PLUGIN_TYPES = new Set(['plugin_host', 'juce_plugin_host', '7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546']);

export const isHostedPluginNode = (node) => Boolean(node) && HOSTED_PLUGIN_TYPES.has(node.type);

// "No file chosen" stays on the node for a while, also over a redraw.
const STATUS_HOLD_MS = 4000;
const cancelled = new Map();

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

// The plug-in's name, the chooser, the editor window and, when the plug-in failed, the
// reason. Inside an open composite the node does not run: no editor there.
export function hostedPluginControls(node, error, running = true) {
  const config = node.config || {};
  const name = typeof config.pluginName === 'string' && config.pluginName ? config.pluginName : '';
  return el('div', { class: 'node-tools hosted-plugin', 'data-hosted-plugin': node.id },
    el('span', { class: name ? '' : 'muted', 'data-role': 'plugin-name' }, name || 'No plugin loaded'),
    el('button', { type: 'button', 'data-action': 'choose-plugin', title: 'Choose a VST3 or LV2 plug-in file',
      onclick: () => {
        cancelled.delete(node.id);
        send({ type: 'browseNodeResource', nodeId: node.id, resourceType: 'plugin' });
      } }, 'Choose plugin…'),
    running ? el('button', { type: 'button', 'data-action': 'open-plugin-editor', title: "Open the plug-in's own window",
      onclick: () => setEditor(node.id, true) }, 'Open editor') : null,
    running ? el('button', { type: 'button', 'data-action': 'close-plugin-editor',
      onclick: () => setEditor(node.id, false) }, 'Close editor') : null,
    el('span', { class: 'muted', 'data-role': 'plugin-status' }, statusText(node.id)),
    error ? el('p', { class: 'error', role: 'alert', 'data-role': 'node-error' }, error) : null);
}
