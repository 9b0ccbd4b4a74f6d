// The standalone program quit and started again reopens the session it had, by clicks in
// headless Chromium at 1280x800 (the program beside the stand-in web view, as on JACK; no
// server runs, the session needs none):
//   1. A fresh install's Clean Glass with Warm Breakup and Fuzz Lead beside it in the Mixer,
//      their mix, pan, mute and solo set; Clean Glass edited and left, Warm Breakup edited and
//      being edited.
//   2. Quit (SIGTERM), started again: the three slots come back in their order with their
//      balance; Warm Breakup is edited with its edits and "Unsaved changes", Clean Glass keeps
//      its mark, Fuzz Lead has none.
//   3. A load of a preset not in the Mixer asks first (after the line-up) and names both
//      edited slots.
// Skips (77) only when jackd is not installed (Debian package jackd2).

import assert from 'node:assert/strict';
import { TIMEOUT, screenshot, addNodeNamed } from './e2e-harness.mjs';
import { jackScenario } from './jack-harness.mjs';

const jack = jackScenario('session-restart');
const { stopProgram } = jack;
let pageErrors = [];
let lastPage = null;

const startProgram = async (browser) => {
  const opened = await jack.openProgram(browser, { width: 1280, height: 800 });
  pageErrors = opened.pageErrors;
  lastPage = opened.page;
  return opened;
};

