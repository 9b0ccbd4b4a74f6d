// The setlist editor in headless Chromium against the real controller behind the page
// bridge: slots chosen from the preset library by name, a pick, a page opened afresh that
// keeps the slot playing when it edits the list, slots moved and removed with the cursor
// following the slot that plays, a setlist renamed and re-banked (a bank that is not a
// number refused on the page), and the active setlist removed in two steps. What the host
// sees as its program list, and what plays, come from the harness's own report.

import assert from 'node:assert/strict';
import { once } from 'node:events';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside, settled, pageSentSince,
  pageAsks } from './e2e-harness.mjs';

// The harness stores "e2e-verse" (Verse) and "e2e-chorus" (Chorus) before the page opens.
const harness = startHarness('setlist-editor', { variables: { QUILLVANE_E2E_SETLIST_PRESETS: '1' } });
const { lines, harnessLine } = harness;
const mark = () => lines.length;
const lineAfter = (m, what, test) => harnessLine(what, test, m);

let pageErrors = [];
let restarted = null; // the program started again on the same user data
const stopRestarted = () => {
  if (!restarted || restarted.harness.exitCode !== null) return;
  restarted.harness.stdin.end();
  restarted.harness.kill('SIGTERM');
};
await runScenario(harness, async (browser) => {
  const opened = await openScenarioPage(harness, browser, { viewport: { width: 1280, height: 1400 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const setlistRow = (name) => page.locator('#setlist-list > li', { hasText: name });
  const slotLabels = (name) => setlistRow(name).locator('.setlist-slots button[data-control="pick"]').allTextContents();
  const slotLabelsAre = async (name, want) => {
    await page.waitForFunction(([n, w]) => {
      const row = [...document.querySelectorAll('#setlist-list > li')].find((li) => li.textContent.includes(n));
      return row && JSON.stringify([...row.querySelectorAll('.setlist-slots button[data-control="pick"]')]
        .map((b) => b.textContent)) === JSON.stringify(w);
    }, [name, want], { timeout: TIMEOUT }).catch(async (e) => {
      throw new Error(`${name}: wanted ${JSON.stringify(want)}, shows ${JSON.stringify(await slotLabels(name))} (${e.message})`);
    });
  };
  const focusedIs = (index) => page.waitForFunction((i) =>
    document.querySelector('#setlist-list li.active .setlist-slots li.focused')?.getAttribute('data-slot-index') === String(i),
  index, { timeout: TIMEOUT });
  const addSlot = async (presetId) => {
    await page.locator('#setlist-slot-preset').selectOption(presetId);
    await page.locator('#setlist-add-slot-button').click();
  };

  // 1. A setlist with three slots chosen by name; the host sees them as its programs.
  await page.locator('#setlist-new-name').fill('Gig');
  await page.locator('#setlist-new-bank').fill('2');
  await page.locator('#setlist-add button[type="submit"]').click();
  await setlistRow('Gig').waitFor({ timeout: TIMEOUT });
  // The preset list reaches the page on its own reply, which a loaded machine may deliver late.
  await page.waitForFunction(() => {
    const names = [...document.querySelectorAll('#setlist-slot-preset option')].map((o) => o.textContent);
    return names.includes('Chorus') && names.includes('Verse');
  }, null, { timeout: TIMEOUT });
  const choices = await page.locator('#setlist-slot-preset option').allTextContents();
  assert.equal(choices[0], 'Choose a preset');
  assert.ok(choices.includes('Chorus') && choices.includes('Verse'), `the library's presets by name: ${choices}`);
  assert.deepEqual(choices.slice(1), [...choices.slice(1)].sort((a, b) => a.localeCompare(b)), 'sorted by name');
  for (const id of ['e2e-verse', 'e2e-chorus', 'e2e-verse']) await addSlot(id);
  await slotLabelsAre('Gig', ['Verse', 'Chorus', 'Verse']);
  await harnessLine('three programs', (l) => l === 'HOST programs=3 names=e2e-verse|e2e-chorus|e2e-verse');

  // 2. The chorus is picked and plays. The harness starts with two presets in the Mixer, and
  // the step leaves the chorus alone there: the page says so first.
  await setlistRow('Gig').locator('.setlist-slots li[data-slot-index="1"] button[data-control="pick"]').click();
  const lineUp = page.getByRole('dialog', { name: 'Mixer line-up' });
  await lineUp.waitFor({ timeout: TIMEOUT });
  assert.match(await lineUp.locator('#ask-text').textContent(), /^The Mixer plays 2 presets: .*The step to “Chorus” replaces them/);
  await lineUp.getByRole('button', { name: 'Go on without saving' }).click();
  await harnessLine('chorus plays', (l) => l === 'ENGINE setlistCursor=1 presets=e2e-chorus');

  // 3. A page opened afresh shows that slot as the one playing, and an edit it sends keeps it.
  await page.close();
  page = await opened.openPage();
  await focusedIs(1);
  let m = mark();
  await addSlot('e2e-chorus');
  await lineAfter(m, 'four programs', (l) => l === 'HOST programs=4 names=e2e-verse|e2e-chorus|e2e-verse|e2e-chorus');
  await settled(harness, page, 'the edit of the setlist');
  assert.ok(!lines.slice(m).some((l) => /^ENGINE setlistCursor=0/.test(l)), 'the edit put the cursor back to the first slot');
  await focusedIs(1);

  // 4. The first slot moves down past the one playing: the cursor follows the chorus to
  // slot 1 of the new order; nothing reloads.
  m = mark();
  await setlistRow('Gig').locator('.setlist-slots li[data-slot-index="0"] button[data-control="move-down"]').click();
  await lineAfter(m, 'the order changed', (l) => l === 'HOST programs=4 names=e2e-chorus|e2e-verse|e2e-verse|e2e-chorus');
  await lineAfter(m, 'the cursor followed', (l) => l === 'ENGINE setlistCursor=0 presets=e2e-chorus');
  await slotLabelsAre('Gig', ['Chorus', 'Verse', 'Verse', 'Chorus']);
  await focusedIs(0);
  assert.ok(await setlistRow('Gig').locator('li[data-slot-index="0"] button[data-control="move-up"]').isDisabled());
  assert.ok(await setlistRow('Gig').locator('li[data-slot-index="3"] button[data-control="move-down"]').isDisabled());

  // 5. Slots removed: the last one, then the one playing (the cursor stays at its place).
  m = mark();
  await setlistRow('Gig').locator('li[data-slot-index="3"] button[data-control="remove-slot"]').click();
  await lineAfter(m, 'three programs left', (l) => l === 'HOST programs=3 names=e2e-chorus|e2e-verse|e2e-verse');
  m = mark();
  await setlistRow('Gig').locator('li[data-slot-index="0"] button[data-control="remove-slot"]').click();
  await lineAfter(m, 'two programs left', (l) => l === 'HOST programs=2 names=e2e-verse|e2e-verse');
  await slotLabelsAre('Gig', ['Verse', 'Verse']);
  await focusedIs(0);
  await screenshot(page, '20-setlist-slots.png');

  // 6. Renamed and re-banked; a bank that is not a number is refused on the page and nothing
  // is sent.
  await setlistRow('Gig').locator('button[data-control="edit"]').click();
  const form = page.locator('#setlist-list form[data-role="edit-form"]');
  await form.waitFor({ timeout: TIMEOUT });
  await form.locator('input[data-control="bank"]').fill('five');
  m = mark();
  await form.locator('button[type="submit"]').click();
  await form.locator('[data-role="edit-problem"]').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await form.locator('[data-role="edit-problem"]').textContent(),
    'The bank must be a whole number (0 or more), or empty for none');
  assert.ok(!await pageSentSince(harness, page, m, 'setSetlists'), 'a refused edit was sent');
  await form.locator('input[data-control="name"]').fill('Friday Gig');
  await form.locator('input[data-control="bank"]').fill('5');
  // A list arriving meanwhile (another page's edit, a pick) keeps what is typed and where.
  await pageAsks(page, { type: 'getSetlists' }, 'setlists', 'the setlists drawn anew');
  assert.equal(await form.locator('input[data-control="name"]').inputValue(), 'Friday Gig');
  assert.equal(await form.locator('input[data-control="bank"]').inputValue(), '5');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-control')), 'bank');
  await form.locator('button[type="submit"]').click();
  await page.waitForFunction(() => /Friday Gig · bank 5/.test(document.querySelector('#setlist-list > li')?.textContent ?? ''),
    null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#setlist-list form[data-role="edit-form"]').count(), 0);
  await page.waitForFunction(() => document.getElementById('setlist-now').textContent.startsWith('Now: Friday Gig (bank 5)'),
    null, { timeout: TIMEOUT });
  // The add form refuses such a bank too.
  await page.locator('#setlist-new-name').fill('Spare');
  await page.locator('#setlist-new-bank').fill('-1');
  await page.locator('#setlist-add button[type="submit"]').click();
  await page.locator('#setlist-add-problem').waitFor({ state: 'visible', timeout: TIMEOUT });
  await page.locator('#setlist-new-bank').fill('');
  await page.locator('#setlist-add button[type="submit"]').click();
  await setlistRow('Spare').waitFor({ timeout: TIMEOUT });
  assert.ok(await page.locator('#setlist-add-problem').isHidden());
  await controlsStayInside(page, ['setlist-panel']);

  // 7. The active setlist is removed in two steps; the next one becomes active and the host's
  // program list follows it.
  await setlistRow('Friday Gig').locator('button[data-control="edit"]').click();
  await form.locator('button[data-control="remove"]').click();
  await screenshot(page, '21-setlist-remove.png');
  assert.equal(await page.locator('#setlist-list > li').count(), 2, 'one click removed the setlist');
  m = mark();
  await form.locator('button[data-control="confirm-remove"]').click();
  await lineAfter(m, 'no programs', (l) => l === 'HOST programs=0 names=');
  await page.waitForFunction(() => document.querySelectorAll('#setlist-list > li').length === 1, null, { timeout: TIMEOUT });
  assert.match(await setlistRow('Spare').getAttribute('class'), /active/);

  // 8. What was stored is what a new page shows.
  await page.close();
  page = await opened.openPage();
  await setlistRow('Spare').waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#setlist-list > li').count(), 1);
  assert.match(await setlistRow('Spare').getAttribute('class'), /active/);

  // 9. A pick survives a restart of the program: the page of the restarted program shows the
  // slot it left, with its preset playing, as the one picked.
  for (const id of ['e2e-verse', 'e2e-chorus']) await addSlot(id);
  await slotLabelsAre('Spare', ['Verse', 'Chorus']);
  m = mark();
  await setlistRow('Spare').locator('.setlist-slots li[data-slot-index="1"] button[data-control="pick"]').click();
  await lineAfter(m, 'the chorus plays', (l) => /^ENGINE setlistCursor=1 presets=e2e-chorus$/.test(l));
  const now = () => page.locator('#setlist-now').textContent();
  await page.waitForFunction(() => /^Now: Spare · slot 2 · /.test(document.getElementById('setlist-now').textContent), null,
    { timeout: TIMEOUT });
  const before = await now();
  harness.harness.stdin.end();
  harness.harness.kill('SIGTERM');
  if (harness.harness.exitCode === null && harness.harness.signalCode === null) await once(harness.harness, 'exit');
  restarted = startHarness('setlist-editor', { home: harness.home,
    variables: { QUILLVANE_E2E_SETLIST_PRESETS: '1', QUILLVANE_E2E_KEEP_START_PRESET: '1' } });
  await restarted.harnessLine('the restarted program plays the chorus at slot 2',
    (l) => /^ENGINE setlistCursor=1 presets=(.*,)?e2e-chorus(,.*)?$/.test(l));
  ({ page, pageErrors } = await openScenarioPage(restarted, browser, { viewport: { width: 1280, height: 800 } }));
  await setlistRow('Spare').waitFor({ timeout: TIMEOUT });
  await focusedIs(1);
  await page.waitForFunction((want) => document.getElementById('setlist-now').textContent === want, before, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`after the restart: "${await now()}", not "${before}" (${e.message})`); });
  await screenshot(page, '22-setlist-after-restart.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  stopRestarted();
  console.log('PASS: setlist editor');
}, { onFailure: () => { console.error('page errors:', pageErrors); stopRestarted(); } });
