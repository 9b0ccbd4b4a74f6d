// The standalone program's audio and MIDI device panel in headless Chromium against the
// program's own device settings (on a device type without hardware) behind the page bridge:
// the panel shows the open devices, warns of a microphone feeding the speakers, and each
// choice (input, output, channels, sample rate, buffer, input mute, MIDI input and output)
// reaches the device manager, as the harness reports it; a failed request shows its reason; a
// driver that finds no device says what to do.

import assert from 'node:assert/strict';
import { TIMEOUT, startHarness, runScenario, openScenarioPage, screenshot, controlsStayInside
} from './e2e-harness.mjs';

const h = startHarness('audio-devices');
const { lines, harnessLine } = h;

let pageErrors = [];
await runScenario(h, async (browser) => {
  const opened = await openScenarioPage(h, browser, { viewport: { width: 1280, height: 1200 } });
  const { page } = opened;
  pageErrors = opened.pageErrors;
  const panel = page.locator('#audio-panel');
  await panel.waitFor({ state: 'visible', timeout: TIMEOUT });
  const selected = (id) => page.locator(`#${id}`).evaluate((s) => s.selectedOptions[0]?.textContent ?? '');
  const shows = (id, text) => page.waitForFunction(([i, t]) => document.getElementById(i)?.selectedOptions[0]?.textContent === t,
    [id, text], { timeout: TIMEOUT }).catch(async (e) => {
    throw new Error(`${id}: wanted "${text}", shows "${await selected(id)}" (${e.message})`);
  });

  // 1. What is open when the program starts: the first devices of the driver, a microphone
  // into speakers, so the input starts muted.
  await shows('audio-driver', 'Fake Audio');
  await shows('audio-input-device', 'Microphone Array (Realtek)');
  await shows('audio-output-device', 'Speakers (Realtek)');
  await page.waitForFunction(() => document.getElementById('audio-input-muted').checked, null, { timeout: TIMEOUT });
  assert.ok(await page.locator('#audio-feedback').isHidden());

  // 2. Unmuted, the panel warns of the feedback; muted again, the warning goes.
  let m = lines.length;
  await page.locator('#audio-input-muted').uncheck();
  await harnessLine('input on', (l) => l.startsWith('DEVICE ') && l.includes(' muted=0 '), m);
  await page.locator('#audio-feedback').waitFor({ state: 'visible', timeout: TIMEOUT });
  await screenshot(page, '50-audio-devices.png');
  m = lines.length;
  await page.locator('#audio-input-muted').check();
  await harnessLine('input muted', (l) => l.startsWith('DEVICE ') && l.includes(' muted=1 '), m);
  await page.locator('#audio-feedback').waitFor({ state: 'hidden', timeout: TIMEOUT });

  // 3. The interface for both: its channels become the input and output channels.
  m = lines.length;
  await page.locator('#audio-input-device').selectOption('USB Interface');
  await harnessLine('interface input', (l) => l.startsWith('DEVICE ') && l.includes(' in=USB Interface/'), m);
  await shows('audio-input-channels', 'In1 + In2');
  m = lines.length;
  await page.locator('#audio-output-device').selectOption('USB Interface');
  await harnessLine('interface output', (l) => l.startsWith('DEVICE ') && l.includes(' out=USB Interface/'), m);
  await shows('audio-output-channels', 'In1 + In2');

  // 4. Sample rate and buffer; the status line gives the latency they make.
  m = lines.length;
  await page.locator('#audio-sample-rate').selectOption('48000');
  await harnessLine('48 kHz', (l) => l.startsWith('DEVICE ') && l.includes(' rate=48000 '), m);
  m = lines.length;
  await page.locator('#audio-buffer-size').selectOption('128');
  await harnessLine('128 samples', (l) => l.startsWith('DEVICE ') && l.includes(' buffer=128 '), m);
  await page.waitForFunction(() => /^48000 Hz · 128 samples · about \d+\.\d ms in and out$/
    .test(document.getElementById('audio-status').textContent), null, { timeout: TIMEOUT });

  // 5. MIDI: the foot controller in, the rack synth out.
  assert.deepEqual(await page.locator('#audio-midi-inputs label').allTextContents(), [' Foot Controller', ' Keyboard']);
  m = lines.length;
  await page.locator('#audio-midi-inputs input[data-midi-input="midi-in-foot"]').check();
  await harnessLine('foot controller on', (l) => l.startsWith('DEVICE ') && l.includes(' midiIn=midi-in-foot '), m);
  m = lines.length;
  await page.locator('#audio-midi-output').selectOption('midi-out-rack');
  await harnessLine('rack synth out', (l) => l.startsWith('DEVICE ') && l.endsWith(' midiOut=midi-out-rack'), m);

  // 6. The levels stream while the panel is shown (this device counts three dropouts).
  await page.waitForFunction(() => document.getElementById('audio-xruns').textContent === ' · 3 dropouts', null,
    { timeout: TIMEOUT });

  // 7. A request the device settings refuse shows their reason: channels a page that had
  // not seen the device change would still offer.
  await page.evaluate(() => window.IPlugSendMsg({ type: 'audioDevice', action: 'setInputChannels', group: 7 }));
  await page.locator('#audio-error').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await page.locator('#audio-error').textContent(), 'Those channels no longer exist.');
  await controlsStayInside(page, ['audio-panel']);
  await screenshot(page, '51-audio-devices-chosen.png');

  // 8. A new page shows what the device manager holds.
  await page.close();
  const again = await opened.openPage();
  await again.locator('#audio-panel').waitFor({ state: 'visible', timeout: TIMEOUT });
  await again.waitForFunction(() => document.getElementById('audio-output-device').value === 'USB Interface' &&
    document.getElementById('audio-buffer-size').value === '128', null, { timeout: TIMEOUT });

  // 9. "None" in a channel list switches every channel of that side off, in the device and in
  // the state the page is answered with; the pair chosen again brings them back.
  await again.evaluate(() => {
    window.__deviceStates = [];
    const original = window.IPlugReceiveData;
    window.IPlugReceiveData = (t) => {
      const message = JSON.parse(t);
      if (message.type === 'audioDeviceState') window.__deviceStates.push(message);
      original(t);
    };
  });
  for (const { list, side, member, off, on } of [
    { list: 'audio-input-channels', side: 'input', member: 'inputChannels', off: ' in=USB Interface/0 out=', on: ' in=USB Interface/11 out=' },
    { list: 'audio-output-channels', side: 'output', member: 'outputChannels', off: ' out=USB Interface/0 rate=', on: ' out=USB Interface/11 rate=' },
  ]) {
    m = lines.length;
    const answers = await again.evaluate(() => window.__deviceStates.length);
    await again.locator(`#${list}`).selectOption({ label: 'None' });
    await harnessLine(`${side} channels off`, (l) => l.startsWith('DEVICE ') && l.includes(off), m);
    const answer = await (await again.waitForFunction(([from, key]) => window.__deviceStates.slice(from)
      .find((s) => s.state[key].length > 0 && s.state[key].every((g) => !g.active)), [answers, member],
    { timeout: TIMEOUT })).jsonValue();
    assert.equal(answer.error, '', `${side} channels off: the device settings refused it`);
    assert.equal(answer.state.deviceOpen, true, `${side} channels off: the other side keeps the device open`);
    assert.equal(await again.locator(`#${list}`).evaluate((s) => s.selectedOptions[0]?.textContent), 'None');
    m = lines.length;
    await again.locator(`#${list}`).selectOption({ label: 'In1 + In2' });
    await harnessLine(`${side} channels back`, (l) => l.startsWith('DEVICE ') && l.includes(on), m);
  }

  // 10. A driver that finds no device: the lists say so, and the panel says what to do
  // rather than offering a choice of none.
  m = lines.length;
  await again.getByRole('combobox', { name: 'Driver' }).selectOption('Unplugged Audio');
  await harnessLine('the unplugged driver', (l) => l.startsWith('DEVICE type=Unplugged Audio '), m);
  await again.waitForFunction(() => document.getElementById('audio-status').textContent ===
    'Unplugged Audio found no audio devices: connect your interface or switch it on, then press Rescan devices, ' +
    'or choose another driver.', null, { timeout: TIMEOUT });
  assert.equal(await again.getByRole('combobox', { name: 'Input', exact: true }).evaluate((s) => [...s.options].map((o) => o.textContent).join('|')),
    'No input found');
  assert.equal(await again.getByRole('combobox', { name: 'Output', exact: true }).evaluate((s) => [...s.options].map((o) => o.textContent).join('|')),
    'No output found');
  await again.getByRole('button', { name: 'Rescan devices' }).waitFor({ timeout: TIMEOUT });
  await screenshot(again, '52-audio-no-device-found.png');

  // 11. Reopen device with nothing to open: the refusal says why, in the words of the state
  // that came with it; back on the first driver the device opens again and the words go.
  m = lines.length;
  await again.getByRole('button', { name: 'Reopen device' }).click();
  await harnessLine('the reopen asked', (l) => l === 'PAGE audioDevice', m);
  await again.locator('#audio-error').waitFor({ state: 'visible', timeout: TIMEOUT });
  assert.equal(await again.locator('#audio-error').textContent(), "Couldn't reopen the audio device. Unplugged Audio finds no audio " +
    'device: connect your interface or switch it on, then press Rescan devices.');
  await screenshot(again, '53-audio-reopen-refused.png');
  m = lines.length;
  await again.getByRole('combobox', { name: 'Driver' }).selectOption('Fake Audio');
  await harnessLine('the first driver again', (l) => l.startsWith('DEVICE type=Fake Audio '), m);
  await again.getByRole('button', { name: 'Reopen device' }).click();
  await again.locator('#audio-error').waitFor({ state: 'hidden', timeout: TIMEOUT });

  assert.deepEqual(pageErrors, [], 'the page raised script errors');
  console.log('PASS: audio devices');
}, { onFailure: () => console.error('page errors:', pageErrors) });
