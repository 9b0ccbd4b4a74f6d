// Controls that cannot work in this install, in headless Chromium at 1280x800 against the
// real controller behind the page bridge: the harness plays a plug-in whose host has not
// started its audio. Recording a riff and rendering through the rig need running audio:
// their controls are disabled and say why, and a click sends nothing.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot } from './e2e-harness.mjs';

const h = startHarness('unavailable', { variables: { QUILLVANE_E2E_NO_AUDIO: '1' } });
const { lines } = h;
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
  const mark = lines.length;
  await page.locator('#riff-record').click({ force: true });
  await page.waitForTimeout(300);
  assert.ok(!lines.slice(mark).some((l) => l === 'PAGE startRiffCapture'), 'no take was asked for');
  assert.equal(await page.locator('#errors li').count(), 0, 'no error to read');
  await page.locator('#riff-record').scrollIntoViewIfNeeded();
  await page.locator('#riff-record').hover({ force: true });
  await screenshot(page, '70-no-audio-controls.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: unavailable-control screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '79-unavailable-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
