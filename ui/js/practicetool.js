// The practice tool: a backing track played into the output after the effects, slower or
// faster without changing its pitch, transposed, looped between two marks, equalised, with
// its own gain and balance. The native side holds the track and its transport and reports
// only what it loaded, where it plays and when it ended; the page keeps the values of its
// own controls, which the native side sends back only to a page opened again.

import { on, send } from './messages.js';
import { $, el, readAsBase64 } from './dom.js';
import { audioOffReason, onAvailability } from './availability.js';

// The native side refuses dropped files above this size; saying so here spares sending them.
const MAX_FILE_BYTES = 48 * 1024 * 1024;
const LOAD_ERROR = 'Unable to load audio file';
const GAIN_FLOOR_DB = -60;

// The equaliser's four bands: gain and frequency ids with the frequency range of each.
// The outer bands are shelves or bells; the inner ones are always bells.
const BANDS = [
  { key: 'low', name: 'Low', freq: [20, 500, 100], q: 0.707, shaped: true },
  { key: 'lowMid', name: 'Low mid', freq: [100, 2000, 400], q: 1 },
  { key: 'highMid', name: 'High mid', freq: [500, 8000, 2000], q: 1 },
  { key: 'high', name: 'High', freq: [2000, 16000, 8000], q: 0.707, shaped: true },
];
const Q_RANGE = [0.1, 10];

let track = null;           // {title, path, durationSec, peaksL, peaksR}
let transport = 'stopped';
let positionSec = 0;
let loop = null;            // the region last sent: {startSec, endSec}

const status = (text) => { $('practice-status').textContent = text; };

// m:ss.s, the way a guitarist reads a place in a song.
function clock(seconds) {
  // Rounded to tenths first, so 59.96 s reads 1:00.0 rather than 0:60.0.
  const tenths = Math.round(Math.max(0, Number(seconds) || 0) * 10);
  const minutes = Math.floor(tenths / 600);
  return `${minutes}:${((tenths - minutes * 600) / 10).toFixed(1).padStart(4, '0')}`;
}

const panText = (v) => (Math.abs(v) < 0.025 ? 'centre' : `${Math.round(Math.abs(v) * 100)} % ${v < 0 ? 'left' : 'right'}`);
const gainText = (db) => (db <= GAIN_FLOOR_DB ? 'muted' : `${db >= 0 ? '+' : ''}${db.toFixed(1)} dB`);
const pitchText = (st) => (st === 0 ? '0 st' : `${st > 0 ? '+' : '−'}${Math.abs(st)} st`);
// The slider's bottom end mutes; above it the level is the decibels as a factor.
const gainFactor = (db) => (db <= GAIN_FLOOR_DB ? 0 : 10 ** (db / 20));

function drawWave() {
  const canvas = $('practice-wave');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  const left = track ? track.peaksL : [];
  const right = track && track.peaksR.length ? track.peaksR : left;
  canvas.dataset.peaks = String(left.length);
  if (!track) return;
  const style = getComputedStyle(document.documentElement);
  const mid = canvas.height / 2;
  const duration = track.durationSec;
  const x = (sec) => (duration > 0 ? Math.min(1, Math.max(0, sec / duration)) * canvas.width : 0);
  if (loop && duration > 0) {
    g.fillStyle = 'rgba(255, 255, 255, 0.12)';
    g.fillRect(x(loop.startSec), 0, Math.max(1, x(loop.endSec) - x(loop.startSec)), canvas.height);
  }
  g.fillStyle = style.getPropertyValue('--accent') || '#d9a441';
  // The left channel above the line, the right below it.
  const bars = (peaks, sign) => {
    const w = canvas.width / Math.max(1, peaks.length);
    peaks.forEach((p, i) => {
      const h = Math.max(0.5, Math.min(1, Number(p) || 0) * mid);
      g.fillRect(i * w, sign > 0 ? mid - h : mid, Math.max(1, w - 0.5), h);
    });
  };
  bars(left, 1);
  bars(right, -1);
  g.fillStyle = style.getPropertyValue('--text') || '#eee';
  g.fillRect(Math.min(canvas.width - 2, x(positionSec)), 0, 2, canvas.height);
}

