// Riffs: a take recorded from the input (armed, it starts with the first note played after
// the count-in; recorded, it starts when the count-in ends), trimmed, played back through the
// rig, and saved into the riff library, whose riffs can be marked, played, edited again or
// deleted. A recording from disk can also be imported as a take or just played through the
// rig. The native side keeps the take and the library; the page shows what it is sent.

import { on, send } from './messages.js';
import { applyAvailability, audioOffReason, onAvailability } from './availability.js';
import { $, el, clear, readAsBase64 } from './dom.js';
import { requestRender } from './demorender.js';
import { askFirst } from './ask.js';

// The native side refuses dropped files above this size (their text form is capped at
// 64 MiB); saying so here spares sending them.
const MAX_FILE_BYTES = 48 * 1024 * 1024;
const AREAS = new Set(['Riff Capture', 'Riff Library', 'Riff preview', 'Demo preview unavailable']);

let take = null;      // the take the native side holds: {takeId, capturedSamples, sampleRate, bars, ...}
let capturing = '';   // '', 'armed' or 'recording'
let library = { riffs: [] };
let previewing = false;
let plan = { bars: 0, barSeconds: 0, since: 0 };
let tempoShown = false;

const planOf = (m) => ({ bars: m.bars, since: 0,
  barSeconds: m.tempoBpm > 0 && m.timeSigDen > 0 ? (m.timeSigNum * 60 / m.tempoBpm) * (4 / m.timeSigDen) : 0 });

const status = (text) => { $('riff-capture-status').textContent = text; };
const seconds = (samples, rate) => (rate > 0 ? samples / rate : 0);

function drawWave(peaks, shownShare = 1) {
  const canvas = $('riff-wave');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  canvas.dataset.peaks = String(Array.isArray(peaks) ? peaks.length : 0);
  if (!Array.isArray(peaks) || peaks.length === 0) return;
  const style = getComputedStyle(document.documentElement);
  const mid = canvas.height / 2;
  const w = canvas.width / peaks.length;
  g.fillStyle = style.getPropertyValue('--accent') || '#d9a441';
  peaks.forEach((p, i) => {
    const h = Math.max(1, Math.min(1, Number(p) || 0) * mid);
    g.fillRect(i * w, mid - h, Math.max(1, w - 0.5), 2 * h);
  });
  if (take && !capturing) {
    const a = Number($('riff-trim-start').value) / 1000;
    const b = Number($('riff-trim-end').value) / 1000;
    g.fillStyle = 'rgba(0, 0, 0, 0.55)';
    g.fillRect(0, 0, a * canvas.width, canvas.height);
    g.fillRect(b * canvas.width, 0, canvas.width - b * canvas.width, canvas.height);
  }
  if (shownShare < 1) {
    g.fillStyle = 'rgba(255, 255, 255, 0.25)';
    g.fillRect(shownShare * canvas.width, 0, 1, canvas.height);
  }
}

function setBusy(mode) {
  capturing = mode;
  // A take needs running audio: without it the buttons say so.
  applyAvailability($('riff-arm'), 'audio', !!mode);
  applyAvailability($('riff-record'), 'audio', !!mode);
  $('riff-stop').disabled = !mode;
  $('riff-cancel').disabled = !mode;
}

function showTake(message) {
  setBusy('');
  if (!message.hasAudio || !(message.capturedSamples > 0)) {
    take = null;
    $('riff-take-controls').hidden = true;
    status('No take yet');
    drawWave([]);
    return;
  }
  take = message;
  $('riff-take-controls').hidden = false;
  $('riff-trim-start').value = '0';
  $('riff-trim-end').value = '1000';
  showTrim();
  const length = seconds(message.capturedSamples, message.sampleRate);
  const from = message.source === 'import' ? 'Imported' : message.source === 'editLoad' ? 'Loaded for editing' : 'Take';
  status(`${from}: ${message.bars} bar${message.bars === 1 ? '' : 's'}, ${length.toFixed(2)} s`);
  drawWave(message.waveformPeaks);
}

