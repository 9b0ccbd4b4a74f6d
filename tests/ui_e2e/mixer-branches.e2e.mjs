// A split's mixer on the pedalboard, in headless Chromium against the real controller behind
// the page bridge, with a 1 kHz sine at -12 dBFS in the left input: each branch the mixer
// takes has its level, pan, delay and mute controls; a moved control reaches the running
// node's parameter, muting both branches silences the output and unmuting one brings the
// sound back; a third branch brings its own controls and taking it away removes them.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, setSlider, addNodeNamed, waitTitles, loudestOutputPeak,
  controlsStayInside, screenshot } from './e2e-harness.mjs';

const h = startHarness('mixer-branches', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { lines, harnessLine } = h;

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });

  // 1. A split after a gain: its mixer shows one group of controls per branch.
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const gain = await addNodeNamed(page, 'Gain');
  await gain.locator('button[data-action="split"]').click();
  const mixer = page.locator('#chain li.node').filter({ has: page.locator('[data-role="mixer-branches"]') });
  await mixer.locator('fieldset[data-input="1"]').waitFor({ timeout: TIMEOUT });
  const mixerId = await mixer.getAttribute('data-node-id');
  assert.deepEqual(await mixer.locator('fieldset').evaluateAll((f) => f.map((x) => x.dataset.input)), ['0', '1']);
  const control = (input, key) => mixer.locator(`fieldset[data-input="${input}"] [data-param="${key}_${input}"]`);
  for (const key of ['level', 'pan', 'delay', 'mute']) assert.equal(await control(0, key).count(), 1, key);
  // No branch value is left as plain text.
  assert.doesNotMatch(await mixer.innerText(), /level_\d|mute_\d/);

  // 2. Each control reaches the running mixer.
  let mark = lines.length;
  await setSlider(control(0, 'level'), -6);
  await harnessLine('engine branch 1 level', (l) => l === `ENGINE param ${mixerId}.level_0=-6`, mark);
  mark = lines.length;
  await setSlider(control(1, 'pan'), -0.5);
  await harnessLine('engine branch 2 pan', (l) => l === `ENGINE param ${mixerId}.pan_1=-0.5`, mark);
  mark = lines.length;
  await setSlider(control(1, 'delay'), 12);
  await harnessLine('engine branch 2 delay', (l) => l === `ENGINE param ${mixerId}.delay_1=12`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-param="level_0"]`)
    ?.value === '-6', mixerId, { timeout: TIMEOUT });
  await screenshot(page, '90-mixer-branches.png');

  // 3. Both branches muted: nothing leaves; one unmuted: the tone is heard again.
  const heard = await loudestOutputPeak(lines, 'both branches playing');
  assert.ok(heard > -40, `the tone is heard through the split: ${heard} dB`);
  for (const input of [0, 1]) {
    mark = lines.length;
    await control(input, 'mute').check();
    await harnessLine(`engine mutes branch ${input + 1}`, (l) => l === `ENGINE param ${mixerId}.mute_${input}=1`, mark);
    await mixer.locator(`[data-param="mute_${input}"]:checked`).waitFor({ timeout: TIMEOUT });
  }
  assert.ok(await loudestOutputPeak(lines, 'both muted') < -90, 'both branches muted still sound');
  mark = lines.length;
  await control(1, 'mute').uncheck();
  await harnessLine('engine unmutes branch 2', (l) => l === `ENGINE param ${mixerId}.mute_1=0`, mark);
  assert.ok(await loudestOutputPeak(lines, 'one unmuted') > -40, 'the unmuted branch is not heard');

  // 4. A third branch has its controls; two branches again drop them.
  await page.locator('#chain li.split select[data-control="branchCount"]').selectOption('3');
  await mixer.locator('fieldset[data-input="2"]').waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await control(2, 'mute').check();
  await harnessLine('engine mutes branch 3', (l) => l === `ENGINE param ${mixerId}.mute_2=1`, mark);
  await controlsStayInside(page, ['chain']);
  await page.locator('#chain li.split select[data-control="branchCount"]').selectOption('2');
  await mixer.locator('fieldset[data-input="2"]').waitFor({ state: 'detached', timeout: TIMEOUT });
  assert.equal(await mixer.locator('[data-param="mute_2"]').count(), 0);
  assert.deepEqual(pageErrors, []);
});
