// The automation panel and the setlist view in headless Chromium against the real
// controller behind the page bridge: a slot value moves the engine's trim, MIDI learn binds
// a controller fed to the harness and that controller then moves the trim, a custom slot
// is added and removed, a learn is cancelled, and a setlist built in the page picks the
// preset the engine plays. Engine facts come from the harness's own report.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import assert from 'node:assert/strict';

const env = process.env;
const require = createRequire(path.join(env.QUILLVANE_E2E_MODULES, 'noop.js'));
const { chromium } = require('playwright-core');

const shots = path.join(env.QUILLVANE_E2E_WORK, 'screenshots');
mkdirSync(shots, { recursive: true });
const home = mkdtempSync(path.join(tmpdir(), 'quillvane-e2e-'));

const TIMEOUT = 20000;

// --- the harness and its report ---
const harness = spawn(env.QUILLVANE_E2E_HARNESS, [path.join(home, 'user'), env.QUILLVANE_E2E_RESOURCE_ROOT], {
  env: { ...env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
         XDG_CACHE_HOME: path.join(home, 'cache'), QUILLVANE_E2E_SETLIST_PRESETS: '1' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
const lines = [];
const waiters = [];
readline.createInterface({ input: harness.stdout }).on('line', (line) => {
  lines.push(line);
  for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
});
harness.on('exit', (code, signal) => {
  for (const w of waiters) w.reject(new Error(`harness ended (${code ?? signal}) before: ${w.what}`));
});

function harnessLine(what, test) {
  const seen = lines.find(test);
  if (seen) return Promise.resolve(seen);
  return new Promise((resolve, reject) => {
    const w = { test, resolve, reject, what };
    waiters.push(w);
    setTimeout(() => reject(new Error(`timed out waiting for harness: ${what}`)), TIMEOUT);
  });
}
function midi(status, data1, data2) {
  harness.stdin.write(`MIDI ${status} ${data1} ${data2}\n`);
}

let browser;
let failed = false;
try {
  const start = (await harnessLine('start address', (l) => l.startsWith('START_URL '))).slice('START_URL '.length);
  await harnessLine('initial trim', (l) => l === 'ENGINE inputTrim=0');
  const args = ['--disable-gpu', '--no-first-run', '--no-default-browser-check'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: env.QUILLVANE_CHROMIUM, headless: true, args });
  const context = await browser.newContext({ viewport: { width: 1280, height: 1400 }, bypassCSP: true });
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  await page.goto(start);
  const row = (id) => page.locator(`#automation-rows tr[data-slot-id="${id}"]`);
  const cellIs = (id, role, text) => page.waitForFunction(([i, r, t]) =>
    document.querySelector(`#automation-rows tr[data-slot-id="${i}"] [data-role="${r}"]`)?.textContent === t,
  [id, role, text], { timeout: TIMEOUT });

  // 1. The slots and their targets as the controller lists them.
  await row('default.inputLevel').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-rows tr').count(), 17);
  assert.equal(await row('default.inputLevel').locator('[data-role="target"]').textContent(), 'Input Trim (-40 … 20 dB)');
  assert.equal(await row('default.bankUp').locator('[data-role="target"]').textContent(), 'Bank Up (trigger)');

  // 2. A slot value reaches the engine: Input Level at 0.5 is a -10 dB trim.
  await row('default.inputLevel').locator('input[data-control="value"]').fill('0.5');
  await harnessLine('trim -10 dB', (l) => l === 'ENGINE inputTrim=-10');

  // 3. MIDI learn: arm, move a controller, the binding is shown; that controller then moves the trim.
  await row('default.inputLevel').locator('button[data-control="learn"]').click();
  await harnessLine('learn armed', (l) => l === 'PAGE armMidiLearn');
  await page.locator('#automation-learn').waitFor({ state: 'visible', timeout: TIMEOUT });
  await page.screenshot({ path: path.join(shots, '10-learn-armed.png'), fullPage: true });
  midi('b2', '07', '40');
  await page.waitForFunction(() => document.getElementById('automation-learned').textContent ===
    'default.inputLevel: CC 7, ch 3', null, { timeout: TIMEOUT });
  await cellIs('default.inputLevel', 'mapping', 'CC 7, ch 3');
  assert.ok(await page.locator('#automation-learn').isHidden());
  assert.ok(!lines.includes('ENGINE inputTrim=-9.76378'), 'the learned message itself moved nothing');
  midi('b2', '07', '7f');
  await harnessLine('learned controller at the top', (l) => l === 'ENGINE inputTrim=20');
  await page.screenshot({ path: path.join(shots, '11-learned.png'), fullPage: true });

  // 4. A cancelled learn binds nothing.
  await row('default.outputLevel').locator('button[data-control="learn"]').click();
  await page.locator('#automation-learn-cancel').click();
  await harnessLine('learn cancelled', (l) => l === 'PAGE cancelMidiLearn');
  midi('b0', '09', '05');
  await page.locator('#automation-add input#automation-new-label').fill('Swell');
  await page.locator('#automation-new-target').selectOption('global.outputTrim');
  await page.locator('#automation-add button[type="submit"]').click();
  await row('custom.swell').waitFor({ timeout: TIMEOUT });
  assert.equal(await row('default.outputLevel').locator('[data-role="mapping"]').textContent(), 'not mapped');

  // 5. The custom slot shows its target and goes again on removal.
  assert.equal(await row('custom.swell').locator('[data-role="target"]').textContent(), 'Output Trim (-40 … 20 dB)');
  assert.equal(await page.locator('#automation-limits').textContent(), '1 of 16 custom slots');
  await page.screenshot({ path: path.join(shots, '12-custom-slot.png'), fullPage: true });
  await row('custom.swell').locator('button[data-control="remove"]').click();
  await row('custom.swell').waitFor({ state: 'detached', timeout: TIMEOUT });

  // 6. A setlist built in the page; picking its second slot plays that preset.
  await page.locator('#setlist-new-name').fill('Gig');
  await page.locator('#setlist-new-bank').fill('3');
  await page.locator('#setlist-add button[type="submit"]').click();
  await page.locator('#setlist-list > li').first().waitFor({ timeout: TIMEOUT });
  for (const presetId of ['e2e-verse', 'e2e-chorus']) {
    const before = await page.locator('#setlist-list .setlist-slots li').count();
    await page.locator('#setlist-slot-preset').fill(presetId);
    await page.locator('#setlist-add-slot button[type="submit"]').click();
    await page.waitForFunction((n) => document.querySelectorAll('#setlist-list .setlist-slots li').length === n + 1,
      before, { timeout: TIMEOUT });
  }
  assert.match(await page.locator('#setlist-list > li').first().textContent(), /Gig · bank 3/);
  await page.locator('#setlist-list .setlist-slots li[data-slot-index="1"] button').click();
  await harnessLine('chorus plays', (l) => l === 'ENGINE setlistCursor=1 presets=e2e-chorus');
  await page.waitForFunction(() =>
    document.querySelector('#setlist-list .setlist-slots li[data-slot-index="1"]')?.className === 'focused', null,
  { timeout: TIMEOUT });
  await page.screenshot({ path: path.join(shots, '13-setlist-pick.png'), fullPage: true });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: automation and setlists, screenshots in ${shots}`);
} catch (e) {
  failed = true;
  console.error('FAIL:', e && e.stack ? e.stack : e);
  console.error('harness said:\n' + lines.join('\n'));
} finally {
  if (browser) await browser.close().catch(() => {});
  harness.stdin.end();
  harness.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
