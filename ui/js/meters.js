// Levels and load: the block meters as the audio arrives, as the input mode takes it and
// as it leaves ("sld"), a clip held on screen for a while, the output loudness (an output
// watch the page renews while it is shown), the engine's load and latency
// ("dspPerformance"), a peak beside each pedalboard node, the spectrum of a chosen node's
// input, and a monitor of incoming MIDI ("midiLog") while it is switched on.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

// The native side drops a loudness watch 5 s after its last renewal.
const WATCH_RENEW_MS = 4000;
const CLIP_HOLD_MS = 3000;
const MIDI_LINES = 16;
const FLOOR_DB = -60;

// As the block arrives, as the input mode takes it, and as it leaves.
const meters = { r: 'meter-input', i: 'meter-selected', o: 'meter-output' };
const clipUntil = {};
let sampleRate = 0;

const db = (v) => (Number.isFinite(v) && v > -120 ? `${v.toFixed(1)} dB` : '−∞ dB');

function showMeter(key, level) {
  if (!Array.isArray(level) || level.length < 4) return;
  const [peak, rms, , clipped] = level;
  const id = meters[key];
  const now = Date.now();
  if (clipped) clipUntil[key] = now + CLIP_HOLD_MS;
  const fill = Math.max(0, Math.min(1, (Number(peak) - FLOOR_DB) / -FLOOR_DB));
  $(`${id}-bar`).style.width = `${(100 * fill).toFixed(1)}%`;
  $(`${id}-text`).textContent = `peak ${db(peak)} · RMS ${db(rms)}`;
  $(`${id}-clip`).hidden = !(clipUntil[key] > now);
}

function showLoad(m) {
  const s = m.stats && typeof m.stats === 'object' ? m.stats : {};
  if (Number(m.sampleRate) > 0) sampleRate = Number(m.sampleRate);
  const load = Number(s.dspLoadPercent);
  const peak = Number(s.peakDspLoadPercent);
  const latency = Number.isInteger(s.totalLatencySamples) ? s.totalLatencySamples : 0;
  const ms = sampleRate > 0 ? ` (${(1000 * latency / sampleRate).toFixed(1)} ms)` : '';
  $('meter-load').textContent = Number.isFinite(load)
    ? `DSP load ${load.toFixed(1)} %${Number.isFinite(peak) ? ` (peak ${peak.toFixed(1)} %)` : ''} · latency ${latency} samples${ms}`
    : '';
}

function showLoudness(m) {
  if (m.slot !== 1 || !Array.isArray(m.l)) return;
  const [momentary, shortTerm, integrated] = m.l;
  const lufs = (v) => (typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(1)} LUFS` : '—');
  $('meter-loudness').textContent =
    `Output loudness: momentary ${lufs(momentary)} · short-term ${lufs(shortTerm)} · integrated ${lufs(integrated)}`;
}

function showMidi(m) {
  const list = $('midi-monitor-list');
  const text = `${m.midiType} · ch ${Number(m.channel) + 1} · ${m.data1} ${m.data2}`;
  list.prepend(el('li', {}, text));
  while (list.children.length > MIDI_LINES) list.lastChild.remove();
}

// The engine's node list ("sldRoster") and the pedalboard's preset: each of its nodes shows
// the peak of its last block.
let roster = [];
let rosterSeq = -1;
let shownPresetId = '';

function showNodeLevels(d, seq) {
  // Levels of another roster than the one held belong to other nodes.
  if (!Array.isArray(d) || seq !== rosterSeq) return;
  roster.forEach((entry, i) => {
    if (!Array.isArray(entry) || entry[0] !== 'preset' || entry[1] !== shownPresetId) return;
    const peak = Number(d[5 * i]);
    const clipped = !!d[5 * i + 3];
    const span = document.querySelector(`#chain li[data-node-id="${CSS.escape(String(entry[2]))}"] > [data-role="level"]`);
    if (!span) return;
    span.textContent = ` ${db(peak)}`;
    span.classList.toggle('clipped', clipped);
  });
}

// The spectrum of one node's input ("sldS"), while the page renews its watch.
let spectrumTarget = null; // {scope, nodeId, presetId}

