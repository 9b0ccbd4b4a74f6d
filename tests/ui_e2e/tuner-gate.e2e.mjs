// The tuner and the noise gate's threshold learning in headless Chromium against the real
// controller behind the page bridge, with a sine on input 1 (a guitar's open A string,
// 110 Hz). The tuner names it A2 in tune against A4 = 440 Hz and 1200 log2(110 / 108) =
// +31.8 cents sharp against A4 = 432 Hz; a pitch of A4 out of its range is refused on the
// page. The global gate learns its threshold from a quiet tone (-60 dBFS) and the page sets
// it, which the mixer then holds; a loud tone is refused as playing; a switched-off gate
// offers no learning; and a gate node of the preset learns and sets its own threshold.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, textMatches, pageSentSince } from './e2e-harness.mjs';

const h = startHarness('tuner-gate', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_TONE_HZ: '110' } });
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const text = (id) => page.locator(`#${id}`).textContent();

  // 1. The tuner: A2, in tune.
  assert.equal(await text('tuner-toggle'), 'Start tuner');
  assert.ok(await page.locator('#tuner-display').isHidden());
  await page.locator('#tuner-toggle').click();
  await page.locator('#tuner-display').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await text('tuner-toggle'), 'Stop tuner');
  await textMatches('frequency', page.locator('#tuner-frequency'), /^(\d+\.\d\d) Hz$/, ([hz]) => Math.abs(hz - 110) < 0.3);
  // A live reading: a block the loaded machine drops can show no note for a moment.
  await textMatches('note', page.locator('#tuner-note'), /^A2$/);
  await textMatches('cents', page.locator('#tuner-cents'), /^([+-]?\d+\.\d) cents$/, ([c]) => Math.abs(c) <= 3);
  await page.waitForFunction(() => document.getElementById('tuner-note').classList.contains('in-tune'), null,
    { timeout: TIMEOUT });
  // In tune, the reading that rounds to nothing has no sign: never "+0.0" against "-0.0".
  await page.evaluate(() => {
    const shown = document.getElementById('tuner-cents');
    window.e2eCents = [];
    new MutationObserver(() => window.e2eCents.push(shown.textContent)).observe(shown, { childList: true, characterData: true, subtree: true });
  });
  await page.waitForFunction(() => window.e2eCents.length >= 10, null, { timeout: TIMEOUT });
  const readings = await page.evaluate(() => window.e2eCents);
  assert.deepEqual(readings.filter((t) => /^[+-]0\.0 cents$/.test(t)), [], `signed zero readings among ${readings}`);
  assert.ok(readings.every((t) => /^(0\.0|[+-](?!0\.0 )\d+\.\d) cents$|^$/.test(t)), `${readings}`);
  await page.locator('#tuner-panel').screenshot({ path: path.join(shots, '90-tuner.png') });

  // Against A4 = 432 Hz the string is sharp; the page says the pitch in force.
  await page.locator('#tuner-reference').fill('432');
  await page.locator('#tuner-reference').press('Tab');
  await page.waitForFunction(() => document.getElementById('tuner-status').textContent === 'A4 = 432.0 Hz', null,
    { timeout: TIMEOUT });
  const sharp = 1200 * Math.log2(110 / 108);
  await textMatches('cents at 432', page.locator('#tuner-cents'), /^([+-]?\d+\.\d) cents$/, ([c]) => Math.abs(c - sharp) <= 3);
  // A live reading: a block the loaded machine drops can show no note for a moment.
  await textMatches('note', page.locator('#tuner-note'), /^A2$/);
  assert.ok(!(await page.locator('#tuner-note').evaluate((n) => n.classList.contains('in-tune'))));
  // Out of range: refused on the page, nothing sent.
  let m = lines.length;
  await page.locator('#tuner-reference').fill('500');
  await page.locator('#tuner-reference').press('Tab');
  assert.equal(await text('tuner-status'), 'A4 must be between 400 and 480 Hz');
  assert.ok(!await pageSentSince(h, page, m, 'tuner'), 'an out-of-range pitch was sent');
  await page.locator('#tuner-toggle').click();
  await page.locator('#tuner-display').waitFor({ state: 'hidden', timeout: TIMEOUT });

  // A new page starts with the tuner off and shows the pitch of A4 in force.
  await page.close();
  page = await opened.openPage();
  await page.waitForFunction(() => document.getElementById('tuner-reference').value === '432', null, { timeout: TIMEOUT });
  assert.equal(await text('tuner-toggle'), 'Start tuner');
  assert.ok(await page.locator('#tuner-display').isHidden());

  // 2. The global gate: off, it offers no learning; on, it learns from a quiet tone.
  const gate = page.locator('#global-nodes details[data-global-node="global_gate"]');
  await gate.waitFor({ timeout: TIMEOUT });
  if (!(await gate.evaluate((d) => d.open))) await gate.locator('summary').click();
  assert.ok(await gate.locator('button[data-action="learn-gate"]').isDisabled());
  m = lines.length;
  await gate.locator('input[data-control="enabled"]').check();
  await harnessLine('gate on', (l) => l.startsWith('GLOBAL node=global_gate on=1'), m);
  await gate.locator('button[data-action="learn-gate"]:enabled').waitFor({ timeout: TIMEOUT });
  await h.tone(-60);
  m = lines.length;
  const learnStatus = gate.locator('[data-role="gate-learn"] [data-field="status"]');
  await gate.locator('button[data-action="learn-gate"]').click();
  await textMatches('listening', learnStatus, /^Listening — keep the strings quiet… (\d+) %/);
  assert.equal(await gate.locator('button[data-action="learn-gate"]').textContent(), 'Cancel');
  const [threshold, floor] = await textMatches('learned', learnStatus,
    /^Threshold set to (-?\d+\.\d) dB \(noise floor (-?\d+\.\d) dB, spread (\d+\.\d) dB\)$/,
    ([, f]) => f < -50 && f > -80);
  // The hysteresis the gate starts with (4 dB) and 3 dB over the floor.
  assert.ok(Math.abs(threshold - (floor + 7)) <= 0.11, `threshold ${threshold} for a floor of ${floor}`);
  await harnessLine('threshold set', (l) => l.startsWith('GLOBAL node=global_gate on=1') &&
    new RegExp(` threshold=${threshold}(\\.\\d+)? `).test(`${l} `), m);
  await page.locator('#global-panel').screenshot({ path: path.join(shots, '91-gate-learned.png') });

  // Playing is no noise floor: refused, with the figures, the threshold left alone.
  await h.tone(-3);
  m = lines.length;
  await gate.locator('button[data-action="learn-gate"]').click();
  await textMatches('playing', learnStatus, /^Too loud or uneven to be the noise floor \((-?\d+\.\d) dB, spread \d+\.\d dB\)/);
  assert.ok(await learnStatus.evaluate((s) => s.classList.contains('error')));
  assert.ok(!lines.slice(m).some((l) => l.startsWith('GLOBAL node=global_gate') && !l.includes(` threshold=${threshold}`)),
    'a refused learning changed the gate');

  // 3. The preset's own gate node: switched on, it learns and sets its threshold. The global
  // gate goes off first: set just over the quiet tone, it would close on it before the preset.
  m = lines.length;
  await gate.locator('input[data-control="enabled"]').uncheck();
  await harnessLine('gate off', (l) => l.startsWith('GLOBAL node=global_gate on=0'), m);
  await h.tone(-60);
  const item = page.locator('#chain li[data-node-id]').filter({ has: page.locator(':scope > strong:text-is("Noise Gate")') });
  await item.waitFor({ timeout: TIMEOUT });
  const nodeId = await item.getAttribute('data-node-id');
  assert.ok(await item.locator('button[data-action="learn-gate"]').isDisabled());
  await item.locator('input[data-control="bypass"]').uncheck();
  await item.locator('button[data-action="learn-gate"]:enabled').waitFor({ timeout: TIMEOUT });
  m = lines.length;
  await item.locator('button[data-action="learn-gate"]').click();
  const nodeStatus = page.locator(`#chain li[data-node-id="${nodeId}"] [data-role="gate-learn"] [data-field="status"]`);
  const [nodeThreshold] = await textMatches('node learned', nodeStatus, /^Threshold set to (-?\d+\.\d) dB \(noise floor (-?\d+\.\d) dB/);
  await harnessLine('node threshold', (l) => l.startsWith(`ENGINE param ${nodeId}.threshold=`) &&
    Math.abs(Number(l.split('=').pop()) - nodeThreshold) < 0.051, m);
  await page.waitForFunction(([id, t]) => {
    const out = document.querySelector(`#chain li[data-node-id="${id}"] input[data-param="threshold"]`);
    return out && Math.abs(Number(out.value) - t) < 0.051;
  }, [nodeId, nodeThreshold], { timeout: TIMEOUT });

  await controlsStayInside(page, ['tuner-panel', 'global-panel']);
  assert.deepEqual(pageErrors, []);
});
