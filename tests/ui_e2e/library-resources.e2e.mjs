// Resources in the pedalboard and the library's favourites, in headless Chromium against
// the real controller: an IR imported into the library is picked for the cabinet node and
// the engine runs it (harness report); "Load model…" opens the native chooser (answered by
// the harness), the chosen file joins the library and runs in the amp; a cancelled chooser
// is shown; the model size set in the settings panel reaches the amp; the library's "Load IR…"
// loads into the cabinet; oversampling and the anti-alias filter reach the amp, and an
// interface level out of range is refused; a favourite star and the model size survive a page reload and the
// favourites filter shows only the star.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside,
  setSlider, impulseWav, pageAsks } from './e2e-harness.mjs';

const h = startHarness('library');
const { harness, home, lines, harnessLine } = h;

const model = JSON.stringify({ version: '0.5.0', architecture: 'Linear', config: { receptive_field: 1, bias: false },
  weights: [0.5], sample_rate: 48000 });

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1000 } });
  const cab = page.locator('#chain li[data-node-id="cab_0"]');
  const amp = page.locator('#chain li[data-node-id="amp_0"]');
  await cab.locator('[data-node-resource="ir"]').waitFor({ timeout: TIMEOUT });
  await amp.locator('[data-node-resource="nam"]').waitFor({ timeout: TIMEOUT });
  assert.equal(await cab.locator('[data-role="resource"]').textContent(), 'none');

  // 1. An IR from the library, picked for the cabinet node, runs in the engine.
  await page.locator('#library-file').setInputFiles([{ name: 'Room Cab.wav', mimeType: 'audio/wav', buffer: impulseWav() }]);
  const irLine = await harnessLine('impulse stored', (l) => /^RESOURCES record=ir:local:Room_Cab:\S+ category=cab file=1$/.test(l));
  const irId = irLine.match(/record=ir:(\S+)/)[1];
  await page.waitForFunction((id) => [...document.querySelectorAll('#chain li[data-node-id="cab_0"] select[data-control="resource"] option')]
    .some((o) => o.value === id), irId, { timeout: TIMEOUT });
  let mark = lines.length;
  await cab.locator('select[data-control="resource"]').selectOption(irId);
  await harnessLine('page picked the IR', (l) => l === 'PAGE updateNodeResource', mark);
  await harnessLine('engine runs the library IR in the cabinet', (l) => l === `ENGINE resource cab_0[0]=ir:${irId}`, mark);
  await page.waitForFunction(() => document.querySelector('#chain li[data-node-id="cab_0"] [data-role="resource"]')
    ?.textContent === 'Room Cab', null, { timeout: TIMEOUT });
  await screenshot(page, '10-cab-picks-library-ir.png');

  // 2. "Load model…" on the amp: the native chooser answers a file, which joins the
  //    library and runs in the amp.
  const rigs = path.join(home, 'Rigs');
  mkdirSync(rigs, { recursive: true });
  writeFileSync(path.join(rigs, 'Lead.Plexi.nam'), model);
  await h.choose(path.join(rigs, 'Lead.Plexi.nam'));
  mark = lines.length;
  await amp.locator('button[data-action="browse-resource"]').click();
  await harnessLine('page asked for a file', (l) => l === 'PAGE browseNodeResource', mark);
  await harnessLine('a model chooser opened', (l) => l === 'CHOOSER kind=0 title=Select Resource', mark);
  const namLine = await harnessLine('model stored', (l) => /^RESOURCES record=nam:local:Lead\.Plexi:\S+ category=\S+ file=1$/.test(l), mark);
  const namId = namLine.match(/record=nam:(\S+)/)[1];
  await harnessLine('engine runs the chosen model', (l) => l === `ENGINE resource amp_0[0]=nam:${namId}`, mark);
  await page.waitForFunction(() => document.querySelector('#chain li[data-node-id="amp_0"] [data-role="resource"]')
    ?.textContent === 'Lead.Plexi', null, { timeout: TIMEOUT });

  // The amp's model size from the settings panel reaches the amp (the page's reload below
  // finds it stored).
  mark = lines.length;
  await setSlider(page.locator('#nam-size'), 0.5);
  assert.equal(await page.locator('#nam-size-value').textContent(), '50 %');
  await harnessLine('the amp runs its model at half size', (l) => l.startsWith('ENGINE modelSize amp_0=0.5 '), mark);
  assert.equal(await page.locator('#settings dt', { hasText: 'audio.nam.slimmableSize' })
    .locator('xpath=following-sibling::dd[1]').textContent(), '0.500');
  await page.locator('#settings-panel').screenshot({ path: path.join(shots, '11c-model-size.png') });
  // 3. A cancelled chooser is shown beside the node, which keeps its IR.
  mark = lines.length;
  await page.locator('#chain li[data-node-id="cab_0"] button[data-action="browse-resource"]').click();
  await harnessLine('an IR chooser opened', (l) => l === 'CHOOSER kind=1 title=Select Resource', mark);
  await page.waitForFunction(() => document.querySelector('#chain li[data-node-id="cab_0"] [data-role="resource-status"]')
    ?.textContent === 'No file chosen', null, { timeout: TIMEOUT });
  // The pedalboard drawn anew (a state arriving) still says so.
  await pageAsks(page, { type: 'requestState' }, 'state', 'the pedalboard drawn anew');
  assert.equal(await page.locator('#chain li[data-node-id="cab_0"] [data-role="resource-status"]').textContent(),
    'No file chosen');
  await screenshot(page, '11-amp-loads-chosen-model.png');
  // Nodes with their resources and the library with its rows keep their controls inside.
  await controlsStayInside(page, undefined, { shot: '11b-panels' });

  // 4. The library's "Load IR…" loads a file into the cabinet (no library record).
  writeFileSync(path.join(rigs, 'Other Room.wav'), impulseWav());
  await h.choose(path.join(rigs, 'Other Room.wav'));
  mark = lines.length;
  await page.locator('#library-load-ir').click();
  await harnessLine('the IR chooser of the library opened', (l) => l === 'CHOOSER kind=1 title=Select IR File', mark);
  await harnessLine('engine runs the file in the cabinet', (l) => l === 'ENGINE resource cab_0[0]=ir:Other Room.wav', mark);
  await page.waitForFunction((p) => document.getElementById('library-status').textContent === `IR loaded: ${p}`,
    path.join(rigs, 'Other Room.wav'), { timeout: TIMEOUT });

  // 4a. Oversampling and the anti-alias filter from their controls reach the amp.
  mark = lines.length;
  await page.locator('select[data-setting="audio.nam.oversampling"]').selectOption('2');
  await harnessLine('the amp runs 4x oversampled', (l) => l === 'ENGINE modelSize amp_0=0.5 oversampling=2 antiAlias=0', mark);
  mark = lines.length;
  await page.locator('select[data-setting="audio.nam.antiAliasPhase"]').selectOption('1');
  await harnessLine('the amp filters in linear phase', (l) => l === 'ENGINE modelSize amp_0=0.5 oversampling=2 antiAlias=1', mark);
  await page.waitForFunction(() => document.querySelector('select[data-setting="audio.nam.antiAliasPhase"]')?.value === '1',
    null, { timeout: TIMEOUT });
  // A level outside what an interface gives is not stored.
  const level = page.locator('input[data-setting="audio.nam.interfaceCalibrationLevelDbu"]');
  assert.equal(await level.inputValue(), '12');
  mark = lines.length;
  await level.fill('40');
  await level.dispatchEvent('change');
  assert.equal(await level.inputValue(), '12');
  await level.fill('18.5');
  await level.dispatchEvent('change');
  await harnessLine('the level was stored', (l) => l === 'PAGE setSetting', mark);
  await page.waitForFunction(() => [...document.querySelectorAll('#settings dt')]
    .some((dt) => dt.textContent === 'audio.nam.interfaceCalibrationLevelDbu' && dt.nextElementSibling.textContent === '18.500'),
  null, { timeout: TIMEOUT });

  // 5. A favourite star is stored by the native side and survives a page reload.
  const irRow = (p) => p.locator(`#library-list li[data-resource-id="${irId}"]`);
  mark = lines.length;
  await irRow(page).locator('[data-control="favorite"]').click();
  await harnessLine('page set the favourite', (l) => l === 'PAGE setResourceFavorite', mark);
  await page.waitForFunction((id) => document.querySelector(`#library-list li[data-resource-id="${id}"] [data-control="favorite"]`)
    ?.getAttribute('aria-pressed') === 'true', irId, { timeout: TIMEOUT });
  await page.reload();
  await irRow(page).waitFor({ timeout: TIMEOUT });
  await page.waitForFunction(() => document.getElementById('nam-size-value').textContent === '50 %', null,
    { timeout: TIMEOUT });
  assert.equal(await page.locator('#nam-size').inputValue(), '0.5');
  assert.equal(await page.locator('select[data-setting="audio.nam.oversampling"]').inputValue(), '2');
  await page.waitForFunction((id) => document.querySelector(`#library-list li[data-resource-id="${id}"] [data-control="favorite"]`)
    ?.getAttribute('aria-pressed') === 'true', irId, { timeout: TIMEOUT });
  assert.equal(await page.locator(`#library-list li[data-resource-id="${namId}"] [data-control="favorite"]`).getAttribute('aria-pressed'), 'false');
  await page.locator('#library-favorites').check();
  assert.deepEqual(await page.$$eval('#library-list li[data-resource-id]', (n) => n.map((x) => x.getAttribute('data-resource-id'))), [irId]);
  await screenshot(page, '12-favourites-after-reload.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
