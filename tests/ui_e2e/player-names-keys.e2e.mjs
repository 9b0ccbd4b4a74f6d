// Names a player maps and keys that keep working, in headless Chromium at 1280x800 against the
// real controller behind the page bridge, reached by role and name: the effect list grouped by
// what the effects do and sorted by name (checked against the engine's own catalogue); no
// node id, UUID, raw setting key or JSON in any view a player reads (Setup's raw settings
// behind Advanced); previews aimed by pedal name; a bypass switch that takes Space twice over
// the redraw between; a pedal moved left and right by keys and by click, as the engine runs
// it; the mixer's preset added by name, its sliders and switches named after the preset,
// showing their values and reaching the engine, and the row the Rig edits marked; every view
// on screen; and not one request failed in the browser's network log.

import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, waitTitles } from './e2e-harness.mjs';

// "Verse" and "Chorus" are stored before the page opens.
const h = startHarness('player-names-keys', { variables: { QUILLVANE_E2E_SETLIST_PRESETS: '1' } });
const { lines, harnessLine, lastLine } = h;

// In the page: what a player would read that is no player's name, in what is shown now.
function rawShown() {
  const PATTERNS = [
    ['UUID', /\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b/i],
    ['node id', /\b[a-z][a-z0-9]*_\d+\b/],
    ['settings key', /\b[a-z][a-zA-Z]*(\.[a-zA-Z]+){2,}\b/],
    ['stored key', /\b[a-z]+[A-Z][A-Za-z]*\s+-?\d/],
    ['JSON', /[{[]\s*"/],
  ];
  const found = [];
  const look = (text, where) => {
    for (const [kind, pattern] of PATTERNS) {
      const m = pattern.exec(text || '');
      if (m) found.push(`${kind} "${m[0]}" in ${where}`);
    }
  };
  const name = (e) => `${e.closest('section.panel')?.id || 'bar'} ${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}`;
  for (const e of document.querySelectorAll('body *')) {
    if (!e.checkVisibility({ visibilityProperty: true })) continue;
    for (const n of e.childNodes) if (n.nodeType === Node.TEXT_NODE) look(n.textContent, name(e));
    for (const a of ['aria-label', 'title', 'aria-valuetext', 'placeholder']) look(e.getAttribute(a), `${name(e)} @${a}`);
    if (e.tagName === 'SELECT') for (const o of e.options) look(o.textContent, `${name(e)} option`);
  }
  return found;
}

const VIEWS = ['Rig', 'Presets', 'Library', 'Mixer', 'Tools', 'Setup'];

let page;
await runScenario(h, async (browser) => {
  const failed = [];
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 }, onContext: (context) => {
    context.on('requestfailed', (r) => failed.push(`${r.method()} ${r.url().replace(/token=[^&]+/, 'token=…')} ${r.failure()?.errorText}`));
    // The engine's catalogue as it reaches the page: the reference for the lists.
    context.addInitScript(() => {
      let receive;
      Object.defineProperty(window, 'IPlugReceiveData', { configurable: true, get: () => receive, set: (f) => {
        receive = (text) => {
          if (text.includes('"effectCatalog"')) window.__catalogue = JSON.parse(text).catalog;
          return f(text);
        };
      } });
    });
  } });
  page = opened.page;
  const tab = (name) => page.getByRole('tab', { name });
  const pedal = (name) => page.getByRole('listitem', { name, exact: true });
  const chainTitles = () => page.$$eval('#chain > li > strong', (s) => s.map((t) => t.textContent));
  const chainLine = () => lastLine('ENGINE chain=');
  const tokens = (line) => line.split(' ').slice(3);
  await page.waitForFunction(() => Array.isArray(window.__catalogue) && document.querySelectorAll('#chain li').length >= 4,
    null, { timeout: TIMEOUT });
  const catalogue = await page.evaluate(() => window.__catalogue);

  // 1. The effect list: every effect once (a split and its mixer come from Split), grouped by
  //    its category, sorted by name within the group.
  const adder = page.getByRole('combobox', { name: 'Effect to add' });
  const groups = await adder.evaluate((s) => [...s.querySelectorAll('optgroup')].map((g) => [g.label, [...g.querySelectorAll('option')].map((o) => o.textContent)]));
  const offered = catalogue.filter((e) => e.name !== 'Splitter' && e.name !== 'Mixer');
  assert.deepEqual(groups.flatMap(([, names]) => names).sort(), offered.map((e) => e.name).sort(), 'each effect offered once');
  const categoryOf = new Map(catalogue.map((e) => [e.name, e.category]));
  const seenCategories = new Set();
  for (const [label, names] of groups) {
    const categories = new Set(names.map((n) => categoryOf.get(n)));
    assert.equal(categories.size, 1, `${label}: effects of one category (${[...categories]})`);
    const [category] = categories;
    assert.ok(!seenCategories.has(category), `${label}: its category in one group`);
    seenCategories.add(category);
    assert.deepEqual(names, [...names].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: 'base' })), `${label}: sorted by name`);
  }
  assert.ok(groups.some(([label, names]) => label === 'Amps' && names.includes('Heavy American')));
  // The Library's Effects list shows the same groups.
  await tab('Library').click();
  const shownGroups = await page.$$eval('#catalogue > li', (items) => items.map((li) =>
    [li.querySelector('strong').textContent, [...li.querySelectorAll('ul > li')].map((x) => x.textContent)]));
  assert.deepEqual(shownGroups.map(([label]) => label), groups.map(([label]) => label));
  await screenshot(page, '90-effect-list.png');

  // 2. The built-in amp added by its name, behind the last pedal.
  await tab('Rig').click();
  let mark = lines.length;
  const before = tokens(chainLine());
  await adder.selectOption({ label: 'Heavy American' });
  await page.getByRole('button', { name: 'Add effect' }).click();
  await harnessLine('the amp runs', (l) => l.startsWith('ENGINE chain=') && tokens(l).length === before.length + 1, mark);
  await pedal('Heavy American').waitFor({ timeout: TIMEOUT });
  const start = await chainTitles();
  assert.equal(start.at(-2), 'Heavy American');

  // 3. No view shows a player an id, a UUID, a raw setting or JSON; Setup's raw settings wait
  //    behind Advanced.
  for (const view of VIEWS) {
    await tab(view).click();
    assert.deepEqual(await page.evaluate(rawShown), [], `${view}: raw names shown`);
  }
  const raw = page.getByRole('region', { name: 'Every setting as stored' });
  assert.equal(await raw.isVisible(), false, 'raw settings shown before Advanced is opened');
  await page.locator('#setup-advanced > summary').click();
  await raw.waitFor({ timeout: TIMEOUT });
  assert.ok((await raw.textContent()).includes('audio.nam.oversampling'), 'the raw settings are behind Advanced');
  await screenshot(page, '91-setup-advanced.png');
  await page.locator('#setup-advanced > summary').click();

  // 4. A preview goes to a pedal chosen by its name.
  await tab('Library').click();
  const targets = await page.getByRole('combobox', { name: 'Pedal to preview in' }).evaluate((s) => [...s.options].map((o) => o.textContent));
  assert.deepEqual([...targets].sort(), start.filter((t) => t !== 'Input' && t !== 'Output').sort());

  // 5. Space on a bypass switch, twice: the chain drawn anew between keeps the switch in focus.
  await tab('Rig').click();
  const offCount = () => tokens(chainLine()).filter((t) => t.endsWith(',off')).length;
  const off = offCount();
  const bypass = pedal('Neural Amp').getByRole('switch', { name: 'Bypass Neural Amp' });
  await bypass.focus();
  mark = lines.length;
  await page.keyboard.press('Space');
  await harnessLine('the amp is bypassed', (l) => l.startsWith('ENGINE chain=') && tokens(l).filter((t) => t.endsWith(',off')).length === off + 1, mark);
  await page.waitForFunction(() => document.querySelector('#chain li[aria-label="Neural Amp"]')?.classList.contains('bypassed'), null, { timeout: TIMEOUT });
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Bypass Neural Amp',
    'the switch keeps its focus over the redraw');
  mark = lines.length;
  await page.keyboard.press('Space');
  await harnessLine('the amp is back', (l) => l.startsWith('ENGINE chain=') && tokens(l).filter((t) => t.endsWith(',off')).length === off, mark);

  // 6. The amp moves left by keys (its button keeps the focus for the next press), and right by
  //    a click; the engine runs each order.
  const ampId = await pedal('Heavy American').getAttribute('data-node-id');
  const ampAt = (line) => line.slice('ENGINE order='.length).split(',').indexOf(ampId);
  const at = ampAt(await harnessLine('the signal order', (l) => l.startsWith('ENGINE order=') && l.endsWith(`,${ampId}`)));
  const left = pedal('Heavy American').getByRole('button', { name: 'Move Heavy American left' });
  await left.focus();
  const expectOrder = async (titles, index, what) => {
    await waitTitles(page, titles);
    await harnessLine(what, (l) => l.startsWith('ENGINE order=') && ampAt(l) === index, mark);
  };
  const swap = (list, i) => { const c = [...list]; [c[i - 1], c[i]] = [c[i], c[i - 1]]; return c; };
  const i0 = start.indexOf('Heavy American');
  mark = lines.length;
  await page.keyboard.press('Enter');
  const once = swap(start, i0);
  await expectOrder(once, at - 1, 'the amp one place left');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Move Heavy American left');
  mark = lines.length;
  await page.keyboard.press('Enter');
  const twice = swap(once, i0 - 1);
  await expectOrder(twice, at - 2, 'the amp two places left');
  await screenshot(page, '92-pedal-moved.png');
  mark = lines.length;
  await pedal('Heavy American').getByRole('button', { name: 'Move Heavy American right' }).click();
  await expectOrder(once, at - 1, 'the amp one place back right');

  // 7. The mixer: a preset added by its name; its controls named after it, showing their
  //    values, heard by the engine; the row the Rig edits marked, and another one picked.
  await tab('Mixer').click();
  const editedRow = () => page.locator('#mixer-rows tr[aria-current="true"] button[data-action="edit"]').textContent();
  const editing = await editedRow();
  mark = lines.length;
  await page.getByRole('combobox', { name: 'Preset to add to the mixer' }).selectOption({ label: 'Verse' });
  await page.getByRole('button', { name: 'Add to mixer' }).click();
  await harnessLine('the verse joins the mix', (l) => l.startsWith('ENGINE slot=e2e-verse '), mark);
  const mix = page.getByRole('slider', { name: 'Mix of Verse' });
  await mix.waitFor({ timeout: TIMEOUT });
  mark = lines.length;
  await mix.fill('0.5');
  await harnessLine('the verse at half', (l) => l.startsWith('ENGINE slot=e2e-verse mix=0.5 '), mark);
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id="e2e-verse"] [data-control="mix"] + output')
    ?.textContent === '50 %', null, { timeout: TIMEOUT });
  assert.equal(await mix.getAttribute('aria-valuetext'), '50 %');
  mark = lines.length;
  await page.getByRole('slider', { name: 'Pan of Verse' }).fill('-0.3');
  await harnessLine('the verse to the left', (l) => l.startsWith('ENGINE slot=e2e-verse ') && l.includes(' pan=-0.3 '), mark);
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[data-preset-id="e2e-verse"] [data-control="pan"] + output')
    ?.textContent === '30 % left', null, { timeout: TIMEOUT });
  mark = lines.length;
  await page.getByRole('switch', { name: 'Mute Verse' }).check();
  await harnessLine('the verse muted', (l) => l.startsWith('ENGINE slot=e2e-verse ') && l.includes(' mute=1 '), mark);
  assert.equal(await page.getByRole('switch', { name: 'Solo Verse' }).isChecked(), false);
  assert.equal(await editedRow(), editing, 'the row the Rig edits stays marked');
  assert.equal(await page.locator('#mixer-rows tr[aria-current="true"] .editing-mark').textContent(), 'editing');
  await screenshot(page, '93-mixer-rows.png');
  await page.getByRole('button', { name: 'Verse', exact: true }).click();
  await page.waitForFunction(() => document.querySelector('#mixer-rows tr[aria-current="true"]')?.dataset.presetId === 'e2e-verse',
    null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#mixer-rows tr[aria-current]').count(), 1, 'one row marked');
  await tab('Rig').click();
  await page.waitForFunction(() => document.getElementById('rig-preset').selectedOptions[0]?.textContent === 'Verse', null, { timeout: TIMEOUT });

  // 8. Every view as a player sees it at 1280x800 (kept with the build's artefacts when it
  //    runs under CTest); not one request failed.
  const views = process.env.QUILLVANE_E2E_ARTEFACTS ? path.join(process.env.QUILLVANE_E2E_ARTEFACTS, 'page-views') : shots;
  mkdirSync(views, { recursive: true });
  for (const view of VIEWS) {
    await tab(view).click();
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(views, `view-${view.toLowerCase()}-1280x800.png`) });
  }
  assert.deepEqual(failed, [], 'requests the browser logged as failed');
  assert.deepEqual(opened.pageErrors, [], 'the page raised script errors');
}, {
  onFailure: () => page && screenshot(page, '99-player-names-keys-failure.png'),
  quiet: (l) => l.startsWith('ENGINE param ') || l.startsWith('RESOURCES '),
});
