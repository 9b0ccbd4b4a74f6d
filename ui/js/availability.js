// What this install cannot do now, as the controller's full state says
// ("environment"."unavailable": feature -> reason). A control that needs a missing feature
// is disabled and titled with the reason, instead of answering with an error after a click.

import { on } from './messages.js';
import { $, el, clear } from './dom.js';
import { showView } from './view.js';

let reasons = {};
let deviceSettings = false;
const listeners = [];

on('state', (state) => {
  if (!state.environment || typeof state.environment !== 'object') return; // a light state
  const unavailable = state.environment.unavailable;
  reasons = unavailable && typeof unavailable === 'object' ? unavailable : {};
  deviceSettings = state.environment.audioDeviceSettings === true;
  for (const listener of listeners) listener();
});

export function unavailableReason(feature) {
  return typeof reasons[feature] === 'string' ? reasons[feature] : '';
}

// Runs after every change of what is available.
export function onAvailability(listener) {
  listeners.push(listener);
}

// Disables the control while the feature is missing or busy is true; a missing feature
// shows as the title (of the label around a hidden file input), else the control's own.
export function applyAvailability(control, feature, busy = false) {
  if (!control) return;
  const titled = control.type === 'file' && control.closest('label') ? control.closest('label') : control;
  if (!('ownTitle' in titled.dataset)) titled.dataset.ownTitle = titled.title || '';
  const reason = unavailableReason(feature);
  control.disabled = busy || reason !== '';
  titled.title = reason || titled.dataset.ownTitle;
  titled.classList.toggle('unavailable', reason !== '');
}

// Why audio is not running, or '' while it runs.
export const audioOffReason = () => unavailableReason('audio');

// While no audio runs, a line under the view bar says so on every view (with the way to the
// device settings where the program has them), and each panel's own line beside what it
// cannot do (data-audio-off).
function showAudioOff() {
  const reason = audioOffReason();
  const banner = clear($('audio-off-banner'));
  banner.hidden = !reason;
  if (reason) {
    banner.append(el('span', {}, reason));
    if (deviceSettings) banner.append(el('button', { type: 'button', onclick: () => showView('setup') }, 'Audio settings'));
  }
  for (const line of document.querySelectorAll('[data-audio-off]')) {
    line.textContent = reason;
    line.hidden = !reason;
  }
}

export function initAudioOff() {
  onAvailability(showAudioOff);
  showAudioOff();
}
