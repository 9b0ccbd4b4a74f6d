// Setup's signal diagnostics (Advanced) in headless Chromium at 1280x800 against the real
// controller behind the page bridge, with a 1 kHz sine at -12 dBFS in the left input: reading
// them sends "getSignalDiagnostics" and shows the engine's probe list and the last block's
// input peak; reapplying the analyzer taps sends "setSignalDiagnosticsEnabled" and shows the
// full probe list the engine sends again, under a newer number.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside } from './e2e-harness.mjs';

const h = startHarness('signal-diagnostics', { variables: { QUILLVANE_E2E_TONE_DB: '-12' } });
const { lines, harnessLine } = h;

const listNumber = (text) => {
  const m = /probe list (\d+): (\d+) nodes?, (\d+) with an analyzer/.exec(text);
  return m ? { seq: Number(m[1]), nodes: Number(m[2]), analyzers: Number(m[3]) } : null;
};

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const status = page.locator('#signal-diagnostics-status');

  // 1. Read: the request goes out and the probe list and levels come back into the section.
  let m = lines.length;
  await page.locator('#view-tabs [data-view="setup"]').click();
  await page.locator('#setup-advanced > summary').click();
  await page.locator('#signal-diagnostics-read').click();
  await harnessLine('read sent', (l) => l === 'PAGE getSignalDiagnostics', m);
  assert.equal(await page.locator('#view-tabs [aria-selected="true"]').getAttribute('data-view'), 'setup');
  assert.ok(await page.locator('#setup-advanced').evaluate((d) => d.open), 'the Advanced section opened');
  await page.waitForFunction(() => /^Read · probe list \d+: \d+ nodes?, \d+ with an analyzer · /
    .test(document.getElementById('signal-diagnostics-status').textContent), null, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`status: "${await status.textContent()}" (${e.message})`); });
  const first = listNumber(await status.textContent());
  assert.ok(first.nodes >= 1, 'the engine reports its nodes');
  assert.equal(await page.locator('#signal-diagnostics-nodes li').count(), first.nodes);
  await page.waitForFunction(() => /^Last block: input peak -12\.\d dB · output peak /
    .test(document.getElementById('signal-diagnostics-levels').textContent), null, { timeout: TIMEOUT })
    .catch(async (e) => {
      throw new Error(`levels: "${await page.locator('#signal-diagnostics-levels').textContent()}" (${e.message})`);
    });

  // 2. Reapply the taps: no direct answer, the next tick brings the whole list again.
  m = lines.length;
  await page.locator('#signal-diagnostics-taps').click();
  await harnessLine('taps sent', (l) => l === 'PAGE setSignalDiagnosticsEnabled', m);
  await page.waitForFunction(() => /^Analyzer taps reapplied · probe list \d+: /
    .test(document.getElementById('signal-diagnostics-status').textContent), null, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`status: "${await status.textContent()}" (${e.message})`); });
  const again = listNumber(await status.textContent());
  assert.ok(again.seq > first.seq, `a newer probe list (${first.seq} then ${again.seq})`);
  assert.equal(again.nodes, first.nodes, 'the same nodes');

  await controlsStayInside(page, ['settings-panel'], { widths: [1280] });
  await screenshot(page, '95-signal-diagnostics.png');
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
}, { onFailure: () => console.error('page errors:', pageErrors) });
