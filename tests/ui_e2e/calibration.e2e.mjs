// Input calibration on a quiet interface, in headless Chromium against the real controller
// behind the page bridge, with a 1 kHz sine at -40 dBFS in input 1. Bringing its peak to
// -6 dBFS would take +34 dB; the engine applies at most +24 dB, so the profile stores +24 and
// the page says the peak reaches -16 dBFS, not the target. A page reloaded while it measures
// leaves the profile applying, not the raw input.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, peakNear as meterPeakNear } from './e2e-harness.mjs';

const h = startHarness('calibration', { variables: { QUILLVANE_E2E_TONE_DB: '-40' } });

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const peakNear = (id, want, within) => meterPeakNear(page, id, want, within);
  const status = () => page.locator('#calibration-status').textContent();

  await peakNear('meter-selected', -40);

  // 1. The target is out of reach: the most the engine gives, said as such.
  await page.locator('#calibration-target').fill('-6');
  await page.locator('#calibration-measure').click();
  await page.waitForFunction(() => /^Input gain set to \+24\.0 dB \(peak -40\.\d dBFS\), the most there is: the peak reaches -16\.\d dBFS, not -6\.0$/
    .test(document.getElementById('calibration-status').textContent), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`calibration: "${await status()}" (${e.message})`);
  });
  assert.equal(await page.locator('#calibration-status').getAttribute('role'), 'alert');
  await peakNear('meter-selected', -16);
  await page.waitForFunction(() => document.getElementById('calibration-profile').selectedOptions[0]?.textContent
    .startsWith('+24.0 dB'), null, { timeout: TIMEOUT });

  // 2. A reload cuts a measurement short: the input is measured raw meanwhile, and the
  // profile applies again once the page is back.
  await page.locator('#calibration-measure').click();
  await page.waitForFunction(() => document.getElementById('calibration-status').textContent.startsWith('Play your loudest'),
    null, { timeout: TIMEOUT });
  await peakNear('meter-selected', -40);
  const mark = h.lines.length;
  await page.reload();
  await h.harnessLine('page ready again', (l) => l === 'PAGE uiReady', mark);
  await peakNear('meter-selected', -16);
  await page.waitForFunction(() => document.getElementById('calibration-profile').selectedOptions[0]?.textContent
    .startsWith('+24.0 dB'), null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#calibration-profile option').count(), 2, 'the cut measurement stored a profile');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: calibration');
}, { onFailure: () => console.error('page errors:', pageErrors) });
