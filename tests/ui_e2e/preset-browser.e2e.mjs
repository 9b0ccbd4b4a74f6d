// The preset browser in headless Chromium against the real controller behind the page
// bridge: save, save as, favourites, ratings, search, folders, export, import, delete and a
// refused save, each checked on the page and, for the library, in the harness's report of
// what the native store holds; then archives: install a pack built here (presets and an
// impulse response), export an archive, delete the pack, open and close an archive session.

import { readFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, setSlider, openScenarioPage, screenshot, controlsStayInside, impulseWav, zip,
  pageSentSince } from './e2e-harness.mjs';

const h = startHarness('presets', { saves: true });
const { saves, lines, latestHarnessLine: harnessLine } = h;

// The presets the program ships, unpacked from its factory archive at start-up.
const FACTORY = ['Clean Glass', 'Warm Breakup', 'Classic Crunch', 'High Gain Rhythm', 'Singing Lead', 'Fuzz Lead',
  'Ambient Swell', 'Tremolo Twang', 'Punchy Bass'];

// The stored presets as the harness last reported them: name -> id.
function library() {
  const line = [...lines].reverse().find((l) => l.startsWith('LIBRARY ')) ?? 'LIBRARY ';
  const out = new Map();
  for (const entry of line.slice('LIBRARY '.length).split('|').filter(Boolean)) {
    const at = entry.indexOf('=');
    out.set(entry.slice(at + 1), entry.slice(0, at));
  }
  return out;
}
function libraryNames(names) {
  const want = [...names].sort().join('|');
  return harnessLine(`library holds ${want}`, (l) => l.startsWith('LIBRARY ') &&
    l.slice(8).split('|').filter(Boolean).map((e) => e.slice(e.indexOf('=') + 1)).sort().join('|') === want);
}

function packArchive(graph) {
  const preset = (id, name) => ({ id, name, category: '', scenes: [{ id: 'scene-1', title: 'Scene 1', graph }] });
  const document = { presets: [preset('pack-clean', 'Pack Clean'), preset('pack-lead', 'Pack Lead')],
    resources: [{ id: 'cab', name: 'Pack Cab', type: 'ir', category: 'cab', fileName: 'Pack Cab.wav' }],
    presetFolders: [{ name: 'Leads', presetIds: ['pack-lead'] }] };
  return zip([['presets.json', Buffer.from(JSON.stringify(document))], ['resources/Pack Cab.wav', impulseWav({ decay: 300 })]]);
}

