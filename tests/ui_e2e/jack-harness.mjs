// What the scenarios of the standalone program on JACK share: a server of the scenario's own
// (jackd's dummy driver, 48 kHz, 128 frames, its own name), the program linked beside the
// stand-in web view (which hands the page's address over), a home of its own, the test's JACK
// client (quillvane-jack-probe) that listens to the program's output ports and feeds its input
// ports, and the ending that stops them all and leaves nothing behind.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { accessSync, constants, copyFileSync, linkSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { TIMEOUT, env, launchBrowser, openPageAt, refusedPageMessages, watchLines } from './e2e-harness.mjs';

export const PROBE = env.QUILLVANE_JACK_PROBE;
export const CLIENT = 'Quillvane Guitar';
export const PROBE_CLIENT = 'quillvane-probe';
export const RATE = 48000;
export const BLOCK = 128;
// A real-time server where the machine allows it (its clients' process threads are then
// real-time too, as a player's would be), so builds running beside the scenario do not make
// its cycles late; a plain one elsewhere.
const REALTIME = spawnSync('chrt', ['-f', '1', 'true'], { stdio: 'ignore' }).status === 0;
const SCHEDULING = REALTIME ? ['-R', '-P', '70'] : ['--no-realtime'];

// The peak of a probe's level report (NaN for any other line).
export const levelOf = (l) => Number(/^LEVEL frame=\d+ peak=(-?\d+\.\d)$/.exec(l)?.[1] ?? NaN);

const onPath = (name) => (env.PATH || '').split(':').some((dir) => {
  try { accessSync(path.join(dir, name), constants.X_OK); return true; } catch { return false; }
});

// jackd keeps its servers' registry (eight entries, a killed server's kept for good) and its
// sockets in /dev/shm, shared by every run on the machine. The scenario runs again in a mount
// namespace of its own with a private /dev/shm, so no other run's servers, live or dead, meet
// this one's, and whatever it leaves goes with the namespace. Where namespaces are refused it
// runs in place, and says so.
function ownSharedMemory() {
  if (env.QUILLVANE_JACK_OWN_SHM === '1') return;
  const mountShm = 'mount -t tmpfs -o mode=1777 tmpfs /dev/shm';
  const asRoot = process.getuid?.() === 0;
  const isolate = [...(asRoot ? [] : ['--user', '--map-root-user']), '--mount', '--propagation', 'private'];
  const probe = spawnSync('unshare', [...isolate, 'sh', '-c', mountShm], { stdio: 'ignore' });
  if (probe.error || probe.status !== 0) {
    console.log('NOTE: no mount namespace here (unshare refused); the JACK server shares /dev/shm with other runs');
    return;
  }
  const again = spawnSync('unshare', [...isolate, 'sh', '-c', `${mountShm} && exec "$0" "$@"`,
    process.execPath, ...process.execArgv, ...process.argv.slice(1)],
  { stdio: 'inherit', env: { ...env, QUILLVANE_JACK_OWN_SHM: '1' } });
  process.exit(again.status ?? 1);
}

