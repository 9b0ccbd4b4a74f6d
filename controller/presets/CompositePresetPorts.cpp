// Fills the Multi-Rig requests' ports: the store, the mixer's slots and mix gain, and
// the mixer operations one at a time, each taking the mutex itself; the state broadcast,
// the clock that stamps a saved rig, and the page.

#include "controller/PluginController.h"

#include "controller/presets/CompositePresetRequests.h"

namespace tonewell {

void PluginController::FillCompositePresetPorts(CompositePresetRequestContext& c) {
    c.store = [this]() -> storage::JsonStore& { return GetJsonStore(); };
    c.mixerSlots = [this] { return GetMixerSlotStates(); };
    c.mixGainDb = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return mixer_->mixGainDb;
    };
    c.activePresetIds = [this] { return GetActivePresetIds(); };
    c.removePreset = [this](const std::string& id) { RemoveActivePreset(id); };
    c.resolvePresetId = [this](const std::string& id) { return ResolvePresetAlias(id); };
    c.addPresetById = [this](const std::string& id, std::string& error) { return AddActivePresetById(id, &error); };
    c.setMix = [this](const std::string& id, double v) { SetPresetMix(id, v); };
    c.setPan = [this](const std::string& id, double v) { SetPresetPan(id, v); };
    c.setMute = [this](const std::string& id, bool v) { SetPresetMute(id, v); };
    c.setSolo = [this](const std::string& id, bool v) { SetPresetSolo(id, v); };
    c.setMixGainDb = [this](double db) { SetMixGain(db); };
    c.editSlotOf = [this](const std::vector<std::string>& ids) { EditSlotOfLineUp(ids); };
    c.broadcastFullState = [this] { BroadcastFullState(true); };
    c.now = [this] { return multiRigClock_ ? multiRigClock_() : std::chrono::system_clock::now(); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
}

} // namespace tonewell
