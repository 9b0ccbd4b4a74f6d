// The metronome panel in headless Chromium against the real controller behind the page
// bridge (a standalone host, no input): started, its clicks reach the output and each beat
// lights on the page in order; tempo, time signature, grouping, the accent of a beat, the
// ticks between beats, level and pan each reach the engine and its settings; values it
// cannot take are refused on the page; stopped, the output goes quiet; and a new page shows
// what was kept, with the metronome off.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, setSlider, controlsStayInside, textMatches
} from './e2e-harness.mjs';

const h = startHarness('metronome');
const { lines, harnessLine } = h;
const metronome = (what, test, m) => harnessLine(what, (l) => l.startsWith('METRONOME ') && test(l), m);

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  let page = opened.page;
  pageErrors = opened.pageErrors;
  const status = () => page.locator('#metronome-status').textContent();
  const change = async (id, value) => {
    await page.locator(`#${id}`).fill(String(value));
    await page.locator(`#${id}`).press('Tab');
  };

  // 1. Off and silent to begin with; started, it clicks into the output.
  await page.locator('#metronome-controls').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.ok(await page.locator('#metronome-host').isHidden());
  await metronome('starts off', (l) => l.startsWith('METRONOME on=0 bpm=120 time=4/4 ') && l.endsWith(' heard=0'));
  assert.equal(await page.locator('#metronome-pattern .metronome-beat').count(), 4);
  // The shipped click kits, the woodblock first and chosen.
  assert.deepEqual(await page.$$eval('#metronome-kit option', (o) => o.map((x) => x.textContent)), ['Woodblock', 'Beep']);
  assert.equal(await page.locator('#metronome-kit').inputValue(), 'kit1');
  let m = lines.length;
  await page.locator('#metronome-toggle').click();
  await metronome('clicks heard', (l) => l.startsWith('METRONOME on=1 ') && l.endsWith(' heard=1'), m);
  await page.waitForFunction(() => document.getElementById('metronome-toggle').textContent === 'Stop', null, { timeout: TIMEOUT });

  // 2. Tempo and metre: 90 bpm in 7/8 grouped 2+2+3, accents where the groups begin.
  m = lines.length;
  await change('metronome-bpm', 90);
  await metronome('tempo', (l) => l.includes(' bpm=90 '), m);
  await change('metronome-num', 7);
  await page.locator('#metronome-den').selectOption('8');
  await change('metronome-grouping', '2 2 3');
  await metronome('7/8 in 2+2+3', (l) => l.includes(' time=7/8 grouping=2+2+3 pattern=HLMLMLL '), m);
  await page.waitForFunction(() => [...document.querySelectorAll('#metronome-pattern .metronome-beat')]
    .map((b) => b.dataset.level).join() === 'accent,normal,medium,normal,medium,normal,normal', null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#metronome-grouping').inputValue(), '2+2+3');

  // Each beat lights in its turn: an eighth at 90 bpm is a third of a second. The three
  // seconds are the measurement: the beats shown over them are read.
  const seen = [];
  const until = Date.now() + 3000;
  while (Date.now() < until) {
    const beat = /^Beat (\d) of 7$/.exec(await page.locator('#metronome-beat').textContent());
    if (beat && Number(beat[1]) !== seen[seen.length - 1]) seen.push(Number(beat[1]));
    await new Promise((r) => setTimeout(r, 40));
  }
  assert.ok(seen.length >= 6, `beats seen: ${seen}`);
  for (let i = 1; i < seen.length; ++i) assert.equal(seen[i], (seen[i - 1] % 7) + 1, `beats out of turn: ${seen}`);

  // The last beat made silent; ticks between beats; level and pan.
  m = lines.length;
  await page.locator('#metronome-pattern .metronome-beat[data-beat="6"]').click();
  await metronome('silent beat', (l) => l.includes(' pattern=HLMLMLS '), m);
  await page.locator('#metronome-subdivision').selectOption('1/8');
  await metronome('ticks', (l) => l.includes(' sub=1/8 '), m);
  await setSlider(page.locator('#metronome-volume'), -30);
  await setSlider(page.locator('#metronome-pan'), 0.5);
  await metronome('level and pan', (l) => l.includes(' volume=-30 pan=0.5 '), m);
  // The shown value comes with the native side's answer, which can follow the engine's line.
  await textMatches('pan shown', page.locator('#metronome-pan-value'), /^50 % right$/);
  await page.locator('#metronome-panel').screenshot({ path: path.join(shots, '95-metronome.png') });

  // 3. What it cannot take: refused on the page, or put right by the native side.
  m = lines.length;
  await change('metronome-bpm', 500);
  assert.equal(await status(), 'The tempo must be from 30 to 300');
  await change('metronome-num', 2.5);
  assert.equal(await status(), 'Beats per bar must be a whole number from 1 to 16');
  await change('metronome-grouping', '3+3');
  assert.equal(await status(), 'The groups must add up to 7 beats');
  await metronome('grouping dropped', (l) => l.includes(' time=7/8 grouping= pattern=HLLLLLL '), m);
  assert.ok(!lines.slice(m).some((l) => l.startsWith('METRONOME ') && !l.includes(' bpm=90 ')), 'a refused tempo was sent');

  // 4. Stopped: the output goes quiet.
  m = lines.length;
  await page.locator('#metronome-toggle').click();
  await metronome('quiet', (l) => l.startsWith('METRONOME on=0 ') && l.endsWith(' heard=0'), m);

  // 5. A new page shows what was kept.
  await page.close();
  page = await opened.openPage();
  await page.waitForFunction(() => document.getElementById('metronome-bpm').value === '90' &&
    document.getElementById('metronome-num').value === '7' && document.getElementById('metronome-den').value === '8' &&
    document.getElementById('metronome-subdivision').value === '1/8' &&
    document.getElementById('metronome-toggle').textContent === 'Start', null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#metronome-pattern .metronome-beat').count(), 7);
  await controlsStayInside(page, ['metronome-panel']);
  assert.deepEqual(pageErrors, []);
});
