// The page's layout in headless Chromium against the real controller behind the page bridge:
// a zoom and a folded panel are kept by the native side (the zoom with the UI settings, the
// folding with the view state) and a new page opens as it was left; a tone-sharing link the
// page cannot open is reported.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot } from './e2e-harness.mjs';

const h = startHarness('view-state');
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1000 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const fold = (p) => p.locator('#automation-panel > h2 > button[data-control="fold"]');

  // 1. Zoomed to 125 % and the automation panel folded away.
  let m = lines.length;
  await page.locator('#ui-zoom').selectOption('1.25');
  await harnessLine('zoom sent', (l) => l === 'PAGE uiSettingsChanged', m);
  assert.equal(await page.evaluate(() => document.documentElement.style.zoom), '1.25');
  m = lines.length;
  await fold(page).click();
  await harnessLine('folding sent', (l) => l === 'PAGE uiViewStateChanged', m);
  assert.ok(await page.locator('#automation-rows').isHidden(), 'the folded panel shows its title only');
  assert.equal(await fold(page).getAttribute('aria-expanded'), 'false');
  assert.ok(await page.locator('#setlist-list').isVisible() || await page.locator('#setlist-empty').isVisible(),
    'the other panels stay');

  // 2. A new page opens as it was left.
  await page.close();
  page = await opened.openPage();
  await page.waitForFunction(() => document.documentElement.style.zoom === '1.25' &&
    document.getElementById('automation-panel').classList.contains('folded'), null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#ui-zoom').inputValue(), '1.25');
  await screenshot(page, '90-view-state.png');

  // 3. Unfolded again, it stays open on the next page.
  m = lines.length;
  await fold(page).click();
  await harnessLine('unfolding sent', (l) => l === 'PAGE uiViewStateChanged', m);
  await page.close();
  page = await opened.openPage();
  await page.locator('#automation-rows tr').first().waitFor({ timeout: TIMEOUT });
  assert.ok(!(await page.evaluate(() => document.getElementById('automation-panel').classList.contains('folded'))));

  // 4. A tone-sharing link that opened the program is reported, not dropped.
  h.send('DEEPLINK itemId=9');
  await page.locator('#errors li', { hasText: 'This tone-sharing link cannot be opened here: itemId=9' })
    .waitFor({ timeout: TIMEOUT });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: view state');
}, { onFailure: () => console.error('page errors:', pageErrors) });
