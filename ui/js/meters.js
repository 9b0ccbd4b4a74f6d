// Levels and load: the block meters as the audio arrives, as the input mode takes it and
// as it leaves ("sld"), a clip held on screen for a while, the output loudness (an output
// watch the page renews while it is shown), the engine's load and latency
// ("dspPerformance"), a peak beside each pedalboard node, the spectrum of a chosen node's
// input, the readings of a signal analyzer node ("sldA") and the place of a spatial node
// ("spatialPosition") inside their own pedalboard items, and a monitor of incoming MIDI
// ("midiLog") while it is switched on.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { catalogue } from './catalogue.js';
import { globalNodeTitle } from './globalchain.js';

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
  // Blocks given up because the controller was busy; shown only once there are some.
  const givenUp = Number.isInteger(s.blocksGivenUp) ? s.blocksGivenUp : 0;
  const note = $('meter-given-up');
  note.hidden = givenUp === 0;
  note.textContent = givenUp > 0 ? `${givenUp} audio block${givenUp === 1 ? '' : 's'} silenced while the engine was busy` : '';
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

// A node as the player knows it: the preset's by its pedal's title, the global chains' by
// their sections' names, the ends of a chain as its input and output, any other by its
// effect's name; never by its id.
const ENDS = { __input__: 'Input', __output__: 'Output' };
function nodeName(entry) {
  const [scope, , nodeId, nodeType] = entry;
  const id = String(nodeId);
  const pedal = scope === 'preset' ? document.querySelector(`#chain li[data-node-id="${CSS.escape(id)}"] > strong`)?.textContent : '';
  const global = scope === 'pre' || scope === 'post' ? globalNodeTitle(id) : '';
  const effect = catalogue.get(String(nodeType))?.name;
  const where = scope === 'pre' ? 'Before the presets: ' : scope === 'post' ? 'After the presets: ' : '';
  return `${where}${pedal || global || ENDS[id] || effect || 'Unknown effect'}`;
}

function fillSpectrumChoices() {
  const select = $('spectrum-node');
  const chosen = select.value;
  const entries = roster.filter((e) => Array.isArray(e) && (e[0] !== 'preset' || e[1] === shownPresetId))
    .map((e) => [JSON.stringify([e[0], e[1] || '', e[2]]), nodeName(e)]);
  // Made again only when a choice changed: a list rebuilt under the pointer drops the pick.
  const signature = JSON.stringify(entries);
  if (select.dataset.choices === signature) return;
  select.dataset.choices = signature;
  clear(select).append(el('option', { value: '' }, 'Off'), ...entries.map(([value, text]) => el('option', { value }, text)));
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

// Signal analyzer nodes: each "sldA" follows the "sld" of its cycle and carries only the
// node's id, so it is taken against the roster's analyzer entries in their order (two
// presets can hold a node of the same id). The last readings of each shown node are kept
// and put back at once when the pedalboard is drawn anew.
let analyzerCursor = 0;
const analyses = new Map(); // nodeId -> last "sldA"
const positions = new Map(); // nodeId -> last "spatialPosition" entry

const signed = (v, digits) => `${v > 0 ? '+' : ''}${v.toFixed(digits)}`;
const lufs = (v) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '—');

function nodeItem(nodeId) {
  return document.querySelector(`#chain li[data-node-id="${CSS.escape(String(nodeId))}"]`);
}

// The readout of one kind inside a node's item, made on first use.
function readout(item, role, make) {
  let box = item.querySelector(`:scope > [data-role="${role}"]`);
  if (!box) {
    box = make();
    const anchor = item.querySelector(':scope > [data-role="level"]');
    if (anchor) anchor.after(box); else item.append(box);
  }
  return box;
}

function field(box, name) {
  return box.querySelector(`[data-field="${name}"]`);
}

// Ranges the roster gives as [lowest dB, highest dB, lowest Hz, highest Hz].
const analyzerRanges = { spectrum: [-120, 0, 20, 20000], bands: [-96, 0, 20, 15500] };

