// What every browser scenario shares: the harness program in a home folder of its own, its
// report lines, a headless Chromium, the opening of the page, screenshots, and the ending
// that leaves nothing behind.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const env = process.env;
// Sanitizer trees run the harness several times slower: their CTest entries give a longer wait.
export const TIMEOUT = Number(process.env.QUILLVANE_E2E_TIMEOUT_MS) || 20000;
export const shots = path.join(env.QUILLVANE_E2E_WORK, 'screenshots');
mkdirSync(shots, { recursive: true });

// Starts the harness with a fresh home (or the given one, to run a second instance on the
// same user data) and the scenario's own variables. With saves, the native save dialogs
// answer inside a folder the scenario can read ("saves" below the home).
// A child's output lines (from the given streams), kept, and a wait for one: line(what,
// test, mark, timeout) gives the first at or after the mark (an index into lines), and fails
// when the child ends or the time runs out first; exited gives its code or signal.
export function watchLines(name, child, streams, timeout = TIMEOUT) {
  const lines = [];
  const waiters = [];
  const take = (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  };
  for (const stream of streams) readline.createInterface({ input: stream }).on('line', take);
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    for (const w of waiters) w.reject(new Error(`${name} ended (${code ?? signal}) before: ${w.what}`));
    resolve(code ?? signal);
  }));
  const line = (what, test, mark = 0, within = timeout) => {
    const seen = lines.slice(mark).find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { test, resolve, reject, what };
      waiters.push(w);
      setTimeout(() => reject(new Error(`timed out waiting for ${name}: ${what}`)), within);
    });
  };
  return { lines, line, exited };
}

export function startHarness(name, { saves = false, variables = {}, home: shared = '' } = {}) {
  const home = shared || mkdtempSync(path.join(tmpdir(), `quillvane-e2e-${name}-`));
  const saveDir = saves ? path.join(home, 'saves') : '';
  if (saves) mkdirSync(saveDir, { recursive: true });
  const extra = saves ? { ...variables, QUILLVANE_E2E_SAVE_DIR: saveDir } : variables;
  const harness = spawn(env.QUILLVANE_E2E_HARNESS, [path.join(home, 'user'), env.QUILLVANE_E2E_RESOURCE_ROOT], {
    env: { ...env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
           XDG_CACHE_HOME: path.join(home, 'cache'), ...extra },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const { lines, line: harnessLine } = watchLines('harness', harness, [harness.stdout]);
  // The newest such line if one came already, else the next to come.
  function latestHarnessLine(what, test) {
    const seen = [...lines].reverse().find(test);
    return seen ? Promise.resolve(seen) : harnessLine(what, test, lines.length);
  }
  const lastLine = (prefix) => [...lines].reverse().find((l) => l.startsWith(prefix)) ?? '';
  const send = (text) => harness.stdin.write(`${text}\n`);
  // Sound at the output (or none) with the metronome off, on a report at or after the mark.
  // Reports come on change only, so a sound is heard anew only after a quiet report: `quiet`
  // passes at once when the newest report is one, else waits for the next.
  const reportsHeard = (on) => (l) => l.startsWith('METRONOME on=0 ') && l.endsWith(` heard=${on ? 1 : 0}`);
  const heard = (what, on, mark) => harnessLine(what, reportsHeard(on), mark);
  const quiet = async (what) => {
    if (!reportsHeard(false)(lastLine('METRONOME '))) await heard(what, false, lines.length);
  };
  // Every report the harness owes for what it was sent so far (stdin and page messages) has
  // been printed: its answer to SYNC follows them.
  let syncs = 0;
  const caughtUp = async (what) => {
    const token = `${syncs += 1}`;
    const mark = lines.length;
    send(`SYNC ${token}`);
    await harnessLine(`${what}: the harness's reports`, (l) => l === `SYNC ${token}`, mark);
  };
  // A new input tone (dBFS), waited for until the controller has processed a block of it.
  const tone = async (db) => {
    const mark = lines.length;
    send(`TONE ${db}`);
    await harnessLine(`the input tone at ${db} dB`, (l) => l === `TONE ${db}`, mark);
  };
  // The answer to the next file chooser, queued before the page can open one: a chooser
  // opened with none queued is cancelled.
  const choose = (file) => {
    send(`CHOOSE ${file}`);
    return caughtUp(`the chooser's answer ${file}`);
  };
  // The output's peak (dB, to 0.5 dB) over `span` seconds of audio the controller processed,
  // after `skip` seconds of it: counted in blocks by the harness, so a loaded machine
  // measures the same span of sound.
  const peakOver = async (skip, span, what) => {
    const mark = lines.length;
    send(`PEAK ${skip} ${span}`);
    const answer = await harnessLine(`${what}: the output's peak`, (l) => l.startsWith('PEAK peakDb='), mark, TIMEOUT * 2);
    return Number(/^PEAK peakDb=(-?[\d.]+) /.exec(answer)[1]);
  };
  const h = { harness, home, saves: saveDir, lines, harnessLine, latestHarnessLine, lastLine, send, heard, quiet, caughtUp, tone,
    choose, peakOver };
  harnesses.set(lines, h);
  return h;
}
// Each harness by its lines, for the helpers that are handed the lines alone.
const harnesses = new WeakMap();

// A zip of stored entries, as an archive a tone-sharing download would be:
// entries are [name, Buffer] pairs.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
export function zip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0); local.writeUInt16LE(20, 4); local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18); local.writeUInt32LE(data.length, 22); local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0); central.writeUInt16LE(20, 4); central.writeUInt16LE(20, 6);
    central.writeUInt32LE(crc, 16); central.writeUInt32LE(data.length, 20); central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28); central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(entries.length, 8); end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

