// Readings inside pedalboard nodes, in headless Chromium against the real controller behind
// the page bridge, with a 1 kHz sine at -12 dBFS in the left input (a guitar in input 1).
// A signal analyzer node shows the tone's level by independent references: a peak of
// 10^(-12/20) = 25.1 % of full scale and an RMS of 1/sqrt(2) of that; dBV 2.2 dB below dBu
// (0 dBV = 1 V, 0 dBu = 0.7746 V) and volts to match; -12 LUFS momentary (a full-scale
// 1 kHz sine in both channels is 0 LUFS by the loudness standard's own calibration); its
// spectrum loudest at 1 kHz. A spatial node shows where it places the sound: at an azimuth
// of 90 degrees its time difference between the ears is Woodworth's for an 8.75 cm head,
// (r / c)(theta + sin theta) = 656 us at c = 343 m/s; set moving, its azimuth changes; and
// both readouts go with their nodes.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, setSlider, controlsStayInside, addNodeNamed,
  textMatches
} from './e2e-harness.mjs';

const h = startHarness('readouts', { variables: { QUILLVANE_E2E_TONE_DB: '-12' } });

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;

  const near = (v, want, within) => Math.abs(v - want) <= within;

  // 1. A signal analyzer in the preset that plays.
  const analyzer = await addNodeNamed(page, 'Signal Analyzer');
  const reading = (name) => analyzer.locator(`[data-role="analysis"] [data-field="${name}"]`);
  await textMatches('level', reading('level'), /^Peak (\d+\.\d) % · RMS (\d+\.\d) %$/,
    ([peak, rms]) => near(peak, 25.1, 0.3) && near(rms, 25.12 / Math.SQRT2, 0.3));
  const [dbu, dbv, volts] = await textMatches('volts', reading('volts'),
    /^([+-]?\d+\.\d) dBu · ([+-]?\d+\.\d) dBV · (\d+\.\d{3}) V$/, () => true);
  assert.ok(near(dbu - dbv, 2.2, 0.15), `dBu ${dbu} against dBV ${dbv}`);
  assert.ok(near(volts, 0.7746 * 10 ** (dbu / 20), 0.01 * volts + 0.002), `${volts} V against ${dbu} dBu`);
  await textMatches('loudness', reading('loudness'), /^Momentary (-?\d+\.\d) · short-term (-?\d+\.\d) · integrated \S+ LUFS$/,
    ([momentary, shortTerm]) => near(momentary, -12, 0.3) && near(shortTerm, -12, 0.3));
  await textMatches('spectrum', reading('peak'), /^Loudest near (\d+\.\d) kHz$/, ([khz]) => khz >= 0.9 && khz <= 1.1);
  assert.equal(await reading('channels').textContent(), 'Two channels, the same signal');

  // The readings stay with the node when the pedalboard is drawn anew.
  const spatial = await addNodeNamed(page, 'Spatial 3D');
  assert.equal(await analyzer.locator('[data-role="analysis"]').count(), 1);

  // 2. The spatial node, still, at 90 degrees to the right.
  const place = (name) => spatial.locator(`[data-role="position"] [data-field="${name}"]`);
  await setSlider(spatial.locator('input[data-param="azimuth"]'), 90);
  await textMatches('place', place('place'), /^Azimuth ([+-]?\d+\.\d)° · elevation ([+-]?\d+\.\d)° · (\d+\.\d\d) m$/,
    ([azimuth, elevation, distance]) => near(azimuth, 90, 0.2) && near(elevation, 0, 0.05) && near(distance, 1.5, 0.01));
  await textMatches('ears', place('ears'), /^Between the ears: ([+-]?\d+) µs · ([+-]?\d+\.\d) dB$/,
    ([itd, ild]) => near(itd, 0.0875 / 343 * (Math.PI / 2 + 1) * 1e6, 2) && ild > 0);
  assert.equal(await place('motion').textContent(), 'Still');
  await page.locator('#chain').screenshot({ path: path.join(shots, '80-node-readouts.png') });

  // 3. Moving: its path takes the azimuth along.
  await spatial.locator('select[data-param="motionMode"]').selectOption({ label: 'Orbit' });
  await textMatches('motion', place('motion'), /^Moving at (\d+\.\d\d) Hz$/, ([hz]) => near(hz, 0.06, 0.005));
  const [first] = await textMatches('place', place('place'), /^Azimuth ([+-]?\d+\.\d)°/, () => true);
  await textMatches('place moves', place('place'), /^Azimuth ([+-]?\d+\.\d)°/, ([azimuth]) => Math.abs(azimuth - first) >= 1);

  // 4. Each readout goes with its node.
  await controlsStayInside(page, ['chain']);
  await spatial.locator('button[data-action="remove"]').click();
  await page.locator('#chain [data-role="position"]').waitFor({ state: 'detached', timeout: TIMEOUT });
  await analyzer.locator('button[data-action="remove"]').click();
  await page.locator('#chain [data-role="analysis"]').waitFor({ state: 'detached', timeout: TIMEOUT });
  assert.deepEqual(pageErrors, []);
});