function showTransport() {
  const has = track !== null;
  $('practice-play').disabled = !has || transport === 'playing';
  $('practice-pause').disabled = !has || transport !== 'playing';
  $('practice-stop').disabled = !has;
  $('practice-play').setAttribute('aria-pressed', String(transport === 'playing'));
  $('practice-pause').setAttribute('aria-pressed', String(transport === 'paused'));
  $('practice-set-a').disabled = !has;
  $('practice-set-b').disabled = !has;
  const readout = $('practice-position');
  readout.dataset.state = transport;
  readout.dataset.seconds = String(positionSec);
  // Without running audio a track set playing does not move: it waits, and says so.
  const playing = audioOffReason() ? 'Waiting for audio' : 'Playing';
  const state = transport === 'playing' ? playing : transport === 'paused' ? 'Paused' : 'Stopped';
  readout.textContent = `${state} ${clock(positionSec)} / ${clock(track ? track.durationSec : 0)}`;
  drawWave();
}

function showLoaded(m) {
  const peaks = (p) => (Array.isArray(p) ? p.map((v) => Number(v) || 0) : []);
  track = { title: String(m.title || m.path || 'Backing track'), path: String(m.path || ''),
    durationSec: Number(m.durationSec) > 0 ? Number(m.durationSec) : 0, peaksL: peaks(m.waveformPeaksL), peaksR: peaks(m.waveformPeaksR) };
  // A new track arrives stopped at its start, without a loop and with looping off.
  transport = 'stopped';
  positionSec = 0;
  loop = null;
  $('practice-looping').checked = false;
  $('practice-loop-start').value = '';
  $('practice-loop-end').value = '';
  $('practice-loop-start').max = String(track.durationSec);
  $('practice-loop-end').max = String(track.durationSec);
  const title = $('practice-title');
  title.textContent = `${track.title} (${clock(track.durationSec)})`;
  title.title = track.path;
  title.dataset.duration = String(track.durationSec);
  status('');
  if (m.settings && typeof m.settings === 'object') applySettings(m.settings);
  showTransport();
}

// A reopened page learns how the track already loaded is set: the controls take the
// native side's values, so nothing changes until the guitarist moves one.
function applySettings(s) {
  const num = (v, fallback) => (Number.isFinite(Number(v)) ? Number(v) : fallback);
  const setRange = (id, value, text) => {
    const input = $(id);
    input.value = String(value);
    $(`${id}-value`).textContent = text(Number(input.value));
  };
  setRange('practice-speed', num(s.speed, 1), (v) => `${v.toFixed(2)}×`);
  setRange('practice-pitch', num(s.pitchSemitones, 0), pitchText);
  const gain = num(s.gain, 1);
  setRange('practice-gain', gain > 0 ? Math.max(GAIN_FLOOR_DB, 20 * Math.log10(gain)) : GAIN_FLOOR_DB, gainText);
  setRange('practice-balance', num(s.balance, 0), panText);
  $('practice-looping').checked = s.looping === true;
  const start = Number(s.loopStartSec);
  const end = Number(s.loopEndSec);
  if (Number.isFinite(start) && Number.isFinite(end) && end > start) {
    loop = { startSec: start, endSec: end };
    $('practice-loop-start').value = start.toFixed(2);
    $('practice-loop-end').value = end.toFixed(2);
  }
  $('practice-eq-enabled').checked = s.eqEnabled === true;
  const eq = s.eq && typeof s.eq === 'object' ? s.eq : {};
  for (const band of BANDS) {
    const g = Number(eq[`${band.key}Gain`]);
    if (Number.isFinite(g)) {
      $(`practice-eq-${band.key}-gain`).value = String(g);
      $(`practice-eq-${band.key}-gain-value`).textContent = `${Number($(`practice-eq-${band.key}-gain`).value).toFixed(1)} dB`;
    }
    const f = Number(eq[`${band.key}Freq`]);
    if (Number.isFinite(f)) $(`practice-eq-${band.key}-freq`).value = String(Math.round(f));
    const q = Number(eq[`${band.key}Q`]);
    if (Number.isFinite(q)) $(`practice-eq-${band.key}-q`).value = String(Math.round(q * 100) / 100);
    const shape = Number(eq[`${band.key}Shape`]);
    if (band.shaped && Number.isFinite(shape)) $(`practice-eq-${band.key}-shape`).value = shape >= 0.5 ? '1' : '0';
  }
  drawWave();
}

