// A player's own files in the Library, by clicks against the real controller:
//   1. Five files picked at once (two captures, a text file renamed ".nam", a 24-bit mono and
//      a float stereo impulse) and a folder of three: every refused file is named with its
//      reason, the others listed; a WAV cut to 100 bytes is kept with a warning the status and
//      its row show.
//   2. Each row shows what the library read: a capture's architecture and rate, an impulse's
//      rate, channels and length.
//   3. Usage and delete name a capture's users by the names the player gave: both presets and
//      the blend; an unused impulse by its name; the preview names the slot's capture.
//   4. A blend with a position left blank is refused with a word and not saved; saved with its
//      positions, its pedal names the blend and its captures and plays both.
//   5. An IR Cab's quality names how much of an IR it plays, and the pedal says when its IR is
//      longer than that; at "Full" it says nothing.
//   6. "No blend" on the blend pedal stops the blend: the engine's node plays no capture and
//      the pedal reads "Model: none".
//   7. A blend with a capture's file gone passes the sound through, as the notice says; its
//      pedal marks the capture missing and relinks it, and then plays it.
//   8. The edited preset that played the blend, dropped by a load ("Discard changes"), no
//      longer holds it: the blend is deleted.
//   9. A cabinet whose impulse file holds no sound says so on the pedal and in the error list;
//      the message goes once the pedal plays another file, and again once the file is relinked.
//  10. Files read slower than the answers come: the status sums up the whole batch once every
//      file is read, its refusal and its warning included.

import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, addNodeNamed, controlsStayInside,
  impulseWav, fillBlend, pageSentSince } from './e2e-harness.mjs';

const h = startHarness('player-files');
const { home, lines, harnessLine } = h;

const model = (tap) => JSON.stringify({ version: '0.5.0', architecture: 'Linear', config: { receptive_field: 1, bias: false },
  weights: [tap], sample_rate: 48000 });

// A decaying click as a WAV: `bits` 24 (integer) or 32 (float), at `rate`, `channels`, `frames`.
function wav({ rate, channels, bits, frames }) {
  const bytes = bits / 8;
  const b = Buffer.alloc(44 + frames * channels * bytes);
  b.write('RIFF', 0); b.writeUInt32LE(36 + frames * channels * bytes, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(bits === 32 ? 3 : 1, 20); b.writeUInt16LE(channels, 22); b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * channels * bytes, 28); b.writeUInt16LE(channels * bytes, 32); b.writeUInt16LE(bits, 34);
  b.write('data', 36); b.writeUInt32LE(frames * channels * bytes, 40);
  for (let i = 0; i < frames; i += 1) {
    const v = 0.8 * Math.exp(-i / 200) * (i % 2 ? -1 : 1);
    for (let c = 0; c < channels; c += 1) {
      const at = 44 + (i * channels + c) * bytes;
      if (bits === 32) b.writeFloatLE(v, at);
      else b.writeIntLE(Math.round(v * 8388607), at, 3);
    }
  }
  return b;
}

// A WAV of 44 bytes: its header, no samples.
const headerOnlyWav = () => impulseWav().subarray(0, 44);

