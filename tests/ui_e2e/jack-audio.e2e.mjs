// The standalone program itself on a JACK server of the test's own (jackd's dummy driver,
// 48 kHz, 128 frames, its own server name), its page in headless Chromium. A stand-in web view
// beside a link to the program hands the page's address over; a JACK client of the test's own
// (quillvane-jack-probe) listens to the program's output ports and feeds its input ports.
//   1. JACK is offered beside ALSA; chosen, its device opens on the server's ports.
//   2. The metronome's clicks reach the output ports at its tempo; stopped, they go quiet.
//   3. A tone fed into the input ports moves the input and output meters and the tuner names
//      it; "Test signal path" reports from the blocks the server drives.
//   4. SIGTERM: the program ends cleanly, its client leaves and the server keeps running.
//   5. Started again, it reopens the JACK device it had.
//   6. Without a server it starts all the same, starts none, and the page says none runs.
// Skips (77) only when jackd is not installed (Debian package jackd2).

import assert from 'node:assert/strict';
import { peakNear, screenshot, textMatches, TIMEOUT } from './e2e-harness.mjs';
import { BLOCK, CLIENT, PROBE_CLIENT, RATE, jackScenario, levelOf as level } from './jack-harness.mjs';

// The metronome's default tempo: 120 beats a minute.
const BEAT_FRAMES = RATE / 2;

const jack = jackScenario('jack');
const { serverAnswers, stopProgram } = jack;
let pageErrors = [];

const startProgram = async (browser) => {
  const opened = await jack.openProgram(browser, { width: 1280, height: 1400 });
  pageErrors = opened.pageErrors;
  await opened.page.locator('#audio-panel').waitFor({ state: 'visible', timeout: TIMEOUT });
  // The device states the page is sent from here on, for the waits on an answer below.
  await opened.page.evaluate(() => {
    window.__deviceStates = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => {
      const message = JSON.parse(t);
      if (message.type === 'audioDeviceState') window.__deviceStates.push(message);
      original(t);
    };
    window.IPlugSendMsg({ type: 'audioDevice', action: 'getState' });
  });
  const state = await stateAfter(opened.page, 0);
  return { ...opened, state };
};

const stateMark = (page) => page.evaluate(() => window.__deviceStates.length);
// The first device state after the mark with that driver and open or not; the page's controls
// change at once, so only the native answer shows what the device manager did.
const stateAfter = (page, mark, type, open) => page.waitForFunction(([from, t, o]) => window.__deviceStates.slice(from)
  .find((m) => (t === null || m.state.deviceType === t) && (o === null || m.state.deviceOpen === o)),
[mark, type ?? null, open ?? null], { timeout: TIMEOUT })
  .then((h) => h.jsonValue())
  .catch(async (e) => {
    const states = await page.evaluate((from) => window.__deviceStates.slice(from), mark);
    throw new Error(`no device state with ${type} ${open ? 'open' : 'closed'}: ${JSON.stringify(states)} (${e.message})`);
  });

