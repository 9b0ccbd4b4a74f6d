// Fills the mixer requests' ports: adding, removing and focusing presets, each slot's
// balance, the master and mix gains, and the state broadcast.

#include "controller/PluginController.h"

#include "controller/mixer/MixerRequests.h"

namespace tonewell {

// Each port captures this controller, so the context must not be used once the controller is gone.
// The ports check nothing themselves: ids and values arrive just as the handlers pass them.
void PluginController::FillMixerPorts(MixerRequestContext& c) {
    // The port takes the error text by reference and the controller by pointer, so the pointer
    // given here is never null.
    c.addPreset = [this](const PresetDocument& d, const std::string& id, const std::string& name,
                         std::string& error) { return AddActivePreset(d, id, name, &error); };
    c.addPresetById = [this](const std::string& id, std::string& error) { return AddActivePresetById(id, &error); };
    c.removePreset = [this](const std::string& id) { RemoveActivePreset(id); };
    c.focusPreset = [this](const std::string& id) { return FocusMixerPreset(id); };
    c.setMix = [this](const std::string& id, double v) { SetPresetMix(id, v); };
    c.setPan = [this](const std::string& id, double v) { SetPresetPan(id, v); };
    c.setMute = [this](const std::string& id, bool v) { SetPresetMute(id, v); };
    c.setSolo = [this](const std::string& id, bool v) { SetPresetSolo(id, v); };
    // This gain is linear while the mix gain below is in decibels, so the two values are not
    // interchangeable.
    c.setMasterGain = [this](double gain) { SetMasterGain(gain); };
    c.setMixGainDb = [this](double db) { SetMixGain(db); };
    c.broadcastState = [this] { BroadcastFullState(false); };
    c.postError = [this](const std::string& message, const std::string& detail) { PostError(message, detail); };
}

} // namespace tonewell
