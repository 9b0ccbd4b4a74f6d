// The page as a guitarist's instrument, in headless Chromium at the plug-in's default window
// (1280 x 800) against the real controller behind the page bridge: the six views of the
// navigation bar (each panel in exactly one, screenshots kept), a five-node preset whose
// every main control is in the Rig without scrolling, knobs turned by dragging, the wheel,
// the keyboard and typed entry (each value read back from the engine), a bypass, a save, the
// preset loaded back in a fresh page, and the view in use coming back with a new page.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, waitTitles, catalogueTypes,
  controlsStayInside, shownView, settled } from './e2e-harness.mjs';

const h = startHarness('rig-views');
const { lines, harnessLine } = h;
const VIEWPORT = { width: 1280, height: 800 };
const VIEWS = { rig: 'Rig', presets: 'Presets', library: 'Library', mixer: 'Mixer', tools: 'Tools', setup: 'Setup' };
// The panels each view must hold: what the views promise to the guitarist.
const HOLDS = {
  rig: ['preset-panel'],
  presets: ['presets-panel', 'node-presets-panel', 'multirig-panel'],
  library: ['library-panel', 'catalogue-panel', 'blends-panel', 'custom-effects-panel', 'composites-panel', 'layouts-panel'],
  mixer: ['mixer-panel', 'global-panel'],
  tools: ['tuner-panel', 'metronome-panel', 'riffs-panel', 'practice-panel', 'meters-panel', 'node-tools-panel'],
  setup: ['settings-panel', 'automation-panel', 'setlist-panel'],
};
const FIVE = ['Heavy American', 'Simple Cabinet', 'Digital Delay', 'Room Reverb', 'Gain'];

// The engine's running value of a node parameter, as the harness last reported it after mark.
const engineValue = (nodeId, key, mark, test = () => true) => harnessLine(`engine ${nodeId}.${key}`,
  (l) => l.startsWith(`ENGINE param ${nodeId}.${key}=`) && test(Number(l.split('=').pop())), mark)
  .then((l) => Number(l.split('=').pop()));

const tab = (page, view) => page.getByRole('tab', { name: VIEWS[view], exact: true });

