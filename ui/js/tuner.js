// The tuner: started and stopped here, with the pitch of A4 it tunes against; the native
// side reports the nearest note, its octave and the cents off it ("tunerUpdate") while it
// runs. Each page starts with the tuner off, as its button shows. Without running audio it
// hears nothing: no needle then, and the panel says why.

import { on, send } from './messages.js';
import { $ } from './dom.js';
import { audioOffReason, onAvailability } from './availability.js';

const MIN_REFERENCE = 400;
const MAX_REFERENCE = 480;
// Within this many cents the note shows as in tune.
const IN_TUNE_CENTS = 3;

let running = false;

function showRunning(on, reference) {
  running = on;
  const button = $('tuner-toggle');
  button.textContent = on ? 'Stop tuner' : 'Start tuner';
  button.setAttribute('aria-pressed', String(on));
  $('tuner-display').hidden = !on || audioOffReason() !== '';
  if (Number.isFinite(reference)) showReference(reference);
  if (!on) $('tuner-status').textContent = '';
}

function showReference(hz) {
  const input = $('tuner-reference');
  if (document.activeElement !== input) input.value = String(hz);
}

// The typed pitch of A4, or null (with the reason shown) when it is not one the tuner takes.
function typedReference() {
  const value = Number($('tuner-reference').value);
  if ($('tuner-reference').value.trim() === '' || !Number.isFinite(value) || value < MIN_REFERENCE || value > MAX_REFERENCE) {
    $('tuner-status').textContent = `A4 must be between ${MIN_REFERENCE} and ${MAX_REFERENCE} Hz`;
    return null;
  }
  return value;
}

// The cents off the note at a tenth of a cent: what rounds to nothing reads "0.0 cents",
// never a sign that flickers between "+0.0" and "-0.0".
export function centsText(cents) {
  const tenths = Math.round(cents * 10);
  if (tenths === 0) return '0.0 cents';
  return `${tenths > 0 ? '+' : '-'}${(Math.abs(tenths) / 10).toFixed(1)} cents`;
}

// "C#/Db" in octave 3 reads "C#3/Db3".
function noteText(name, octave) {
  return String(name).split('/').map((n) => `${n}${octave}`).join('/');
}

function showUpdate(m) {
  if (!running || audioOffReason()) return;
  const note = $('tuner-note');
  const needle = $('tuner-needle');
  if (!m.detected || typeof m.noteName !== 'string' || !m.noteName) {
    note.textContent = '—';
    note.classList.remove('in-tune');
    needle.hidden = true;
    $('tuner-cents').textContent = '';
    $('tuner-frequency').textContent = 'No pitch';
    return;
  }
  const cents = Math.max(-50, Math.min(50, Number(m.centOffset) || 0));
  note.textContent = noteText(m.noteName, m.octave);
  note.classList.toggle('in-tune', Math.abs(cents) <= IN_TUNE_CENTS);
  needle.hidden = false;
  needle.style.left = `${50 + cents}%`;
  $('tuner-cents').textContent = centsText(cents);
  $('tuner-frequency').textContent = `${Number(m.frequency).toFixed(2)} Hz`;
}

export function initTuner() {
  onAvailability(() => { $('tuner-display').hidden = !running || audioOffReason() !== ''; });
  on('tunerStarted', (m) => showRunning(true, Number(m.referenceFrequency)));
  on('tunerStopped', (m) => showRunning(false, Number(m.referenceFrequency)));
  on('tunerUpdate', showUpdate);
  on('tunerReferenceChanged', (m) => {
    const hz = Number(m.referenceFrequency);
    if (!Number.isFinite(hz)) return;
    showReference(hz);
    $('tuner-status').textContent = `A4 = ${hz.toFixed(1)} Hz`;
  });
  $('tuner-toggle').addEventListener('click', () => {
    if (running) {
      send({ type: 'tuner', action: 'stop' });
      return;
    }
    const reference = typedReference();
    if (reference === null) return;
    $('tuner-status').textContent = '';
    send({ type: 'tuner', action: 'start', referenceFrequency: reference });
  });
  $('tuner-reference').addEventListener('change', () => {
    const reference = typedReference();
    if (reference === null) return;
    send({ type: 'tuner', action: 'setReference', referenceFrequency: reference });
  });
  // The switch form of the request answers with the pitch of A4 in force.
  send({ type: 'tuner', enabled: false });
}
