// A node parameter moved by MIDI through an automation slot, in headless Chromium against
// the real controller behind the page bridge: the engine's delay time follows the controller
// fed to the harness, and the pedalboard's knob for it shows the value the engine has.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, catalogueTypes } from './e2e-harness.mjs';

const h = startHarness('node-automation');
const { lines, harnessLine } = h;
const midi = (status, data1, data2) => h.harness.stdin.write(`MIDI ${status} ${data1} ${data2}\n`);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1200 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const types = await catalogueTypes(page);
  const delay = types['Digital Delay'];
  assert.ok(delay, 'the catalogue offers the digital delay');

  // 1. An empty preset with a delay.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  const emptyChain = await harnessLine('the empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  const presetId = emptyChain.match(/chain=(\S+)/)[1];
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(delay);
  await page.locator('#add-node button[type="submit"]').click();
  await harnessLine('the delay runs', (l) => l.startsWith(`ENGINE chain=${presetId} `) && l.endsWith(` ${delay}`), mark);
  const knob = page.locator('#chain li[data-node-id] input[data-param="time"]');
  await knob.waitFor({ timeout: TIMEOUT });
  const nodeId = await knob.evaluate((n) => n.closest('li[data-node-id]').dataset.nodeId);

  // 2. A slot for the delay's time, on CC 21 of any channel.
  await page.locator('#automation-new-label').fill('Delay time');
  await page.locator('#automation-new-node').fill(`node.${delay}.time`);
  await page.locator('#automation-add button[type="submit"]').click();
  const row = page.locator('#automation-rows tr', { hasText: 'Delay time' });
  await row.waitFor({ timeout: TIMEOUT });
  await row.locator('button[data-control="edit"]').click();
  const editor = page.locator('#automation-editor');
  await editor.waitFor({ state: 'visible', timeout: TIMEOUT });
  await page.locator('#automation-edit-mapped').check();
  await page.locator('#automation-edit-event').selectOption('0');
  await page.locator('#automation-edit-channel').selectOption('-1');
  await page.locator('#automation-edit-number').fill('21');
  await page.locator('#automation-edit-mode').selectOption('0');
  await editor.getByRole('button', { name: 'Save', exact: true }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#automation-rows tr')]
    .some((r) => r.textContent.includes('Delay time') && r.textContent.includes('CC 21, any channel')), null,
  { timeout: TIMEOUT });

  // 3. The controller at the top and at the bottom: the engine's delay time goes to the ends
  // of its range, and the knob follows.
  for (const [value, time] of [['7f', '2000'], ['00', '1']]) {
    mark = lines.length;
    midi('b0', '15', value);
    await harnessLine(`delay time ${time}`, (l) => l === `ENGINE param ${nodeId}.time=${time}`, mark);
    await page.waitForFunction((t) => document.querySelector('#chain input[data-param="time"]')?.value === t, time,
      { timeout: TIMEOUT }).catch(async (e) => {
      throw new Error(`the knob shows ${await knob.inputValue()}, not ${time} (${e.message})`);
    });
    // The report carries the value: the page redraws from it and asks for no state.
    assert.deepEqual(lines.slice(mark).filter((l) => l === 'PAGE requestState'), [],
      'an automation report made the page ask for the whole state');
  }
  await screenshot(page, '40-node-automation.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: node automation');
}, { onFailure: () => console.error('page errors:', pageErrors) });
