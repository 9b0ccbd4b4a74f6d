// The page's smaller faults of an evening's playing, in headless Chromium at 1280x800 against
// the real controller behind the page bridge, by clicks and keys: an edited factory preset
// saved under a name of its own (the factory one kept, every list telling two presets of one
// name apart); values typed with their units read in those units, a unit a knob cannot take
// refused with a word; the focus after a pedal's or a Mixer slot's Remove on the next one;
// every file chooser of the page reached by Tab and opened by Enter and Space; and the words
// of the Learn prompt, the signal path test and an unnamed composite.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, addNodeNamed } from './e2e-harness.mjs';

const h = startHarness('player-keys-words', { variables: { QUILLVANE_E2E_KEEP_START_PRESET: '1' } });
const { lines, harnessLine, lastLine } = h;

// The stored presets as the harness last reported them: [id, name] pairs.
const library = () => ([...lines].reverse().find((l) => l.startsWith('LIBRARY ')) ?? 'LIBRARY ').slice(8).split('|')
  .filter(Boolean).map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]);

// Typed text, the field's unit, and the value it reads as (a number) or the start of the
// words refusing it; a fourth member gives the reader's options (fraction: a plain amount
// from 0 to 1, which takes a percentage).
const TYPED = [
  ['0.5 s', 'ms', 500], ['0,25s', 'ms', 250], ['750', 'ms', 750], ['750 ms', 'ms', 750], ['120 ms', 's', 0.12],
  ['2 kHz', 'Hz', 2000], ['1.5k', 'Hz', 1500], ['440 hz', 'Hz', 440], ['500 Hz', 'kHz', 0.5],
  ['-6 dB', 'dB', -6], ['−3.5 dB', 'dB', -3.5], ['-1 dBFS', 'dB', -1], ['+2', 'dB', 2],
  ['50 %', '%', 50], ['50%', '%', 50], ['7 st', 'semitones', 7], ['50 cents', 'st', 0.5], ['120 BPM', 'bpm', 120],
  ['4:1', 'ratio', 4], ['1.5×', 'x', 1.5], ['0.7', 'amount', 0.7],
  ['0.5 s', 'dB', 'This control takes dB, not s'], ['300 Hz', 'ms', 'This control takes ms or s, not Hz'],
  ['5 ms', 'Hz', 'This control takes Hz or kHz, not ms'], ['50 %', 'amount', 'This control takes a plain number, not %'],
  ['3 dB', 'samples', 'This control takes samples, not dB'], ['12 samples', 'samples', 12],
  ['loud', 'dB', '“loud” is not a number'], ['', 'ms', 'Type a number'], ['2 parsecs', 'ms', 'This control takes ms or s, not parsecs'],
  ['50 %', 'amount', 0.5, { fraction: true }], ['35%', '', 0.35, { fraction: true }], ['0.4', 'amount', 0.4, { fraction: true }],
  ['120 percent', 'amount', 1.2, { fraction: true }], ['0.5 s', 'amount', 'This control takes a plain number, not s', { fraction: true }],
];

// Cents off the note and how the tuner shows them: what rounds to nothing has no sign.
const CENTS = [[0, '0.0 cents'], [0.04, '0.0 cents'], [-0.04, '0.0 cents'], [-0.049, '0.0 cents'], [-0.06, '-0.1 cents'],
  [3.26, '+3.3 cents'], [-12, '-12.0 cents'], [49.96, '+50.0 cents']];