// A mono 16-bit WAV at 48 kHz: `seconds` of a sine at half scale.
export function sineWav(seconds, hz = 330) {
  const frames = Math.round(48000 * seconds);
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + frames * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24); b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(frames * 2, 40);
  for (let i = 0; i < frames; i += 1) b.writeInt16LE(Math.round(16384 * Math.sin(2 * Math.PI * hz * i / 48000)), 44 + i * 2);
  return b;
}

// A 16-bit mono WAV at 48 kHz of 2400 frames: an alternating click decaying by e every
// `decay` samples (96: within 20 ms, a cabinet by its sound), its polarity `sign`; a plain
// decay when not `alternate`, starting `lead` samples in.
export function impulseWav({ decay = 96, sign = 1, alternate = true, lead = 0 } = {}) {
  const frames = 2400;
  const b = Buffer.alloc(44 + frames * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + frames * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20); b.writeUInt16LE(1, 22); b.writeUInt32LE(48000, 24); b.writeUInt32LE(96000, 28);
  b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34); b.write('data', 36); b.writeUInt32LE(frames * 2, 40);
  for (let i = lead; i < frames; i += 1) {
    const t = i - lead;
    b.writeInt16LE(Math.round(sign * 30000 * Math.exp(-t / decay) * (alternate && t % 2 ? -1 : 1)), 44 + i * 2);
  }
  return b;
}

// Adds the effect of that catalogue name behind the last node of the pedalboard and gives
// the new node's item once the chain shows it.
// The loudest output peak (dB, to 0.5 dB) over two seconds of audio the controller
// processed, after 0.7 s of it in which a rebuild's crossfade ends: measured by the harness
// in blocks, so a loaded machine hears the same span.
export function loudestOutputPeak(lines, what) {
  return harnesses.get(lines).peakOver(0.7, 2, what);
}

export async function addNodeNamed(page, label) {
  await page.waitForFunction((l) => [...document.querySelectorAll('#add-node-type option')].some((o) => o.textContent === l),
    label, { timeout: TIMEOUT });
  const type = await page.$eval('#add-node-type', (s, l) => [...s.options].find((o) => o.textContent === l).value, label);
  const before = await page.locator('#chain li[data-node-id]').count();
  await page.locator('#add-node-type').selectOption(type);
  await page.locator('#add-node button[type="submit"]').click();
  await page.waitForFunction((n) => document.querySelectorAll('#chain li[data-node-id]').length === n + 1, before,
    { timeout: TIMEOUT });
  return page.locator('#chain li[data-node-id]').filter({ has: page.locator(`:scope > strong:text-is("${label}")`) });
}