await runScenario(h, async (browser) => {
  await libraryNames(FACTORY);
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1000 }, contextOptions: { acceptDownloads: true } });
  const { openPage, pageErrors } = opened;
  let { page } = opened;
  const item = (name) => page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) });
  // The page's own question of that title, answered by a click on the choice.
  const answer = async (title, choice, says) => {
    const question = page.getByRole('dialog', { name: title });
    await question.waitFor({ timeout: TIMEOUT });
    if (says) assert.match(await question.textContent(), says);
    await question.getByRole('button', { name: choice, exact: true }).click();
    await question.waitFor({ state: 'hidden', timeout: TIMEOUT });
  };
  await page.locator('#preset-current', { hasText: 'Editing: New Preset' }).waitFor({ timeout: TIMEOUT });
  await item('Fuzz Lead').waitFor({ timeout: TIMEOUT });
  assert.equal(await item('Fuzz Lead').locator('[data-control="delete"]').count(), 0, 'a shipped preset offers no delete');
  assert.match(await item('Fuzz Lead').textContent(), /factory/);
  await screenshot(page, 'p0-factory-presets.png');

  // 1. Save the unsaved working preset under a name: the store holds it, the list shows it.
  await page.locator('#preset-name').fill('Crunch Rhythm');
  await page.locator('#save-preset').click();
  await libraryNames([...FACTORY, 'Crunch Rhythm']);
  await item('Crunch Rhythm').waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-current', { hasText: 'Editing: Crunch Rhythm' }).waitFor({ timeout: TIMEOUT });
  const crunchId = library().get('Crunch Rhythm');
  assert.match(crunchId, /^user-/);
  assert.equal(library().get('Clean Glass'), 'Quillvane__clean-glass');

  // 2. Save as: a second stored preset, the first one unchanged.
  await page.locator('#preset-name').fill('Lead Boost');
  await page.locator('#save-preset-as').click();
  await libraryNames([...FACTORY, 'Crunch Rhythm', 'Lead Boost']);
  await item('Lead Boost').waitFor({ timeout: TIMEOUT });
  assert.equal(library().get('Crunch Rhythm'), crunchId);
  assert.notEqual(library().get('Lead Boost'), crunchId);
  await screenshot(page, 'p1-saved-and-saved-as.png');

  // 2a. An edit marks the preset modified; Revert asks in the page's own dialog, and "Keep
  // editing" (a click) keeps the edit; asked again by keys (Enter on Revert, Enter on its
  // answer), it loads the stored one back into the engine.
  assert.equal(await page.locator('#revert-preset').isDisabled(), true, 'nothing to revert yet');
  const revert = page.getByRole('dialog', { name: 'Revert' });
  // Moves the first knob of the chain to an end and gives a test of the engine's report of
  // it at a value, and the stored value.
  const editFirstKnob = async (name) => {
    const knob = page.locator('#chain input[data-param]').first();
    const nodeId = await knob.evaluate((n) => n.closest('li[data-node-id]').dataset.nodeId);
    const key = await knob.getAttribute('data-param');
    const stored = await knob.inputValue();
    const [min, max] = [await knob.getAttribute('min'), await knob.getAttribute('max')];
    const edited = Number(stored) === Number(min) ? max : min;
    const near = (v) => (l) => l.startsWith(`ENGINE param ${nodeId}.${key}=`) && Math.abs(Number(l.split('=').pop()) - Number(v)) < 1e-6;
    const at = lines.length;
    await setSlider(knob, edited);
    await h.harnessLine(`engine hears the edit of ${name}`, near(edited), at);
    await page.locator('#preset-current', { hasText: `Editing: ${name} (modified)` }).waitFor({ timeout: TIMEOUT });
    assert.equal(await page.locator('#revert-preset').isDisabled(), false);
    return { near, stored };
  };
  const reverted = async (name, { near, stored }, at) => {
    await h.harnessLine('page reverted', (l) => l === 'PAGE loadPreset', at);
    await h.harnessLine(`${name}: engine back at the stored value`, near(stored), at);
    await page.locator('#preset-current', { hasText: new RegExp(`^Editing: ${name}$`) }).waitFor({ timeout: TIMEOUT });
    assert.equal(Number(await page.locator('#chain input[data-param]').first().inputValue()), Number(stored));
    assert.equal(await page.locator('#revert-preset').isDisabled(), true);
  };
  let edit = await editFirstKnob('Lead Boost');
  let mark = lines.length;
  await page.locator('#revert-preset').click();
  await revert.waitFor({ timeout: TIMEOUT });
  assert.match(await revert.textContent(), /Drop the changes to “Lead Boost”/);
  await revert.getByRole('button', { name: 'Keep editing' }).click();
  await revert.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!await pageSentSince(h, page, mark, 'loadPreset'), 'Keep editing reverted');
  assert.equal(await page.locator('#preset-current').textContent(), 'Editing: Lead Boost (modified)');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'revert-preset', 'the focus went back to Revert');
  mark = lines.length;
  await page.keyboard.press('Enter');
  await revert.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Revert', 'the dialog took the focus');
  await screenshot(page, 'p1b-revert-asks.png');
  await page.keyboard.press('Enter');
  await reverted('Lead Boost', edit, mark);

  // 2b. A shipped preset edited goes back to what ships, by a click on the dialog's Revert.
  //     Its load leaves it alone in the Mixer, where the harness's start put two presets:
  //     the page says so first.
  await item('Fuzz Lead').locator('[data-control="load"]').click();
  await answer('Mixer line-up', 'Go on without saving', /The Mixer plays 2 presets: .*Loading “Fuzz Lead” replaces them with that one preset/);
  await page.locator('#preset-current', { hasText: 'Editing: Fuzz Lead' }).waitFor({ timeout: TIMEOUT });
  edit = await editFirstKnob('Fuzz Lead');
  mark = lines.length;
  await page.locator('#revert-preset').click();
  await revert.getByRole('button', { name: 'Revert' }).click();
  await reverted('Fuzz Lead', edit, mark);

  // 2c. Saving a shipped preset keeps the shipped one and stores the user's own copy; a
  // delete asks first.
  await page.locator('#preset-name').fill('My Fuzz');
  await page.locator('#save-preset').click();
  await libraryNames([...FACTORY, 'Crunch Rhythm', 'Lead Boost', 'My Fuzz']);
  assert.equal(library().get('Fuzz Lead'), 'Quillvane__fuzz-lead');
  assert.match(library().get('My Fuzz'), /^user-/);
  await item('My Fuzz').locator('[data-control="delete"]').click();
  await answer('Delete preset', 'Delete', /Delete the preset “My Fuzz”\?/);
  await libraryNames([...FACTORY, 'Crunch Rhythm', 'Lead Boost']);
  await item('Lead Boost').locator('[data-control="load"]').click();
  await page.locator('#preset-current', { hasText: 'Editing: Lead Boost' }).waitFor({ timeout: TIMEOUT });

  // 3. Favourite and rating come back from the native side and survive a new page.
  await item('Crunch Rhythm').locator('[data-control="favorite"]').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#preset-list li')].some((li) =>
    li.querySelector('[data-role="name"]')?.textContent === 'Crunch Rhythm' &&
    li.querySelector('[data-control="favorite"]').getAttribute('aria-pressed') === 'true'), null, { timeout: TIMEOUT });
  await item('Lead Boost').locator('select[data-control="rating"]').selectOption('4');
  await harnessLine('page rated', (l) => l === 'PAGE setPresetRating');
  await page.close();
  page = await openPage();
  await item('Lead Boost').waitFor({ timeout: TIMEOUT });
  await page.waitForFunction(() => [...document.querySelectorAll('#preset-list li')].some((li) =>
    li.querySelector('[data-role="name"]')?.textContent === 'Lead Boost' &&
    li.querySelector('select[data-control="rating"]').value === '4'), null, { timeout: TIMEOUT });
  assert.equal(await item('Crunch Rhythm').locator('[data-control="favorite"]').getAttribute('aria-pressed'), 'true');

  // 4. Search and the favourites view filter what the native side listed.
  await page.locator('#preset-search').fill('boost');
  assert.deepEqual(await page.$$eval('#preset-list [data-role="name"]', (n) => n.map((x) => x.textContent)), ['Lead Boost']);
  await page.locator('#preset-search').fill('');
  await page.locator('#preset-folder').selectOption('__favorites__');
  assert.deepEqual(await page.$$eval('#preset-list [data-role="name"]', (n) => n.map((x) => x.textContent)), ['Crunch Rhythm']);
  // Recently played, latest first as the native side keeps it (a preset played again keeps
  // its place); My Fuzz was deleted and drops out.
  await page.locator('#preset-folder').selectOption('__recents__');
  assert.deepEqual(await page.$$eval('#preset-list [data-role="name"]', (n) => n.map((x) => x.textContent)),
    ['Fuzz Lead', 'Lead Boost', 'Crunch Rhythm']);
  await page.locator('#preset-folder').selectOption('__all__');

  // 5. A folder holding the current preset (Lead Boost) is stored and becomes the view.
  await page.locator('#new-folder-name').fill('Gig');
  await page.locator('#new-folder button[type="submit"]').click();
  await page.waitForFunction(() => [...document.querySelectorAll('#preset-folder option')].some((o) => o.textContent === 'Gig' && o.selected),
    null, { timeout: TIMEOUT });
  assert.deepEqual(await page.$$eval('#preset-list [data-role="name"]', (n) => n.map((x) => x.textContent)), ['Lead Boost']);
  await screenshot(page, 'p2-folder-favourite-rating.png');
  await page.locator('#preset-folder').selectOption('__all__');

  // 6. Export downloads the stored document the native side sent back.
  const [download] = await Promise.all([
    page.waitForEvent('download', { timeout: TIMEOUT }),
    item('Lead Boost').locator('[data-control="export"]').click(),
  ]);
  const exported = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(exported.name, 'Lead Boost');
  assert.equal(exported.id, library().get('Lead Boost'));

  // 7. Import a preset file: stored under a fresh id (an import never overwrites a library
  //    preset, even one with the file's id), the working preset untouched.
  const imported = { id: 'user-imported-1', name: 'Imported Tone', category: 'User',
    scenes: [{ id: 'scene-1', title: 'Scene 1', graph: exported.scenes[0].graph }] };
  await page.locator('#import-preset').setInputFiles({ name: 'imported.json', mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify(imported)) });
  await libraryNames([...FACTORY, 'Crunch Rhythm', 'Lead Boost', 'Imported Tone']);
  assert.match(library().get('Imported Tone'), /^user-/);
  assert.notEqual(library().get('Imported Tone'), 'user-imported-1');
  await item('Imported Tone').waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-current', { hasText: 'Editing: Lead Boost' }).waitFor({ timeout: TIMEOUT });

  // 8. A junk file is refused on the page; nothing reaches the library.
  await page.locator('#import-preset').setInputFiles({ name: 'junk.json', mimeType: 'application/json',
    buffer: Buffer.from('{not json') });
  await page.locator('#preset-status', { hasText: 'Import failed: junk.json is not a preset file' }).waitFor({ timeout: TIMEOUT });

  // 9. Delete: asked first; Escape keeps it, the focus back on its Delete; Enter on the
  // dialog's Delete deletes it: gone from the store and the list.
  mark = lines.length;
  await item('Crunch Rhythm').locator('[data-control="delete"]').click();
  const deleting = page.getByRole('dialog', { name: 'Delete preset' });
  await deleting.waitFor({ timeout: TIMEOUT });
  await page.keyboard.press('Escape');
  await deleting.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.ok(!await pageSentSince(h, page, mark, 'deletePreset'), 'Escape deleted the preset');
  assert.ok(await item('Crunch Rhythm').locator('[data-control="delete"]').evaluate((b) => b === document.activeElement),
    'the focus went back to the preset\'s Delete');
  await page.keyboard.press('Enter');
  await deleting.waitFor({ timeout: TIMEOUT });
  await page.keyboard.press('Enter');
  await libraryNames([...FACTORY, 'Lead Boost', 'Imported Tone']);
  await page.waitForFunction(() => ![...document.querySelectorAll('#preset-list [data-role="name"]')]
    .some((n) => n.textContent === 'Crunch Rhythm'), null, { timeout: TIMEOUT });

  // 10. Load the imported preset; a save without a name shows the controller's error.
  await item('Imported Tone').locator('[data-control="load"]').click();
  await page.locator('#preset-current', { hasText: 'Editing: Imported Tone' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-name').fill('');
  await page.locator('#save-preset').click();
  const error = page.locator('#errors li [data-role="error-text"]').first();
  await error.waitFor({ timeout: TIMEOUT });
  assert.equal(await error.textContent(), 'Cannot save preset: Preset name is required');
  await screenshot(page, 'p3-imported-deleted-error.png');
  await libraryNames([...FACTORY, 'Lead Boost', 'Imported Tone']);

  // 10b. A preset whose graph runs in a circle is kept as it is, but nothing of it plays;
  //      loading it says so, beside the list and among the errors.
  const looped = { id: 'user-looped', name: 'Looped Tone', category: 'User', scenes: [{ id: 'scene-1', title: 'Scene 1',
    graph: { nodes: [{ id: '__input__', type: 'input' }, { id: 'a', type: 'gain', params: {} },
      { id: 'b', type: 'gain', params: {} }, { id: '__output__', type: 'output' }],
    edges: [{ from: '__input__', to: 'a' }, { from: 'a', to: 'b' }, { from: 'b', to: 'a' }, { from: 'b', to: '__output__' }] } }] };
  await page.locator('#import-preset').setInputFiles({ name: 'looped.json', mimeType: 'application/json',
    buffer: Buffer.from(JSON.stringify(looped)) });
  await libraryNames([...FACTORY, 'Lead Boost', 'Imported Tone', 'Looped Tone']);
  await item('Looped Tone').locator('[data-control="load"]').click();
  const cycle = /^Parts of the preset could not be loaded: Preset "Looped Tone": the signal graph has a cycle/;
  await page.waitForFunction((source) => new RegExp(source).test(document.getElementById('preset-status').textContent),
    cycle.source, { timeout: TIMEOUT }).catch(async () =>
    assert.fail(`the list says "${await page.locator('#preset-status').textContent()}"`));
  assert.match(await page.locator('#errors li [data-role="error-text"]').first().textContent(), cycle);
  await screenshot(page, 'p3b-looped-preset.png');
  await item('Imported Tone').locator('[data-control="load"]').click();
  await page.locator('#preset-current', { hasText: 'Editing: Imported Tone' }).waitFor({ timeout: TIMEOUT });
  await item('Looped Tone').locator('[data-control="delete"]').click();
  await answer('Delete preset', 'Delete');
  await libraryNames([...FACTORY, 'Lead Boost', 'Imported Tone']);

  // 11. Install an archive: its presets are stored, its impulse response becomes a library
  //     record with its file, and the pack is listed from the native side's setting.
  const archive = packArchive(exported.scenes[0].graph);
  const USER = [...FACTORY, 'Lead Boost', 'Imported Tone'];
  await page.locator('#install-archive').setInputFiles({ name: 'Shared Pack.quillvane.presets',
    mimeType: 'application/zip', buffer: archive });
  await libraryNames([...USER, 'Pack Clean', 'Pack Lead']);
  await harnessLine('the pack impulse stored', (l) => /^RESOURCES record=ir:\S+ category=cab file=1$/.test(l));
  const pack = page.locator('#installed-packs li', { has: page.locator('[data-role="name"]', { hasText: 'Shared Pack' }) });
  await pack.waitFor({ timeout: TIMEOUT });
  assert.match(await pack.textContent(), /2 presets/);
  await page.locator('#archive-status', { hasText: 'Installed 2 presets and 1 resource' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-folder option', { hasText: 'Shared Pack' }).waitFor({ state: 'attached', timeout: TIMEOUT });
  await screenshot(page, 'p4-pack-installed.png');
  // The preset panel with its list, folders and packs keeps every control inside.
  await controlsStayInside(page, undefined, { shot: 'p4b-panels' });

  // 12. Export the ticked presets as one archive: the native side packs and writes it.
  await item('Lead Boost').locator('[data-control="select"]').check();
  await item('Pack Clean').locator('[data-control="select"]').check();
  await page.locator('#export-archive').click();
  await harnessLine('the save dialog', (l) => l === 'SAVE_DIALOG Save Preset Archive|presets.quillvane.presets');
  const target = path.join(saves, 'presets.quillvane.presets');
  await page.locator('#archive-status', { hasText: `Exported to ${target}` }).waitFor({ timeout: TIMEOUT });
  const written = readFileSync(target);
  assert.equal(written.subarray(0, 2).toString(), 'PK');
  assert.ok(written.includes(Buffer.from('presets.json')), 'the export is a collection archive');

  // 13. Delete the pack: its presets leave the library, the list empties.
  await pack.locator('[data-control="delete-pack"]').click();
  await answer('Remove pack', 'Remove the pack', /Remove the pack “Shared Pack”/);
  await libraryNames(USER);
  await page.locator('#installed-packs', { hasText: 'No installed packs' }).waitFor({ timeout: TIMEOUT });
  await page.locator('#archive-status', { hasText: 'Removed the pack: 2 presets deleted' }).waitFor({ timeout: TIMEOUT });

  // 14. Open the archive for a session: the library is the archive's, its first preset plays.
  await page.locator('#open-archive-session').setInputFiles({ name: 'Session Set.quillvane.presets',
    mimeType: 'application/zip', buffer: archive });
  await page.locator('#archive-session', { hasText: 'Archive session: Session Set.quillvane.presets (2 presets)' })
    .waitFor({ timeout: TIMEOUT });
  await libraryNames(['Pack Clean', 'Pack Lead']);
  await harnessLine('the session preset plays', (l) => /^ENGINE setlistCursor=\d+ presets=preset-archive-session__Session_Set-\d+__pack-clean$/.test(l));
  await page.locator('#preset-current', { hasText: 'Editing: Pack Clean' }).waitFor({ timeout: TIMEOUT });
  await item('Pack Lead').waitFor({ timeout: TIMEOUT });
  await screenshot(page, 'p5-archive-session.png');

  // 15. Close it: the user's library and the last preset come back.
  await page.locator('#close-archive-session').click();
  await page.locator('#archive-session', { hasText: 'No archive session' }).waitFor({ timeout: TIMEOUT });
  await libraryNames(USER);
  await item('Lead Boost').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#close-archive-session').isHidden(), true);
  await screenshot(page, 'p6-session-closed.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