const status = (page) => page.locator('#library-status').textContent();
async function statusIs(page, want, what) {
  await page.waitForFunction((w) => document.getElementById('library-status').textContent === w, want, { timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`${what}: the status says "${await status(page)}" (${e.message})`));
}
const row = (page, name) => page.locator('#library-list li[data-resource-id]', {
  has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) });

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  await page.locator('#view-tabs [data-view="library"]').click();

  // 1. Five files at once: the text file is refused by its name, the others are listed.
  let mark = lines.length;
  await page.locator('#library-file').setInputFiles([
    { name: 'Crunch Stack.nam', mimeType: 'application/json', buffer: Buffer.from(model(0.25)) },
    { name: 'Clean Twin.nam', mimeType: 'application/json', buffer: Buffer.from(model(0.5)) },
    { name: 'Notes.nam', mimeType: 'text/plain', buffer: Buffer.from('these are my amp settings') },
    { name: 'Closed 4x12.wav', mimeType: 'audio/wav', buffer: wav({ rate: 48000, channels: 1, bits: 24, frames: 24000 }) },
    { name: 'Open Back.wav', mimeType: 'audio/wav', buffer: wav({ rate: 44100, channels: 2, bits: 32, frames: 11025 }) }]);
  await statusIs(page, 'Imported 4 files: Crunch Stack, Clean Twin, Closed 4x12, Open Back; '
    + 'Notes.nam refused: The data is not a NAM model file', 'five files');
  assert.ok(await page.locator('#library-status').evaluate((s) => s.classList.contains('failed')));
  await page.locator('#errors li [data-role="error-text"]',
    { hasText: 'Local resource save failed: Notes.nam: The data is not a NAM model file' }).waitFor({ timeout: TIMEOUT });
  await harnessLine('four records', (l) => l === 'RESOURCES count=4', mark);

  // A folder of three: two refused, each named; a WAV cut to 100 bytes kept with a warning.
  const folder = path.join(home, 'My IRs');
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'Cut.wav'), impulseWav().subarray(0, 100));
  writeFileSync(path.join(folder, 'Cut Cab.wav'), headerOnlyWav());
  writeFileSync(path.join(folder, 'Empty.wav'), Buffer.alloc(0));
  writeFileSync(path.join(folder, 'Fake.wav'), Buffer.from('<html>not a sound</html>'));
  writeFileSync(path.join(folder, 'readme.txt'), 'my cabinets');
  mark = lines.length;
  await page.locator('#library-folder').setInputFiles(folder);
  await page.waitForFunction(() => !document.getElementById('library-status').textContent.startsWith('Importing'), null,
    { timeout: TIMEOUT });
  const folderStatus = await status(page);
  for (const part of ['Imported Cut', 'Fake.wav refused: The data is not a WAV or AIFF file',
    'Cut Cab.wav refused: The file holds no sound that can play (the data chunk holds less than one frame)',
    'Cut.wav imported with a warning: its sound data ends after 28 of the 2400 samples its header gives; '
      + 'it is kept and plays what it holds', '1 other file skipped (not a model or IR)']) {
    assert.ok(folderStatus.includes(part), `the folder's status names "${part}": "${folderStatus}"`);
  }
  // The empty file is refused too (by the page: the native side has nothing to read).
  assert.match(folderStatus, /Empty\.wav refused: /);
  await screenshot(page, 'f10-imports-named.png');

  // 2. What the library read of each file.
  const details = async (name) => row(page, name).locator('[data-role="details"]').textContent();
  assert.equal(await details('Crunch Stack'), 'Linear · 48 kHz');
  assert.equal(await details('Closed 4x12'), '48 kHz · mono · 0.500 s (24000 samples)');
  assert.equal(await details('Open Back'), '44.1 kHz · stereo · 0.250 s (11025 samples)');
  assert.equal(await details('Cut'), '48 kHz · mono · 0.6 ms (28 samples)');
  assert.equal(await row(page, 'Cut').locator('[data-role="cut-short"]').textContent(), 'cut short: its header gives 2400 samples');
  await screenshot(page, 'f11-library-details.png');

  // The page's relink: the cut file's record takes a whole file picked on the page.
  writeFileSync(path.join(home, 'Whole.wav'), impulseWav());
  const chooser = page.waitForEvent('filechooser', { timeout: TIMEOUT });
  await row(page, 'Cut').locator('button[data-action="relink"]').click();
  await (await chooser).setFiles(path.join(home, 'Whole.wav'));
  await statusIs(page, 'Relinked Cut to Whole.wav', 'the relink');
  await page.waitForFunction(() => [...document.querySelectorAll('#library-list li[data-resource-id]')].some((li) =>
    li.querySelector('[data-role="name"]').textContent === 'Cut' && !li.querySelector('[data-role="cut-short"]')
    && li.querySelector('[data-role="details"]').textContent === '48 kHz · mono · 50.0 ms (2400 samples)'), null, { timeout: TIMEOUT });

  // 3. The capture on the amp, saved as two presets, and in a blend.
  await page.locator('#view-tabs [data-view="rig"]').click();
  const crunchId = await row(page, 'Crunch Stack').getAttribute('data-resource-id');
  const twinId = await row(page, 'Clean Twin').getAttribute('data-resource-id');
  const amp = page.locator('#chain li[data-node-id="amp_0"]');
  mark = lines.length;
  await amp.locator('select[data-control="resource"]').selectOption(crunchId);
  await harnessLine('the amp plays the capture', (l) => l === `ENGINE resource amp_0[0]=nam:${crunchId}`, mark);
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#preset-name').fill('Crunch Rig');
  await page.locator('#save-preset').click();
  await page.locator('#preset-current', { hasText: 'Editing: Crunch Rig' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-name').fill('Lead Rig');
  await page.locator('#save-preset-as').click();
  await page.locator('#preset-current', { hasText: 'Editing: Lead Rig' }).waitFor({ timeout: TIMEOUT });
  // The preview names the slot's capture as the player does.
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.locator('#preview-node').selectOption('amp_0');
  assert.equal(await page.locator('#preview-slot').textContent(), 'Model: Crunch Stack');

  // 4. A blend of both: a blank position is refused with a word, nothing is saved.
  const rows = page.locator('#blend-models > li');
  await fillBlend(page, 'Duo', [{ id: crunchId }, { id: twinId, position: 1 }]);
  mark = lines.length;
  await page.locator('#blend-save').click();
  assert.equal(await page.locator('#blend-status').textContent(), 'Give Crunch Stack a position from 0 to 1');
  assert.ok(await page.locator('#blend-status').evaluate((s) => s.classList.contains('failed')));
  assert.ok(!await pageSentSince(h, page, mark, 'saveBlendDefinition'), 'the blend was not sent');
  await rows.nth(0).locator('[data-control="blend-position"]').fill('0');
  await page.locator('#blend-save').click();
  await harnessLine('the blend is saved', (l) => l === 'PAGE saveBlendDefinition', mark);
  await page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Saved "Duo"', null, { timeout: TIMEOUT });
  const blendId = await page.locator('#blend-list li[data-blend-id]').getAttribute('data-blend-id');

  // Usage and delete name every preset and the blend, by their names.
  const crunchRow = row(page, 'Crunch Stack');
  await crunchRow.locator('[data-action="usage"]').click();
  await page.waitForFunction(() => document.getElementById('library-status').textContent.startsWith('Crunch Stack: Used by '),
    null, { timeout: TIMEOUT });
  const uses = (text) => text.replace(/^.*Used by /, '').split(', ').sort();
  const expected = ['blend: Duo', 'preset: Crunch Rig', 'preset: Lead Rig'];
  assert.deepEqual(uses(await status(page)), expected);
  const deleting = page.getByRole('dialog', { name: 'Delete from the library' });
  await crunchRow.locator('[data-action="delete"]').click();
  await deleting.getByRole('button', { name: 'Delete', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('library-status').textContent.startsWith('Crunch Stack is not deleted: '),
    null, { timeout: TIMEOUT });
  assert.deepEqual(uses(await status(page)), expected);
  await row(page, 'Open Back').locator('[data-action="usage"]').click();
  await statusIs(page, 'Open Back is not used', 'usage of an unused impulse');
  await row(page, 'Open Back').locator('[data-action="delete"]').click();
  await deleting.getByRole('button', { name: 'Delete', exact: true }).click();
  await statusIs(page, 'Deleted Open Back', 'a delete names what went');
  await screenshot(page, 'f12-usage-named.png');

  // The blend pedal names the blend and its captures, and plays both at the first pick.
  await page.locator('#view-tabs [data-view="rig"]').click();
  const blendNode = await addNodeNamed(page, 'NAM Blend');
  const blendNodeId = await blendNode.getAttribute('data-node-id');
  mark = lines.length;
  await blendNode.locator('select[data-control="blend-picker"]').selectOption(blendId);
  for (const [i, id] of [crunchId, twinId].entries()) {
    await harnessLine(`the blend plays capture ${i + 1}`, (l) => l === `ENGINE resource ${blendNodeId}[${i}]=nam:${id}`, mark);
  }
  const pedal = page.locator(`#chain li[data-node-id="${blendNodeId}"]`);
  await pedal.locator('[data-role="blend-models"]', { hasText: /^Duo: Crunch Stack \(0\), Clean Twin \(1\)$/ })
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await pedal.locator('select[data-control="blend-picker"]').inputValue(), blendId);
  assert.equal(await pedal.locator('[data-node-resource]').count(), 0, 'no "Model:" line on a pedal playing a blend');
  await screenshot(page, 'f13-blend-pedal.png');

  // A blend whose capture's file went away: the pick says why it plays nothing.
  await page.locator('#view-tabs [data-view="library"]').click();
  mark = lines.length;
  await page.locator('#library-file').setInputFiles([{ name: 'Gone.nam', mimeType: 'application/json', buffer: Buffer.from(model(0.75)) }]);
  await statusIs(page, 'Imported Gone', 'a third capture');
  const goneId = await row(page, 'Gone').getAttribute('data-resource-id');
  await page.locator('#blend-new').click();
  await fillBlend(page, 'Gone Duo', [{ id: goneId, position: 0 }]);
  await rows.nth(1).locator('[data-action="remove-model"]').click();
  await page.locator('#blend-save').click();
  await page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Saved "Gone Duo"', null, { timeout: TIMEOUT });
  const goneBlend = await page.locator('#blend-list li[data-blend-id]', { hasText: 'Gone Duo' }).getAttribute('data-blend-id');
  const dataFiles = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? dataFiles(path.join(dir, e.name)) : [path.join(dir, e.name)]));
  const goneFile = dataFiles(home).find((f) => /[\\/]content[\\/].*Gone.*\.nam$/.test(f));
  assert.ok(goneFile, 'the library keeps a copy of Gone.nam');
  rmSync(goneFile);
  await page.locator('#view-tabs [data-view="rig"]').click();
  const picker = pedal.locator('select[data-control="blend-picker"]');
  const keptBlend = await picker.inputValue();
  assert.notEqual(keptBlend, goneBlend);
  await picker.selectOption(goneBlend);
  await pedal.locator('[data-role="blend-models"]',
    { hasText: 'Not taken: None of the captures of "Gone Duo" could be loaded: missing "Gone"' }).waitFor({ timeout: TIMEOUT });
  assert.equal(await picker.inputValue(), keptBlend, 'the picker shows the blend the pedal kept');
  await screenshot(page, 'f13b-blend-not-taken.png');

  // 5. An IR Cab playing the 0.5 s impulse at its default quality plays its first 43 ms, and
  //    says so; at "Full" it plays it all and says nothing.
  const closedId = await row(page, 'Closed 4x12').getAttribute('data-resource-id');
  const idsBefore = await page.$$eval('#chain li[data-node-id]', (items) => items.map((li) => li.dataset.nodeId));
  await addNodeNamed(page, 'IR Cabinet');
  const cabId = (await page.$$eval('#chain li[data-node-id]', (items) => items.map((li) => li.dataset.nodeId)))
    .find((id) => !idsBefore.includes(id));
  const cab = page.locator(`#chain li[data-node-id="${cabId}"]`);
  assert.deepEqual(await cab.locator('select[data-param="quality"] option').allTextContents(),
    ['Economy · first 10 ms', 'Standard · first 43 ms', 'High · first 170 ms', 'Full · whole IR']);
  mark = lines.length;
  await cab.locator('select[data-control="resource"]').selectOption(closedId);
  await harnessLine('the cab plays the impulse', (l) => l === `ENGINE resource ${cabId}[0]=ir:${closedId}`, mark);
  const played = cab.locator('[data-role="resource-played"]');
  await played.filter({ hasText: /^Plays the first 43 ms of 0\.500 s; Quality "Full · whole IR" plays it all$/ })
    .waitFor({ timeout: TIMEOUT });
  await screenshot(page, 'f13c-ir-longer-than-played.png');
  await cab.locator('details[data-role="advanced"] > summary').click();
  mark = lines.length;
  await cab.locator('select[data-param="quality"]').selectOption('3');
  await harnessLine('the cab plays the whole impulse', (l) => l === `ENGINE param ${cabId}.quality=3`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] select[data-param="quality"]`)
    ?.value === '3' && document.querySelector(`#chain li[data-node-id="${id}"] [data-role="resource-played"]`)
    ?.textContent === '', cabId, { timeout: TIMEOUT });

  // 6. "No blend": the engine's node lets the blend go and the pedal says it plays none.
  const ready = (n) => `ENGINE ready ${blendNodeId}=${n}`;
  mark = lines.length;
  await picker.selectOption('');
  await harnessLine('the blend node plays no capture', (l) => l === ready(0), mark);
  await pedal.locator('[data-node-resource] [data-role="resource"]', { hasText: /^none$/ }).waitFor({ timeout: TIMEOUT });
  assert.equal(await picker.inputValue(), '');
  assert.equal(await pedal.locator('[data-role="blend-models"]').textContent(), '');
  mark = lines.length;
  await picker.selectOption(blendId);
  await harnessLine('the blend plays again', (l) => l === ready(1), mark);

  // 7. A blend whose first capture's file is gone passes the sound through, as the notice
  //    says, and its pedal relinks the capture.
  await page.locator('#blend-new').click();
  await fillBlend(page, 'Twin Duo', [{ id: twinId, position: 0 }, { id: crunchId, position: 1 }]);
  await page.locator('#blend-save').click();
  await page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Saved "Twin Duo"', null, { timeout: TIMEOUT });
  const twinDuo = await page.locator('#blend-list li[data-blend-id]', { hasText: 'Twin Duo' }).getAttribute('data-blend-id');
  const twinFile = dataFiles(home).find((f) => /[\\/]content[\\/].*Clean.Twin.*\.nam$/.test(f));
  assert.ok(twinFile, 'the library keeps a copy of Clean Twin.nam');
  rmSync(twinFile);
  mark = lines.length;
  await picker.selectOption(twinDuo);
  await harnessLine('the blend with a capture missing passes the sound through', (l) => l === ready(0), mark);
  await pedal.locator('[data-role="blend-models"]', { hasText: /^Twin Duo: Clean Twin \(0\) missing, Crunch Stack \(1\)$/ })
    .waitFor({ timeout: TIMEOUT });
  const notice = await page.locator('#missing-resources').textContent();
  assert.ok(notice.includes('"Clean Twin"') && notice.includes('pass the sound through'), notice);
  const relink = pedal.locator('[data-role="blend-relink"] button[data-action="relink-node"]');
  assert.equal(await relink.count(), 1, 'the pedal offers the relink of the missing capture');
  await screenshot(page, 'f13d-blend-capture-missing.png');
  writeFileSync(path.join(home, 'Clean Twin.nam'), model(0.5));
  mark = lines.length;
  const twinChooser = page.waitForEvent('filechooser', { timeout: TIMEOUT });
  await relink.click();
  await (await twinChooser).setFiles(path.join(home, 'Clean Twin.nam'));
  await statusIs(page, 'Relinked Clean Twin to Clean Twin.nam', 'the pedal\'s relink');
  await harnessLine('the relinked blend plays both captures', (l) => l === ready(1), mark);
  await pedal.locator('[data-role="blend-models"]', { hasText: /^Twin Duo: Clean Twin \(0\), Crunch Stack \(1\)$/ })
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await relink.count(), 0, 'nothing is left to relink');
  await controlsStayInside(page, ['preset-panel', 'blends-panel'], { shot: 'f14-panels' });

  // 8. The edited preset playing a blend is dropped by a load: the blend is no longer used.
  const picked = page.getByRole('combobox', { name: 'Preset', exact: true });
  const rigShows = (name) => page.waitForFunction((n) => document.getElementById('rig-preset').selectedOptions[0]?.textContent === n,
    name, { timeout: TIMEOUT });
  const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });
  await page.locator('#view-tabs [data-view="rig"]').click();
  await picked.selectOption({ label: 'Crunch Rig' });
  // The load leaves one preset of the Mixer's two: the line-up is asked about first.
  await page.getByRole('dialog', { name: 'Mixer line-up' }).getByRole('button', { name: 'Go on without saving' }).click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  await rigShows('Crunch Rig');
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.locator(`#blend-list li[data-blend-id="${twinDuo}"] [data-action="delete-blend"]`).click();
  await page.locator(`#blend-list li[data-blend-id="${twinDuo}"]`).waitFor({ state: 'detached', timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the blend is kept: "${await page.locator('#blend-status').textContent()}" (${e.message})`));
  assert.ok(!(await page.locator('#blend-status').textContent()).startsWith('Blend delete failed'));

  // 9. A cabinet playing an impulse whose file then holds no sound: the load says so, and
  // so does the pedal; another file on the pedal takes the message back.
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.locator('#library-file').setInputFiles([
    { name: 'Room.wav', mimeType: 'audio/wav', buffer: impulseWav({ decay: 120 }) },
    { name: 'Booth.wav', mimeType: 'audio/wav', buffer: impulseWav({ decay: 24 }) }]);
  await statusIs(page, 'Imported 2 files: Room, Booth', 'two impulses');
  const roomId = await row(page, 'Room').getAttribute('data-resource-id');
  const boothId = await row(page, 'Booth').getAttribute('data-resource-id');
  await page.locator('#view-tabs [data-view="rig"]').click();
  const roomCab = page.locator('#chain li[data-node-id="cab_0"]');
  const errorItems = () => page.$$eval('#errors li [data-role="error-text"]', (l) => l.map((x) => x.textContent));
  await roomCab.getByRole('switch', { name: 'Bypass IR Cab' }).click();
  await page.locator('#chain li[data-node-id="cab_0"]:not(.bypassed)').waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await roomCab.locator('select[data-control="resource"]').selectOption(roomId);
  await harnessLine('the cabinet plays the room', (l) => l === `ENGINE resource cab_0[0]=ir:${roomId}`, mark);
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#preset-name').fill('Room Rig');
  await page.locator('#save-preset-as').click();
  await page.locator('#preset-current', { hasText: 'Editing: Room Rig' }).waitFor({ timeout: TIMEOUT });
  const roomFile = dataFiles(home).find((f) => /[\\/]content[\\/].*Room.*\.wav$/.test(f));
  assert.ok(roomFile, 'the library keeps a copy of Room.wav');
  writeFileSync(roomFile, headerOnlyWav());
  await page.locator('#view-tabs [data-view="rig"]').click();
  await picked.selectOption({ label: 'Crunch Rig' });
  await rigShows('Crunch Rig');
  await picked.selectOption({ label: 'Room Rig' });
  await rigShows('Room Rig');
  const said = /^Parts of the preset could not be loaded: Preset "Room Rig": the [^"]+ pedal could not load "Room" and passes the sound through$/;
  const errorShown = (text) => page.locator('#errors li [data-role="error-text"]', { hasText: text }).waitFor({ timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the error list: ${JSON.stringify(await errorItems())} (${e.message})`));
  await errorShown(said);
  const roomName = path.basename(roomFile);
  await roomCab.locator('[data-role="resource"]', { hasText: `cannot play: Room${roomName === 'Room' ? '' : ` (${roomName})`}` })
    .waitFor({ timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the pedal says "${await roomCab.locator('[data-role="resource"]').textContent()}" (${e.message})`));
  await screenshot(page, 'f16-cannot-play.png');
  mark = lines.length;
  await roomCab.locator('select[data-control="resource"]').selectOption(boothId);
  await harnessLine('the cabinet plays the booth', (l) => l === `ENGINE resource cab_0[0]=ir:${boothId}`, mark);
  await roomCab.locator('[data-role="resource"]', { hasText: /^Booth$/ }).waitFor({ timeout: TIMEOUT });
  const saidGone = () => page.waitForFunction((t) => ![...document.querySelectorAll('#errors li [data-role="error-text"]')]
    .some((x) => new RegExp(t).test(x.textContent)), said.source, { timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`still listed: ${JSON.stringify(await errorItems())} (${e.message})`));
  await saidGone();

  // The room picked again is refused once more; relinked on the pedal, it plays and the
  // message goes.
  await roomCab.locator('select[data-control="resource"]').selectOption(roomId);
  await errorShown(said);
  writeFileSync(path.join(home, 'Room found.wav'), impulseWav({ decay: 48 }));
  const relinkChooser = page.waitForEvent('filechooser', { timeout: TIMEOUT });
  await roomCab.locator('button[data-action="relink-node"]').click();
  await (await relinkChooser).setFiles(path.join(home, 'Room found.wav'));
  await roomCab.locator('[data-role="resource"]', { hasText: /^Room$/ }).waitFor({ timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the pedal says "${await roomCab.locator('[data-role="resource"]').textContent()}" (${e.message})`));
  await saidGone();
  await screenshot(page, 'f17-relinked-plays.png');

  // 10. Every file read slower than the native side answers: the status waits for the last.
  await page.evaluate(() => {
    const read = FileReader.prototype.readAsDataURL;
    window.__readAsDataURL = read;
    FileReader.prototype.readAsDataURL = function slowRead(file) { setTimeout(() => read.call(this, file), 700); };
    window.__statuses = [];
    new MutationObserver(() => window.__statuses.push(document.getElementById('library-status').textContent))
      .observe(document.getElementById('library-status'), { childList: true, characterData: true, subtree: true });
  });
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.locator('#library-file').setInputFiles([
    { name: 'Slow One.nam', mimeType: 'application/json', buffer: Buffer.from(model(0.3)) },
    { name: 'Slow Notes.nam', mimeType: 'text/plain', buffer: Buffer.from('not a model') },
    { name: 'Slow Cut.wav', mimeType: 'audio/wav', buffer: impulseWav({ decay: 60 }).subarray(0, 100) }]);
  const summed = 'Imported 2 files: Slow One, Slow Cut; Slow Notes.nam refused: The data is not a NAM model file; '
    + 'Slow Cut.wav imported with a warning: its sound data ends after 28 of the 2400 samples its header gives; '
    + 'it is kept and plays what it holds';
  await statusIs(page, summed, 'a batch read slowly');
  const statuses = await page.evaluate(() => window.__statuses.filter((t, i, all) => t !== all[i - 1]));
  assert.deepEqual(statuses, ['Importing 3 files…', summed], 'no status before the whole batch is in');
  await page.evaluate(() => { FileReader.prototype.readAsDataURL = window.__readAsDataURL; });
  // A row with its details and relink keeps its controls inside (one row shown: a longer
  // list scrolls, and its last row is cut at the list's edge).
  await page.locator('#library-search').fill('Cut');
  await controlsStayInside(page, ['library-panel'], { shot: 'f15-library-row' });
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
