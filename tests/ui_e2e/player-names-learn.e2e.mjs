// Names and MIDI learn as a player meets them, in headless Chromium at 1280x800 against the
// real controller with the standalone program's device settings (two MIDI inputs, none
// switched on), by clicks and keys: "Learn" with no MIDI input on says so and how to connect
// one, and learns once one is ticked; the new slot's target list offers the playing preset's
// pedals by name, and such a slot moves the engine's pedal; a key that names no control is
// refused with a word; a Multi-Rig lists its presets by name and, loaded, leaves the Rig on a
// preset of its own line-up with the Mixer marking it; the spectrum list names every node as
// the player knows it; and every view's accessibility tree names each control in words.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, addNodeNamed, unnamedControlsInEveryView
} from './e2e-harness.mjs';

const h = startHarness('player-names-learn', { variables: { QUILLVANE_E2E_KEEP_START_PRESET: '1' } });
const { lines, harnessLine } = h;
const midi = (status, data1, data2) => h.harness.stdin.write(`MIDI ${status} ${data1} ${data2}\n`);

let page;
await runScenario(h, async (browser) => {
  const start = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  page = start.page;
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  const slotRow = (label) => page.locator('#automation-rows tr').filter({ has: page.getByRole('cell', { name: label, exact: true }) });
  const learnText = page.locator('#automation-learn-text');

  // 1. Learn with no MIDI input switched on: the words say so and how to connect one, and
  //    nothing is armed to wait for ever.
  await tab('Setup').click();
  await page.locator('#audio-midi-inputs input[data-midi-input="midi-in-foot"]').waitFor({ timeout: TIMEOUT });
  let mark = lines.length;
  await slotRow('Input Level').getByRole('button', { name: 'Learn' }).click();
  await page.locator('#automation-learn').waitFor({ timeout: TIMEOUT });
  assert.equal(await learnText.textContent(), 'No MIDI input is switched on: tick “Foot Controller” or “Keyboard” under ' +
    'MIDI inputs (Audio and MIDI devices), then press Learn again.');
  assert.equal(await learnText.getAttribute('role'), 'alert');
  await screenshot(page, 'n1-learn-without-midi.png');
  await page.getByRole('button', { name: 'Close' }).click();
  await page.locator('#automation-learn').waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE armMidiLearn'), 'a learn was armed with no MIDI input to hear');
  // The controller ticked under MIDI inputs: Learn waits for it, and takes its move.
  mark = lines.length;
  await page.getByRole('checkbox', { name: 'Foot Controller' }).check();
  await harnessLine('the foot controller is on', (l) => l.startsWith('DEVICE ') && l.includes(' midiIn=midi-in-foot '), mark);
  await page.waitForFunction(() => document.querySelector('#audio-midi-inputs input[data-midi-input="midi-in-foot"]')?.checked,
    null, { timeout: TIMEOUT });
  await slotRow('Input Level').getByRole('button', { name: 'Learn' }).click();
  await harnessLine('learn armed', (l) => l === 'PAGE armMidiLearn', mark);
  assert.equal(await learnText.textContent(), 'Move a control to map Input Level…');
  midi('b0', '07', '40');
  await page.waitForFunction(() => document.getElementById('automation-learned').textContent === 'Input Level: CC 7, ch 1', null,
    { timeout: TIMEOUT });

  // 2. The new slot's target list offers the playing preset's pedals by name; a slot made
  //    from it moves that pedal in the engine.
  await tab('Rig').click();
  const delay = await addNodeNamed(page, 'Digital Delay');
  const delayId = await delay.getAttribute('data-node-id');
  await tab('Setup').click();
  const targetList = page.getByRole('combobox', { name: 'Target of the new slot' });
  await page.waitForFunction(() => [...document.querySelectorAll('#automation-new-target option')]
    .some((o) => o.textContent === 'Digital Delay: Time'), null, { timeout: TIMEOUT });
  const groups = await page.$$eval('#automation-new-target optgroup', (g) => g.map((x) => x.label));
  assert.equal(groups[0], 'Rig and setlists');
  assert.ok(groups.includes('Digital Delay'), `the pedals offered: ${groups}`);
  const offered = await page.$$eval('#automation-new-target option', (o) => o.map((x) => x.textContent));
  assert.ok(!offered.some((t) => /node\.|__|[0-9a-f]{8}-/.test(t)), `a target shown by its key: ${offered}`);
  await page.getByRole('textbox', { name: 'New slot name' }).fill('Echo time');
  await targetList.selectOption({ label: 'Digital Delay: Time' });
  mark = lines.length;
  await page.getByRole('button', { name: 'Add slot', exact: true }).first().click();
  await slotRow('Echo time').waitFor({ timeout: TIMEOUT });
  assert.equal(await slotRow('Echo time').locator('[data-role="target"]').textContent(), 'Digital Delay · Time (1 … 2000 ms)');
  const value = slotRow('Echo time').getByRole('slider', { name: 'Value of Echo time' });
  await value.focus();
  await page.keyboard.press('End');
  await harnessLine('the slot moves the delay\'s time', (l) => l === `ENGINE param ${delayId}.time=2000`, mark);

  // 3. A key that names no control is refused, with the controller's words, and adds nothing.
  mark = lines.length;
  await page.getByRole('textbox', { name: 'New slot name' }).fill('Nowhere');
  await page.locator('#automation-add summary').click();
  await page.getByRole('textbox', { name: 'Target by key' }).first().fill('node.delay_digital.volume');
  await page.getByRole('button', { name: 'Add slot', exact: true }).first().click();
  await harnessLine('the page asked', (l) => l === 'PAGE setAutomationSlot', mark);
  const status = page.locator('#automation-status');
  await page.waitForFunction(() => document.getElementById('automation-status').textContent ===
    '“Nowhere” was not saved: Digital Delay has no control “volume”', null, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`the refusal reads "${await status.textContent()}" (${e.message})`);
  });
  assert.equal(await status.getAttribute('role'), 'alert');
  assert.equal(await slotRow('Nowhere').count(), 0, 'a slot that moves nothing was added');
  await screenshot(page, 'n2-key-refused.png');

  // 4. A Multi-Rig lists its presets by name; loaded, the Rig plays a preset of its line-up
  //    (none "not saved") and the Mixer marks the one it edits.
  await tab('Mixer').click();
  const rows = page.locator('#mixer-rows tr');
  await page.getByRole('button', { name: 'Remove Clean Café from the mixer' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });
  await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: 'Classic Crunch' });
  await page.getByRole('button', { name: 'Add to mixer' }).click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 2, null, { timeout: TIMEOUT });
  await tab('Presets').click();
  await page.getByRole('textbox', { name: 'Multi-Rig name' }).fill('Two amps');
  await page.getByRole('button', { name: 'Save Multi-Rig' }).click();
  const rig = page.locator('#multirig-list li').filter({ hasText: 'Two amps' });
  await rig.waitFor({ timeout: TIMEOUT });
  assert.equal(await rig.locator('[data-role="summary"]').textContent(), ' 2 presets: Clean Glass, Classic Crunch, mix gain 0.0 dB');
  mark = lines.length;
  await rig.getByRole('button', { name: 'Load' }).click();
  await harnessLine('the page asked for the load', (l) => l === 'PAGE loadCompositePreset', mark);
  await page.locator('#multirig-status', { hasText: 'Loaded Multi-Rig “Two amps”' }).waitFor({ timeout: TIMEOUT });
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[aria-current="true"]') !== null, null,
    { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`no Mixer row is marked as edited after the load (${e.message})`);
  });
  const listed = await page.$$eval('#rig-preset option', (o) => o.map((x) => x.textContent));
  assert.deepEqual(listed.filter((t) => t.endsWith('(not saved)')), [], `the Rig's list: ${listed}`);
  assert.equal(await page.$eval('#rig-preset', (s) => s.selectedOptions[0]?.textContent), 'Clean Glass');
  await tab('Mixer').click();
  assert.equal(await rows.count(), 2);
  assert.equal(await page.locator('#mixer-rows tr[aria-current="true"] button[data-action="edit"]').textContent(), 'Clean Glass');
  assert.equal(await page.locator('#mixer-rows tr[aria-current="true"] .editing-mark').textContent(), 'editing');
  await screenshot(page, 'n3-multirig-loaded.png');

  // 5. The spectrum list names each node as the player knows it: pedals by their titles, the
  //    global chains' by their sections, never by an id.
  await tab('Tools').click();
  await page.waitForFunction(() => document.querySelectorAll('#spectrum-node option').length > 5, null, { timeout: TIMEOUT });
  const spectrum = await page.$$eval('#spectrum-node option', (o) => o.map((x) => x.textContent));
  assert.ok(!spectrum.some((t) => /__|global_|[0-9a-f]{8}-|_\d+$/.test(t)), `an id in the spectrum list: ${spectrum}`);
  for (const want of ['Input', 'Before the presets: Noise gate', 'After the presets: Doubler'])
    assert.ok(spectrum.includes(want), `"${want}" in the spectrum list: ${spectrum}`);

  // 6. Every view's accessibility tree, as a screen reader reads it: each control has a name in
  //    words. A Multi-Rig saved without a name puts an error (with its dismiss button) on the
  //    page, and the slot editor is opened, so their controls are read too.
  await tab('Presets').click();
  await page.getByRole('textbox', { name: 'Multi-Rig name' }).fill('');
  await page.getByRole('button', { name: 'Save Multi-Rig' }).click();
  await page.locator('#errors li').first().waitFor({ timeout: TIMEOUT });
  await tab('Setup').click();
  await slotRow('Echo time').getByRole('button', { name: 'Edit' }).click();
  await page.locator('#automation-editor').waitFor({ timeout: TIMEOUT });
  const { counts, unnamed } = await unnamedControlsInEveryView(page);
  for (const [view, count] of Object.entries(counts)) assert.ok(count >= 10, `${view}: only ${count} controls were read`);
  assert.deepEqual(Object.keys(counts), ['Rig', 'Presets', 'Library', 'Mixer', 'Tools', 'Setup']);
  assert.deepEqual(unnamed, [], `controls without a name in words:\n  ${unnamed.join('\n  ')}`);

  assert.deepEqual(start.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, 'n9-player-names-learn-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