function makeAnalysisBox() {
  return el('div', { class: 'node-readout', 'data-role': 'analysis' },
    el('div', { 'data-field': 'level' }), el('div', { 'data-field': 'volts' }),
    el('div', { 'data-field': 'loudness' }), el('div', { 'data-field': 'channels' }),
    el('canvas', { 'data-field': 'spectrum', width: 192, height: 48, title: 'Spectrum (above) and critical bands (below)' }),
    el('div', { 'data-field': 'peak', class: 'muted' }));
}

function bars(g, values, low, high, top, height, width) {
  const w = width / values.length;
  values.forEach((v, k) => {
    const h = Math.max(0, Math.min(1, (Number(v) - low) / (high - low))) * height;
    g.fillRect(k * w, top + height - h, Math.max(1, w - 1), h);
  });
}

function fillAnalysis(item, m) {
  const box = readout(item, 'analysis', makeAnalysisBox);
  const l = Array.isArray(m.l) ? m.l : [];
  const [peak, rms, dbu, dbv, volts, momentary, shortTerm, integrated, channels, stereo, loudnessValid] = l;
  const number = (v) => typeof v === 'number' && Number.isFinite(v);
  field(box, 'level').textContent = number(peak) && number(rms)
    ? `Peak ${peak.toFixed(1)} % · RMS ${rms.toFixed(1)} %` : '';
  field(box, 'volts').textContent = number(dbu) && number(dbv) && number(volts)
    ? `${signed(dbu, 1)} dBu · ${signed(dbv, 1)} dBV · ${volts.toFixed(3)} V` : '';
  field(box, 'loudness').textContent = loudnessValid
    ? `Momentary ${lufs(momentary)} · short-term ${lufs(shortTerm)} · integrated ${lufs(integrated)} LUFS`
    : 'Loudness: not enough signal yet';
  field(box, 'channels').textContent = channels === 2 ? (stereo ? 'Two channels, stereo' : 'Two channels, the same signal')
    : channels === 1 ? 'One channel' : 'No signal';
  const canvas = field(box, 'spectrum');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = getComputedStyle(canvas).color;
  const spectrum = Array.isArray(m.s) ? m.s : [];
  const spectrumRange = analyzerRanges.spectrum;
  const bandRange = analyzerRanges.bands;
  const half = canvas.height / 2;
  bars(g, spectrum, spectrumRange[0], spectrumRange[1], 0, half - 2, canvas.width);
  bars(g, Array.isArray(m.b) ? m.b : [], bandRange[0], bandRange[1], half, half, canvas.width);
  let loudest = -1;
  spectrum.forEach((v, k) => { if (v > spectrumRange[0] && (loudest < 0 || v > spectrum[loudest])) loudest = k; });
  // The bins are spaced evenly in log frequency over the roster's range.
  const hz = loudest < 0 ? 0 : spectrumRange[2] * Math.pow(spectrumRange[3] / spectrumRange[2], loudest / (spectrum.length - 1));
  field(box, 'peak').textContent = loudest < 0 ? ''
    : `Loudest near ${hz >= 1000 ? `${(hz / 1000).toFixed(1)} kHz` : `${Math.round(hz)} Hz`}`;
}

function showAnalysis(m) {
  if (m.seq !== rosterSeq || typeof m.id !== 'string') return;
  while (analyzerCursor < roster.length) {
    const entry = roster[analyzerCursor++];
    if (!Array.isArray(entry) || !entry[4] || entry[2] !== m.id) continue;
    if (entry[0] !== 'preset' || entry[1] !== shownPresetId) return;
    analyses.set(m.id, m);
    const item = nodeItem(m.id);
    if (item) fillAnalysis(item, m);
    return;
  }
}

function makePositionBox() {
  return el('div', { class: 'node-readout', 'data-role': 'position' },
    el('canvas', { 'data-field': 'map', width: 64, height: 64, title: 'Seen from above, facing up' }),
    el('div', { 'data-field': 'place' }), el('div', { 'data-field': 'ears' }), el('div', { 'data-field': 'motion' }));
}

const MAP_METRES = 10;

