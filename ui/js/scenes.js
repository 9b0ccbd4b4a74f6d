// The scene bar of the working preset (select, add a copy, rename, move, remove), the
// output mute and the signal path test. Drawn from what the native side sent.

import { on, send } from './messages.js';
import { $, el, clear } from './dom.js';
import { audioOffReason } from './availability.js';

// The test plays this long; a result that has not come some time after it never will (the
// native side sends none when the audio stops meanwhile).
const TEST_SECONDS = 1;
const RESULT_GRACE_MS = 4000;
let testWait = 0;

// The scene bar's control in use before a redraw: its scene, its control, and in the title
// box what is typed and where.
function focusedInBar() {
  const active = document.activeElement;
  if (!active || !$('scene-bar').contains(active)) return null;
  const typing = active.dataset.control === 'sceneTitle';
  return { sceneId: active.closest('li[data-scene-id]')?.dataset.sceneId, control: active.dataset.action || active.dataset.control,
    draft: typing ? active.value : undefined, selection: typing ? [active.selectionStart, active.selectionEnd] : null };
}

// The focus stays in the bar over a redraw (a rename, a move, a removal each bring one): on
// the same control of the same scene, else on the scene that now plays.
function refocusBar(was) {
  if (!was) return;
  const bar = $('scene-bar');
  const item = [...bar.children].find((li) => li.dataset.sceneId === was.sceneId);
  const same = item && item.querySelector(`[data-action="${was.control}"], [data-control="${was.control}"]`);
  const target = [same, item && item.querySelector('[data-action="select"]'),
    bar.querySelector('li.active [data-action="select"]'), $('add-scene')].find((c) => c && !c.disabled);
  if (target) target.focus({ preventScroll: true });
  if (target === same && was.selection) target.setSelectionRange(...was.selection);
}

// Set while the bar is drawn anew: the title box it removes is not being left by the player.
let redrawing = false;

function renderScenes(preset, activeSceneId) {
  const was = focusedInBar();
  redrawing = true;
  const bar = clear($('scene-bar'));
  redrawing = false;
  const scenes = preset && Array.isArray(preset.scenes) ? preset.scenes.filter((s) => s && typeof s.id === 'string') : [];
  const active = scenes.some((s) => s.id === activeSceneId) ? activeSceneId : scenes[0] && scenes[0].id;
  scenes.forEach((scene, index) => {
    const isActive = scene.id === active;
    const title = scene.title || scene.name || scene.id;
    const item = el('li', { class: isActive ? 'active' : '', 'data-scene-id': scene.id },
      el('button', { type: 'button', 'data-action': 'select', 'aria-pressed': isActive ? 'true' : 'false',
        onclick: () => send({ type: 'selectScene', sceneId: scene.id }) }, title));
    if (isActive) {
      const rename = el('input', { 'data-control': 'sceneTitle', value: title, size: 10, 'aria-label': 'Scene title' });
      // What was typed survives a redraw that another message brings.
      if (was && was.sceneId === scene.id && was.control === 'sceneTitle' && was.draft !== undefined) rename.value = was.draft;
      // Enter or leaving the box renames; Escape puts the title back, so leaving renames nothing.
      const commit = () => {
        if (rename.value !== title) send({ type: 'renameScene', sceneId: scene.id, title: rename.value });
      };
      rename.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          commit();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          rename.value = title;
          rename.select();
        }
      });
      rename.addEventListener('blur', () => { if (!redrawing) commit(); });
      item.append(rename,
        el('button', { type: 'button', 'data-action': 'left', title: 'Move left', 'aria-label': `Move scene ${title} left`, disabled: index === 0,
          onclick: () => send({ type: 'moveScene', sceneId: scene.id, toIndex: index - 1 }) }, '◀'),
        el('button', { type: 'button', 'data-action': 'right', title: 'Move right', 'aria-label': `Move scene ${title} right`, disabled: index === scenes.length - 1,
          onclick: () => send({ type: 'moveScene', sceneId: scene.id, toIndex: index + 1 }) }, '▶'),
        el('button', { type: 'button', 'data-action': 'remove', title: 'Remove scene', 'aria-label': `Remove scene ${title}`,
          onclick: () => send({ type: 'removeScene', sceneId: scene.id }) }, '×'));
    }
    bar.append(item);
  });
  const add = $('add-scene');
  add.disabled = !preset;
  add.dataset.from = active || '';
  refocusBar(was);
}

function showMuted(muted) {
  $('output-muted').checked = muted === true;
}

// An RMS level in dB (of full scale); none at all is silence.
function levelText(rms) {
  const v = Number(rms);
  if (!Number.isFinite(v)) return '?';
  return v > 1e-7 ? `${(20 * Math.log10(v)).toFixed(1)} dB` : 'silent';
}

function showTestResult(r) {
  clearTimeout(testWait);
  testWait = 0;
  const out = Array.isArray(r.outputRMS) ? r.outputRMS.map(levelText).join(' / ') : '?';
  $('signal-test-result').textContent =
    `${r.passed ? 'Signal passes' : 'No signal at the output'} · ${Number(r.frequency).toFixed(0)} Hz · in ${levelText(r.inputRMS)} · out ${out}`;
}

export function initScenes() {
  on('state', (state) => {
    renderScenes(state.preset, state.activeSceneId);
    if ('outputMuted' in state) showMuted(state.outputMuted);
  });
  on('presetLoaded', (message) => renderScenes(message.preset, message.sceneId));
  on('outputMutedChanged', (message) => showMuted(message.muted));
  on('signalPathTestResult', showTestResult);
  $('add-scene').addEventListener('click', () => {
    const from = $('add-scene').dataset.from;
    if (from) send({ type: 'addScene', fromSceneId: from });
    else send({ type: 'addScene' });
  });
  $('output-muted').addEventListener('change', () => send({ type: 'setOutputMuted', muted: $('output-muted').checked }));
  $('signal-test').addEventListener('click', () => {
    // The test needs running audio: without it the native side starts nothing and says nothing.
    const off = audioOffReason();
    if (off) {
      $('signal-test-result').textContent = `Not tested: ${off}`;
      return;
    }
    if (testWait) return; // one test at a time
    $('signal-test-result').textContent = 'Testing…';
    send({ type: 'runSignalPathTest', frequency: 440, duration: TEST_SECONDS });
    testWait = setTimeout(() => {
      testWait = 0;
      $('signal-test-result').textContent = 'No result: the audio stopped before the test ended';
    }, TEST_SECONDS * 1000 + RESULT_GRACE_MS);
  });
}
