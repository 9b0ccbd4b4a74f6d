// The first UI page in headless Chromium against the real controller behind the page
// bridge: the page loads and shows "state", a mixer control changes the engine (read back
// from the harness's own report), the page shows the engine's reply, text with quotes,
// backslashes, line breaks and non-ASCII survives page -> native -> page unchanged, and a
// closed page leaves the controller serving the next one; files imported into the library
// browser are stored and categorised by the native side and listed, filtered, refused with
// the native reason, asked about and deleted.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside, impulseWav } from './e2e-harness.mjs';

const h = startHarness('main');
const { home, lines, harnessLine } = h;

const SLOT = 'e2e-clean';

function lastSlotLine() {
  return [...lines].reverse().find((l) => l.startsWith(`ENGINE slot=${SLOT} `)) ?? '';
}

await runScenario(h, async (browser) => {
  await harnessLine('initial slot', (l) => l.startsWith(`ENGINE slot=${SLOT} `) && l.includes('mute=0'));

  // 1. The page loads and shows "state". Nothing may come from the network: every request
  //    must stay on the bridge origin.
  const foreign = [];
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 860 }, onContext: (context, start) => {
    const origin = new URL(start).origin;
    context.on('request', (r) => { if (!r.url().startsWith(origin) && !r.url().startsWith('data:')) foreign.push(r.url()); });
  } });
  const { context, start, pageErrors } = opened;
  let { page } = opened;
  const row = page.locator(`#mixer-rows tr[data-preset-id="${SLOT}"]`);
  await row.waitFor({ timeout: TIMEOUT });
  assert.equal((await row.locator('button').first().textContent()).trim(), 'Clean Caf\u00e9');
  assert.equal(await row.locator('[data-role="status"]').textContent(), 'live');
  await page.waitForFunction(() => document.querySelectorAll('#catalogue li').length > 0, null, { timeout: TIMEOUT });
  // The working preset's chain comes from its active scene's graph, with labels and bypass.
  await page.waitForFunction(() => document.querySelectorAll('#chain li').length >= 6, null, { timeout: TIMEOUT });
  const chainItems = await page.$$eval('#chain li', (items) => items.map((li) =>
    `${li.querySelector('strong').textContent}${li.querySelector('[data-role="bypass"]').textContent}`));
  assert.deepEqual(chainItems, ['Input', 'Noise Gate (bypassed)', 'Neural FX (bypassed)', 'Neural Amp',
    'IR Cab (bypassed)', 'Output']);
  await screenshot(page, '01-state-shown.png');

  // 2. A click on the mute control changes the engine, and the page shows the reply.
  await row.locator('input[data-control="mute"]').click();
  await harnessLine('engine muted the slot', (l) => l.startsWith(`ENGINE slot=${SLOT} `) && l.includes('mute=1'));
  await page.waitForFunction((id) => document.querySelector(`#mixer-rows tr[data-preset-id="${id}"] [data-role="status"]`)
    ?.textContent === 'muted', SLOT, { timeout: TIMEOUT });
  assert.match(lastSlotLine(), /mute=1/);
  await screenshot(page, '02-muted-by-engine.png');

  // 3. The master gain slider reaches the engine; the page shows the engine's value.
  await page.locator('#master-gain').fill('0.5');
  await harnessLine('engine gain 0.5', (l) => l === 'ENGINE masterGain=0.5');
  await page.waitForFunction(() => document.getElementById('master-gain-value').textContent === '-6.0 dB', null,
    { timeout: TIMEOUT });
  await page.locator('#mix-gain').fill('-6');
  await harnessLine('engine mix gain -6 dB', (l) => l === 'ENGINE mixGainDb=-6');
  await page.waitForFunction(() => document.getElementById('mix-gain-value').textContent === '-6.0 dB', null,
    { timeout: TIMEOUT });

  // 3b. A failed action shows the controller's error: adding a preset id nobody has (the
  // mixer's own chooser offers only stored presets, so the request is sent as it would be by
  // a page that had not seen the preset deleted).
  await page.evaluate(() => window.IPlugSendMsg({ type: 'addActivePreset', presetId: 'nobody' }));
  const error = page.locator('#errors li [data-role="error-text"]').first();
  await error.waitFor({ timeout: TIMEOUT });
  assert.equal(await error.textContent(), "Cannot add preset to mixer: Preset 'nobody' not found");
  await screenshot(page, '02b-error-shown.png');
  await page.locator('#errors li button').first().click();
  assert.equal(await page.locator('#errors li').count(), 0);

  // 4. Awkward text survives page -> native -> page byte for byte.
  const text = 'quote " backslash \\ \\" newline\n tab\t cr\r caf\u00e9 \u4e2d\u6587 \u{1F3B8} end';
  await page.evaluate(() => {
    window.__received = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => { window.__received.push(t); original(t); };
  });
  await page.evaluate((value) => {
    window.IPlugSendMsg({ type: 'setSetting', key: 'e2e.roundTrip', value });
    window.IPlugSendMsg({ type: 'requestState' });
  }, text);
  const echoed = await page.waitForFunction(() => {
    for (const t of window.__received) {
      const m = JSON.parse(t);
      if (m.type === 'state' && m.appSettings && 'e2e.roundTrip' in m.appSettings) return m.appSettings['e2e.roundTrip'];
    }
    return undefined;
  }, null, { timeout: TIMEOUT });
  assert.equal(await echoed.jsonValue(), text);

  // 4b. A second viewer has its own event stream: each page sees what the other changed.
  const second = await context.newPage();
  await second.goto(start);
  const secondRow = second.locator(`#mixer-rows tr[data-preset-id="${SLOT}"]`);
  await secondRow.waitFor({ timeout: TIMEOUT });
  await second.waitForFunction((id) => document.querySelector(`#mixer-rows tr[data-preset-id="${id}"] [data-role="status"]`)
    ?.textContent === 'muted', SLOT, { timeout: TIMEOUT });
  await secondRow.locator('input[data-control="mute"]').click();
  await harnessLine('engine unmuted from the second page', (l) => l.startsWith(`ENGINE slot=${SLOT} `) && l.includes('mute=0'));
  await page.waitForFunction((id) => document.querySelector(`#mixer-rows tr[data-preset-id="${id}"] [data-role="status"]`)
    ?.textContent === 'live', SLOT, { timeout: TIMEOUT });
  await row.locator('input[data-control="mute"]').click();
  await second.waitForFunction((id) => document.querySelector(`#mixer-rows tr[data-preset-id="${id}"] [data-role="status"]`)
    ?.textContent === 'muted', SLOT, { timeout: TIMEOUT });
  await screenshot(second, '02c-two-viewers.png');
  await second.close();

  // 4c. The library browser: files imported from the page are stored by the native side
  // (its report lines), listed from its message, filtered, refused with its reason, deleted.
  await page.locator('#library-list li.muted').waitFor({ timeout: TIMEOUT });
  const model = JSON.stringify({ version: '0.5.0', architecture: 'Linear', config: { receptive_field: 1, bias: false },
    weights: [0.5], sample_rate: 48000 });
  await page.locator('#library-file').setInputFiles([
    { name: 'Crunch Amp.nam', mimeType: 'application/octet-stream', buffer: Buffer.from(model) },
    { name: 'Room Cab.wav', mimeType: 'audio/wav', buffer: impulseWav() },
  ]);
  const modelLine = await harnessLine('model stored', (l) => /^RESOURCES record=nam:local:Crunch_Amp:\S+ category=amp file=1$/.test(l));
  await harnessLine('impulse stored as a cabinet', (l) => /^RESOURCES record=ir:local:Room_Cab:\S+ category=cab file=1$/.test(l));
  const modelId = modelLine.split(' ')[1].slice('record=nam:'.length);
  await page.waitForFunction(() => document.querySelectorAll('#library-list li[data-resource-id]').length === 2, null,
    { timeout: TIMEOUT });
  await page.locator('#library-kind').selectOption('ir');
  assert.deepEqual(await page.$$eval('#library-list li[data-resource-id] [data-role="name"]', (n) => n.map((x) => x.textContent)),
    ['Room Cab']);
  await page.locator('#library-kind').selectOption('');
  await page.locator('#library-search').fill('crunch');
  assert.deepEqual(await page.$$eval('#library-list li[data-resource-id] [data-role="category"]', (n) => n.map((x) => x.textContent)),
    ['amp']);
  await screenshot(page, '04-library-imported.png');

  await page.locator('#library-file').setInputFiles([{ name: 'junk.nam', mimeType: 'text/plain', buffer: Buffer.from('MZ junk') }]);
  await page.waitForFunction(() => document.getElementById('library-status').textContent ===
    'junk.nam refused: The data is not a NAM model file', null, { timeout: TIMEOUT });
  await page.locator('#errors li [data-role="error-text"]', { hasText: 'The data is not a NAM model file' }).waitFor({ timeout: TIMEOUT });
  await screenshot(page, '05-library-refused.png');

  const modelRow = page.locator(`#library-list li[data-resource-id="${modelId}"]`);
  const download = page.waitForEvent('download', { timeout: TIMEOUT });
  // The event goes to the button itself: the panels above may still be growing as the last
  // state arrives, and a click at computed coordinates could land beside it.
  await modelRow.locator('button[data-action="export"]').dispatchEvent('click');
  const saved = await download;
  assert.equal(saved.suggestedFilename(), 'Crunch_Amp.nam');
  const exported = await saved.createReadStream();
  const chunks = [];
  for await (const chunk of exported) chunks.push(chunk);
  assert.equal(Buffer.concat(chunks).toString(), model, 'the native side sent the stored bytes');
  await modelRow.locator('button[data-action="usage"]').click();
  await page.waitForFunction(() => document.getElementById('library-status').textContent === 'Crunch Amp is not used', null,
    { timeout: TIMEOUT });
  // A delete asks first in the page's own dialog: Escape keeps the model, the dialog's
  // Delete deletes it.
  const deleting = page.getByRole('dialog', { name: 'Delete from the library' });
  await modelRow.locator('button[data-action="delete"]').click();
  await deleting.waitFor({ timeout: TIMEOUT });
  assert.match(await deleting.textContent(), /Delete the model “Crunch Amp” from the library\?/);
  await page.keyboard.press('Escape');
  await deleting.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(await modelRow.locator('button[data-action="delete"]').evaluate((b) => b === document.activeElement),
    'the focus went back to the model\'s Delete');
  await modelRow.locator('button[data-action="delete"]').click();
  await deleting.getByRole('button', { name: 'Delete', exact: true }).click();
  await harnessLine('model deleted', (l) => l === 'RESOURCES count=1');
  await page.locator('#library-search').fill('');
  await page.waitForFunction(() => document.querySelectorAll('#library-list li[data-resource-id]').length === 1, null,
    { timeout: TIMEOUT });
  await screenshot(page, '06-library-deleted.png');
  while (await page.locator('#errors li button').count()) await page.locator('#errors li button').first().click();

  // 4d. The folder browser: the native scanner lists a folder (sorted, details after), a
  // file is added where it lies and then shows as in the library.
  const rigs = path.join(home, 'Rigs');
  mkdirSync(path.join(rigs, 'Cabs'), { recursive: true });
  writeFileSync(path.join(rigs, 'b lead.nam'), model);
  writeFileSync(path.join(rigs, 'A Room.wav'), impulseWav());
  writeFileSync(path.join(rigs, 'notes.txt'), 'not listed');
  await page.locator('#folder-path').fill(rigs);
  await page.locator('#folder-form button[type="submit"]').click();
  await harnessLine('page asked for the folder', (l) => l === 'PAGE listResourceFolder');
  await page.waitForFunction(() => document.getElementById('folder-status').textContent.endsWith('details read'), null,
    { timeout: TIMEOUT });
  assert.deepEqual(await page.$$eval('#folder-list li[data-file] strong', (n) => n.map((x) => x.textContent)),
    ['A Room.wav', 'b lead.nam']);
  assert.equal(await page.locator('#folder-list li[data-dir] button').textContent(), 'Cabs/');
  assert.equal(await page.locator(`#folder-list li[data-file$="A Room.wav"] [data-role="details"]`).textContent(),
    '48000 Hz · 1 ch · 0.050 s');
  await page.locator(`#folder-list li[data-file$="b lead.nam"] button[data-action="add"]`).click();
  await harnessLine('file added in place', (l) => /^RESOURCES record=nam:local:b_lead:\S+ category=amp file=1$/.test(l));
  await page.locator(`#folder-list li[data-file$="b lead.nam"] [data-role="in-library"]`).waitFor({ timeout: TIMEOUT });
  await screenshot(page, '07-folder-browser.png');
  // With the library and the folder browser filled, every panel keeps its controls inside.
  await controlsStayInside(page, undefined, { shot: '08-panels' });

  // 5. A closed page does not hold the controller up: the next page gets a fresh state.
  await page.close();
  page = await context.newPage();
  await page.goto(start);
  const again = page.locator(`#mixer-rows tr[data-preset-id="${SLOT}"] [data-role="status"]`);
  await again.waitFor({ timeout: TIMEOUT });
  await page.waitForFunction((id) => document.querySelector(`#mixer-rows tr[data-preset-id="${id}"] [data-role="status"]`)
    ?.textContent === 'muted', SLOT, { timeout: TIMEOUT });
  await screenshot(page, '03-reopened-page.png');

  assert.deepEqual(foreign, [], 'the page loaded something from outside the bridge');
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
