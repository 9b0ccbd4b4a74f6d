// Input calibration: the guitarist plays their loudest for a few seconds while the native
// side leaves the input unscaled ("setUserInputCalibrationTrainingActive") and holds the
// selected input's highest peak over every block (the meters show the last block only, so
// they miss a short attack); the page stores a profile that brings that peak to the
// target ("audio.userInputCalibration.profiles"), then makes it the active one. Profiles
// can be chosen again or removed; "None" plays the input as it comes.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

const PROFILES = 'audio.userInputCalibration.profiles';
const ACTIVE = 'audio.userInputCalibration.activeProfileId';
const SILENT_DBFS = -60;
const MEASURE_MS = 5000;
const MAX_GAIN_DB = 24;

let profiles = [];
let activeId = '';
let measuring = null; // {peak, until, timer}

function setSetting(key, value) {
  send({ type: 'setSetting', key, value });
}

function profileLabel(p) {
  const gain = Number(p.gainDb);
  const sign = gain >= 0 ? '+' : '';
  const from = Number.isFinite(Number(p.capturedPeakDbfs)) ? ` (peak ${Number(p.capturedPeakDbfs).toFixed(1)} dBFS)` : '';
  return `${sign}${gain.toFixed(1)} dB${from}`;
}

function render() {
  const select = $('calibration-profile');
  clear(select).append(el('option', { value: '' }, 'None: the input as it comes'),
    ...profiles.map((p) => el('option', { value: p.id }, profileLabel(p))));
  select.value = profiles.some((p) => p.id === activeId) ? activeId : '';
  $('calibration-remove').disabled = !select.value;
}

function status(text, isError = false) {
  $('calibration-status').textContent = text;
  $('calibration-status').className = isError ? 'error' : 'muted';
  $('calibration-status').setAttribute('role', isError ? 'alert' : 'status');
}

function finish() {
  clearInterval(measuring.timer);
  const { peak } = measuring;
  measuring = null;
  send({ type: 'setUserInputCalibrationTrainingActive', active: false });
  $('calibration-measure').disabled = false;
  if (!(peak > SILENT_DBFS)) {
    status('No signal on the selected input: nothing was changed', true);
    return;
  }
  const target = Number($('calibration-target').value);
  const wanted = Math.round((target - peak) * 10) / 10;
  // The native side applies at most MAX_GAIN_DB either way; the profile says what it gets.
  const gainDb = Math.min(MAX_GAIN_DB, Math.max(-MAX_GAIN_DB, wanted));
  const profile = { id: `profile-${Date.now().toString(36)}`, gainDb, capturedPeakDbfs: peak, targetPeakDbfs: target };
  setSetting(PROFILES, [...profiles, profile]);
  setSetting(ACTIVE, profile.id);
  send({ type: 'requestState' });
  if (gainDb !== wanted) {
    const reached = peak + gainDb;
    status(`Input gain set to ${profileLabel(profile)}, the most there is: the peak reaches ${reached.toFixed(1)} dBFS, `
      + `not ${target.toFixed(1)}`, true);
    return;
  }
  status(`Input gain set to ${profileLabel(profile)}, for a peak of ${target.toFixed(1)} dBFS`);
}

function measure() {
  const target = Number($('calibration-target').value);
  if (!Number.isFinite(target) || target > 0 || target < -24) {
    status('The target peak must be from -24 to 0 dBFS', true);
    return;
  }
  send({ type: 'setUserInputCalibrationTrainingActive', active: true });
  $('calibration-measure').disabled = true;
  measuring = { peak: -Infinity, until: Date.now() + MEASURE_MS, timer: 0 };
  const tick = () => {
    const left = Math.max(0, Math.ceil((measuring.until - Date.now()) / 1000));
    status(`Play your loudest: ${left} s`);
    if (Date.now() >= measuring.until) finish();
  };
  measuring.timer = setInterval(tick, 250);
  tick();
}

export function initCalibration() {
  // A measurement a reload cut short would leave the input unscaled for the session.
  send({ type: 'setUserInputCalibrationTrainingActive', active: false });
  window.addEventListener('pagehide', () => {
    if (measuring) send({ type: 'setUserInputCalibrationTrainingActive', active: false });
  });
  on('state', (state) => {
    const s = state.appSettings;
    if (!s || typeof s !== 'object') return;
    profiles = (Array.isArray(s[PROFILES]) ? s[PROFILES] : []).filter((p) => p && typeof p.id === 'string');
    activeId = typeof s[ACTIVE] === 'string' ? s[ACTIVE] : '';
    render();
  });
  // While measuring: the selected input's held peak, unscaled. Meters sent before the
  // native side began holding carry none.
  on('sld', (m) => {
    if (!measuring || typeof m.h !== 'number') return;
    if (Number.isFinite(m.h)) measuring.peak = Math.max(measuring.peak, m.h);
  });
  $('calibration-measure').addEventListener('click', measure);
  $('calibration-profile').addEventListener('change', (e) => {
    setSetting(ACTIVE, e.target.value || null);
    send({ type: 'requestState' });
  });
  $('calibration-remove').addEventListener('click', () => {
    const id = $('calibration-profile').value;
    if (!id) return;
    setSetting(PROFILES, profiles.filter((p) => p.id !== id));
    setSetting(ACTIVE, null);
    send({ type: 'requestState' });
  });
}
