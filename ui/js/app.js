// The page: each area of the window is a module that listens for its messages and sends
// its requests (chain and scenes, presets, mixer, settings, automation, setlists, library,
// errors). The page keeps no state of its own beyond the last messages it was sent; what it
// shows came back from the native side.

import { on, send } from './messages.js';
import { $ } from './dom.js';
import { initChain } from './chain.js';
import { initComposites } from './composites.js';
import { initEffectPresets } from './effectpresets.js';
import { initErrors } from './errors.js';
import { initLibrary } from './library.js';
import { initMixer } from './mixer.js';
import { initMultiRigs } from './multirig.js';
import { initPresets } from './presets.js';
import { initPresetArchives } from './presetarchives.js';
import { initPresetLevel } from './presetlevel.js';
import { initSettings } from './settings.js';
import { initAutomation } from './automation.js';
import { initSetlists } from './setlists.js';
import { initScenes } from './scenes.js';
import { initBlends } from './blends.js';
import { initCustomEffectLibrary } from './customeffectlibrary.js';
import { initLayouts } from './layouts.js';
import { initAudioDevices } from './audiodevices.js';
import { initGlobalChain } from './globalchain.js';
import { initMeters } from './meters.js';
import { initSignalDiagnostics } from './signaldiagnostics.js';
import { initMidiNotes } from './midinotes.js';
import { initView } from './view.js';
import { initRigStatus } from './rigstatus.js';
import { initPanelKnobs } from './panelknobs.js';
import { initNodeTools } from './nodetools.js';
import { initCalibration } from './calibration.js';
import { initTuner } from './tuner.js';
import { initGateLearn } from './gatelearn.js';
import { initMetronome } from './metronome.js';
import { initResponse } from './response.js';
import { initAlignment } from './alignment.js';
import { initCabMatch } from './cabmatch.js';
import { initRiffs } from './riffs.js';
import { initDemoRender } from './demorender.js';
import { initPracticeTool } from './practicetool.js';
import { initUnsaved } from './unsaved.js';
import { initPresetPicker } from './presetpicker.js';
import { initAudioOff } from './availability.js';
import { initFileButtons } from './filebuttons.js';

// Another instance (another plug-in in the session, or the standalone program) wrote the
// shared library: asking for it makes the native side reload it and send every list again.
on('sharedSyncUpdated', () => send({ type: 'getSharedSyncState' }));
on('appInfo', (info) => {
  $('app-info').textContent = `v${info.version || '?'} · ${info.os || ''} ${info.cpu || ''}`;
});
initErrors();
initUnsaved();
initAudioOff();
initChain();
initComposites();
initEffectPresets();
initScenes();
initPresets();
initPresetPicker();
initPresetArchives();
initPresetLevel();
initMixer();
initMultiRigs();
initSettings();
initAutomation();
initSetlists();
initLibrary();
initBlends();
initCustomEffectLibrary();
initLayouts();
initAudioDevices();
initGlobalChain();
initMeters();
initSignalDiagnostics();
initMidiNotes();
initView();
initCalibration();
initTuner();
initGateLearn();
initMetronome();
initResponse();
initAlignment();
initCabMatch();
initRiffs();
initDemoRender();
initPracticeTool();
initRigStatus();
initPanelKnobs();
initNodeTools();
initFileButtons();

send({ type: 'uiReady' });
send({ type: 'getAppInfo' });
