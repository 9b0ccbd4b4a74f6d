#include "controller/PluginController.h"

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
    const MidiActionBatch batch = midiLog_->DrainActions();
    for (std::uint64_t i = 0; i < batch.count && i < batch.entries.size(); ++i) {
        const MidiAction& action = batch.entries[i];
        // Setlists and scenes join with their library; until then kind 0 moves the cursor.
        if (action.kind == 0) setlistCursor_.store(std::max(0, action.value));
    }
}

void PluginController::RunHostTickReports() {
    RunTickStep("automationReport", [&] {
        if (automationSlots_ != nullptr && automationSlots_->IsReportPending()) {
            relay_->Pump();
            automationSlots_->ReportNodeChanges();
        } else if (midiLog_->ActionsPending()) {
            relay_->Pump();
        }
    });
    RunTickStep("midiActions", [&] { RunMidiActions(); });
}

void PluginController::OnHostTick() {
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunHostTickReports();
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
}

void PluginController::OnEditorTick() {
    RunTickStep("signalPathTest", [&] { signalPathTest_->FlushResult(); });
    RunTickStep("relay", [&] { relay_->Pump(); });
    RunTickStep("housekeeping", [&] { RunMixerHousekeeping(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunTickStep("sharedSync", [&] { sharedSync_->Poll(uiReady_, SharedSyncState::Clock::now()); });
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
    RunTickStep("automationPresetId", [&] {
        if (automationSlots_ != nullptr) automationSlots_->SyncActivePresetId(activePresetId_);
    });
    RunTickStep("controllerDisplay", [&] { UpdateControllerDisplay(); });
    RunTickStep("presetDirty", [&] {
        if (uiReady_) RefreshPresetDirty();
    });
    RunTickStep("midiLearn", [&] {
        if (automationSlots_ == nullptr || !automationSlots_->IsMidiLearnArmed()) return;
        std::optional<MidiLearnCapture> capture;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            capture = automationSlots_->TakeMidiLearnCapture();
        }
        if (!capture) return;
        automationDocument_ = automationSlots_->SerializeDocument();
        documents_->SaveUIStorageDocument("automation.json", automationDocument_);
        SendToUI(ToCompactJson(json{{"type", "midiLearnCapture"},
                                    {"slotId", capture->slotId},
                                    {"eventType", capture->eventType},
                                    {"channel", capture->channel},
                                    {"controller", capture->controller}}));
        SendToUI(ToCompactJson(json{{"type", "automation"}, {"automation", automationDocument_}}));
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
    RunTickStep("automationBindings", [&] {
        if (automationSlots_ != nullptr) automationSlots_->RefreshBindings();
    });
    RunTickStep("automationNodeChanges", [&] {
        if (automationSlots_ != nullptr) automationSlots_->ReportNodeChanges();
    });
    RunTickStep("midiLog", [&] { midiLog_->BuildMidiLogMessage(); });
    RunTickStep("graphRebuilds", [&] { RunPendingGraphRebuilds(); });
    RunHostTickReports();
    // Nothing goes to a page that has not said it is ready.
    RunTickStep("telemetry", [&] {
        if (uiReady_) telemetry_->Tick();
    });
}

} // namespace tonewell
