// Every error the native side reports, shown until dismissed.

import { on } from './messages.js';
import { $, el } from './dom.js';

// Errors the native side reports stay on screen until dismissed; the newest first.
function showError(message) {
  const list = $('errors');
  // A refusal among several files names the file it was about.
  const about = typeof message.fileName === 'string' && message.fileName ? `${message.fileName}: ` : '';
  const text = message.detail ? `${message.message}: ${about}${message.detail}` : `${String(message.message || 'Error')}${about ? `: ${message.fileName}` : ''}`;
  const item = el('li', { role: 'alert' }, el('span', { 'data-role': 'error-text' }, text),
    el('button', { type: 'button', title: 'Dismiss', 'aria-label': 'Dismiss this error', onclick: () => item.remove() }, '×'));
  list.prepend(item);
  while (list.children.length > 5) list.lastChild.remove();
}

export function initErrors() {
  on('error', showError);
  // A plug-in chosen for a node that did not load: the node shows it too (hostedplugins.js).
  on('hostedPluginResourceLoadFailed', (m) => showError({ message: 'The plug-in could not be loaded',
    detail: [m.message, m.errorCode ? `(${m.errorCode})` : ''].filter(Boolean).join(' ') }));
  // A tone-sharing link opened the program; the page has no tone-sharing browser to show it
  // in, so it says so rather than doing nothing.
  on('navigateToToneSharingDeepLink', (m) => showError({ message: 'This tone-sharing link cannot be opened here',
    detail: typeof m.deepLink === 'string' ? m.deepLink : '' }));
}
