// Shared files in the library panel, in headless Chromium against the real controller behind
// the page bridge: an impulse someone shared is imported as a shared resource (kept by the
// library with its file, listed, and playable by a cabinet), an empty file is refused with the
// native side's reason; an imported tone-sharing pack file is deleted from the imports folder,
// and a file outside that folder is refused and kept.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, impulseWav, controlsStayInside, screenshot
} from './e2e-harness.mjs';

const h = startHarness('shared-files');
const { lines, harnessLine } = h;

// The data root: the folder whose "logs" folder keeps the session log.
function dataRoot() {
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        const found = walk(file);
        if (found) return found;
      } else if (entry.name === 'session-log.txt' && path.basename(dir) === 'logs') return path.dirname(dir);
    }
    return '';
  };
  return walk(h.home);
}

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

  // 3. An imported pack file is deleted; one outside the imports folder is refused and kept.
  const imports = path.join(dataRoot(), 'imports', 'tone-sharing');
  mkdirSync(imports, { recursive: true });
  const pack = path.join(imports, 'Friends.quillvane.presets');
  writeFileSync(pack, 'a pack');
  const outside = path.join(h.home, 'Keep.quillvane.presets');
  writeFileSync(outside, 'not an import');
  await page.locator('#shared-pack-path').fill(outside);
  await page.locator('#shared-pack-delete').click();
  await says('Pack not deleted: Refusing to delete outside tone-sharing imports');
  assert.ok(existsSync(outside), 'a file outside the imports was removed');
  await page.locator('#shared-pack-path').fill(pack);
  await page.locator('#shared-pack-delete').click();
  await page.waitForFunction(() => document.getElementById('shared-status').textContent.startsWith('Deleted the pack '),
    null, { timeout: TIMEOUT });
  assert.ok(!existsSync(pack), 'the pack file is still there');
  await page.locator('#shared-pack-delete').click();
  await page.waitForFunction(() => document.getElementById('shared-status').textContent.startsWith('No pack file at '),
    null, { timeout: TIMEOUT });
  await screenshot(page, '97-shared-files.png');
  await controlsStayInside(page, ['library-panel']);
  assert.deepEqual(pageErrors, []);
});
