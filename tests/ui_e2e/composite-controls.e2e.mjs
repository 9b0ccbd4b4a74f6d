// The controls a composite shows, in headless Chromium against the real controller behind
// the page bridge, with a 1 kHz sine at -12 dBFS in the left input: a chain of a gain and an
// IR cabinet (dry) is saved as a composite that exposes the gain (as "Level") and the cabinet's
// first impulse (as "Cabinet"); the definition file keeps both; on the composite node the
// level control moves the inner gain (14 dB quieter at the output) and the slot takes
// another impulse from the library into the inner cabinet; a control left without a name,
// and a composite without one, are refused on the page.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, setSlider, waitTitles, catalogueTypes, impulseWav,
  loudestOutputPeak, controlsStayInside, screenshot, settled } from './e2e-harness.mjs';

const h = startHarness('composite-controls', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { lines, harnessLine } = h;

// The definition file of that id, wherever under the home the library keeps it.
function storedDefinition(id) {
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        const found = walk(file);
        if (found) return found;
      } else if (entry.name === `${id}.json` && path.basename(dir) === 'user') return JSON.parse(readFileSync(file, 'utf8'));
    }
    return null;
  };
  return walk(h.home);
}

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  const types = await catalogueTypes(page);
  const status = page.locator('#composite-status');

  // 1. An empty preset with a gain at -6 dB and an IR cabinet playing an impulse of the library.
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  let mark = lines.length;
  await page.locator('#library-file').setInputFiles([
    { name: 'Close.wav', mimeType: 'audio/wav', buffer: impulseWav({ alternate: false }) },
    { name: 'Far.wav', mimeType: 'audio/wav', buffer: impulseWav({ alternate: false, lead: 96 }) }]);
  const idOf = async (name) => (await harnessLine(`${name} stored`, (l) => new RegExp(`^RESOURCES record=ir:local:${name}:\\S+ `).test(l), mark))
    .match(/record=ir:(\S+)/)[1];
  const close = await idOf('Close');
  const far = await idOf('Far');
  for (const [name, after] of [['Gain', 'after Input'], ['IR Cabinet', 'after Gain']]) {
    await page.locator('#add-node-type').selectOption(types[name]);
    await page.locator('#add-node-after').selectOption({ label: after });
    await page.locator('#add-node button[type="submit"]').click();
    await page.locator('#chain > li > strong', { hasText: name }).waitFor({ timeout: TIMEOUT });
  }
  await waitTitles(page, ['Input', 'Gain', 'IR Cabinet', 'Output']);
  const gainId = await page.locator('#chain > li').nth(1).getAttribute('data-node-id');
  const cabId = await page.locator('#chain > li').nth(2).getAttribute('data-node-id');
  mark = lines.length;
  await setSlider(page.locator(`#chain li[data-node-id="${gainId}"] input[data-param="gainDb"]`), -6);
  await harnessLine('inner gain -6 dB', (l) => l === `ENGINE param ${gainId}.gainDb=-6`, mark);
  // The state the change brings back redraws the chain: picked after it, the slot stays.
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="gainDb"]`)
    ?.value === '-6', gainId, { timeout: TIMEOUT });
  await settled(h, page, 'the state the gain change brings back');
  const cabPicker = page.locator(`#chain li[data-node-id="${cabId}"] select[data-control="resource"]`);
  await page.waitForFunction(([id, v]) => [...document.querySelectorAll(`#chain li[data-node-id="${id}"] select[data-control="resource"] option`)]
    .some((o) => o.value === v), [cabId, close], { timeout: TIMEOUT });
  mark = lines.length;
  await cabPicker.selectOption(close);
  await harnessLine('the cabinet plays Close', (l) => l === `ENGINE resource ${cabId}[0]=ir:${close}`, mark);
  // Dry, so the level at the output follows the gain alone.
  mark = lines.length;
  await setSlider(page.locator(`#chain li[data-node-id="${cabId}"] input[data-param="mix"]`), 0);
  await harnessLine('the cabinet dry', (l) => l === `ENGINE param ${cabId}.mix=0`, mark);

  // 2. The controls to expose: the gain as "Level", the cabinet's IR A as "Cabinet".
  await page.locator('#composite-expose > summary').click();
  const row = (key) => page.locator(`#composite-expose-list li[data-expose-row="${key}"]`);
  const gainRow = row(`param:${gainId}:gainDb`);
  const slotRow = row(`resource:${cabId}:0`);
  await gainRow.waitFor({ timeout: TIMEOUT });
  await gainRow.locator('input[type="checkbox"]').check();
  await gainRow.locator('input[data-expose-name]').fill('Level');
  await slotRow.locator('input[type="checkbox"]').check();
  await slotRow.locator('input[data-expose-name]').fill('');
  // A control without a name is not sent.
  await page.locator('#composite-name').fill('Level Box');
  mark = lines.length;
  await page.locator('#composite-save button[type="submit"]').click();
  await status.filter({ hasText: 'Name each control the composite shows' }).waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE saveCompositeDefinition'), 'a definition with an unnamed control was sent');
  await slotRow.locator('input[data-expose-name]').fill('Cabinet');
  // Nor a composite without a name: what is missing, in a player's words.
  await page.locator('#composite-name').fill('');
  mark = lines.length;
  await page.locator('#composite-save button[type="submit"]').click();
  await status.filter({ hasText: 'Give the composite a name before saving it' }).waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE saveCompositeDefinition'), 'a composite without a name was sent');
  await controlsStayInside(page, ['composites-panel']);

  // 3. Saved: the file keeps both controls.
  await page.locator('#composite-name').fill('Level Box');
  mark = lines.length;
  await page.locator('#composite-save button[type="submit"]').click();
  const listed = await harnessLine('library holds the composite', (l) => /^COMPOSITES \S+=Level Box,user$/.test(l), mark);
  const compositeId = listed.match(/^COMPOSITES (\S+)=/)[1];
  const stored = storedDefinition(compositeId);
  assert.ok(stored, 'the definition file');
  assert.deepEqual(stored.exposedParams.map((p) => [p.displayName, p.nodeId, p.nodeParamKey, p.defaultValue]),
    [['Level', gainId, 'gainDb', -6]]);
  assert.deepEqual(stored.exposedResources.map((r) => [r.displayName, r.nodeId, r.resourceType, r.resourceIndex]),
    [['Cabinet', cabId, 'ir', 0]]);
  const paramId = stored.exposedParams[0].paramId;

  // 4. The chain is only the composite now; its node shows both controls.
  for (const id of [gainId, cabId]) {
    await page.locator(`#chain li[data-node-id="${id}"] button[data-action="remove"]`).click();
    await page.locator(`#chain li[data-node-id="${id}"]`).waitFor({ state: 'detached', timeout: TIMEOUT });
  }
  const type = `composite:${compositeId}`;
  await page.waitForFunction((t) => [...document.querySelectorAll('#add-node-type option')].some((o) => o.value === t), type,
    { timeout: TIMEOUT });
  await page.locator('#add-node-type').selectOption(type);
  await page.locator('#add-node-after').selectOption({ label: 'after Input' });
  await page.locator('#add-node button[type="submit"]').click();
  await waitTitles(page, ['Input', 'Level Box', 'Output']);
  const node = page.locator('#chain > li').nth(1);
  const nodeId = await node.getAttribute('data-node-id');
  const level = node.locator(`input[data-param="${paramId}"]`);
  await level.waitFor({ timeout: TIMEOUT });
  assert.match(await level.evaluate((input) => input.closest('label').textContent), /^Level/);
  const slot = node.locator(`[data-exposed-resource="${stored.exposedResources[0].resourceId}"]`);
  assert.match(await slot.textContent(), /^Cabinet: /);
  await screenshot(page, '98-composite-controls.png');

  // 5. The level moved on the node: the engine's value and 14 dB less at the output.
  const before = await loudestOutputPeak(lines, 'the composite at -6 dB');
  assert.ok(before > -60, `the composite plays: ${before} dB`);
  mark = lines.length;
  await setSlider(level, -20);
  await harnessLine('engine level -20 dB', (l) => l === `ENGINE param ${nodeId}.${paramId}=-20`, mark);
  const after = await loudestOutputPeak(lines, 'the composite at -20 dB');
  assert.ok(Math.abs(before - after - 14) <= 1, `the level took ${before - after} dB off, not 14`);

  // 6. The slot takes another impulse into the inner cabinet.
  mark = lines.length;
  await slot.locator('select[data-control="resource"]').selectOption(far);
  await harnessLine('the composite plays Far', (l) => l === `ENGINE resource ${nodeId}[0]=ir:${far}`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-exposed-resource] [data-role="resource"]`)
    ?.textContent === 'Far', nodeId, { timeout: TIMEOUT });
  await controlsStayInside(page, ['chain']);
  assert.deepEqual(pageErrors, []);
});
