// Controls that cannot work in this install, in headless Chromium at 1280x800 against the
// real controller behind the page bridge: the harness plays a plug-in whose host has not
// started its audio. Recording a riff and rendering through the rig need running audio:
// their controls are disabled and say why, and a click sends nothing. Every view says audio
// is off, and what would claim to run says it does not: the tuner shows no needle, the
// metronome and a backing track say they are not heard, a recording played through the rig
// too, the signal test says why it did not run, and the mixer's input line that nothing runs.

import path from 'node:path';
import { writeFileSync } from 'node:fs';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, sineWav, pageSentSince } from './e2e-harness.mjs';

const h = startHarness('unavailable', { variables: { QUILLVANE_E2E_NO_AUDIO: '1' } });
const { lines, harnessLine } = h;
const REASON = 'No audio is running: the audio device is off or the host has not started the plug-in';

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } }));

  // 1. The full state says what is missing; each control that needs it is disabled with the reason.
  await page.waitForFunction((r) => document.getElementById('riff-record').title === r, REASON, { timeout: TIMEOUT });
  for (const id of ['riff-arm', 'riff-record', 'demo-clip-play', 'demo-clip-render', 'render-file']) {
    assert.ok(await page.locator(`#${id}`).isDisabled(), `${id} is disabled`);
  }
  assert.equal(await page.locator('#riff-arm').getAttribute('title'), REASON);
  assert.equal(await page.locator('#demo-clip-render').getAttribute('title'), REASON);
  assert.equal(await page.locator('label:has(#render-file)').getAttribute('title'), REASON);
  // Controls that need nothing missing keep their own titles.
  assert.equal(await page.locator('#riff-stop').getAttribute('title'), null);

  // 2. A click on a disabled control sends nothing (no error comes back either).
  let mark = lines.length;
  await page.locator('#riff-record').click({ force: true });
  assert.ok(!await pageSentSince(h, page, mark, 'startRiffCapture'), 'no take was asked for');
  assert.equal(await page.locator('#errors li').count(), 0, 'no error to read');
  await page.locator('#riff-record').scrollIntoViewIfNeeded();
  await page.locator('#riff-record').hover({ force: true });
  await screenshot(page, '70-no-audio-controls.png');

  // 3. Every view says so, under the view bar.
  const banner = page.locator('#audio-off-banner');
  const tab = (name) => page.getByRole('tab', { name });
  for (const view of ['Rig', 'Presets', 'Library', 'Mixer', 'Tools', 'Setup']) {
    await tab(view).click();
    assert.equal(await banner.isVisible(), true, `${view}: audio off is said`);
    assert.equal(await banner.textContent(), REASON);
  }
  const said = (id) => page.waitForFunction(([i, r]) => {
    const line = document.getElementById(i);
    return line && !line.hidden && line.textContent === r;
  }, [id, REASON], { timeout: TIMEOUT });

  // 4. The tuner, started, hears nothing: no needle, the reason instead, and the bar's tuner
  //    says no audio rather than a note.
  await tab('Tools').click();
  await page.getByRole('button', { name: 'Start tuner' }).click();
  await page.waitForFunction(() => document.getElementById('tuner-toggle').getAttribute('aria-pressed') === 'true', null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#tuner-needle').isVisible(), false, 'a needle without audio');
  await said('tuner-audio-off');
  assert.equal(await page.locator('#mini-tuner-note').textContent(), 'no audio');

  // 5. The metronome, switched on, is not heard, and says so.
  mark = lines.length;
  await page.locator('#metronome-panel').getByRole('button', { name: 'Start', exact: true }).click();
  await harnessLine('the metronome on', (l) => l.startsWith('METRONOME on=1 '), mark);
  await page.waitForFunction(() => document.getElementById('metronome-beat').textContent === 'On, not heard: no audio is running',
    null, { timeout: TIMEOUT });
  await said('metronome-audio-off');

  // 6. A backing track set playing waits for audio, and says so.
  const track = path.join(h.home, 'backing-track.wav');
  writeFileSync(track, sineWav(10, 220));
  await page.locator('#practice-file').setInputFiles(track);
  await page.locator('#practice-title', { hasText: 'backing-track.wav' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#practice-panel').getByRole('button', { name: 'Play', exact: true }).click();
  await page.waitForFunction(() => document.getElementById('practice-position').dataset.state === 'playing', null, { timeout: TIMEOUT });
  assert.match(await page.locator('#practice-position').textContent(), /^Waiting for audio \d:\d\d\.\d \/ 0:10\.0$/);
  await said('practice-audio-off');

  // 7. A recording played through the rig is not heard either.
  await page.locator('#riff-play-file').setInputFiles(track);
  await page.waitForFunction(() => document.getElementById('riff-preview-status').textContent === 'Not heard: no audio is running',
    null, { timeout: TIMEOUT });
  await said('riffs-audio-off');
  await screenshot(page, '71-no-audio-tools.png');

  // 8. The signal test says why it did not run, at once, and asks nothing of the engine.
  await tab('Rig').click();
  mark = lines.length;
  await page.getByRole('button', { name: 'Test signal path' }).click();
  assert.equal(await page.locator('#signal-test-result').textContent(), `Not tested: ${REASON}`);
  await screenshot(page, '72-no-audio-rig.png');

  // 9. The mixer's input line says nothing runs.
  await tab('Mixer').click();
  await page.waitForFunction((r) => document.getElementById('global-input-status').textContent === `Not running: ${r}`, REASON,
    { timeout: TIMEOUT });
  await said('mixer-audio-off');
  await screenshot(page, '73-no-audio-mixer.png');
  assert.ok(!lines.slice(mark).includes('PAGE runSignalPathTest'), 'a signal test was asked for without audio');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: unavailable-control screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '79-unavailable-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
