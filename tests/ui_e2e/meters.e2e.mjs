// The levels and load panel in headless Chromium against the real controller behind the page
// bridge, with a 1 kHz sine at -12 dBFS in the left input only (a guitar in input 1) and one
// preset in the mixer that passes it at the centre of the pan (constant power: 0.7071 a side).
// The input and selected-input meters read -12 dB and the output -15 dB; the output loudness
// reads -15 LUFS (a full-scale 1 kHz sine in both channels is 0 LUFS by the loudness
// standard's own calibration); input 2 selected, the selected input and the output go
// silent; the input trim moves the output and not the input meters; a clipping output is
// flagged; the engine's load is shown; and the MIDI monitor lists what arrives while it is on.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, setSlider, controlsStayInside,
  peakNear as meterPeakNear, settled } from './e2e-harness.mjs';

const h = startHarness('meters', { variables: { QUILLVANE_E2E_TONE_DB: '-12' } });
const midi = (status, data1, data2) => h.harness.stdin.write(`MIDI ${status} ${data1} ${data2}\n`);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const peakNear = (id, want, within) => meterPeakNear(page, id, want, within);

  // 1. One preset in the mixer: the new one the session started with goes.
  const rows = page.locator('#mixer-rows tr[data-preset-id]');
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr[data-preset-id]').length === 2, null,
    { timeout: TIMEOUT });
  const other = rows.filter({ hasNotText: 'Clean Caf' });
  await other.locator('button').last().click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr[data-preset-id]').length === 1, null,
    { timeout: TIMEOUT });

  // A gain stage in the preset that plays: the pedalboard shows its peak beside it.
  await page.waitForFunction(() => [...document.querySelectorAll('#add-node-type option')].some((o) => o.textContent === 'Gain'),
    null, { timeout: TIMEOUT });
  const gainType = await page.$eval('#add-node-type', (s) => [...s.options].find((o) => o.textContent === 'Gain').value);
  await page.locator('#add-node-type').selectOption(gainType);
  await page.locator('#add-node button[type="submit"]').click();
  await page.waitForFunction(() => /^ -12\.\d dB$/.test(document.querySelector('#chain li[data-node-id] > [data-role="level"]')
    ?.textContent ?? ''), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`node level: ${JSON.stringify(await page.locator('#chain [data-role="level"]').allTextContents())} (${e.message})`);
  });

  // Its input's spectrum is loudest at the tone.
  await page.waitForFunction(() => [...document.querySelectorAll('#spectrum-node option')].some((o) => o.textContent === 'Gain'),
    null, { timeout: TIMEOUT });
  await page.locator('#spectrum-node').selectOption({ label: 'Gain' });
  await page.waitForFunction(() => {
    const m = /^Loudest near (\d+\.\d) kHz$/.exec(document.getElementById('spectrum-peak').textContent);
    return m && Number(m[1]) >= 0.9 && Number(m[1]) <= 1.1;
  }, null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`spectrum: "${await page.locator('#spectrum-peak').textContent()}" (${e.message})`);
  });

  // 2. The tone's peak on the way in and on the way out.
  await peakNear('meter-input', -12);
  await peakNear('meter-selected', -12);
  await peakNear('meter-output', -15);

  // 3. Loudness of the output: -15 LUFS momentary (the integrated figure began with the
  // watch, before the second preset went).
  await page.waitForFunction(() => {
    const m = /momentary (-?\d+\.\d) LUFS .* integrated (-?\d+\.\d) LUFS$/.exec(document.getElementById('meter-loudness').textContent);
    return m && Math.abs(Number(m[1]) + 15.05) <= 0.3;
  }, null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`loudness: "${await page.locator('#meter-loudness').textContent()}" (${e.message})`);
  });

  // 4. The engine's load and latency.
  await page.waitForFunction(() => /^DSP load \d+\.\d % \(peak \d+\.\d %\) · latency \d+ samples \(\d+\.\d ms\)$/
    .test(document.getElementById('meter-load').textContent), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`load: "${await page.locator('#meter-load').textContent()}" (${e.message})`);
  });

  // 5. Input 2 holds nothing: the selected input and the output go silent; back on input 1.
  await page.locator('#global-input-mode').selectOption('mono2');
  await page.waitForFunction(() => /^peak −∞ dB/.test(document.getElementById('meter-selected-text').textContent) &&
    /^peak −∞ dB/.test(document.getElementById('meter-output-text').textContent), null, { timeout: TIMEOUT });
  await peakNear('meter-input', -12);
  await page.locator('#global-input-mode').selectOption('mono1');
  await peakNear('meter-output', -15);

  // 5a. Input calibration: the loudest playing (the tone, -12 dBFS) is measured and brought
  // to the -6 dBFS target by a profile of +6 dB, which the engine applies before the
  // selected-input meter; "None" plays the input as it comes again.
  await page.locator('#calibration-target').fill('-6');
  await page.locator('#calibration-measure').click();
  await page.waitForFunction(() => /^Input gain set to \+6\.0 dB \(peak -12\.\d dBFS\)/
    .test(document.getElementById('calibration-status').textContent), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`calibration: "${await page.locator('#calibration-status').textContent()}" (${e.message})`);
  });
  await peakNear('meter-selected', -6);
  await peakNear('meter-input', -12);
  await page.waitForFunction(() => document.getElementById('calibration-profile').selectedOptions[0]?.textContent
    .startsWith('+6.0 dB'), null, { timeout: TIMEOUT });
  await page.locator('#calibration-profile').selectOption('');
  await peakNear('meter-selected', -12);
  // Nothing on input 2: the measurement changes nothing and says why.
  await page.locator('#global-input-mode').selectOption('mono2');
  await page.locator('#calibration-measure').click();
  await page.waitForFunction(() => document.getElementById('calibration-status').textContent ===
    'No signal on the selected input: nothing was changed', null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#calibration-profile option').count(), 2, 'a profile was stored from silence');
  await page.locator('#global-input-mode').selectOption('mono1');
  await peakNear('meter-output', -15);

  // 6. The input trim acts after the input meters.
  await setSlider(page.locator('#global-input-trim'), -6);
  await peakNear('meter-output', -21);
  await peakNear('meter-selected', -12);
  assert.ok(await page.locator('#meter-output-clip').isHidden());

  // 7. An output 5 dB over full scale is flagged.
  await setSlider(page.locator('#global-input-trim'), 0);
  await peakNear('meter-output', -15);
  await setSlider(page.locator('#global-output-trim'), 20);
  await page.locator('#meter-output-clip').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.ok(await page.locator('#meter-input-clip').isHidden());
  await screenshot(page, '70-meters.png');
  await page.locator('#meters-panel').screenshot({ path: path.join(shots, '71-meters-panel.png') });

  // 8. The MIDI monitor lists what arrives while it is on, newest first.
  // The switch reaches the native side before the controller plays.
  let m = h.lines.length;
  await page.locator('#midi-monitor').check();
  await h.harnessLine('monitor on', (l) => l === 'PAGE setMidiLogEnabled', m);
  midi('90', '3c', '64');
  midi('b2', '07', '40');
  await page.waitForFunction(() => JSON.stringify([...document.querySelectorAll('#midi-monitor-list li')].map((li) => li.textContent))
    === JSON.stringify(['CC · ch 3 · 7 64', 'NoteOn · ch 1 · 60 100']), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`monitor: ${JSON.stringify(await page.locator('#midi-monitor-list li').allTextContents())} (${e.message})`);
  });
  m = h.lines.length;
  await page.locator('#midi-monitor').uncheck();
  await h.harnessLine('monitor off', (l) => l === 'PAGE setMidiLogEnabled', m);
  midi('90', '3e', '64');
  // The note has passed the engine (a tenth of a second of audio after it was queued) and what
  // the controller sends for it has reached the page.
  await h.caughtUp('the note queued');
  await h.peakOver(0, 0.1, 'the note after the monitor went off');
  await settled(h, page, 'the note after the monitor went off');
  assert.equal(await page.locator('#midi-monitor-list li').count(), 2, 'the monitor kept listing after it was switched off');
  await controlsStayInside(page, ['meters-panel']);

  // 9. A diagnostics snapshot for support holds the page's part and the native side's.
  await page.locator('#debug-snapshot').click();
  await page.waitForFunction(() => document.getElementById('debug-snapshot-status').textContent.startsWith('Snapshot saved: '),
    null, { timeout: TIMEOUT });
  const file = (await page.locator('#debug-snapshot-status').textContent()).slice('Snapshot saved: '.length);
  assert.ok(file.startsWith(h.home) && file.endsWith('/logs/debug-state.json'), `the snapshot is in the user's logs: ${file}`);
  const snapshot = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(snapshot.source, 'manual');
  assert.match(JSON.stringify(snapshot.ui), /HeadlessChrome/, 'the page reported its own state');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: meters');
}, { onFailure: () => console.error('page errors:', pageErrors) });
