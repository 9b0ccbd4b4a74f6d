// Custom effect entries made from a node, in headless Chromium against the real controller:
// a Custom Effect node with the gain module (chosen through "Load module…") is saved as a
// library effect through its "Save as custom effect…" dialog and linked to it; a module file
// picked in the page is imported through "Import module as custom effect…", put on the node
// and heard (the harness's peak report, a 1 kHz tone at -12 dBFS in; the halving module is
// 6 dB down on the gain module at its default); with custom effects turned off the import
// is refused and the dialog says why. The library is read where the page gets it: the
// "customEffectLibrary" of the states it receives.

import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { loudestOutputPeak, TIMEOUT, env, startHarness, runScenario, openScenarioPage, screenshot, waitTitles, addNodeNamed }
  from './e2e-harness.mjs';

const modules = path.resolve(env.QUILLVANE_E2E_WORK, '..', 'wasm');
const h = startHarness('custom-effect-save', { variables: { QUILLVANE_E2E_TONE_DB: '-12', QUILLVANE_E2E_REPORT_OUTPUT: '1' } });
const { home, lines, harnessLine, send } = h;

const loudest = (what) => loudestOutputPeak(lines, what);

// The library in the newest state the page received.
const pageLibrary = (page) => page.evaluate(() => window.__library || []);
async function entryNamed(page, name) {
  await page.waitForFunction((n) => (window.__library || []).some((e) => e.name === n), name, { timeout: TIMEOUT });
  return (await pageLibrary(page)).find((e) => e.name === name);
}

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } });
  await page.evaluate(() => {
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => {
      const m = JSON.parse(t);
      if (m.type === 'state' && Array.isArray(m.customEffectLibrary)) window.__library = m.customEffectLibrary;
      original(t);
    };
  });
  const library = path.join(home, 'Modules');
  mkdirSync(library, { recursive: true });
  copyFileSync(path.join(modules, 'gain_module.wasm'), path.join(library, 'Fixture Gain.wasm'));
  copyFileSync(path.join(modules, 'half_module.wasm'), path.join(library, 'half.wasm'));
  writeFileSync(path.join(library, 'half-descriptor.txt'), 'effect.name=Fixture Half\neffect.category=dynamics\n');

  // 1. Custom effects on; an empty preset with a Custom Effect running the gain module.
  const toggle = page.locator('input[data-setting="features.customEffects.enabled"]');
  await toggle.waitFor({ timeout: TIMEOUT });
  let mark = lines.length;
  await toggle.check();
  await harnessLine('the switch was stored', (l) => l === 'PAGE setSetting', mark);
  await page.locator('#new-empty-preset').click();
  await waitTitles(page, ['Input', 'Output']);
  const added = await addNodeNamed(page, 'Custom Effect');
  const nodeId = await added.getAttribute('data-node-id');
  const node = page.locator(`#chain li[data-node-id="${nodeId}"]`);
  await h.choose(path.join(library, 'Fixture Gain.wasm'));
  mark = lines.length;
  await node.locator('button[data-action="browse-resource"]').click();
  const record = await harnessLine('the module joined the library', (l) => /^RESOURCES record=wasm:\S+ category=\S+ file=1$/.test(l), mark);
  const moduleId = record.match(/record=wasm:(\S+)/)[1];
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] > strong`)?.textContent === 'Fixture Gain',
    nodeId, { timeout: TIMEOUT });
  const unity = await loudest('the tone through the gain module');

  // 2. "Save as custom effect…": the dialog starts from the node; a name typed, applied to the node.
  const dialog = page.locator('#custom-effect-dialog');
  await node.locator('button[data-action="save-custom-effect"]').click();
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await dialog.locator('[data-field="name"]').inputValue(), 'Fixture Gain');
  assert.equal(await dialog.locator('[data-field="category"]').inputValue(), 'dynamics');
  assert.equal(await dialog.locator('[data-field="apply"]').isChecked(), true);
  await dialog.locator('[data-field="name"]').fill('My Gain');
  await dialog.locator('[data-field="description"]').fill('Clean boost');
  await screenshot(page, '20-save-custom-effect-dialog.png');
  mark = lines.length;
  await dialog.locator('button[data-action="submit-custom-effect"]').click();
  await harnessLine('the page asked to save', (l) => l === 'PAGE saveCurrentCustomEffect', mark);
  await dialog.waitFor({ state: 'hidden', timeout: TIMEOUT });
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="custom-effect-saved"]`)
    ?.textContent === 'Saved as custom effect "My Gain"', nodeId, { timeout: TIMEOUT });
  const saved = await entryNamed(page, 'My Gain');
  assert.equal(saved.id, 'My_Gain');
  assert.equal(saved.description, 'Clean boost');
  assert.equal(saved.category, 'dynamics');
  assert.equal(saved.moduleResourceType, 'wasm');
  assert.equal(saved.moduleResourceId, moduleId, 'the node\'s library module, not a new one');
  assert.equal(saved.baseEffectType, 'b96693c3-b1f4-44f8-99b4-016620f89d95');
  // Linked and renamed after the entry.
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] > strong`)?.textContent === 'My Gain',
    nodeId, { timeout: TIMEOUT });

  // 3. "Import module as custom effect…": a module file and its descriptor text picked in the
  //    page; the node's linked entry takes it and the node runs it, 6 dB down.
  await node.locator('button[data-action="import-custom-effect"]').click();
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await dialog.locator('[data-field="name"]').inputValue(), '');
  await dialog.locator('[data-field="name"]').fill('Half Level');
  await dialog.locator('[data-field="module"]').setInputFiles(path.join(library, 'half.wasm'));
  await dialog.locator('[data-field="descriptor"]').setInputFiles(path.join(library, 'half-descriptor.txt'));
  mark = lines.length;
  await dialog.locator('button[data-action="submit-custom-effect"]').click();
  await harnessLine('the page sent the module', (l) => l === 'PAGE importGeneratedCustomEffect', mark);
  const imported = await harnessLine('the module joined the library',
    (l) => /^RESOURCES record=wasm:\S+ category=Custom Effects file=1$/.test(l), mark);
  const importedId = imported.match(/record=wasm:(\S+)/)[1];
  await harnessLine('the engine runs the imported module', (l) => l === `ENGINE resource ${nodeId}[0]=wasm:${importedId}`, mark);
  await dialog.waitFor({ state: 'hidden', timeout: TIMEOUT });
  const generated = await entryNamed(page, 'Half Level');
  assert.equal(generated.moduleResourceId, importedId);
  assert.equal(generated.origin, 'imported', 'the linked entry\'s origin is kept');
  assert.equal(generated.id, 'My_Gain', 'the node\'s linked entry is replaced in place');
  assert.equal((await pageLibrary(page)).length, 1);
  await page.waitForFunction((id) => document.querySelector(`#chain li[data-node-id="${id}"] [data-role="custom-effect-saved"]`)
    ?.textContent === 'Saved as custom effect "Half Level"', nodeId, { timeout: TIMEOUT });
  const half = await loudest('the tone through the imported module');
  assert.ok(Math.abs(half - (unity - 6)) <= 1, `the imported module halves the tone: ${unity} -> ${half} dB`);
  await screenshot(page, '21-custom-effect-imported.png');

  // 4. Custom effects off: the import is refused, and the dialog and the error list say why.
  mark = lines.length;
  await toggle.uncheck();
  await harnessLine('the switch was stored', (l) => l === 'PAGE setSetting', mark);
  await node.locator('button[data-action="import-custom-effect"]').click();
  await dialog.waitFor({ state: 'visible', timeout: TIMEOUT });
  await dialog.locator('[data-field="module"]').setInputFiles(path.join(library, 'half.wasm'));
  await dialog.locator('button[data-action="submit-custom-effect"]').click();
  const refusal = 'Generated Custom Effect import failed: Custom Effects are turned off in Settings';
  await page.waitForFunction((t) => document.querySelector('#custom-effect-dialog [data-role="dialog-status"]')?.textContent === t,
    refusal, { timeout: TIMEOUT });
  assert.equal(await dialog.isVisible(), true, 'the dialog stays open');
  assert.ok((await page.locator('#errors [data-role="error-text"]').allTextContents()).includes(refusal));
  await screenshot(page, '22-custom-effect-refused.png');
  await dialog.locator('button[data-action="cancel-custom-effect"]').click();
  await dialog.waitFor({ state: 'hidden', timeout: TIMEOUT });
  assert.equal((await pageLibrary(page)).length, 1, 'nothing was added');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