function showTrim() {
  const length = take ? seconds(take.capturedSamples, take.sampleRate) : 0;
  $('riff-trim-start-value').textContent = `${(length * Number($('riff-trim-start').value) / 1000).toFixed(2)} s`;
  $('riff-trim-end-value').textContent = `${(length * Number($('riff-trim-end').value) / 1000).toFixed(2)} s`;
}

const ratios = () => ({ startRatio: Number($('riff-trim-start').value) / 1000, endRatio: Number($('riff-trim-end').value) / 1000 });

// A number typed into a field, or null with the reason shown.
function typed(id, low, high, integer, what) {
  const text = $(id).value.trim();
  const v = Number(text);
  if (text === '' || !Number.isFinite(v) || v < low || v > high || (integer && !Number.isInteger(v))) {
    $('riff-status').textContent = `${what} must be ${integer ? 'a whole number ' : ''}from ${low} to ${high}`;
    return null;
  }
  return v;
}

function captureSettings() {
  const tempoBpm = typed('riff-bpm', 30, 300, false, 'The tempo');
  const timeSigNum = tempoBpm === null ? null : typed('riff-num', 1, 16, true, 'Beats per bar');
  const bars = timeSigNum === null ? null : typed('riff-bars', 1, 64, true, 'Bars');
  const countInBars = bars === null ? null : typed('riff-countin', 0, 8, true, 'Count-in bars');
  if (countInBars === null) return null;
  $('riff-status').textContent = '';
  return { tempoBpm, timeSigNum, timeSigDen: Number($('riff-den').value), bars, countInBars,
    metronomeClickEnabled: $('riff-click').checked };
}

function riffRow(riff) {
  const id = String(riff.id || '');
  const favorite = riff.favorite === true;
  const used = riff.used === true;
  const takes = Array.isArray(riff.takes) ? riff.takes.filter((t) => t && typeof t === 'object') : [];
  const usedSong = el('input', { 'data-control': 'used-song', placeholder: 'Song', size: '14', value: String(riff.usedSongTitle || '') });
  const head = el('div', { class: 'riff-head' },
    el('button', { type: 'button', 'data-control': 'favorite', 'aria-pressed': String(favorite), title: favorite ? 'Favourite' : 'Mark as favourite',
      'aria-label': `Favourite: ${String(riff.title || 'Riff')}`,
      onclick: () => send({ type: 'setRiffFavorite', riffId: id, favorite: !favorite }) }, favorite ? '★' : '☆'),
    el('span', { class: 'riff-title' }, String(riff.title || 'Riff')),
    el('label', {}, el('input', { type: 'checkbox', 'data-control': 'used', checked: used,
      onchange: (e) => send({ type: 'markRiffUsed', riffId: id, used: e.target.checked, songTitle: usedSong.value.trim() }) }), ' Used in'),
    usedSong,
    el('button', { type: 'button', 'data-control': 'delete', title: 'Deletes the riff and its recordings',
      onclick: async () => {
        if (await askFirst({ title: 'Delete riff', yes: 'Delete', text: `Delete “${riff.title || 'Riff'}” and its recordings?` }))
          send({ type: 'deleteRiff', riffId: id });
      } }, 'Delete'));
  usedSong.addEventListener('change', () => {
    if (used) send({ type: 'markRiffUsed', riffId: id, used: true, songTitle: usedSong.value.trim() });
  });
  const list = el('ul', { class: 'riff-takes' }, ...takes.map((t, i) => el('li', { 'data-take': String(t.id || '') },
    el('span', {}, `Take ${i + 1}: ${t.bars} bar${t.bars === 1 ? '' : 's'} at ${Number(t.tempoBpm).toFixed(0)} bpm, ${Number(t.durationSec).toFixed(2)} s`),
    el('button', { type: 'button', 'data-control': 'play', onclick: () => send({ type: 'previewRiffTake', takeId: String(t.id || ''), enableGuidance: $('riff-click').checked }) }, 'Play'),
    el('button', { type: 'button', 'data-control': 'render', title: 'Renders this recording through the rig into a WAV file',
      onclick: () => requestRender({ takeId: String(t.id || '') }, `${riff.title || 'Riff'} take ${i + 1}`) }, 'Render…'),
    el('button', { type: 'button', 'data-control': 'edit', title: 'Makes this recording the take to trim and save again',
      onclick: () => send({ type: 'loadRiffTakeForEdit', takeId: String(t.id || '') }) }, 'Edit'))));
  return el('li', { 'data-riff': id }, head, list);
}