function fillPosition(item, p) {
  const box = readout(item, 'position', makePositionBox);
  const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  const azimuth = number(p.azimuth);
  const distance = number(p.distance);
  field(box, 'place').textContent =
    `Azimuth ${signed(azimuth, 1)}° · elevation ${signed(number(p.elevation), 1)}° · ${distance.toFixed(2)} m`;
  field(box, 'ears').textContent =
    `Between the ears: ${signed(number(p.itdUs), 0)} µs · ${signed(number(p.ildDb), 1)} dB`;
  field(box, 'motion').textContent = p.moving ? `Moving at ${number(p.rateHz).toFixed(2)} Hz` : 'Still';
  // The listener at the centre; the source's distance on a square-root scale, so the
  // near places, where most of the change is heard, keep their room.
  const canvas = field(box, 'map');
  const g = canvas.getContext('2d');
  const c = canvas.width / 2;
  g.clearRect(0, 0, canvas.width, canvas.height);
  g.strokeStyle = g.fillStyle = getComputedStyle(canvas).color;
  g.beginPath(); g.arc(c, c, c - 1, 0, 2 * Math.PI); g.stroke();
  g.beginPath(); g.arc(c, c, 3, 0, 2 * Math.PI); g.stroke();
  const r = (c - 4) * Math.sqrt(Math.min(1, Math.max(0, distance) / MAP_METRES));
  const a = (azimuth * Math.PI) / 180;
  g.beginPath(); g.arc(c + r * Math.sin(a), c - r * Math.cos(a), 4, 0, 2 * Math.PI); g.fill();
}

function showPositions(m) {
  positions.clear();
  for (const p of Array.isArray(m.nodes) ? m.nodes : []) {
    if (!p || p.scope !== 'preset' || p.presetId !== shownPresetId || typeof p.nodeId !== 'string') continue;
    positions.set(p.nodeId, p);
  }
  document.querySelectorAll('#chain [data-role="position"]').forEach((box) => {
    if (!positions.has(box.parentElement?.dataset.nodeId)) box.remove();
  });
  for (const [nodeId, p] of positions) {
    const item = nodeItem(nodeId);
    if (item) fillPosition(item, p);
  }
}

// A pedalboard drawn anew gets the last readings back at once; readouts already there are
// left alone, so filling them does not call this again.
function restoreReadouts() {
  for (const [nodeId, m] of analyses) {
    const item = nodeItem(nodeId);
    if (item && !item.querySelector(':scope > [data-role="analysis"]')) fillAnalysis(item, m);
  }
  for (const [nodeId, p] of positions) {
    const item = nodeItem(nodeId);
    if (item && !item.querySelector(':scope > [data-role="position"]')) fillPosition(item, p);
  }
}

export function initMeters() {
  on('sldA', showAnalysis);
  on('spatialPosition', showPositions);
  new MutationObserver(restoreReadouts).observe($('chain'), { childList: true, subtree: true });
  on('sldRoster', (m) => {
    roster = Array.isArray(m.nodes) ? m.nodes : [];
    rosterSeq = m.seq;
    for (const [key, range] of [['spectrum', m.spectrogramRange], ['bands', m.barkRange]]) {
      if (Array.isArray(range) && range.length === 4 && range.every(Number.isFinite) && range[0] < range[1] &&
          range[2] > 0 && range[2] < range[3]) analyzerRanges[key] = range;
    }
    // Readings of nodes no longer in the shown preset go.
    const shown = new Set(roster.filter((e) => Array.isArray(e) && e[0] === 'preset' && e[1] === shownPresetId)
      .map((e) => e[2]));
    for (const nodeId of [...analyses.keys()]) if (!shown.has(nodeId)) analyses.delete(nodeId);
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
  // The pedals' titles come with the chain drawn from each state.
  on('state', () => setTimeout(fillSpectrumChoices));
  on('effectCatalog', () => setTimeout(fillSpectrumChoices));
  on('state', (state) => {
    if (typeof state.activePresetId !== 'string' || state.activePresetId === shownPresetId) return;
    shownPresetId = state.activePresetId;
    // Another preset's nodes can carry the same ids.
    analyses.clear();
    positions.clear();
  });
  on('sld', (m) => {
    analyzerCursor = 0;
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
