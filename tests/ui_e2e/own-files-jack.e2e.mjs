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
//   5. That rig saved as a second preset (12 dB under the first), then ten picks between the
//      two from the preset list, read from a recording of the output: every pick heard (the
//      new level reached), none swelling over the louder preset or dipping 3 dB under the
//      quieter one; the time from each pick to the new sound is printed (min/median/max).
// Skips (77) only when jackd is not installed (Debian package jackd2).

import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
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

// The probe's count of frames heard, and a stretch of what it heard (its first output).
async function heardFrames() {
  const mark = probe.lines.length;
  probe.send('FRAME');
  const [, frames, xruns, last] = /^FRAME (\d+) xruns=(\d+) last=(\d+)$/
    .exec(await probe.line('the frames heard', (l) => l.startsWith('FRAME '), mark));
  return { frames: Number(frames), xruns: Number(xruns), last: Number(last) };
}
// Waits until the server has run `seconds` of audio past frame `from` (a stretch measured in
// audio, so a loaded machine waits for the same sound); gives the frames heard then.
async function framesPast(from, seconds, what) {
  const deadline = Date.now() + TIMEOUT + seconds * 4000;
  for (;;) {
    const now = await heardFrames();
    if (now.frames >= from + seconds * RATE_HZ) return now;
    assert.ok(Date.now() < deadline, `${what}: the server ran only ${now.frames - from} of ${seconds * RATE_HZ} frames`);
    await new Promise((r) => { setTimeout(r, 50); });
  }
}
// The frames the probe had heard at each xrun in [from, to). The server tells its clients of
// an xrun from its notification thread, a few cycles after the late one at most.
async function xrunsWithin(from, to) {
  const mark = probe.lines.length;
  probe.send(`XRUNS ${from} ${to}`);
  const [count, ...frames] = (await probe.line('the xruns', (l) => l.startsWith('XRUNS '), mark)).split(' ').slice(1).map(Number);
  assert.equal(frames.length, count, 'the probe lists every xrun it counted');
  return frames;
}
async function recording(from, to) {
  const file = path.join(root, `heard-${from}.f32`);
  const mark = probe.lines.length;
  probe.send(`DUMP ${from} ${to} ${file}`);
  const said = await probe.line('the recording', (l) => l.startsWith('DUMPED '), mark);
  assert.equal(said, `DUMPED ${to - from}`, 'the probe keeps the last seconds it heard');
  const floats = (bytes) => new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
  const heard = floats(readFileSync(file));
  const sent = floats(readFileSync(`${file}.sent`));
  assert.equal(sent.length, heard.length, 'the probe gives what it played beside what it heard');
  return { heard, sent };
}
const RATE_HZ = 48000;
const rms = (x, from, n) => {
  let sum = 0;
  for (let i = from; i < from + n; i += 1) sum += x[i] * x[i];
  return Math.sqrt(sum / n);
};
const db = (v) => 20 * Math.log10(Math.max(v, 1e-9));

// Where a cycle was dropped: runs of at least 32 samples at silence while the tone plays
// (the tone's zero crossings are single samples). A loaded machine's dummy driver drops
// cycles (xruns), and the engine gives a block up as silence too: the engine's own count
// tells the two apart.
// Around an xrun the server played whatever the program's port held (a cycle again, part of
// one): that stretch is not the program's sound and is left unjudged as well. The port may
// hold the program's input (JUCE's device player copies it into the output buffers and
// processes there): runs of 8 samples or more equal to what the probe played in the same
// cycle or up to 16 before (both count the probe's frames, so the lag is whole cycles),
// exactly, are left unjudged wherever they fall, with the rest of their cycle.
function droppedSamples(x, sent, xrunsAt = []) {
  const dropped = new Uint8Array(x.length);
  for (const at of xrunsAt) dropped.fill(1, Math.max(0, at - 2048), Math.min(x.length, at + 512));
  const dry = new Uint8Array(x.length);
  for (let lag = 0; lag <= 16 * 128; lag += 128) {
    let run = 0;
    for (let i = lag; i < x.length; i += 1) {
      run = x[i] !== 0 && x[i] === sent[i - lag] ? run + 1 : 0;
      if (run === 8) dry.fill(1, i - 7, i + 1);
      else if (run > 8) dry[i] = 1;
    }
  }
  for (let i = 0; i < x.length; i += 1) if (dry[i]) dropped.fill(1, Math.max(0, i - 128), Math.min(x.length, i + 129));
  for (let i = 0; i < x.length;) {
    let j = i;
    while (j < x.length && Math.abs(x[j]) < 1e-6) j += 1;
    if (j - i >= 32) dropped.fill(1, i, j);
    i = j > i ? j : i + 1;
  }
  return { dropped, dry: dry.reduce((a, b) => a + b, 0) };
}

