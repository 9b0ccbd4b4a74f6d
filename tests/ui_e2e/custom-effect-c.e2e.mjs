// A user's own effect in headless Chromium against the real controller: the example effect
// written in C (examples/custom-effect/soft_clip.c, compiled by clang for wasm32 next to this
// scenario's work folder) is imported on a Custom Effect node through "Import module as
// custom effect…"; the node shows the C file's parameters; its drive moved on the page is
// heard as the C formula gives it (the harness's peak report, a 1 kHz tone at -12 dBFS in,
// out = d x / (1 + |d x|)); the "divide by zero" fault picked on the page stops the guest,
// the node says why and the tone passes through.

import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { loudestOutputPeak, TIMEOUT, env, startHarness, runScenario, openScenarioPage, screenshot, setSlider, waitTitles,
  addNodeNamed } from './e2e-harness.mjs';

const modules = path.resolve(env.QUILLVANE_E2E_WORK, '..', 'wasm');
const h = startHarness('custom-effect-c', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { home, lines, harnessLine } = h;

const loudest = (what) => loudestOutputPeak(lines, what);
// The C formula's level change for the tone's peak, in dB.
const tonePeak = 10 ** (-12 / 20);
const clipDb = (drive) => 20 * Math.log10(drive / (1 + drive * tonePeak));

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } });
  const folder = path.join(home, 'My Effects');
  mkdirSync(folder, { recursive: true });
  copyFileSync(path.join(modules, 'soft_clip.wasm'), path.join(folder, 'soft_clip.wasm'));

  // 1. Custom effects on; an empty preset with a Custom Effect.
  const toggle = page.locator('input[data-setting="features.customEffects.enabled"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  let mark = lines.length;
  await toggle.check();
  await harnessLine('the switch was stored', (l) => l === 'PAGE setSetting', mark);
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const added = await addNodeNamed(page, 'Custom Effect');
  const nodeId = await added.getAttribute('data-node-id');
  const node = page.locator(`#chain li[data-node-id="${nodeId}"]`);
  const dry = await loudest('the tone through the plain effect');

  // 2. The compiled file imported on the node: the node takes its name, category and the
  //    three parameters the C file declares.
  const dialog = page.locator('#custom-effect-dialog');
  await node.locator('button[data-action="import-custom-effect"]').click();
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  await dialog.locator('[data-field="name"]').fill('Soft Clip');
  await dialog.locator('[data-field="module"]').setInputFiles(path.join(folder, 'soft_clip.wasm'));
  mark = lines.length;
  await dialog.locator('button[data-action="submit-custom-effect"]').click();
  await harnessLine('the page sent the module', (l) => l === 'PAGE importGeneratedCustomEffect', mark);
  const imported = await harnessLine('the module joined the library',
    (l) => /^RESOURCES record=wasm:\S+ category=Custom Effects file=1$/.test(l), mark);
  const moduleId = imported.match(/record=wasm:(\S+)/)[1];
  await harnessLine('the engine runs the module', (l) => l === `ENGINE resource ${nodeId}[0]=wasm:${moduleId}`, mark);
  await dialog.waitFor({ state: 'hidden', timeout: TIMEOUT });
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] > strong`)?.textContent === 'Soft Clip',
    nodeId, { timeout: TIMEOUT });
  assert.equal(await node.locator('[data-role="category"]').textContent(), 'drive');
  const drive = node.locator('input[data-param="drive"]');
  assert.equal(await drive.getAttribute('min'), '0');
  assert.equal(await drive.getAttribute('max'), '8');
  assert.equal(await drive.inputValue(), '1');
  assert.equal(await node.locator('input[data-param="level"]').inputValue(), '1');
  const fault = node.locator('select[data-param="fault"]');
  assert.deepEqual(await fault.locator('option').allTextContents(), ['none', 'divide by zero', 'trap']);
  assert.equal(await node.locator('[data-role="node-error"]').count(), 0);

  // 3. Heard as the formula gives it, at drive 1 and 4.
  for (const value of [1, 4]) {
    if (value !== 1) {
      mark = lines.length;
      await setSlider(node.locator('input[data-param="drive"]'), value);
      await harnessLine(`the guest got drive ${value}`, (l) => l === `ENGINE param ${nodeId}.drive=${value}`, mark);
    }
    const heard = await loudest(`the output at drive ${value}`);
    assert.ok(Math.abs(heard - (dry + clipDb(value))) <= 0.5,
      `drive ${value}: ${dry} -> ${heard} dB, the formula gives ${(dry + clipDb(value)).toFixed(2)} dB`);
  }
  await screenshot(page, '30-custom-effect-in-c.png');

  // 4. The fault picked on the page: the guest divides by zero, the node says so, the tone
  //    passes through.
  mark = lines.length;
  await node.locator('select[data-param="fault"]').selectOption({ label: 'divide by zero' });
  await harnessLine('the guest got the fault', (l) => l === `ENGINE param ${nodeId}.fault=1`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="node-error"]`)
    ?.textContent === 'WASM process trapped: integer divide by zero', nodeId, { timeout: TIMEOUT });
  const through = await loudest('the tone past the stopped guest');
  assert.ok(Math.abs(through - dry) <= 0.5, `a stopped guest passes the tone: ${dry} -> ${through} dB`);
  await screenshot(page, '31-custom-effect-in-c-fault.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
