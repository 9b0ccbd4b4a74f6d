// The output limiter and its ceiling beside it, in headless Chromium at 1280x800 against the
// real controller: a full-scale tone pushed 12 dB over full scale by the output trim; the
// switch turned on holds it under the default ceiling, the ceiling knob turned down holds it
// under the new one, the switch off lets it out again. Each step is checked on what the
// engine runs (the harness's limiter report) and on the output peak it measures, and the
// ceiling shows dimmed while the limiter is off. A new page shows both as the engine has them.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, setSlider, loudestOutputPeak, textMatches,
  controlsStayInside } from './e2e-harness.mjs';

const h = startHarness('output-limiter', { variables: { QUILLVANE_E2E_TONE_DB: '0', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { lines, harnessLine } = h;
const limiter = (what, on, ceiling, m) =>
  harnessLine(what, (l) => l === `GLOBAL limiter on=${on} ceiling=${ceiling}`, m);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const dimmed = (locator) => locator.evaluate((e) => e.classList.contains('inactive') && Number(getComputedStyle(e).opacity) < 1);

  // 1. Off at first: the ceiling beside the switch shows the default, dimmed; the tone
  // pushed over full scale comes out over it.
  const ceilingParam = page.locator('#global-limiter-ceiling-param');
  await limiter('limiter off', 0, -1, 0);
  await textMatches('default ceiling shown', page.locator('#global-limiter-ceiling-value'), /^-1\.0 dBFS$/);
  assert.equal(await page.locator('#global-limiter').isChecked(), false);
  assert.ok(await dimmed(ceilingParam), 'the ceiling is not marked as idle while the limiter is off');
  let m = lines.length;
  await setSlider(page.locator('#global-output-trim'), 12);
  await harnessLine('output trim', (l) => l.startsWith('GLOBAL io ') && / output=12 /.test(l), m);
  const open = await loudestOutputPeak(lines, 'limiter off');
  assert.ok(open > 3, `without the limiter the peak is ${open} dBFS`);

  // 2. The switch on: the engine holds the default ceiling, and the ceiling is no longer dimmed.
  m = lines.length;
  await page.locator('#global-limiter').check();
  await limiter('limiter on', 1, -1, m);
  assert.equal(await dimmed(ceilingParam), false, 'the ceiling stays dimmed with the limiter on');
  const held = await loudestOutputPeak(lines, 'limiter on');
  assert.ok(held <= -1 + 0.5 && held > -3, `the limiter at -1 dBFS lets out ${held} dBFS`);

  // 3. The ceiling knob down to -4 dBFS: the engine takes it and the peak follows.
  m = lines.length;
  await setSlider(page.locator('#global-limiter-ceiling'), -4);
  await limiter('ceiling -4', 1, -4, m);
  await textMatches('ceiling shown', page.locator('#global-limiter-ceiling-value'), /^-4\.0 dBFS$/);
  const lower = await loudestOutputPeak(lines, 'ceiling -4');
  assert.ok(lower <= -4 + 0.5 && lower > -6, `the limiter at -4 dBFS lets out ${lower} dBFS`);
  await controlsStayInside(page, ['global-panel']);
  await page.locator('#global-panel').screenshot({ path: path.join(shots, '62-output-limiter.png') });

  // 4. The switch off: the ceiling is kept but idle, and the tone is out over it again.
  m = lines.length;
  await page.locator('#global-limiter').uncheck();
  await limiter('limiter off again', 0, -4, m);
  assert.ok(await dimmed(ceilingParam), 'the ceiling is not marked as idle after the limiter went off');
  const again = await loudestOutputPeak(lines, 'limiter off again');
  assert.ok(again > 3, `with the limiter off again the peak is ${again} dBFS`);

  // 5. A new page shows the switch and the ceiling the engine has.
  m = lines.length;
  await page.locator('#global-limiter').check();
  await limiter('limiter on for the new page', 1, -4, m);
  await page.close();
  page = await opened.openPage();
  await page.waitForFunction(() => document.getElementById('global-limiter').checked &&
    document.getElementById('global-limiter-ceiling').value === '-4' &&
    document.getElementById('global-limiter-ceiling-value').textContent === '-4.0 dBFS', null, { timeout: TIMEOUT });
  assert.equal(await dimmed(page.locator('#global-limiter-ceiling-param')), false);

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: output limiter');
}, { onFailure: () => console.error('page errors:', pageErrors) });