// Fills the Library's blend form (not saved): its name, its category when given, and row by
// row a capture (its record id) with its position and trim where given.
export async function fillBlend(page, name, models, { category } = {}) {
  await page.locator('#blend-name').fill(name);
  if (category !== undefined) await page.locator('#blend-category').selectOption(category);
  const rows = page.locator('#blend-models > li');
  for (const [i, { id, position, trim }] of models.entries()) {
    await rows.nth(i).locator('[data-control="blend-model"]').selectOption(id);
    if (position !== undefined) await rows.nth(i).locator('[data-control="blend-position"]').fill(String(position));
    if (trim !== undefined) await rows.nth(i).locator('[data-control="blend-trim"]').fill(String(trim));
  }
}

// Waits until the text of `locator` matches `pattern` and `check` holds for its groups (as
// numbers); those numbers.
export async function textMatches(what, locator, pattern, check = () => true) {
  let last = '';
  const deadline = Date.now() + TIMEOUT;
  while (Date.now() < deadline) {
    last = (await locator.textContent().catch(() => '')) ?? '';
    const m = pattern.exec(last);
    if (m && check(m.slice(1).map(Number))) return m.slice(1).map(Number);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: shows "${last}"`);
}

// The pedalboard's node titles, in chain order, become exactly these.
// Waits until the meter `id` reads a peak of `want` dB within `within`.
export function peakNear(page, id, want, within = 0.5) {
  return page.waitForFunction(([i, w, d]) => {
    const m = /^peak (-?\d+\.\d) dB/.exec(document.getElementById(`${i}-text`).textContent);
    return m && Math.abs(Number(m[1]) - w) <= d;
  }, [id, want, within], { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`${id}: wanted a peak near ${want} dB, shows "${await page.locator(`#${id}-text`).textContent()}" (${e.message})`);
  });
}

export async function waitTitles(page, titles) {
  await page.waitForFunction((want) => JSON.stringify([...document.querySelectorAll('#chain > li')]
    .map((li) => li.querySelector('strong').textContent)) === JSON.stringify(want), titles, { timeout: TIMEOUT });
}

// Moves a range input as a drag ends: an input event, then a change.
export async function setSlider(locator, value) {
  await locator.evaluate((input, v) => {
    input.value = String(v);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, value);
}

// The opening every scenario shares: a context (the page's CSP bypassed, see launchBrowser),
// page errors gathered into pageErrors for every page opened through openPage, the start
// page loaded, and the native side's "uiReady" seen. onContext sees the context before the
// first page opens.
// The pedalboard's effect types by their names, once the catalogue has filled the chooser.
export async function catalogueTypes(page) {
  await page.waitForFunction(() => document.querySelectorAll('#add-node-type option').length > 3, null, { timeout: TIMEOUT });
  return Object.fromEntries(await page.$$eval('#add-node-type option', (o) => o.map((x) => [x.textContent, x.value])));
}

// The page shows one view at a time (Rig, Presets, Library, Mixer, Tools, Setup), and a
// node's other settings wait behind its closed Advanced section. In the page: opens the
// view holding `node` by its tab, as a guitarist would, and with `details` the closed
// Advanced sections around it (never the one whose summary is the node, which the click
// itself opens or closes). Gives whether the view had to change.
function revealInPage(node, details) {
  const panel = node.closest('main > section.panel');
  let changed = false;
  if (panel && panel.classList.contains('off-view')) {
    const views = [...document.querySelectorAll('#view-tabs [role="tab"]')].map((t) => t.dataset.view);
    const view = views.includes(panel.dataset.view) ? panel.dataset.view : 'setup';
    document.querySelector(`#view-tabs [data-view="${view}"]`).click();
    changed = true;
  }
  if (details) {
    for (let d = node.parentElement && node.parentElement.closest('details'); d; d = d.parentElement && d.parentElement.closest('details')) {
      const summary = d.querySelector(':scope > summary');
      if (!d.open && !(summary && summary.contains(node))) d.open = true;
    }
  }
  return changed;
}

// A page function that carries revealInPage with it.
const revealAll = new Function('nodes', 'details', `const reveal = ${revealInPage}; nodes.forEach((n) => reveal(n, details));`);

// Opens the view holding the panel (or any element) of that id; gives whether it changed.
export async function openViewOf(page, id) {
  return page.locator(`[id="${id}"]`).evaluate(revealInPage, false);
}

