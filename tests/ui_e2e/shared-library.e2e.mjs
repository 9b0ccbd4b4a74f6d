// Two instances on one user library, as two plug-ins in one session: what the page of one
// stores (a preset, a setlist, the theme) reaches the page of the other within its poll of
// the shared state, and each page's controls keep working on its own instance.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot } from './e2e-harness.mjs';

const first = startHarness('shared-library');
// The shared state is polled every 2 s; a change is seen within two polls.
const SEEN = TIMEOUT + 4000;

let pageErrors = [];
await runScenario(first, async (browser) => {
  const a = await openScenarioPage(first, browser, { viewport: { width: 1280, height: 1200 } });
  // The second instance starts once the first has made the library.
  const second = startHarness('shared-library', { home: first.home });
  try {
    const b = await openScenarioPage(second, browser, { viewport: { width: 1280, height: 1200 } });
    pageErrors = [...a.pageErrors, ...b.pageErrors];
    const listed = (page, name) => page.locator('#preset-list li', { hasText: name }).first()
      .waitFor({ timeout: SEEN });

    // 1. A preset saved on the first instance shows in the second one's browser.
    await a.page.locator('#preset-name').fill('Shared Crunch');
    await a.page.locator('#save-preset').click();
    await listed(a.page, 'Shared Crunch');
    await listed(b.page, 'Shared Crunch');

    // 2. A setlist made on the second instance shows on the first.
    await b.page.locator('#setlist-new-name').fill('Both Rigs');
    await b.page.locator('#setlist-add button[type="submit"]').click();
    await a.page.locator('#setlist-list > li', { hasText: 'Both Rigs' }).waitFor({ timeout: SEEN });

    // 3. The theme chosen on the first instance follows on the second.
    await a.page.locator('#theme').selectOption('light');
    await b.page.waitForFunction(() => document.documentElement.dataset.theme === 'light', null, { timeout: SEEN });
    assert.equal(await b.page.locator('#theme').inputValue(), 'light');
    await screenshot(b.page, '30-second-instance.png');

    pageErrors = [...a.pageErrors, ...b.pageErrors];
    assert.deepEqual(pageErrors, [], 'a page raised script errors');
  } finally {
    second.harness.stdin.end();
    second.harness.kill('SIGTERM');
  }
  console.log('PASS: shared library');
}, { onFailure: () => console.error('page errors:', pageErrors) });
