// The custom effect library in headless Chromium against the real controller: a first
// instance's page stores a module and an entry naming it; a second instance started on the
// same user data lists the entry from its store at start-up (thumbnail, category, tags);
// the entry is renamed and retagged and saved; added to an empty chain it runs the entry's
// module with the entry's starting parameter (harness report); "Download bundle…" writes a
// zip with "entry.json" and the module through the native save dialog; a delete asks first.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, env, startHarness, runScenario, openScenarioPage, screenshot, waitTitles,
  controlsStayInside } from './e2e-harness.mjs';

const modules = path.resolve(env.QUILLVANE_E2E_WORK, '..', 'wasm');
const h = startHarness('custom-effect-library', { saves: true });
// A 1x1 PNG.
const THUMB = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// The stored (uncompressed) entries of a zip, read from its local headers.
function zipEntries(bytes) {
  const out = new Map();
  let at = 0;
  while (at + 30 <= bytes.length && bytes.readUInt32LE(at) === 0x04034b50) {
    const size = bytes.readUInt32LE(at + 18);
    const nameLength = bytes.readUInt16LE(at + 26);
    const extra = bytes.readUInt16LE(at + 28);
    const name = bytes.subarray(at + 30, at + 30 + nameLength).toString();
    const start = at + 30 + nameLength + extra;
    out.set(name, bytes.subarray(start, start + size));
    at = start + size;
  }
  return out;
}

