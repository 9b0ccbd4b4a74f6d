// What every browser scenario shares: the harness program in a home folder of its own, its
// report lines, a headless Chromium, and the ending that leaves nothing behind.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const env = process.env;
export const TIMEOUT = 20000;
export const shots = path.join(env.QUILLVANE_E2E_WORK, 'screenshots');
mkdirSync(shots, { recursive: true });

// Starts the harness with a fresh home and the scenario's own variables. With saves, the
// native save dialogs answer inside a folder the scenario can read ("saves" below the home).
export function startHarness(name, { saves = false, variables = {} } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), `quillvane-e2e-${name}-`));
  const saveDir = saves ? path.join(home, 'saves') : '';
  if (saves) mkdirSync(saveDir, { recursive: true });
  const extra = saves ? { ...variables, QUILLVANE_E2E_SAVE_DIR: saveDir } : variables;
  const harness = spawn(env.QUILLVANE_E2E_HARNESS, [path.join(home, 'user'), env.QUILLVANE_E2E_RESOURCE_ROOT], {
    env: { ...env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'), XDG_CONFIG_HOME: path.join(home, 'config'),
           XDG_CACHE_HOME: path.join(home, 'cache'), ...extra },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
  });
  harness.on('exit', (code, signal) => {
    for (const w of waiters) w.reject(new Error(`harness ended (${code ?? signal}) before: ${w.what}`));
  });

  // A report line at or after the mark (the index into lines when the step began).
  function harnessLine(what, test, mark = 0) {
    const seen = lines.slice(mark).find(test);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const w = { test, resolve, reject, what };
      waiters.push(w);
      setTimeout(() => reject(new Error(`timed out waiting for harness: ${what}`)), TIMEOUT);
    });
  }
  // The newest such line if one came already, else the next to come.
  function latestHarnessLine(what, test) {
    const seen = [...lines].reverse().find(test);
    return seen ? Promise.resolve(seen) : harnessLine(what, test, lines.length);
  }
  const lastLine = (prefix) => [...lines].reverse().find((l) => l.startsWith(prefix)) ?? '';
  const send = (text) => harness.stdin.write(`${text}\n`);
  return { harness, home, saves: saveDir, lines, harnessLine, latestHarnessLine, lastLine, send };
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

// Runs the scenario's body with the browser it launches; prints PASS or FAIL with what the
// harness said (less the lines quiet() picks), after onFailure() has had its say; closes the
// browser, ends the harness, removes the home and exits.
export async function runScenario(h, body, { onFailure = async () => {}, quiet = () => false } = {}) {
  let browser;
  let failed = false;
  try {
    browser = await launchBrowser();
    await body(browser);
    console.log(`PASS: screenshots in ${shots}`);
  } catch (e) {
    failed = true;
    console.error('FAIL:', e && e.stack ? e.stack : e);
    await Promise.resolve(onFailure()).catch(() => {});
    console.error('harness said:\n' + h.lines.filter((l) => !quiet(l)).join('\n'));
  } finally {
    if (browser) await browser.close().catch(() => {});
    h.harness.stdin.end();
    h.harness.kill('SIGTERM');
    rmSync(h.home, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