const selected = (page, id) => page.locator(`#${id}`).evaluate((s) => s.selectedOptions[0]?.textContent ?? '');
const shows = (page, id, text) => page.waitForFunction(([i, t]) => document.getElementById(i)?.selectedOptions[0]?.textContent === t,
  [id, text], { timeout: TIMEOUT }).catch(async (e) => {
  throw new Error(`${id}: wanted "${text}", shows "${await selected(page, id)}" (${e.message})`);
});
const STATUS_OPEN = new RegExp(`^${RATE} Hz · ${BLOCK} samples · about \\d+\\.\\d ms in and out$`);
const statusIs = (page, pattern) => page.waitForFunction((source) => new RegExp(source)
  .test(document.getElementById('audio-status').textContent), pattern.source, { timeout: TIMEOUT }).catch(async (e) => {
  const last = await page.evaluate(() => window.__deviceStates?.at(-1));
  throw new Error(`status: wanted ${pattern}, shows "${await page.locator('#audio-status').textContent()}" ` +
    `(${e.message}); the last device state: ${JSON.stringify(last)}`);
});
const NO_SERVER = /^No JACK server is running: start JACK \(or PipeWire's JACK\), then press Rescan devices\.$/;

// The JACK device open on the server's system ports, both channels each way.
async function jackOpen(page) {
  await shows(page, 'audio-driver', 'JACK');
  await statusIs(page, STATUS_OPEN);
  await shows(page, 'audio-input-device', 'system');
  await shows(page, 'audio-output-device', 'system');
  await shows(page, 'audio-input-channels', 'capture_1 + capture_2');
  await shows(page, 'audio-output-channels', 'playback_1 + playback_2');
}

// Onsets the probe reported after the mark, until `count` beats in a row are one beat apart
// (within a block): the clicks at the metronome's tempo.
async function beatsInARow(probe, mark, count) {
  const deadline = Date.now() + TIMEOUT;
  for (;;) {
    const frames = probe.lines.slice(mark).filter((l) => l.startsWith('ONSET '))
      .map((l) => Number(/frame=(\d+)/.exec(l)[1]));
    let run = 0;
    for (let i = 1; i < frames.length && run < count; i += 1)
      run = Math.abs(frames[i] - frames[i - 1] - BEAT_FRAMES) <= BLOCK ? run + 1 : 0;
    if (run >= count) return frames;
    if (Date.now() > deadline) throw new Error(`no ${count} clicks a beat apart at the output ports: onsets at ${frames.join(', ')}`);
    await probe.line('an onset', (l) => l.startsWith('ONSET '), probe.lines.length).catch(() => {});
  }
}

await jack.run(async (browser) => {
  const jackd = await jack.startServer();

  // 1. JACK beside ALSA; chosen (from the other driver when the fresh start took it already),
  // its device opens on the server's ports at the server's rate and block.
  let p = await startProgram(browser);
  let { page } = p;
  await page.waitForFunction(() => document.getElementById('audio-driver').options.length >= 2, null, { timeout: TIMEOUT });
  assert.deepEqual(await page.$$eval('#audio-driver option', (o) => o.map((x) => x.textContent)), ['ALSA', 'JACK']);
  if ((await selected(page, 'audio-driver')) === 'JACK') {
    const before = await stateMark(page);
    await page.locator('#audio-driver').selectOption('ALSA');
    await page.waitForFunction((from) => window.__deviceStates.slice(from).some((m) => m.state.deviceType === 'ALSA'),
      before, { timeout: TIMEOUT });
  }
  let mark = await stateMark(page);
  await page.locator('#audio-driver').selectOption('JACK');
  const chosen = await stateAfter(page, mark, 'JACK', true);
  assert.equal(chosen.error, '');
  assert.deepEqual([chosen.state.inputDevices, chosen.state.outputDevices, chosen.state.sampleRates, chosen.state.bufferSizes],
    [['system'], ['system'], [RATE], [BLOCK]]);
  await jackOpen(page);
  await screenshot(page, 'jack-10-device-open.png');

  const probe = await jack.startProbe();
  const { connect, ports } = probe;
  assert.equal(await ports(CLIENT), 4, 'the program has two input and two output ports');
  await connect(`${CLIENT}:out_1`, `${PROBE_CLIENT}:hear_1`);
  await connect(`${CLIENT}:out_2`, `${PROBE_CLIENT}:hear_2`);
  await connect(`${PROBE_CLIENT}:tone`, `${CLIENT}:in_1`);

  // 2. The clicks at the output ports, a beat (24000 frames) apart; stopped, silence.
  let m = probe.lines.length;
  await page.locator('#metronome-toggle').click();
  await beatsInARow(probe, m, 3);
  m = probe.lines.length;
  await page.locator('#metronome-toggle').click();
  await page.waitForFunction(() => document.getElementById('metronome-toggle').textContent === 'Start', null, { timeout: TIMEOUT });
  await probe.line('silence at the output', (l) => level(l) < -90, m);

  // 3. A tone in: the input meter reads it as fed, the output meter moves, the tone reaches
  // the output ports, and the tuner names it.
  probe.send('TONE 110 -12');
  await peakNear(page, 'meter-input', -12);
  await textMatches('output meter', page.locator('#meter-output-text'), /^peak (-?\d+\.\d) dB/, ([db]) => db > -40);
  m = probe.lines.length;
  await probe.line('the tone at the output ports', (l) => level(l) > -40, m);
  await page.waitForFunction(() => /^Input -?\d+\.\d dB$/.test(document.getElementById('audio-level').textContent), null,
    { timeout: TIMEOUT });
  await page.locator('#tuner-toggle').click();
  await textMatches('tuner frequency', page.locator('#tuner-frequency'), /^(\d+\.\d\d) Hz$/, ([hz]) => Math.abs(hz - 110) < 0.3);
  await textMatches('tuner note', page.locator('#tuner-note'), /^A2$/);
  await page.locator('#tuner-toggle').click();
  await screenshot(page, 'jack-20-tone.png');
  probe.send('TONE off');
  await page.locator('#signal-test').click();
  await textMatches('signal path test', page.locator('#signal-test-result'),
    /^Signal passes · 440 Hz · in (-?\d+\.\d) dB · out (-?\d+\.\d) dB \/ (-?\d+\.\d) dB$/, ([input]) => input > -100);
  assert.deepEqual(pageErrors, [], 'the page raised script errors');

  // 4. SIGTERM: a clean end, the program's client gone, the server still serving.
  m = probe.lines.length;
  await stopProgram(p);
  await probe.line('the program\'s client left', (l) => l === `CLIENT unregistered ${CLIENT}`, m);
  assert.equal(await ports(CLIENT), 0, 'the program left ports behind');
  assert.equal(await ports('system'), 4);
  assert.ok(jackd.running(), 'the server ended with the program');
  assert.ok(!probe.lines.includes('SERVER gone'));

  // 5. Started again, it reopens the JACK device it had, with nothing chosen; every client
  // with ports is offered, the test's own now too.
  m = probe.lines.length;
  p = await startProgram(browser);
  page = p.page;
  assert.equal(p.state.state.deviceType, 'JACK');
  assert.equal(p.state.state.deviceOpen, true);
  assert.deepEqual([p.state.state.inputDevice, p.state.state.outputDevice], ['system', 'system']);
  assert.deepEqual([[...p.state.state.inputDevices].sort(), [...p.state.state.outputDevices].sort()],
    [[PROBE_CLIENT, 'system'], [PROBE_CLIENT, 'system']]);
  await jackOpen(page);
  await probe.line('the program\'s client is back', (l) => l === `CLIENT registered ${CLIENT}`, m);
  await stopProgram(p);

  // 6. No server: the program starts all the same and starts no server; with JACK the page
  // says that none runs, also after a rescan.
  probe.send('QUIT');
  await probe.exited;
  jackd.child.kill('SIGTERM');
  await jackd.exited;
  assert.equal(await serverAnswers(), false, 'the server is still there');
  p = await startProgram(browser);
  page = p.page;
  // JACK, as saved, with nothing open; or the other driver where it has a device.
  if (p.state.state.deviceType !== 'JACK') {
    mark = await stateMark(page);
    await page.locator('#audio-driver').selectOption('JACK');
    await stateAfter(page, mark, 'JACK', false);
  }
  assert.equal(await serverAnswers(), false, 'the program started a JACK server');
  await shows(page, 'audio-driver', 'JACK');
  await statusIs(page, NO_SERVER);
  mark = await stateMark(page);
  await page.locator('#audio-rescan').click();
  const rescanned = await stateAfter(page, mark, 'JACK', false);
  assert.deepEqual([rescanned.state.inputDevices, rescanned.state.outputDevices], [[], []]);
  await statusIs(page, NO_SERVER);
  assert.equal(await selected(page, 'audio-input-device'), 'No input found');
  await screenshot(page, 'jack-30-no-server.png');
  assert.equal(await serverAnswers(), false, 'the program started a JACK server');
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  await stopProgram(p);
}, {
  passed: 'the standalone program plays through JACK',
  onFailure: () => { if (pageErrors.length) console.error('page errors:', pageErrors); },
});
