// Model blends in headless Chromium against the real controller: two models imported into
// the library make a blend in the "Model blends" panel, a blend amplifier node added to the
// pedalboard picks it and the engine runs both models (harness report); the blend is
// exported as a ".namz" archive through the native save dialog; a delete is refused while
// the node uses it and goes through once the node lets go.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot,
  controlsStayInside, catalogueTypes } from './e2e-harness.mjs';

const h = startHarness('blends', { saves: true });
const { lines, harnessLine } = h;

const model = (tap) => JSON.stringify({ version: '0.5.0', architecture: 'Linear',
  config: { receptive_field: 1, bias: false }, weights: [tap], sample_rate: 48000 });

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1200 } });
  await page.waitForFunction(() => document.querySelectorAll('#add-node-type option').length > 3, null, { timeout: TIMEOUT });
  await page.locator('#blend-list li.muted').waitFor({ timeout: TIMEOUT });

  // 1. Two models join the library.
  let mark = lines.length;
  await page.locator('#library-file').setInputFiles([
    { name: 'Quiet.nam', mimeType: 'application/json', buffer: Buffer.from(model(0.25)) },
    { name: 'Loud.nam', mimeType: 'application/json', buffer: Buffer.from(model(1.0)) }]);
  const quiet = (await harnessLine('quiet model stored', (l) => /^RESOURCES record=nam:local:Quiet:\S+ /.test(l), mark))
    .match(/record=nam:(\S+)/)[1];
  const loud = (await harnessLine('loud model stored', (l) => /^RESOURCES record=nam:local:Loud:\S+ /.test(l), mark))
    .match(/record=nam:(\S+)/)[1];
  await page.waitForFunction((ids) => ids.every((id) => [...document.querySelectorAll('#blend-models select option')]
    .some((o) => o.value === id)), [quiet, loud], { timeout: TIMEOUT });

  // 2. A blend of both, saved from the form: the native side's library lists it.
  await page.locator('#blend-name').fill('Duo');
  await page.locator('#blend-category').selectOption('amp');
  const rows = page.locator('#blend-models > li');
  await rows.nth(0).locator('[data-control="blend-model"]').selectOption(quiet);
  await rows.nth(0).locator('[data-control="blend-position"]').fill('0');
  await rows.nth(1).locator('[data-control="blend-model"]').selectOption(loud);
  await rows.nth(1).locator('[data-control="blend-position"]').fill('1');
  await rows.nth(1).locator('[data-control="blend-trim"]').fill('-3');
  mark = lines.length;
  await page.locator('#blend-save').click();
  await harnessLine('page saved the blend', (l) => l === 'PAGE saveBlendDefinition', mark);
  await page.waitForFunction(() => document.querySelector('#blend-list li[data-blend-id] [data-role="name"]')?.textContent === 'Duo',
    null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#blend-status').textContent(), 'Saved "Duo"');
  const blendId = await page.locator('#blend-list li[data-blend-id]').getAttribute('data-blend-id');
  await page.locator('#blends-panel').screenshot({ path: path.join(shots, '40-blend-saved.png') });

  // 3. A category in other letters is refused, and the page says so.
  //    (The form offers only valid ones; the native check is what the page shows.)
  await page.evaluate(() => {
    const select = document.getElementById('blend-category');
    select.append(new Option('Amp', 'Amp'));
    select.value = 'Amp';
  });
  mark = lines.length;
  await page.locator('#blend-save').click();
  await page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Blend save failed: Invalid category',
    null, { timeout: TIMEOUT });
  await page.locator('#blend-category').selectOption('amp');

  // 4. A blend amplifier node in the pedalboard picks the blend: the engine runs its models.
  const types = await catalogueTypes(page);
  const blendType = types['NAM Blend'];
  assert.ok(blendType, `the catalogue offers the blend amplifier: ${Object.keys(types).join(', ')}`);
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(blendType);
  await page.locator('#add-node button[type="submit"]').click();
  const picker = page.locator('#chain select[data-control="blend-picker"]');
  await picker.waitFor({ timeout: TIMEOUT });
  const nodeId = await page.evaluate(() => document.querySelector('#chain select[data-control="blend-picker"]')
    .closest('li[data-node-id]').getAttribute('data-node-id'));
  mark = lines.length;
  await picker.selectOption(blendId);
  await harnessLine('page named the blend on the node', (l) => l === 'PAGE updateSignalPathNodeConfig', mark);
  await harnessLine('engine runs the first model', (l) => l === `ENGINE resource ${nodeId}[0]=nam:${quiet}`, mark);
  await harnessLine('engine runs the second model', (l) => l === `ENGINE resource ${nodeId}[1]=nam:${loud}`, mark);
  await page.waitForFunction(() => document.querySelector('#chain select[data-control="blend-picker"]')?.value !== '',
    null, { timeout: TIMEOUT });
  await screenshot(page, '41-blend-on-node.png');
  // The blend list, its form and the blend node keep their controls inside.
  await controlsStayInside(page, undefined, { shot: '41a-panels' });

  // 5. Export: the page's archive goes through the save dialog, byte for byte a zip with the definition.
  mark = lines.length;
  await page.locator(`#blend-list li[data-blend-id="${blendId}"] [data-action="export-blend"]`).click();
  await harnessLine('save dialog opened', (l) => l === 'SAVE_DIALOG Save Blend Archive|Duo.namz', mark);
  const target = path.join(h.saves, 'Duo.namz');
  await page.waitForFunction((p) => document.getElementById('blend-status').textContent === `Blend exported to ${p}`,
    target, { timeout: TIMEOUT });
  const archive = readFileSync(target);
  assert.equal(archive.readUInt32LE(0), 0x04034b50, 'a zip archive');
  const nameLength = archive.readUInt16LE(26);
  assert.equal(archive.subarray(30, 30 + nameLength).toString(), 'blend.json');
  const size = archive.readUInt32LE(18);
  const stored = JSON.parse(archive.subarray(30 + nameLength, 30 + nameLength + size).toString());
  assert.equal(stored.name, 'Duo');
  assert.deepEqual(stored.modelMappings, [{ id: quiet, parameterValue: 0 }, { id: loud, parameterValue: 1, levelTrimDb: -3 }]);

  // 6. Delete: refused while the node uses the blend, done once it lets go.
  await page.locator(`#blend-list li[data-blend-id="${blendId}"] [data-action="delete-blend"]`).click();
  await page.waitForFunction(() => document.getElementById('blend-status').textContent.startsWith('Blend delete failed: Used by preset: '),
    null, { timeout: TIMEOUT });
  await page.locator('#blends-panel').screenshot({ path: path.join(shots, '42-blend-delete-refused.png') });
  mark = lines.length;
  await page.locator('#chain select[data-control="blend-picker"]').selectOption('');
  await harnessLine('page cleared the node blend', (l) => l === 'PAGE updateSignalPathNodeConfig', mark);
  await page.waitForFunction(() => document.querySelector('#chain select[data-control="blend-picker"]')?.value === '',
    null, { timeout: TIMEOUT });
  mark = lines.length;
  await page.locator(`#blend-list li[data-blend-id="${blendId}"] [data-action="delete-blend"]`).click();
  await harnessLine('page deleted the blend', (l) => l === 'PAGE deleteBlendDefinition', mark);
  await page.waitForFunction(() => document.querySelector('#blend-list li.muted')?.textContent === 'No blends yet',
    null, { timeout: TIMEOUT });
  await screenshot(page, '43-blend-deleted.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
