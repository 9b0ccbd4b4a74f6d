// The IR cabinet's two impulses in headless Chromium against the real controller behind the
// page bridge: IR A and IR B picked from the library run in the engine's cabinet; B, the
// same decay as A but 96 samples (2 ms at 48 kHz) later and of opposite polarity, is found
// 2 ms late and inverted with a full match; "Apply" sets the cabinet's "IR B Offset" to
// -2 ms (delaying A to meet it) and "IR B Invert" on.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, impulseWav, controlsStayInside } from './e2e-harness.mjs';

const h = startHarness('ir-alignment');
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const cab = page.locator('#chain li[data-node-id="cab_0"]');
  await cab.locator('[data-node-resource-b="ir"]').waitFor({ timeout: TIMEOUT });
  assert.equal(await cab.locator('[data-role="alignment"]').count(), 0, 'alignment offered without IR B');

  // 1. Both impulses into the library, then into the cabinet's two slots.
  let m = lines.length;
  await page.locator('#library-file').setInputFiles([
    { name: 'Close.wav', mimeType: 'audio/wav', buffer: impulseWav({ alternate: false }) },
    { name: 'Far.wav', mimeType: 'audio/wav', buffer: impulseWav({ alternate: false, lead: 96, sign: -1 }) },
  ]);
  const idOf = async (name) => (await harnessLine(`${name} stored`, (l) => new RegExp(`^RESOURCES record=ir:local:${name}:\\S+ category=cab file=1$`).test(l), m))
    .match(/record=ir:(\S+)/)[1];
  const a = await idOf('Close');
  const b = await idOf('Far');
  for (const [control, id] of [['resource', a], ['resourceB', b]]) {
    await page.waitForFunction(([c, v]) => [...document.querySelectorAll(`#chain li[data-node-id="cab_0"] select[data-control="${c}"] option`)]
      .some((o) => o.value === v), [control, id], { timeout: TIMEOUT });
  }
  m = lines.length;
  await cab.locator('select[data-control="resource"]').selectOption(a);
  await harnessLine('IR A runs', (l) => l === `ENGINE resource cab_0[0]=ir:${a}`, m);
  // The pedal is drawn again when the engine's answer reaches the page: IR B is picked on
  // the pedal that shows IR A, as a player would see it (a slow machine once lost the pick).
  await page.waitForFunction(() => document.querySelector('#chain li[data-node-id="cab_0"] [data-role="resource"]')
    ?.textContent === 'Close', null, { timeout: TIMEOUT });
  m = lines.length;
  await cab.locator('select[data-control="resourceB"]').selectOption(b);
  await harnessLine('IR B runs', (l) => l === `ENGINE resource cab_0[1]=ir:${b}`, m);
  await page.waitForFunction(() => document.querySelector('#chain li[data-node-id="cab_0"] [data-role="resourceB"]')
    ?.textContent === 'Far', null, { timeout: TIMEOUT });

  // 2. B is found 2 ms late and inverted.
  const status = cab.locator('[data-role="alignment"] [data-field="status"]');
  await cab.locator('button[data-action="align-irs"]').click();
  await page.waitForFunction(() => /^IR B comes/.test(document.querySelector('#chain li[data-node-id="cab_0"] [data-role="alignment"] [data-field="status"]')
    ?.textContent ?? ''), null, { timeout: TIMEOUT });
  const text = await status.textContent();
  const found = /^IR B comes (\d+\.\d\d) ms after IR A, polarity opposite · match (\d\.\d\d)$/.exec(text);
  assert.ok(found, `alignment: "${text}"`);
  assert.ok(Math.abs(Number(found[1]) - 2) <= 0.03, `offset ${found[1]} ms`);
  assert.ok(Number(found[2]) >= 0.98, `match ${found[2]}`);
  await cab.screenshot({ path: path.join(shots, '97-ir-alignment.png') });

  // 3. Applied to the cabinet.
  m = lines.length;
  await cab.locator('button[data-action="apply-alignment"]').click();
  const offset = await harnessLine('offset set', (l) => l.startsWith('ENGINE param cab_0.slotBOffset='), m);
  assert.ok(Math.abs(Number(offset.split('=').pop()) + 2) <= 0.03, offset);
  await harnessLine('B inverted', (l) => l === 'ENGINE param cab_0.slotBPolarity=1', m);

  await controlsStayInside(page, ['chain']);
  assert.deepEqual(pageErrors, []);
});
