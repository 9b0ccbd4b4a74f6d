// Multi-Rigs in headless Chromium against the real controller behind the page bridge: a save
// with an empty mixer is refused and the page says why; two stored presets put in the mixer
// with their own balance are saved as a Multi-Rig; the mixer is changed; loading the
// Multi-Rig brings the line-up back in the engine (the harness's slot and preset lines) and
// in the mixer view; a load over a slot's unsaved edits asks first; the Multi-Rig is removed.
// Screenshots at each step.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot,
  controlsStayInside, addNodeNamed, pageSentSince } from './e2e-harness.mjs';

// Two stored presets that pass the input through: "e2e-verse" (Verse), "e2e-chorus" (Chorus).
const h = startHarness('multirig', { variables: { QUILLVANE_E2E_SETLIST_PRESETS: '1' } });
const { lines, harnessLine, lastLine } = h;

async function setSlider(locator, value) {
  await locator.evaluate((input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }, value);
}
const playing = (ids) => (l) => /^ENGINE setlistCursor=\d+ presets=/.test(l) && l.endsWith(` presets=${ids}`);
const mixerIds = (page) => page.$$eval('#mixer-rows tr', (rows) => rows.map((r) => r.getAttribute('data-preset-id')));

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1100 } }));
  await harnessLine('page asked for the Multi-Rigs', (l) => l === 'PAGE getCompositePresetList');
  await page.locator('#mixer-rows tr[data-preset-id="e2e-clean"]').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#multirig-empty').isVisible(), true);

  // 1. An empty mixer cannot be saved: the native side's reason shows in the panel and in the
  // error list.
  // The harness starts with the new preset and "e2e-clean" playing.
  let mark = lines.length;
  for (const id of await mixerIds(page)) {
    await page.locator(`#mixer-rows tr[data-preset-id="${id}"] button[title="Remove from mixer"]`).click();
  }
  await harnessLine('the mixer is empty', playing(''), mark);
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 0, null, { timeout: TIMEOUT });
  mark = lines.length;
  await page.locator('#multirig-name').fill('Nothing');
  await page.locator('#multirig-save button[type="submit"]').click();
  await harnessLine('page asked to save', (l) => l === 'PAGE saveCompositePreset', mark);
  const refused = 'Save Multi-Rig failed: No active presets in mixer';
  await page.waitForFunction((t) => document.getElementById('multirig-status').textContent === t, refused,
    { timeout: TIMEOUT });
  assert.equal(await page.locator('#errors li [data-role="error-text"]').first().textContent(), refused);
  assert.equal(await page.locator('#multirig-list li').count(), 0);
  await screenshot(page, '50-multirig-empty-mixer.png');
  await page.locator('#multirig-panel').screenshot({ path: path.join(shots, '50a-multirig-refused.png') });

  // 2. Two presets in the mixer, each with its own balance.
  for (const id of ['e2e-verse', 'e2e-chorus']) {
    await page.locator('#add-preset-id').selectOption(id);
    await page.locator('#add-preset button[type="submit"]').click();
  }
  await harnessLine('verse and chorus play', playing('e2e-verse,e2e-chorus'), mark);
  const row = (id) => page.locator(`#mixer-rows tr[data-preset-id="${id}"]`);
  await row('e2e-chorus').waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await setSlider(row('e2e-verse').locator('input[data-control="mix"]'), 0.5);
  await harnessLine('verse at half mix', (l) => l === 'ENGINE slot=e2e-verse mix=0.5 pan=0 mute=0 solo=0', mark);
  await setSlider(row('e2e-chorus').locator('input[data-control="pan"]'), -0.5);
  await harnessLine('chorus panned left', (l) => l === 'ENGINE slot=e2e-chorus mix=1 pan=-0.5 mute=0 solo=0', mark);
  await row('e2e-chorus').locator('input[data-control="mute"]').click();
  const chorusStored = 'ENGINE slot=e2e-chorus mix=1 pan=-0.5 mute=1 solo=0';
  await harnessLine('chorus muted', (l) => l === chorusStored, mark);

  // 3. Saved as a Multi-Rig: the native side's list comes back into the panel.
  mark = lines.length;
  await page.locator('#multirig-name').fill('Gig Rig');
  await page.locator('#multirig-tags').fill(' live , , stereo');
  await page.locator('#multirig-description').fill('Verse up front, chorus to the left');
  await page.locator('#multirig-save button[type="submit"]').click();
  await harnessLine('page saved the Multi-Rig', (l) => l === 'PAGE saveCompositePreset', mark);
  const rigRow = page.locator('#multirig-list li').filter({ hasText: 'Gig Rig' });
  await rigRow.waitFor({ timeout: TIMEOUT });
  assert.match(await rigRow.getAttribute('data-multirig-id'), /^Gig_Rig_\d+$/);
  assert.equal(await rigRow.locator('[data-role="summary"]').textContent(),
    ' 2 presets: Verse, Chorus, mix gain 0.0 dB [live, stereo]');
  await page.waitForFunction(() => document.getElementById('multirig-status').textContent === 'Saved Multi-Rig “Gig Rig”',
    null, { timeout: TIMEOUT });
  await screenshot(page, '51-multirig-saved.png');
  // The mixer with its rows and the saved Multi-Rig keep their controls inside.
  await controlsStayInside(page, undefined, { shot: '51a-panels' });

  // 4. The mixer changes: chorus out, verse back at full mix.
  mark = lines.length;
  await row('e2e-chorus').locator('button[title="Remove from mixer"]').click();
  await harnessLine('only verse plays', playing('e2e-verse'), mark);
  await setSlider(row('e2e-verse').locator('input[data-control="mix"]'), 1);
  await harnessLine('verse at full mix', (l) => l === 'ENGINE slot=e2e-verse mix=1 pan=0 mute=0 solo=0', mark);
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });

  // 5. Loaded: the engine plays the stored line-up with its balance, and the mixer view shows it.
  mark = lines.length;
  await rigRow.locator('button[data-action="load"]').click();
  await harnessLine('page loaded the Multi-Rig', (l) => l === 'PAGE loadCompositePreset', mark);
  await harnessLine('verse and chorus play again', playing('e2e-verse,e2e-chorus'), mark);
  await harnessLine('verse back at half mix', (l) => l === 'ENGINE slot=e2e-verse mix=0.5 pan=0 mute=0 solo=0', mark);
  assert.equal(lastLine('ENGINE slot=e2e-chorus '), chorusStored);
  await page.waitForFunction(() => document.getElementById('multirig-status').textContent === 'Loaded Multi-Rig “Gig Rig”',
    null, { timeout: TIMEOUT });
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 2, null, { timeout: TIMEOUT });
  assert.deepEqual(await mixerIds(page), ['e2e-verse', 'e2e-chorus']);
  assert.equal(await row('e2e-verse').locator('input[data-control="mix"]').inputValue(), '0.5');
  assert.equal(await row('e2e-chorus').locator('input[data-control="pan"]').inputValue(), '-0.5');
  assert.equal(await row('e2e-chorus').locator('input[data-control="mute"]').isChecked(), true);
  assert.equal(await row('e2e-chorus').locator('[data-role="status"]').textContent(), 'muted');
  await screenshot(page, '52-multirig-loaded.png');
  await page.locator('#mixer-panel').screenshot({ path: path.join(shots, '52a-mixer-restored.png') });

  // 5a. A load replaces every slot of the mixer: a slot's unsaved edits would go with it, so
  // it asks first, as a preset's load does. Keep editing loads nothing; Discard loads.
  mark = lines.length;
  const breakup = 'Quillvane__warm-breakup';
  await page.locator('#add-preset-id').selectOption({ label: 'Warm Breakup' });
  await page.locator('#add-preset button[type="submit"]').click();
  await harnessLine('the breakup joins', playing(`e2e-verse,e2e-chorus,${breakup}`), mark);
  await row(breakup).locator('button[data-action="edit"]').click();
  await harnessLine('the Rig edits the breakup', (l) => l.startsWith(`ENGINE chain=${breakup} `), mark);
  await addNodeNamed(page, 'Gain');
  await page.waitForFunction(() => document.getElementById('preset-summary').textContent === 'Unsaved changes', null,
    { timeout: TIMEOUT });
  const breakupName = await row(breakup).locator('button[data-action="edit"]').textContent();
  const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });
  mark = lines.length;
  await rigRow.locator('button[data-action="load"]').click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    `“${breakupName}” has changes that are not saved. Loading the Multi-Rig “Gig Rig” drops them.`);
  await screenshot(page, '52b-multirig-load-asks.png');
  await unsaved.getByRole('button', { name: 'Keep editing' }).click();
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await pageSentSince(h, page, mark, 'loadCompositePreset'), false, 'kept editing, yet the Multi-Rig was loaded');
  assert.deepEqual(await mixerIds(page), ['e2e-verse', 'e2e-chorus', breakup]);
  await rigRow.locator('button[data-action="load"]').click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  await harnessLine('page loaded the Multi-Rig again', (l) => l === 'PAGE loadCompositePreset', mark);
  await harnessLine('verse and chorus play alone', playing('e2e-verse,e2e-chorus'), mark);
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 2, null, { timeout: TIMEOUT });

  // 6. Replacing the picked Multi-Rig keeps its id; then it is removed.
  mark = lines.length;
  await rigRow.locator('[data-role="name"]').click();
  assert.equal(await page.locator('#multirig-name').inputValue(), 'Gig Rig');
  await page.locator('#multirig-name').fill('Gig Rig B');
  await page.locator('#multirig-replace').check();
  const rigId = await rigRow.getAttribute('data-multirig-id');
  await page.locator('#multirig-save button[type="submit"]').click();
  await harnessLine('page replaced the Multi-Rig', (l) => l === 'PAGE saveCompositePreset', mark);
  const replaced = page.locator(`#multirig-list li[data-multirig-id="${rigId}"]`);
  await page.waitForFunction((id) => document.querySelector(`#multirig-list li[data-multirig-id="${id}"] [data-role="name"]`)
    ?.textContent === 'Gig Rig B', rigId, { timeout: TIMEOUT });
  assert.equal(await page.locator('#multirig-list li').count(), 1);
  mark = lines.length;
  await replaced.locator('button[data-action="remove"]').click();
  await harnessLine('page removed the Multi-Rig', (l) => l === 'PAGE removeCompositePreset', mark);
  await page.waitForFunction(() => document.querySelectorAll('#multirig-list li').length === 0, null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#multirig-empty').isVisible(), true);
  await screenshot(page, '53-multirig-removed.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: Multi-Rig screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '59-multirig-failure.png'), fullPage: true }),
});
