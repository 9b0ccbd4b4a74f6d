// The standalone program on a JACK server of the test's own (jackd's dummy driver), its page in
// headless Chromium, a guitarist's own capture and cabinet, judged by ear at the program's
// output ports (the test's JACK client plays a 110 Hz tone into its input):
//   1. A capture (a one-tap model at a quarter, -12 dB) on the amp and an impulse on the
//      cabinet, saved as a new preset: the capture is heard.
//   2. The library's copy of the capture moved away, the program started again: it opens the
//      saved preset (never loaded, only saved), the amp passes the tone 12 dB louder, and the
//      page says so where the player looks: the load's message names the capture by its name
//      and file (and not the impulse, which plays), the pedal and a line above the board too.
//   3. "Relink…" on the pedal, a file picked on the page: the capture is heard at once, and the
//      message about it leaves the error list.
//   4. A blend of two captures saved and picked on a blend pedal: the first pick is heard and
//      the pedal names the blend and its captures.
// Skips (77) only when jackd is not installed (Debian package jackd2).

import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, env, screenshot, addNodeNamed, controlsStayInside, fillBlend, pageAsks } from './e2e-harness.mjs';
import { CLIENT, PROBE_CLIENT, RATE, jackScenario, levelOf as level } from './jack-harness.mjs';

// The program beside the stand-in web view under a name of its own, its page from the sources.
const jack = jackScenario('own-files', { programName: `own-files-${path.basename(env.QUILLVANE_E2E_HARNESS)}` });
const { root, base, stopProgram } = jack;

let pageErrors = [];
let lastPage = null;

// The files the test makes: captures of one tap (output = tap x input) and a one-sample impulse.
const capture = (tap) => Buffer.from(JSON.stringify({ version: '0.5.0', architecture: 'Linear',
  config: { receptive_field: 1, bias: false }, weights: [tap], sample_rate: 48000 }));
function unitImpulse() {
  const frames = 480;
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + frames * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24); b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(frames * 2, 40);
  b.writeInt16LE(16384, 44);
  return b;
}
const files = path.join(root, 'files');
mkdirSync(files);
writeFileSync(path.join(files, 'Crunch Stack.nam'), capture(0.25));
writeFileSync(path.join(files, 'Clean Twin.nam'), capture(1.0));
writeFileSync(path.join(files, 'Closed 4x12.wav'), unitImpulse());

let probe;
// The output's level once it has settled: the middle of five level reports (12000 frames
// each) that start three quarters of a second of audio after the report the change fell in,
// counted in the server's frames, so a loaded machine waits for the same sound.
const frameOf = (l) => Number(/^LEVEL frame=(\d+) /.exec(l)?.[1] ?? NaN);
async function settledLevel(what) {
  const mark = probe.lines.length;
  for (;;) {
    const reports = probe.lines.slice(mark).filter((l) => l.startsWith('LEVEL '));
    const seen = reports.length ? reports.filter((l) => frameOf(l) >= frameOf(reports[0]) + RATE * 0.75 + 12000) : [];
    if (seen.length >= 5) return seen.slice(0, 5).map(level).sort((a, b) => a - b)[2];
    await probe.line(`${what}: a level report`, (l) => l.startsWith('LEVEL '), probe.lines.length);
  }
}
// Waits until the output settles near `want` dBFS (within 1 dB); gives the level.
async function levelNear(want, what) {
  const deadline = Date.now() + TIMEOUT;
  let got = NaN;
  while (Date.now() < deadline) {
    got = await settledLevel(what);
    if (Math.abs(got - want) <= 1.0) return got;
  }
  throw new Error(`${what}: the output settled at ${got} dBFS, wanted ${want}`);
}

// The program with its page; JACK chosen when it is not (the first start), its ports wired to
// the probe (the tone into input 1, output 1 to the probe's ear).
const startProgram = async (browser) => {
  const opened = await jack.openProgram(browser, { width: 1280, height: 800 });
  pageErrors = opened.pageErrors;
  const { page } = opened;
  lastPage = page;
  await page.locator('#view-tabs [data-view="setup"]').click();
  await page.waitForFunction(() => document.getElementById('audio-driver').options.length >= 2, null, { timeout: TIMEOUT });
  const chosen = () => page.locator('#audio-driver').evaluate((s) => s.selectedOptions[0]?.textContent ?? '');
  if ((await chosen()) !== 'JACK') await page.locator('#audio-driver').selectOption('JACK');
  await page.waitForFunction(() => /^48000 Hz · 128 samples/.test(document.getElementById('audio-status').textContent), null,
    { timeout: TIMEOUT });
  await probe.connect(`${CLIENT}:out_1`, `${PROBE_CLIENT}:hear_1`);
  await probe.connect(`${PROBE_CLIENT}:tone`, `${CLIENT}:in_1`);
  await page.locator('#view-tabs [data-view="rig"]').click();
  return opened;
};

