// The automation panel and the setlist view in headless Chromium against the real
// controller behind the page bridge: a slot value moves the engine's trim, MIDI learn binds
// a controller fed to the harness and that controller then moves the trim, a custom slot
// is added and removed, a learn is cancelled, and a setlist built in the page picks the
// preset the engine plays. Then the slot editor: a mapping set by hand in relative and
// pickup mode, keys, a slot of one preset taking precedence, MIDI notes stepping setlists
// and picking a slot, the MIDI out settings and a refused slot, all below a tall panel the
// test puts before the automation panel, with the page scrolled. Engine facts come from the
// harness's own report.

import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside, settled
} from './e2e-harness.mjs';

// The harness stores the setlist's presets before the page opens.
const h = startHarness('automation', { variables: { QUILLVANE_E2E_SETLIST_PRESETS: '1' } });
const { harness, lines, harnessLine } = h;

// A line the harness printed after the mark (an index into the lines seen so far).
function lineAfter(mark, what, test) {
  return harnessLine(what, (l) => lines.indexOf(l, mark) >= mark && test(l)).then(() => undefined);
}
const mark = () => lines.length;
const seenAfter = (m, test) => lines.slice(m).some(test);
function midi(status, data1, data2) {
  harness.stdin.write(`MIDI ${status} ${data1} ${data2}\n`);
}

