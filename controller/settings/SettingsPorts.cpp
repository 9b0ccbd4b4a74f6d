// Fills the settings requests' ports: setting and secret reads and writes, the page's
// settings and view state, its visibility and the input calibration training.

#include "controller/PluginController.h"

#include "controller/settings/SettingsRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillSettingsPorts(SettingsRequestContext& c) {
    c.setSetting = [this](const json& m) { HandleSetSetting(m); };
    c.getSecretSetting = [this](const json& m) { HandleGetSecretSetting(m); };
    c.uiSettingsChanged = [this](const json& m) { HandleUiSettingsChanged(m); };
    c.uiViewStateChanged = [this](const json& m) { HandleUiViewStateChanged(m); };
    c.setUiVisible = [this](bool visible) {
        uiVisible_ = visible;
        // A measurement cut short by a closed editor must not leave the input unscaled.
        if (!visible && userInputCalibrationTraining_) {
            userInputCalibrationTraining_ = false;
            mixer_->EndInputPeakHold();
            ApplyUserInputCalibration();
        }
        telemetry_->SetPageVisible(visible);
        // Meters and readouts nobody sees cost the audio thread for nothing.
        mixer_->SetDiagnosticsEnabled(visible);
    };
    c.setCalibrationTraining = [this](bool active) {
        userInputCalibrationTraining_ = active;
        // Training measures the raw input: the calibration gain is 0 dB meanwhile.
        ApplyUserInputCalibration();
        // The hold starts once the blocks run at 0 dB, so it holds no scaled block.
        if (active)
            mixer_->BeginInputPeakHold();
        else
            mixer_->EndInputPeakHold();
    };
}

} // namespace tonewell
