// Demo audio: the demo clips that ship with the program, played through the rig or rendered
// offline through the whole chain into a WAV file, and the same render for a riff take or a
// recording from disk. The native side asks where to save and answers with the file written
// or why not; the live output is silent while it renders.

import { on, send } from './messages.js';
import { $, el, clear, readAsBase64 } from './dom.js';
import { applyAvailability, onAvailability } from './availability.js';

// The native side refuses dropped files above this size (their text form is capped at
// 64 MiB); saying so here spares sending them.
const MAX_FILE_BYTES = 48 * 1024 * 1024;

const status = (text) => { $('render-status').textContent = text; };

// The rate chosen for renders; none means the device's.
function rateMembers() {
  const rate = Number($('render-rate').value);
  return rate > 0 ? { renderSampleRate: rate } : {};
}

// Asks for a render of a take, a clip or page audio; the members say which.
export function requestRender(members, suggestedName) {
  status('Choose where to save the render… The live output is silent while it renders.');
  send({ type: 'renderDemoAudio', suggestedName: `${suggestedName || 'demo-audio'}.wav`, ...rateMembers(), ...members });
}

function showClips(clips) {
  const list = Array.isArray(clips) ? clips.filter((c) => c && typeof c === 'object' && c.id) : [];
  const select = $('demo-clip');
  const chosen = select.value;
  clear(select).append(...(list.length
    ? list.map((c) => el('option', { value: String(c.id) }, String(c.title || c.id)))
    : [el('option', { value: '' }, 'No demo clips installed')]));
  if ([...select.options].some((o) => o.value === chosen)) select.value = chosen;
  clipsShown = list.length;
  showAvailability();
}

// Playing and rendering run through the live engine: without running audio they say why.
let clipsShown = 0;
function showAvailability() {
  applyAvailability($('demo-clip-play'), 'audio', clipsShown === 0);
  applyAvailability($('demo-clip-render'), 'audio', clipsShown === 0);
  applyAvailability($('render-file'), 'audio');
}

export function initDemoRender() {
  onAvailability(showAvailability);
  on('state', (s) => { if (Array.isArray(s.demoClips)) showClips(s.demoClips); });
  on('demoAudioRenderSaved', (m) => status(`Rendered at ${Math.round(Number(m.sampleRate))} Hz: ${m.path}`));
  on('demoAudioRenderFailed', (m) => status(`Render failed: ${m.message}`));
  $('demo-clip-play').addEventListener('click', () => {
    if ($('demo-clip').value) send({ type: 'previewDemoAudio', clipId: $('demo-clip').value, repeat: $('riff-loop').checked });
  });
  $('demo-clip-render').addEventListener('click', () => {
    const option = $('demo-clip').selectedOptions[0];
    if ($('demo-clip').value) requestRender({ clipId: $('demo-clip').value }, option ? option.textContent : '');
  });
  $('render-file').addEventListener('change', async () => {
    const input = $('render-file');
    const file = input.files && input.files[0];
    input.value = '';
    if (!file) return;
    if (file.size > MAX_FILE_BYTES) { status(`${file.name}: larger than 48 MB`); return; }
    const data = await readAsBase64(file);
    const stem = file.name.replace(/\.[^.]*$/, '');
    requestRender({ audio: { id: file.name, title: file.name, data } }, stem);
  });
  showClips([]);
}
