// The node tools that live on the pedalboard's nodes (an effect's response, cabinet
// matching, IR alignment, gate learning, effect presets), listed in the view a guitarist
// looks for them in: each entry opens the Rig at that node with its Advanced section open
// and the tool focused. The lists follow the chain as it is drawn.

import { $, el, clear } from './dom.js';
import { showView } from './view.js';

// [list id, the tool's data-role on a node, what the entry says]
const TOOLS = [
  ['node-tools-list', 'response', 'Effect response'],
  ['node-tools-list', 'cab-match', 'Cabinet matching'],
  ['node-tools-list', 'alignment', 'IR alignment'],
  ['node-tools-list', 'gate-learn', 'Gate threshold learning'],
  ['node-presets-list', 'effect-presets', 'Effect presets'],
];

function openOnRig(nodeId, role) {
  showView('rig');
  const node = [...document.querySelectorAll('#chain li[data-node-id]')].find((li) => li.dataset.nodeId === nodeId);
  if (!node) return;
  const tool = node.querySelector(`[data-role="${role}"]`);
  const details = tool && tool.closest('details');
  if (details) details.open = true;
  (tool || node).scrollIntoView({ block: 'nearest' });
  const control = tool && tool.querySelector('button:not([disabled]), select, input');
  if (control) control.focus();
}

// What the lists last showed: a redraw that changes none of it leaves the buttons in place.
let shown = '';

function refill() {
  const lists = new Map();
  for (const [listId] of TOOLS) if ($(listId)) lists.set(listId, []);
  for (const [listId, role, text] of TOOLS) {
    const items = lists.get(listId);
    if (!items) continue;
    for (const tool of document.querySelectorAll(`#chain li[data-node-id] [data-role="${role}"]`)) {
      const node = tool.closest('li[data-node-id]');
      const title = node.querySelector(':scope > strong')?.textContent || node.dataset.nodeId;
      items.push(el('li', {}, el('button', { type: 'button', 'data-action': 'open-node-tool', 'data-node-id': node.dataset.nodeId,
        'data-tool': role, onclick: () => openOnRig(node.dataset.nodeId, role) }, `${text} · ${title}`)));
    }
  }
  const now = JSON.stringify([...lists].map(([id, items]) => [id, items.map((li) => `${li.firstChild.dataset.nodeId} ${li.textContent}`)]));
  if (now === shown) return;
  shown = now;
  for (const [listId, items] of lists) {
    const list = clear($(listId));
    list.append(...items);
    const empty = $(`${listId}-empty`);
    if (empty) empty.hidden = items.length > 0;
  }
}

export function initNodeTools() {
  // The chain is drawn anew, whole, from each state (its items replaced, never patched):
  // one refill per frame covers a burst of redraws.
  let queued = false;
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => { queued = false; refill(); });
  }).observe($('chain'), { childList: true });
  refill();
}
