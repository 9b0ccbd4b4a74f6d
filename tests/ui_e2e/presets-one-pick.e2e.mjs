// An evening's presets in headless Chromium at 1280x800 against the real controller behind
// the page bridge, reached by role and name as a player reaches them: every factory preset
// picked on the Rig with Next and Previous (the Rig stays in view), each pedal's lists showing
// their chosen entry in full and its knob names and values uncut, each pedal named as the effect list
// names it; then unsaved changes asked about before a load, a new preset and a setlist step
// (kept, dropped, saved and loaded back, as the engine plays them); and not one of the
// page's requests failing in the browser's network log.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, shownView, pageSentSince } from './e2e-harness.mjs';

// A fresh install on its first factory preset; "Verse" and "Chorus" stored beside them.
const h = startHarness('presets-one-pick', { variables: { QUILLVANE_E2E_KEEP_START_PRESET: '1', QUILLVANE_E2E_SETLIST_PRESETS: '1' } });
const { lines, harnessLine, lastLine } = h;
const FACTORY = ['Clean Glass', 'Classic Crunch', 'Fuzz Lead', 'High Gain Rhythm', 'Singing Lead', 'Punchy Bass',
  'Ambient Swell', 'Tremolo Twang', 'Warm Breakup'];

// In the page: every list in the chain (Advanced sections opened) whose chosen entry is wider
// than the list shows it, and every knob whose name or value is cut. A list's need is the width the
// browser gives a list holding only that entry.
function cutControls() {
  for (const d of document.querySelectorAll('#chain details')) d.open = true;
  const where = (c) => c.closest('li[data-node-id]')?.getAttribute('aria-label') || '?';
  const cut = [];
  for (const select of document.querySelectorAll('#chain select')) {
    if (!select.checkVisibility()) continue;
    const chosen = select.selectedOptions[0];
    if (!chosen) continue;
    const probe = document.createElement('select');
    probe.append(new Option(chosen.textContent));
    probe.style.cssText = 'position:absolute;left:0;top:0;width:auto;min-width:0;max-width:none;visibility:hidden';
    select.parentElement.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const has = select.getBoundingClientRect().width;
    if (has + 0.5 < need) cut.push(`${where(select)}: list ${select.getAttribute('aria-label')} "${chosen.textContent}" ${has.toFixed(0)} of ${need.toFixed(0)} px`);
  }
  for (const value of document.querySelectorAll('#chain .knob-param output')) {
    if (value.checkVisibility() && value.scrollWidth > value.clientWidth + 0.5) cut.push(`${where(value)}: knob value "${value.textContent}"`);
  }
  for (const name of document.querySelectorAll('#chain .knob-param .param-name')) {
    if (!name.checkVisibility()) continue;
    const box = name.parentElement.getBoundingClientRect();
    const text = document.createRange();
    text.selectNodeContents(name);
    const r = text.getBoundingClientRect();
    if (name.scrollWidth > name.clientWidth + 0.5 || r.left < box.left - 0.5 || r.right > box.right + 0.5)
      cut.push(`${where(name)}: knob "${name.textContent}"`);
  }
  for (const d of document.querySelectorAll('#chain details')) d.open = false;
  return cut;
}

