// Riffs in headless Chromium against the real controller behind the page bridge, with a sine
// on input 1. Recorded at 240 bpm in 4/4 without count-in, one bar is one second of the
// input; trimmed to its last three quarters it is 0.75 s. Played back through the rig with
// the input silent, the clip is heard at the output, and stops when asked. Saved as
// "Blues Lick 2.0", the take becomes a 16-bit WAV file in the library folder holding the
// tone, under the cleaned name, and a riff the list shows; marked favourite and used, edited
// again, deleted with its file. Armed, nothing records while the strings are quiet, the first
// note starts it. A file that is no audio is refused on the page; a WAV file is imported as a
// take, and another is played through the rig.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, textMatches, sineWav,
  pageSentSince, settled } from './e2e-harness.mjs';

const h = startHarness('riffs', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_TONE_HZ: '220' } });
const { lines, harnessLine, heard, quiet } = h;

// Every WAV file below a folder.
function wavFiles(dir) {
  if (!existsSync(dir)) return [];
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const file = path.join(dir, entry.name);
    if (entry.isDirectory()) found.push(...wavFiles(file));
    else if (entry.name.endsWith('.wav')) found.push(file);
  }
  return found;
}

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const page = opened.page;
  pageErrors = opened.pageErrors;
  const text = (id) => page.locator(`#${id}`).textContent();
  const fill = async (id, value) => { await page.locator(`#${id}`).fill(String(value)); };
  const captureStatus = page.locator('#riff-capture-status');

  // 1. An empty library in its folder; the take controls wait for a take.
  await page.locator('#riff-list li.muted').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#riff-list').textContent(), 'No riffs saved yet');
  await page.waitForFunction(() => document.getElementById('riff-folder').value !== '', null, { timeout: TIMEOUT });
  const folder = await page.locator('#riff-folder').inputValue();
  assert.ok(path.isAbsolute(folder) && folder.startsWith(h.home), `library folder ${folder}`);
  assert.ok(await page.locator('#riff-take-controls').isHidden());

  // 2. One bar at 240 bpm, recorded at once: one second of the tone. The tempo first shows
  // the metronome's.
  await page.locator('#riff-bpm[data-from-state="1"]').waitFor({ state: 'attached', timeout: TIMEOUT });
  assert.equal(await page.locator('#riff-bpm').inputValue(), '120');
  await fill('riff-bpm', 240);
  await fill('riff-bars', 1);
  await fill('riff-countin', 0);
  await page.locator('#riff-click').uncheck();
  await page.locator('#riff-record').click();
  await textMatches('recorded', captureStatus, /^Take: 1 bar, (\d+\.\d\d) s$/, ([s]) => s === 1);
  assert.ok(await page.locator('#riff-stop').isDisabled());
  assert.equal(await page.locator('#riff-wave').getAttribute('data-peaks'), '256');
  await page.locator('#riffs-panel').screenshot({ path: path.join(shots, '98-riff-take.png') });

  // Trimmed to its last three quarters.
  await page.locator('#riff-trim-start').fill('250');
  assert.equal(await text('riff-trim-start-value'), '0.25 s');
  await page.locator('#riff-trim').click();
  await textMatches('trimmed', captureStatus, /^Take: 1 bar, (\d+\.\d\d) s$/, ([s]) => s === 0.75);
  assert.equal(await page.locator('#riff-trim-start').inputValue(), '0');

  // 3. Played through the rig with the input silent: heard, then stopped.
  h.send('TONE -200');
  await heard('input silent', false, lines.length);
  let m = lines.length;
  await page.locator('#riff-preview').click();
  await textMatches('playing', page.locator('#riff-preview-status'), /^Playing Captured Riff$/);
  await heard('the take at the output', true, m);
  await page.locator('#riff-preview-stop').click();
  await textMatches('stopped', page.locator('#riff-preview-status'), /^Stopped$/);
  m = lines.length;
  await heard('quiet again', false, m);

  // 4. Saved: a WAV of 0.75 s of the tone under the cleaned title, and a riff in the list.
  await fill('riff-title', 'Blues Lick 2.0');
  await page.locator('#riff-save').click();
  await textMatches('saved', captureStatus, /^Saved to the riff library$/);
  const riff = page.locator('#riff-list li[data-riff]');
  await riff.waitFor({ timeout: TIMEOUT });
  assert.equal(await riff.locator('.riff-title').textContent(), 'Blues Lick 2.0');
  assert.match(await riff.locator('.riff-takes li span').textContent(), /^Take 1: 1 bar at 240 bpm, 0\.75 s$/);
  const files = wavFiles(path.join(folder, 'takes'));
  assert.equal(files.length, 1, `take files: ${files}`);
  assert.match(path.basename(files[0]), /^Blues_Lick_2\.0_take-[0-9a-f-]{36}\.wav$/);
  const wav = readFileSync(files[0]);
  assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
  assert.equal(wav.readUInt16LE(22), 2);
  assert.equal(wav.readUInt16LE(34), 16);
  const rate = wav.readUInt32LE(24);
  const frames = wav.readUInt32LE(40) / 4;
  assert.equal(frames, 0.75 * rate);
  let peak = 0;
  for (let i = 0; i < frames; i += 1) peak = Math.max(peak, Math.abs(wav.readInt16LE(44 + i * 4)));
  assert.ok(Math.abs(peak / 32767 - 10 ** (-12 / 20)) < 0.01, `recorded peak ${peak / 32767}`);
  assert.ok(await page.locator('#riff-take-controls').isHidden());

  // Favourite, used in a song, loaded again for editing.
  await riff.locator('button[data-control="favorite"]').click();
  await page.waitForFunction(() => document.querySelector('#riff-list [data-control="favorite"]').textContent === '★', null, { timeout: TIMEOUT });
  await riff.locator('input[data-control="used-song"]').fill('Tuesday Jam');
  await page.locator('#riff-list input[data-control="used"]').check();
  await page.waitForFunction(() => document.querySelector('#riff-list input[data-control="used"]').checked
    && document.querySelector('#riff-list input[data-control="used-song"]').value === 'Tuesday Jam', null, { timeout: TIMEOUT });
  await page.locator('#riff-list button[data-control="edit"]').click();
  await textMatches('edit load', captureStatus, /^Loaded for editing: 1 bar, (\d+\.\d\d) s$/, ([s]) => s === 0.75);
  assert.ok(await page.locator('#riff-take-controls').isVisible());
  await page.locator('#riffs-panel').screenshot({ path: path.join(shots, '99-riff-library.png') });

  // Deleted, with its recording, after the page's own question, answered by keys: Enter on
  // Delete asks; Tab goes round the dialog's buttons and stays there; Escape keeps the riff
  // and goes back to Delete; Enter twice deletes.
  const question = page.getByRole('dialog', { name: 'Delete riff' });
  const focusedChoice = () => page.evaluate(() => (document.activeElement.closest('#ask-dialog') ? document.activeElement.textContent : ''));
  await page.locator('#riff-list button[data-control="delete"]').focus();
  const asked = lines.length;
  await page.keyboard.press('Enter');
  await question.waitFor({ timeout: TIMEOUT });
  assert.match(await question.textContent(), /Delete “[^”]+” and its recordings\?/);
  assert.equal(await focusedChoice(), 'Delete');
  await page.keyboard.press('Tab');
  assert.equal(await focusedChoice(), 'Cancel');
  await page.keyboard.press('Tab');
  assert.equal(await focusedChoice(), 'Delete', 'Tab left the dialog');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focusedChoice(), 'Cancel', 'Shift+Tab left the dialog');
  await page.keyboard.press('Escape');
  await question.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(await page.evaluate(() => document.activeElement.matches('#riff-list button[data-control="delete"]')),
    'the focus went back to the riff\'s Delete');
  assert.ok(!await pageSentSince(h, page, asked, 'deleteRiff'), 'Escape deleted the riff');
  await page.keyboard.press('Enter');
  await question.waitFor({ timeout: TIMEOUT });
  await page.keyboard.press('Enter');
  await page.locator('#riff-list li.muted').waitFor({ timeout: TIMEOUT });
  assert.equal(wavFiles(path.join(folder, 'takes')).length, 0);

  // 5. Armed: quiet strings record nothing; the first note starts the take.
  await page.locator('#riff-arm').click();
  await textMatches('armed', captureStatus, /^Armed: play to start recording$/);
  // The span is the measurement: 1.5 s of quiet strings through the controller start no take.
  await h.peakOver(0, 1.5, 'the armed quiet strings');
  await settled(h, page, 'the armed capture\'s status');
  assert.equal(await captureStatus.textContent(), 'Armed: play to start recording');
  assert.ok(await page.locator('#riff-arm').isDisabled());
  h.send('TONE -20');
  await textMatches('armed take', captureStatus, /^Take: 1 bar, (\d+\.\d\d) s$/, ([s]) => s === 1);

  // Armed again and cancelled.
  h.send('TONE -200');
  await page.locator('#riff-arm').click();
  await textMatches('armed again', captureStatus, /^Armed: play to start recording$/);
  await page.locator('#riff-cancel').click();
  await textMatches('cancelled', captureStatus, /^Cancelled/);
  assert.ok(await page.locator('#riff-arm').isEnabled());

  // 6. Imports: no audio is refused and said so; a WAV becomes the take (two bars at 240 bpm).
  const junk = path.join(h.home, 'notes.wav');
  writeFileSync(junk, 'not a recording at all');
  await page.locator('#riff-import').setInputFiles(junk);
  await textMatches('refused', page.locator('#riff-status'), /^Riff Library: Unsupported audio format \(expected WAV, AIFF, or MP3\)$/);
  const two = path.join(h.home, 'two-bars.wav');
  writeFileSync(two, sineWav(2));
  await page.locator('#riff-import').setInputFiles(two);
  await textMatches('imported', captureStatus, /^Imported: 2 bars, (\d+\.\d\d) s$/, ([s]) => s === 2);

  // A file played through the rig, not kept as a take. The clip loops, so the output must
  // have gone quiet after the armed take's tone before it starts, or it is never heard anew.
  const clip = path.join(h.home, 'backing.wav');
  writeFileSync(clip, sineWav(3, 110));
  await quiet('quiet before the clip');
  m = lines.length;
  await page.locator('#riff-play-file').setInputFiles(clip);
  await textMatches('clip playing', page.locator('#riff-preview-status'), /^Playing backing\.wav$/);
  await heard('the clip at the output', true, m);
  await page.locator('#riff-preview-stop').click();
  await textMatches('clip stopped', page.locator('#riff-preview-status'), /^Stopped$/);

  await controlsStayInside(page, ['riff-arm', 'riff-record', 'riff-stop', 'riff-cancel', 'riff-wave', 'riff-folder-set'],
    { shot: 'riffs' });
  assert.deepEqual(pageErrors, []);
});