function showLibrary(doc) {
  if (!doc || typeof doc !== 'object') return;
  library = doc;
  const riffs = Array.isArray(doc.riffs) ? doc.riffs.filter((r) => r && typeof r === 'object') : [];
  const folder = $('riff-folder');
  if (document.activeElement !== folder && typeof doc.path === 'string') folder.value = doc.path;
  clear($('riff-list')).append(...(riffs.length ? riffs.map(riffRow) : [el('li', { class: 'muted' }, 'No riffs saved yet')]));
  const target = $('riff-target');
  const chosen = target.value;
  clear(target).append(el('option', { value: '' }, 'a new riff'),
    ...riffs.map((r) => el('option', { value: String(r.id || '') }, String(r.title || 'Riff'))));
  if ([...target.options].some((o) => o.value === chosen)) target.value = chosen;
}

function onLibraryState(m) {
  showLibrary(m.library);
  const c = m.capture;
  if (!c || typeof c !== 'object' || capturing) return;
  // The take shown already stays as it is, trim marks included.
  if (take && take.takeId === c.takeId && take.capturedSamples === c.capturedSamples) return;
  if (c.complete && c.hasAudio) showTake(c);
}

async function pickFile(input, use) {
  const file = input.files && input.files[0];
  input.value = '';
  if (!file) return;
  if (file.size > MAX_FILE_BYTES) {
    $('riff-status').textContent = `${file.name}: larger than 48 MB`;
    return;
  }
  use(file, await readAsBase64(file));
}

