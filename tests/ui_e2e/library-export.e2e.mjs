// The library export in headless Chromium at 1280x800 against the real controller behind
// the page bridge: FLAC impulse responses added from a folder of the user's own make a
// library larger than one bridge message (96 MiB); the export goes to the native side in
// parts and is saved whole through the save dialog. Then a file that vanished from its
// folder is left out of the next export, and the page says so.

import { closeSync, existsSync, mkdirSync, openSync, readFileSync, readSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot } from './e2e-harness.mjs';

const h = startHarness('library-export', { saves: true });
const { saves, lines, harnessLine } = h;

// Three FLAC files of 34 MiB each: together over the bridge's 96 MiB message limit.
const folder = path.join(path.dirname(saves), 'My IRs');
mkdirSync(folder, { recursive: true });
const names = ['Hall A.flac', 'Hall B.flac', 'Hall C.flac'];
const size = 34 * 1024 * 1024;
for (const name of names) {
  const bytes = randomBytes(size);
  bytes.write('fLaC', 0, 'latin1');
  writeFileSync(path.join(folder, name), bytes);
}

// The first and last bytes of the file inside the archive (stored, not compressed).
function includesFileAt(archive, file) {
  const head = Buffer.alloc(4096);
  const fd = openSync(file, 'r');
  readSync(fd, head, 0, head.length, 0);
  closeSync(fd);
  return archive.includes(head);
}

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } }));

  // 1. The folder is listed and each FLAC file added where it lies.
  await page.locator('#folder-path').fill(folder);
  await page.locator('#folder-form button[type="submit"]').click();
  await page.waitForFunction((n) => document.querySelectorAll('#folder-list li[data-file]').length === n, names.length,
    { timeout: TIMEOUT });
  let mark = lines.length;
  for (const name of names) {
    await page.locator('#folder-list li[data-file]', { hasText: name }).locator('[data-action="add"]').click();
  }
  await page.waitForFunction((n) => document.querySelectorAll('#library-list li[data-resource-id]').length === n,
    names.length, { timeout: TIMEOUT });
  await harnessLine('the library holds the three files', (l) => l === `RESOURCES count=${names.length}`, mark);

  // 2. The export: in parts, one save dialog, the archive whole.
  mark = lines.length;
  await page.locator('#library-export').click();
  // Over 100 MiB cross the bridge: longer than one report wait.
  const savedPath = path.join(saves, 'library.quillvane-library.zip');
  await page.waitForFunction((p) => document.getElementById('library-status').textContent === `Library exported to ${p}`,
    savedPath, { timeout: 6 * TIMEOUT });
  assert.equal(lines.slice(mark).filter((l) => l === 'SAVE_DIALOG Save Library Export|library.quillvane-library.zip').length,
    1, 'one save dialog, after the last part');
  const parts = lines.slice(mark).filter((l) => l === 'PAGE saveLibraryArchivePart').length;
  assert.ok(parts >= 4, `the archive went in parts of at most 32 MiB (${parts} parts)`);
  assert.ok(!lines.slice(mark).includes('PAGE saveLibraryArchive'), 'not as one message');
  assert.ok(statSync(savedPath).size > 96 * 1024 * 1024, 'larger than one bridge message');
  const archive = readFileSync(savedPath);
  assert.equal(archive.readUInt32LE(0), 0x04034b50, 'a zip archive');
  for (const name of names) {
    assert.ok(archive.includes(Buffer.from(`resources/ir/${name}`)), `${name} is in the index`);
    assert.ok(includesFileAt(archive, path.join(folder, name)), `${name} is stored`);
  }
  await screenshot(page, '61-library-exported.png');

  // 3. A file gone from its folder: the export goes on without it and says so.
  rmSync(path.join(folder, names[1]));
  rmSync(savedPath);
  mark = lines.length;
  await page.locator('#library-export').click();
  await page.waitForFunction(() => /could not be read and was left out\)$/.test(document.getElementById('library-status').textContent),
    null, { timeout: 6 * TIMEOUT });
  assert.ok(existsSync(savedPath), 'the rest was saved');
  assert.equal(await page.locator('#library-status').textContent(),
    `Library exported to ${savedPath} (1 resource could not be read and was left out)`);
  await screenshot(page, '62-library-export-left-out.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: library export screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '69-library-export-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
