// The audio and MIDI device settings of the standalone program: driver, input and output
// devices and channels, sample rate and buffer size, the input mute against feedback, a
// test tone, the input level while the panel is shown, and the MIDI ports. Everything shown
// is the last "audioDeviceState" the native side sent; each change is a request
// ({"type":"audioDevice","action":...}) answered with the whole state again. A plug-in has
// no devices of its own: the host's state says so and the panel stays hidden.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';

// The native side streams levels for a few seconds after each ask.
const LEVEL_RENEW_MS = 3000;

let state = null;
let levelTimer = 0;

function request(action, members = {}) {
  send({ type: 'audioDevice', action, ...members });
}

// The options are made again only when they changed: a list rebuilt under the pointer would
// drop the choice being made.
function fillSelect(select, options, chosen, empty) {
  const all = [...(empty !== undefined ? [{ value: '', label: empty }] : []), ...options];
  const signature = JSON.stringify(all.map((o) => [String(o.value), o.label]));
  if (select.dataset.options !== signature) {
    clear(select);
    for (const { value, label } of all) select.append(el('option', { value: String(value) }, label));
    select.dataset.options = signature;
  }
  select.value = options.some((o) => String(o.value) === String(chosen)) ? String(chosen) : '';
}

const names = (list) => (Array.isArray(list) ? list.filter((n) => typeof n === 'string') : []);

function channelOptions(groups) {
  return (Array.isArray(groups) ? groups : []).map((g, i) => ({ value: i, label: (g && g.name) || `Channels ${i + 1}` }));
}

function activeGroup(groups) {
  return Array.isArray(groups) ? groups.findIndex((g) => g && g.active) : -1;
}

function latencyText(s) {
  const rate = Number(s.sampleRate);
  if (!s.deviceOpen || !(rate > 0)) return '';
  const samples = 2 * Number(s.bufferSize || 0) + Number(s.inputLatency || 0) + Number(s.outputLatency || 0);
  return `${rate} Hz · ${s.bufferSize} samples · about ${(1000 * samples / rate).toFixed(1)} ms in and out`;
}

// Why no device is open. A driver that lists no devices at all says so in its own terms:
// JACK lists ports only while a JACK server runs.
function closedText(s) {
  if (names(s.inputDevices).length === 0 && names(s.outputDevices).length === 0 && s.deviceType) {
    if (s.deviceType === 'JACK') {
      return 'No JACK server is running: start JACK (or PipeWire\'s JACK), then press Rescan devices.';
    }
    return `${s.deviceType} found no audio devices: connect your interface or switch it on, then press Rescan devices, ` +
      'or choose another driver.';
  }
  return 'No audio device is open: choose one above.';
}

// Why a device could not be opened again, from the state that came with the refusal.
const REOPEN_FAILED = "Couldn't reopen the audio device.";
function reopenWhy(s) {
  const inputs = names(s.inputDevices);
  const outputs = names(s.outputDevices);
  if (!inputs.length && !outputs.length) {
    return `${s.deviceType || 'The driver'} finds no audio device: connect your interface or switch it on, then press Rescan devices`;
  }
  const gone = [[s.outputDevice, outputs], [s.inputDevice, inputs]].find(([name, list]) => name && !list.includes(name));
  if (gone) return `“${gone[0]}” is not connected any more: plug it in and press Rescan devices, or choose another device`;
  const chosen = s.outputDevice || s.inputDevice;
  if (!chosen) return 'no device is chosen: choose an input or an output above';
  return `${s.deviceType || 'The driver'} could not open “${chosen}”: another program may be using it, or it was unplugged; ` +
    'close that program or press Rescan devices, then try again';
}

function errorText(error, s) {
  if (error === REOPEN_FAILED && s && !s.deviceOpen) {
    const why = reopenWhy(s);
    return `${error} ${why[0].toUpperCase()}${why.slice(1)}.`;
  }
  return error;
}

function render() {
  const s = state;
  const separate = s.separateIO !== false;
  fillSelect($('audio-driver'), names(s.deviceTypes).map((n) => ({ value: n, label: n })), s.deviceType);
  $('audio-output-label').firstChild.textContent = separate ? 'Output ' : 'Device ';
  $('audio-input-row').hidden = !separate;
  const inputs = names(s.inputDevices);
  const outputs = names(s.outputDevices);
  fillSelect($('audio-input-device'), inputs.map((n) => ({ value: n, label: n })), s.inputDevice,
    inputs.length ? 'None' : 'No input found');
  fillSelect($('audio-output-device'), outputs.map((n) => ({ value: n, label: n })), s.outputDevice,
    outputs.length ? 'None' : 'No output found');
  fillSelect($('audio-input-channels'), channelOptions(s.inputChannels), activeGroup(s.inputChannels), 'None');
  fillSelect($('audio-output-channels'), channelOptions(s.outputChannels), activeGroup(s.outputChannels), 'None');
  const rates = (Array.isArray(s.sampleRates) ? s.sampleRates : []).map((r) => ({ value: r, label: `${r} Hz` }));
  fillSelect($('audio-sample-rate'), rates, s.sampleRate);
  const sizes = (Array.isArray(s.bufferSizes) ? s.bufferSizes : []).map((n) => ({
    value: n, label: Number(s.sampleRate) > 0 ? `${n} samples (${(1000 * n / s.sampleRate).toFixed(1)} ms)` : `${n} samples` }));
  fillSelect($('audio-buffer-size'), sizes, s.bufferSize);
  $('audio-status').textContent = s.deviceOpen ? latencyText(s) : closedText(s);
  $('audio-status').className = s.deviceOpen ? 'muted' : 'error';
  $('audio-mute-row').hidden = !s.canMuteInput;
  $('audio-input-muted').checked = !!s.inputMuted;
  $('audio-feedback').hidden = !(s.feedbackRisk && !s.inputMuted);
  $('audio-control-panel').hidden = !s.hasControlPanel;
  $('audio-test-tone').disabled = !s.deviceOpen;

  const midiIn = clear($('audio-midi-inputs'));
  const midiInputs = Array.isArray(s.midiInputs) ? s.midiInputs : [];
  for (const input of midiInputs) {
    if (!input || typeof input.identifier !== 'string') continue;
    const box = el('input', { type: 'checkbox', 'data-midi-input': input.identifier });
    box.checked = !!input.enabled;
    box.addEventListener('change', () => request('setMidiInputEnabled', { identifier: input.identifier, enabled: box.checked }));
    midiIn.append(el('li', {}, el('label', {}, box, ` ${input.name || input.identifier}`)));
  }
  $('audio-midi-none').hidden = midiInputs.length > 0;
  $('audio-midi-output-row').hidden = !s.showMidiOutput;
  const midiOutputs = (Array.isArray(s.midiOutputs) ? s.midiOutputs : [])
    .filter((o) => o && typeof o.identifier === 'string').map((o) => ({ value: o.identifier, label: o.name || o.identifier }));
  fillSelect($('audio-midi-output'), midiOutputs, s.midiOutput, 'None');
}

