// The preset browser during an archive session: only the session's presets are listed,
// marked as the session's; they offer no delete, and a plain save keeps the preset in the
// session under its own id. Closing the session brings the shipped presets back.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, zip } from './e2e-harness.mjs';

const h = startHarness('session-presets');
const { lines, latestHarnessLine } = h;

// The stored presets as the harness reports them, id=name sorted, once they read so.
const libraryIs = (entries, what) => {
  const want = [...entries].sort().join('|');
  return latestHarnessLine(what, (l) => l.startsWith('LIBRARY ') &&
    l.slice(8).split('|').filter(Boolean).sort().join('|') === want);
};

const graph = {
  nodes: [{ id: '__input__', type: 'input' }, { id: '__output__', type: 'output' }],
  edges: [{ from: '__input__', to: '__output__' }],
};
const preset = (id, name) => ({ id, name, category: 'Live', scenes: [{ id: 'scene-1', title: 'Scene 1', graph }] });
const archive = zip([['presets.json', Buffer.from(JSON.stringify({
  presets: [preset('gig-one', 'Gig One'), preset('gig-two', 'Gig Two')], resources: [] }))]]);

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1000 } });
  const names = () => page.$$eval('#preset-list [data-role="name"]', (n) => n.map((x) => x.textContent).sort());
  const item = (name) => page.locator('#preset-list li', { has: page.locator('[data-role="name"]', { hasText: new RegExp(`^${name}$`) }) });
  await item('Fuzz Lead').waitFor({ timeout: TIMEOUT });

  // 1. Open the session: the list is the archive's two presets, each marked as the session's.
  await page.locator('#open-archive-session').setInputFiles({ name: 'Gig.quillvane.presets',
    mimeType: 'application/zip', buffer: archive });
  await page.locator('#archive-session', { hasText: 'Archive session: Gig.quillvane.presets (2 presets)' })
    .waitFor({ timeout: TIMEOUT });
  await page.locator('#preset-current', { hasText: 'Editing: Gig One' }).waitFor({ timeout: TIMEOUT });
  await page.waitForFunction(() => !document.querySelector('#preset-list').textContent.includes('Fuzz Lead'), null,
    { timeout: TIMEOUT });
  assert.deepEqual(await names(), ['Gig One', 'Gig Two'], 'no shipped preset is listed in a session');
  for (const name of ['Gig One', 'Gig Two']) {
    assert.match(await item(name).textContent(), /· session/);
    assert.equal(await item(name).locator('[data-control="delete"]').count(), 0, `${name} offers no delete`);
  }
  const library = (await latestHarnessLine('session library', (l) => l.startsWith('LIBRARY preset-archive-session__')))
    .slice(8).split('|');
  const oneId = library.find((e) => e.endsWith('=Gig One')).split('=')[0];
  const twoId = library.find((e) => e.endsWith('=Gig Two')).split('=')[0];
  await screenshot(page, 's1-session-list.png');

  // 2. A plain save renames the session preset in place: no second copy under a new id.
  await page.locator('#preset-name').fill('Gig One Edited');
  const mark = lines.length;
  await page.locator('#save-preset').click();
  await h.harnessLine('page saved', (l) => l === 'PAGE savePreset', mark);
  await libraryIs([`${oneId}=Gig One Edited`, `${twoId}=Gig Two`], 'the session preset saved in place');
  await item('Gig One Edited').waitFor({ timeout: TIMEOUT });
  assert.match(await item('Gig One Edited').textContent(), /· session/);
  await page.locator('#preset-current', { hasText: 'Editing: Gig One Edited' }).waitFor({ timeout: TIMEOUT });

  // 3. Close it: the shipped presets are back, marked factory, still without a delete.
  await page.locator('#close-archive-session').click();
  await page.locator('#archive-session', { hasText: 'No archive session' }).waitFor({ timeout: TIMEOUT });
  await item('Fuzz Lead').waitFor({ timeout: TIMEOUT });
  assert.match(await item('Fuzz Lead').textContent(), /· factory/);
  assert.equal(await item('Fuzz Lead').locator('[data-control="delete"]').count(), 0);
  assert.equal(await item('Gig One Edited').count(), 0, 'the session presets left with the session');
  await screenshot(page, 's2-session-closed.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
