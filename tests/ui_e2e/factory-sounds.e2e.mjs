// A fresh install on the page, at 1280x800, against the real controller behind the page
// bridge with the program's own resources: it starts on the first factory preset; the demo
// clip list offers the shipped (synthesised) clips and the riff plays through the rig; the
// preset browser measures a factory preset's loudness on the demo riff; the metronome's kit
// list offers the shipped kits and a choice reaches the engine; the pickup list offers only
// the pickups this build includes, while a stored index whose data is not shipped still
// shows its placeholder name.

import assert from 'node:assert/strict';
import path from 'node:path';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, textMatches, controlsStayInside, screenshot
} from './e2e-harness.mjs';

const h = startHarness('factory-sounds', { variables: { QUILLVANE_E2E_KEEP_START_PRESET: '1' } });
const { lines, harnessLine, heard } = h;

let page;
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 800 } });
  page = opened.page;
  const { pageErrors } = opened;

  // 1. The first factory preset is what a fresh install plays.
  await page.locator('#preset-current', { hasText: 'Editing: Clean Glass' }).waitFor({ timeout: TIMEOUT });

  // 2. The demo clips, by their titles; the riff plays through the rig and stops.
  await page.waitForFunction(() => document.querySelector('#demo-clip option[value="di-riff-03"]') !== null, null,
    { timeout: TIMEOUT });
  const clips = await page.$$eval('#demo-clip option', (o) => o.map((x) => [x.value, x.textContent]));
  assert.deepEqual(clips.map(([id]) => id), ['di-riff-03', 'di-chords-01', 'di-notes-01']);
  for (const [, title] of clips) assert.match(title, /\(synthesised DI\)$/);
  await page.locator('#demo-clip').selectOption('di-riff-03');
  let m = lines.length;
  await page.locator('#demo-clip-play').click();
  await textMatches('riff playing', page.locator('#riff-preview-status'), /^Playing Riff in E/);
  await heard('the riff at the output', true, m);
  await page.locator('#riffs-panel').screenshot({ path: path.join(shots, 'f1-demo-clips.png') });
  await page.locator('#riff-preview-stop').click();
  await textMatches('riff stopped', page.locator('#riff-preview-status'), /^Stopped$/);

  // 3. The preset browser measures the factory preset on the demo riff.
  const row = page.locator('#preset-list li').filter({ hasText: 'Clean Glass' });
  await row.waitFor({ timeout: TIMEOUT });
  m = lines.length;
  await row.locator('button[data-control="measure-level"]').click();
  await harnessLine('page asked for the level', (l) => l === 'PAGE measurePresetLevel', m);
  await textMatches('level measured', row.locator('[data-role="preset-level"]'), /^ -\d+\.\d LUFS · peak -\d+\.\d dBFS$/);
  await screenshot(page, 'f2-preset-level.png');

  // 4. The metronome's kits; the beep reaches the engine.
  assert.deepEqual(await page.$$eval('#metronome-kit option', (o) => o.map((x) => [x.value, x.textContent])),
    [['kit1', 'Woodblock'], ['beep', 'Beep']]);
  assert.equal(await page.locator('#metronome-kit').isDisabled(), false);
  m = lines.length;
  await page.locator('#metronome-kit').selectOption('beep');
  await harnessLine('the engine clicks with the beep', (l) => l.startsWith('METRONOME ') && l.includes(' kit=beep '), m);
  await page.locator('#metronome-panel').screenshot({ path: path.join(shots, 'f3-metronome-kits.png') });

  // 5. The pickup list: the included pickups only.
  const pickup = page.locator('#global-nodes details[data-global-node="global_pickup"]');
  await pickup.waitFor({ timeout: TIMEOUT });
  if (!(await pickup.evaluate((d) => d.open))) await pickup.locator('summary').click();
  const source = pickup.locator('select[data-param="source"]');
  const offered = await source.evaluate((s) => [...s.options].map((o) => o.textContent));
  assert.equal(offered.length, 8, `offered: ${offered}`);
  assert.ok(offered.every((t) => !t.includes('not included')), `offered: ${offered}`);
  // A stored index whose measured data is not shipped keeps its place and its name.
  m = lines.length;
  await page.evaluate(async () => {
    const { send } = await import(new URL('js/messages.js', document.baseURI).href);
    send({ type: 'setGlobalChainParam', path: 'pickup.source', value: 42 });
    send({ type: 'getGlobalChain' });
  });
  await harnessLine('the engine holds pickup 42', (l) => l.startsWith('GLOBAL node=global_pickup ') && l.includes(' source=42'), m);
  await page.waitForFunction(() => {
    const s = document.querySelector('#global-nodes details[data-global-node="global_pickup"] select[data-param="source"]');
    return s && s.selectedOptions[0]?.textContent === 'Pickup 42 (not included)' && s.options.length === 9;
  }, null, { timeout: TIMEOUT });
  await pickup.screenshot({ path: path.join(shots, 'f4-pickup-list.png') });

  await controlsStayInside(page, ['demo-clip', 'demo-clip-play', 'metronome-kit'], { widths: [1280], shot: 'f5-fresh-install' });
  assert.deepEqual(pageErrors, []);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, 'f9-factory-sounds-failure.png'), fullPage: true }),
});