// The view the page shows, by its tab.
export const shownView = (page) => page.$eval('#view-tabs [aria-selected="true"]', (t) => t.dataset.view);

// Every scenario acts on its controls where they are: each action of a locator, and each
// wait for its element to be shown, first opens the view and the Advanced sections holding
// the element, and a look at whether it is shown opens its view, so the scenarios written
// against one page of panels act through the views as a guitarist does.
let locatorsReveal = false;
const isTimeout = (e) => e && e.name === 'TimeoutError';
function revealBeforeActions(page) {
  if (locatorsReveal) return;
  locatorsReveal = true;
  const proto = Object.getPrototypeOf(page.locator('body'));
  const timeoutOf = (options) => (options && typeof options.timeout === 'number' ? options.timeout : TIMEOUT);
  // A redraw (the chain is drawn anew from each state) may bring the element back behind a
  // closed section: each try reveals it again, up to the action's own timeout.
  const retrying = (original, at) => async function (...args) {
    const deadline = Date.now() + timeoutOf(args[at]);
    for (;;) {
      await this.evaluateAll(revealAll, true).catch(() => {});
      const left = deadline - Date.now();
      const options = { ...(args[at] || {}), timeout: Math.max(1, Math.min(left, 2000)) };
      const tried = [...args];
      tried[at] = options;
      try {
        return await original.apply(this, tried);
      } catch (e) {
        if (!isTimeout(e) || Date.now() >= deadline) throw e;
      }
    }
  };
  const actions = { click: 0, dblclick: 0, fill: 1, selectOption: 1, check: 0, uncheck: 0, setChecked: 1, press: 1,
    pressSequentially: 1, type: 1, hover: 0, tap: 0, focus: 0, screenshot: 0, dragTo: 1, selectText: 0, clear: 0,
    scrollIntoViewIfNeeded: 0 };
  for (const [name, at] of Object.entries(actions)) {
    if (typeof proto[name] === 'function') proto[name] = retrying(proto[name], at);
  }
  const waitFor = proto.waitFor;
  const waitShown = retrying(waitFor, 0);
  proto.waitFor = function (options = {}) {
    if (options.state && options.state !== 'visible') return waitFor.call(this, options);
    return waitShown.call(this, options);
  };
  const boundingBox = proto.boundingBox;
  proto.boundingBox = async function (...args) {
    await this.evaluateAll(revealAll, true).catch(() => {});
    return boundingBox.apply(this, args);
  };
  const isVisible = proto.isVisible;
  proto.isVisible = async function (...args) {
    await this.evaluateAll(revealAll, false).catch(() => {});
    return isVisible.apply(this, args);
  };
}

export async function openScenarioPage(h, browser, options = {}) {
  const start = (await h.harnessLine('start address', (l) => l.startsWith('START_URL '))).slice('START_URL '.length);
  const opened = await openPageAt(start, browser, options);
  await h.harnessLine('page said uiReady', (l) => l === 'PAGE uiReady');
  return opened;
}

// The same opening at a start address from elsewhere (a program other than the harness),
// without waiting for a harness line.
export async function openPageAt(start, browser, { viewport, contextOptions = {}, onContext } = {}) {
  const context = await browser.newContext({ viewport, bypassCSP: true, ...contextOptions });
  watchBrowserDialogs(context);
  if (onContext) onContext(context, start);
  const pageErrors = [];
  const openPage = async () => {
    const page = await context.newPage();
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    await page.goto(start);
    return page;
  };
  const page = await openPage();
  revealBeforeActions(page);
  return { start, context, page, pageErrors, openPage };
}

// Every question the page asks is its own dialog: a browser dialog (alert, confirm, prompt)
// is shown by nobody in the program's own window. One raised in any page of the context is
// noted and dismissed (so the scenario goes on as if nobody answered), and fails the
// scenario at its end.
const browserDialogs = [];
function watchBrowserDialogs(context) {
  context.on('dialog', (d) => {
    browserDialogs.push(`${d.type()} "${d.message()}"`);
    d.dismiss().catch(() => {});
  });
}

