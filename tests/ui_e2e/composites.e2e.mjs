// Composite effects in headless Chromium against the real controller behind the page
// bridge: the chain of an empty preset with a gain is saved as a composite, listed and
// offered in the effect picker, added to the running chain, opened in edit mode (the
// pedalboard shows its inner graph), its inner gain changed and renamed and saved, then
// changed and discarded, a save with no name refused in a player's words, and the
// composite deleted. Each step is checked on the harness's report lines (engine graph,
// composite library, edit mode) and on the page, with screenshots.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, setSlider, waitTitles, openScenarioPage, screenshot,
  controlsStayInside, catalogueTypes, settled } from './e2e-harness.mjs';

const h = startHarness('composites');
const { lines, harnessLine, lastLine } = h;

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1100 } }));
  const types = await catalogueTypes(page);
  const gain = types['Gain'];
  assert.ok(gain, 'the catalogue offers the gain');
  await page.locator('#composite-list li.muted').filter({ hasText: 'No composite effects yet' }).waitFor({ timeout: TIMEOUT });

  // 1. An empty preset, then a gain at -6 dB on it.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  await harnessLine('engine runs the empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(gain);
  await page.locator('#add-node button[type="submit"]').click();
  const running = await harnessLine('engine runs the gain', (l) => /^ENGINE chain=\S+ scene=\S+ /.test(l) && l.endsWith(` ${gain}`), mark);
  const presetId = running.match(/chain=(\S+)/)[1];
  await waitTitles(page, ['Input', 'Gain', 'Output']);
  const gainId = await page.locator('#chain > li').nth(1).getAttribute('data-node-id');
  mark = lines.length;
  await setSlider(page.locator(`#chain li[data-node-id="${gainId}"] input[data-param="gainDb"]`), -6);
  await harnessLine('engine gain -6 dB', (l) => l === `ENGINE param ${gainId}.gainDb=-6`, mark);

  // 2. Saved as a composite: listed as the user's, offered in the picker.
  mark = lines.length;
  await page.locator('#composite-name').fill('Quiet Box');
  await page.locator('#composite-category').fill('utility');
  await page.locator('#composite-save button[type="submit"]').click();
  const listed = await harnessLine('library holds the composite', (l) => /^COMPOSITES \S+=Quiet Box,user$/.test(l), mark);
  const compositeId = listed.match(/^COMPOSITES (\S+)=/)[1];
  const type = `composite:${compositeId}`;
  await harnessLine('its inner gain is the chain\'s', (l) => l === `COMPOSITE param ${compositeId}/${gainId}.gainDb=-6`, mark);
  const row = page.locator(`#composite-list li[data-composite-id="${compositeId}"]`);
  await row.waitFor({ timeout: TIMEOUT });
  assert.equal(await row.getAttribute('data-origin'), 'user');
  assert.match(await row.textContent(), /Quiet Box · utility · user · 3 nodes/);
  await page.locator('#composite-status').filter({ hasText: 'Saved composite Quiet Box' }).waitFor({ timeout: TIMEOUT });
  await page.waitForFunction((t) => [...document.querySelectorAll('#add-node-type option')].some((o) => o.value === t &&
    o.textContent === 'Quiet Box'), type, { timeout: TIMEOUT });
  await screenshot(page, '40-composite-saved.png');

  // 3. The composite added behind the gain runs in the engine.
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(type);
  await page.locator('#add-node-after').selectOption({ label: 'after Gain' });
  await page.locator('#add-node button[type="submit"]').click();
  await harnessLine('engine runs the composite', (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${gain} ${type}`, mark);
  await waitTitles(page, ['Input', 'Gain', 'Quiet Box', 'Output']);

  // 4. Edit mode: the pedalboard shows the inner graph under the banner.
  mark = lines.length;
  await row.locator('button[data-action="editComposite"]').click();
  await harnessLine('edit mode opens', (l) => l === 'COMPOSITE_EDIT open', mark);
  await page.locator('#composite-edit-banner').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await page.locator('#composite-edit-title').textContent(), 'Editing composite Quiet Box');
  await waitTitles(page, ['Input', 'Gain', 'Output']);
  const inner = page.locator(`#chain li[data-node-id="${gainId}"] input[data-param="gainDb"]`);
  assert.equal(await inner.inputValue(), '-6');
  await setSlider(inner, -12);
  await settled(h, page, 'the inner gain moved in edit mode');
  assert.equal(lastLine(`ENGINE param ${gainId}.gainDb=`), `ENGINE param ${gainId}.gainDb=-6`,
    'the running preset\'s gain of the same id is not edited');
  assert.equal(lastLine(`COMPOSITE param ${compositeId}/`), `COMPOSITE param ${compositeId}/${gainId}.gainDb=-6`,
    'the library waits for the save');
  assert.equal(await inner.inputValue(), '-12', 'the control keeps the value it was moved to');
  // A rename answers with the edit state: the inner graph as the controller holds it.
  mark = lines.length;
  const title = page.locator(`#chain li[data-node-id="${gainId}"] input[data-control="title"]`);
  await title.fill('Inner');
  await title.dispatchEvent('change');
  await waitTitles(page, ['Input', 'Inner', 'Output']);
  assert.equal(await page.locator(`#chain li[data-node-id="${gainId}"] input[data-param="gainDb"]`).inputValue(), '-12');
  assert.equal(await page.locator('#preset-summary').textContent(), 'Composite Quiet Box');
  assert.ok(!lines.slice(mark).some((l) => l.startsWith('ENGINE chain=')), 'the running chain is not rebuilt');
  await screenshot(page, '41-composite-editing.png');
  // The composite list and the edit banner over the pedalboard keep their controls inside.
  await controlsStayInside(page, undefined, { shot: '41a-panels' });

  // 5. Saved: the library holds the edit, the banner goes, the preset's chain comes back.
  mark = lines.length;
  await page.locator('#composite-edit-save').click();
  await harnessLine('library takes the edit', (l) => l === `COMPOSITE param ${compositeId}/${gainId}.gainDb=-12`, mark);
  await harnessLine('edit mode ends', (l) => l === 'COMPOSITE_EDIT none', mark);
  await page.locator('#composite-edit-banner').waitFor({ state: 'hidden', timeout: TIMEOUT });
  await waitTitles(page, ['Input', 'Gain', 'Quiet Box', 'Output']);
  assert.equal(lastLine(`ENGINE param ${gainId}.gainDb=`), `ENGINE param ${gainId}.gainDb=-6`);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="gainDb"]`)
    ?.value === '-6', gainId, { timeout: TIMEOUT });
  await screenshot(page, '42-composite-edit-saved.png');

  // 5b. Opened again and discarded: the library keeps the saved edit.
  mark = lines.length;
  await row.locator('button[data-action="editComposite"]').click();
  await harnessLine('edit mode opens again', (l) => l === 'COMPOSITE_EDIT open', mark);
  await waitTitles(page, ['Input', 'Inner', 'Output']);
  await setSlider(page.locator(`#chain li[data-node-id="${gainId}"] input[data-param="gainDb"]`), 6);
  await page.locator('#composite-edit-discard').click();
  await harnessLine('edit mode ends unsaved', (l) => l === 'COMPOSITE_EDIT none', mark);
  await page.locator('#composite-status').filter({ hasText: 'Discarded the changes' }).waitFor({ timeout: TIMEOUT });
  await waitTitles(page, ['Input', 'Gain', 'Quiet Box', 'Output']);
  assert.equal(lastLine(`COMPOSITE param ${compositeId}/`), `COMPOSITE param ${compositeId}/${gainId}.gainDb=-12`);

  // 6. A composite with no name is refused, and the page says what is missing in a player's
  // words, with the name field ready to type it.
  mark = lines.length;
  await page.locator('#composite-name').fill('');
  await page.locator('#composite-save button[type="submit"]').click();
  await page.locator('#composite-status').filter({ hasText: 'Give the composite a name before saving it' })
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'composite-name');
  assert.ok(!lines.slice(mark).includes('PAGE saveCompositeDefinition'), 'a save without a name was sent');
  assert.equal(await page.locator('#composite-list li[data-composite-id]').count(), 1, 'nothing was added');
  await screenshot(page, '43-composite-refused.png');

  // 7. Deleted: gone from the library, the list and the picker.
  mark = lines.length;
  await row.locator('button[data-action="deleteComposite"]').click();
  await harnessLine('library is empty', (l) => l === 'COMPOSITES ', mark);
  await row.waitFor({ state: 'detached', timeout: TIMEOUT });
  await page.waitForFunction((t) => ![...document.querySelectorAll('#add-node-type option')].some((o) => o.value === t),
    type, { timeout: TIMEOUT });
  await page.locator('#composite-status').filter({ hasText: 'Removed composite Quiet Box' }).waitFor({ timeout: TIMEOUT });
  await screenshot(page, '44-composite-deleted.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: composite screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '49-composites-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
