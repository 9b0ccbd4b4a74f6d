// The library's own upkeep in headless Chromium against the real controller behind the page
// bridge: two files imported together said as one import (also when the first one's answer
// comes before the second is read), a record's name, description and tags edited in place (an empty name refused on
// the page), the edit kept by the library (the harness's report) and shown by a new page,
// and "Remove unused" removing the impulse nothing uses while keeping the one the cabinet
// plays.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside, impulseWav, pageAsks } from './e2e-harness.mjs';

const h = startHarness('library-edit');
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1200 }, onContext: (context) => {
    // The second file of a batch is read only once the first one's answer has reached the page,
    // an order a loaded machine gives: the batch is still one import.
    context.addInitScript(() => {
      let answered;
      const firstAnswer = new Promise((r) => { answered = r; });
      let receive;
      Object.defineProperty(window, 'IPlugReceiveData', { configurable: true, get: () => receive, set: (f) => {
        receive = (t) => {
          f(t);
          if (/"type":"resourceImported"/.test(t)) answered();
        };
      } });
      const read = FileReader.prototype.readAsDataURL;
      FileReader.prototype.readAsDataURL = function readLater(file) {
        if (file.name === 'Spare Cab.wav') firstAnswer.then(() => read.call(this, file));
        else read.call(this, file);
      };
    });
  } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const row = (id) => page.locator(`#library-list li[data-resource-id="${id}"]`);

  // 1. Two impulses in the library.
  await page.locator('#library-file').setInputFiles([
    { name: 'Room Cab.wav', mimeType: 'audio/wav', buffer: impulseWav() },
    { name: 'Spare Cab.wav', mimeType: 'audio/wav', buffer: impulseWav({ sign: -1 }) }]);
  const room = (await harnessLine('room stored', (l) => /^RESOURCES record=ir:local:Room_Cab:\S+ /.test(l))).match(/record=ir:(\S+)/)[1];
  const spare = (await harnessLine('spare stored', (l) => /^RESOURCES record=ir:local:Spare_Cab:\S+ /.test(l))).match(/record=ir:(\S+)/)[1];
  await row(room).waitFor({ timeout: TIMEOUT });
  await row(spare).waitFor({ timeout: TIMEOUT });
  await page.waitForFunction(() => document.getElementById('library-status').textContent === 'Imported 2 files: Room Cab, Spare Cab',
    null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`the batch: "${await page.locator('#library-status').textContent()}" (${e.message})`);
  });

  // 2. Edited in place: an empty name is refused on the page, then name, description and tags.
  await row(room).locator('button[data-action="edit"]').click();
  const form = row(room).locator('form[data-role="edit-form"]');
  await form.locator('input[data-control="name"]').fill('  ');
  let m = lines.length;
  await form.locator('button[type="submit"]').click();
  await form.locator('[data-role="edit-problem"]').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await form.locator('[data-role="edit-problem"]').textContent(), 'A resource needs a name');
  assert.ok(!lines.slice(m).includes('PAGE updateLibraryResource'), 'a refused edit was sent');
  await form.locator('input[data-control="name"]').fill('Studio 4x12');
  await form.locator('input[data-control="description"]').fill('SM57 on the cone edge');
  await form.locator('input[data-control="tags"]').fill('bright, v30,  ,');
  // The library arriving meanwhile keeps what is typed.
  await pageAsks(page, { type: 'requestResourceLibrary' }, 'resourceLibrary', 'the library drawn anew');
  assert.equal(await form.locator('input[data-control="description"]').inputValue(), 'SM57 on the cone edge');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-control')), 'tags');
  m = lines.length;
  await form.locator('button[type="submit"]').click();
  await harnessLine('the library holds the edit', (l) =>
    l === `RESOURCES text=ir:${room} tags=bright,v30 description=SM57 on the cone edge|name=Studio 4x12`, m);
  await page.waitForFunction(() => document.getElementById('library-status').textContent === 'Saved Studio 4x12', null,
    { timeout: TIMEOUT });
  await row(room).locator('[data-role="name"]', { hasText: 'Studio 4x12' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await row(room).locator('form').count(), 0, 'the editor closed');
  // The search finds it by a tag.
  await page.locator('#library-search').fill('v30');
  await page.waitForFunction(() => document.querySelectorAll('#library-list li[data-resource-id]').length === 1, null,
    { timeout: TIMEOUT });
  await page.locator('#library-search').fill('');

  // 3. The cabinet plays the edited impulse; "Remove unused" keeps it and removes the other.
  const cab = page.locator('#chain li[data-node-id="cab_0"]');
  await cab.locator('select[data-control="resource"]').waitFor({ timeout: TIMEOUT });
  m = lines.length;
  await cab.locator('select[data-control="resource"]').selectOption(room);
  await harnessLine('the cabinet plays it', (l) => l === `ENGINE resource cab_0[0]=ir:${room}`, m);
  // Saved, so the preset on disk uses it too.
  await page.locator('#preset-name').fill('Studio Rig');
  await page.locator('#save-preset').click();
  await page.locator('#preset-current', { hasText: 'Editing: Studio Rig' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#library-cleanup').click();
  assert.equal(await page.locator('#library-cleanup').textContent(), 'Remove the unused of these 2?');
  await screenshot(page, '80-library-edit.png');
  m = lines.length;
  await page.locator('#library-cleanup').click();
  await page.waitForFunction(() => document.getElementById('library-status').textContent ===
    'Cleanup: 1 removed, 1 in use, 0 skipped', null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`cleanup: "${await page.locator('#library-status').textContent()}" (${e.message})`);
  });
  await harnessLine('one record left', (l) => l === 'RESOURCES count=1', m);
  await row(spare).waitFor({ state: 'detached', timeout: TIMEOUT });
  await controlsStayInside(page, ['library-panel']);

  // 4. A new page shows the edited record.
  await page.close();
  page = await opened.openPage();
  await page.locator(`#library-list li[data-resource-id="${room}"] [data-role="name"]`, { hasText: 'Studio 4x12' })
    .waitFor({ timeout: TIMEOUT });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: library edit and cleanup');
}, { onFailure: () => console.error('page errors:', pageErrors) });
