// The pedalboard editor in headless Chromium against the real controller behind the page
// bridge: from an empty preset the page builds amplifier -> cabinet -> delay, changes the
// delay time, adds a scene and edits it, switches back, bypasses, splits, fills a branch and
// merges, and reads the state back. Each step is checked on the engine (the harness's report
// of the running graph) and on the page, with screenshots.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, setSlider, waitTitles, openScenarioPage, screenshot,
  controlsStayInside, catalogueTypes, pageSentSince, pageAsks } from './e2e-harness.mjs';

const h = startHarness('pedalboard');
const { lines, harnessLine, lastLine } = h;

const chainTitles = (page) => page.$$eval('#chain > li', (items) => items.map((li) => li.querySelector('strong').textContent));

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } }));
  const types = await catalogueTypes(page);
  const amp = types['Heavy American'];
  const cab = types['Simple Cabinet'];
  const delay = types['Digital Delay'];
  assert.ok(amp && cab && delay, `the catalogue offers the amplifier, cabinet and delay: ${Object.keys(types).join(', ')}`);

  // 1. An empty preset: input straight to output, on the page and in the engine.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const emptyChain = await harnessLine('engine runs the empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  const presetId = emptyChain.match(/chain=(\S+)/)[1];

  // 2. Amplifier -> cabinet -> delay, each added after the last node. The harness lists the
  // engine's nodes in the order they were made, not in signal order, and the form's "after"
  // choice follows the state the page last drew: each add waits for the page to show the last.
  const added = [];
  const titles = [];
  for (const [type, title] of [[amp, 'Heavy American'], [cab, 'Simple Cabinet'], [delay, 'Digital Delay']]) {
    mark = lines.length;
    await page.locator('#add-node-type').selectOption(type);
    await page.locator('#add-node button[type="submit"]').click();
    added.push(type);
    titles.push(title);
    await harnessLine(`engine runs ${title}`, (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${added.join(' ')}`, mark);
    await waitTitles(page, ['Input', ...titles, 'Output']);
  }
  const delayItem = page.locator('#chain > li').nth(3);
  const delayId = await delayItem.getAttribute('data-node-id');
  // The delay's controls come from its catalogue descriptors.
  const time = delayItem.locator('input[data-param="time"]');
  assert.equal(await time.getAttribute('min'), '1');
  assert.equal(await time.getAttribute('max'), '2000');
  await screenshot(page, '10-pedalboard-built.png');
  // The built pedalboard's node controls stay inside the preset panel.
  await controlsStayInside(page, undefined, { shot: '10b-panels' });

  // 3. A parameter change reaches the running delay without a rebuild of the chain.
  mark = lines.length;
  await setSlider(time, 500);
  await harnessLine('engine delay time 500', (l) => l === `ENGINE param ${delayId}.time=500`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.value === '500', delayId, { timeout: TIMEOUT });
  // A parameter change has no reply: the page keeps what it sent and asks for no state.
  assert.ok(!await pageSentSince(h, page, mark, 'requestState'), 'a knob change made the page ask for the whole state');

  // 3b. A knob held with the mouse is heard while it turns, and stays under the pointer while
  // the states its changes bring back arrive; the page shows the engine's value on release.
  {
    const knob = page.locator(`#chain li[data-node-id="${delayId}"] input[data-param="time"]`);
    // The chain may be redrawn by the last change's state meanwhile: ask until it is laid out.
    let box = null;
    for (let i = 0; i < 100 && !box; i += 1) {
      box = await knob.boundingBox().catch(() => null);
      if (!box) await page.waitForTimeout(20);
    }
    assert.ok(box, 'the delay time knob is on the page');
    const [x, y] = [box.x + box.width * 0.25, box.y + box.height / 2];
    mark = lines.length;
    await page.mouse.move(x, y);
    await page.mouse.down();
    // The control actually held (an earlier state may have redrawn the chain before the press).
    const held = await page.evaluateHandle(([px, py]) => document.elementFromPoint(px, py), [x, y]);
    assert.equal(await held.evaluate((n) => `${n.tagName} ${n.dataset.param}`), 'INPUT time');
    await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2, { steps: 8 });
    const heard = await harnessLine('engine hears the held knob', (l) => l.startsWith(`ENGINE param ${delayId}.time=`) &&
      l !== `ENGINE param ${delayId}.time=500`, mark);
    // A state arrives while the knob is held (as one brought by another edit or by MIDI would).
    await pageAsks(page, { type: 'requestState' }, 'state', 'a state while the knob is held');
    assert.ok(await held.evaluate((n) => n.isConnected), 'the held knob was redrawn from under the pointer');
    await page.mouse.up();
    assert.ok(Number(heard.split('=').pop()) > 500, heard);
    mark = lines.length;
    await setSlider(page.locator(`#chain li[data-node-id="${delayId}"] input[data-param="time"]`), 500);
    await harnessLine('engine delay time back to 500', (l) => l === `ENGINE param ${delayId}.time=500`, mark);
  }

  // 4. A second scene (a copy) plays at once; its own delay time; then back to the first.
  mark = lines.length;
  await page.locator('#add-scene').click();
  await page.locator('#scene-bar li[data-scene-id="scene-2"].active').waitFor({ timeout: TIMEOUT });
  await harnessLine('engine plays scene 2', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-2 `), mark);
  mark = lines.length;
  await setSlider(page.locator(`#chain li[data-node-id="${delayId}"] input[data-param="time"]`), 250);
  await harnessLine('engine delay time 250 in scene 2', (l) => l === `ENGINE param ${delayId}.time=250`, mark);
  await screenshot(page, '11-second-scene.png');
  mark = lines.length;
  await page.locator('#scene-bar li[data-scene-id="scene-1"] button[data-action="select"]').click();
  await harnessLine('engine back on scene 1', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `), mark);
  await harnessLine('scene 1 keeps its delay time', (l) => l === `ENGINE param ${delayId}.time=500`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.value === '500', delayId, { timeout: TIMEOUT });

  // 5. Bypass the cabinet; split after the amplifier and merge again.
  const cabId = await page.locator('#chain > li').nth(2).getAttribute('data-node-id');
  mark = lines.length;
  await page.locator(`#chain li[data-node-id="${cabId}"] input[data-control="bypass"]`).check();
  await harnessLine('engine bypasses the cabinet', (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${amp} ${cab},off ${delay}`, mark);
  await page.locator(`#chain li[data-node-id="${cabId}"] [data-role="bypass"]`).filter({ hasText: 'bypassed' })
    .waitFor({ timeout: TIMEOUT });
  const ampId = await page.locator('#chain > li').nth(1).getAttribute('data-node-id');
  mark = lines.length;
  await page.locator(`#chain li[data-node-id="${ampId}"] button[data-action="split"]`).click();
  await page.locator('#chain li.split .branch').nth(1).waitFor({ timeout: TIMEOUT });
  await harnessLine('engine runs the split', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `) &&
    l.includes('f5f2541b-fcea-4cfd-9e62-eeddf583ef4e') && l.includes('d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97'), mark);
  // A gain into the second branch; merging keeps the one used branch in line.
  const gain = types['Gain'];
  mark = lines.length;
  await page.locator('#add-node-type').selectOption(gain);
  await page.locator('#add-node-after').selectOption({ label: 'into branch 2' });
  await page.locator('#add-node button[type="submit"]').click();
  await page.locator('#chain li.split .branch[data-branch="1"] li.node').waitFor({ timeout: TIMEOUT });
  await harnessLine('engine runs the gain in a branch', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `) &&
    l.includes(gain), mark);
  await screenshot(page, '12-split.png');
  // A split with its branches keeps the node controls inside too.
  await controlsStayInside(page, undefined, { shot: '12a-panels' });
  mark = lines.length;
  await page.locator('#chain li.split button[data-action="merge"]').click();
  await waitTitles(page, ['Input', 'Heavy American', 'Gain', 'Simple Cabinet', 'Digital Delay', 'Output']);
  await harnessLine('engine merged again', (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${amp} ${cab},off ${delay} ${gain}`, mark);

  // 5b. Dragging the delay onto the input moves it to the front of the chain.
  mark = lines.length;
  await page.locator(`#chain li[data-node-id="${delayId}"] > strong`)
    .dragTo(page.locator('#chain li[data-node-id="__input__"]'));
  await waitTitles(page, ['Input', 'Digital Delay', 'Heavy American', 'Gain', 'Simple Cabinet', 'Output']);
  await screenshot(page, '12b-reordered.png');

  // 6. A refused edit shows the controller's error: the input cannot be removed.
  await page.evaluate(() => window.IPlugSendMsg({ type: 'deleteSignalPathNode', nodeId: '__input__' }));
  const error = page.locator('#errors li [data-role="error-text"]').first();
  await error.waitFor({ timeout: TIMEOUT });
  assert.match(await error.textContent(), /^Delete node failed: /);

  // 7. The state read back holds both scenes with their own delay times.
  await page.evaluate(() => {
    window.__received = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => { window.__received.push(t); original(t); };
    window.IPlugSendMsg({ type: 'requestState' });
  });
  const state = await (await page.waitForFunction(() => {
    for (const t of window.__received) { const m = JSON.parse(t); if (m.type === 'state' && m.preset) return m; }
    return undefined;
  }, null, { timeout: TIMEOUT })).jsonValue();
  assert.equal(state.activeSceneId, 'scene-1');
  assert.deepEqual(state.preset.scenes.map((s) => s.id), ['scene-1', 'scene-2']);
  const delayIn = (scene) => scene.graph.nodes.find((n) => n.id === delayId);
  assert.equal(delayIn(state.preset.scenes[0]).params.time, 500);
  assert.equal(delayIn(state.preset.scenes[1]).params.time, 250);
  assert.equal(state.preset.scenes[0].graph.nodes.find((n) => n.id === cabId).enabled, false);
  assert.deepEqual(await chainTitles(page), ['Input', 'Digital Delay', 'Heavy American', 'Gain', 'Simple Cabinet', 'Output']);
  const edges = state.preset.scenes[0].graph.edges.map((e) => `${e.from}>${e.to}`);
  assert.ok(edges.includes(`__input__>${delayId}`) && edges.includes(`${delayId}>${ampId}`) &&
    edges.includes(`${cabId}>__output__`), `the stored chain is reordered: ${edges.join(' ')}`);
  await screenshot(page, '13-state-read-back.png');

  assert.match(lastLine('ENGINE chain='), new RegExp(`scene=scene-1 ${amp} ${cab},off ${delay} ${gain}$`));
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: pedalboard screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '19-pedalboard-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
