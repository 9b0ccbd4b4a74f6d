// Previews and the library export in headless Chromium against the real controller behind
// the page bridge: a shared preset file is previewed with its impulse response inline (the
// engine plays the staged file), another impulse response is previewed on its cabinet node
// and stopped (the engine has the previous one back), a file that is no impulse response is
// refused with the native reason, and the library is exported through the save dialog.
// Each step is checked on the engine (the harness's report lines) and on the page.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot,
  controlsStayInside, impulseWav } from './e2e-harness.mjs';

const h = startHarness('preview', { saves: true });
const { saves, lines, harnessLine } = h;


let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1100 } }));

  // 1. A shared preset file with its impulse response inline: staged, pointed at, played.
  let mark = lines.length;
  const shared = {
    preset: {
      id: 'shared-room', name: 'Shared Room',
      graph: {
        nodes: [{ id: '__input__', type: 'input' },
          { id: 'cab', type: 'cab_ir', params: {}, resources: [{ resourceType: 'ir', resourceId: 'tone-room' }] },
          { id: '__output__', type: 'output' }],
        edges: [{ from: '__input__', to: 'cab' }, { from: 'cab', to: '__output__' }],
      },
    },
    resources: [{ resourceType: 'ir', resourceId: 'tone-room', name: 'Big Room', data: impulseWav({ decay: 400 }).toString('base64') }],
  };
  await page.locator('#preview-preset-file').setInputFiles([
    { name: 'shared.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(shared)) }]);
  await harnessLine('page asked for a preset preview', (l) => l === 'PAGE previewPreset', mark);
  await harnessLine('engine plays the previewed preset', (l) => /^ENGINE chain=shared-room scene=\S+ 94fa2577-e904-43b8-968b-9c569c511160$/.test(l), mark);
  await harnessLine('its cabinet plays the staged file', (l) => l === 'ENGINE resource cab[0]=ir:Big_Room.wav', mark);
  await page.waitForFunction(() => document.getElementById('preview-slot').textContent === 'Impulse response: Big_Room.wav', null,
    { timeout: TIMEOUT });
  await screenshot(page, '30-preset-previewed.png');

  // 2. Another impulse response previewed on the cabinet node, then stopped.
  mark = lines.length;
  await page.locator('#preview-node').selectOption('cab');
  await page.locator('#preview-file').setInputFiles([{ name: 'Tight Cab.wav', mimeType: 'audio/wav', buffer: impulseWav({ decay: 40 }) }]);
  const previewLine = await harnessLine('the cabinet plays the preview file',
    (l) => /^ENGINE resource cab\[0\]=ir:preview_\d+\.wav$/.test(l), mark);
  const previewFile = previewLine.slice('ENGINE resource cab[0]=ir:'.length);
  await page.waitForFunction((f) => document.getElementById('preview-slot').textContent === `Impulse response: ${f}`, previewFile,
    { timeout: TIMEOUT });
  await screenshot(page, '31-ir-previewed.png');
  // The preview row with a long slot name keeps its controls inside.
  await controlsStayInside(page, undefined, { shot: '31a-panels' });

  mark = lines.length;
  await page.locator('#preview-stop').click();
  await harnessLine('page stopped the preview', (l) => l === 'PAGE cancelPreviewResource', mark);
  await harnessLine('the cabinet has its previous impulse back', (l) => l === 'ENGINE resource cab[0]=ir:Big_Room.wav', mark);
  await page.waitForFunction(() => document.getElementById('preview-slot').textContent === 'Impulse response: Big_Room.wav', null,
    { timeout: TIMEOUT });
  await screenshot(page, '32-preview-stopped.png');

  // 3. A file that is no impulse response is refused with the native reason; nothing changes.
  mark = lines.length;
  await page.locator('#preview-file').setInputFiles([{ name: 'fake.wav', mimeType: 'audio/wav', buffer: Buffer.from('<html>') }]);
  await page.locator('#errors li [data-role="error-text"]', { hasText: 'The data is not a WAV or AIFF file' })
    .waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).some((l) => l.startsWith('ENGINE resource cab[0]=')), 'the running cabinet is untouched');
  await screenshot(page, '33-preview-refused.png');
  while (await page.locator('#errors li button').count()) await page.locator('#errors li button').first().click();

  // 4. The library export: one impulse response imported, then exported through the save dialog.
  mark = lines.length;
  const room = impulseWav({ decay: 400 });
  await page.locator('#library-file').setInputFiles([{ name: 'Room Cab.wav', mimeType: 'audio/wav', buffer: room }]);
  await harnessLine('impulse stored', (l) => /^RESOURCES record=ir:local:Room_Cab:\S+ category=\S+ file=1$/.test(l), mark);
  await page.waitForFunction(() => document.querySelectorAll('#library-list li[data-resource-id]').length === 1, null,
    { timeout: TIMEOUT });
  await page.locator('#library-export').click();
  await harnessLine('save dialog', (l) => l === 'SAVE_DIALOG Save Library Export|library.quillvane-library.zip', mark);
  const savedPath = path.join(saves, 'library.quillvane-library.zip');
  await page.waitForFunction((p) => document.getElementById('library-status').textContent === `Library exported to ${p}`,
    savedPath, { timeout: TIMEOUT });
  const zip = readFileSync(savedPath);
  assert.equal(zip.readUInt32LE(0), 0x04034b50, 'a zip archive');
  assert.ok(zip.includes(Buffer.from('library.json')) && zip.includes(Buffer.from('resources/ir/Room_Cab.wav')),
    'the index and the file are in it');
  assert.ok(zip.includes(room), 'the impulse response is stored whole');
  await screenshot(page, '34-library-exported.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: preview screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '39-preview-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