function showTransportState(m) {
  transport = ['playing', 'paused'].includes(m.state) ? m.state : 'stopped';
  if (Number.isFinite(Number(m.positionSec))) positionSec = Math.max(0, Number(m.positionSec));
  showTransport();
}

async function loadFile(file) {
  if (!file) return;
  if (file.size > MAX_FILE_BYTES) { status(`${file.name}: larger than 48 MB`); return; }
  status(`Loading ${file.name}…`);
  let data;
  try {
    data = await readAsBase64(file);
  } catch (e) {
    status(`${file.name}: could not be read`);
    return;
  }
  send({ type: 'loadPracticeToolFileData', fileName: file.name, data });
}

// The loop marks as typed, or null with the reason shown.
function typedLoop() {
  const a = $('practice-loop-start').value.trim();
  const b = $('practice-loop-end').value.trim();
  const startSec = Number(a);
  const endSec = Number(b);
  if (a === '' || b === '') return null;
  const duration = track ? track.durationSec : 0;
  if (!Number.isFinite(startSec) || !Number.isFinite(endSec) || startSec < 0 || endSec <= startSec) {
    status('The loop must end after it starts');
    return null;
  }
  if (duration > 0 && endSec > duration) {
    status(`The loop must end by ${clock(duration)}`);
    return null;
  }
  return { startSec, endSec };
}

function sendLoop() {
  const region = typedLoop();
  if (!region) return;
  status('');
  loop = region;
  // While looping, a new region starts over from its beginning.
  send({ type: 'setPracticeToolLoopRegion', ...region, restart: $('practice-looping').checked });
  drawWave();
}

function eqParams() {
  const params = {};
  for (const band of BANDS) {
    params[`${band.key}Gain`] = Number($(`practice-eq-${band.key}-gain`).value);
    const [low, high] = band.freq;
    const f = Number($(`practice-eq-${band.key}-freq`).value);
    if (Number.isFinite(f) && f >= low && f <= high) params[`${band.key}Freq`] = f;
    const q = Number($(`practice-eq-${band.key}-q`).value);
    if (Number.isFinite(q) && q >= Q_RANGE[0] && q <= Q_RANGE[1]) params[`${band.key}Q`] = q;
    if (band.shaped) params[`${band.key}Shape`] = Number($(`practice-eq-${band.key}-shape`).value);
  }
  return params;
}

function sendEq() {
  send({ type: 'setPracticeToolEq', params: eqParams(), enabled: $('practice-eq-enabled').checked });
}

function buildEq() {
  const rows = $('practice-eq-bands');
  for (const band of BANDS) {
    const [low, high, initial] = band.freq;
    const gain = el('input', { id: `practice-eq-${band.key}-gain`, type: 'range', min: '-12', max: '12', step: '0.5', value: '0',
      'aria-label': `${band.name} gain` });
    const shown = el('output', { id: `practice-eq-${band.key}-gain-value` }, '0.0 dB');
    const freq = el('input', { id: `practice-eq-${band.key}-freq`, type: 'number', min: String(low), max: String(high), step: '1',
      value: String(initial), 'aria-label': `${band.name} frequency in Hz`, title: `${low} to ${high} Hz` });
    gain.addEventListener('input', () => { shown.textContent = `${Number(gain.value).toFixed(1)} dB`; });
    gain.addEventListener('change', sendEq);
    freq.addEventListener('change', () => {
      const f = Number(freq.value);
      if (!Number.isFinite(f) || f < low || f > high) {
        status(`The ${band.name.toLowerCase()} band's frequency must be from ${low} to ${high} Hz`);
        return;
      }
      status('');
      sendEq();
    });
    const q = el('input', { id: `practice-eq-${band.key}-q`, type: 'number', min: String(Q_RANGE[0]), max: String(Q_RANGE[1]),
      step: '0.01', value: String(band.q), 'aria-label': `${band.name} Q`, title: `Q, ${Q_RANGE[0]} to ${Q_RANGE[1]}` });
    q.addEventListener('change', () => {
      const v = Number(q.value);
      if (!Number.isFinite(v) || v < Q_RANGE[0] || v > Q_RANGE[1]) {
        status(`The ${band.name.toLowerCase()} band's Q must be from ${Q_RANGE[0]} to ${Q_RANGE[1]}`);
        return;
      }
      status('');
      sendEq();
    });
    let shape = el('span');
    if (band.shaped) {
      shape = el('select', { id: `practice-eq-${band.key}-shape`, 'aria-label': `${band.name} shape` },
        el('option', { value: '0' }, 'Shelf'), el('option', { value: '1' }, 'Bell'));
      shape.addEventListener('change', sendEq);
    }
    rows.append(el('div', { class: 'practice-band' }, el('span', {}, band.name), gain, shown, freq, el('span', { class: 'muted' }, 'Hz'),
      el('div', { class: 'practice-band-shape' }, el('span', { class: 'muted' }, 'Q'), q, shape)));
  }
}

