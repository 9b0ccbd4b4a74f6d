// What this install cannot do now, as the controller's full state says
// ("environment"."unavailable": feature -> reason). A control that needs a missing feature
// is disabled and titled with the reason, instead of answering with an error after a click.

import { on } from './messages.js';

let reasons = {};
const listeners = [];

on('state', (state) => {
  if (!state.environment || typeof state.environment !== 'object') return; // a light state
  const unavailable = state.environment.unavailable;
  reasons = unavailable && typeof unavailable === 'object' ? unavailable : {};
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
