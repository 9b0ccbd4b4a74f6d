// A custom effect in headless Chromium against the real controller: custom effects are
// turned on in the settings panel, a "Custom Effect" node is added to an empty preset, its
// module is chosen through "Load module…" (the native chooser, answered by the harness), the
// node takes the module's name, category and parameters, a parameter moved on the page is
// heard in the engine's output (the harness's peak report, a 1 kHz tone at -12 dBFS in), and
// a module that cannot run is shown on the node with the reason. The modules are the
// controller tests' text-form fixtures, built next to this scenario's work folder.

import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { loudestOutputPeak, TIMEOUT, env, shots, startHarness, runScenario, openScenarioPage, screenshot, setSlider, waitTitles, addNodeNamed,
  controlsStayInside } from './e2e-harness.mjs';

const modules = path.resolve(env.QUILLVANE_E2E_WORK, '..', 'wasm');
const h = startHarness('custom-effects', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { home, lines, harnessLine, send } = h;

const loudest = (what) => loudestOutputPeak(lines, what);

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } });
  const library = path.join(home, 'Modules');
  mkdirSync(library, { recursive: true });
  copyFileSync(path.join(modules, 'gain_module.wasm'), path.join(library, 'Fixture Gain.wasm'));
  copyFileSync(path.join(modules, 'broken_module.wasm'), path.join(library, 'Broken.wasm'));

  // 1. Custom effects on, from the settings panel.
  const toggle = page.locator('input[data-setting="features.customEffects.enabled"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  assert.equal(await toggle.isChecked(), false, 'custom effects start off');
  let mark = lines.length;
  await toggle.check();
  await harnessLine('the switch was stored', (l) => l === 'PAGE setSetting', mark);

  // 2. An empty preset with a Custom Effect: the plain effect, its module slot empty.
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const added = await addNodeNamed(page, 'Custom Effect');
  const nodeId = await added.getAttribute('data-node-id');
  const node = page.locator(`#chain li[data-node-id="${nodeId}"]`);
  await node.locator('[data-node-resource="wasm"]').waitFor({ timeout: TIMEOUT });
  assert.equal(await node.locator('[data-role="resource"]').textContent(), 'none');
  assert.equal(await node.locator('button[data-action="browse-resource"]').textContent(), 'Load module…');
  assert.equal(await node.locator('input[data-param="gain"]').count(), 0);
  const unity = await loudest('the tone through the plain effect');

  // 3. "Load module…": the chooser answers the module, which joins the library and runs in
  //    the node; the node shows the module's name, category and parameters.
  await h.choose(path.join(library, 'Fixture Gain.wasm'));
  mark = lines.length;
  await node.locator('button[data-action="browse-resource"]').click();
  await harnessLine('a chooser for any file opened', (l) => l === 'CHOOSER kind=8 title=Select Resource', mark);
  const record = await harnessLine('the module joined the library', (l) => /^RESOURCES record=wasm:\S+ category=\S+ file=1$/.test(l), mark);
  const moduleId = record.match(/record=wasm:(\S+)/)[1];
  await harnessLine('the engine runs the module', (l) => l === `ENGINE resource ${nodeId}[0]=wasm:${moduleId}`, mark);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] > strong`)?.textContent === 'Fixture Gain',
    nodeId, { timeout: TIMEOUT });
  assert.equal(await node.locator('[data-role="category"]').textContent(), 'dynamics');
  assert.equal(await node.locator('[data-role="resource"]').textContent(), 'Fixture Gain');
  const gain = node.locator('input[data-param="gain"]');
  assert.equal(await gain.getAttribute('min'), '0');
  assert.equal(await gain.getAttribute('max'), '2');
  assert.equal(await gain.getAttribute('step'), '0.01');
  assert.equal(await gain.inputValue(), '1');
  assert.equal(await node.locator('label.param:has(input[data-param="gain"]) output').textContent(), '1.00 x');
  assert.equal(await node.locator('input[data-param="tone"]').inputValue(), '0.25');
  assert.equal(await node.locator('[data-role="node-error"]').count(), 0);
  await screenshot(page, '10-custom-effect-module.png');
  await node.screenshot({ path: path.join(shots, '10a-custom-effect-node.png') });
  await controlsStayInside(page, undefined, { shot: '10b-panels' });

  // 4. Gain 0.5 on the page halves the output (-6 dB); 2 doubles it (+6 dB).
  const atUnity = await loudest('the module at gain 1');
  assert.ok(Math.abs(atUnity - unity) <= 0.5, `gain 1 passes the tone unchanged: ${unity} -> ${atUnity} dB`);
  for (const [value, db] of [[0.5, -6], [2, 6]]) {
    mark = lines.length;
    await setSlider(page.locator(`#chain li[data-node-id="${nodeId}"] input[data-param="gain"]`), value);
    await harnessLine(`the guest got gain ${value}`, (l) => l === `ENGINE param ${nodeId}.gain=${value}`, mark);
    const heard = await loudest(`the output at gain ${value}`);
    assert.ok(Math.abs(heard - (unity + db)) <= 1, `gain ${value}: ${unity} -> ${heard} dB`);
  }

  // 5. A module that cannot run: the node falls back to the plain effect and says why;
  //    the signal passes through.
  await h.choose(path.join(library, 'Broken.wasm'));
  mark = lines.length;
  await node.locator('button[data-action="browse-resource"]').click();
  await harnessLine('the broken module joined the library', (l) => /^RESOURCES record=wasm:local:Broken\S* /.test(l), mark);
  await page.waitForFunction((id) => /audiofx_process/.test(document.querySelector(`#chain li[data-node-id="${id}"] [data-role="node-error"]`)
    ?.textContent || ''), nodeId, { timeout: TIMEOUT });
  assert.equal(await node.locator(':scope > strong').textContent(), 'Custom Effect');
  assert.equal(await node.locator('input[data-param="gain"]').count(), 0);
  const through = await loudest('the tone through the broken module');
  assert.ok(Math.abs(through - unity) <= 0.5, `a broken module passes the tone: ${unity} -> ${through} dB`);
  await screenshot(page, '11-custom-effect-broken.png');
  await node.screenshot({ path: path.join(shots, '11a-custom-effect-broken-node.png') });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
