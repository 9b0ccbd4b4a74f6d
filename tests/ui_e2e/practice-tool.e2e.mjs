// The practice tool in headless Chromium against the real controller behind the page bridge,
// with the input silent, so whatever the output carries is the backing track. A 20 s sine
// dropped on the panel shows its name, length and waveform; played, it is heard at the output
// and its place moves on, twice as fast at double speed; muted by its level it is not heard.
// Looped over the second before 18 s it stays there and plays on past the end it would
// otherwise reach; stopped, it waits at the loop's start, or at the beginning once looping is
// off; played on without looping it plays out and stops at the beginning. A click on the
// waveform while it plays moves it to that place.
// A file that is no audio is refused on the page with the native text and the track stays;
// the "Load track…" chooser (answered by the harness) loads a track from disk and a cancelled
// one changes nothing. A page opened again shows the loaded track, where it waits and how
// its controls were set. The controller takes every message the page's controls send.

import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, textMatches, setSlider, sineWav,
  settled
} from './e2e-harness.mjs';

const h = startHarness('practice');
const { lines, harnessLine, heard, quiet } = h;

const LOAD_ERROR = 'Unable to load audio file: ';

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const page = opened.page;
  pageErrors = opened.pageErrors;
  const status = page.locator('#practice-status');
  const title = page.locator('#practice-title');

  // Where the track is, as the readout shows it.
  const readout = () => page.evaluate(() => {
    const r = document.getElementById('practice-position');
    return { state: r.dataset.state, sec: Number(r.dataset.seconds), text: r.textContent };
  });
  // Polls the readout until `test` holds for it.
  async function until(what, test) {
    let last;
    const deadline = Date.now() + TIMEOUT;
    while (Date.now() < deadline) {
      last = await readout();
      if (test(last)) return last;
      await page.waitForTimeout(50);
    }
    throw new Error(`${what}: the readout shows ${JSON.stringify(last)}`);
  }
  // The readout's places over `ms` of wall time, with the time each was read.
  async function watch(ms) {
    const seen = [];
    const end = Date.now() + ms;
    while (Date.now() < end) {
      seen.push({ t: Date.now(), ...(await readout()) });
      await page.waitForTimeout(40);
    }
    return seen;
  }
  // Track seconds per wall second over `ms`.
  async function rate(ms) {
    const seen = await watch(ms);
    const first = seen[0];
    const last = seen[seen.length - 1];
    assert.ok(seen.every((s) => s.state === 'playing'), `kept playing: ${JSON.stringify(seen.map((s) => s.text))}`);
    return (last.sec - first.sec) / ((last.t - first.t) / 1000);
  }
  // A file dropped on the waveform, as from the desktop.
  const drop = (name, bytes) => page.evaluate(([n, b64]) => {
    const text = atob(b64);
    const data = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) data[i] = text.charCodeAt(i);
    const transfer = new DataTransfer();
    transfer.items.add(new File([data], n));
    const target = document.getElementById('practice-wave');
    for (const type of ['dragenter', 'dragover', 'drop'])
      target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, [name, bytes.toString('base64')]);
  // Typed into a field and left, as a guitarist does: one change event.
  const setNumber = async (id, value) => {
    await page.locator(`#${id}`).fill(String(value));
    await page.locator(`#${id}`).blur();
  };

  // 1. Nothing loaded: the transport waits for a track.
  await page.locator('#practice-panel').scrollIntoViewIfNeeded();
  assert.ok(await page.locator('#practice-play').isDisabled());
  assert.ok(await page.locator('#practice-stop').isDisabled());
  await heard('input silent', false, 0);

  // 2. A 20 s sine dropped on the panel: its name, length and the native waveform.
  await drop('practice-sine.wav', sineWav(20, 330));
  await textMatches('track loaded', title, /^practice-sine\.wav \(0:20\.0\)$/);
  assert.equal(await page.locator('#practice-wave').getAttribute('data-peaks'), '256');
  assert.equal(Number(await title.getAttribute('data-duration')), 20);
  let r = await readout();
  assert.deepEqual([r.state, r.sec, r.text], ['stopped', 0, 'Stopped 0:00.0 / 0:20.0']);
  assert.ok(await page.locator('#practice-pause').isDisabled());

  // 3. Played: heard at the output, the place moves on at about the speed of the clock.
  let m = lines.length;
  await page.locator('#practice-play').click();
  await until('playing', (s) => s.state === 'playing');
  assert.ok(await page.locator('#practice-play').isDisabled());
  await heard('the track at the output', true, m);
  await until('moving', (s) => s.sec > 0.2);
  const normal = await rate(1500);
  assert.ok(normal > 0.4 && normal < 1.5, `track seconds per second at speed 1: ${normal}`);

  // Muted by its level it is gone; back at 0 dB it is heard again.
  m = lines.length;
  await setSlider(page.locator('#practice-gain'), -60);
  assert.equal(await page.locator('#practice-gain-value').textContent(), 'muted');
  await heard('the muted track', false, m);
  m = lines.length;
  await setSlider(page.locator('#practice-gain'), 0);
  await heard('the track again', true, m);

  // 4. At double speed the place moves about twice as fast.
  m = lines.length;
  await setSlider(page.locator('#practice-speed'), 2);
  assert.equal(await page.locator('#practice-speed-value').textContent(), '2.00×');
  // Measured once the controller runs the new speed.
  await harnessLine('the speed reached the controller', (l) => l === 'PAGE setPracticeToolSpeed', m);
  await settled(h, page, 'the track at double speed');
  const fast = await rate(1500);
  assert.ok(fast > 1.5 * normal, `track seconds per second: ${fast} at speed 2, ${normal} at speed 1`);
  await setSlider(page.locator('#practice-speed'), 1);

  // The other controls reach the controller (the end of the scenario checks none was refused).
  await setSlider(page.locator('#practice-pitch'), 3);
  assert.equal(await page.locator('#practice-pitch-value').textContent(), '+3 st');
  await setSlider(page.locator('#practice-balance'), -0.5);
  assert.equal(await page.locator('#practice-balance-value').textContent(), '50 % left');
  await page.locator('#practice-eq-enabled').check();
  await setSlider(page.locator('#practice-eq-low-gain'), 6);
  assert.equal(await page.locator('#practice-eq-low-gain-value').textContent(), '6.0 dB');
  await setNumber('practice-eq-highMid-freq', 3000);
  await setNumber('practice-eq-high-freq', 100);
  await textMatches('frequency out of range', status, /^The high band's frequency must be from 2000 to 16000 Hz$/);
  await setNumber('practice-eq-high-freq', 8000);
  await page.locator('#practice-eq-enabled').uncheck();
  await setSlider(page.locator('#practice-pitch'), 0);
  await setSlider(page.locator('#practice-balance'), 0);

  // 5. A loop of the second before the 18 s mark: A taken where a click on the waveform put
  // the track (stopped, at 85 %), B typed, then looping switched on. Played from A, the track
  // stays inside the loop and goes round, and does not end where it would without the loop.
  await page.locator('#practice-stop').click();
  await until('stopped', (s) => s.state === 'stopped' && s.sec === 0);
  let box = await page.locator('#practice-wave').boundingBox();
  await page.locator('#practice-wave').click({ position: { x: box.width * 0.85, y: box.height / 2 } });
  await page.locator('#practice-set-a').click();
  const a = Number(await page.locator('#practice-loop-start').inputValue());
  assert.ok(Math.abs(a - 17) < 0.1, `A taken at ${a} s`);
  await setNumber('practice-loop-end', a - 0.5);
  await textMatches('reversed loop', status, /^The loop must end after it starts$/);
  await setNumber('practice-loop-end', 18);
  assert.equal(await status.textContent(), '');
  await page.locator('#practice-looping').check();
  await page.locator('#practice-play').click();
  await until('in the loop', (s) => s.state === 'playing' && s.sec >= a - 0.1 && s.sec <= 18.1);
  const looped = await watch(4500);
  const outside = looped.filter((s) => s.state !== 'playing' || s.sec < a - 0.1 || s.sec > 18.1);
  assert.deepEqual(outside, [], 'places outside the loop');
  assert.ok(looped.some((s, i) => i > 0 && s.sec < looped[i - 1].sec - 0.5), `went round: ${looped.map((s) => s.sec).join(' ')}`);
  assert.notEqual(await status.textContent(), 'Played to the end');

  // Stopped while looping it waits at the loop's start.
  await page.locator('#practice-stop').click();
  r = await until('stopped at the loop start', (s) => s.state === 'stopped');
  assert.ok(Math.abs(r.sec - a) < 0.001, `stopped at ${r.sec} s, the loop starts at ${a} s`);

  // Played again and looping switched off, it leaves the loop and plays out to the beginning.
  await page.locator('#practice-play').click();
  await until('in the loop again', (s) => s.state === 'playing' && s.sec >= a - 0.1 && s.sec <= 18.1);
  await page.locator('#practice-looping').uncheck();
  await until('past the loop', (s) => s.state === 'playing' && s.sec > 18.2);
  await textMatches('played out', status, /^Played to the end$/);
  r = await until('back at the beginning', (s) => s.state === 'stopped');
  assert.equal(r.text, 'Stopped 0:00.0 / 0:20.0');
  await page.locator('#practice-loop-clear').click();
  assert.equal(await page.locator('#practice-loop-start').inputValue(), '');

  // 6. While it plays, a click at half the waveform moves it to 10 s, and it plays on there.
  await page.locator('#practice-play').click();
  await until('playing from the beginning', (s) => s.state === 'playing' && s.sec < 2);
  box = await page.locator('#practice-wave').boundingBox();
  await page.locator('#practice-wave').click({ position: { x: box.width * 0.5, y: box.height / 2 } });
  await until('moved by the click', (s) => s.state === 'playing' && s.sec >= 9.9 && s.sec < 12);
  await until('playing on from there', (s) => s.state === 'playing' && s.sec >= 10.3 && s.sec < 12);
  await page.locator('#practice-stop').click();
  await until('stopped', (s) => s.state === 'stopped' && s.sec === 0);

  // 7. No audio: the native reason on the panel and in the error list; the track stays.
  const notes = path.join(h.home, 'notes.txt');
  writeFileSync(notes, 'E A D G B E, capo on the second fret');
  await page.locator('#practice-file').setInputFiles(notes);
  const refused = `${LOAD_ERROR}Unsupported audio format (expected WAV, AIFF, or MP3): notes.txt`;
  await textMatches('refused', status, new RegExp(`^${refused.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
  await textMatches('listed', page.locator('#errors li').first(), new RegExp(refused.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')));
  assert.equal(await title.textContent(), 'practice-sine.wav (0:20.0)');
  assert.ok(await page.locator('#practice-play').isEnabled());

  // 8. "Load track…" through the native chooser: a cancelled choice changes nothing, a
  // chosen file becomes the track.
  m = lines.length;
  await page.locator('#practice-browse').click();
  await harnessLine('chooser', (l) => l === 'CHOOSER kind=4 title=Select Backing Track', m);
  await settled(h, page, 'the cancelled chooser');
  assert.equal(await title.textContent(), 'practice-sine.wav (0:20.0)');
  const chosen = path.join(h.home, 'chosen backing.wav');
  writeFileSync(chosen, sineWav(2.5, 220));
  await h.choose(chosen);
  m = lines.length;
  await page.locator('#practice-browse').click();
  await harnessLine('second chooser', (l) => l === 'CHOOSER kind=4 title=Select Backing Track', m);
  await textMatches('chosen track loaded', title, /^chosen backing\.wav \(0:02\.5\)$/);
  assert.equal(await title.getAttribute('title'), chosen);
  assert.equal(await status.textContent(), '');
  await quiet('quiet before the chosen track');
  m = lines.length;
  await page.locator('#practice-play').click();
  await heard('the chosen track', true, m);
  const before = await until('the chosen track moving', (s) => s.state === 'playing' && s.sec > 0.3);
  await page.locator('#practice-pause').click();
  r = await until('paused', (s) => s.state === 'paused');
  assert.ok(r.sec >= before.sec && r.sec < 2.5, `paused at ${r.sec} s after ${before.sec} s`);
  assert.ok(await page.locator('#practice-play').isEnabled());

  // 9. The page opened again (an editor closed and reopened) shows the track that is loaded,
  // where it waits and how every control was set, Q and shelf or bell included.
  await setSlider(page.locator('#practice-speed'), 1.25);
  await setSlider(page.locator('#practice-pitch'), -2);
  await setSlider(page.locator('#practice-balance'), 0.5);
  await setSlider(page.locator('#practice-gain'), -6);
  await page.locator('#practice-eq-enabled').check();
  await setNumber('practice-eq-low-q', 20);
  await textMatches('Q out of range', status, /^The low band's Q must be from 0\.1 to 10$/);
  await setNumber('practice-eq-low-q', 2.5);
  await page.locator('#practice-eq-low-shape').selectOption('1');
  await setSlider(page.locator('#practice-eq-high-gain'), -3);
  await setNumber('practice-loop-start', 0.5);
  await setNumber('practice-loop-end', 2);
  await page.locator('#practice-looping').check();
  const pausedAt = (await readout()).sec;
  m = lines.length;
  await page.reload();
  await harnessLine('the page said uiReady again', (l) => l === 'PAGE uiReady', m);
  await textMatches('the loaded track shown again', title, /^chosen backing\.wav \(0:02\.5\)$/);
  const shown = async () => page.evaluate(() => {
    const v = (id) => document.getElementById(id).value;
    const t = (id) => document.getElementById(id).textContent;
    const on = (id) => document.getElementById(id).checked;
    return { speed: t('practice-speed-value'), pitch: t('practice-pitch-value'), balance: t('practice-balance-value'), gain: t('practice-gain-value'),
      eq: on('practice-eq-enabled'), lowQ: v('practice-eq-low-q'), lowShape: v('practice-eq-low-shape'), highGain: v('practice-eq-high-gain'),
      a: v('practice-loop-start'), b: v('practice-loop-end'), looping: on('practice-looping') };
  });
  assert.deepEqual(await shown(), { speed: '1.25×', pitch: '−2 st', balance: '50 % right', gain: '-6.0 dB', eq: true, lowQ: '2.5', lowShape: '1',
    highGain: '-3', a: '0.50', b: '2.00', looping: true });
  r = await until('still paused where it was', (s) => s.state === 'paused');
  // A speed or pitch change while paused drops what was rendered ahead, so the place the
  // native side reports may lie past the one the page showed; never before it.
  assert.ok(r.sec >= pausedAt - 0.05 && r.sec < 2.5, `paused at ${pausedAt} s, shown at ${r.sec} s`);
  assert.ok(await page.locator('#practice-play').isEnabled());

  await page.locator('#practice-panel').screenshot({ path: path.join(shots, '99-practice-tool.png') });
  await controlsStayInside(page, ['practice-panel'], { shot: 'practice-tool' });
  assert.deepEqual(pageErrors, []);
});