let pageErrors = [];
await runScenario(h, async (browser) => {
  await harnessLine('initial trim', (l) => l === 'ENGINE inputTrim=0');
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const row = (id) => page.locator(`#automation-rows tr[data-slot-id="${id}"]`);
  const cellIs = (id, role, text) => page.waitForFunction(([i, r, t]) =>
    document.querySelector(`#automation-rows tr[data-slot-id="${i}"] [data-role="${r}"]`)?.textContent === t,
  [id, role, text], { timeout: TIMEOUT }).catch(async (e) => {
    const actual = await page.evaluate(([i, r]) =>
      document.querySelector(`#automation-rows tr[data-slot-id="${i}"] [data-role="${r}"]`)?.textContent, [id, role]);
    throw new Error(`${id} ${role}: wanted "${text}", shows "${actual}" (${e.message})`);
  });
  // 1. The slots and their targets as the controller lists them.
  await row('default.inputLevel').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-rows tr').count(), 17);
  assert.equal(await row('default.inputLevel').locator('[data-role="target"]').textContent(), 'Input Trim (-40 … 20 dB)');
  assert.equal(await row('default.bankUp').locator('[data-role="target"]').textContent(), 'Bank Up (trigger)');
  // Other window widths put the panels in other columns; their controls stay inside.
  await controlsStayInside(page, ['automation-panel', 'setlist-panel']);

  // 2. A slot value reaches the engine: Input Level at 0.5 is a -10 dB trim.
  await row('default.inputLevel').locator('input[data-control="value"]').fill('0.5');
  await harnessLine('trim -10 dB', (l) => l === 'ENGINE inputTrim=-10');

  // 3. MIDI learn: arm, move a controller, the binding is shown; that controller then moves the trim.
  await row('default.inputLevel').locator('button[data-control="learn"]').click();
  await harnessLine('learn armed', (l) => l === 'PAGE armMidiLearn');
  await page.locator('#automation-learn').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-learn-text').textContent(), 'Move a control to map Input Level…');
  await screenshot(page, '10-learn-armed.png');
  midi('b2', '07', '40');
  await page.waitForFunction(() => document.getElementById('automation-learned').textContent ===
    'Input Level: CC 7, ch 3', null, { timeout: TIMEOUT });
  await cellIs('default.inputLevel', 'mapping', 'CC 7, ch 3');
  assert.ok(await page.locator('#automation-learn').isHidden());
  assert.ok(!lines.includes('ENGINE inputTrim=-9.76378'), 'the learned message itself moved nothing');
  midi('b2', '07', '7f');
  await harnessLine('learned controller at the top', (l) => l === 'ENGINE inputTrim=20');
  await screenshot(page, '11-learned.png');

  // 4. A cancelled learn binds nothing.
  await row('default.outputLevel').locator('button[data-control="learn"]').click();
  await page.locator('#automation-learn-cancel').click();
  await harnessLine('learn cancelled', (l) => l === 'PAGE cancelMidiLearn');
  midi('b0', '09', '05');
  await page.locator('#automation-add input#automation-new-label').fill('Swell');
  await page.locator('#automation-new-target').selectOption('global.outputTrim');
  await page.locator('#automation-add button[type="submit"]').click();
  await row('custom.swell').waitFor({ timeout: TIMEOUT });
  assert.equal(await row('default.outputLevel').locator('[data-role="mapping"]').textContent(), 'not mapped');

  // 5. The custom slot shows its target and goes again on removal.
  assert.equal(await row('custom.swell').locator('[data-role="target"]').textContent(), 'Output Trim (-40 … 20 dB)');
  assert.match(await page.locator('#automation-limits').textContent(), /^1 of 16 slots for every preset/);
  await screenshot(page, '12-custom-slot.png');
  // A learn armed for the slot ends with it: the next controller is not taken for the gone
  // slot but does what it did before.
  await row('custom.swell').locator('button[data-control="learn"]').click();
  await page.locator('#automation-learn').waitFor({ state: 'visible', timeout: TIMEOUT });
  await row('custom.swell').locator('button[data-control="remove"]').click();
  await row('custom.swell').waitFor({ state: 'detached', timeout: TIMEOUT });
  await page.locator('#automation-learn').waitFor({ state: 'hidden', timeout: TIMEOUT });
  midi('b2', '07', '00');
  await harnessLine('the learned controller still moves the trim', (l) => l === 'ENGINE inputTrim=-40');
  assert.equal(await page.locator('#automation-learned').textContent(), 'Input Level: CC 7, ch 3');

  // 6. A setlist built in the page; picking its second slot plays that preset.
  await page.locator('#setlist-new-name').fill('Gig');
  await page.locator('#setlist-new-bank').fill('3');
  await page.locator('#setlist-add button[type="submit"]').click();
  await page.locator('#setlist-list > li').first().waitFor({ timeout: TIMEOUT });
  for (const presetId of ['e2e-verse', 'e2e-chorus']) {
    const before = await page.locator('#setlist-list .setlist-slots li').count();
    await page.locator('#setlist-slot-preset').selectOption(presetId);
    await page.locator('#setlist-add-slot button[type="submit"]').click();
    await page.waitForFunction((n) => document.querySelectorAll('#setlist-list .setlist-slots li').length === n + 1,
      before, { timeout: TIMEOUT });
  }
  assert.match(await page.locator('#setlist-list > li').first().textContent(), /Gig · bank 3/);
  await page.locator('#setlist-list .setlist-slots li[data-slot-index="1"] button[data-control="pick"]').click();
  // The harness starts with two presets in the Mixer: the step says it leaves one.
  await page.getByRole('dialog', { name: 'Mixer line-up' }).getByRole('button', { name: 'Go on without saving' }).click();
  await harnessLine('chorus plays', (l) => l === 'ENGINE setlistCursor=1 presets=e2e-chorus');
  await page.waitForFunction(() =>
    document.querySelector('#setlist-list .setlist-slots li[data-slot-index="1"]')?.className === 'focused', null,
  { timeout: TIMEOUT });
  await screenshot(page, '13-setlist-pick.png');
  await controlsStayInside(page, ['automation-panel', 'setlist-panel']);

  // From here on a tall panel of the test's own stands before the automation panel: the page
  // is scrolled when the slot editor is used, its Save sits near the foot of the page, and the
  // panels after it move to other columns.
  await page.evaluate(() => {
    const spacer = document.createElement('section');
    spacer.className = 'panel';
    spacer.id = 'e2e-spacer';
    spacer.style.height = '900px';
    document.getElementById('automation-panel').before(spacer);
  });

  // 7. A mapping set by hand: CC 20 on any channel, relative with a step of 0.5. From 0.5,
  // a tick of 96 moves up by 0.25: Input Level 0.75 is a 5 dB trim.
  const editor = page.locator('#automation-editor');
  const edit = async (id) => {
    await row(id).locator('button[data-control="edit"]').click();
    await editor.waitFor({ state: 'visible', timeout: TIMEOUT });
  };
  // The click counts once the native side has the slot: a click that lost its target
  // fails here, not as a stale cell.
  const save = async (id, role, text) => {
    const before = mark();
    await editor.getByRole('button', { name: 'Save', exact: true }).click();
    await lineAfter(before, `the editor sent ${id}`, (l) => l === 'PAGE setAutomationSlot');
    await cellIs(id, role, text);
  };
  const setMapping = async ({ event, channel, number, mode }) => {
    await page.locator('#automation-edit-mapped').check();
    await page.locator('#automation-edit-event').selectOption(String(event));
    await page.locator('#automation-edit-channel').selectOption(String(channel));
    if (number !== undefined) await page.locator('#automation-edit-number').fill(String(number));
    await page.locator('#automation-edit-mode').selectOption(String(mode));
  };
  let m = mark();
  await row('default.inputLevel').locator('input[data-control="value"]').fill('0.5');
  await lineAfter(m, 'trim back at -10 dB', (l) => l === 'ENGINE inputTrim=-10');
  await edit('default.inputLevel');
  assert.ok(await page.locator('#automation-edit-target').isDisabled(), 'a built-in slot keeps its target');
  await setMapping({ event: 0, channel: -1, number: 20, mode: 1 });
  await page.locator('#automation-edit-sensitivity').fill('0.5');
  assert.ok(await page.locator('#automation-edit-pickup-row').isHidden());
  await controlsStayInside(page, ['automation-panel']);
  assert.ok(await page.evaluate(() => window.scrollY > 0), 'the editor is used with the page scrolled');
  await screenshot(page, '14-slot-editor.png');
  await save('default.inputLevel', 'mapping', 'CC 20, any channel, step 0.5');
  m = mark();
  midi('b5', '14', '60');
  await lineAfter(m, 'relative step of 0.25', (l) => l === 'ENGINE inputTrim=5');

  // 8. Pickup with a window of 0.05 around 0.75: 64 (0.504) is ignored, 95 (0.748) is taken.
  await edit('default.inputLevel');
  await page.locator('#automation-edit-mode').selectOption('3');
  await page.locator('#automation-edit-pickup').fill('0.05');
  await save('default.inputLevel', 'mapping', 'CC 20, any channel, window 0.05');
  m = mark();
  midi('b0', '14', '40');
  midi('b0', '14', '5f');
  await lineAfter(m, 'the control picked up near the value', (l) => l === 'ENGINE inputTrim=4.88189');
  assert.ok(!seenAfter(m, (l) => l === 'ENGINE inputTrim=-9.76378'), 'a control far from the value moved it');

  // 9. Keys: K sets 0.25, T toggles between 1 and 0; the page turns presses into values.
  await edit('default.inputLevel');
  for (const [key, mode, value] of [['k', '0', '0.25'], ['t', '1', '1']]) {
    await page.locator('#automation-edit-key').click();
    await page.keyboard.press(key);
    await page.locator('#automation-edit-key-mode').selectOption(mode);
    await page.locator('#automation-edit-key-value').fill(value);
    await page.locator('#automation-edit-key-add').click();
  }
  await save('default.inputLevel', 'keys', 'K Set 0.25, T Toggle 1');
  await page.locator('#automation-panel h2').click();
  for (const [key, trim] of [['k', '-25'], ['t', '20'], ['t', '-40']]) {
    m = mark();
    await page.keyboard.press(key);
    await lineAfter(m, `key ${key} sets trim ${trim}`, (l) => l === `ENGINE inputTrim=${trim}`);
  }

  // 10. A slot of the playing preset takes a message before a slot for every preset with
  // the same mapping. "Chorus lift" (this preset, absolute) and "Room" (every preset,
  // relative): CC 30 at 127 gives 20 dB, not Room's -34.1 dB.
  const byLabel = (label) => page.locator('#automation-rows tr', { hasText: label });
  const addSlot = async (label, scope) => {
    await page.locator('#automation-new-label').fill(label);
    await page.locator('#automation-new-target').selectOption('global.inputTrim');
    await page.locator('#automation-new-scope').selectOption(scope);
    await page.locator('#automation-add button[type="submit"]').click();
    await byLabel(label).waitFor({ timeout: TIMEOUT });
    return byLabel(label).getAttribute('data-slot-id');
  };
  const lift = await addSlot('Chorus lift', 'preset');
  assert.match(await row(lift).locator('[data-role="scope"]').textContent(), /^Preset .+ \(playing\)$/);
  await edit(lift);
  assert.ok(await page.locator('#automation-edit-keys').isHidden(), 'a preset slot takes no keys');
  await setMapping({ event: 0, channel: -1, number: 30, mode: 0 });
  await save(lift, 'mapping', 'CC 30, any channel');
  const room = await addSlot('Room', 'global');
  await edit(room);
  await setMapping({ event: 0, channel: -1, number: 30, mode: 1 });
  await page.locator('#automation-edit-sensitivity').fill('0.1');
  await save(room, 'mapping', 'CC 30, any channel, step 0.1');
  await cellIs(room, 'scope', 'All presets · yields to “Chorus lift” here');
  m = mark();
  midi('b0', '1e', '7f');
  await lineAfter(m, 'the preset slot moves the trim', (l) => l === 'ENGINE inputTrim=20');
  await settled(h, page, 'the CC for the preset slot');
  assert.ok(!seenAfter(m, (l) => /^ENGINE inputTrim=-34/.test(l)), 'the slot for every preset moved too');
  await screenshot(page, '15-preset-scope.png');

  // 11. MIDI actions: a note steps to the next setlist, another picks its first slot; the
  // "now" line follows. With that preset playing, CC 30 reaches Room.
  const setlistRow = (name) => page.locator('#setlist-list > li', { hasText: name });
  const now = (text) => page.waitForFunction((t) => document.getElementById('setlist-now').textContent === t,
    text, { timeout: TIMEOUT });
  await page.locator('#setlist-new-name').fill('Encore');
  await page.locator('#setlist-new-bank').fill('4');
  await page.locator('#setlist-add button[type="submit"]').click();
  await setlistRow('Encore').waitFor({ timeout: TIMEOUT });
  await setlistRow('Encore').locator('button[data-control="select"]').click();
  await now('Now: Encore (bank 4) · no slot picked yet');
  await page.locator('#setlist-slot-preset').selectOption('e2e-verse');
  await page.locator('#setlist-add-slot button[type="submit"]').click();
  await setlistRow('Encore').locator('.setlist-slots li').first().waitFor({ timeout: TIMEOUT });
  await setlistRow('Gig').locator('button[data-control="select"]').click();
  await now('Now: Gig (bank 3) · no slot picked yet');
  for (const [id, note] of [['default.bankUp', 60], ['default.setlistPreset1', 61]]) {
    await edit(id);
    await setMapping({ event: 2, channel: -1, number: note, mode: 0 });
    await save(id, 'mapping', `Note ${note}, any channel`);
  }
  midi('90', '3c', '7f');
  await now('Now: Encore (bank 4) · no slot picked yet');
  assert.match(await setlistRow('Encore').getAttribute('class'), /active/);
  m = mark();
  midi('90', '3d', '7f');
  await lineAfter(m, 'the first slot of Encore plays', (l) => l === 'ENGINE setlistCursor=0 presets=e2e-verse');
  await now('Now: Encore (bank 4) · slot 1 · Verse');
  await page.waitForFunction((id) => !/playing/.test(
    document.querySelector(`#automation-rows tr[data-slot-id="${id}"] [data-role="scope"]`)?.textContent ?? 'playing'),
  lift, { timeout: TIMEOUT });
  m = mark();
  midi('b0', '1e', '7f');
  await lineAfter(m, 'Room moves the trim by one step', (l) => /^ENGINE inputTrim=-34\.09/.test(l));
  await screenshot(page, '16-midi-actions.png');

  // 12. Setlist MIDI out and the controller display, as the native side holds them; a bank
  // the bank select setting cannot carry is shown before a pick is lost.
  m = mark();
  await page.locator('#setlist-out-enabled').check();
  await lineAfter(m, 'the setting was sent', (l) => l === 'PAGE setSetting');
  await page.locator('#setlist-out-channel:not([disabled])').waitFor({ timeout: TIMEOUT });
  await page.locator('#setlist-out-channel').selectOption('10');
  await page.waitForFunction(() => document.getElementById('setlist-out-channel').value === '10', null, { timeout: TIMEOUT });
  await page.locator('#setlist-out-bank').selectOption('msb');
  // The settings panel lists what the native side stores.
  const stored = (key, value) => page.waitForFunction(([k, v]) => [...document.querySelectorAll('#settings dt')]
    .some((dt) => dt.textContent === k && dt.nextElementSibling?.textContent === v), [key, value], { timeout: TIMEOUT });
  await stored('midi.setlistOut.enabled', 'true');
  await stored('midi.setlistOut.channel', '10');
  await stored('midi.setlistOut.bankSelect', 'msb');
  await page.locator('#setlist-new-name').fill('Festival');
  await page.locator('#setlist-new-bank').fill('200');
  await page.locator('#setlist-add button[type="submit"]').click();
  await setlistRow('Festival').waitFor({ timeout: TIMEOUT });
  await setlistRow('Festival').locator('button[data-control="select"]').click();
  await page.locator('#setlist-out-warning').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.match(await page.locator('#setlist-out-warning').textContent(), /^Bank 200 cannot be sent/);
  await controlsStayInside(page, ['automation-panel', 'setlist-panel'], { shot: '17a-panels' });
  await screenshot(page, '17-midi-out.png');
  await page.locator('#setlist-out-bank').selectOption('');
  await page.locator('#setlist-out-warning').waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(await page.locator('#controller-display-name').isChecked(), 'the display shows the name unless told not to');
  m = mark();
  await page.locator('#controller-display-name').uncheck();
  await lineAfter(m, 'the display setting was sent', (l) => l === 'PAGE requestState');
  await stored('midi.controllerDisplay.presetName', 'false');
  assert.ok(!(await page.locator('#controller-display-name').isChecked()));

  // 13. A slot the table refuses is reported: Room and 15 more fill the 16 slots for every preset.
  for (let i = 1; i <= 15; ++i) await addSlot(`Fill ${i}`, 'global');
  await page.locator('#automation-new-label').fill('One too many');
  await page.locator('#automation-add button[type="submit"]').click();
  await page.waitForFunction(() => document.getElementById('automation-status').textContent ===
    '“One too many” was not added: all 16 slots for every preset are in use', null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-status').getAttribute('role'), 'alert');
  assert.equal(await byLabel('One too many').count(), 0);
  await screenshot(page, '18-refused.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: automation and setlists, screenshots in ${shots}`);
}, { onFailure: () => console.error('page errors:', pageErrors) });
