// Effect presets in the pedalboard's node panel, in headless Chromium against the real
// controller behind the page bridge: a delay's settings are saved under a name, the delay is
// changed, the preset applied brings the running delay back, a refused apply is shown, and
// the preset is deleted; then the preset browser's level measurement answers. Each step is checked on the engine (the harness's report of the
// running node parameters) and on the page, with screenshots.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, setSlider, waitTitles, openScenarioPage, screenshot,
  controlsStayInside, catalogueTypes } from './e2e-harness.mjs';

const h = startHarness('effect-presets');
const { lines, harnessLine } = h;

// Picks the effect preset in the node's panel and presses the action. A state arriving
// meanwhile redraws the chain under the pointer, so the pick is made again until it holds.
async function pickAndPress(item, label, action) {
  for (let tries = 0; tries < 20; tries += 1) {
    await item().locator('select[data-control="effectPreset"]').selectOption({ label }).catch(() => {});
    const button = item().locator(`button[data-action="${action}"]`);
    if (await button.isEnabled().catch(() => false)) {
      if (await button.click({ timeout: 1000 }).then(() => true, () => false)) return;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`could not press ${action} with ${label} picked`);
}

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } }));
  await harnessLine('page asked for the effect presets', (l) => l === 'PAGE getEffectPresets');
  const types = await catalogueTypes(page);
  const delay = types['Digital Delay'];
  assert.ok(delay, `the catalogue offers the delay: ${Object.keys(types).join(', ')}`);

  // 1. An empty preset with a delay.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const emptyChain = await harnessLine('engine runs the empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  const presetId = emptyChain.match(/chain=(\S+)/)[1];
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(delay);
  await page.locator('#add-node button[type="submit"]').click();
  await harnessLine('engine runs the delay', (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${delay}`, mark);
  await waitTitles(page, ['Input', 'Digital Delay', 'Output']);
  const delayId = await page.locator('#chain > li').nth(1).getAttribute('data-node-id');
  const item = () => page.locator(`#chain li[data-node-id="${delayId}"]`);
  const time = () => item().locator('input[data-param="time"]');
  mark = lines.length;
  await setSlider(time(), 500);
  await harnessLine('engine delay time 500', (l) => l === `ENGINE param ${delayId}.time=500`, mark);

  // 2. Saved under a name: the native side's list comes back into the node's panel.
  mark = lines.length;
  for (let tries = 0; tries < 20 && !lines.slice(mark).includes('PAGE saveEffectPreset'); tries += 1) {
    await item().locator('input[data-control="effectPresetName"]').fill('Slapback').catch(() => {});
    await item().locator('button[data-action="saveEffectPreset"]').click({ timeout: 1000 }).catch(() => {});
    await new Promise((r) => setTimeout(r, 200));
  }
  await harnessLine('page saved the effect preset', (l) => l === 'PAGE saveEffectPreset', mark);
  await page.waitForFunction((id) => [...document.querySelectorAll(
    `#chain li[data-node-id="${id}"] select[data-control="effectPreset"] option`)].some((o) => o.textContent === 'Slapback'),
  delayId, { timeout: TIMEOUT });
  await screenshot(page, '30-effect-preset-saved.png');
  // A node with its effect presets keeps its controls inside.
  await controlsStayInside(page, undefined, { shot: '30a-panels' });

  // 3. The delay changed, then the preset applied: the running delay is back at 500.
  mark = lines.length;
  await setSlider(time(), 250);
  await harnessLine('engine delay time 250', (l) => l === `ENGINE param ${delayId}.time=250`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.value === '250', delayId, { timeout: TIMEOUT });
  mark = lines.length;
  await pickAndPress(item, 'Slapback', 'applyEffectPreset');
  await harnessLine('page applied the effect preset', (l) => l === 'PAGE applyEffectPreset', mark);
  await harnessLine('engine delay time back to 500', (l) => l === `ENGINE param ${delayId}.time=500`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.value === '500', delayId, { timeout: TIMEOUT });
  // The redrawn panel keeps the pick.
  assert.equal(await item().locator('select[data-control="effectPreset"] option:checked').textContent(), 'Slapback');
  await screenshot(page, '31-effect-preset-applied.png');

  // 4. A preset the native side does not hold is refused, and the page shows why.
  await page.evaluate((id) => window.IPlugSendMsg({ type: 'applyEffectPreset', nodeId: id, effectType: 'x', presetId: 'efp-gone' }),
    delayId);
  const error = page.locator('#errors li [data-role="error-text"]').first();
  await error.waitFor({ timeout: TIMEOUT });
  assert.equal(await error.textContent(), 'Effect preset not found: No saved preset with id efp-gone for this effect');

  // 5. Deleted: the list the native side sends back no longer has it.
  mark = lines.length;
  await pickAndPress(item, 'Slapback', 'deleteEffectPreset');
  await harnessLine('page deleted the effect preset', (l) => l === 'PAGE deleteEffectPreset', mark);
  await page.waitForFunction((id) => ![...document.querySelectorAll(
    `#chain li[data-node-id="${id}"] select[data-control="effectPreset"] option`)].some((o) => o.textContent === 'Slapback'),
  delayId, { timeout: TIMEOUT });
  await screenshot(page, '32-effect-preset-deleted.png');

  // 6. The preset browser measures a stored preset's level on the shipped demo riff.
  mark = lines.length;
  await page.locator('#preset-name').fill('Delay tone');
  await page.locator('#save-preset').click();
  const row = page.locator('#preset-list li').filter({ hasText: 'Delay tone' });
  await row.waitFor({ timeout: TIMEOUT });
  await row.locator('button[data-control="measure-level"]').click();
  await harnessLine('page asked for the level', (l) => l === 'PAGE measurePresetLevel', mark);
  await page.waitForFunction(() => [...document.querySelectorAll('#preset-list [data-role="preset-level"]')]
    .some((s) => /^ -\d+\.\d LUFS · peak -\d+\.\d dBFS$/.test(s.textContent)), null, { timeout: TIMEOUT });
  await screenshot(page, '33-preset-level.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: effect presets screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '39-effect-presets-failure.png'), fullPage: true }),
});
