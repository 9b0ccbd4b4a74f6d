// Splits inside splits on the pedalboard, in headless Chromium against the real controller
// behind the page bridge: a split made in the first branch of another is drawn inside that
// branch, the outer split merges over it, a split after the last effect of the second branch
// lands in that branch, and the branch chooser offers only the counts the controller takes.
// Each step is checked on the page, in the state the controller answers with and in the
// engine's running graph.

import path from 'node:path';
import assert from 'node:assert/strict';
import { TIMEOUT, shots, startHarness, runScenario, openScenarioPage, screenshot, catalogueTypes } from './e2e-harness.mjs';

const SPLITTER = 'f5f2541b-fcea-4cfd-9e62-eeddf583ef4e';
const MIXER = 'd7d1e40f-9c79-4582-9a82-d5fa5bbbfb97';

const h = startHarness('nested-splits');
const { lines, harnessLine } = h;

let page;
await runScenario(h, async (browser) => {
  let pageErrors;
  ({ page, pageErrors } = await openScenarioPage(h, browser, { viewport: { width: 1400, height: 1000 } }));
  const types = await catalogueTypes(page);
  const gain = types['Gain'];
  const delay = types['Digital Delay'];
  const cab = types['Simple Cabinet'];
  assert.ok(gain && delay && cab, `the catalogue offers the gain, delay and cabinet: ${Object.keys(types).join(', ')}`);

  // The pedalboard as one line: titles in chain order, a split's branches in brackets.
  await page.evaluate(() => {
    window.__drawing = () => {
      const list = (ol) => [...ol.children].map((li) => {
        const title = li.querySelector(':scope > strong')?.textContent ?? li.textContent;
        const branches = li.querySelector(':scope > .branches');
        return branches ? `${title}[${[...branches.children].map(list).join(' | ')}]` : title;
      }).join(', ');
      return list(document.getElementById('chain'));
    };
    window.__received = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => { window.__received.push(t); original(t); };
  });
  const errorsShown = () => page.$$eval('#errors [data-role="error-text"]', (e) => e.map((x) => x.textContent));
  // Waits for the drawing (or for an error, which fails at once with its text).
  const drawn = async (want, what) => {
    await page.waitForFunction((w) => window.__drawing() === w || document.querySelector('#errors li'), want,
      { timeout: TIMEOUT }).catch(() => {});
    assert.deepEqual(await errorsShown(), [], `${what}: the controller refused it`);
    assert.equal(await page.evaluate(() => window.__drawing()), want, `${what}: the pedalboard`);
  };
  // The active scene's graph in the state the controller answers a request with.
  const storedGraph = async () => {
    const from = await page.evaluate(() => {
      const n = window.__received.length;
      window.IPlugSendMsg({ type: 'requestState' });
      return n;
    });
    const state = await (await page.waitForFunction((i) => window.__received.slice(i).map((t) => JSON.parse(t))
      .find((m) => m.type === 'state' && m.preset), from, { timeout: TIMEOUT })).jsonValue();
    const scene = state.preset.scenes.find((s) => s.id === state.activeSceneId);
    return scene.graph;
  };
  const edgesOf = (graph) => graph.edges.map((e) => `${e.from}:${e.fromPort ?? 0}>${e.to}:${e.toPort ?? 0}`).sort();
  const nodeId = (title) => page.locator('#chain li[data-node-id]')
    .filter({ has: page.locator(`:scope > strong:text-is("${title}")`) }).first().getAttribute('data-node-id');
  const engine = (what, running, mark) =>
    harnessLine(`engine ${what}`, (l) => l === `ENGINE chain=${presetId} scene=scene-1 ${running.join(' ')}`, mark);
  const add = async (type, where) => {
    await page.locator('#add-node-type').selectOption(type);
    if (where) await page.locator('#add-node-after').selectOption({ label: where });
    await page.locator('#add-node button[type="submit"]').click();
  };
  const split = (id) => page.locator(`#chain li[data-node-id="${id}"] > .node-tools button[data-action="split"]`).click();
  const merge = (id) => page.locator(`#chain li[data-node-id="${id}"] > .node-tools button[data-action="merge"]`).click();

  // 1. An empty preset with a gain, split after the gain.
  let mark = lines.length;
  await page.locator('#new-empty-preset').click();
  await drawn('Input, Output', 'empty preset');
  const presetId = (await harnessLine('engine runs the empty chain', (l) => /^ENGINE chain=\S+ scene=\S+$/.test(l), mark))
    .match(/chain=(\S+)/)[1];
  await add(gain);
  await drawn('Input, Gain, Output', 'gain added');
  const gainId = await nodeId('Gain');
  mark = lines.length;
  await split(gainId);
  await drawn('Input, Gain, Splitter[empty | empty], Mixer, Output', 'split after the gain');
  await engine('runs the split', [gain, SPLITTER, MIXER], mark);

  // 2. A delay in the first branch, split after it: the inner split and its mixer stay inside
  // the first branch, the outer mixer and the output after the outer split.
  await add(delay, 'into branch 1');
  await drawn('Input, Gain, Splitter[Digital Delay | empty], Mixer, Output', 'delay into branch 1');
  const delayId = await nodeId('Digital Delay');
  mark = lines.length;
  await split(delayId);
  await drawn('Input, Gain, Splitter[Digital Delay, Splitter[empty | empty], Mixer | empty], Mixer, Output',
    'split after the delay in branch 1');
  await engine('runs both splits', [gain, SPLITTER, MIXER, delay, SPLITTER, MIXER], mark);
  // Every split offers two to four branches, showing the two it has.
  assert.deepEqual(await page.$$eval('#chain select[data-control="branchCount"]', (all) => all.map((s) =>
    `${s.value}: ${[...s.options].map((o) => o.textContent).join(', ')}`)),
  ['2: 2 branches, 3 branches, 4 branches', '2: 2 branches, 3 branches, 4 branches']);
  await screenshot(page, '60-nested-split.png');

  // 3. The outer split merges over the inner one: the delay and its split follow the gain.
  mark = lines.length;
  await merge('split');
  await drawn('Input, Gain, Digital Delay, Splitter[empty | empty], Mixer, Output', 'outer split merged');
  await engine('runs the inner split alone', [gain, delay, SPLITTER, MIXER], mark);
  let graph = await storedGraph();
  assert.deepEqual(graph.nodes.filter((n) => n.type === SPLITTER || n.type === MIXER).map((n) => n.id), ['split1', 'mix1']);
  assert.deepEqual(edgesOf(graph), [`__input__:0>${gainId}:0`, `${delayId}:0>split1:0`, `${gainId}:0>${delayId}:0`,
    'mix1:0>__output__:0', 'split1:0>mix1:0', 'split1:1>mix1:1'].sort());

  // 4. The inner one merges too: no split is left.
  mark = lines.length;
  await merge('split1');
  await drawn('Input, Gain, Digital Delay, Output', 'inner split merged');
  await engine('runs the plain chain', [gain, delay], mark);
  graph = await storedGraph();
  assert.deepEqual(graph.nodes.map((n) => n.type).filter((t) => t === SPLITTER || t === MIXER), []);
  assert.deepEqual(edgesOf(graph), [`__input__:0>${gainId}:0`, `${delayId}:0>__output__:0`,
    `${gainId}:0>${delayId}:0`].sort());

  // 5. A cabinet in the second branch of a new split, split after it: the new split lands in
  // the second branch, between the cabinet and the outer mixer's second input.
  await split(delayId);
  await drawn('Input, Gain, Digital Delay, Splitter[empty | empty], Mixer, Output', 'split after the delay');
  await add(cab, 'into branch 2');
  await drawn('Input, Gain, Digital Delay, Splitter[empty | Simple Cabinet], Mixer, Output', 'cabinet into branch 2');
  const cabId = await nodeId('Simple Cabinet');
  mark = lines.length;
  await split(cabId);
  await drawn('Input, Gain, Digital Delay, Splitter[empty | Simple Cabinet, Splitter[empty | empty], Mixer], Mixer, Output',
    'split after the cabinet in branch 2');
  await engine('runs the split in branch 2', [gain, delay, SPLITTER, MIXER, cab, SPLITTER, MIXER], mark);
  graph = await storedGraph();
  const edges = edgesOf(graph);
  for (const e of ['split:1>' + `${cabId}:0`, `${cabId}:0>split1:0`, 'split1:0>mix1:0', 'split1:1>mix1:1', 'mix1:0>mix:1',
    'split:0>mix:0', 'mix:0>__output__:0']) {
    assert.ok(edges.includes(e), `the stored graph has ${e}: ${edges.join(' ')}`);
  }

  // 6. The inner split takes a third branch from its chooser.
  await page.locator('#chain li[data-node-id="split1"] > .node-tools select[data-control="branchCount"]').selectOption('3');
  await drawn('Input, Gain, Digital Delay, Splitter[empty | Simple Cabinet, Splitter[empty | empty | empty], Mixer], Mixer, Output',
    'a third branch on the inner split');
  await screenshot(page, '61-split-in-branch-2.png');

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log(`PASS: nested splits, screenshots in ${shots}`);
}, {
  onFailure: () => page && page.screenshot({ path: path.join(shots, '69-nested-splits-failure.png'), fullPage: true }),
  quiet: (l) => l.startsWith('ENGINE param '),
});