// The controls a guitarist reaches (inputs, selects, buttons, textareas that are shown) of
// each named panel, or of every panel of the page, that lie outside their panel: one that
// spills out is hidden until the panel is scrolled sideways, or lies under the next panel,
// which takes its clicks. A control in a list that scrolls inside the panel counts by the
// list's box, which is where it can be seen.
export async function controlsOutside(page, ids) {
  return page.evaluate((wanted) => {
    const panels = wanted ? wanted.map((id) => document.getElementById(id)) : [...document.querySelectorAll('main section')];
    const name = (c) => c.id || c.getAttribute('data-control') || c.getAttribute('data-action') || c.getAttribute('data-param') ||
      c.textContent.trim() || c.getAttribute('aria-label') || c.getAttribute('placeholder') || c.tagName.toLowerCase();
    const where = (c) => { const node = c.closest('[data-node-id]'); return node ? ` in node ${node.getAttribute('data-node-id')}` : ''; };
    return panels.flatMap((panel) => {
      const box = panel.getBoundingClientRect();
      return [...panel.querySelectorAll('input, select, button, textarea')].filter((c) => {
        // Not shown: no box, hidden, or inside a closed <details>.
        if (!c.checkVisibility({ visibilityProperty: true })) return false;
        const r = c.getBoundingClientRect();
        let top = box.top;
        let bottom = box.bottom;
        for (let up = c.parentElement; up && up !== panel; up = up.parentElement) {
          if (/(auto|scroll)/.test(getComputedStyle(up).overflowY) && up.scrollHeight > up.clientHeight) {
            const list = up.getBoundingClientRect();
            if (r.bottom <= list.top || r.top >= list.bottom) return false;
            top = Math.max(top, list.top);
            bottom = Math.min(bottom, list.bottom);
          }
        }
        return r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < top - 0.5 || r.bottom > bottom + 0.5;
      }).map((c) => `${panel.id}: ${name(c)}${where(c)}`);
    });
  }, ids ?? null);
}

// The window widths the page is checked at: a wide screen, a laptop and a narrow window
// with one column of panels.
export const CHECKED_WIDTHS = [1280, 1400, 650];

// At each width (the height kept), no control of the named panels (all panels when none are
// named) lies outside its panel; the window gets its size back afterwards. Each view holding
// a named panel (every view when none are named) is checked in turn, and the view shown
// before comes back. Screenshots named after shot (one per width, and per view when there
// are several) show the page as it was checked.
export async function controlsStayInside(page, ids, { widths = CHECKED_WIDTHS, shot } = {}) {
  const size = page.viewportSize();
  const at = await page.evaluate(() => [window.scrollX, window.scrollY]);
  const before = await shownView(page);
  const views = await page.evaluate((wanted) => {
    const all = [...document.querySelectorAll('#view-tabs [role="tab"]')].map((t) => t.dataset.view);
    if (!wanted) return all;
    const of = (node) => {
      const panel = node && node.closest('main > section.panel');
      if (!panel) return null;
      return all.includes(panel.dataset.view) ? panel.dataset.view : 'setup';
    };
    return [...new Set(wanted.map((id) => of(document.getElementById(id))).filter(Boolean))];
  }, ids ?? null);
  const outside = [];
  try {
    for (const view of views) {
      await page.locator(`#view-tabs [data-view="${view}"]`).click();
      const name = views.length > 1 ? `${shot}-${view}` : shot;
      await checkShownControls(page, ids, widths, shot && name, size, outside);
    }
  } finally {
    await page.locator(`#view-tabs [data-view="${before}"]`).click();
    await page.setViewportSize(size);
    await page.evaluate(([x, y]) => window.scrollTo(x, y), at);
  }
  if (outside.length) throw new Error(`controls outside their panel:\n  ${outside.join('\n  ')}`);
}

async function checkShownControls(page, ids, widths, shot, size, outside) {
  try {
    // What waits behind a closed "Advanced" is reached too: those open for the check.
    await page.evaluate(() => document.querySelectorAll('main details:not([open])').forEach((d) => {
      d.setAttribute('open', '');
      d.setAttribute('data-opened-for-check', '');
    }));
    for (const width of widths) {
      await page.setViewportSize({ width, height: size.height });
      for (const c of await controlsOutside(page, ids)) outside.push(`${width} px ${c}`);
      if (shot) await screenshot(page, `${shot}-${width}.png`);
    }
  } finally {
    await page.evaluate(() => document.querySelectorAll('[data-opened-for-check]').forEach((d) => {
      d.removeAttribute('open');
      d.removeAttribute('data-opened-for-check');
    }));
    await page.setViewportSize(size);
  }
}