let page;
await runScenario(h, async (browser) => {
  const failed = [];
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 }, onContext: (context) => {
    context.on('requestfailed', (r) => failed.push(`${r.method()} ${r.url().replace(/token=[^&]+/, 'token=…')} ${r.failure()?.errorText}`));
  } });
  page = opened.page;
  const picker = page.getByRole('combobox', { name: 'Preset', exact: true });
  const next = page.getByRole('button', { name: 'Next preset' });
  const previous = page.getByRole('button', { name: 'Previous preset' });
  const picked = () => picker.evaluate((s) => s.selectedOptions[0]?.textContent ?? '');
  const pickedIs = (name) => page.waitForFunction((n) => document.getElementById('rig-preset').selectedOptions[0]?.textContent === n,
    name, { timeout: TIMEOUT }).catch(async (e) => { throw new Error(`the picker: wanted "${name}", shows "${await picked()}" (${e.message})`); });
  const pedal = (name) => page.getByRole('listitem', { name, exact: true });
  // The preset the picker shows is the one the engine plays, drawn on the Rig.
  const plays = async (name, mark) => {
    await pickedIs(name);
    const id = await picker.inputValue();
    await harnessLine(`${name} plays`, (l) => l.startsWith(`ENGINE chain=${id} `), mark);
    await page.waitForFunction(() => document.querySelectorAll('#chain li[data-node-id]').length >= 3, null, { timeout: TIMEOUT });
    return id;
  };
  const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });

  // The effect list's names, for the pedals' names.
  await page.waitForFunction(() => document.querySelectorAll('#add-node-type option').length > 20, null, { timeout: TIMEOUT });
  const effectNames = new Set(await page.$$eval('#add-node-type option[value]:not([value=""])', (o) => o.map((x) => x.textContent)));

  // 1. The Rig picks every factory preset, in the library's order, without leaving the Rig.
  //    Each pedal reads in full, and bears its effect's name.
  let mark = lines.length;
  await plays('Clean Glass', 0);
  assert.equal(await previous.isEnabled(), true, 'the presets of the player come before the factory ones');

  // 0. A pick that would leave one preset where the Mixer plays several says so first (the
  //    harness starts with "Clean Café" beside the first preset), and offers to keep the
  //    line-up as a Multi-Rig. By keys: Escape keeps the Mixer and the focus on Next; Enter on
  //    Next asks again; "Go on without saving" picks.
  const lineUp = page.getByRole('dialog', { name: 'Mixer line-up' });
  const playing = (test) => (l) => l.startsWith('ENGINE setlistCursor=') && test(l.replace(/^.* presets=/, '').split(',').sort());
  const focusedText = () => page.evaluate(() => document.activeElement?.textContent ?? '');
  await harnessLine('two presets in the Mixer', playing((ids) => ids.length === 2));
  mark = lines.length;
  await next.click();
  await lineUp.waitFor({ timeout: TIMEOUT });
  assert.equal(await lineUp.locator('#ask-text').textContent(), 'The Mixer plays 2 presets: “Clean Glass” and “Clean Café”. ' +
    'Loading “Classic Crunch” replaces them with that one preset. Save them as a Multi-Rig first to play them together again later.');
  assert.equal(await focusedText(), 'Save as a Multi-Rig first', 'the dialog took the focus');
  await screenshot(page, '80-mixer-line-up-asks.png');
  await page.keyboard.press('Escape');
  await lineUp.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!await pageSentSince(h, page, mark, 'loadPreset'), 'Escape kept the Mixer, yet a load was sent');
  assert.ok(await next.evaluate((b) => b === document.activeElement), 'the focus went back to Next');
  assert.equal(await picked(), 'Clean Glass');
  await page.keyboard.press('Enter');
  await lineUp.waitFor({ timeout: TIMEOUT });
  await page.keyboard.press('Tab');
  assert.equal(await focusedText(), 'Go on without saving');
  await page.keyboard.press('Enter');
  await plays('Classic Crunch', mark);
  await harnessLine('the crunch alone in the Mixer', playing((ids) => ids.join() === 'Quillvane__crunch-classic'), mark);
  mark = lines.length;
  await previous.click();
  await plays('Clean Glass', mark);

  //    A line-up of stored presets saved as a Multi-Rig first, under the name offered (Enter),
  //    then the pick; the Multi-Rig loads the line-up back.
  await page.getByRole('tab', { name: 'Mixer' }).click();
  await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: 'Verse' });
  mark = lines.length;
  await page.getByRole('button', { name: 'Add to mixer' }).click();
  const both = playing((ids) => ids.join() === 'Quillvane__clean-glass,e2e-verse');
  await harnessLine('the verse beside the clean glass', both, mark);
  await page.getByRole('tab', { name: 'Rig' }).click();
  mark = lines.length;
  await next.click();
  await lineUp.waitFor({ timeout: TIMEOUT });
  assert.match(await lineUp.locator('#ask-text').textContent(), /^The Mixer plays 2 presets: “Clean Glass” and “Verse”\./);
  await page.keyboard.press('Enter');
  const rigName = page.getByRole('dialog', { name: 'Name the Multi-Rig' });
  await rigName.waitFor({ timeout: TIMEOUT });
  assert.equal(await rigName.getByRole('textbox', { name: 'Name' }).inputValue(), 'Clean Glass + Verse');
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'ask-input', 'the name is ready to type over');
  assert.ok(!await pageSentSince(h, page, mark, 'loadPreset'), 'the pick went before the line-up was saved');
  await page.keyboard.press('Enter');
  await harnessLine('the line-up is saved', (l) => l === 'PAGE saveCompositePreset', mark);
  await plays('Classic Crunch', mark);
  await harnessLine('the crunch alone in the Mixer', playing((ids) => ids.join() === 'Quillvane__crunch-classic'), mark);
  await page.getByRole('tab', { name: 'Presets' }).click();
  const rig = page.locator('#multirig-list li', { has: page.locator('[data-role="name"]', { hasText: 'Clean Glass + Verse' }) });
  mark = lines.length;
  await rig.getByRole('button', { name: 'Load' }).click();
  await harnessLine('the Multi-Rig plays the line-up again', both, mark);
  //    Back to the first preset alone for the evening's picks.
  await page.getByRole('tab', { name: 'Mixer' }).click();
  mark = lines.length;
  await page.getByRole('button', { name: 'Remove Verse from the mixer' }).click();
  await harnessLine('the clean glass alone', playing((ids) => ids.join() === 'Quillvane__clean-glass'), mark);
  await page.getByRole('button', { name: 'Clean Glass', exact: true }).click();
  await page.getByRole('tab', { name: 'Rig' }).click();
  await pickedIs('Clean Glass');

  for (const [i, name] of FACTORY.entries()) {
    if (i > 0) {
      mark = lines.length;
      await next.click();
      await plays(name, mark);
    }
    assert.equal(await shownView(page), 'rig', `${name}: the Rig stays in view`);
    assert.deepEqual(await page.evaluate(cutControls), [], `${name}: lists or knob names cut at 1280x800`);
    const titles = await page.$$eval('#chain li[data-node-id] > strong', (s) => s.map((t) => t.textContent));
    const unnamed = titles.filter((t) => t !== 'Input' && t !== 'Output' && !effectNames.has(t));
    assert.deepEqual(unnamed, [], `${name}: pedals named otherwise than in the effect list`);
    await screenshot(page, `80-rig-${String(i + 1).padStart(2, '0')}-${name.toLowerCase().replace(/ /g, '-')}.png`);
  }
  assert.equal(await next.isDisabled(), true, 'Next stops at the last preset');
  assert.ok((await page.$$eval('#chain li[data-node-id] > strong', (s) => s.map((t) => t.textContent))).length > 2);
  // Previous goes back one; the list picks any by its name.
  mark = lines.length;
  await previous.click();
  await plays(FACTORY.at(-2), mark);
  mark = lines.length;
  await picker.selectOption({ label: 'Fuzz Lead' });
  await plays('Fuzz Lead', mark);
  assert.equal(await shownView(page), 'rig');

  // 2. An edit makes the preset unsaved; a load then asks first, and Keep editing keeps it.
  const gain = pedal('Gain').getByRole('slider', { name: 'Gain' });
  const gainParam = () => lastLine('ENGINE param level_0.gainDb=');
  const edit = async () => {
    const before = gainParam();
    const m = lines.length;
    await gain.focus();
    await gain.press('ArrowUp');
    const line = await harnessLine('the gain turned up', (l) => l.startsWith('ENGINE param level_0.gainDb=') && l !== before, m);
    await page.locator('#preset-summary', { hasText: 'Unsaved changes' }).waitFor({ timeout: TIMEOUT });
    return line;
  };
  const edited = await edit();
  mark = lines.length;
  await picker.selectOption({ label: 'Clean Glass' });
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.match(await unsaved.textContent(), /“Fuzz Lead” has changes that are not saved\. Loading “Clean Glass” drops them\./);
  await screenshot(page, '81-unsaved-asks.png');
  await unsaved.getByRole('button', { name: 'Keep editing' }).click();
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal(await picked(), 'Fuzz Lead');
  assert.ok(!lines.slice(mark).includes('PAGE loadPreset'), 'kept editing, yet a load was sent');
  assert.equal(gainParam(), edited, 'the edit still plays');

  // Discard: Next loads the next preset, the edit gone with it.
  mark = lines.length;
  await next.click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  const after = FACTORY[FACTORY.indexOf('Fuzz Lead') + 1];
  await plays(after, mark);
  assert.equal(await shownView(page), 'rig');

  // Save: the edited preset is stored (a factory preset as the player's own copy, under the
  // name offered for it), then the picked one loads; the copy loads back with the edit.
  mark = lines.length;
  await picker.selectOption({ label: 'Fuzz Lead' });
  await plays('Fuzz Lead', mark);
  const saved = await edit();
  mark = lines.length;
  await picker.selectOption({ label: 'Clean Glass' });
  await unsaved.getByRole('button', { name: 'Save changes' }).click();
  const naming = page.getByRole('dialog', { name: 'Name your preset' });
  await naming.waitFor({ timeout: TIMEOUT });
  assert.equal(await naming.getByRole('textbox', { name: 'Name' }).inputValue(), 'Fuzz Lead (mine)');
  await naming.getByRole('button', { name: 'Save', exact: true }).click();
  await harnessLine('the copy is stored', (l) => l.startsWith('LIBRARY ') && /\|user-[^=|]+=Fuzz Lead \(mine\)/.test(`|${l.slice(8)}`), mark);
  await plays('Clean Glass', mark);
  const yours = await picker.evaluate((s) => [...s.querySelectorAll('optgroup[label="Your presets"] option')].map((o) => o.textContent));
  assert.ok(yours.includes('Fuzz Lead (mine)'), `the saved copy is among the player's presets: ${yours}`);
  mark = lines.length;
  await picker.selectOption({ label: 'Fuzz Lead (mine)' });
  await harnessLine('the copy plays its edit', (l) => l === saved, mark);
  assert.equal(await picked(), 'Fuzz Lead (mine)');

  // 3. A new preset asks too.
  await edit();
  mark = lines.length;
  await page.getByRole('tab', { name: 'Presets' }).click();
  await page.getByRole('button', { name: 'New preset', exact: true }).click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.match(await unsaved.textContent(), /A new preset drops them\./);
  // Tab goes round the dialog's buttons and stays in it.
  assert.equal(await focusedText(), 'Save changes');
  for (const want of ['Discard changes', 'Keep editing', 'Save changes']) {
    await page.keyboard.press('Tab');
    assert.equal(await focusedText(), want, 'Tab left the dialog');
  }
  await page.keyboard.press('Escape');
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!lines.slice(mark).includes('PAGE newPreset'), 'Escape kept editing, yet a new preset was made');

  // 4. So does a setlist step; dropping the changes steps.
  await page.getByRole('tab', { name: 'Setup' }).click();
  await page.getByRole('textbox', { name: 'Setlist name' }).first().fill('Gig');
  await page.getByRole('button', { name: 'Add setlist' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('#setlist-slot-preset option')].some((o) => o.textContent === 'Verse'),
    null, { timeout: TIMEOUT });
  await page.getByRole('combobox', { name: 'Preset for a new slot of the active setlist' }).selectOption('e2e-verse');
  await page.locator('#setlist-panel').getByRole('button', { name: 'Add slot' }).click();
  const verse = page.locator('#setlist-list').getByRole('button', { name: 'Verse', exact: true });
  await verse.waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await verse.click();
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.match(await unsaved.textContent(), /The step to “Verse” drops them\./);
  assert.ok(!lines.slice(mark).includes('PAGE setSetlistCursor'), 'the step waits for the answer');
  await unsaved.getByRole('button', { name: 'Discard changes' }).click();
  await harnessLine('the setlist steps to the verse', (l) => l === 'ENGINE setlistCursor=0 presets=e2e-verse', mark);
  await page.getByRole('tab', { name: 'Rig' }).click();
  await pickedIs('Verse');

  // 5. A new preset never named: its Save asks for a name (none offered, none refused
  //    without a word, Escape saves nothing), and so does "Save changes" before a pick.
  await page.getByRole('tab', { name: 'Presets' }).click();
  mark = lines.length;
  await page.getByRole('button', { name: 'New preset', exact: true }).click();
  await page.locator('#preset-current', { hasText: /^Editing: New Preset$/ }).waitFor({ timeout: TIMEOUT });
  await page.getByRole('tab', { name: 'Rig' }).click();
  const knob = page.locator('#chain input[data-param]').first();
  await knob.focus();
  await knob.press('ArrowUp');
  await page.locator('#preset-summary', { hasText: 'Unsaved changes' }).waitFor({ timeout: TIMEOUT });
  await page.getByRole('tab', { name: 'Presets' }).click();
  const nameBox = naming.getByRole('textbox', { name: 'Name' });
  mark = lines.length;
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await naming.waitFor({ timeout: TIMEOUT });
  assert.equal(await naming.locator('#save-name-text').textContent(), 'This preset has no name yet: give it one to save it.');
  assert.equal(await nameBox.inputValue(), '', 'a name offered for a preset never named');
  await nameBox.press('Enter');
  await naming.getByRole('alert').filter({ hasText: 'Type a name' }).waitFor({ timeout: TIMEOUT });
  await page.keyboard.press('Escape');
  await naming.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!await pageSentSince(h, page, mark, 'savePreset'), 'a preset never named was saved');
  await page.getByRole('tab', { name: 'Rig' }).click();
  await picker.selectOption({ label: 'Chorus' });
  await unsaved.getByRole('button', { name: 'Save changes' }).click();
  await naming.waitFor({ timeout: TIMEOUT });
  assert.equal(await nameBox.inputValue(), '');
  await nameBox.fill('Evening Tone');
  await nameBox.press('Enter');
  await harnessLine('the new preset is stored under its name', (l) => l.startsWith('LIBRARY ') && /\|user-[^=|]+=Evening Tone(\||$)/.test(`|${l.slice(8)}`), mark);
  assert.ok(!lines.slice(mark).some((l) => l.startsWith('LIBRARY ') && l.includes('=New Preset')), 'stored as "New Preset"');
  await harnessLine('then the chorus plays', (l) => l.startsWith('ENGINE chain=e2e-chorus '), mark);
  await pickedIs('Chorus');

  // 6. Not one request of the evening failed in the browser.
  assert.deepEqual(failed, [], 'requests the browser logged as failed');
  assert.deepEqual(opened.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, '89-presets-one-pick-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
