// The user's own metronome kits in headless Chromium against the real controller behind the
// page bridge (a standalone host): a kit named on the page takes its accent click from the
// native file chooser (answered by the harness), becomes the metronome's kit in the engine
// and in the stored settings, and clicks into the output; a file that is no sound is refused
// on the page with the kit unchanged; removed, the kit leaves the list and the shipped kit
// plays again.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, sineWav, controlsStayInside, screenshot
} from './e2e-harness.mjs';

const h = startHarness('metronome-kits');
const { lines, harnessLine } = h;
const metronome = (what, test, m) => harnessLine(what, (l) => l.startsWith('METRONOME ') && test(l), m);

const clicks = path.join(h.home, 'clicks');
mkdirSync(clicks, { recursive: true });
const accent = path.join(clicks, 'accent.wav');
writeFileSync(accent, sineWav(0.03, 1500));
const notSound = path.join(clicks, 'notes.wav');
writeFileSync(notSound, 'these are notes, not a sound');

// Whether a file under the home (the settings store, its journal) holds the text: the store
// keeps each setting's value as compact JSON.
function stored(text) {
  const wanted = Buffer.from(text);
  const walk = (dir) => readdirSync(dir, { withFileTypes: true }).some((entry) => {
    const file = path.join(dir, entry.name);
    return entry.isDirectory() ? walk(file) : readFileSync(file).includes(wanted);
  });
  return walk(h.home);
}

async function waitFor(test, what) {
  const deadline = Date.now() + TIMEOUT;
  while (!test()) {
    if (Date.now() > deadline) assert.fail(what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  const status = page.locator('#metronome-status');
  await page.locator('#metronome-controls').waitFor({ state: 'visible', timeout: TIMEOUT });
  await metronome('starts on the shipped kit', (l) => l.includes(' kit=kit1 '));
  await page.locator('#metronome-own-kits > summary').click();
  assert.equal(await page.locator('#metronome-own-kits li').textContent(), 'No kits of your own yet');

  // 1. A kit without a name is not made.
  await page.locator('#metronome-own-kits [data-action="kit-new"]').click();
  assert.equal(await status.textContent(), 'Name the kit first');

  // 2. Named, its accent click chosen: the metronome's kit in the engine and the settings.
  await page.locator('#metronome-new-kit').fill('Studio');
  let m = lines.length;
  await h.choose(accent);
  await page.locator('#metronome-own-kits [data-action="kit-new"]').click();
  const line = await metronome('the new kit plays', (l) => / kit=studio-[a-z0-9]+ /.test(l), m);
  const kitId = / kit=(\S+) /.exec(line)[1];
  const kit = page.locator(`#metronome-own-kits li[data-kit-id="${kitId}"]`);
  await kit.waitFor({ timeout: TIMEOUT });
  assert.equal(await kit.locator('strong').textContent(), 'Studio');
  assert.equal(await kit.locator('[data-action="kit-high"]').textContent(), 'Accent: accent.wav');
  assert.equal(await kit.locator('[data-action="kit-low"]').textContent(), 'Beat: —');
  await page.waitForFunction((id) => document.getElementById('metronome-kit').value === id, kitId, { timeout: TIMEOUT });
  assert.ok((await page.$$eval('#metronome-kit option', (o) => o.map((x) => x.textContent))).includes('Studio'));
  const kept = JSON.stringify([{ highPath: accent, id: kitId, label: 'Studio' }]);
  await waitFor(() => stored(kept), `the settings store keeps ${kept}`);

  // 3. It clicks into the output.
  m = lines.length;
  await page.locator('#metronome-toggle').click();
  await metronome('clicks heard', (l) => l.startsWith('METRONOME on=1 ') && l.includes(` kit=${kitId} `) && l.endsWith(' heard=1'), m);
  await page.locator('#metronome-toggle').click();
  await screenshot(page, '95-metronome-kits.png');

  // 4. A file that is no sound: refused on the page, the kit as it was.
  await h.choose(notSound);
  await kit.locator('[data-action="kit-low"]').click();
  await page.waitForFunction(() => document.getElementById('metronome-status').textContent ===
    'The metronome cannot play this sample (unsupported WAV)', null, { timeout: TIMEOUT });
  await page.locator('#errors [data-role="error-text"]', { hasText: 'The metronome cannot play this sample' })
    .first().waitFor({ timeout: TIMEOUT });
  assert.equal(await kit.locator('[data-action="kit-low"]').textContent(), 'Beat: —');
  assert.ok(!stored(`"lowPath":${JSON.stringify(notSound)}`), 'the refused file was kept');
  await controlsStayInside(page, ['metronome-panel']);

  // 5. Removed: gone from the lists, the shipped kit back in the engine.
  m = lines.length;
  await kit.locator('[data-action="kit-remove"]').click();
  await metronome('the shipped kit again', (l) => l.includes(' kit=kit1 '), m);
  await kit.waitFor({ state: 'detached', timeout: TIMEOUT });
  assert.ok(!(await page.$$eval('#metronome-kit option', (o) => o.map((x) => x.textContent))).includes('Studio'));
  assert.deepEqual(pageErrors, []);
});