// A full-page screenshot. Chromium takes it by growing the viewport, and afterwards the page
// reports a scroll offset the browser no longer holds; the next focus change snaps back, in
// the middle of a click (mouse down on one control, mouse up on another). Putting the offset
// back keeps the page and the browser agreed.
export async function screenshot(page, name) {
  const at = await page.evaluate(() => [window.scrollX, window.scrollY]);
  await page.screenshot({ path: path.join(shots, name), fullPage: true });
  await page.evaluate(([x, y]) => window.scrollTo(x, y), at);
}

// Headless Chromium from the system; the page's CSP forbids eval, which Playwright's polling
// helpers need (the page does not), so contexts bypass it.
export async function launchBrowser() {
  const require = createRequire(path.join(env.QUILLVANE_E2E_MODULES, 'noop.js'));
  const { chromium } = require('playwright-core');
  const args = ['--disable-gpu', '--no-first-run', '--no-default-browser-check'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: env.QUILLVANE_CHROMIUM, headless: true, args });
}

// The messages the page has taken in (handled and drawn: the page does both as each one
// arrives), by type, counted from the first call on this page; gives the count, a mark for
// pageTook.
export function pageMark(page) {
  return page.evaluate(() => {
    if (!window.__e2eTaken) {
      window.__e2eTaken = [];
      const original = window.IPlugReceiveData;
      window.IPlugReceiveData = (t) => {
        original(t);
        try { window.__e2eTaken.push(JSON.parse(t).type); } catch { /* not JSON: the page drops it too */ }
      };
    }
    return window.__e2eTaken.length;
  });
}

// Waits until the page has taken in a message of that type after the mark.
export async function pageTook(page, mark, type, what) {
  await page.waitForFunction(([from, t]) => window.__e2eTaken.slice(from).includes(t), [mark, type], { timeout: TIMEOUT })
    .catch((e) => { throw new Error(`${what}: no "${type}" reached the page (${e.message})`); });
}

// Sends the message from the page and waits until the page has taken in a message of the
// type `answer` after it.
export async function pageAsks(page, message, answer, what) {
  const mark = await pageMark(page);
  await page.evaluate((m) => window.IPlugSendMsg(m), message);
  await pageTook(page, mark, answer, `${what} (asked with "${message.type}")`);
}

// Everything the controller owes the page for what it was sent so far (its answers, and what
// the next editor tick sends) has reached the page, and the harness has printed its reports.
export async function settled(h, page, what) {
  await h.caughtUp(what);
  await pageAsks(page, { type: 'getAppInfo' }, 'appInfo', what);
}

// Whether the page sent a message of that type at or after the mark (an index into the
// harness lines). The page's messages reach the controller in order: once a message sent
// now has come, any sent before it has too.
export async function pageSentSince(h, page, mark, type) {
  const probe = h.lines.length;
  await page.evaluate(() => window.IPlugSendMsg({ type: 'getAppInfo' }));
  await h.harnessLine('the page\'s probe message', (l) => l === 'PAGE getAppInfo', probe);
  return h.lines.slice(mark).some((l) => l === `PAGE ${type}`);
}

// The session-log lines in which the controller dropped a page message or did not know its
// type: every control of the page sends only what the controller handles.
export function refusedPageMessages(home) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(file);
      else if (entry.name === 'session-log.txt')
        found.push(...readFileSync(file, 'utf8').split('\n').filter((l) => /Unknown UI message type=|Dropped UI message/.test(l)));
    }
  };
  walk(home);
  return found;
}

