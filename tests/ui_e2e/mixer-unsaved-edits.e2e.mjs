// Unsaved edits through the Mixer in headless Chromium at 1280x800 against the real
// controller behind the page bridge, by clicks and keys as a player goes: the Rig's preset
// edited, the Mixer's other preset picked and the edited one picked again keeps its
// "Unsaved changes"; a load from the Rig then asks, Keep editing goes back to the edited
// knob; a load of a preset in the Mixer replaces only its own slot and asks nothing; a load
// of a preset not in the Mixer names every slot whose edits it drops, and dropping them
// leaves that preset alone in the Mixer; a slot's Remove asks about that slot's edits alone,
// and the edited slot's Remove answered by saving a shipped preset removes the saved copy.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, addNodeNamed } from './e2e-harness.mjs';

// The first factory preset on the Rig, and the harness's "Clean Café" beside it in the Mixer.
const h = startHarness('mixer-unsaved', { variables: { QUILLVANE_E2E_KEEP_START_PRESET: '1' } });
const { lines, harnessLine, lastLine } = h;

let page;
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  page = opened.page;
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  const picker = page.getByRole('combobox', { name: 'Preset', exact: true });
  const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });
  // A pick that leaves one preset of the Mixer's several asks about the line-up first.
  const goOnWithoutTheLineUp = () =>
    page.getByRole('dialog', { name: 'Mixer line-up' }).getByRole('button', { name: 'Go on without saving' }).click();
  const summary = page.locator('#preset-summary');
  const rowOf = (name) => page.locator('#mixer-rows tr').filter({ has: page.getByRole('button', { name, exact: true }) });
  const mixerNames = () => page.$$eval('#mixer-rows button[data-action="edit"]', (b) => b.map((x) => x.textContent));
  const marked = () => page.$$eval('#mixer-rows tr', (rows) => rows.filter((r) => r.querySelector('[data-role="unsaved"]'))
    .map((r) => r.querySelector('button[data-action="edit"]').textContent));
  const rigShows = (name) => page.waitForFunction((n) => document.getElementById('rig-preset').selectedOptions[0]?.textContent === n,
    name, { timeout: TIMEOUT });
  const summaryIs = (text) => page.waitForFunction((t) => document.getElementById('preset-summary').textContent === t, text,
    { timeout: TIMEOUT }).catch(async (e) => { throw new Error(`the Rig: wanted "${text}", shows "${await summary.textContent()}" (${e.message})`); });
  const gainOf = () => lastLine('ENGINE param level_0.gainDb=');
  // From the Mixer's add control, heard as the line `test` passes.
  const addWarmBreakup = async (what, test) => {
    await tab('Mixer').click();
    const from = lines.length;
    await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: 'Warm Breakup' });
    await page.getByRole('button', { name: 'Add to mixer' }).click();
    await harnessLine(what, test, from);
    await rowOf('Warm Breakup').waitFor({ timeout: TIMEOUT });
  };

  await rigShows('Clean Glass');
  await tab('Mixer').click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 2, null, { timeout: TIMEOUT });
  assert.deepEqual(await mixerNames(), ['Clean Glass', 'Clean Café']);

  // 1. The Rig's preset edited by keys: its level turned up, "Unsaved changes" shown.
  await tab('Rig').click();
  const gain = page.getByRole('listitem', { name: 'Gain', exact: true }).getByRole('slider', { name: 'Gain' });
  let mark = lines.length;
  const before = gainOf();
  await gain.focus();
  await gain.press('ArrowUp');
  const edited = await harnessLine('the level turned up', (l) => l.startsWith('ENGINE param level_0.gainDb=') && l !== before, mark);
  await summaryIs('Unsaved changes');

  // 2. The Mixer's other preset picked, then the edited one: the edits and their mark come back.
  await tab('Mixer').click();
  mark = lines.length;
  await page.getByRole('button', { name: 'Clean Café', exact: true }).click();
  await harnessLine('the Rig edits the café', (l) => l.startsWith('ENGINE chain=e2e-clean '), mark);
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[aria-current="true"]')?.dataset.presetId === 'e2e-clean',
    null, { timeout: TIMEOUT });
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id^="Quillvane"] [data-role="unsaved"]'),
    null, { timeout: TIMEOUT });
  assert.deepEqual(await marked(), ['Clean Glass'], 'the edited slot is marked while another is edited');
  await screenshot(page, 'm1-mixer-edited-slot-marked.png');
  await summaryIs('');
  mark = lines.length;
  await page.getByRole('button', { name: 'Clean Glass', exact: true }).click();
  await harnessLine('the Rig edits the glass again', (l) => l.startsWith('ENGINE chain=Quillvane__clean-glass '), mark);
  await tab('Rig').click();
  await rigShows('Clean Glass');
  await summaryIs('Unsaved changes');
  assert.equal(gainOf(), edited, 'the edit still plays');

  // 3. A load from the Rig asks first; Keep editing goes back to the edited knob.
  mark = lines.length;
  await picker.selectOption({ label: 'Fuzz Lead' });
  await goOnWithoutTheLineUp();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    '“Clean Glass” has changes that are not saved. Loading “Fuzz Lead” drops them.');
  await screenshot(page, 'm2-load-asks.png');
  await unsaved.getByRole('button', { name: 'Keep editing' }).click();
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Gain', 'the focus is back on the edited knob');
  assert.equal(await page.evaluate(() => document.activeElement?.closest('li[data-node-id]')?.dataset.nodeId), 'level_0');
  assert.ok(!lines.slice(mark).includes('PAGE loadPreset'), 'kept editing, yet a load was sent');
  // The focus is where the next key lands: one more step up reaches the engine.
  mark = lines.length;
  await page.keyboard.press('ArrowUp');
  const again = await harnessLine('the level up once more', (l) => l.startsWith('ENGINE param level_0.gainDb=') && l !== edited, mark);

  // 4. A preset in the Mixer loaded from the Rig replaces only its own slot: nothing of the
  // edited preset is dropped, so nothing is asked, and the mark stays with the edits.
  await addWarmBreakup('the breakup joins the mix', (l) => l.startsWith('ENGINE slot=Quillvane__warm-breakup '));
  await tab('Rig').click();
  mark = lines.length;
  await picker.selectOption({ label: 'Warm Breakup' });
  await harnessLine('the breakup is loaded', (l) => l === 'PAGE loadPreset', mark);
  await harnessLine('the Rig edits the breakup', (l) => l.startsWith('ENGINE chain=Quillvane__warm-breakup '), mark);
  assert.equal(await unsaved.isVisible(), false, 'a load that drops no edit asks nothing');
  await rigShows('Warm Breakup');
  await summaryIs('');
  await tab('Mixer').click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 3, null, { timeout: TIMEOUT });
  assert.deepEqual(await marked(), ['Clean Glass'], 'the glass keeps its mark beside the reloaded slot');
  mark = lines.length;
  await page.getByRole('button', { name: 'Clean Glass', exact: true }).click();
  await harnessLine('the Rig edits the glass', (l) => l.startsWith('ENGINE chain=Quillvane__clean-glass '), mark);
  await harnessLine('the glass still plays its edits', (l) => l === again, mark);
  await tab('Rig').click();
  await summaryIs('Unsaved changes');

  // 5. The café edited too (a pedal added), then the glass picked again: a load of a preset
  // not in the Mixer names both, says how to keep the café's, and dropping them leaves the
  // loaded preset alone in the Mixer.
  await tab('Mixer').click();
  await page.getByRole('button', { name: 'Clean Café', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[aria-current="true"]')?.dataset.presetId === 'e2e-clean',
    null, { timeout: TIMEOUT });
  await tab('Rig').click();
  await rigShows('Clean Café (not saved)');
  await addNodeNamed(page, 'Gain');
  await summaryIs('Unsaved changes');
  await tab('Mixer').click();
  mark = lines.length;
  await page.getByRole('button', { name: 'Clean Glass', exact: true }).click();
  await harnessLine('the Rig edits the glass', (l) => l.startsWith('ENGINE chain=Quillvane__clean-glass '), mark);
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id="e2e-clean"] [data-role="unsaved"]'),
    null, { timeout: TIMEOUT });
  assert.deepEqual(await marked(), ['Clean Glass', 'Clean Café']);
  await tab('Rig').click();
  await summaryIs('Unsaved changes');
  mark = lines.length;
  await picker.selectOption({ label: 'Fuzz Lead' });
  await goOnWithoutTheLineUp();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    '“Clean Glass” and “Clean Café” have changes that are not saved. Loading “Fuzz Lead” drops them. ' +
    'To keep those of “Clean Café”, choose it in the Mixer and save it first.');
  await screenshot(page, 'm3-load-names-every-slot.png');
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  await harnessLine('the fuzz plays', (l) => l.startsWith('ENGINE chain=Quillvane__fuzz-lead '), mark);
  await rigShows('Fuzz Lead');
  await summaryIs('');
  await tab('Mixer').click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });
  assert.deepEqual(await mixerNames(), ['Fuzz Lead']);
  assert.deepEqual(await marked(), []);

  // 6. A slot's Remove drops its edits, so it asks first, of that slot alone: the breakup
  // edited, then the fuzz edited too; the breakup's Remove names only the breakup; Keep
  // editing keeps the row, its mark and the focus; Discard removes it, the fuzz's edits stay.
  mark = lines.length;
  await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: 'Warm Breakup' });
  await page.getByRole('button', { name: 'Add to mixer' }).click();
  await harnessLine('the breakup joins the mix again', (l) => l.endsWith(' presets=Quillvane__fuzz-lead,Quillvane__warm-breakup'), mark);
  await rowOf('Warm Breakup').waitFor({ timeout: TIMEOUT });
  await page.getByRole('button', { name: 'Warm Breakup', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[aria-current="true"]')?.dataset.presetId === 'Quillvane__warm-breakup',
    null, { timeout: TIMEOUT });
  await tab('Rig').click();
  await rigShows('Warm Breakup');
  await addNodeNamed(page, 'Gain');
  await summaryIs('Unsaved changes');
  await tab('Mixer').click();
  await page.getByRole('button', { name: 'Fuzz Lead', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id="Quillvane__warm-breakup"] [data-role="unsaved"]'),
    null, { timeout: TIMEOUT });
  await tab('Rig').click();
  await rigShows('Fuzz Lead');
  await addNodeNamed(page, 'Gain');
  await summaryIs('Unsaved changes');
  await tab('Mixer').click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows [data-role="unsaved"]').length === 2, null, { timeout: TIMEOUT });
  assert.deepEqual((await marked()).sort(), ['Fuzz Lead', 'Warm Breakup']);
  const removeBreakup = page.getByRole('button', { name: 'Remove Warm Breakup from the mixer', exact: true });
  const removals = (from) => lines.slice(from).filter((l) => l === 'PAGE removeActivePreset').length;
  mark = lines.length;
  await removeBreakup.click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    '“Warm Breakup” has changes that are not saved. Removing it from the Mixer drops them. ' +
    'To keep those of “Warm Breakup”, choose it in the Mixer and save it first.');
  assert.equal(await unsaved.getByRole('button', { name: 'Save changes' }).isDisabled(), true, 'Save would save the fuzz');
  await screenshot(page, 'm4-remove-asks.png');
  await unsaved.getByRole('button', { name: 'Keep editing' }).click();
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove Warm Breakup from the mixer',
    'the focus is back on the Remove that asked');
  // A state after the answer still shows the slot: the master gain moved by a key asks for
  // one, and the rows drawn from it replace those drawn before.
  const drawn = await page.$('#mixer-rows tr');
  await page.locator('#master-gain').focus();
  await page.keyboard.press('ArrowLeft');
  await harnessLine('the state after the gain', (l) => l === 'PAGE requestState', mark);
  await page.waitForFunction((row) => !row.isConnected, drawn, { timeout: TIMEOUT });
  assert.equal(removals(mark), 0, 'kept editing, yet the slot was removed');
  assert.deepEqual((await mixerNames()).sort(), ['Fuzz Lead', 'Warm Breakup']);
  assert.deepEqual((await marked()).sort(), ['Fuzz Lead', 'Warm Breakup']);
  await removeBreakup.click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  await harnessLine('the breakup is removed', (l) => l === 'PAGE removeActivePreset', mark);
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });
  assert.deepEqual(await mixerNames(), ['Fuzz Lead']);
  assert.deepEqual(await marked(), ['Fuzz Lead'], 'the fuzz keeps its edits');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove Fuzz Lead from the mixer',
    'the focus moves on as after a removal unasked');
  await tab('Rig').click();
  await summaryIs('Unsaved changes');

  // The edited slot's Remove answered by saving: the shipped fuzz stays as it is, the edits
  // go to a copy of the player's own that the slot now holds, and that slot is removed.
  await addWarmBreakup('the breakup joins the mix once more',
    (l) => l.endsWith(' presets=Quillvane__fuzz-lead,Quillvane__warm-breakup'));
  mark = lines.length;
  await page.getByRole('button', { name: 'Remove Fuzz Lead from the mixer', exact: true }).click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    '“Fuzz Lead” has changes that are not saved. Removing it from the Mixer drops them.');
  await unsaved.getByRole('button', { name: 'Save changes' }).click();
  const naming = page.getByRole('dialog', { name: 'Name your preset' });
  await naming.waitFor({ timeout: TIMEOUT });
  assert.equal(await naming.getByRole('textbox', { name: 'Name' }).inputValue(), 'Fuzz Lead (mine)', 'the name offered');
  await naming.getByRole('button', { name: 'Save', exact: true }).click();
  await naming.waitFor({ state: 'hidden', timeout: TIMEOUT });
  const stored = await harnessLine('the copy is stored', (l) => l.startsWith('LIBRARY ') && l.includes('=Fuzz Lead (mine)'), mark);
  const library = stored.slice('LIBRARY '.length).split('|').map((entry) => entry.split('='));
  const [copyId] = library.find(([, n]) => n === 'Fuzz Lead (mine)');
  assert.notEqual(copyId, 'Quillvane__fuzz-lead', 'the copy has an id of its own');
  assert.ok(library.some(([id, n]) => id === 'Quillvane__fuzz-lead' && n === 'Fuzz Lead'), 'the shipped fuzz is kept');
  await harnessLine('the removal is sent', (l) => l === 'PAGE removeActivePreset', mark);
  // Only a removal of the slot under the copy's id leaves the breakup alone in the mix.
  await harnessLine('the copy leaves the mix', (l) => l.endsWith(' presets=Quillvane__warm-breakup'), mark)
    .catch((e) => { throw new Error(`${e.message}; the mix is ${lastLine('ENGINE setlistCursor=')}`); });
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });
  assert.deepEqual(await mixerNames(), ['Warm Breakup']);
  assert.deepEqual(await marked(), []);
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Remove Warm Breakup from the mixer',
    'the focus moves on as after a removal unasked');
  await screenshot(page, 'm5-remove-saved-copy.png');
  await tab('Presets').click();
  await page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: /^Fuzz Lead \(mine\)$/ }) })
    .waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: /^Fuzz Lead \(mine\)$/ }) })
    .getAttribute('data-preset-id'), copyId, 'the saved copy is listed');

  assert.deepEqual(opened.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, 'm9-mixer-unsaved-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
