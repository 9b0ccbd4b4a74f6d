// Two captures of different level and character switched on the amp pedal by clicks while a
// note rings (110 Hz at -8 dBFS into the real controller behind the page bridge, headless
// Chromium at 1280x800): each pick moves the output from one capture's level to the other's
// and never above both, by the output peaks the harness measures, there and back again.
// The captures are WaveNets with seeded random weights made here, which rest, as many
// captures do, on an offset of their own.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, loudestOutputPeak } from './e2e-harness.mjs';

const h = startHarness('model-switch', {
  variables: { QUILLVANE_E2E_TONE_DB: '-8', QUILLVANE_E2E_TONE_HZ: '110', QUILLVANE_E2E_REPORT_OUTPUT: '1' },
});
const { lines, harnessLine } = h;

// Seeded weights in [-0.4, 0.4].
function randomWeights(count, seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return Array.from({ length: count }, () => 0.8 * next() - 0.4);
}

// A WaveNet of layer arrays {inputSize, channels, headSize, headBias, gated} over dilations
// 1 to 512 with kernel 3; its last weight, the head scale, sets its level. Per layer the
// weights are the convolution (3 x C x Z, Z = 2C when gated), its bias and the condition's
// mix-in (Z each), the layer 1x1 (C x C and C); per array the input's rechannel first and
// the head (C x head size, its bias) last.
function waveNet(arrays, seed, headScale) {
  const dilations = [1, 2, 4, 8, 16, 32, 64, 128, 256, 512];
  let count = 1;
  const layers = arrays.map((a) => {
    const c = a.channels;
    const z = a.gated ? 2 * c : c;
    count += a.inputSize * c + dilations.length * (3 * c * z + 2 * z + c * c + c) + c * a.headSize + (a.headBias ? a.headSize : 0);
    return { input_size: a.inputSize, condition_size: 1, channels: c, kernel_size: 3, dilations, activation: 'Tanh',
      gated: a.gated, head_size: a.headSize, head_bias: a.headBias };
  });
  const weights = randomWeights(count, seed);
  weights[count - 1] = headScale;
  return Buffer.from(JSON.stringify({ version: '0.5.4', architecture: 'WaveNet',
    config: { layers, head: null, head_scale: 0.02 }, weights, sample_rate: 48000 }));
}

const crunch = waveNet([{ inputSize: 1, channels: 16, headSize: 8, headBias: false, gated: false },
  { inputSize: 16, channels: 8, headSize: 1, headBias: true, gated: false }], 5, 0.6);
const lead = waveNet([{ inputSize: 1, channels: 8, headSize: 1, headBias: false, gated: true }], 9, 2.0);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const peakOf = (l) => (l.startsWith('OUTPUT peakDb=') ? Number(l.slice('OUTPUT peakDb='.length)) : null);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const amp = page.locator('#chain li[data-node-id="amp_0"]');
  await amp.locator('select[data-control="resource"]').waitFor({ timeout: TIMEOUT });

  // 1. Both captures into the library, from the page's file input.
  let m = lines.length;
  await page.locator('#library-file').setInputFiles([
    { name: 'Crunch.nam', mimeType: 'application/json', buffer: crunch },
    { name: 'Lead.nam', mimeType: 'application/json', buffer: lead }]);
  const idOf = async (name) => (await harnessLine(`${name} stored`, (l) => new RegExp(`^RESOURCES record=nam:local:${name}:\\S+ `).test(l), m))
    .match(/record=nam:(\S+)/)[1];
  const ids = { Crunch: await idOf('Crunch'), Lead: await idOf('Lead') };
  await page.waitForFunction((wanted) => wanted.every((id) => [...document.querySelectorAll(
    '#chain li[data-node-id="amp_0"] select[data-control="resource"] option')].some((o) => o.value === id)),
  Object.values(ids), { timeout: TIMEOUT });

  // A pick on the pedal, once the engine runs it and the pedal names it; with `loudest` the
  // loudest output report from the click until the switch is long over.
  const pick = async (name) => {
    const mark = lines.length;
    await amp.locator('select[data-control="resource"]').selectOption(ids[name]);
    await harnessLine(`${name} runs`, (l) => l === `ENGINE resource amp_0[0]=nam:${ids[name]}`, mark);
    await page.waitForFunction((n) => document.querySelector('#chain li[data-node-id="amp_0"] [data-role="resource"]')
      ?.textContent === n, name, { timeout: TIMEOUT });
    // The window the switch is measured over: every level report of the next 1.5 s is read.
    await sleep(1500);
    const heard = lines.slice(mark).map(peakOf).filter((p) => p !== null);
    assert.ok(heard.length > 0, `no output level report came in the 1.5 s after the pick of ${name}`);
    return Math.max(...heard);
  };

  // 2. Each capture alone gives its own level.
  await pick('Crunch');
  const crunchDb = await loudestOutputPeak(lines, 'Crunch alone');
  await pick('Lead');
  const leadDb = await loudestOutputPeak(lines, 'Lead alone');
  assert.ok(Math.abs(crunchDb - leadDb) >= 1.5, `the captures differ in level: ${crunchDb} and ${leadDb} dBFS`);
  assert.ok(Math.min(crunchDb, leadDb) > -30, `both captures sound: ${crunchDb} and ${leadDb} dBFS`);

  // 3. Switched there and back while the note rings: never above the louder one (the reports
  // are to 0.5 dB), and each time the new capture's own level once it is over.
  for (const [name, own] of [['Crunch', crunchDb], ['Lead', leadDb], ['Crunch', crunchDb]]) {
    const loudest = await pick(name);
    console.log(`switch to ${name}: loudest ${loudest} dBFS; Crunch ${crunchDb}, Lead ${leadDb} dBFS`);
    const ceiling = Math.max(crunchDb, leadDb) + 0.5;
    assert.ok(loudest <= ceiling,
      `switching to ${name} rose to ${loudest} dBFS over the captures' ${crunchDb} and ${leadDb} dBFS`);
    const after = await loudestOutputPeak(lines, `${name} after the switch`);
    assert.ok(Math.abs(after - own) <= 0.5, `after the switch ${name} plays at ${after} dBFS, on its own at ${own} dBFS`);
  }

  await amp.screenshot({ path: path.join(shots, '98-model-switch.png') });
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: model switch');
}, { onFailure: () => console.error('page errors:', pageErrors) });
