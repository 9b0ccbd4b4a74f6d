// Two board effects in headless Chromium against the real controller behind the page bridge:
// a Convolution Reverb added from the board waits for an impulse (the engine's node is not
// ready and passes audio through), takes one from the library and another from the native
// chooser (answered by the harness), and the engine's node is ready with each; a Graphic
// Equalizer's "Profile" choice puts the whole band layout into the engine and the page.

import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside, impulseWav,
  addNodeNamed } from './e2e-harness.mjs';

// Waits until `ok` holds; fails saying `what` (and what `detail` gives) when it never does.
async function settles(page, ok, what, detail = () => '') {
  for (const deadline = Date.now() + TIMEOUT; !ok() && Date.now() < deadline;) await page.waitForTimeout(100);
  assert.ok(ok(), `${what} ${JSON.stringify(detail())}`);
}

const h = startHarness('reverb-eq');
const { harness, home, lines, harnessLine } = h;

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  await page.locator('#chain li[data-node-id="cab_0"]').waitFor({ timeout: TIMEOUT });

  // 1. A reverb from the board offers one impulse slot: the cabinet's list and chooser.
  let mark = lines.length;
  const reverb = await addNodeNamed(page, 'Convolution Reverb');
  const reverbId = await reverb.getAttribute('data-node-id');
  await harnessLine('the new reverb waits for an impulse', (l) => l === `ENGINE ready ${reverbId}=0`, mark);
  await reverb.locator('[data-node-resource="ir"]').waitFor({ timeout: TIMEOUT });
  assert.equal(await reverb.locator('[data-node-resource-b]').count(), 0, 'the reverb has no IR B');
  assert.equal(await reverb.locator('[data-role="resource"]').textContent(), 'none');
  assert.equal(await reverb.locator('[data-role="alignment"]').count(), 0);

  // 2. An impulse from the library runs in the reverb.
  mark = lines.length;
  await page.locator('#library-file').setInputFiles([{ name: 'Hall.wav', mimeType: 'audio/wav',
    buffer: impulseWav({ decay: 4000, alternate: false }) }]);
  const irLine = await harnessLine('impulse stored', (l) => /^RESOURCES record=ir:local:Hall:\S+ category=\S+ file=1$/.test(l), mark);
  const irId = irLine.match(/record=ir:(\S+)/)[1];
  const select = () => page.locator(`#chain li[data-node-id="${reverbId}"] select[data-control="resource"]`);
  await page.waitForFunction(([id, v]) => [...document.querySelectorAll(`#chain li[data-node-id="${id}"] select[data-control="resource"] option`)]
    .some((o) => o.value === v), [reverbId, irId], { timeout: TIMEOUT });
  mark = lines.length;
  await select().selectOption(irId);
  await harnessLine('page picked the impulse', (l) => l === 'PAGE updateNodeResource', mark);
  await harnessLine('engine gives the reverb the impulse', (l) => l === `ENGINE resource ${reverbId}[0]=ir:${irId}`, mark);
  await harnessLine('the reverb has loaded it', (l) => l === `ENGINE ready ${reverbId}=1`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="resource"]`)
    ?.textContent === 'Hall', reverbId, { timeout: TIMEOUT });
  await screenshot(page, '10-reverb-takes-library-ir.png');

  // 3. "Load IR…" on the reverb: the native chooser's file joins the library and runs.
  const rooms = path.join(home, 'Rooms');
  mkdirSync(rooms, { recursive: true });
  writeFileSync(path.join(rooms, 'Plate.wav'), impulseWav({ decay: 2000 }));
  await h.choose(path.join(rooms, 'Plate.wav'));
  mark = lines.length;
  await reverb.locator('button[data-action="browse-resource"]').click();
  await harnessLine('an IR chooser opened', (l) => l === 'CHOOSER kind=1 title=Select Resource', mark);
  const plateLine = await harnessLine('chosen impulse stored', (l) => /^RESOURCES record=ir:local:Plate:\S+ category=\S+ file=1$/.test(l), mark);
  const plateId = plateLine.match(/record=ir:(\S+)/)[1];
  await harnessLine('engine gives the reverb the chosen impulse', (l) => l === `ENGINE resource ${reverbId}[0]=ir:${plateId}`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="resource"]`)
    ?.textContent === 'Plate', reverbId, { timeout: TIMEOUT });
  await settles(page, () => h.lastLine(`ENGINE ready ${reverbId}=`) === `ENGINE ready ${reverbId}=1`,
    'the reverb has loaded the chosen impulse');

  // 4. A graphic EQ's profile brings its whole band layout, not only its number.
  mark = lines.length;
  const eq = await addNodeNamed(page, 'Graphic Equalizer');
  const eqId = await eq.getAttribute('data-node-id');
  await harnessLine('the EQ runs', (l) => l.startsWith(`ENGINE param ${eqId}.`), mark);
  mark = lines.length;
  await page.locator(`#chain li[data-node-id="${eqId}"] select[data-param="preset"]`).selectOption({ label: 'Bass · 10 Band' });
  await harnessLine('the page chose the profile', (l) => l === 'PAGE updateSignalPathNodeParam', mark);
  // Reports come on change only: the newest report of each value is what the engine holds.
  const layout = { preset: '1', bandCount: '10', band1Freq: '45', band1Gain: '0', band6Q: '1.2', band10Enabled: '1',
    band10Freq: '5000' };
  const held = () => Object.keys(layout).filter((key) => h.lastLine(`ENGINE param ${eqId}.${key}=`) !== `ENGINE param ${eqId}.${key}=${layout[key]}`);
  await settles(page, () => held().length === 0, 'the engine runs the whole layout', held);
  await page.waitForFunction((id) => {
    const node = document.querySelector(`#chain li[data-node-id="${id}"]`);
    return node?.querySelector('input[data-param="band1Freq"]')?.value === '45'
      && node?.querySelector('input[data-param="band10Enabled"]')?.checked === true
      && node?.querySelector('select[data-param="preset"]')?.value === '1';
  }, eqId, { timeout: TIMEOUT });
  await eq.locator('details summary').click();
  await screenshot(page, '11-eq-profile-layout.png');
  await controlsStayInside(page, ['chain']);

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
