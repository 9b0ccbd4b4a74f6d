// Keys that leave the player where they were, in headless Chromium at 1280x800 against the
// real controller behind the page bridge: a scene renamed by Enter keeps the focus in the
// scene bar, Escape in the title box puts the title back (leaving the box then renames
// nothing), a scene's Remove leaves the focus in the bar; an Automation slot's Edit opens
// its form in view with the focus in it, and Escape closes it back onto Edit; the practice
// Speed moves by 0.05x a key.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, pageSentSince } from './e2e-harness.mjs';

const h = startHarness('keys-in-place');
const { lines, harnessLine } = h;
const VIEWPORT = { width: 1280, height: 800 };

let page;
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: VIEWPORT });
  page = opened.page;
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  // Where the focus is: inside which of the given containers, and on what.
  const focus = () => page.evaluate(() => {
    const a = document.activeElement;
    return { inBar: Boolean(a && a.closest('#scene-bar')), scene: a?.closest('li[data-scene-id]')?.dataset.sceneId ?? '',
      control: a?.dataset.control || a?.dataset.action || a?.id || a?.tagName || '', value: a?.value ?? '' };
  });
  const bar = page.locator('#scene-bar');
  const titles = () => bar.locator('button[data-action="select"]').allTextContents();
  const titlesAre = (want) => page.waitForFunction((w) => JSON.stringify([...document.querySelectorAll('#scene-bar button[data-action="select"]')]
    .map((b) => b.textContent)) === JSON.stringify(w), want, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`scenes: wanted ${JSON.stringify(want)}, shows ${JSON.stringify(await titles())} (${e.message})`); });

  // 1. A second scene; its title typed and taken by Enter: the engine plays it under the new
  //    title, and the focus is still in the title box of the scene bar.
  await page.waitForFunction(() => document.querySelectorAll('#scene-bar li').length === 1, null, { timeout: TIMEOUT });
  const presetId = (await harnessLine('the new preset plays', (l) => /^ENGINE chain=\S+ scene=/.test(l))).split(' ')[1].slice(6);
  let mark = lines.length;
  await page.getByRole('button', { name: 'Add scene' }).click();
  await harnessLine('the second scene plays', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-2 `), mark);
  await page.locator('#scene-bar li[data-scene-id="scene-2"].active').waitFor({ timeout: TIMEOUT });
  const title = bar.getByRole('textbox', { name: 'Scene title' });
  await title.focus();
  await title.fill('Chorus');
  mark = lines.length;
  await page.keyboard.press('Enter');
  await harnessLine('the page renamed the scene', (l) => l === 'PAGE renameScene', mark);
  await titlesAre(['Scene 1', 'Chorus']);
  assert.deepEqual(await focus(), { inBar: true, scene: 'scene-2', control: 'sceneTitle', value: 'Chorus' },
    'after Enter the focus stays in the title box');

  // 2. Escape puts the title back; Tab then leaves the box without a rename, onto the next
  //    control of the bar.
  await page.keyboard.type(' Lead');
  assert.equal(await title.inputValue(), 'Chorus Lead');
  await page.keyboard.press('Escape');
  assert.equal(await title.inputValue(), 'Chorus', 'Escape put the title back');
  mark = lines.length;
  await page.keyboard.press('Tab');
  assert.ok(!await pageSentSince(h, page, mark, 'renameScene'), 'the edit Escape dropped was saved when the box was left');
  const after = await focus();
  assert.ok(after.inBar && after.scene === 'scene-2' && after.control !== 'sceneTitle', `Tab moves on in the bar: ${JSON.stringify(after)}`);
  await titlesAre(['Scene 1', 'Chorus']);
  await screenshot(page, 'q1-scene-renamed.png');

  // 3. The scene's Remove by Enter: the first scene plays, and the focus is still in the bar.
  await bar.getByRole('button', { name: 'Remove scene Chorus' }).focus();
  mark = lines.length;
  await page.keyboard.press('Enter');
  await harnessLine('back on the first scene', (l) => l.startsWith(`ENGINE chain=${presetId} scene=scene-1 `), mark);
  await titlesAre(['Scene 1']);
  const removed = await focus();
  assert.ok(removed.inBar && removed.scene === 'scene-1', `after Remove the focus stays in the scene bar: ${JSON.stringify(removed)}`);

  // 4. An Automation slot's Edit at the head of the table: the form (below the table) opens
  //    in view, its name box focused; Escape closes it and the focus goes back to that Edit.
  await tab('Setup').click();
  const rows = page.locator('#automation-rows tr');
  await page.waitForFunction(() => document.querySelectorAll('#automation-rows tr').length > 8, null, { timeout: TIMEOUT });
  const first = rows.first();
  const label = (await first.locator('td').first().textContent()).trim();
  const edit = first.getByRole('button', { name: 'Edit', exact: true });
  await edit.focus();
  await page.keyboard.press('Enter');
  const form = page.locator('#automation-editor');
  await form.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-editor-title').textContent(), `Edit ${label}`);
  const box = await page.locator('#automation-edit-label').boundingBox();
  assert.ok(box && box.y >= 0 && box.y + box.height <= VIEWPORT.height, `the form's name box is out of view at 1280x800: ${JSON.stringify(box)}`);
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'automation-edit-label', 'the form took the focus');
  await screenshot(page, 'q2-automation-edit-in-view.png');
  await page.keyboard.press('Escape');
  await form.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(await edit.evaluate((b) => b === document.activeElement), 'the focus went back to the slot\'s Edit');

  // 5. The practice Speed: each key a 0.05x step, PageUp and PageDown too.
  await tab('Tools').click();
  const speed = page.getByRole('slider', { name: 'Speed' });
  const shown = page.locator('#practice-speed-value');
  await speed.focus();
  for (const [key, want] of [['PageDown', '0.95×'], ['ArrowDown', '0.90×'], ['PageDown', '0.85×'], ['PageUp', '0.90×'],
    ['ArrowUp', '0.95×']]) {
    mark = lines.length;
    await page.keyboard.press(key);
    await harnessLine(`the page sent the speed after ${key}`, (l) => l === 'PAGE setPracticeToolSpeed', mark);
    assert.equal(await shown.textContent(), want, `${key}`);
  }

  assert.deepEqual(opened.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, 'q9-keys-in-place-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