await jack.run(async (browser) => {
  let p = await startProgram(browser);
  let { page } = p;
  const tab = (name) => page.getByRole('tab', { name, exact: true });
  const rigShows = (name) => page.waitForFunction((n) => document.getElementById('rig-preset').selectedOptions[0]?.textContent === n,
    name, { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`the Rig: wanted "${name}", shows "${await page.locator('#rig-preset').evaluate((s) => s.selectedOptions[0]?.textContent)}" (${e.message})`);
  });
  const summaryIs = (text) => page.waitForFunction((t) => document.getElementById('preset-summary').textContent === t, text,
    { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`the Rig: wanted "${text}", shows "${await page.locator('#preset-summary').textContent()}" (${e.message})`);
  });
  const mixerNames = () => page.$$eval('#mixer-rows button[data-action="edit"]', (b) => b.map((x) => x.textContent));
  const marked = () => page.$$eval('#mixer-rows tr', (rows) => rows.filter((r) => r.querySelector('[data-role="unsaved"]'))
    .map((r) => r.querySelector('button[data-action="edit"]').textContent));
  const rowsAre = (n) => page.waitForFunction((k) => document.querySelectorAll('#mixer-rows tr').length === k, n, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`the Mixer: wanted ${n} rows, shows ${JSON.stringify(await mixerNames())} (${e.message})`); });
  const edits = (name) => page.waitForFunction((n) => document.querySelector('#mixer-rows tr[aria-current="true"] button[data-action="edit"]')
    ?.textContent === n, name, { timeout: TIMEOUT });
  const addToMixer = async (name) => {
    await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: name });
    await page.getByRole('button', { name: 'Add to mixer' }).click();
  };

  // 1. The session: three presets in the Mixer, two of them edited.
  await rigShows('Clean Glass');
  await tab('Mixer').click();
  await rowsAre(1);
  await addToMixer('Warm Breakup');
  await rowsAre(2);
  await addToMixer('Fuzz Lead');
  await rowsAre(3);
  assert.deepEqual(await mixerNames(), ['Clean Glass', 'Warm Breakup', 'Fuzz Lead']);
  await page.getByRole('slider', { name: 'Mix of Fuzz Lead' }).fill('0.25');
  await page.getByRole('slider', { name: 'Pan of Warm Breakup' }).fill('-0.5');
  await page.getByRole('switch', { name: 'Mute Fuzz Lead' }).click();
  await page.getByRole('switch', { name: 'Solo Warm Breakup' }).click();
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id$="fuzz-lead"] [data-role="status"]')
    ?.textContent === 'muted', null, { timeout: TIMEOUT });

  await tab('Rig').click();
  const gain = page.getByRole('listitem', { name: 'Gain', exact: true }).getByRole('slider', { name: 'Gain' });
  await gain.focus();
  await gain.press('ArrowUp');
  await summaryIs('Unsaved changes');
  const editedGain = await gain.inputValue();
  await tab('Mixer').click();
  await page.getByRole('button', { name: 'Warm Breakup', exact: true }).click();
  await edits('Warm Breakup');
  await tab('Rig').click();
  await rigShows('Warm Breakup');
  await addNodeNamed(page, 'Gain');
  await summaryIs('Unsaved changes');
  const nodesBefore = await page.$$eval('#chain li[data-node-id]', (l) => l.map((x) => x.dataset.nodeId));
  await tab('Mixer').click();
  await page.waitForFunction(() => document.querySelectorAll('#mixer-rows [data-role="unsaved"]').length === 2, null, { timeout: TIMEOUT });
  assert.deepEqual((await marked()).sort(), ['Clean Glass', 'Warm Breakup']);
  // An edit rebuilds its slot, which may take another place in the list.
  const namesBefore = await mixerNames();
  assert.deepEqual([...namesBefore].sort(), ['Clean Glass', 'Fuzz Lead', 'Warm Breakup']);
  await screenshot(page, 'session-10-before-quit.png');
  await stopProgram(p);

  // 2. Started again: the session as it was.
  p = await startProgram(browser);
  page = p.page;
  await rigShows('Warm Breakup');
  await summaryIs('Unsaved changes');
  assert.deepEqual(await page.$$eval('#chain li[data-node-id]', (l) => l.map((x) => x.dataset.nodeId)), nodesBefore,
    'the edited preset comes back with its added pedal');
  await tab('Mixer').click();
  await rowsAre(3);
  assert.deepEqual(await mixerNames(), namesBefore, 'the slots come back in their order');
  await edits('Warm Breakup');
  assert.deepEqual((await marked()).sort(), ['Clean Glass', 'Warm Breakup']);
  assert.equal(await page.getByRole('slider', { name: 'Mix of Fuzz Lead' }).inputValue(), '0.25');
  assert.equal(await page.getByRole('slider', { name: 'Pan of Warm Breakup' }).inputValue(), '-0.5');
  assert.equal(await page.getByRole('switch', { name: 'Mute Fuzz Lead' }).isChecked(), true);
  assert.equal(await page.getByRole('switch', { name: 'Solo Warm Breakup' }).isChecked(), true);
  assert.equal(await page.getByRole('switch', { name: 'Mute Clean Glass' }).isChecked(), false);
  await screenshot(page, 'session-20-reopened.png');
  // The slot left edited brings its edits back when it is edited again.
  await page.getByRole('button', { name: 'Clean Glass', exact: true }).click();
  await edits('Clean Glass');
  await tab('Rig').click();
  await rigShows('Clean Glass');
  await summaryIs('Unsaved changes');
  assert.equal(await page.getByRole('listitem', { name: 'Gain', exact: true }).getByRole('slider', { name: 'Gain' }).inputValue(),
    editedGain);

  // 3. A load of a preset not in the Mixer asks, naming both edited slots.
  await page.getByRole('combobox', { name: 'Preset', exact: true }).selectOption({ label: 'Classic Crunch' });
  // The load leaves one preset of the Mixer's three: the line-up is asked about first.
  await page.getByRole('dialog', { name: 'Mixer line-up' }).getByRole('button', { name: 'Go on without saving' }).click();
  const unsaved = page.getByRole('dialog', { name: 'Unsaved changes' });
  await unsaved.waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator('#unsaved-text').textContent(),
    '“Clean Glass” and “Warm Breakup” have changes that are not saved. Loading “Classic Crunch” drops them. '
    + 'To keep those of “Warm Breakup”, choose it in the Mixer and save it first.');
  await screenshot(page, 'session-30-load-asks.png');
  await unsaved.getByRole('button', { name: 'Keep editing' }).click();
  await unsaved.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  await stopProgram(p);
}, {
  passed: 'the standalone program reopens its Mixer, edits and marks after a restart',
  onFailure: async () => {
    if (lastPage) await screenshot(lastPage, 'session-failed.png').catch(() => {});
    if (pageErrors.length) console.error('page errors:', pageErrors);
  },
});
