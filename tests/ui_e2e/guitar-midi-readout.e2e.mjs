// A guitar-to-MIDI node shows what it plays, in headless Chromium against the real controller
// behind the page bridge: silent at first, it shows no note; a 220 Hz tone struck in the left
// input (A3, MIDI note 57) shows as that note with its velocity, channel and a bend of at
// most three cents; the channel moved on the node reaches the engine and the readout (the
// note played again on it); the tone gone, no note again; and the readout goes with its node.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, setSlider, addNodeNamed, waitTitles, textMatches,
  controlsStayInside, screenshot } from './e2e-harness.mjs';

const h = startHarness('guitar-midi', { variables: { QUILLVANE_E2E_TONE_HZ: '220' } });
const { lines, harnessLine } = h;

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  // An empty preset: the tone reaches the node as it is.
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const node = await addNodeNamed(page, 'Guitar to MIDI');
  const nodeId = await node.getAttribute('data-node-id');
  const field = (name) => node.locator(`[data-role="midi-note"] [data-field="${name}"]`);

  // 1. Nothing played yet.
  await textMatches('no note', field('note'), /^No note$/);
  await textMatches('channel 1', field('midi'), /^Channel (\d+) · bend ([+-]?\d+)$/, ([ch]) => ch === 1);

  // 2. A tone struck: its note, a velocity, and a bend within three cents (41 a cent).
  h.send('TONE -12');
  await textMatches('A3', field('note'), /^Playing A3 \((\d+)\) · velocity (\d+)$/,
    ([note, velocity]) => note === 57 && velocity >= 1 && velocity <= 127);
  await textMatches('bend', field('midi'), /^Channel 1 · bend ([+-]?\d+)$/, ([bend]) => Math.abs(bend) <= 123);
  await screenshot(page, '96-guitar-to-midi.png');

  // 3. The channel moved on the node: the engine's value, then the readout.
  let mark = lines.length;
  await setSlider(node.locator('input[data-param="channel"]'), 5);
  await harnessLine('engine channel 5', (l) => l === `ENGINE param ${nodeId}.channel=5`, mark);
  const again = page.locator(`#chain li[data-node-id="${nodeId}"] [data-role="midi-note"]`);
  await textMatches('channel 5', again.locator('[data-field="midi"]'), /^Channel (\d+) · /, ([ch]) => ch === 5);
  // The sounding note is played again on the new channel.
  await textMatches('still playing', again.locator('[data-field="note"]'), /^Playing \S+ \((\d+)\)/);
  await controlsStayInside(page, ['chain']);

  // 4. The tone gone: no note.
  h.send('TONE -120');
  await textMatches('no note again', again.locator('[data-field="note"]'), /^No note$/);

  // 5. The readout goes with its node.
  await page.locator(`#chain li[data-node-id="${nodeId}"] button[data-action="remove"]`).click();
  await page.locator('#chain [data-role="midi-note"]').waitFor({ state: 'detached', timeout: TIMEOUT });
  assert.deepEqual(pageErrors, []);
});