// Picks the presets in turn from the list, ten times (more when the server ran late through
// the switches), each after the last has settled; from the recording of each: the pick is
// heard (the new level reached), the engine gave no block up, no sample is more than 1 dB
// over the louder preset's loudest and no 5 ms (away from a cycle the server dropped or ran
// late) is 3 dB under the quieter one. Gives the time from each pick to
// where the 5 ms level has come halfway (in dB) to the new one, and the server's xruns.
// A sanitizer build runs the engine and every message-thread step several times slower than
// the shipped one, and the server drops most of its cycles: there the picks are made and
// taken, but the levels of a recording full of gaps and the blocks given up are only counted
// (the controller's switch test judges those under the sanitizers, the shipped build here).
const SANITIZED = process.env.QUILLVANE_E2E_SANITIZED === '1';

async function tenPicks(page, names) {
  // The engine's count of blocks it gave up (sent with its performance figures), newest last.
  await page.evaluate(() => {
    window.__givenUp = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => {
      const message = JSON.parse(t);
      if (message.type === 'dspPerformance') window.__givenUp.push(message.stats.blocksGivenUp);
      original(t);
    };
  });
  const givenUp = async () => {
    const mark = await page.evaluate(() => window.__givenUp.length);
    await page.waitForFunction((m) => window.__givenUp.length > m, mark, { timeout: TIMEOUT });
    return page.evaluate(() => window.__givenUp.at(-1));
  };
  const item = (name) => page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) });
  // When the click itself came, on the clock this process reads too: the harness takes its
  // time over a click (it waits for the button to stand still), and that is not the program's.
  await page.evaluate(() => {
    document.addEventListener('click', () => { window.__clickAt = performance.timeOrigin + performance.now(); }, true);
  });
  const times = [];
  const fromRead = [];
  let xruns = 0;
  let droppedCycles = 0;
  let xrunsInRecordings = 0;
  let drySamples = 0;
  let blocksGivenUp = 0;
  const window = RATE_HZ / 200;
  // Picks whose switch (the click to 150 ms past it) held no xrun: judged whole. A loaded
  // machine's server runs late now and then; more picks are made until five are whole, and
  // at least two must be (the rest are judged away from their late cycles).
  let whole = 0;
  for (let pick = 0; pick < 10 || (whole < 5 && pick < 20); pick += 1) {
    const name = names[pick % 2];
    // The last pick settles over 1.2 s of audio before the next.
    await framesPast((await heardFrames()).frames, 1.2, `before pick ${pick + 1}`);
    const givenUpBefore = await givenUp();
    await page.evaluate(() => { window.__clickAt = null; });
    const before = await heardFrames();
    const readAt = performance.timeOrigin + performance.now();
    await item(name).locator('[data-control="load"]').click();
    const clickAt = await page.evaluate(() => window.__clickAt);
    assert.ok(Number.isFinite(clickAt), `pick ${pick + 1} (${name}): the page saw no click`);
    await page.locator('#preset-current', { hasText: `Editing: ${name}` }).waitFor({ timeout: TIMEOUT });
    // The recording runs a second past the click.
    await framesPast(before.frames, 1.1, `after pick ${pick + 1}`);
    const from = before.frames - RATE_HZ / 2;
    const { heard: x, sent } = await recording(from, before.frames + RATE_HZ);
    xruns += (await heardFrames()).xruns - before.xruns;
    const givenUpNow = await givenUp();
    if (SANITIZED) blocksGivenUp += givenUpNow - givenUpBefore;
    else assert.equal(givenUpNow, givenUpBefore, `pick ${pick + 1} (${name}): the engine gave a block up`);
    const xrunsAt = (await xrunsWithin(from, before.frames + RATE_HZ)).map((f) => f - from);
    const { dropped, dry } = droppedSamples(x, sent, xrunsAt);
    drySamples += dry;
    droppedCycles += Math.round(dropped.reduce((a, b) => a + b, 0) / 128);
    xrunsInRecordings += xrunsAt.length;
    if (SANITIZED) continue;
    // Only a late cycle may play the input: a program that passes it on is wrong.
    assert.ok(dry <= x.length / 20, `pick ${pick + 1} (${name}): ${dry} samples of the recording are the dry input`);
    const at = before.frames - from;
    if (!dropped.subarray(at - window, at + RATE_HZ * 0.15).some((d) => d)) whole += 1;
    // The settled levels before and after, from the samples the program played.
    const judgedRms = (start, n) => {
      let sum = 0; let count = 0;
      for (let i = start; i < start + n; i += 1) if (!dropped[i]) { sum += x[i] * x[i]; count += 1; }
      return Math.sqrt(sum / Math.max(count, 1));
    };
    const old = judgedRms(0, at - window);
    const fresh = judgedRms(x.length - RATE_HZ / 4, RATE_HZ / 4);
    assert.ok(Math.abs(db(fresh) - db(old)) >= 9, `pick ${pick + 1} (${name}) is not heard: ${db(old).toFixed(1)} dB before, `
      + `${db(fresh).toFixed(1)} dB after`);
    // A late cycle may come out half written (the program's port holds its input while it
    // plays): the samples around an xrun are not judged here either.
    const peak = (start, end) => {
      let p = 0;
      for (let i = start; i < end; i += 1) if (!dropped[i]) p = Math.max(p, Math.abs(x[i]));
      return p;
    };
    const peakOld = peak(0, at - window);
    const peakNew = peak(x.length - RATE_HZ / 4, x.length);
    const loudest = peak(at, x.length);
    assert.ok(db(loudest) <= db(Math.max(peakOld, peakNew)) + 1, `pick ${pick + 1} (${name}) swells: ${db(loudest).toFixed(1)} dB`
      + ` against ${db(Math.max(peakOld, peakNew)).toFixed(1)}`);
    const halfway = (db(old) + db(fresh)) / 2;
    // A 5 ms window holds about half a period of the 110 Hz tone, so a preset's own windows
    // ripple by a few dB: the floor is the quieter preset's quietest window while settled.
    const quietest = (start, end) => {
      let q = Infinity;
      for (let i = start; i + window <= end; i += window / 4) {
        if (!dropped.subarray(i, i + window).some((d) => d)) q = Math.min(q, rms(x, i, window));
      }
      return q;
    };
    const quieter = db(Math.min(old, fresh) === old ? quietest(0, at - window) : quietest(x.length - RATE_HZ / 4, x.length));
    let heardAt = -1;
    for (let i = at - window; i + window <= x.length; i += window / 4) {
      if (dropped.subarray(i, i + window).some((d) => d)) continue;
      const level = db(rms(x, i, window));
      assert.ok(level >= quieter - 3, `pick ${pick + 1} (${name}) dips to ${level.toFixed(1)} dB at `
        + `${((i - at) / 48).toFixed(1)} ms (the quieter preset: ${quieter.toFixed(1)})`);
      if (heardAt < 0 && (fresh > old ? level >= halfway : level <= halfway)) heardAt = i + window;
    }
    assert.ok(heardAt >= 0, `pick ${pick + 1} (${name}): the new level never came`);
    const clicked = at + Math.round(Math.max(0, clickAt - readAt) * RATE_HZ / 1000);
    times.push(Math.max(0, heardAt - clicked) / 48);
    fromRead.push(Math.max(0, heardAt - at) / 48);
  }
  console.log(`the server's xruns during the picks: ${xruns} (${xrunsInRecordings} within the recordings); `
    + `cycles left unjudged in the recordings: ${droppedCycles} (${drySamples} samples of dry input); `
    + `picks judged whole: ${whole} of ${times.length}`);
  if (!SANITIZED) assert.ok(whole >= 2, `only ${whole} of ${times.length} picks were judged whole: the server ran late through the rest`);
  if (SANITIZED) {
    console.log('a sanitizer build does not keep up with the server: the picks\' levels, times and blocks given up '
      + `are judged in the shipped build only (blocks given up here: ${blocksGivenUp})`);
  }
  return { times, fromRead };
}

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
  // 5. Two presets with neural amps, ten picks between them.
  await page.locator('#view-tabs [data-view="presets"]').click();
  await page.locator('#preset-name').fill('Blend Rig');
  await page.locator('#save-preset-as').click();
  await page.locator('#preset-current', { hasText: 'Editing: Blend Rig' }).waitFor({ timeout: TIMEOUT });
  const { times, fromRead } = await tenPicks(page, ['Crunch Rig', 'Blend Rig']);
  await screenshot(page, 'own-50-picks.png');
  // What the program took for each pick, from its session log: the build, and the warm run
  // with the switch.
  const logs = [];
  const findLogs = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) findLogs(file);
      else if (entry.name === 'session-log.txt') logs.push(file);
    }
  };
  findLogs(base.XDG_DATA_HOME);
  for (const file of logs)
    for (const l of readFileSync(file, 'utf8').split('\n').filter((x) => x.includes('[switch]')).slice(-10)) console.log(l);
  const summary = (list) => {
    const sorted = [...list].sort((a, b) => a - b);
    const middle = sorted.length / 2;
    return `min ${sorted[0].toFixed(1)}, median ${((sorted[Math.ceil(middle) - 1] + sorted[Math.floor(middle)]) / 2).toFixed(1)}, `
      + `max ${sorted.at(-1).toFixed(1)} (${list.map((t) => t.toFixed(1)).join(', ')})`;
  };
  if (!SANITIZED) {
    console.log(`pick to new sound (ms): ${summary(times)}`);
    console.log(`the same from the frame read before the harness's click (ms): ${summary(fromRead)}`);
  }
  console.log(`levels (dBFS): dry ${dry}, capture ${withCapture}, missing ${missingLevel}, relinked ${relinked}, `
    + `blend pedal empty ${beforeBlend}, blended ${blended}`);
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  await stopProgram(p);
}, {
  passed: 'a missing capture is said, relinked and heard; a blend is heard at its first pick; ten picks heard without swell or dip',
  onFailure: async () => {
    if (lastPage) await screenshot(lastPage, 'own-failed.png').catch(() => {});
    if (pageErrors.length) console.error('page errors:', pageErrors);
  },
  quiet: (l) => l.startsWith('LEVEL '),
});
