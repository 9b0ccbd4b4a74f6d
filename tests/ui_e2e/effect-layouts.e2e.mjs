// Effect layouts in headless Chromium against the real controller: in the "Layouts" panel
// a layout with an uploaded background image is saved and listed as its effect's default,
// a second layout takes the default over, the first is made the default again and deleted
// so the default falls back to the second, an image that is not what its name says is
// refused and the panel says why, an image chosen through the native chooser (answered by
// the harness) becomes the background and a pedalboard node of that effect shows it behind
// its controls, and a layout bundle is exported through the native save dialog as a zip
// holding the layout and its image.

import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, addNodeNamed, screenshot
} from './e2e-harness.mjs';

const h = startHarness('layouts', { saves: true });
const { lines, harnessLine } = h;

// One pixel, so the page's thumbnails and the node background draw something real.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==',
  'base64');

await runScenario(h, async (browser) => {
  const { page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1200 } });
  const status = page.locator('#layout-status');
  const statusIs = (text) => page.waitForFunction((t) => document.getElementById('layout-status').textContent === t,
    text, { timeout: TIMEOUT });
  const row = (name) => page.locator('#layout-list li[data-layout-id]', { has: page.locator(`[data-role="name"]:text-is("${name}")`) });
  // The names of the listed layouts and which one is marked default.
  const listed = () => page.$$eval('#layout-list li[data-layout-id]', (items) => items.map((li) =>
    `${li.querySelector('[data-role="name"]').textContent}${li.dataset.default === 'true' ? '*' : ''}`));
  const listedAs = (expected) => page.waitForFunction((e) => JSON.stringify([...document.querySelectorAll(
    '#layout-list li[data-layout-id]')].map((li) => `${li.querySelector('[data-role="name"]').textContent}${
    li.dataset.default === 'true' ? '*' : ''}`)) === JSON.stringify(e), expected, { timeout: TIMEOUT })
    .catch(async (e) => { throw new Error(`${e.message}; the list shows ${JSON.stringify(await listed())}`); });

  await page.waitForFunction(() => document.querySelectorAll('#layout-effect-type option').length > 3, null, { timeout: TIMEOUT });
  const types = Object.fromEntries(await page.$$eval('#layout-effect-type option', (o) => o.map((x) => [x.textContent, x.value])));
  const label = types['Noise Gate'] ? 'Noise Gate' : Object.keys(types).find((k) => types[k]);
  const effect = types[label];
  await page.locator('#layout-effect-type').selectOption(effect);
  await page.locator('#layout-list li.muted').waitFor({ timeout: TIMEOUT });

  // 1. A layout with an uploaded background: saved, listed as the default, its image listed.
  let mark = lines.length;
  await page.locator('#layout-name').fill('Clean');
  await page.locator('#layout-image-file').setInputFiles({ name: 'paper.png', mimeType: 'image/png', buffer: PNG });
  await harnessLine('page uploaded the image', (l) => l === 'PAGE saveLayoutImage', mark);
  await statusIs('Uploaded paper.png');
  const paper = await page.locator('#layout-background').getAttribute('data-image-id');
  assert.match(paper, /^paper_\d+$/);
  mark = lines.length;
  await page.locator('#layout-save').click();
  await harnessLine('page saved the layout', (l) => l === 'PAGE saveEffectLayout', mark);
  await listedAs(['Clean*']);
  await statusIs(`Saved "Clean" as the default of ${effect}`);
  await page.locator(`#layout-images li[data-image-id="${paper}"] img`).waitFor({ timeout: TIMEOUT });
  assert.equal(await page.locator(`#layout-images li[data-image-id="${paper}"] img`).getAttribute('src'),
    `data:image/png;base64,${PNG.toString('base64')}`);
  await page.locator('#layouts-panel').screenshot({ path: path.join(shots, '70-layout-saved.png') });

  // 2. A second layout takes the default over.
  await page.locator('#layout-new').click();
  await page.locator('#layout-name').fill('Crunch');
  await page.locator('#layout-save').click();
  await listedAs(['Clean', 'Crunch*']);

  // 3. The first made the default again, then deleted: the default falls back to the second.
  await row('Clean').locator('[data-action="default-layout"]').click();
  await listedAs(['Clean*', 'Crunch']);
  mark = lines.length;
  await row('Clean').locator('[data-action="delete-layout"]').click();
  await harnessLine('page deleted the layout', (l) => l === 'PAGE deleteLayout', mark);
  await listedAs(['Crunch*']);

  // 4. An image that is not what its name says is refused, and the panel says why.
  await page.locator('#layout-image-file').setInputFiles({ name: 'fake.png', mimeType: 'image/png',
    buffer: Buffer.from('GIF89a, not a PNG') });
  await statusIs("Image import failed: The layout's image is not a supported image, or is larger than 16 MB");
  assert.ok(await status.evaluate((s) => s.classList.contains('failed')));
  assert.equal(await page.locator('#layout-background').getAttribute('data-image-id'), '');

  // 5. An image chosen through the native chooser becomes the background of the edited layout.
  await row('Crunch').locator('[data-action="edit-layout"]').click();
  const chosen = path.join(h.home, 'Knob Big.PNG');
  writeFileSync(chosen, PNG);
  await h.choose(chosen);
  mark = lines.length;
  await page.locator('#layout-browse-image').click();
  await harnessLine('chooser', (l) => l === 'CHOOSER kind=3 title=Select Image', mark);
  await page.waitForFunction(() => /^Knob Big_\d+$/.test(document.getElementById('layout-background').dataset.imageId),
    null, { timeout: TIMEOUT });
  const knob = await page.locator('#layout-background').getAttribute('data-image-id');
  await statusIs(`Chose ${knob}.png`);
  await page.locator('#layout-save').click();
  await statusIs(`Saved "Crunch" as the default of ${effect}`);
  await page.locator(`#layout-images li[data-image-id="${knob}"] img`).waitFor({ timeout: TIMEOUT });
  await controlsStayInside(page, ['layouts-panel'], { shot: '71-layouts' });

  // 6. A pedalboard node of that effect is drawn on its default layout's background.
  const node = await addNodeNamed(page, label);
  await page.waitForFunction((id) => [...document.querySelectorAll('#chain li.node.has-layout')]
    .some((li) => li.dataset.layoutImage === id && li.style.backgroundImage.includes('data:image/png;base64,')), knob,
  { timeout: TIMEOUT });
  assert.equal(await node.last().getAttribute('data-layout-image'), knob);
  await screenshot(page, '72-node-on-layout.png');

  // 7. Export: the page's zip goes through the save dialog, with the layout and its image.
  mark = lines.length;
  await row('Crunch').locator('[data-action="export-layout"]').click();
  await harnessLine('save dialog opened', (l) => l === 'SAVE_DIALOG Export Effect Layout|Crunch.vexolayout.zip', mark);
  const target = path.join(h.saves, 'Crunch.vexolayout.zip');
  await statusIs(`Layout exported to ${target}`);
  const zip = readFileSync(target);
  assert.equal(zip.readUInt32LE(0), 0x04034b50, 'a zip archive');
  const nameLength = zip.readUInt16LE(26);
  const size = zip.readUInt32LE(18);
  assert.equal(zip.subarray(30, 30 + nameLength).toString(), 'layout.json');
  const layout = JSON.parse(zip.subarray(30 + nameLength, 30 + nameLength + size).toString());
  assert.equal(layout.name, 'Crunch');
  assert.deepEqual(layout.background, { imageId: knob });
  const second = 30 + nameLength + size;
  assert.equal(zip.readUInt32LE(second), 0x04034b50, 'a second entry');
  const imageName = zip.subarray(second + 30, second + 30 + zip.readUInt16LE(second + 26)).toString();
  assert.equal(imageName, `images/${knob}.png`);
  await page.locator('#layouts-panel').screenshot({ path: path.join(shots, '73-layout-exported.png') });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
});