let page;
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: VIEWPORT });
  const { pageErrors, openPage } = opened;
  page = opened.page;
  const types = await catalogueTypes(page);
  for (const name of FIVE) assert.ok(types[name], `the catalogue offers ${name}`);

  // 1. The Rig opens first; each tab shows its own panels and only those, and every panel
  // of the page is in exactly one view (none became unreachable). The levels and the
  // tuner's note stay in view in every view.
  assert.equal(await shownView(page), 'rig');
  const shown = () => page.$$eval('main > section.panel', (panels) => panels
    .filter((p) => p.checkVisibility()).map((p) => p.id).sort());
  const every = await page.$$eval('main > section.panel', (panels) => panels.map((p) => p.id));
  const seen = [];
  for (const view of Object.keys(VIEWS)) {
    let m = lines.length;
    await tab(page, view).click();
    if (view !== 'rig') await harnessLine(`view ${view} stored`, (l) => l === 'PAGE uiViewStateChanged', m);
    assert.equal(await tab(page, view).getAttribute('aria-selected'), 'true');
    const panels = await shown();
    for (const id of HOLDS[view]) assert.ok(panels.includes(id), `${view} shows ${id}: ${panels.join(', ')}`);
    seen.push(...panels);
    for (const id of ['mini-input-bar', 'mini-output-bar', 'mini-tuner-note']) {
      assert.ok(await page.locator(`#${id}`).evaluate((n) => {
        const r = n.closest('.mini-meter, .mini-tuner').getBoundingClientRect();
        return n.closest('.mini-meter, .mini-tuner').checkVisibility() && r.top >= 0 && r.bottom <= innerHeight;
      }), `${id} is in view in ${view}`);
    }
    await page.screenshot({ path: path.join(shots, `r1-view-${view}.png`) });
  }
  // The device panel shows only in the standalone program: here it is hidden by its own doing.
  const hiddenHere = await page.$$eval('main > section.panel[hidden]', (p) => p.map((x) => x.id));
  assert.deepEqual([...seen, ...hiddenHere].sort(), [...every].sort(), 'each panel shows in exactly one view');
  // The tabs go by arrows too, as a tab list does.
  await tab(page, 'setup').focus();
  await page.keyboard.press('ArrowRight');
  assert.equal(await shownView(page), 'rig', 'the last tab wraps to the first');
  await page.keyboard.press('End');
  assert.equal(await shownView(page), 'setup');
  await page.keyboard.press('Home');
  assert.equal(await shownView(page), 'rig');

  // The panels' own continuous controls are knobs too: the mixer's master gain by its name,
  // to its top by End and back to its default by Delete, as the engine hears it.
  await tab(page, 'mixer').click();
  const master = page.getByRole('slider', { name: 'Master gain', exact: true });
  assert.match(await master.getAttribute('class'), /\bknob\b/);
  let m = lines.length;
  await master.press('End');
  await harnessLine('master gain at its top', (l) => l === 'ENGINE masterGain=2', m);
  // It reads in dB, as the mix gain does: its top is twice the level.
  assert.equal(await master.getAttribute('aria-valuetext'), '+6.0 dB');
  m = lines.length;
  await master.press('Delete');
  await harnessLine('master gain back to its default', (l) => l === 'ENGINE masterGain=1', m);

  // 2. A five-node preset built by clicks from an empty one.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const empty = await harnessLine('empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  const presetId = empty.match(/chain=(\S+)/)[1];
  await tab(page, 'rig').click();
  const added = [];
  for (const name of FIVE) {
    mark = lines.length;
    await page.locator('#add-node-type').selectOption(types[name]);
    await page.locator('#add-node button[type="submit"]').click();
    added.push(name);
    await waitTitles(page, ['Input', ...added, 'Output']);
    await harnessLine(`engine runs ${name}`, (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `) &&
      l.split(' ').length === 3 + added.length, mark);
  }
  const nodeIds = await page.$$eval('#chain > li.node', (items) => items.map((li) => li.dataset.nodeId)
    .filter((id) => id !== '__input__' && id !== '__output__'));
  assert.equal(nodeIds.length, 5);
  const delayId = nodeIds[2];
  const delay = page.locator(`#chain li[data-node-id="${delayId}"]`);

  // 3. Every main control of the five nodes lies inside the 1280 x 800 window, unscrolled;
  // the other parameters wait behind each node's Advanced section.
  await page.evaluate(() => window.scrollTo(0, 0));
  const outside = await page.evaluate(([w, hgt]) => [...document.querySelectorAll('#chain li.node')].flatMap((node) =>
    [...node.querySelectorAll(':scope > .params [data-param], :scope > .node-tools input, :scope > .node-tools select, :scope > .node-tools button')]
      .filter((c) => {
        const r = c.getBoundingClientRect();
        return !(r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= w && r.bottom <= hgt);
      }).map((c) => `${node.dataset.nodeId} ${c.dataset.param || c.dataset.control || c.dataset.action}`)), [VIEWPORT.width, VIEWPORT.height]);
  assert.deepEqual(outside, [], 'main controls outside the window');
  const mainCount = await page.locator('#chain li.node > .params [data-param]').count();
  assert.ok(mainCount >= 15, `the five nodes show their main controls (${mainCount})`);
  assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight), true,
    'the Rig needs no scrolling');
  assert.ok(await delay.locator('details[data-role="advanced"] [data-param]').count() > 0, 'the delay has advanced parameters');
  await page.screenshot({ path: path.join(shots, 'r2-five-node-rig.png') });

  // 4. Knobs have names, show their value with its unit and take the keyboard. The delay's
  // time knob: a slider by role and name, its value text with the unit.
  const time = delay.getByRole('slider', { name: 'Time', exact: true });
  assert.equal(await time.count(), 1);
  assert.match(await time.getAttribute('aria-valuetext'), / ms$/);
  assert.equal(await delay.getByRole('switch', { name: 'Bypass Digital Delay', exact: true }).count(), 1);
  const [min, max] = [Number(await time.getAttribute('min')), Number(await time.getAttribute('max'))];
  const timeKnob = () => page.locator(`#chain li[data-node-id="${delayId}"] input[data-param="time"]`);
  const start = await engineValue(delayId, 'time', 0);
  // Reached by Tab from the node's last tool, with its focus shown.
  await delay.locator('button[data-action="remove"]').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.param), 'time', 'the knob takes the focus');
  assert.notEqual(await timeKnob().evaluate((n) => getComputedStyle(n).outlineStyle), 'none', 'the focus shows');
  const step = async (key, what, test) => {
    const m = lines.length;
    await timeKnob().press(key);
    return engineValue(delayId, 'time', m, test).catch((e) => { throw new Error(`${what}: ${e.message}`); });
  };
  const up = await step('ArrowUp', 'arrow up', (v) => v > start);
  const coarse = up - start;
  const fine = await step('Shift+ArrowUp', 'fine arrow up', (v) => v > up);
  assert.ok(fine - up < coarse, `a fine step (${fine - up}) is smaller than a plain one (${coarse})`);
  assert.equal(await step('End', 'end', (v) => v === max), max);
  assert.equal(await step('Home', 'home', (v) => v === min), min);
  // Double-click puts the default back.
  mark = lines.length;
  await timeKnob().dblclick();
  assert.equal(await engineValue(delayId, 'time', mark, (v) => v !== min), start, 'double-click gives the default');

  // 5. A drag upward turns the knob up: the engine hears it while it turns and holds the
  // value the knob shows once it is let go.
  const box = await timeKnob().boundingBox();
  const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
  mark = lines.length;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x, y - 60, { steps: 10 });
  await engineValue(delayId, 'time', mark, (v) => v > start);
  await page.mouse.up();
  await settled(h, page, 'the knob let go');
  const shownText = await timeKnob().getAttribute('aria-valuetext');
  const dragged = Number.parseFloat(shownText);
  assert.ok(dragged > start, `the drag turned the time up: ${shownText}`);
  const engineDragged = Number(h.lastLine(`ENGINE param ${delayId}.time=`).split('=').pop());
  assert.ok(Math.abs(engineDragged - dragged) <= Math.max(1, dragged * 0.01), `engine ${engineDragged}, knob ${shownText}`);
  // The wheel steps it down.
  mark = lines.length;
  await page.mouse.move(x, y);
  await page.mouse.wheel(0, 100);
  await engineValue(delayId, 'time', mark, (v) => v < engineDragged);
  // Typed entry: Enter opens it, the typed value in the unit reaches the engine.
  mark = lines.length;
  await timeKnob().focus();
  await page.keyboard.press('Enter');
  const entry = delay.getByRole('textbox', { name: 'Time value', exact: true });
  await entry.fill('750');
  await entry.press('Enter');
  assert.equal(await engineValue(delayId, 'time', mark, (v) => v === 750), 750);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.getAttribute('aria-valuetext') === '750.0 ms', delayId, { timeout: TIMEOUT });

  // 6. Bypass the delay from its switch, then save the preset under a name.
  mark = lines.length;
  await delay.getByRole('switch', { name: 'Bypass Digital Delay' }).click();
  await harnessLine('engine bypasses the delay', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `) &&
    l.split(' ')[5] === `${types['Digital Delay']},off`, mark);
  await tab(page, 'presets').click();
  await page.locator('#preset-name').fill('Five Pedals');
  await page.locator('#save-preset').click();
  await page.locator('#preset-current', { hasText: 'Editing: Five Pedals' }).waitFor({ timeout: TIMEOUT });

  // 7. The view in use comes back with a new page (the Presets view here, then the Tools).
  await page.close();
  page = await openPage();
  await page.waitForFunction(() => document.querySelector('#view-tabs [aria-selected="true"]')?.dataset.view === 'presets',
    null, { timeout: TIMEOUT });
  assert.ok(await page.locator('#presets-panel').evaluate((p) => p.checkVisibility()));
  assert.ok(!(await page.locator('#preset-panel').evaluate((p) => p.checkVisibility())), 'the Rig waits behind its tab');
  mark = lines.length;
  await tab(page, 'tools').click();
  await harnessLine('tools stored', (l) => l === 'PAGE uiViewStateChanged', mark);
  await page.close();
  page = await openPage();
  await page.waitForFunction(() => document.querySelector('#view-tabs [aria-selected="true"]')?.dataset.view === 'tools',
    null, { timeout: TIMEOUT });
  assert.ok(await page.locator('#tuner-panel').evaluate((p) => p.checkVisibility()));
  await page.screenshot({ path: path.join(shots, 'r3-view-restored.png') });

  // 8. In the fresh page: a new empty preset, then the saved one loaded from the browser
  // brings back its five nodes, the typed time and the bypass, on the page and in the engine.
  mark = lines.length;
  await tab(page, 'presets').click();
  await page.locator('#new-empty-preset').click();
  await harnessLine('an empty chain again', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark);
  mark = lines.length;
  await page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: /^Five Pedals$/ }) })
    .locator('[data-control="load"]').click();
  await harnessLine('engine runs the saved preset', (l) => /^ENGINE chain=\S+ scene=scene-1 /.test(l) &&
    l.includes(`${types['Digital Delay']},off`), mark);
  await tab(page, 'rig').click();
  await waitTitles(page, ['Input', ...FIVE, 'Output']);
  await page.waitForFunction((id) => {
    const node = document.querySelector(`#chain li[data-node-id="${id}"]`);
    return node?.querySelector('input[data-param="time"]')?.getAttribute('aria-valuetext') === '750.0 ms'
      && node.querySelector('input[data-control="bypass"]')?.checked === true;
  }, delayId, { timeout: TIMEOUT });
  await page.screenshot({ path: path.join(shots, 'r4-loaded-back.png') });

  // 9. The tools that live on the nodes are listed where a guitarist looks for them: the
  // cabinet's response and matching in the Tools view, each node's effect presets in the
  // Presets view; an entry opens the Rig at that node's tool, focused.
  const cabId = nodeIds[1];
  await tab(page, 'tools').click();
  const toolEntries = () => page.$$eval('#node-tools-list button', (b) => b.map((x) => `${x.dataset.tool} ${x.dataset.nodeId}`));
  await page.waitForFunction((id) => document.querySelectorAll(`#node-tools-list button[data-node-id="${id}"]`).length === 2,
    cabId, { timeout: TIMEOUT });
  assert.deepEqual((await toolEntries()).sort(), [`cab-match ${cabId}`, `response ${cabId}`]);
  await page.locator(`#node-tools-list button[data-tool="cab-match"][data-node-id="${cabId}"]`).click();
  assert.equal(await shownView(page), 'rig');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-role="cab-match"]')
    ?.closest('li[data-node-id]')?.dataset.nodeId), cabId, 'the cabinet matching of the cabinet has the focus');
  await tab(page, 'presets').click();
  assert.equal(await page.locator('#node-presets-list button').count(), 5, 'each node takes effect presets');
  await page.locator(`#node-presets-list button[data-node-id="${delayId}"]`).click();
  assert.equal(await shownView(page), 'rig');
  assert.equal(await page.evaluate(() => document.activeElement.closest('[data-role="effect-presets"]')
    ?.closest('li[data-node-id]')?.dataset.nodeId), delayId, 'the delay\'s effect presets have the focus');

  // 10. At other window sizes the Rig's controls stay inside their panel.
  await controlsStayInside(page, ['preset-panel'], { shot: 'r5-rig' });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, 'r9-rig-views-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