// Skips (77) when jackd is not installed (Debian package jackd2); else sets the scenario up:
// the program (under `programName`) in the stand-in web view's folder, as a link (a copy across
// file systems), with its resources folder beside it as shipped, holding the page of the
// sources (as the other scenarios serve it: the program's own copy is made only when it is
// linked); a home of its own; the server's name; nothing started yet.
export function jackScenario(tag, { programName = path.basename(env.QUILLVANE_E2E_HARNESS) } = {}) {
  if (!onPath('jackd')) {
    console.log('SKIP: jackd not installed (Debian package jackd2); JACK test not run');
    process.exit(77);
  }
  ownSharedMemory();
  const folder = path.dirname(env.QUILLVANE_JACK_WEBVIEW);
  const program = path.join(folder, programName);
  rmSync(program, { force: true });
  try { linkSync(env.QUILLVANE_E2E_HARNESS, program); } catch { copyFileSync(env.QUILLVANE_E2E_HARNESS, program); }
  rmSync(path.join(folder, 'resources'), { force: true, recursive: true });
  mkdirSync(path.join(folder, 'resources'));
  symlinkSync(path.join(env.QUILLVANE_E2E_RESOURCE_ROOT, 'ui'), path.join(folder, 'resources', 'ui'));

  const root = mkdtempSync(path.join(tmpdir(), `quillvane-e2e-${tag}-`));
  // Named after the scenario and its build tree, the same at every run: jackd takes back a
  // registry entry that a killed server of the same name left, but never one of another name,
  // and its registry holds eight, so names that change from run to run fill it for good.
  const tree = createHash('sha256').update(path.resolve(env.QUILLVANE_JACK_WEBVIEW)).digest('hex').slice(0, 8);
  const server = `quillvane-e2e-${tag}-${tree}`;
  const base = { PATH: env.PATH, DISPLAY: env.DISPLAY, JACK_DEFAULT_SERVER: server };
  for (const [key, sub] of [['HOME', 'home'], ['XDG_DATA_HOME', 'data'], ['XDG_CONFIG_HOME', 'config'],
    ['XDG_CACHE_HOME', 'cache'], ['XDG_RUNTIME_DIR', 'run']]) {
    base[key] = path.join(root, sub);
    mkdirSync(base[key], { recursive: true, mode: 0o700 });
  }
  // A client that opens without refusing to start a server starts this one (libjack reads the
  // command from ~/.jackdrc): one that comes up while no server should run gives it away.
  writeFileSync(path.join(base.HOME, '.jackdrc'), `jackd ${SCHEDULING.join(' ')} -d dummy -r ${RATE} -p ${BLOCK}\n`);

  // Every child started, in order: told of on a failure, stopped at the end.
  const started = [];

  // A child whose output lines (both streams) are kept and can be waited for.
  function watched(name, file, args, { stdin = 'ignore' } = {}) {
    const child = spawn(file, args, { env: base, stdio: [stdin, 'pipe', 'pipe'] });
    const { lines, line, exited } = watchLines(name, child, [child.stdout, child.stderr]);
    const send = (text) => child.stdin.write(`${text}\n`);
    return { name, child, lines, line, send, exited, running: () => child.exitCode === null && child.signalCode === null };
  }

  // The server's start waited for as long as any wait of the scenario.
  const startServer = async () => {
    console.log(`the server runs ${REALTIME ? 'real-time (SCHED_FIFO 70)' : 'without real-time scheduling'}`);
    const jackd = watched('jackd', 'jackd', [...SCHEDULING, '-d', 'dummy', '-r', String(RATE), '-p', String(BLOCK),
      '-C', '2', '-P', '2']);
    started.push(jackd);
    const wait = watched('server wait', PROBE, ['wait', String(Math.ceil(TIMEOUT / 1000))]);
    assert.equal(await wait.exited, 0, `the server did not come up:\n${jackd.lines.join('\n')}`);
    return jackd;
  };

  const serverAnswers = async () => (await watched('server check', PROBE, ['wait', '0']).exited) === 0;

  // The test's client on the server, ready; it wires ports and counts a client's.
  const startProbe = async () => {
    const probe = watched('probe', PROBE, ['run', PROBE_CLIENT], { stdin: 'pipe' });
    started.push(probe);
    assert.match(await probe.line('probe ready', (l) => l.startsWith('READY ')),
      new RegExp(`^READY ${PROBE_CLIENT} rate=${RATE} buffer=${BLOCK}$`));
    const connect = async (from, to) => {
      const m = probe.lines.length;
      probe.send(`CONNECT ${from}|${to}`);
      assert.equal(await probe.line(`connect ${from} to ${to}`, (l) => l.startsWith('CONNECTED '), m), 'CONNECTED ok',
        `${from} to ${to}`);
    };
    const ports = async (client) => {
      const m = probe.lines.length;
      probe.send(`PORTS ${client}`);
      return Number((await probe.line(`ports of ${client}`, (l) => l.startsWith(`PORTS ${client} `), m)).split(' ').pop());
    };
    return Object.assign(probe, { connect, ports });
  };

  // The program started, its page opened in the browser at the viewport once the program
  // says where: the program's child beside the page's context, page and script errors.
  const openProgram = async (browser, viewport) => {
    const p = watched('program', program, []);
    started.push(p);
    const url = (await p.line('the page address', (l) => l.startsWith('START_URL '))).slice('START_URL '.length);
    return { ...p, ...(await openPageAt(url, browser, { viewport })) };
  };

  // SIGTERM to the program alone (its page closed first): it ends by itself, with exit code 0.
  const stopProgram = async (p) => {
    await p.context.close();
    p.child.kill('SIGTERM');
    assert.equal(await p.exited, 0, `the program did not end cleanly:\n${p.lines.slice(-40).join('\n')}`);
  };

  // Runs the body with the browser it launches, then fails when the controller refused a page
  // message; prints PASS with `passed` or FAIL with what each child said (less the lines quiet()
  // picks), after onFailure() has had its say; stops every child (the server last, asked to end
  // so that it removes its files), removes the program's link and the home, and exits.
  async function run(body, { passed, onFailure = async () => {}, quiet = () => false }) {
    let browser;
    let failed = false;
    try {
      browser = await launchBrowser();
      await body(browser);
      const refused = refusedPageMessages(root);
      if (refused.length) throw new Error(`the controller refused messages the page sent:\n  ${refused.join('\n  ')}`);
      console.log(`PASS: ${passed}`);
    } catch (e) {
      failed = true;
      console.error('FAIL:', e && e.stack ? e.stack : e);
      await Promise.resolve(onFailure()).catch(() => {});
      for (const s of started) console.error(`--- ${s.name} said:\n${s.lines.filter((l) => !quiet(l)).slice(-60).join('\n')}`);
      // Once more at the end: a log's reader sees the tail first.
      console.error('FAIL:', e && e.message ? e.message : e);
    } finally {
      if (browser) await browser.close().catch(() => {});
      for (const s of [...started].reverse()) if (s.running()) s.child.kill(s.name === 'jackd' ? 'SIGTERM' : 'SIGKILL');
      const jackd = started.find((s) => s.name === 'jackd');
      if (jackd && jackd.running()) await Promise.race([jackd.exited, new Promise((r) => { setTimeout(r, 5000); })]);
      if (jackd && jackd.running()) jackd.child.kill('SIGKILL');
      // What a killed server leaves in /dev/shm carries its name.
      try {
        for (const f of readdirSync('/dev/shm')) if (f.includes(`_${server}_`)) rmSync(path.join('/dev/shm', f), { force: true });
      } catch { /* no /dev/shm */ }
      rmSync(program, { force: true });
      rmSync(root, { recursive: true, force: true });
    }
    process.exit(failed ? 1 : 0);
  }

  return { root, base, started, watched, startServer, serverAnswers, startProbe, openProgram, stopProgram, run };
}