function nodeName(entry) {
  const [scope, , nodeId] = entry;
  const title = scope === 'preset'
    ? document.querySelector(`#chain li[data-node-id="${CSS.escape(String(nodeId))}"] > strong`)?.textContent : '';
  const where = scope === 'pre' ? 'Before the presets: ' : scope === 'post' ? 'After the presets: ' : '';
  return `${where}${title || nodeId}`;
}

function fillSpectrumChoices() {
  const select = $('spectrum-node');
  const chosen = select.value;
  const entries = roster.filter((e) => Array.isArray(e) && (e[0] !== 'preset' || e[1] === shownPresetId));
  clear(select).append(el('option', { value: '' }, 'Off'),
    ...entries.map((e) => el('option', { value: JSON.stringify([e[0], e[1] || '', e[2]]) }, nodeName(e))));
  select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
}

function watchSpectrum() {
  if (!spectrumTarget || document.visibilityState !== 'visible') return;
  send({ type: 'setSpectrumWatch', ...spectrumTarget });
}

function showSpectrum(m) {
  if (!spectrumTarget || m.id !== spectrumTarget.nodeId || !Array.isArray(m.s) || !m.s.length) return;
  const canvas = $('spectrum');
  const g = canvas.getContext('2d');
  const [low, high] = Array.isArray(m.r) && m.r.length >= 4 ? [Number(m.r[2]), Number(m.r[3])] : [-96, 0];
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = getComputedStyle(canvas).color;
  const w = canvas.width / m.s.length;
  let loudest = 0;
  m.s.forEach((v, k) => {
    if (v > m.s[loudest]) loudest = k;
    const h = Math.max(0, Math.min(1, (v - low) / (high - low))) * canvas.height;
    g.fillRect(k * w, canvas.height - h, Math.max(1, w - 1), h);
  });
  // Bands are spaced evenly in log frequency from 20 Hz to 20 kHz.
  const hz = 20 * Math.pow(1000, loudest / (m.s.length - 1));
  $('spectrum-peak').textContent = `Loudest near ${hz >= 1000 ? `${(hz / 1000).toFixed(1)} kHz` : `${Math.round(hz)} Hz`}`;
}

export function initMeters() {
  on('sldRoster', (m) => {
    roster = Array.isArray(m.nodes) ? m.nodes : [];
    rosterSeq = m.seq;
    fillSpectrumChoices();
  });
  on('sldS', showSpectrum);
  $('spectrum-node').addEventListener('change', (e) => {
    if (!e.target.value) {
      spectrumTarget = null;
      // A request without a target ends the watch.
      send({ type: 'setSpectrumWatch' });
      $('spectrum-peak').textContent = '';
      const canvas = $('spectrum');
      canvas.getContext('2d').clearRect(0, 0, canvas.width, canvas.height);
      return;
    }
    const [scope, presetId, nodeId] = JSON.parse(e.target.value);
    spectrumTarget = { scope, nodeId, presetId };
    watchSpectrum();
  });
  setInterval(watchSpectrum, WATCH_RENEW_MS);
  on('state', (state) => { if (typeof state.activePresetId === 'string') shownPresetId = state.activePresetId; });
  on('sld', (m) => {
    for (const key of Object.keys(meters)) showMeter(key, m[key]);
    showNodeLevels(m.d, m.seq);
  });
  on('dspPerformance', showLoad);
  on('sldL', showLoudness);
  on('midiLog', showMidi);
  const watch = () => {
    if (document.visibilityState === 'visible') send({ type: 'setLoudnessWatch', slot: 1, scope: 'output' });
  };
  watch();
  setInterval(watch, WATCH_RENEW_MS);
  send({ type: 'getPerformanceStats' });
  // The monitor starts off with each page, as its switch shows.
  send({ type: 'setMidiLogEnabled', enabled: false });
  $('midi-monitor').addEventListener('change', (e) => {
    send({ type: 'setMidiLogEnabled', enabled: e.target.checked });
    if (!e.target.checked) return;
    clear($('midi-monitor-list'));
  });
  $('midi-monitor-clear').addEventListener('click', () => clear($('midi-monitor-list')));
}
