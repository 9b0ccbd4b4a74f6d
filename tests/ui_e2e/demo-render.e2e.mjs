// Demo audio in headless Chromium against the real controller behind the page bridge, with
// a demo clip installed beside a copy of the page. The clip list shows it by its title; it
// plays through the rig and stops. Rendered at 44.1 kHz it becomes a 16-bit stereo WAV file
// under the proposed name, one second long, peaking where the output meter showed the clip
// played live. A recording from disk renders at the device's rate; a file that is no
// audio is refused on the page with the native text; a saved riff take renders from the
// riff list.

import assert from 'node:assert/strict';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TIMEOUT, env, shots, startHarness, runScenario, openScenarioPage, controlsStayInside, textMatches, sineWav
} from './e2e-harness.mjs';

// The page and a demo clip manifest in a resource root of the scenario's own.
const root = mkdtempSync(path.join(tmpdir(), 'quillvane-e2e-demo-root-'));
cpSync(path.join(env.QUILLVANE_E2E_RESOURCE_ROOT, 'ui'), path.join(root, 'ui'), { recursive: true });
mkdirSync(path.join(root, 'ui', 'demo'), { recursive: true });
writeFileSync(path.join(root, 'ui', 'demo', 'clips.json'),
  JSON.stringify({ clips: [{ id: 'lick', title: 'Blues Lick', file: 'lick.wav' }] }));
writeFileSync(path.join(root, 'ui', 'demo', 'lick.wav'), sineWav(1));
env.QUILLVANE_E2E_RESOURCE_ROOT = root;
process.on('exit', () => rmSync(root, { recursive: true, force: true }));

const h = startHarness('demo-render', { saves: true });
const { lines, harnessLine, heard } = h;

// The status line that names this rendered file.
const renderedAt = (rate, file) => new RegExp(`^Rendered at ${rate} Hz: ${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`);

// What a rendered WAV holds: rate, channels, bits, frames and the peak of both sides.
function readWav(file) {
  const wav = readFileSync(file);
  assert.equal(wav.toString('ascii', 0, 4), 'RIFF');
  const channels = wav.readUInt16LE(22);
  const bits = wav.readUInt16LE(34);
  const frames = wav.readUInt32LE(40) / (channels * bits / 8);
  let peak = 0;
  for (let i = 0; i < frames * channels; i += 1) peak = Math.max(peak, Math.abs(wav.readInt16LE(44 + i * 2)));
  return { rate: wav.readUInt32LE(24), channels, bits, frames, peak: peak / 32767 };
}

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1400 } });
  const page = opened.page;
  pageErrors = opened.pageErrors;
  const renderStatus = page.locator('#render-status');

  // 1. The installed clip is listed by its title and plays through the rig until stopped.
  await page.waitForFunction(() => document.querySelector('#demo-clip option[value="lick"]') !== null, null, { timeout: TIMEOUT });
  assert.equal(await page.locator('#demo-clip option[value="lick"]').textContent(), 'Blues Lick');
  await heard('input silent', false, 0);
  let m = lines.length;
  await page.locator('#demo-clip-play').click();
  await textMatches('clip playing', page.locator('#riff-preview-status'), /^Playing Blues Lick$/);
  await heard('the clip at the output', true, m);
  // The output meter while it plays: what the render must match.
  const livePeakDb = await page.waitForFunction(() => {
    const p = /^peak (-?\d+\.\d) dB/.exec(document.getElementById('meter-output-text').textContent);
    return p && Number(p[1]) > -40 ? Number(p[1]) : null;
  }, null, { timeout: TIMEOUT }).then((v) => v.jsonValue());
  await page.locator('#riff-preview-stop').click();
  await textMatches('clip stopped', page.locator('#riff-preview-status'), /^Stopped$/);

  // 2. Rendered at 44.1 kHz: one second of the clip, −3 dB at the centre of the mix.
  await page.locator('#render-rate').selectOption('44100');
  m = lines.length;
  await page.locator('#demo-clip-render').click();
  await harnessLine('render dialog', (l) => l === 'SAVE_DIALOG Render Demo Audio|Blues_Lick-44.wav', m);
  const clipFile = path.join(h.saves, 'Blues_Lick-44.wav');
  await textMatches('clip rendered', renderStatus, renderedAt(44100, clipFile));
  let wav = readWav(clipFile);
  assert.deepEqual([wav.rate, wav.channels, wav.bits], [44100, 2, 16]);
  assert.ok(Math.abs(wav.frames - 44100) <= 2, `clip frames ${wav.frames}`);
  assert.ok(Math.abs(20 * Math.log10(wav.peak) - livePeakDb) <= 0.5, `rendered peak ${wav.peak}, live ${livePeakDb} dB`);
  await page.locator('#riffs-panel').screenshot({ path: path.join(shots, '97-demo-render.png') });

  // 3. A recording from disk at the device's rate.
  await page.locator('#render-rate').selectOption('');
  const backing = path.join(h.home, 'backing.wav');
  writeFileSync(backing, sineWav(0.5, 110));
  await page.locator('#render-file').setInputFiles(backing);
  const backingFile = path.join(h.saves, 'backing-48.wav');
  await textMatches('file rendered', renderStatus, renderedAt(48000, backingFile));
  wav = readWav(backingFile);
  assert.deepEqual([wav.rate, wav.channels, wav.frames], [48000, 2, 24000]);

  // No audio: refused with the native text.
  const junk = path.join(h.home, 'notes.wav');
  writeFileSync(junk, 'not a recording at all');
  await page.locator('#render-file').setInputFiles(junk);
  await textMatches('refused', renderStatus, /^Render failed: Unsupported audio format \(expected WAV, AIFF, or MP3\)$/);

  // 4. A riff take saved to the library renders from its row.
  await page.locator('#riff-import').setInputFiles(backing);
  await textMatches('imported', page.locator('#riff-capture-status'), /^Imported: /);
  await page.locator('#riff-title').fill('Lick');
  await page.locator('#riff-save').click();
  await page.locator('#riff-list li[data-riff] button[data-control="render"]').click();
  const takeFile = path.join(h.saves, 'Lick_take_1-48.wav');
  await textMatches('take rendered', renderStatus, renderedAt(48000, takeFile));
  wav = readWav(takeFile);
  assert.deepEqual([wav.rate, wav.channels, wav.frames], [48000, 2, 24000]);

  await controlsStayInside(page, ['demo-clip', 'demo-clip-play', 'demo-clip-render', 'render-rate'], { shot: 'demo-render' });
  assert.deepEqual(pageErrors, []);
});
