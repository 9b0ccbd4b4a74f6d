#include "controller/PluginController.h"

#include "custom/wasm/WasmEffect.h"

#include <algorithm>
#include <exception>

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Ticks

template <typename Fn>
void PluginController::RunTickStep(const char* name, Fn&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        Log(std::string("Tick step ") + name + " failed: " + e.what());
    } catch (...) {
        Log(std::string("Tick step ") + name + " failed");
    }
}

void PluginController::RunMidiActions() {
    if (!midiLog_->ActionsPending()) return;
    // Taken at once, run in the order of the latest trigger of each kind. A pick made by
    // MIDI or the host is not sent back out as MIDI.
    const MidiActionBatch batch = midiLog_->DrainActions();
    for (std::uint64_t i = 0; i < batch.count && i < batch.entries.size(); ++i) {
        const MidiAction& action = batch.entries[i];
        switch (action.kind) {
        case 0: SetSetlistCursor(action.value); break;
        case 1: StepActiveSetlist(action.value); break;
        case 2: SelectSetlistBank(action.value); break;
        case 3:
            if (action.value >= 0) SelectSceneByIndex(static_cast<std::size_t>(action.value));
            break;
        default: break;
        }
    }
}

void PluginController::RunHostTickReports() {
    RunTickStep("automationReport", [&] {
        if (automation_->IsReportDirty()) {
            relay_->Pump();
            ReportAutomationNodeChanges();
        } else if (midiLog_->ActionsPending()) {
            relay_->Pump();
        }
    });
    RunTickStep("midiActions", [&] { RunMidiActions(); });
    RunTickStep("automationTrims", [&] { MirrorAutomationTrims(); });
}

void PluginController::OnHostTick() {
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    // Without an editor the host tick keeps the automation context current too.
    RunTickStep("automationPresetId", [&] { SyncAutomationActivePresetId(); });
    RunTickStep("automationBindings", [&] { RefreshAutomationBindings(); });
    RunHostTickReports();
    // Without an editor nothing else notices another instance's setlist change.
    RunTickStep("hostPrograms", [&] { RefreshHostProgramsIfShared(); });
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
    RunTickStep("nonFiniteOutputs", [&] { ServiceNonFiniteOutputs(); });
}

void PluginController::OnEditorTick() {
    RunTickStep("signalPathTest", [&] { signalPathTest_->FlushResult(); });
    RunTickStep("relay", [&] { relay_->Pump(); });
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunTickStep("nonFiniteOutputs", [&] { ServiceNonFiniteOutputs(); });
    RunTickStep("sharedSync", [&] { sharedSync_->Poll(uiReady_, SharedSyncState::Clock::now()); });
    // Without the controller mutex: the flush reads only what the audio thread published.
    RunTickStep("riffCaptureEvents", [&] { riffCapture_->FlushRiffCaptureEvents(); });
    RunTickStep("editorSize", [&] {
        if (!editorSizePending_) return;
        if (editorSizeSettle_) {
            editorSizeSettle_ = false;
            return;
        }
        editorSize_ = pendingEditorSize_;
        editorSizePending_ = false;
        if (!host_.IsStandalone()) MarkHostStateDirty();
    });
    RunTickStep("automationPresetId", [&] { SyncAutomationActivePresetId(); });
    RunTickStep("controllerDisplay", [&] { UpdateControllerDisplay(); });
    RunTickStep("presetDirty", [&] {
        if (uiReady_) RefreshPresetDirty();
    });
    RunTickStep("midiLearn", [&] { CompleteMidiLearn(); });
    // A preset built with a setting one of its amps could not prepare still plays; the
    // page hears what the amp plays instead.
    RunTickStep("prepareNotices", [&] {
        for (const std::string& notice : mixer_->TakePrepareNotices()) {
            Log("[Presets] " + notice);
            PostError("An amp plays at a lower oversampling", notice);
        }
    });
    // A custom effect whose guest the audio thread switched off shows why on its node now:
    // the state carries the nodes' errors.
    RunTickStep("guestStops", [&] {
        const std::uint64_t stops = WasmGuestStopCount();
        if (stops == seenGuestStops_) return;
        seenGuestStops_ = stops;
        pendingStateRefresh_ = true;
    });
    // Audio started or stopped since the page was told: its controls follow.
    RunTickStep("audioRunning", [&] {
        if (sentAudioRunning_ && *sentAudioRunning_ != (host_.GetSampleRate() > 0.0)) pendingStateBroadcast_ = true;
    });
    RunTickStep("state", [&] {
        if (pendingStateBroadcast_) {
            pendingStateBroadcast_ = false;
            pendingStateRefresh_ = false;
            relay_->MarkCacheStale();
            BroadcastFullState(true);
        } else if (pendingStateRefresh_) {
            pendingStateRefresh_ = false;
            relay_->MarkCacheStale();
            BroadcastFullState(false);
        }
    });
    RunTickStep("hostStateCache", [&] {
        if (relay_->TakeRefreshDue(std::chrono::steady_clock::now())) RefreshHostStateCache();
    });
    RunTickStep("automationBindings", [&] { RefreshAutomationBindings(); });
    RunTickStep("automationNodeChanges", [&] { ReportAutomationNodeChanges(); });
    RunTickStep("midiLog", [&] { midiLog_->BuildMidiLogMessage(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunHostTickReports();
    RunTickStep("tuner", [&] { tuner_->FlushUpdate(); });
    RunTickStep("gateLearn", [&] { gateLearn_->FlushStatus(); });
    RunTickStep("metronomeBeats", [&] { metronome_->FlushBeatEvents(uiReady_ && telemetry_->PageVisible()); });
    RunTickStep("demoPreview", [&] { demoPreview_->PollCompletion(); });
    // The position goes out every fifth tick (80 ms): often enough for a moving cursor.
    RunTickStep("practiceTool", [&] {
        if (++practiceToolTicks_ < 5) return;
        practiceToolTicks_ = 0;
        practiceTool_->PollPlaybackEnded();
    });
    // Nothing goes to a page that has not said it is ready.
    RunTickStep("telemetry", [&] {
        if (uiReady_) telemetry_->Tick();
    });
}

} // namespace tonewell
