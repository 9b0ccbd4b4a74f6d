// Shared files in the library panel, in headless Chromium against the real controller behind
// the page bridge: an impulse someone shared is imported as a shared resource (kept by the
// library with its file, listed, and playable by a cabinet), an empty file is refused with the
// native side's reason; an installed tone-sharing pack is picked from the list of installed
// packs and deleted.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, impulseWav, zip, controlsStayInside, screenshot,
  pageSentSince } from './e2e-harness.mjs';

const h = startHarness('shared-files');
const { lines, harnessLine } = h;

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  const status = page.locator('#shared-status');
  const says = (text) => page.waitForFunction((t) => document.getElementById('shared-status').textContent === t, text,
    { timeout: TIMEOUT }).catch(async () => assert.fail(`shows "${await status.textContent()}", not "${text}"`));

  // 1. A shared impulse: stored with its file, listed, as a shared import.
  let mark = lines.length;
  await page.locator('#shared-import-file').setInputFiles({ name: 'Friend Cab.wav', mimeType: 'audio/wav', buffer: impulseWav() });
  const stored = await harnessLine('the shared impulse stored', (l) => /^RESOURCES record=ir:shared-\S+ /.test(l), mark);
  const id = /record=ir:(\S+)/.exec(stored)[1];
  assert.match(stored, / file=1$/, 'its file is in the library');
  await harnessLine('its name', (l) => l.startsWith(`RESOURCES text=ir:${id} `) && l.endsWith('|name=Friend Cab'), mark);
  await says('Imported Friend Cab as a shared IR');
  await page.locator(`#library-list li[data-resource-id="${id}"]`).waitFor({ timeout: TIMEOUT });

  // 2. An empty file: the native side's reason, nothing stored.
  mark = lines.length;
  await page.locator('#shared-import-file').setInputFiles({ name: 'Empty.wav', mimeType: 'audio/wav', buffer: Buffer.alloc(0) });
  await says('Import failed: Missing resource metadata');
  await page.locator('#errors [data-role="error-text"]', { hasText: 'Import failed' }).first().waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).some((l) => l.startsWith('RESOURCES count=')), 'the library changed');

  // 3. An installed pack is picked from the list the native side keeps, not typed in, and
  //    deleted with its preset; the list then says there is none.
  await page.locator('#shared-pack-list option', { hasText: 'No installed packs' }).waitFor({ state: 'attached', timeout: TIMEOUT });
  assert.ok(await page.locator('#shared-pack-delete').isDisabled(), 'delete offered without a pack');
  const graph = { nodes: [{ id: '__input__', type: 'input' }, { id: '__output__', type: 'output' }],
    edges: [{ from: '__input__', to: '__output__' }] };
  const archive = zip([['presets.json', Buffer.from(JSON.stringify({
    presets: [{ id: 'friend-clean', name: 'Friend Clean', category: '', scenes: [{ id: 'scene-1', title: 'Scene 1', graph }] }] }))]]);
  await page.locator('#install-archive').setInputFiles({ name: 'Friends.quillvane.presets', mimeType: 'application/zip',
    buffer: archive });
  const option = page.locator('#shared-pack-list option', { hasText: 'Friends' });
  await option.waitFor({ state: 'attached', timeout: TIMEOUT });
  assert.ok(!(await page.locator('#shared-pack-delete').isDisabled()), 'the listed pack cannot be deleted');
  await page.locator('#shared-pack-list').selectOption({ label: 'Friends' });
  // The page asks first, in a dialog of its own: Escape keeps the pack and goes back to Delete.
  const question = page.getByRole('dialog', { name: 'Remove pack' });
  await page.locator('#shared-pack-delete').click();
  await question.waitFor({ timeout: TIMEOUT });
  assert.match(await question.textContent(), /Remove the pack “Friends”/);
  mark = lines.length;
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'shared-pack-delete', 'the focus went back to Delete');
  assert.ok(!await pageSentSince(h, page, mark, 'deleteInstalledPresetArchive'), 'Escape removed the pack');
  await page.locator('#shared-pack-delete').click();
  await question.getByRole('button', { name: 'Remove the pack' }).click();
  await says('Deleted the pack Friends: 1 preset');
  assert.equal(lines.slice(mark).filter((l) => l === 'PAGE deleteInstalledPresetArchive').length, 1,
    'the pack was removed once, after the yes');
  await page.locator('#shared-pack-list option', { hasText: 'No installed packs' }).waitFor({ state: 'attached', timeout: TIMEOUT });
  assert.equal(await page.locator('#shared-pack-list option', { hasText: 'Friends' }).count(), 0);
  await screenshot(page, '97-shared-files.png');
  await controlsStayInside(page, ['library-panel']);
  assert.deepEqual(pageErrors, []);
});