let page;
await runScenario(h, async (browser) => {
  const start = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  page = start.page;
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  const picker = page.getByRole('combobox', { name: 'Preset', exact: true });
  const pedal = (name) => page.getByRole('listitem', { name, exact: true });
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return { node: a?.closest('li[data-node-id]')?.dataset.nodeId ?? '', action: a?.dataset.action ?? '', label: a?.getAttribute('aria-label') ?? '',
      tag: a?.tagName ?? '' };
  });
  const optionTexts = (id) => page.$$eval(`#${id} option`, (o) => o.map((x) => x.textContent).filter((t) => t && !t.endsWith('…')));
  const repeated = (list) => list.filter((t, i) => list.indexOf(t) !== i);

  // 1. An edited factory preset saved: it asks for a name, offers the factory name with a
  //    word that sets it apart, refuses the factory name itself, and keeps the factory preset.
  let mark = lines.length;
  await picker.selectOption({ label: 'Classic Crunch' });
  // The harness starts with two presets in the Mixer: the pick says it leaves one.
  await page.getByRole('dialog', { name: 'Mixer line-up' }).getByRole('button', { name: 'Go on without saving' }).click();
  await harnessLine('the crunch plays', (l) => l.startsWith('ENGINE chain=Quillvane__crunch-classic '), mark);
  await page.waitForFunction(() => document.querySelectorAll('#chain li[data-node-id]').length > 3, null, { timeout: TIMEOUT });
  const gain = pedal('Gain').getByRole('slider', { name: 'Gain' });
  await gain.focus();
  await gain.press('ArrowUp');
  await page.locator('#preset-summary', { hasText: 'Unsaved changes' }).waitFor({ timeout: TIMEOUT });
  await tab('Presets').click();
  assert.equal(await page.getByRole('textbox', { name: 'Preset name' }).inputValue(), 'Classic Crunch');
  mark = lines.length;
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  const naming = page.getByRole('dialog', { name: 'Name your preset' });
  await naming.waitFor({ timeout: TIMEOUT });
  assert.equal(await naming.locator('#save-name-text').textContent(),
    '“Classic Crunch” is a factory preset and stays as it is: your changes are saved as a preset of your own.');
  const nameBox = naming.getByRole('textbox', { name: 'Name' });
  assert.equal(await nameBox.inputValue(), 'Classic Crunch (mine)', 'the name offered');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'save-name-input', 'the name is ready to type over');
  await screenshot(page, 'k1-factory-save-asks-a-name.png');
  await nameBox.fill('classic crunch');
  await nameBox.press('Enter');
  await naming.getByRole('alert').filter({ hasText: '“Classic Crunch” is taken: choose a name of its own' }).waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE savePreset'), 'a taken name was saved');
  await nameBox.fill('Classic Crunch (mine)');
  await nameBox.press('Enter');
  await naming.waitFor({ state: 'hidden', timeout: TIMEOUT });
  await harnessLine('the copy is stored', (l) => l.startsWith('LIBRARY ') && l.includes('=Classic Crunch (mine)'), mark);
  const names = library().map(([, n]) => n);
  assert.equal(names.filter((n) => n === 'Classic Crunch').length, 1, 'the factory preset is kept, and only it holds its name');
  assert.ok(library().some(([id, n]) => id === 'Quillvane__crunch-classic' && n === 'Classic Crunch'));
  await page.locator('#preset-current', { hasText: 'Editing: Classic Crunch (mine)' }).waitFor({ timeout: TIMEOUT });

  // 2. Two presets of one name (an imported file named as the factory one) are told apart in
  //    the Rig's list and the Mixer's, by where each comes from.
  mark = lines.length;
  const imported = { name: 'Classic Crunch', category: 'User', graph: { nodes: [{ id: '__input__', type: 'input' },
    { id: '__output__', type: 'output' }], edges: [{ from: '__input__', to: '__output__' }] } };
  await page.locator('#import-preset').setInputFiles({ name: 'crunch.json', mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify(imported)) });
  await harnessLine('the file is imported', (l) => l.startsWith('LIBRARY ') &&
    l.slice(8).split('|').filter((e) => e.endsWith('=Classic Crunch')).length === 2, mark);
  await page.waitForFunction(() => [...document.querySelectorAll('#rig-preset option')].some((o) => o.textContent === 'Classic Crunch (yours)'),
    null, { timeout: TIMEOUT });
  const rigList = await optionTexts('rig-preset');
  assert.deepEqual(repeated(rigList), [], `the Rig's list holds one name twice: ${rigList}`);
  assert.ok(rigList.includes('Classic Crunch (Factory)') && rigList.includes('Classic Crunch (mine)'), `${rigList}`);
  assert.equal(await page.$eval('#rig-preset optgroup[label="Factory"]', (g) => [...g.children].some((o) => o.textContent === 'Classic Crunch (Factory)')), true);
  await tab('Mixer').click();
  const mixerList = await optionTexts('add-preset-id');
  assert.deepEqual(repeated(mixerList), [], `the Mixer's list holds one name twice: ${mixerList}`);
  assert.ok(mixerList.includes('Classic Crunch (Factory)') && mixerList.includes('Classic Crunch (yours)'), `${mixerList}`);
  await screenshot(page, 'k2-names-told-apart.png');

  // 3. Focus after a Mixer slot's Remove: the same control of the next slot, else the one before.
  for (const [i, name] of ['Classic Crunch (Factory)', 'Classic Crunch (yours)'].entries()) {
    await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: name });
    await page.getByRole('button', { name: 'Add to mixer' }).click();
    await page.waitForFunction((n) => document.querySelectorAll('#mixer-rows tr').length === n, i + 2, { timeout: TIMEOUT });
  }
  const rowNames = () => page.$$eval('#mixer-rows button[data-action="edit"]', (b) => b.map((x) => x.textContent));
  // The rows tell their two "Classic Crunch" apart too.
  assert.deepEqual(await rowNames(), ['Classic Crunch (mine)', 'Classic Crunch (Factory)', 'Classic Crunch (yours)']);
  await page.getByRole('button', { name: 'Remove Classic Crunch (Factory) from the mixer' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 2, null, { timeout: TIMEOUT });
  // One "Classic Crunch" left: no mark needed any more.
  assert.equal((await focused()).label, 'Remove Classic Crunch from the mixer', 'the focus on the next slot\'s Remove');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows tr').length === 1, null, { timeout: TIMEOUT });
  assert.equal((await focused()).label, 'Remove Classic Crunch (mine) from the mixer', 'the last slot gone: the one before');

  // 4. Typed values with units on the Rig: a delay's time in seconds, its high cut in kHz; a
  //    unit the knob cannot take is refused with a word and moves nothing.
  await tab('Rig').click();
  const delay = await addNodeNamed(page, 'Digital Delay');
  const delayId = await delay.getAttribute('data-node-id');
  const engineParam = (key, m, test) => harnessLine(`the delay's ${key}`, (l) => l.startsWith(`ENGINE param ${delayId}.${key}=`) &&
    test(Number(l.split('=').pop())), m).then((l) => Number(l.split('=').pop()));
  const typeInto = async (key, text) => {
    await delay.locator(`input[data-param="${key}"]`).focus();
    await page.keyboard.press('Enter');
    const entry = delay.locator('input.knob-entry');
    await entry.fill(text);
    await entry.press('Enter');
    return entry;
  };
  mark = lines.length;
  await typeInto('time', '0.5 s');
  assert.equal(await engineParam('time', mark, (v) => v === 500), 500, '0.5 s is 500 ms');
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.getAttribute('aria-valuetext') === '500.0 ms', delayId, { timeout: TIMEOUT });
  mark = lines.length;
  const refused = await typeInto('time', '300 Hz');
  const why = delay.getByRole('alert');
  await why.waitFor({ timeout: TIMEOUT });
  assert.equal(await why.textContent(), 'This control takes ms or s, not Hz');
  assert.equal(await refused.getAttribute('aria-invalid'), 'true');
  assert.equal(await refused.isVisible(), true, 'the entry stays open to be typed again');
  await screenshot(page, 'k3-unit-refused.png');
  await refused.press('Escape');
  await refused.waitFor({ state: 'detached', timeout: TIMEOUT });
  assert.equal(await delay.locator('input[data-param="time"]').getAttribute('aria-valuetext'), '500.0 ms', 'the refused value moved nothing');
  assert.ok(!lines.slice(mark).some((l) => l.startsWith(`ENGINE param ${delayId}.time=`)), 'the engine heard a refused value');
  // The value box opens on the value stored, as the knob shows it, not on a point of the
  // logarithmic knob's own grid near it.
  const knobOf = (key) => delay.locator(`input[data-param="${key}"]`);
  assert.equal(await knobOf('highCut').getAttribute('aria-valuetext'), '8000.0 Hz');
  await knobOf('highCut').focus();
  await page.keyboard.press('Enter');
  assert.equal(await delay.locator('input.knob-entry').inputValue(), '8000.0 Hz', 'the value box opens on the stored value');
  await page.keyboard.press('Escape');
  // A typed value is kept as typed: 2 kHz is 2000 Hz, 0.1 kHz 100 Hz, whatever the knob's grid.
  mark = lines.length;
  await typeInto('highCut', '2 kHz');
  assert.equal(await engineParam('highCut', mark, (v) => Math.abs(v - 2000) <= 40), 2000, '2 kHz is 2000 Hz');
  mark = lines.length;
  await typeInto('lowCut', '0.1 kHz');
  assert.equal(await engineParam('lowCut', mark, (v) => Math.abs(v - 100) <= 5), 100, '0.1 kHz is 100 Hz');
  assert.equal(await knobOf('lowCut').getAttribute('aria-valuetext'), '100.0 Hz');
  await knobOf('lowCut').focus();
  await page.keyboard.press('Enter');
  assert.equal(await delay.locator('input.knob-entry').inputValue(), '100.0 Hz', 'the value box opens on the typed value');
  await page.keyboard.press('Escape');
  // A percentage on a knob from 0 to 1.
  mark = lines.length;
  await typeInto('mix', '50 %');
  assert.equal(await engineParam('mix', mark, () => true), 0.5, '50 % of the mix is 0.5');
  // A value past an end is held there and says so, never silently.
  const held = delay.getByRole('status').filter({ hasText: 'the ' });
  mark = lines.length;
  await typeInto('time', '5 s');
  assert.equal(await engineParam('time', mark, () => true), 2000, '5 s is held at the longest time');
  await held.waitFor({ timeout: TIMEOUT });
  assert.equal(await held.textContent(), '2000.0 ms, the longest');
  await screenshot(page, 'k3b-value-held.png');
  mark = lines.length;
  await typeInto('time', '-5 ms');
  assert.equal(await engineParam('time', mark, () => true), 1, 'a time below the shortest is held there');
  assert.equal(await held.textContent(), '1.00 ms, the shortest');
  await knobOf('time').press('ArrowUp');
  await held.waitFor({ state: 'detached', timeout: TIMEOUT });
  // In tempo sync the time knob reads the time the repeats come at: a quarter at the tempo.
  await delay.getByRole('combobox', { name: 'Sync' }).selectOption({ label: 'Tempo' });
  const timeReads = (text) => page.waitForFunction(([id, t]) => document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="time"]`)
    ?.getAttribute('aria-valuetext') === t, [delayId, text], { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`the synced time reads "${await knobOf('time').getAttribute('aria-valuetext')}", not "${text}" (${e.message})`);
  });
  await timeReads('500.0 ms, 1/4 at 120 bpm');
  assert.equal(await delay.locator('input[data-param="time"] + output').textContent(), '500.0 ms');
  assert.ok(await knobOf('time').isDisabled(), 'the tempo sets the time: the knob does not move it');
  await tab('Tools').click();
  await page.locator('#metronome-bpm').fill('100');
  await page.locator('#metronome-bpm').press('Tab');
  await tab('Rig').click();
  await timeReads('600.0 ms, 1/4 at 100 bpm');
  await delay.getByRole('combobox', { name: 'Sync' }).selectOption({ label: 'Free' });
  await timeReads('20.99 ms');
  // The master gain reads in dB, as the mix gain does; typed in dB; held at its top with a word.
  await tab('Mixer').click();
  const master = page.getByRole('slider', { name: 'Master gain', exact: true });
  assert.equal(await page.locator('#master-gain-value').textContent(), '0.0 dB');
  mark = lines.length;
  await master.focus();
  await page.keyboard.press('Enter');
  await page.locator('#mixer-panel input.knob-entry').fill('-6 dB');
  await page.keyboard.press('Enter');
  await harnessLine('master gain at -6 dB', (l) => l === 'ENGINE masterGain=0.5', mark);
  assert.equal(await master.getAttribute('aria-valuetext'), '-6.0 dB');
  mark = lines.length;
  await page.keyboard.press('Enter');
  await page.locator('#mixer-panel input.knob-entry').fill('12 dB');
  await page.keyboard.press('Enter');
  await harnessLine('master gain at its top', (l) => l === 'ENGINE masterGain=2', mark);
  assert.equal(await page.locator('#mixer-panel').getByRole('status').filter({ hasText: 'the highest' }).textContent(),
    '+6.0 dB, the highest');
  await page.keyboard.press('Delete');
  await tab('Rig').click();
  // The tuner's cents, by the page's own formatter.
  const cents = await page.evaluate(async (cases) => {
    const { centsText } = await import('./js/tuner.js');
    return cases.map(([c]) => centsText(c));
  }, CENTS);
  assert.deepEqual(cents, CENTS.map(([, text]) => text));
  // The table of typed values and units, read by the page's own reader.
  const read = await page.evaluate(async (cases) => {
    const { readTyped } = await import('./js/units.js');
    return cases.map(([text, unit, , options]) => readTyped(text, unit, options));
  }, TYPED);
  TYPED.forEach(([text, unit, want], i) => {
    if (typeof want === 'number') {
      assert.ok(read[i].error === undefined && Math.abs(read[i].value - want) < 1e-9, `"${text}" in ${unit}: ${JSON.stringify(read[i])}`);
    } else {
      assert.equal(read[i].error, want, `"${text}" in ${unit}`);
    }
  });

  // 5. Focus after a pedal's Remove: the same control of the next pedal, else the one before.
  const removeOf = (id) => page.locator(`#chain li[data-node-id="${id}"] button[data-action="remove"]`);
  mark = lines.length;
  await removeOf('level_0').focus();
  await page.keyboard.press('Enter');
  await page.locator('#chain li[data-node-id="level_0"]').waitFor({ state: 'detached', timeout: TIMEOUT });
  const next = await focused();
  assert.ok(next.node === delayId && next.action === 'remove', `the focus on the next pedal's Remove: ${JSON.stringify(next)}`);
  await page.keyboard.press('Enter');
  await page.locator(`#chain li[data-node-id="${delayId}"]`).waitFor({ state: 'detached', timeout: TIMEOUT });
  const after = await focused();
  assert.equal(after.action, 'remove', `the focus after the last pedal went: ${JSON.stringify(after)}`);
  assert.equal(after.node, 'reverb_0', 'the last pedal gone, the one before it');

  // 6. Every file chooser of the page: the ten drawn as buttons are reached by Tab in their
  //    view and open the chooser by Enter and by Space; the others are inputs Tab reaches.
  // Listened for from here on, so that each chooser opened is caught rather than shown.
  const opened = [];
  page.on('filechooser', (chooser) => opened.push(chooser));
  const choosers = await page.$$eval('input[type="file"]', (inputs) => inputs.map((input) => {
    const label = input.closest('label');
    const owner = input.hidden ? label : input;
    return { id: input.id, hidden: input.hidden, name: input.hidden ? label?.textContent.trim() : '',
      role: owner?.getAttribute('role') ?? '', tabIndex: owner ? owner.tabIndex : -1,
      view: input.closest('main > section.panel')?.dataset.view ?? '' };
  }));
  const buttons = choosers.filter((c) => c.hidden);
  assert.ok(buttons.length >= 10, `the page's file choosers drawn as buttons: ${JSON.stringify(buttons)}`);
  for (const c of choosers) {
    assert.ok(c.tabIndex >= 0, `${c.id}: not reached by Tab`);
    if (c.hidden) assert.equal(c.role, 'button', `${c.id}: not a button`);
  }
  const views = [...new Set(buttons.map((c) => c.view))];
  for (const view of views) {
    const wanted = buttons.filter((c) => c.view === view).map((c) => c.name);
    const tabName = { library: 'Library', tools: 'Tools', setup: 'Setup', presets: 'Presets', rig: 'Rig', mixer: 'Mixer' }[view];
    await tab(tabName).click();
    await page.evaluate(() => document.querySelectorAll('main details').forEach((d) => { d.open = true; }));
    const seen = new Set();
    for (let i = 0; i < 600 && seen.size < wanted.length; i += 1) {
      await page.keyboard.press('Tab');
      const at = await page.evaluate(() => {
        const a = document.activeElement;
        return a && a.tagName === 'LABEL' && a.getAttribute('role') === 'button' ? a.textContent.trim() : '';
      });
      if (wanted.includes(at)) seen.add(at);
    }
    assert.deepEqual([...seen].sort(), [...wanted].sort(), `${view}: the file choosers Tab reaches`);
    for (const c of buttons.filter((b) => b.view === view)) {
      for (const key of ['Enter', ' ']) {
        await page.locator(`label[role="button"]:has(> input#${c.id})`).focus();
        const count = opened.length;
        await page.keyboard.press(key);
        const deadline = Date.now() + TIMEOUT;
        while (opened.length === count && Date.now() < deadline) await page.waitForTimeout(50);
        assert.equal(opened.length, count + 1, `${c.name}: ${key === ' ' ? 'Space' : key} opened no chooser`);
        assert.equal(await opened.at(-1).element().evaluate((e) => e.id), c.id, `${c.name}: ${key === ' ' ? 'Space' : key} opens its own chooser`);
      }
    }
  }
  await screenshot(page, 'k4-file-chooser-focused.png');

  // 7. Player words: the Learn prompt names the slot as the host does; the signal path test
  //    gives levels in dB; an unnamed composite says what is missing.
  await tab('Setup').click();
  const slot = page.locator('#automation-rows tr').filter({ has: page.getByRole('cell', { name: 'Setlist Preset 1', exact: true }) });
  await slot.getByRole('button', { name: 'Learn' }).click();
  await page.locator('#automation-learn').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#automation-learn-text').textContent(), 'Move a control to map Setlist Preset 1…');
  await page.locator('#automation-learn-cancel').click();
  await tab('Rig').click();
  await page.getByRole('button', { name: 'Test signal path' }).click();
  const result = page.locator('#signal-test-result');
  await page.waitForFunction(() => /^(Signal passes|No signal at the output) · /.test(document.getElementById('signal-test-result').textContent),
    null, { timeout: TIMEOUT });
  const level = '(-?\\d+\\.\\d dB|silent)';
  assert.match(await result.textContent(), new RegExp(`^(Signal passes|No signal at the output) · 440 Hz · in ${level} · out ${level} / ${level}$`));
  await tab('Library').click();
  mark = lines.length;
  await page.getByRole('textbox', { name: 'Composite name' }).fill('');
  await page.getByRole('button', { name: 'Save chain as composite…' }).click();
  await page.locator('#composite-status', { hasText: 'Give the composite a name before saving it' }).waitFor({ timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE saveCompositeDefinition'));

  assert.deepEqual(start.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, 'k9-player-keys-words-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
