// The global chain panel in headless Chromium against the real controller behind the page
// bridge: the input mode (the guitar on input 2, then stereo), the input and output trims,
// the output limiter, and the global gate, transpose and doubler, each checked on what the
// mixer holds (the harness's report), then shown again by a new page.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, setSlider, controlsStayInside, textMatches
} from './e2e-harness.mjs';

const h = startHarness('global-chain');
const { lines, harnessLine } = h;
const global = (what, test, m) => harnessLine(what, (l) => l.startsWith('GLOBAL ') && test(l), m);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const status = (pattern) => page.waitForFunction((p) => new RegExp(p).test(document.getElementById('global-input-status').textContent),
    pattern, { timeout: TIMEOUT });
  const node = (id) => page.locator(`#global-nodes details[data-global-node="${id}"]`);
  const open = async (id) => {
    if (!(await node(id).evaluate((d) => d.open))) await node(id).locator('summary').click();
  };

  // 1. The input mode as the mixer runs it; the guitar moves to input 2, then stereo.
  await page.waitForFunction(() => document.getElementById('global-input-mode').value === 'mono1', null, { timeout: TIMEOUT });
  await status('^Running mono · 2 in, 2 out$');
  let m = lines.length;
  await page.locator('#global-input-mode').selectOption('mono2');
  await global('input 2', (l) => l.startsWith('GLOBAL io ') && l.endsWith(' mode=mono2'), m);
  m = lines.length;
  await page.locator('#global-input-mode').selectOption('stereo');
  await global('stereo', (l) => l.startsWith('GLOBAL io ') && l.endsWith(' mode=stereo'), m);
  await status('^Running stereo');

  // 2. Trims and the limiter.
  m = lines.length;
  await setSlider(page.locator('#global-input-trim'), -6);
  await global('input trim', (l) => l.startsWith('GLOBAL io input=-6 '), m);
  m = lines.length;
  await setSlider(page.locator('#global-output-trim'), 3);
  await global('output trim', (l) => / output=3 /.test(l), m);
  // The chain the input trim asked for may still arrive, showing the output trim of then,
  // before the one the output trim asked for.
  await textMatches('output trim shown', page.locator('#global-output-trim-value'), /^3\.0 dB$/);
  m = lines.length;
  await page.locator('#global-limiter').check();
  await global('limiter on', (l) => l.startsWith('GLOBAL io ') && l.includes(' limiter=1 '), m);

  // 3. The gate: on, with its threshold near the bottom of its range.
  await open('global_gate');
  m = lines.length;
  await node('global_gate').locator('input[data-control="enabled"]').check();
  await global('gate on', (l) => l.startsWith('GLOBAL node=global_gate on=1'), m);
  const threshold = node('global_gate').locator('input[data-param="threshold"]');
  const low = Number(await threshold.getAttribute('min')) + 10;
  m = lines.length;
  await setSlider(threshold, low);
  await global('gate threshold', (l) => l.startsWith('GLOBAL node=global_gate on=1') && l.includes(` threshold=${low}`), m);

  // 4. Transpose: three semitones up switches it on.
  await open('global_transpose');
  m = lines.length;
  await setSlider(node('global_transpose').locator('input[data-param="semitones"]'), 3);
  await global('transpose', (l) => l === 'GLOBAL node=global_transpose on=1 semitones=3', m);

  // 5. The doubler: on, 20 ms.
  await open('global_doubler');
  m = lines.length;
  await node('global_doubler').locator('input[data-control="enabled"]').check();
  await global('doubler on', (l) => l.startsWith('GLOBAL node=global_doubler on=1'), m);
  m = lines.length;
  await setSlider(node('global_doubler').locator('input[data-param="time"]'), 20);
  await global('doubler time', (l) => l.startsWith('GLOBAL node=global_doubler on=1') && l.includes(' time=20'), m);
  await controlsStayInside(page, ['global-panel']);
  await screenshot(page, '60-global-chain.png');
  await page.locator('#global-panel').screenshot({ path: path.join(shots, '61-global-panel.png') });

  // 6. A new page shows what the mixer holds.
  await page.close();
  page = await opened.openPage();
  await page.waitForFunction(() => document.getElementById('global-input-mode').value === 'stereo' &&
    document.getElementById('global-input-trim').value === '-6' && document.getElementById('global-limiter').checked,
  null, { timeout: TIMEOUT });
  await page.locator('#global-nodes details[data-global-node="global_gate"] input[data-control="enabled"]:checked')
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#global-nodes details[data-global-node="global_gate"] input[data-param="threshold"]')
    .inputValue(), String(low));

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: global chain');
}, { onFailure: () => console.error('page errors:', pageErrors) });
