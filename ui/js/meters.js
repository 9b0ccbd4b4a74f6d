// Levels and load: the block meters as the audio arrives, as the input mode takes it and
// as it leaves ("sld"), a clip held on screen for a while, the output loudness (an output
// watch the page renews while it is shown), the engine's load and latency
// ("dspPerformance"), a peak beside each pedalboard node, and a monitor of incoming MIDI
// ("midiLog") while it is switched on.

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
let shownPresetId = '';

function showNodeLevels(d) {
  if (!Array.isArray(d)) return;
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

export function initMeters() {
  on('sldRoster', (m) => { roster = Array.isArray(m.nodes) ? m.nodes : []; });
  on('state', (state) => { if (typeof state.activePresetId === 'string') shownPresetId = state.activePresetId; });
  on('sld', (m) => {
    for (const key of Object.keys(meters)) showMeter(key, m[key]);
    showNodeLevels(m.d);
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