let second;
const stopSecond = () => {
  if (!second || second.harness.exitCode !== null) return;
  second.harness.stdin.end();
  second.harness.kill('SIGTERM');
};
await runScenario(h, async (browser) => {
  // 1. The first instance's page stores the module and an entry that names it.
  const first = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } });
  const wasm = readFileSync(path.join(modules, 'gain_module.wasm'));
  let mark = h.lines.length;
  await first.page.evaluate((data) => window.IPlugSendMsg({ type: 'saveLocalLibraryResource', resourceType: 'wasm',
    fileName: 'Seeded Gain.wasm', data }), wasm.toString('base64'));
  const moduleId = (await h.harnessLine('the module joined the library', (l) => /^RESOURCES record=wasm:\S+ /.test(l), mark))
    .match(/record=wasm:(\S+)/)[1];
  const seeded = { id: 'seeded', name: 'Seeded Gain', category: 'dynamics', description: 'Half as loud',
    baseEffectType: 'wasm_host', moduleResourceType: 'wasm', moduleResourceId: moduleId, thumbnailDataUrl: THUMB,
    tags: ['seed'], defaultParams: { gain: 0.5 } };
  await first.page.evaluate((entry) => window.IPlugSendMsg({ type: 'saveCustomEffectEntry', entry }), seeded);
  await first.page.locator('#custom-effect-list li[data-custom-effect-id="seeded"]').waitFor({ timeout: TIMEOUT });

  // 2. A second instance on the same user data lists the entry from its store at start-up.
  second = startHarness('custom-effect-library', { home: h.home, saves: true });
  const { page, pageErrors } = await openScenarioPage(second, browser, { viewport: { width: 1400, height: 1000 } });
  const item = page.locator('#custom-effect-list li[data-custom-effect-id="seeded"]');
  await item.waitFor({ timeout: TIMEOUT });
  assert.equal(await item.locator('[data-role="name"]').textContent(), 'Seeded Gain');
  assert.equal(await item.locator('[data-role="category"]').textContent(), 'dynamics');
  assert.equal(await item.locator('[data-role="tags"]').textContent(), 'seed');
  assert.equal(await item.locator('[data-role="thumbnail"]').getAttribute('src'), THUMB);
  await page.locator('#custom-effects-panel').scrollIntoViewIfNeeded();
  await screenshot(page, '70-custom-effect-listed.png');

  // 3. Renamed and retagged, then saved: the native side's library comes back with it.
  await item.locator('[data-action="edit-entry"]').click();
  await item.locator('[data-control="entry-name"]').fill('Half Gain');
  await item.locator('[data-control="entry-tags"]').fill('quiet, test');
  await item.locator('[data-control="entry-category"]').fill('Lo Fi');
  mark = second.lines.length;
  await item.locator('[data-action="save-entry"]').click();
  await second.harnessLine('page saved the entry', (l) => l === 'PAGE saveCustomEffectEntry', mark);
  await page.waitForFunction(() => document.querySelector('#custom-effect-list li[data-custom-effect-id="seeded"] [data-role="name"]')
    ?.textContent === 'Half Gain', null, { timeout: TIMEOUT });
  assert.equal(await item.locator('[data-role="tags"]').textContent(), 'quiet, test');
  assert.equal(await item.locator('[data-role="category"]').textContent(), 'Lo Fi');
  assert.equal(await item.locator('[data-role="description"]').textContent(), 'Half as loud');
  assert.equal(await page.locator('#custom-effect-status').textContent(), 'Saved "Half Gain"');

  // 4. Added to an empty chain (custom effects on): the engine runs the entry's module with
  //    the entry's starting gain, and the node carries the entry's id.
  const toggle = page.locator('input[data-setting="features.customEffects.enabled"]');
  if (!(await toggle.isChecked())) {
    mark = second.lines.length;
    await toggle.check();
    await second.harnessLine('custom effects on', (l) => l === 'PAGE setSetting', mark);
  }
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  mark = second.lines.length;
  await item.locator('[data-action="add-entry"]').click();
  await second.harnessLine('page added the node', (l) => l === 'PAGE addSignalPathNode', mark);
  const resource = await second.harnessLine('the engine runs the module',
    (l) => l.startsWith('ENGINE resource ') && l.endsWith(`[0]=wasm:${moduleId}`), mark);
  const nodeId = resource.slice('ENGINE resource '.length, resource.indexOf('['));
  const gainLine = await second.harnessLine('the node starts at the entry gain',
    (l) => l.startsWith(`ENGINE param ${nodeId}.gain=`), mark);
  assert.equal(Number(gainLine.split('=')[1]), 0.5);
  const node = page.locator(`#chain li[data-node-id="${nodeId}"]`);
  await node.waitFor({ timeout: TIMEOUT });
  assert.equal(await node.locator('input[data-param="gain"]').inputValue(), '0.5');
  await screenshot(page, '71-custom-effect-in-chain.png');
  await controlsStayInside(page, ['custom-effects-panel'], { shot: '71a-custom-effects' });

  // 5. "Download bundle…": the page's zip goes through the save dialog with the entry and module.
  mark = second.lines.length;
  await item.locator('[data-action="download-entry"]').click();
  await second.harnessLine('save dialog opened',
    (l) => l === 'SAVE_DIALOG Download Custom Effect Bundle|seeded.custom-effect.zip', mark);
  const target = path.join(second.saves, 'seeded.custom-effect.zip');
  await page.waitForFunction((p) => document.getElementById('custom-effect-status').textContent === `Bundle saved to ${p}`,
    target, { timeout: TIMEOUT });
  const files = zipEntries(readFileSync(target));
  assert.ok(files.has('entry.json'), `the bundle holds entry.json: ${[...files.keys()].join(', ')}`);
  const entry = JSON.parse(files.get('entry.json').toString());
  assert.equal(entry.id, 'seeded');
  assert.equal(entry.name, 'Half Gain');
  assert.equal(entry.baseEffectType, 'b96693c3-b1f4-44f8-99b4-016620f89d95');
  const module = [...files.entries()].find(([name]) => name !== 'entry.json');
  assert.ok(module, 'the bundle holds the module');
  assert.ok(module[1].equals(wasm), 'the module travels byte for byte');

  // 6. Delete asks first; kept, it stays; confirmed, the library is empty.
  await item.locator('[data-action="delete-entry"]').click();
  await item.locator('[data-action="cancel-delete"]').click();
  assert.equal(await item.locator('[data-action="delete-entry"]').count(), 1);
  await item.locator('[data-action="delete-entry"]').click();
  await screenshot(page, '72-custom-effect-confirm-delete.png');
  mark = second.lines.length;
  await item.locator('[data-action="confirm-delete"]').click();
  await second.harnessLine('page deleted the entry', (l) => l === 'PAGE deleteCustomEffectEntry', mark);
  await page.waitForFunction(() => document.querySelector('#custom-effect-list li.muted')?.textContent === 'No custom effects yet',
    null, { timeout: TIMEOUT });
  assert.equal(await node.count(), 1, 'the node made from the entry stays in the chain');

  assert.deepEqual([...first.pageErrors, ...pageErrors], [], 'the pages raised script errors');
  stopSecond();
}, { onFailure: () => {
  if (second) console.error('second instance said:\n' + second.lines.join('\n'));
  stopSecond();
} });