// Why a MIDI learn would wait for nothing in the standalone program, with how to connect a
// controller; '' while a MIDI input is on, and in a plug-in, whose MIDI comes from the host.
export function midiInputProblem() {
  if (!state) return '';
  const inputs = (Array.isArray(state.midiInputs) ? state.midiInputs : []).filter((i) => i && typeof i.identifier === 'string');
  if (inputs.some((i) => i.enabled)) return '';
  if (!inputs.length) {
    return 'No MIDI input is connected: plug in your MIDI controller (by USB or through a MIDI interface), press ' +
      '“Rescan devices” under Audio and MIDI devices, tick it under MIDI inputs, then press Learn again.';
  }
  const names = inputs.map((i) => `“${i.name || i.identifier}”`).join(' or ');
  return `No MIDI input is switched on: tick ${names} under MIDI inputs (Audio and MIDI devices), then press Learn again.`;
}

// Levels come while the panel is asked for them; the ask is renewed while the page is shown.
function watchLevels(on) {
  clearInterval(levelTimer);
  levelTimer = 0;
  if (!on) return;
  request('watchLevels', { enabled: true });
  levelTimer = setInterval(() => {
    if (document.visibilityState === 'visible') request('watchLevels', { enabled: true });
  }, LEVEL_RENEW_MS);
}

function showState(message) {
  if (message.available !== true || !message.state || typeof message.state !== 'object') {
    $('audio-panel').hidden = true;
    watchLevels(false);
    return;
  }
  const first = !state;
  state = message.state;
  $('audio-panel').hidden = false;
  render();
  const error = errorText(typeof message.error === 'string' ? message.error : '', state);
  $('audio-error').textContent = error;
  $('audio-error').hidden = !error;
  if (first) watchLevels(true);
}

// "None" is a real choice in the device, channel and MIDI output lists; elsewhere the empty
// option only stands for a value the state does not offer.
const NONE_IS_A_CHOICE = ['audio-input-device', 'audio-output-device', 'audio-input-channels', 'audio-output-channels',
  'audio-midi-output'];

function onChange(id, action, read) {
  $(id).addEventListener('change', (e) => {
    const value = e.target.value;
    if (value === '' && !NONE_IS_A_CHOICE.includes(id)) return;
    request(action, read(value));
  });
}

// A channel group by its index; "None" (a negative group) switches that direction's channels off.
const channelGroup = (v) => ({ group: v === '' ? -1 : Number(v) });

export function initAudioDevices() {
  on('audioDeviceState', showState);
  on('audioDeviceLevels', (m) => {
    const level = Number(m.input);
    $('audio-level').textContent = Number.isFinite(level) && level > -100 ? `Input ${level.toFixed(1)} dB` : 'Input silent';
    $('audio-xruns').textContent = Number.isInteger(m.xruns) && m.xruns > 0 ? ` · ${m.xruns} dropouts` : '';
  });
  let asked = false;
  on('state', (s) => {
    if (asked || !s.environment || s.environment.audioDeviceSettings !== true) return;
    asked = true;
    request('getState');
  });
  onChange('audio-driver', 'setDeviceType', (v) => ({ deviceType: v }));
  onChange('audio-input-device', 'setDevice', (v) => ({ kind: 'input', name: v }));
  onChange('audio-output-device', 'setDevice', (v) => ({
    kind: state && state.separateIO === false ? 'linked' : 'output', name: v }));
  onChange('audio-input-channels', 'setInputChannels', channelGroup);
  onChange('audio-output-channels', 'setOutputChannels', channelGroup);
  onChange('audio-sample-rate', 'setSampleRate', (v) => ({ sampleRate: Number(v) }));
  onChange('audio-buffer-size', 'setBufferSize', (v) => ({ bufferSize: Number(v) }));
  onChange('audio-midi-output', 'setMidiOutput', (v) => ({ identifier: v }));
  $('audio-input-muted').addEventListener('change', (e) => request('setInputMuted', { muted: e.target.checked }));
  $('audio-test-tone').addEventListener('click', () => request('playTestTone'));
  $('audio-rescan').addEventListener('click', () => request('getState', { rescan: true }));
  $('audio-reset').addEventListener('click', () => request('resetDevice'));
  $('audio-control-panel').addEventListener('click', () => request('showControlPanel'));
}