// A range whose text follows while it moves and which is sent when let go.
function slider(id, text, message) {
  const input = $(id);
  input.addEventListener('input', () => { $(`${id}-value`).textContent = text(Number(input.value)); });
  input.addEventListener('change', () => {
    $(`${id}-value`).textContent = text(Number(input.value));
    send(message(Number(input.value)));
  });
}

export function initPracticeTool() {
  onAvailability(showTransport);
  on('practiceToolFileLoaded', showLoaded);
  on('practiceToolTransportState', showTransportState);
  on('practiceToolPlaybackEnded', () => {
    transport = 'stopped';
    positionSec = 0;
    showTransport();
    status('Played to the end');
  });
  on('error', (m) => {
    if (m.message === LOAD_ERROR) status(m.detail ? `${m.message}: ${m.detail}` : String(m.message));
  });

  $('practice-browse').addEventListener('click', () => { status(''); send({ type: 'browsePracticeToolFile' }); });
  $('practice-file').addEventListener('change', () => {
    const input = $('practice-file');
    const file = input.files && input.files[0];
    input.value = '';
    loadFile(file);
  });
  // A file dropped anywhere on the panel is the new track.
  const panel = $('practice-panel');
  panel.addEventListener('dragover', (e) => {
    if (e.dataTransfer && [...e.dataTransfer.types].includes('Files')) {
      e.preventDefault();
      panel.classList.add('drop');
    }
  });
  panel.addEventListener('dragleave', (e) => { if (e.target === panel) panel.classList.remove('drop'); });
  panel.addEventListener('drop', (e) => {
    panel.classList.remove('drop');
    const file = e.dataTransfer && e.dataTransfer.files && e.dataTransfer.files[0];
    if (!file) return;
    e.preventDefault();
    loadFile(file);
  });

  $('practice-wave').addEventListener('click', (e) => {
    if (!track || !(track.durationSec > 0)) return;
    const box = e.currentTarget.getBoundingClientRect();
    const share = box.width > 0 ? Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) : 0;
    positionSec = share * track.durationSec;
    send({ type: 'seekPracticeToolFile', seconds: positionSec });
    showTransport();
  });
  for (const action of ['play', 'pause', 'stop']) {
    $(`practice-${action}`).addEventListener('click', () => send({ type: 'setPracticeToolTransport', action }));
  }

  slider('practice-speed', (v) => `${v.toFixed(2)}×`, (ratio) => ({ type: 'setPracticeToolSpeed', ratio }));
  slider('practice-pitch', pitchText, (semitones) => ({ type: 'setPracticeToolPitch', semitones }));
  slider('practice-gain', gainText, (db) => ({ type: 'setPracticeToolGain', gain: gainFactor(db) }));
  slider('practice-balance', panText, (balance) => ({ type: 'setPracticeToolBalance', balance }));

  // A and B take the place now playing; either typed or taken, a complete region is sent.
  const mark = (id) => () => {
    $(id).value = positionSec.toFixed(2);
    sendLoop();
  };
  $('practice-set-a').addEventListener('click', mark('practice-loop-start'));
  $('practice-set-b').addEventListener('click', mark('practice-loop-end'));
  $('practice-loop-start').addEventListener('change', sendLoop);
  $('practice-loop-end').addEventListener('change', sendLoop);
  $('practice-looping').addEventListener('change', (e) => send({ type: 'setPracticeToolLooping', enabled: e.target.checked }));
  $('practice-loop-clear').addEventListener('click', () => {
    loop = null;
    $('practice-loop-start').value = '';
    $('practice-loop-end').value = '';
    status('');
    // Without its end the region is cleared.
    send({ type: 'setPracticeToolLoopRegion' });
    drawWave();
  });

  buildEq();
  $('practice-eq-enabled').addEventListener('change', sendEq);
  showTransport();
}