// Runs the scenario's body with the browser it launches, then fails when the controller
// refused a page message; prints PASS or FAIL with what the harness said (less the lines
// quiet() picks), after onFailure() has had its say; closes the browser, ends the harness,
// removes the home and exits.
export async function runScenario(h, body, { onFailure = async () => {}, quiet = () => false } = {}) {
  let browser;
  let failed = false;
  try {
    browser = await launchBrowser();
    // A dialog is the first fault: what failed after it (a wait for what its answer would
    // have done) follows it.
    const failure = await Promise.resolve(body(browser)).then(() => null, (e) => e);
    if (browserDialogs.length) {
      throw new Error(`the page raised browser dialogs, which the program's window cannot answer:\n  ${
        browserDialogs.join('\n  ')}${failure ? `\nthen: ${failure.message || failure}` : ''}`);
    }
    if (failure) throw failure;
    const refused = refusedPageMessages(h.home);
    if (refused.length) throw new Error(`the controller refused messages the page sent:\n  ${refused.join('\n  ')}`);
    console.log(`PASS: screenshots in ${shots}`);
  } catch (e) {
    failed = true;
    console.error('FAIL:', e && e.stack ? e.stack : e);
    await Promise.resolve(onFailure()).catch(() => {});
    console.error('harness said:\n' + h.lines.filter((l) => !quiet(l)).join('\n'));
    // Once more at the end: a log's reader sees the tail first.
    console.error('FAIL:', e && e.message ? e.message : e);
  } finally {
    if (browser) await browser.close().catch(() => {});
    h.harness.stdin.end();
    h.harness.kill('SIGTERM');
    rmSync(h.home, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

// The controls a screen reader would find nameless in what the page shows now: Chromium's own
// accessibility tree, each control (button, field, list, slider, switch, tab, fold) whose
// computed name holds no word, so none at all or only a symbol ("×", "▾", "♡", ">"). Gives
// { checked: how many controls were judged, unnamed: each failing one as `role "name" at
// <element>` }.
const CONTROL_ROLES = new Set(['button', 'checkbox', 'combobox', 'listbox', 'menuitem', 'menuitemcheckbox', 'radio',
  'searchbox', 'slider', 'spinbutton', 'switch', 'tab', 'textbox', 'link', 'DisclosureTriangle', 'PopUpButton']);
const hasWord = (name) => /\p{L}{2}/u.test(name);
export async function unnamedControls(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('Accessibility.enable');
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = nodes.filter((n) => !n.ignored && CONTROL_ROLES.has(n.role?.value));
    const unnamed = [];
    for (const n of controls.filter((c) => !hasWord(String(c.name?.value ?? '')))) {
      let where = '(no element)';
      if (n.backendDOMNodeId) {
        const { object } = await cdp.send('DOM.resolveNode', { backendNodeId: n.backendDOMNodeId });
        const { result } = await cdp.send('Runtime.callFunctionOn', { objectId: object.objectId, returnByValue: true,
          functionDeclaration: `function () {
            const own = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
              [...e.attributes].filter((a) => a.name.startsWith('data-')).map((a) => '[' + a.name + '=' + a.value + ']').join('');
            const holder = this.parentElement && this.parentElement.closest('[id]');
            return own(this) + (holder ? ' in ' + own(holder) : '');
          }` });
        where = result.value;
      }
      unnamed.push(`${n.role.value} "${n.name?.value ?? ''}" at ${where}`);
    }
    return { checked: controls.length, unnamed };
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// Every view of the page, by its tab, with every <details> in it open: the controls a screen
// reader would find nameless in each (see unnamedControls), and how many each view held.
// The view shown before comes back, with its sections as they were.
export async function unnamedControlsInEveryView(page) {
  const before = await shownView(page);
  const views = await page.$$eval('#view-tabs [role="tab"]', (tabs) => tabs.map((t) => [t.dataset.view, t.textContent.trim()]));
  const found = [];
  const counts = {};
  try {
    for (const [view, name] of views) {
      await page.locator(`#view-tabs [data-view="${view}"]`).click();
      await page.evaluate(() => document.querySelectorAll('details:not([open])').forEach((d) => {
        d.setAttribute('open', '');
        d.setAttribute('data-opened-for-names', '');
      }));
      const { checked, unnamed } = await unnamedControls(page);
      counts[name] = checked;
      for (const u of unnamed) found.push(`${name}: ${u}`);
      await page.evaluate(() => document.querySelectorAll('[data-opened-for-names]').forEach((d) => {
        d.removeAttribute('open');
        d.removeAttribute('data-opened-for-names');
      }));
    }
  } finally {
    await page.locator(`#view-tabs [data-view="${before}"]`).click();
  }
  return { counts, unnamed: found };
}