// The file the library keeps of a capture, under the data folder.
function libraryCopy(stem) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.name.startsWith(stem) && entry.name.endsWith('.nam') && file.includes(`${path.sep}content${path.sep}`)) found.push(file);
    }
  };
  walk(base.XDG_DATA_HOME);
  assert.equal(found.length, 1, `one library copy of ${stem}: ${found.join(', ')}`);
  return found[0];
}

const statusOf = (page) => page.locator('#library-status').textContent();
async function libraryImport(page, names) {
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.locator('#library-file').setInputFiles(names.map((n) => path.join(files, n)));
  await page.waitForFunction((n) => document.getElementById('library-status').textContent.startsWith(n === 1 ? 'Imported ' : `Imported ${n} files`),
    names.length, { timeout: TIMEOUT }).catch(async (e) => assert.fail(`import: "${await statusOf(page)}" (${e.message})`));
  await page.locator('#view-tabs [data-view="rig"]').click();
}
const recordId = (page, name) => page.locator('#library-list li[data-resource-id]', {
  has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) }).getAttribute('data-resource-id');

await jack.run(async (browser) => {
  await jack.startServer();
  probe = await jack.startProbe();
  probe.send('TONE 110 -12');

  // 1. A new preset: the capture on the amp, the impulse on the cabinet (switched on), saved.
  let p = await startProgram(browser);
  let { page } = p;
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#new-preset').click();
  await page.locator('#view-tabs [data-view="rig"]').click();
  let amp = page.locator('#chain li[data-node-id="amp_0"]');
  let cab = page.locator('#chain li[data-node-id="cab_0"]');
  await amp.waitFor({ timeout: TIMEOUT });
  await libraryImport(page, ['Crunch Stack.nam', 'Closed 4x12.wav']);
  const crunchId = await recordId(page, 'Crunch Stack');
  const cabId = await recordId(page, 'Closed 4x12');
  await cab.getByRole('switch', { name: 'Bypass IR Cab' }).click();
  // The pedal is drawn anew once the engine took the switch: the pick goes to that one.
  await page.locator('#chain li[data-node-id="cab_0"]:not(.bypassed)').waitFor({ timeout: TIMEOUT });
  await pageAsks(page, { type: 'getAppInfo' }, 'appInfo', 'what the switch brings back');
  await cab.locator('select[data-control="resource"]').selectOption(cabId);
  await cab.locator('[data-role="resource"]', { hasText: /^Closed 4x12$/ }).waitFor({ timeout: TIMEOUT });
  // The amp without a capture passes the tone: the level to compare with.
  const dry = await settledLevel('the amp without a capture');
  await amp.locator('select[data-control="resource"]').selectOption(crunchId);
  await amp.locator('[data-role="resource"]', { hasText: /^Crunch Stack$/ }).waitFor({ timeout: TIMEOUT });
  const withCapture = await levelNear(dry - 12, 'the capture on the amp');
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#preset-name').fill('Crunch Rig');
  await page.locator('#save-preset').click();
  await page.locator('#preset-current', { hasText: 'Editing: Crunch Rig' }).waitFor({ timeout: TIMEOUT });
  await screenshot(page, 'own-10-saved.png');
  await stopProgram(p);

  // 2. The library's copy moved away; the next start opens the saved preset and says what
  // is missing, by name and file, and nothing else.
  const kept = libraryCopy('Crunch_Stack');
  const fileName = path.basename(kept);
  const moved = path.join(root, 'moved');
  mkdirSync(moved);
  renameSync(kept, path.join(moved, fileName));
  p = await startProgram(browser);
  page = p.page;
  amp = page.locator('#chain li[data-node-id="amp_0"]');
  cab = page.locator('#chain li[data-node-id="cab_0"]');
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#preset-current', { hasText: 'Editing: Crunch Rig' }).waitFor({ timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the start opened "${await page.locator('#preset-current').textContent()}" (${e.message})`));
  await page.locator('#view-tabs [data-view="rig"]').click();
  const said = `Parts of the preset could not be loaded: Preset "Crunch Rig": the capture "Crunch Stack" (${fileName}) is missing, `
    + 'so the Neural Amp pedal passes the sound through until it is relinked';
  await page.locator('#errors li [data-role="error-text"]', { hasText: said }).waitFor({ timeout: TIMEOUT })
    .catch(async (e) => assert.fail(`the page says: ${JSON.stringify(await page.$$eval('#errors li', (l) => l.map((x) => x.textContent)))} (${e.message})`));
  const errors = await page.$$eval('#errors li [data-role="error-text"]', (l) => l.map((x) => x.textContent));
  assert.deepEqual(errors, [said], 'only the missing capture is reported');
  await amp.locator('[data-role="resource"]', { hasText: `missing: Crunch Stack (${fileName})` }).waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#missing-resources').textContent(), `Missing: the capture "Crunch Stack" (${fileName}). `
    + 'The pedals that play it pass the sound through until it is relinked.');
  assert.equal(await cab.locator('[data-role="resource"]').textContent(), 'Closed 4x12');
  const missingLevel = await levelNear(dry, 'the amp whose capture is missing');
  await screenshot(page, 'own-20-missing.png');
  // The pedal with its missing capture and its relink keeps its controls inside.
  await controlsStayInside(page, ['preset-panel'], { shot: 'own-21-board' });

  // 3. Relinked from the pedal with a file picked on the page: heard at once.
  const chooser = page.waitForEvent('filechooser', { timeout: TIMEOUT });
  await amp.locator('button[data-action="relink-node"]').click();
  await (await chooser).setFiles(path.join(moved, fileName));
  await page.locator('#view-tabs [data-view="library"]').click();
  await page.waitForFunction((f) => document.getElementById('library-status').textContent === `Relinked Crunch Stack to ${f}`,
    fileName, { timeout: TIMEOUT }).catch(async (e) => assert.fail(`relink: "${await statusOf(page)}" (${e.message})`));
  await page.locator('#view-tabs [data-view="rig"]').click();
  const relinked = await levelNear(withCapture, 'the relinked capture');
  await amp.locator('[data-role="resource"]', { hasText: /^Crunch Stack$/ }).waitFor({ timeout: TIMEOUT });
  assert.ok(await page.locator('#missing-resources').evaluate((n) => n.hidden), 'the line above the board is gone');
  // The pedal plays: the load's message about its capture leaves the error list.
  await page.waitForFunction((t) => ![...document.querySelectorAll('#errors li [data-role="error-text"]')].some((x) => x.textContent === t),
    said, { timeout: TIMEOUT }).catch(async (e) => assert.fail(`still listed: ${JSON.stringify(
    await page.$$eval('#errors li [data-role="error-text"]', (l) => l.map((x) => x.textContent)))} (${e.message})`));
  await screenshot(page, 'own-30-relinked.png');

  // 4. A blend of two captures, picked once on a blend pedal at position 0: heard at once.
  await libraryImport(page, ['Clean Twin.nam']);
  const twinId = await recordId(page, 'Clean Twin');
  const blendPedal = await addNodeNamed(page, 'NAM Blend');
  const beforeBlend = await settledLevel('the blend pedal with no blend');
  await page.locator('#view-tabs [data-view="library"]').click();
  await fillBlend(page, 'Duo', [{ id: crunchId, position: 0 }, { id: twinId, position: 1 }]);
  await page.locator('#blend-save').click();
  await page.waitForFunction(() => document.getElementById('blend-status').textContent === 'Saved "Duo"', null, { timeout: TIMEOUT });
  const blendId = await page.locator('#blend-list li[data-blend-id]').getAttribute('data-blend-id');
  await page.locator('#view-tabs [data-view="rig"]').click();
  await blendPedal.locator('select[data-control="blend-picker"]').selectOption(blendId);
  const blended = await levelNear(beforeBlend - 12, 'the first pick of the blend');
  await blendPedal.locator('[data-role="blend-models"]', { hasText: /^Duo: Crunch Stack \(0\), Clean Twin \(1\)$/ })
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await blendPedal.locator('select[data-control="blend-picker"]').inputValue(), blendId);
  await screenshot(page, 'own-40-blend.png');
  console.log(`levels (dBFS): dry ${dry}, capture ${withCapture}, missing ${missingLevel}, relinked ${relinked}, `
    + `blend pedal empty ${beforeBlend}, blended ${blended}`);
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  await stopProgram(p);
}, {
  passed: 'a missing capture is said, relinked and heard; a blend is heard at its first pick',
  onFailure: async () => {
    if (lastPage) await screenshot(lastPage, 'own-failed.png').catch(() => {});
    if (pageErrors.length) console.error('page errors:', pageErrors);
  },
  quiet: (l) => l.startsWith('LEVEL '),
});
