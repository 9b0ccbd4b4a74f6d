/*
 * Keeps the settings document and the running engine in step. A settings request writes its value
 * into the document first, then runs the apply method for that key, which reads the document back,
 * and saves last, so corrections are saved too. ApplyAllAppSettings runs these methods in a fixed
 * order for a whole document. Where an apply method returns a bool, it tells whether values in the
 * document had to be corrected. Changes that running presets cannot take over in place go through
 * RebuildActivePresets, which builds new instances and swaps them in.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

#include "controller/AppSettingsTable.h"
#include "controller/ControllerHelpers.h"
#include "engine/dsp/DspLevels.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"
#include "custom/wasm/WasmEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/neural/amp/NamEffectBlocks.h"
#include "effects/neural/models/NamModelCache.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Settings requests

void PluginController::HandleSetSetting(const json& message) {
    const std::string key = StringMember(message, "key");
    // A message without a value is ignored, which differs from one whose value is null: null
    // removes the key further down.
    if (key.empty() || !message.contains("value")) return;
    const json& value = message["value"];
    if (!IsSettingKeyText(key)) {
        Log("Refused setting with an unusable key");
        return;
    }
    // Sensitive keys leave here before the plain document is touched, so their values go to the
    // secret store and not into the settings document. The log line names the key, not the value.
    if (AppSettingsStore::IsSensitiveSettingKey(key)) {
        if (!settings_->SetSecret(key, value)) Log("Could not store the private setting " + key);
        return;
    }
    if (IsIdentifierSettingKey(key) && !IsSafeIdentifierValue(value)) {
        Log("Refused setting " + key + ": the value is not a plain id");
        return;
    }
    json& settings = settings_->Document();
    if (!settings.is_object()) settings = json::object();
    // Removing the key puts its readers back on their defaults: with audio.nam.fusedEngine gone,
    // for example, ApplyFusedEngineSetting reads true.
    if (value.is_null())
        settings.erase(key);
    else
        settings[key] = value;
    // The document must already hold the new value here, because the apply methods take no
    // argument and read it from there. The two interfaceCalibration keys are obsolete, and
    // ApplyUserInputCalibration erases them again.
    if (IsOneOf(key, {"audio.userInputCalibration.profiles", "audio.userInputCalibration.activeProfileId",
                      "audio.interfaceCalibration.enabled", "audio.interfaceCalibration.referenceDbu"})) {
        ApplyUserInputCalibration();
    } else if (IsOneOf(key, {"audio.dsp.nominalOperatingLevelDbfs", "audio.dsp.outputProtectionCeilingDbfs",
                             "audio.dsp.outputLimiterEnabled"})) {
        ApplyOutputLevelSettings();
        pendingStateBroadcast_ = true;
    } else if (key == "audio.presetSwitch.tailBars") {
        ApplyPresetSwitchTailSetting();
    } else if (IsOneOf(key, {"audio.processing.multiCore.standalone", "audio.processing.multiCore.plugin"})) {
        ApplyMultiCoreSetting();
    } else if (key == "audio.nam.fusedEngine") {
        ApplyFusedEngineSetting();
    } else if (IsOneOf(key, {"features.customEffects.enabled", "ui.advancedOptionsEnabled"})) {
        ApplyFeatureFlags();
    } else if (key == "audio.dsp.monoOutputUnity") {
        ApplyMonoOutputUnitySetting();
        pendingStateBroadcast_ = true;
    } else if (AppSettingsStore::IsNamQualitySettingKey(key)) {
        ApplyNamQualitySettings();
    } else if (IsOneOf(key, {"audio.nam.interfaceCalibrationLevelDbu", "audio.nam.autoInputCalibration"})) {
        ApplyNamCalibrationSettings();
    } else if (FindAppSettingRange(key) != nullptr) {
        // Keys that have a range but no apply method of their own still get the cleaning pass
        // before the save.
        CleanAppSettings(settings);
    }
    SaveAppSettings();
}

void PluginController::HandleGetSecretSetting(const json& message) {
    const std::string key = StringMember(message, "key");
    const std::string requestId = StringMember(message, "requestId");
    json reply = {{"type", "secretSetting"}, {"key", key}, {"requestId", requestId}};
    // A key that is not sensitive is answered with an empty value, so plain settings are not
    // readable this way. The reply goes out in both cases, with the requestId the page matches it
    // by.
    reply["value"] = AppSettingsStore::IsSensitiveSettingKey(key) ? settings_->GetSecret(key) : std::string();
    SendToUI(ToCompactJson(reply));
}

// Merges patch into target member by member: null deletes, objects merge, and anything else,
// arrays included, replaces the old value whole. Patching {"a":1,"b":{"c":2}} with
// {"a":null,"b":{"d":3}} gives {"b":{"c":2,"d":3}}.
void PluginController::JsonMergePatch(json& target, const json& patch) {
    if (!patch.is_object()) {
        target = patch;
        return;
    }
    if (!target.is_object()) target = json::object();
    for (auto it = patch.begin(); it != patch.end(); ++it) {
        // For a new key, target[key] creates a null that the recursive call fills. Going through
        // the call even then keeps nulls inside a new object from being stored, since each one is
        // an erase.
        if (it.value().is_null())
            target.erase(it.key());
        else
            JsonMergePatch(target[it.key()], it.value());
    }
}

namespace {

// Swaps in the replacement but keeps the old "native" member when the replacement has none, so a
// page that sends its settings without that part does not wipe it. A "native" in the replacement
// wins. The old one is copied first because the assignment destroys it.
void ReplaceKeepingNative(json& document, const json& replacement) {
    std::optional<json> native;
    if (document.is_object() && document.contains("native")) native = document["native"];
    document = replacement;
    if (native && !document.contains("native")) document["native"] = *native;
}

} // namespace

void PluginController::HandleUiSettingsChanged(const json& message) {
    json& settings = settings_->Document();
    if (!settings.is_object()) settings = json::object();
    auto patch = message.find("patch");
    auto whole = message.find("settings");
    // A patch takes precedence over a whole object when both are present. A patch can delete
    // "native" with a null, whereas a whole object that merely leaves it out cannot.
    if (patch != message.end() && patch->is_object()) {
        if (!uiSettings_.is_object()) uiSettings_ = json::object();
        JsonMergePatch(uiSettings_, *patch);
        settings["uiSettings"] = uiSettings_;
    } else if (whole != message.end() && whole->is_object()) {
        ReplaceKeepingNative(uiSettings_, *whole);
        settings["uiSettings"] = uiSettings_;
        // Zoom and bounds are also kept under their own keys, which ApplyUiWindowSettings falls
        // back on when the document has no uiSettings object.
        if (uiSettings_.contains("zoom")) settings["uiZoom"] = uiSettings_["zoom"];
        if (uiSettings_.contains("bounds")) settings["uiBounds"] = uiSettings_["bounds"];
    } else {
        // The short form writes to the settings document alone; uiSettings_ stays as it was.
        if (message.contains("zoom")) settings["uiZoom"] = message["zoom"];
        if (message.contains("theme")) settings["theme"] = message["theme"];
    }
    SaveAppSettings();
    MarkHostStateDirty();
}

// The view state belongs to the host state only: it is marked dirty there, and the app settings
// are not saved. A message with neither form changes nothing and marks nothing.
void PluginController::HandleUiViewStateChanged(const json& message) {
    auto patch = message.find("patch");
    auto whole = message.find("viewState");
    if (patch != message.end() && patch->is_object()) {
        if (!uiViewState_.is_object()) uiViewState_ = json::object();
        JsonMergePatch(uiViewState_, *patch);
    } else if (whole != message.end() && whole->is_object()) {
        ReplaceKeepingNative(uiViewState_, *whole);
    } else {
        return;
    }
    MarkHostStateDirty();
}


// ---------------------------------------------------------------------------------------
// Settings

void PluginController::LoadAppSettings() { settings_->Load(); }

void PluginController::SaveAppSettings() {
    // The store holds its own copy of this flag, so it is brought up to date right before every
    // save.
    settings_->restoringHostState = restoringHostState_;
    settings_->Save();
}

bool PluginController::ReloadAppSettings() { return settings_->Reload(); }

namespace {

// Stores value into the process-wide level; true when it moved.
bool ExchangeLevel(std::atomic<double>& level, double value) {
    // The exchange compares and stores in one step, so when two controllers of the process set the
    // same new level, only one of them sees it move.
    return level.exchange(value, std::memory_order_acq_rel) != value;
}

// The type strings of the neural model types (those whose resource is a model), each
// type's older UUIDs before its own: nodes stored under any of them take the quality settings.
std::vector<std::string> NamQualityTypes() {
    std::vector<std::string> types;
    for (const EffectTypeDescriptor& d : EffectRegistry::Instance().ListDescriptors()) {
        if (d.resourceType != "nam") continue;
        // Only ids with a hyphen count as UUIDs here; other type ids are passed over.
        for (const std::string& id : d.typeIds)
            if (id.find('-') != std::string::npos) types.push_back(id);
        types.push_back(d.uuid);
    }
    return types;
}

} // namespace

constexpr const char* kOutputLimiterSetting = "audio.dsp.outputLimiterEnabled";

// The limiter's switch is the app setting. The mixer's atomic is its copy for the audio
// thread and the chain records carry it only for the documents they are written to; this is
// the one place any of them changes.
void PluginController::SetOutputLimiterEnabled(bool on) {
    json& s = settings_->Document();
    if (!s.is_object()) s = json::object();
    auto stored = s.find(kOutputLimiterSetting);
    // A missing or non-boolean entry counts as a change even when on is false, so the document
    // gets a proper value that is then saved.
    const bool changed = stored == s.end() || !stored->is_boolean() || stored->get<bool>() != on;
    s[kOutputLimiterSetting] = on;
    // The copies are refreshed even when the setting did not change, as the mixer or the chain may
    // still hold another value. Only the broadcast and the save below depend on a change.
    mixer_->outputProtection.store(on);
    globalChain_.limiterEnabled = on;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mixer_->globalChain.chain.limiterEnabled = on;
    }
    if (!changed) return;
    pendingStateBroadcast_ = true;
    SaveAppSettings();
}

bool PluginController::OutputLimiterEnabled() const {
    return ReadBoolSetting(settings_->Document(), kOutputLimiterSetting, false);
}

bool PluginController::ApplyOutputLevelSettings() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    const double nominal = ReadCleanNumberSetting(s, "audio.dsp.nominalOperatingLevelDbfs");
    const double ceiling = ReadCleanNumberSetting(s, "audio.dsp.outputProtectionCeilingDbfs");
    // Both levels are shared by the whole process. The generations move only when a level did, so
    // applying the same settings again gives the amp nodes no reason to calibrate anew; if both
    // levels move, each counter rises by two.
    for (auto [level, value] : {std::pair{&DspLevels::NominalOperatingLevelDbfs(), nominal},
                                std::pair{&DspLevels::OutputProtectionCeilingDbfs(), ceiling}}) {
        if (!ExchangeLevel(*level, value)) continue;
        DspLevels::Generation().fetch_add(1);
        // The neural amp nodes keep their own copy of the generation they calibrated for.
        OutputLevelSettingsGeneration.fetch_add(1);
    }
    SetOutputLimiterEnabled(ReadBoolSetting(s, "audio.dsp.outputLimiterEnabled", false));
    // Once a plug-in instance has taken its mono setting, this leaves it alone; see
    // ApplyMonoOutputUnitySetting.
    if (!monoUnityTaken_.load()) mixer_->monoOutputUnity.store(ReadBoolSetting(s, "audio.dsp.monoOutputUnity", false));
    return changed;
}

bool PluginController::ApplyPresetSwitchTailSetting() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    ComputePresetSwitchTail();
    return changed;
}

// The setting counts bars, so the seconds are right only for the bar length at the time of the
// call: 2 bars of 2.0 s each give a tail of 4.0 s, and a new tempo needs a new call.
double PluginController::ComputePresetSwitchTail() {
    const double bars = ReadCleanNumberSetting(settings_->Document(), "audio.presetSwitch.tailBars");
    const double tail = bars * metronome_->BarDurationSeconds();
    mixer_->SetSwitchTailSeconds(tail);
    return tail;
}

void PluginController::ApplyMultiCoreSetting() {
    const bool standalone = host_.IsStandalone();
    // Standalone and plug-in have separate keys and opposite defaults: with nothing stored,
    // multi-core is on in the standalone app and off in a plug-in.
    const bool on = ReadBoolSetting(settings_->Document(),
                                    standalone ? "audio.processing.multiCore.standalone"
                                               : "audio.processing.multiCore.plugin",
                                    standalone);
    mixer_->SetMultiCoreEnabled(on);
}

void PluginController::ApplyFusedEngineSetting() {
    NamModelCache::SetFusedEngineSetting(ReadBoolSetting(settings_->Document(), "audio.nam.fusedEngine", true));
    // The engine in force is asked for after the setting is made, as it need not equal the
    // setting. Presets are rebuilt only when the effective state differs from the last one seen,
    // which spares running sound a needless swap.
    const bool effective = NamModelCache::IsFusedEngineEnabled();
    if (effective == fusedEngineEffective_) return;
    fusedEngineEffective_ = effective;
    RebuildActivePresets();
}

void PluginController::ApplyFeatureFlags() {
    const json& s = settings_->Document();
    bool enabled = false;
    auto custom = s.find("features.customEffects.enabled");
    auto advanced = s.find("ui.advancedOptionsEnabled");
    // The feature's own key decides whenever it is a boolean; the advanced options switch counts
    // only without it. A stored false therefore keeps custom effects off even when advanced
    // options are on.
    if (custom != s.end() && custom->is_boolean()) enabled = custom->get<bool>();
    else if (advanced != s.end() && advanced->is_boolean()) enabled = advanced->get<bool>();
    // The process-wide switch every module load consults; set before the early return,
    // since another controller of the process may have left it the other way.
    SetCustomEffectsEnabled(enabled);
    if (enabled == customEffectsEnabled_) return;
    customEffectsEnabled_ = enabled;
    // Nodes whose module was chosen while the switch was off show its parameters now,
    // not after their next edit. The refresh leaves them alone while it is off.
    if (enabled && workingCopy_) {
        // Every scene holds its own copy of the nodes, so refreshing the main graph alone would
        // leave the old parameters to come back with a scene change.
        for (GraphNode& node : workingCopy_->graph.nodes) RefreshCustomEffectNode(node);
        for (PresetScene& scene : workingCopy_->scenes)
            for (GraphNode& node : scene.graph.nodes) RefreshCustomEffectNode(node);
        RefreshWorkingCopyJson();
        pendingStateBroadcast_ = true;
    }
    RebuildActivePresets();
}

// The standalone app follows every change of this setting. A plug-in instance takes it once and
// then ignores later calls, so changing the app setting does not alter the output of an instance
// that already has its value.
void PluginController::ApplyMonoOutputUnitySetting() {
    const bool standalone = host_.IsStandalone();
    if (!standalone && monoUnityTaken_.load()) return;
    mixer_->monoOutputUnity.store(ReadBoolSetting(settings_->Document(), "audio.dsp.monoOutputUnity", false));
    if (!standalone) monoUnityTaken_.store(true);
}

void PluginController::ApplyInputChannelSettings() {
    if (!host_.IsStandalone()) return;
    const InputChannelMode mode = ReadInputChannelMode(settings_->Document());
    // The three values change under one lock, so no audio block runs with a mix of the old and new
    // input mode.
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetMonoMode(mode.monoMode);
    mixer_->SetInputChannel(mode.inputChannel);
    mixer_->SetDualMono(mode.dualMono);
}

void PluginController::StoreInputChannelSettings() {
    if (!host_.IsStandalone()) return;
    json& s = settings_->Document();
    {
        // Here the mixer is the source and the document the copy, the reverse of
        // ApplyInputChannelSettings. The lock ends before the save, so the audio thread does not
        // wait for the store.
        std::lock_guard<std::mutex> lock(mutex_);
        s["inputChannel.monoMode"] = mixer_->monoMode;
        s["inputChannel.mono"] = mixer_->inputChannel;
        s["inputChannel.dualMono"] = mixer_->dualMono;
    }
    SaveAppSettings();
}

void PluginController::ApplyGlobalFxSettings() {
    if (!host_.IsStandalone()) return;
    const json& s = settings_->Document();
    auto fx = s.find("globalFx.settings");
    if (fx == s.end() || !fx->is_object()) return;
    // The chain is read into a local first. If the stored object cannot be read, the exception
    // skips SetGlobalChain and the chain in force stays.
    try {
        GlobalSignalChain chain;
        ReadGlobalChainJson(*fx, chain);
        chain.inputGain = ClampChainGainDb(chain.inputGain);
        chain.outputGain = ClampChainGainDb(chain.outputGain);
        {
            // The input mode comes from the mixer, not from the stored effects, because the
            // inputChannel settings own it. ApplyInputChannelSettings must therefore run before
            // this method, or the chain would carry the older mode.
            std::lock_guard<std::mutex> lock(mutex_);
            chain.monoMode = mixer_->monoMode;
            chain.inputChannel = mixer_->inputChannel;
            chain.dualMono = mixer_->dualMono;
        }
        SetGlobalChain(chain);
    } catch (const std::exception& e) {
        Log(std::string("Failed to apply global FX settings: ") + e.what());
    }
}

// The host state is marked dirty in both kinds of host, but only the standalone app also keeps the
// chain in the app settings, where ApplyGlobalFxSettings finds it at the next start.
void PluginController::StoreGlobalFxSettings() {
    MarkHostStateDirty();
    if (!host_.IsStandalone()) return;
    settings_->Document()["globalFx.settings"] = GlobalChainSettingsToJson(globalChain_);
    SaveAppSettings();
}

// The order matters: the document is cleaned, the members are read from it, and the amps are set
// from the members. The host latency comes last, since oversampling can change the delay the amps
// add.
bool PluginController::ApplyNamQualitySettings() {
    json& s = settings_->Document();
    const bool changed = CleanAppSettings(s);
    ReadNamQualitySettings();
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    if (!host_.IsStandalone()) MarkHostStateDirty();
    return changed;
}

void PluginController::ReadNamQualitySettings() {
    json& s = settings_->Document();
    namSlimmableSize_ = ReadCleanNumberSetting(s, "audio.nam.slimmableSize");
    namOversampling_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.oversampling"));
    namAntiAliasPhase_ = static_cast<int>(ReadCleanNumberSetting(s, "audio.nam.antiAliasPhase"));
    // The document holds the values in force, so a saved host state restores to itself.
    auto store = [&](const char* key, const json& value) {
        // Numbers are compared as doubles, so a stored 2.0 and a member of 2 are equal and the
        // entry keeps its form. A missing entry or one that is not a number is replaced.
        auto it = s.find(key);
        if (it == s.end() || !it->is_number() || it->get<double>() != value.get<double>()) s[key] = value;
    };
    store("audio.nam.slimmableSize", namSlimmableSize_);
    store("audio.nam.oversampling", namOversampling_);
    store("audio.nam.antiAliasPhase", namAntiAliasPhase_);
}

void PluginController::ApplySettingsToNamEffects() {
    char size[64];
    // Configuration values travel as text; %f gives six decimals, so 0.5 is sent as "0.500000".
    std::snprintf(size, sizeof size, "%f", namSlimmableSize_);
    const std::string oversampling = std::to_string(namOversampling_);
    const std::string phase = std::to_string(namAntiAliasPhase_);
    std::string refusal;
    const std::vector<std::string> namTypes = NamQualityTypes();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& type : namTypes) {
            mixer_->SetTypeConfig(type, "slimmableSize", size);
            std::string r = mixer_->SetTypeConfig(type, "oversampling", oversampling);
            // Only the first refusal is kept, but the loop goes on so that the remaining types
            // still get their settings.
            if (refusal.empty()) refusal = std::move(r);
            r = mixer_->SetTypeConfig(type, "antiAliasPhase", phase);
            if (refusal.empty()) refusal = std::move(r);
        }
    }
    // An amp whose model cannot run at the factor keeps the one it had; the setting stays
    // for the amps that can.
    if (refusal.empty()) {
        namRefusalReported_.clear();
        return;
    }
    // The factor and phase are part of the remembered text, such as "4/1: reason". Applying the
    // same settings again stays quiet, a refusal at another factor is reported, and a round
    // without refusals clears the memory.
    std::string reported = oversampling + "/" + phase + ": " + refusal;
    if (reported == namRefusalReported_) return;
    namRefusalReported_ = std::move(reported);
    Log("[Settings] an amp kept its oversampling: " + refusal);
    PostError("An amp keeps the oversampling it had", refusal);
}

// Works in the opposite direction to ReadNamQualitySettings: the plug-in instance's own values
// overwrite those in the document, then go to the amps. It does nothing in the standalone app.
void PluginController::StoreInstanceNamSettings() {
    if (host_.IsStandalone()) return;
    json& s = settings_->Document();
    s["audio.nam.slimmableSize"] = namSlimmableSize_;
    s["audio.nam.oversampling"] = namOversampling_;
    s["audio.nam.antiAliasPhase"] = namAntiAliasPhase_;
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    s["uiSettings"] = uiSettings_;
}

void PluginController::ApplyNamCalibrationSettings() {
    const json& s = settings_->Document();
    // With automatic calibration off, the level is empty rather than 0, because 0 dBu is a usable
    // level. ApplyInputCalibrationToNode turns an empty level into a switched-off calibration.
    if (ReadBoolSetting(s, "audio.nam.autoInputCalibration", true))
        namCalibrationLevelDbu_ = ReadCleanNumberSetting(s, "audio.nam.interfaceCalibrationLevelDbu");
    else
        namCalibrationLevelDbu_.reset();
    // Every slot's neural amp nodes, as they run: the live executors are what the
    // working copy and the cached documents were built into.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& instance : mixer_->instanceList.instances)
        if (instance->IsLive()) PushInputCalibrationToExecutor(instance->executor);
}

bool PluginController::ApplyUserInputCalibration() {
    json& s = settings_->Document();
    bool changed = false;
    for (const char* obsolete : {"audio.interfaceCalibration.enabled", "audio.interfaceCalibration.referenceDbu"})
        if (s.erase(obsolete) > 0) changed = true;
    std::string activeId;
    if (auto it = s.find("audio.userInputCalibration.activeProfileId"); it != s.end()) {
        if (it->is_string()) {
            activeId = it->get<std::string>();
        } else if (!it->is_null()) {
            *it = nullptr;
            changed = true;
        }
    }
    // This points into the settings document, so the profiles array must stay untouched until the
    // gain has been read from it.
    const json* profile = nullptr;
    if (auto it = s.find("audio.userInputCalibration.profiles"); it != s.end()) {
        if (it->is_array()) {
            for (const json& p : *it) {
                auto id = p.is_object() ? p.find("id") : p.end();
                if (p.is_object() && id != p.end() && id->is_string() && !activeId.empty() &&
                    id->get<std::string>() == activeId) {
                    profile = &p;
                    break;
                }
            }
        } else if (!it->is_null()) {
            *it = json::array();
            changed = true;
        }
    }
    double gain = 0.0;
    if (profile != nullptr) {
        auto number = [&](const char* key) -> std::optional<double> {
            auto it = profile->find(key);
            return it != profile->end() && it->is_number() ? std::optional<double>(it->get<double>()) : std::nullopt;
        };
        // A stored gain wins over one worked out from the peaks. Without it, a target of -12 dBFS
        // and a captured peak of -18 dBFS give +6 dB; if either peak is missing too, the gain
        // stays 0.
        if (auto g = number("gainDb")) gain = *g;
        else if (auto target = number("targetPeakDbfs"), captured = number("capturedPeakDbfs"); target && captured)
            gain = *target - *captured;
    } else if (!activeId.empty()) {
        // The active id matches no stored profile, so the selection is cleared and the input runs
        // at 0 dB.
        s["audio.userInputCalibration.activeProfileId"] = nullptr;
        changed = true;
    }
    {
        // The audio thread reads the gain; it changes under the mutex like every block input.
        std::lock_guard<std::mutex> lock(mutex_);
        // During training the gain is held at 0 dB so that the measured peak is that of the plain
        // input. The profile's gain returns with the next call after training ends.
        mixer_->SetInputCalibrationDb(userInputCalibrationTraining_ ? 0.0 : gain);
    }
    return changed;
}

// Older flat keys are used only when no uiSettings object is stored. The result replaces
// uiSettings_ completely, and is an empty object when neither form exists.
void PluginController::ApplyUiWindowSettings() {
    const json& s = settings_->Document();
    json rebuilt = json::object();
    auto ui = s.find("uiSettings");
    if (ui != s.end() && ui->is_object()) {
        rebuilt = *ui;
    } else {
        if (auto zoom = s.find("uiZoom"); zoom != s.end()) rebuilt["zoom"] = *zoom;
        if (auto bounds = s.find("uiBounds"); bounds != s.end()) rebuilt["bounds"] = *bounds;
    }
    uiSettings_ = std::move(rebuilt);
}

void PluginController::RebuildActivePresets() {
    ++presetRebuildCount_;
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        std::optional<PresetDocument> document;
        std::string captured; // the kept document's new text when the capture changed it
        // The slot being edited is rebuilt from the working copy, so unsaved edits survive; the
        // others come from their kept documents.
        const bool working = workingCopy_ && slot.presetId == activePresetId_;
        // The new instance starts its plug-in nodes from the document: it takes the states
        // the running ones have now, reported or not.
        if (working) {
            FoldHostedPluginLiveStateIntoWorkingCopy();
            document = *workingCopy_;
        } else {
            document = PresetDocumentFromJson(ActivePresetJson(slot.presetId));
            if (document && CaptureHostedPluginStates(*document, slot.presetId))
                captured = PresetDocumentToJson(*document);
        }
        // A slot whose document cannot be read, or whose new instance cannot be built below, is
        // skipped and keeps the instance it has.
        if (!document) continue;
        std::vector<PresetProblem> problems; // reported when the preset was loaded
        // Built outside the mutex; only the swap holds it.
        std::unique_ptr<PresetInstance> instance = TryBuildPresetInstance(
            *document, slot.presetId, slot.name, problems, "Cannot rebuild preset '" + slot.presetId + "'");
        if (!instance) continue;
        MakeEngineSwitch(PresetSwitch::Kind::Swap, std::move(instance), slot.presetId);
        // Now, not after the loop: the next slot's build can outlast this one's fade.
        mixer_->CompleteInstanceHandOvers();
        // The captured text is stored only after the swap, so a failed build leaves the kept
        // document unchanged.
        if (!captured.empty()) activePresetDocuments_[slot.presetId] = std::move(captured);
        if (working) pendingStateBroadcast_ = true;
    }
    RunMixerHousekeeping();
    // The global chain has graphs of its own, so it is set again with its own value once the
    // presets are done.
    SetGlobalChain(globalChain_);
}

// The instances go under the lock and the kept documents after it, so no document stays behind for
// a slot that is gone.
void PluginController::ClearMixerInstances() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& id : mixer_->GetActivePresetIds()) mixer_->RemoveInstance(id);
    }
    activePresetDocuments_.clear();
}

bool PluginController::ApplyAllAppSettings(int mode) {
    json& s = settings_->Document();
    if (!s.is_object()) s = json::object();
    // Mode 2 means something only in a plug-in; the standalone app takes the ordinary path for
    // every mode.
    const bool instanceMode = mode == 2 && !host_.IsStandalone();
    bool changed = CleanAppSettings(s);
    // The call stands left of || on purpose: with changed first, a value already true would skip
    // the call and the setting would not be applied.
    changed = ApplyOutputLevelSettings() || changed;
    changed = ApplyPresetSwitchTailSetting() || changed;
    ApplyMultiCoreSetting();
    ApplyFusedEngineSetting();
    ApplyFeatureFlags();
    ApplyMonoOutputUnitySetting();
    // The input channel goes before the global effects, which copy the input mode from the mixer.
    ApplyInputChannelSettings();
    ApplyGlobalFxSettings();
    // In this mode the instance's own quality values and UI settings win over the document. It
    // returns before ReadNamQualitySettings and ApplyUiWindowSettings, which would load the
    // document's values over them.
    if (instanceMode) {
        StoreInstanceNamSettings();
        ApplyNamCalibrationSettings();
        changed = ApplyUserInputCalibration() || changed;
        return changed;
    }
    ReadNamQualitySettings();
    ApplySettingsToNamEffects();
    UpdateHostLatency();
    if (!host_.IsStandalone()) MarkHostStateDirty();
    ApplyNamCalibrationSettings();
    changed = ApplyUserInputCalibration() || changed;
    ApplyUiWindowSettings();
    return changed;
}

} // namespace tonewell
