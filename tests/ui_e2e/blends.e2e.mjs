// Model blends in headless Chromium against the real controller: two models imported into
// the library make a blend in the "Model blends" panel, a blend amplifier node added to the
// pedalboard picks it and the engine runs both models (harness report); the blend is
// exported as a ".namz" archive through the native save dialog, holding the definition and
// both model files; the archive imported by a fresh install's page brings the models and
// the blend along, and its engine runs them; a delete is refused while the node uses it and
// goes through once the node lets go.

import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot,
  controlsStayInside, catalogueTypes, refusedPageMessages, fillBlend } from './e2e-harness.mjs';

const h = startHarness('blends', { saves: true });
const { lines, harnessLine } = h;

const model = (tap) => JSON.stringify({ version: '0.5.0', architecture: 'Linear',
  config: { receptive_field: 1, bias: false }, weights: [tap], sample_rate: 48000 });

// The entries of a zip of stored entries, by name, read through its central directory.
function storedEntries(archive) {
  let end = archive.length - 22;
  while (end >= 0 && archive.readUInt32LE(end) !== 0x06054b50) end -= 1;
  assert.ok(end >= 0, 'a zip archive');
  const entries = new Map();
  let at = archive.readUInt32LE(end + 16);
  for (let i = 0; i < archive.readUInt16LE(end + 10); i += 1) {
    assert.equal(archive.readUInt32LE(at), 0x02014b50, 'a central directory entry');
    assert.equal(archive.readUInt16LE(at + 10), 0, 'stored');
    const size = archive.readUInt32LE(at + 20);
    const nameLength = archive.readUInt16LE(at + 28);
    const name = archive.subarray(at + 46, at + 46 + nameLength).toString();
    const local = archive.readUInt32LE(at + 42);
    const start = local + 30 + archive.readUInt16LE(local + 26) + archive.readUInt16LE(local + 28);
    entries.set(name, archive.subarray(start, start + size));
    at += 46 + nameLength + archive.readUInt16LE(at + 30) + archive.readUInt16LE(at + 32);
  }
  return entries;
}

// A blend amplifier node added to the pedalboard, picking blendId: its id once the engine
// runs both models (ids in the order given).
async function playBlend(page, h, blendId, modelIds) {
  const types = await catalogueTypes(page);
  const blendType = types['NAM Blend'];
  assert.ok(blendType, `the catalogue offers the blend amplifier: ${Object.keys(types).join(', ')}`);
  await page.locator('#add-node-type').selectOption(blendType);
  await page.locator('#add-node button[type="submit"]').click();
  const picker = page.locator('#chain select[data-control="blend-picker"]');
  await picker.waitFor({ timeout: TIMEOUT });
  const nodeId = await page.evaluate(() => document.querySelector('#chain select[data-control="blend-picker"]')
    .closest('li[data-node-id]').getAttribute('data-node-id'));
  const mark = h.lines.length;
  await picker.selectOption(blendId);
  await h.harnessLine('page named the blend on the node', (l) => l === 'PAGE updateSignalPathNodeConfig', mark);
  for (const [i, id] of modelIds.entries()) {
    await h.harnessLine(`engine runs model ${i + 1}`, (l) => l === `ENGINE resource ${nodeId}[${i}]=nam:${id}`, mark);
  }
  await page.waitForFunction(() => document.querySelector('#chain select[data-control="blend-picker"]')?.value !== '',
    null, { timeout: TIMEOUT });
  return nodeId;
}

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
  await fillBlend(page, 'Duo', [{ id: quiet, position: 0 }, { id: loud, position: 1, trim: -3 }], { category: 'amp' });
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
  await playBlend(page, h, blendId, [quiet, loud]);
  await screenshot(page, '41-blend-on-node.png');
  // The blend list, its form and the blend node keep their controls inside.
  await controlsStayInside(page, undefined, { shot: '41a-panels' });

  // 5. Export: the page's archive goes through the save dialog: the definition, the list of
  //    its models and each model's file, byte for byte what the library holds.
  mark = lines.length;
  await page.locator(`#blend-list li[data-blend-id="${blendId}"] [data-action="export-blend"]`).click();
  await harnessLine('save dialog opened', (l) => l === 'SAVE_DIALOG Save Blend Archive|Duo.namz', mark);
  const target = path.join(h.saves, 'Duo.namz');
  await page.waitForFunction((p) => document.getElementById('blend-status').textContent === `Blend exported to ${p}`,
    target, { timeout: TIMEOUT });
  const archive = readFileSync(target);
  const entries = storedEntries(archive);
  assert.deepEqual([...entries.keys()].slice(0, 2), ['blend.json', 'resources.json']);
  const stored = JSON.parse(entries.get('blend.json').toString());
  assert.equal(stored.name, 'Duo');
  assert.deepEqual(stored.modelMappings, [{ id: quiet, parameterValue: 0 }, { id: loud, parameterValue: 1, levelTrimDb: -3 }]);
  const listed = JSON.parse(entries.get('resources.json').toString()).resources;
  assert.deepEqual(listed.map((r) => [r.id, r.name, r.type]), [[quiet, 'Quiet', 'nam'], [loud, 'Loud', 'nam']]);
  assert.equal(entries.size, 4, [...entries.keys()].join(', '));
  for (const [r, tap] of [[listed[0], 0.25], [listed[1], 1.0]]) {
    const file = entries.get(`resources/${r.fileName}`);
    assert.ok(file, `the archive holds resources/${r.fileName}`);
    assert.ok(file.equals(Buffer.from(model(tap))), `resources/${r.fileName} is the model file as imported`);
  }
  assert.notEqual(listed[0].fileName.toLowerCase(), listed[1].fileName.toLowerCase());

  // 5a. A fresh install imports the archive: both models join its library, the blend is
  //     saved pointed at them, and a blend node there runs them.
  const fresh = startHarness('blends-import');
  try {
    const other = await openScenarioPage(fresh, browser, { viewport: { width: 1400, height: 1200 } });
    await other.page.waitForFunction(() => document.querySelectorAll('#add-node-type option').length > 3, null, { timeout: TIMEOUT });
    await other.page.locator('#blend-list li.muted').waitFor({ timeout: TIMEOUT });
    const m2 = fresh.lines.length;
    await other.page.locator('#blend-import-file').setInputFiles(target);
    const ids = [];
    for (const name of ['Quiet', 'Loud']) {
      const line = await fresh.harnessLine(`${name} joins the fresh library`,
        (l) => new RegExp(`^RESOURCES record=nam:local:${name}:\\S+ `).test(l), m2);
      ids.push(line.match(/record=nam:(\S+)/)[1]);
    }
    await other.page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Imported "Duo"',
      null, { timeout: TIMEOUT }).catch(async (e) => {
      throw new Error(`import: "${await other.page.locator('#blend-status').textContent()}" (${e.message})`);
    });
    const importedId = await other.page.locator('#blend-list li[data-blend-id]').getAttribute('data-blend-id');
    assert.equal(importedId, blendId, 'a free id is kept');
    await playBlend(other.page, fresh, importedId, ids);
    await other.page.locator('#blends-panel').screenshot({ path: path.join(shots, '42a-blend-imported.png') });
    assert.deepEqual(other.pageErrors, [], 'the fresh page raised script errors');
    assert.deepEqual(refusedPageMessages(fresh.home), [], 'the fresh controller refused messages');
    await other.context.close();
  } finally {
    fresh.harness.stdin.end();
    fresh.harness.kill('SIGTERM');
    rmSync(fresh.home, { recursive: true, force: true });
  }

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
