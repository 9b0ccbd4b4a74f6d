// A hosted plug-in in headless Chromium against the real controller and the real plug-in
// node: a "Plugin Host" node is added to an empty preset, the test plug-in "Test Hosted
// Gain" (a VST3 bundle built for the tests, gain 0.5 by default) is chosen through
// "Choose plugin…" (the host's plug-in chooser, answered by the harness), the node shows the
// plug-in's name and the output drops by 6 dB (the harness's peak report, a 1 kHz tone at
// -12 dBFS in); the plug-in's own gain is then turned down to a quarter (as a hand on its
// window would; the harness moves it) and heard 12 dB down; the preset is saved, another one
// loaded and the saved one loaded again, and the plug-in is back in its turned-down state,
// heard 12 dB down, not at its default. With a display (and asked for), the plug-in's
// editor opens and closes on the running node without an error. A file that is no plug-in is shown on the
// node with the node's own error text (the node left without a plug-in, the old name gone) and in the
// error list; the test plug-in chosen again clears it.

import { writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { loudestOutputPeak, TIMEOUT, env, startHarness, runScenario, openScenarioPage, screenshot, waitTitles,
  addNodeNamed, settled } from './e2e-harness.mjs';

const bundle = env.QUILLVANE_E2E_HOSTED_GAIN_VST3;
assert.ok(bundle, 'QUILLVANE_E2E_HOSTED_GAIN_VST3 names the test plug-in');
const h = startHarness('hosted-plugin', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { home, lines, harnessLine, send } = h;
const loudest = (what) => loudestOutputPeak(lines, what);
// A window needs a display the scenario's own server holds.
const hasDisplay = Boolean(env.DISPLAY) && env.DISPLAY !== ':65000';

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } });
  const item = (name) => page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) });

  // 1. An empty preset: the tone passes unchanged. A Plugin Host node has no plug-in yet.
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const unity = await loudest('the tone through the empty preset');
  const added = await addNodeNamed(page, 'Plugin Host');
  const nodeId = await added.getAttribute('data-node-id');
  const node = () => page.locator(`#chain li[data-node-id="${nodeId}"]`);
  await node().locator('[data-hosted-plugin]').waitFor({ timeout: TIMEOUT });
  assert.equal(await node().locator('[data-role="plugin-name"]').textContent(), 'No plugin loaded');
  assert.equal(await node().locator('button[data-action="choose-plugin"]').textContent(), 'Choose plugin…');
  // Its own parameters come from the catalogue.
  for (const key of ['mix', 'inputGain', 'outputGain']) assert.equal(await node().locator(`input[data-param="${key}"]`).count(), 1, key);

  // 2. "Choose plugin…": the host's plug-in chooser answers the bundle; the node loads it.
  await h.choose(bundle);
  let mark = lines.length;
  await node().locator('button[data-action="choose-plugin"]').click();
  await harnessLine('the plug-in chooser opened', (l) => l === 'CHOOSER kind=6 title=Select Resource', mark);
  await harnessLine('the node loaded the plug-in', (l) => l === `ENGINE hosted ${nodeId} name=Test Hosted Gain error=`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="plugin-name"]`)
    ?.textContent === 'Test Hosted Gain', nodeId, { timeout: TIMEOUT });
  assert.equal(await node().locator('[data-role="node-error"]').count(), 0);
  const hosted = await loudest('the tone through the plug-in');
  assert.ok(Math.abs(hosted - (unity - 6)) <= 1, `the plug-in halves the tone: ${unity} -> ${hosted} dB`);
  await screenshot(page, '20-hosted-plugin-loaded.png');

  // 3. The plug-in's own state changed: its gain from 0.5 to 0.25, 6 dB more down.
  mark = lines.length;
  send(`PLUGINPARAM ${nodeId} Gain 0.25`);
  await harnessLine('the plug-in took the gain', (l) => l === `PLUGINPARAM ${nodeId} Gain=0.25`, mark);
  const turnedDown = await loudest('the tone through the turned-down plug-in');
  assert.ok(Math.abs(turnedDown - (unity - 12)) <= 1, `the plug-in quarters the tone: ${unity} -> ${turnedDown} dB`);

  // 4. Saved, another preset loaded, the saved one loaded again: the plug-in is back, in the
  // state it was saved in.
  await page.locator('#preset-name').fill('Hosted Gain');
  await page.locator('#save-preset').click();
  await item('Hosted Gain').waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const emptyAgain = await loudest('the tone through a new empty preset');
  assert.ok(Math.abs(emptyAgain - unity) <= 0.5, `the plug-in is gone with its preset: ${emptyAgain} dB`);
  mark = lines.length;
  await item('Hosted Gain').locator('[data-control="load"]').click();
  await harnessLine('the saved preset plays again', (l) => /^ENGINE chain=\S+ scene=\S+ 7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546$/.test(l), mark);
  await page.waitForFunction(() => document.querySelector('#chain [data-hosted-plugin] [data-role="plugin-name"]')
    ?.textContent === 'Test Hosted Gain', null, { timeout: TIMEOUT });
  const reloaded = await loudest('the tone through the reloaded plug-in');
  assert.ok(Math.abs(reloaded - turnedDown) <= 0.5,
    `the reloaded plug-in keeps its own state: ${turnedDown} dB saved, ${reloaded} dB heard (${hosted} dB is its default)`);
  const reloadedId = await page.locator('#chain li:has([data-hosted-plugin])').getAttribute('data-node-id');

  // 5. The plug-in's own window opens and closes on the running node, without an error.
  const reloadedNode = page.locator(`#chain li[data-node-id="${reloadedId}"]`);
  if (hasDisplay) {
    mark = lines.length;
    await reloadedNode.locator('button[data-action="open-plugin-editor"]').click();
    await harnessLine('the page asked for the editor', (l) => l === 'PAGE updateSignalPathNodeConfig', mark);
    await harnessLine('the plug-in\'s window is shown', (l) => l === `ENGINE editor ${reloadedId}=1`, mark);
    const shown = lines.length;
    await reloadedNode.locator('button[data-action="close-plugin-editor"]').click();
    await harnessLine('the plug-in\'s window is closed', (l) => l === `ENGINE editor ${reloadedId}=0`, shown);
    await settled(h, page, 'the editor closed');
    assert.ok(!lines.slice(mark).some((l) => l.startsWith(`ENGINE hosted ${reloadedId} `) && !l.endsWith(' error=')),
      'the editor raised an error on the node');
    assert.equal(await reloadedNode.locator('[data-role="node-error"]').count(), 0);
    const afterEditor = await loudest('the tone after the editor was open');
    assert.ok(Math.abs(afterEditor - turnedDown) <= 0.5, `the editor left the sound alone: ${afterEditor} dB`);
  }

  // 6. A file that is no plug-in: the node says why, on the page.
  const junk = path.join(home, 'Not A Plugin.vst3');
  writeFileSync(junk, 'this is not a plug-in\n');
  await h.choose(junk);
  mark = lines.length;
  await reloadedNode.locator('button[data-action="choose-plugin"]').click();
  // The refused file is taken off the node again: the engine ends with an empty plug-in slot.
  await harnessLine('the node was left without a plug-in', (l) => l === `ENGINE resource ${reloadedId}[0]=plugin:`, mark);
  await page.waitForFunction((id) => (document.querySelector(`#chain li[data-node-id="${id}"] [data-role="node-error"]`)
    ?.textContent || '').length > 0, reloadedId, { timeout: TIMEOUT });
  // The node is left without a plug-in: the reason the file failed stays on its box (not the
  // rebuilt node's "no file" text) and the old plug-in's name is gone; the error list has it too.
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="plugin-name"]`)
    ?.textContent === 'No plugin loaded', reloadedId, { timeout: TIMEOUT });
  await settled(h, page, 'the refused plug-in file');
  const refusal = await reloadedNode.locator('[data-role="node-error"]').textContent();
  assert.ok(!/No plugin file was provided/.test(refusal), `the node shows why the file failed: ${refusal}`);
  assert.notEqual(await reloadedNode.locator('[data-role="plugin-name"]').textContent(), 'Test Hosted Gain');
  const listed = await page.locator('#errors [data-role="error-text"]').allTextContents();
  assert.ok(listed.some((t) => t.startsWith('The plug-in could not be loaded: ') && t.includes(refusal.replace(/ \([^)]*\)$/, ''))),
    `the error list has the failure: ${JSON.stringify(listed)}`);
  const refused = await loudest('the tone through the node without a plug-in');
  assert.ok(Math.abs(refused - unity) <= 1, `the node without a plug-in passes the tone: ${refused} dB`);
  await screenshot(page, '21-hosted-plugin-refused.png');

  // 7. The test plug-in chosen again: it loads, the failure goes.
  await h.choose(bundle);
  mark = lines.length;
  await reloadedNode.locator('button[data-action="choose-plugin"]').click();
  await harnessLine('the node loaded the plug-in again', (l) => l === `ENGINE hosted ${reloadedId} name=Test Hosted Gain error=`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="plugin-name"]`)
    ?.textContent === 'Test Hosted Gain', reloadedId, { timeout: TIMEOUT });
  await page.waitForFunction((id) => !document.querySelector(`#chain li[data-node-id="${id}"] [data-role="node-error"]`),
    reloadedId, { timeout: TIMEOUT });
  const again = await loudest('the tone through the plug-in chosen again');
  assert.ok(Math.abs(again - hosted) <= 1, `the plug-in chosen again halves the tone: ${again} dB`);

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
