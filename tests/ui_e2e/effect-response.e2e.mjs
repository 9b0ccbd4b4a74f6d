// Effect responses in headless Chromium against the real controller behind the page bridge:
// a simple cabinet on the pedalboard draws its response, which follows its parameters; saved
// as an IR it joins the library as a cabinet impulse that the IR cabinet then plays, and a
// cabinet set otherwise matched to it finds the model that made it again; the
// global pickup match shows its response with its readouts; and a type without a fixed
// response (the reverb) offers no such view.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, addNodeNamed, settled} from './e2e-harness.mjs';

const h = startHarness('effect-response');
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;

  const picture = (box) => box.locator('canvas').evaluate((c) => c.toDataURL());

  // 1. The simple cabinet draws its response.
  const cab = await addNodeNamed(page, 'Simple Cabinet');
  const response = cab.locator('[data-role="response"]');
  // The new cabinet's own readout: another node's could be drawn while this one is still blank.
  await response.locator('[data-field="peak"]').filter({ hasText: /^Loudest -?\d+\.\d dB near \d/ }).waitFor({ timeout: TIMEOUT });
  const first = await picture(response);
  await response.screenshot({ path: path.join(shots, '96-cab-response.png') });

  // Another cabinet, another curve.
  const cabinet = cab.locator('select[data-param="cabinet"]');
  const options = await cabinet.locator('option').evaluateAll((o) => o.map((x) => x.value));
  await cabinet.selectOption(options[options.length - 1]);
  // Redrawn from the state that has the new model (the view saves what it was drawn with).
  const cabId = await cab.getAttribute('data-node-id');
  await page.waitForFunction(([id, v, before]) => {
    const node = document.querySelector(`#chain li[data-node-id="${id}"]`);
    const c = node?.querySelector('[data-role="response"] canvas');
    return node.querySelector('select[data-param="cabinet"]')?.value === v && c && c.toDataURL() !== before
      && /^Loudest/.test(node.querySelector('[data-role="response"] [data-field="peak"]')?.textContent ?? '');
  }, [cabId, options[options.length - 1], first], { timeout: TIMEOUT });

  // 2. Saved as an IR: a cabinet impulse in the library, which the IR cabinet then plays.
  let m = lines.length;
  await response.locator('button[data-action="export-ir"]').click();
  await page.waitForFunction(() => document.querySelector('#chain [data-role="response"] [data-field="export"]')?.textContent ===
    'Saved as “Simple Cabinet IR” in the library (impulse responses)', null, { timeout: TIMEOUT });
  const stored = await harnessLine('exported impulse stored', (l) => /^RESOURCES record=ir:\S+ category=cab file=1$/.test(l), m);
  const irId = stored.match(/record=ir:(\S+)/)[1];
  await harnessLine('its texts', (l) => l.startsWith(`RESOURCES text=ir:${irId} tags=exported description=Exported from Simple Cabinet|name=Simple Cabinet IR`), m);
  const irCab = page.locator('#chain li[data-node-id="cab_0"]');
  await page.waitForFunction((id) => [...document.querySelectorAll('#chain li[data-node-id="cab_0"] select[data-control="resource"] option')]
    .some((o) => o.value === id), irId, { timeout: TIMEOUT });
  m = lines.length;
  await irCab.locator('select[data-control="resource"]').selectOption(irId);
  await harnessLine('the IR cabinet plays it', (l) => l === `ENGINE resource cab_0[0]=ir:${irId}`, m);
  // A second save takes a name of its own.
  await page.locator('#chain [data-role="response"] button[data-action="export-ir"]').click();
  await page.waitForFunction(() => document.querySelector('#chain [data-role="response"] [data-field="export"]')?.textContent ===
    'Saved as “Simple Cabinet IR 2” in the library (impulse responses)', null, { timeout: TIMEOUT });

  // The cabinet set back to the first model, then matched to the impulse it made: the fit
  // finds the model and microphone that made it and sets them.
  m = lines.length;
  await cab.locator('select[data-param="cabinet"]').selectOption(options[0]);
  await harnessLine('cabinet back to the first', (l) => l === `ENGINE param ${cabId}.cabinet=${options[0]}`, m);
  await page.waitForFunction((id) => [...document.querySelectorAll('#chain select[data-control="cab-match"] option')]
    .some((o) => o.value === id), irId, { timeout: TIMEOUT });
  // The pedalboard is drawn anew once the page has the new state; a pick in the list it
  // replaces would be lost.
  await page.waitForFunction(([id, v]) => document.querySelector(`#chain li[data-node-id="${id}"] select[data-param="cabinet"]`)
    ?.value === v, [cabId, options[0]], { timeout: TIMEOUT });
  await settled(h, page, 'the state the cabinet change brings back');
  m = lines.length;
  await cab.locator('select[data-control="cab-match"]').selectOption(irId);
  await page.waitForFunction(() => /^Set to 4x10 Open, Dynamic · off by \d+\.\d\d dB$/.test(document.querySelector(
    '#chain [data-role="cab-match"] [data-field="status"]')?.textContent ?? ''), null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`match: "${await cab.locator('[data-role="cab-match"] [data-field="status"]').textContent()}" (${e.message})`);
  });
  await harnessLine('the matched model runs', (l) => l === `ENGINE param ${cabId}.cabinet=${options[options.length - 1]}`, m);

  // 3. The global pickup match shows its response and readouts.
  const pickup = page.locator('#global-nodes details[data-global-node="global_pickup"]');
  if (!(await pickup.evaluate((d) => d.open))) await pickup.locator('summary').click();
  await pickup.locator('[data-role="response"] [data-field="peak"]').filter({ hasText: /^Loudest/ }).waitFor({ timeout: TIMEOUT });

  // 4. A reverb has no fixed response: no view.
  const reverb = await addNodeNamed(page, 'Room Reverb');
  await settled(h, page, 'the reverb added');
  assert.equal(await reverb.locator('[data-role="response"]').count(), 0);

  await controlsStayInside(page, ['chain', 'global-panel']);
  assert.deepEqual(pageErrors, []);
});