export function initRiffs() {
  onAvailability(() => setBusy(capturing));
  on('state', (s) => {
    if (s.riffLibrary) showLibrary(s.riffLibrary);
    // The first state gives the metronome's tempo; after that the field is the guitarist's.
    const bpm = s.metronome && Number(s.metronome.bpm);
    if (!tempoShown && bpm > 0) {
      tempoShown = true;
      $('riff-bpm').value = String(bpm);
      $('riff-bpm').dataset.fromState = '1';
    }
  });
  on('riffLibraryState', onLibraryState);
  on('riffCaptureArmed', (m) => {
    setBusy('armed');
    plan = planOf(m);
    status(m.countInBars > 0 ? `Armed: count-in of ${m.countInBars} bar${m.countInBars === 1 ? '' : 's'}, then play` : 'Armed: play to start recording');
    drawWave([]);
  });
  on('riffCaptureStarted', (m) => {
    setBusy('recording');
    plan = planOf(m);
    status(m.countInBars > 0 ? `Counting in, then recording ${m.bars} bar${m.bars === 1 ? '' : 's'}` : `Recording ${m.bars} bar${m.bars === 1 ? '' : 's'}`);
  });
  // Progress comes every quarter second of recorded sound; the bar shown is counted from the
  // first one, at the take's tempo and metre.
  on('riffCaptureProgress', (m) => {
    if (!capturing) return;
    setBusy('recording');
    if (!plan.since) plan.since = performance.now() - 250;
    const bar = plan.barSeconds > 0 ? Math.floor((performance.now() - plan.since) / 1000 / plan.barSeconds) + 1 : 0;
    status(bar > 0 ? `Recording bar ${Math.min(bar, plan.bars)} of ${plan.bars}` : 'Recording');
    drawWave(m.waveformPeaks);
  });
  on('riffCaptureStopped', showTake);
  on('riffCaptureCanceled', () => { setBusy(''); status(take ? 'Cancelled; the last take is gone' : 'Cancelled'); take = null; $('riff-take-controls').hidden = true; drawWave([]); });
  on('riffSaved', (m) => {
    take = null;
    $('riff-take-controls').hidden = true;
    drawWave([]);
    status('Saved to the riff library');
    showLibrary(m.library);
  });
  on('previewStarted', (m) => {
    previewing = true;
    $('riff-preview-stop').disabled = false;
    // Started without running audio, nothing plays it.
    $('riff-preview-status').textContent = audioOffReason() ? 'Not heard: no audio is running' : `Playing ${m.title || m.id || ''}`;
  });
  const stopped = (text) => () => { previewing = false; $('riff-preview-stop').disabled = true; $('riff-preview-status').textContent = text; };
  on('previewStopped', stopped('Stopped'));
  on('previewComplete', stopped('Played to the end'));
  on('error', (m) => { if (AREAS.has(m.message)) $('riff-status').textContent = m.detail ? `${m.message}: ${m.detail}` : String(m.message); });

  $('riff-arm').addEventListener('click', () => { const s = captureSettings(); if (s) send({ type: 'armRiffCapture', ...s }); });
  $('riff-record').addEventListener('click', () => { const s = captureSettings(); if (s) send({ type: 'startRiffCapture', ...s }); });
  $('riff-stop').addEventListener('click', () => send({ type: 'stopRiffCapture', canceled: false }));
  $('riff-cancel').addEventListener('click', () => send({ type: 'stopRiffCapture', canceled: true }));
  for (const id of ['riff-trim-start', 'riff-trim-end']) {
    $(id).addEventListener('input', () => {
      showTrim();
      if (take) drawWave(take.waveformPeaks);
    });
    $(id).addEventListener('change', () => {
      if (previewing && take) send({ type: 'setRiffPreviewRegion', ...ratios(), repeat: $('riff-loop').checked });
    });
  }
  $('riff-preview').addEventListener('click', () => send({ type: 'previewCapturedRiff', ...ratios(), repeat: $('riff-loop').checked }));
  $('riff-trim').addEventListener('click', () => send({ type: 'trimCapturedRiff', ...ratios() }));
  $('riff-save').addEventListener('click', () => {
    const title = $('riff-title').value.trim() || 'New Riff';
    const message = { type: 'saveRiffTake', title };
    if ($('riff-target').value) message.riffId = $('riff-target').value;
    send(message);
  });
  $('riff-preview-stop').addEventListener('click', () => send({ type: 'stopDemoAudio' }));
  $('riff-import').addEventListener('change', () => pickFile($('riff-import'), (file, data) => {
    const s = captureSettings();
    const message = { type: 'importRiffWav', data };
    if (s) Object.assign(message, { tempoBpm: s.tempoBpm, timeSigNum: s.timeSigNum, timeSigDen: s.timeSigDen });
    send(message);
  }));
  $('riff-play-file').addEventListener('change', () => pickFile($('riff-play-file'), (file, data) => send({
    type: 'previewDemoAudio', audio: { id: file.name, title: file.name, data }, region: { startSec: 0, endSec: 0, looping: $('riff-loop').checked } })));
  $('riff-folder-set').addEventListener('click', () => {
    const path = $('riff-folder').value.trim();
    if (!path) { $('riff-status').textContent = 'Type a folder first'; return; }
    $('riff-status').textContent = '';
    send({ type: 'setRiffLibraryPath', path });
  });
  send({ type: 'getRiffLibrary' });
}
