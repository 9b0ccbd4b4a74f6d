/*
 * Saves the plug-in instance to one JSON text and brings it back from such a text. A save gathers
 * settings, working preset, global chain, mixer slots and automation on the message thread, and
 * the relay keeps a cached copy of the result. A load is first checked as a whole on the caller's
 * thread, then applied on the message thread: settings first, then the working copy, then the
 * mixer slots that draw on it, then automation. In the standalone program the same text reopens
 * the last session instead. While a host call or a change is in progress, messages back to the
 * host are parked in pending flags and sent once both have ended.
 */
#include "controller/PluginController.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>

#include "controller/ControllerHelpers.h"
#include "controller/UiMessageParse.h"
#include "controller/automation/AutomationDocument.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Host state

namespace {

// Deepest nesting a host state may have; the document itself needs about a dozen levels.
constexpr std::size_t kMaxHostStateDepth = 256;

// Why a host state cannot be applied as a whole, or nothing when it can. A refused state
// changes nothing, so the instance keeps playing and saving what it had. The members are
// checked for the kind the restore expects; what is inside them (numbers out of range, a
// quality setting given as text, a preset that does not read) is cleaned or skipped by the
// restore as before.
std::optional<std::string> HostStateProblem(const std::string& text) {
    ParsedUiMessage parsed = ParseUiMessage(text, kMaxHostStateDepth);
    if (!parsed.ok()) return "not a JSON document: " + parsed.error;
    const json& doc = parsed.message;
    if (!doc.is_object()) return std::string("the document is not a JSON object");
    using Kind = bool (json::*)() const noexcept;
    // Pairs a top-level key with the json test its value must pass. An absent key passes, but a
    // key that is present with the wrong kind refuses the whole state: "version": null or
    // "version": "1" gives the answer "version" is not a number.
    struct Member {
        const char* key;
        Kind kind;
        const char* expected;
    };
    static const Member members[] = {
        {"version", &json::is_number, "a number"},        {"preset", &json::is_object, "an object"},
        {"presetId", &json::is_string, "a string"},       {"activeSceneId", &json::is_string, "a string"},
        {"appSettings", &json::is_object, "an object"},   {"settings", &json::is_object, "an object"},
        {"uiSettings", &json::is_object, "an object"},    {"uiViewState", &json::is_object, "an object"},
        {"globalSignalChain", &json::is_object, "an object"}, {"editorWindow", &json::is_object, "an object"},
        {"namQuality", &json::is_object, "an object"},    {"mixer", &json::is_object, "an object"},
        {"automation", &json::is_object, "an object"},    {"automationValues", &json::is_object, "an object"},
    };
    for (const Member& m : members) {
        auto it = doc.find(m.key);
        if (it != doc.end() && !((*it).*(m.kind))()) return std::string("\"") + m.key + "\" is not " + m.expected;
    }
    // The table above has already proved that a present mixer is an object, so calling find on it
    // is valid here.
    if (auto mixer = doc.find("mixer"); mixer != doc.end()) {
        if (auto ids = mixer->find("activePresetIds"); ids != mixer->end() && !ids->is_array())
            return std::string("\"mixer.activePresetIds\" is not an array");
        if (auto data = mixer->find("presetData"); data != mixer->end() && !data->is_object())
            return std::string("\"mixer.presetData\" is not an object");
        // The slots are checked down to their names because BuildRestoredSlots throws on a slot
        // that is not an object or a name that is not a string. By then the settings and the
        // working copy would already have been replaced.
        if (auto presets = mixer->find("presets"); presets != mixer->end()) {
            if (!presets->is_object()) return std::string("\"mixer.presets\" is not an object");
            for (auto it = presets->begin(); it != presets->end(); ++it) {
                if (!it->is_object()) return "mixer slot \"" + it.key() + "\" is not an object";
                if (auto name = it->find("name"); name != it->end() && !name->is_string())
                    return "mixer slot \"" + it.key() + "\" has a name that is not a string";
            }
        }
    }
    return std::nullopt;
}

} // namespace

// On the message thread, queued relay work is pumped first so that the text includes it, and the
// fresh text also becomes the cached one. From another thread the relay is given this same method
// to run, which then takes the first branch.
std::string PluginController::SerializeState() {
    if (host_.IsMessageThread()) {
        relay_->Pump();
        std::string text = BuildHostStateJson(false);
        relay_->SetCachedState(text);
        return text;
    }
    return relay_->BuildOnMessageThread([this] { return SerializeState(); });
}

// False means the state was refused and nothing changed. On the message thread true means the
// state was accepted, not that every part took: ApplyHostStateJson logs an exception midway and
// returns normally.
bool PluginController::DeserializeState(const std::string& text) {
    // Checked on the caller's thread before anything changes: the host hears of the
    // failure and the instance keeps its state.
    if (std::optional<std::string> problem = HostStateProblem(text)) {
        Log("Host state refused (" + std::to_string(text.size()) + " bytes): " + *problem);
        return false;
    }
    // The change holds its own copy of the text, so it does not depend on the caller's string when
    // it runs late. A plug-in also hands the relay the text as fallback state; the standalone
    // program passes none.
    if (!host_.IsMessageThread()) {
        std::optional<std::string> fallback;
        if (!host_.IsStandalone()) fallback = text;
        return RunHostChangeOnMessageThread([this, text] { ApplyHostStateJson(text); }, true, std::move(fallback));
    }
    // This comes before the pump so that a dirty mark raised by pumped work is parked instead of
    // reaching the host inside its own call.
    HoldHostCallsUntilHostReturns();
    relay_->Pump();
    ApplyHostStateJson(text);
    return true;
}

// Wraps a change in two steps for the relay: the first raises hostChangeRunning_ and runs the
// change, the second lowers it through ReleaseHeldHostCalls and sends what was parked. With
// notifyWhenLate, the host is told that the program changed if the change did not finish in time.
bool PluginController::RunHostChangeOnMessageThread(std::function<void()> change, bool notifyWhenLate,
                                                    std::optional<std::string> fallbackState) {
    std::weak_ptr<const bool> alive = liveness_;
    return relay_->ApplyOnMessageThread(
        [this, change = std::move(change)] {
            hostChangeRunning_ = true;
            change();
        },
        [this, alive, notifyWhenLate](bool inTime) {
            // The weak pointer is tested before any member is touched, since this callback can
            // outlive the controller and its this pointer would then dangle.
            if (alive.expired()) return;
            ReleaseHeldHostCalls();
            if (notifyWhenLate && !inTime) host_.NotifyHostProgramChanged();
        },
        std::move(fallbackState));
}

// The flag lets one posted release be outstanding at a time. When the posted call runs, it clears
// the flag and sends the parked messages, unless a change is still running; then the end of that
// change sends them.
void PluginController::HoldHostCallsUntilHostReturns() {
    if (hostCallHeld_) return;
    hostCallHeld_ = true;
    std::weak_ptr<const bool> alive = liveness_;
    host_.PostToMessageThread([this, alive] {
        if (alive.expired()) return;
        hostCallHeld_ = false;
        if (!hostChangeRunning_) ReleaseHeldHostCalls();
    });
}

// Runs from both ends, the finished change and the posted call, and whichever comes last does the
// sending. If the change ends while hostCallHeld_ is set, this lowers hostChangeRunning_ and
// returns; the posted call then finds it false and comes back here.
void PluginController::ReleaseHeldHostCalls() {
    hostChangeRunning_ = false;
    if (hostCallHeld_) return;
    if (latencyReportPending_) {
        latencyReportPending_ = false;
        UpdateHostLatency();
    }
    // Both hold flags are down at this point, so MarkHostStateDirty does not park the mark again.
    // The pending flag is cleared before the call so that a new mark raised meanwhile is not lost.
    if (stateChangedPending_) {
        stateChangedPending_ = false;
        MarkHostStateDirty();
    }
}

// The cache goes stale in every case, even during a restore. The host is not told during a
// restore, because the change came from the state being loaded. Several marks made while calls are
// held collapse into one flag and so into one notification.
void PluginController::MarkHostStateDirty() {
    relay_->MarkCacheStale();
    if (restoringHostState_) return;
    if (host_.IsMessageThread() && (hostChangeRunning_ || hostCallHeld_)) {
        stateChangedPending_ = true;
        return;
    }
    host_.NotifyHostStateChanged();
}

// Records a size as pending and leaves editorSize_ alone, so a save keeps writing the earlier size
// until the pending one is adopted. With 800x600 remembered, 900x700 becomes pending, and a return
// to 800x600 cancels it. A size such as 199x600 is ignored entirely and leaves a pending size in
// place.
void PluginController::RememberEditorSize(int width, int height) {
    auto inRange = [](int v) { return v >= 200 && v <= 16384; };
    if (!inRange(width) || !inRange(height)) return;
    const std::pair<int, int> size{width, height};
    if (size == editorSize_) {
        editorSizePending_ = false;
        return;
    }
    // A repeat of the pending size leaves editorSizeSettle_ as it is, so identical reports do not
    // raise it again.
    if (editorSizePending_ && pendingEditorSize_ == size) return;
    pendingEditorSize_ = size;
    editorSizePending_ = true;
    editorSizeSettle_ = true;
}

void PluginController::RefreshHostStateCache() {
    // The text is built before SetCachedState is entered, so a failed build leaves the earlier
    // cached text in place. The exception must stop here: the restore calls this outside its own
    // try block, and an escape would leave restoringHostState_ set.
    try {
        relay_->SetCachedState(BuildHostStateJson(true));
    } catch (const std::exception&) {
    }
}

std::string PluginController::BuildHostStateJson(bool forCache) {
    // A plug-in may change its state without reporting it, or its report may still be
    // queued: a save for the host reads the running nodes. The cache is rebuilt too often
    // for that and keeps the reported states.
    json doc = json::object();
    doc["version"] = 1;
    if (workingCopy_) {
        if (forCache) {
            doc["preset"] = PresetObject(*workingCopy_);
        } else {
            // The states of the running plug-ins are captured into a copy, so saving does not
            // alter the working copy.
            PresetDocument captured = *workingCopy_;
            CaptureHostedStatesIntoPreset(captured, activePresetId_);
            doc["preset"] = PresetObject(captured);
        }
    }
    doc["presetId"] = activePresetId_;
    doc["activeSceneId"] = GetActiveSceneId();
    json settings = json::object();
    const json& live = settings_->Document();
    if (live.is_object())
        for (auto it = live.begin(); it != live.end(); ++it)
            if (!AppSettingsStore::IsHostStateExcludedSettingKey(it.key())) settings[it.key()] = it.value();
    doc["appSettings"] = std::move(settings);
    doc["uiSettings"] = uiSettings_;
    doc["uiViewState"] = uiViewState_;
    doc["globalSignalChain"] = GlobalChainJson();
    // The member is left out until a size is known, and a load without it keeps the size the
    // instance has.
    if (editorSize_.first > 0 && editorSize_.second > 0)
        doc["editorWindow"] = {{"width", editorSize_.first}, {"height", editorSize_.second}};
    doc["namQuality"] = {{"slimmableSize", namSlimmableSize_},
                         {"oversampling", namOversampling_},
                         {"antiAliasPhase", namAntiAliasPhase_}};
    json ids = json::array();
    json presets = json::object();
    json data = json::object();
    // The cache is rebuilt after every change: its read of the slots takes no lock the
    // blocks try.
    for (const MultiPresetMixer::SlotState& slot : GetMixerSlotStates()) {
        ids.push_back(slot.presetId);
        presets[slot.presetId] = {{"name", slot.name}, {"mix", slot.mix}, {"pan", slot.pan},
                                  {"mute", slot.muted}, {"solo", slot.solo}};
        // Only a slot holding unsaved edits says so: a state without the mark reads as clean.
        if (SlotHoldsUnsavedEdits(slot.presetId)) presets[slot.presetId]["unsaved"] = true;
        // The edited preset's document is already under "preset", and BuildRestoredSlots takes
        // that slot from the working copy by its id. Its mix, pan and marks are still listed
        // above.
        if (workingCopy_ && slot.presetId == activePresetId_) continue;
        auto text = activePresetDocuments_.find(slot.presetId);
        if (text == activePresetDocuments_.end()) continue;
        // A slot whose document cannot be read keeps its place in activePresetIds and presets, so
        // a later restore can still look for it in the library.
        try {
            if (std::optional<PresetDocument> document = PresetDocumentFromJson(text->second)) {
                if (!forCache) CaptureHostedPluginStates(*document, slot.presetId);
                data[slot.presetId] = PresetObject(*document);
            }
        } catch (const std::exception&) {
            // This entry only is dropped.
        }
    }
    doc["mixer"] = {{"masterGain", mixer_->outputGain.load()},
                    {"mixGainDb", mixer_->mixGainDb},
                    {"limiterEnabled", OutputLimiterEnabled()},
                    {"monoOutputUnity", mixer_->monoOutputUnity.load()},
                    {"activePresetIds", std::move(ids)},
                    {"presets", std::move(presets)},
                    {"presetData", std::move(data)}};
    doc["automation"] = SerializeAutomationDocument(*automation_);
    doc["automationValues"] = CaptureAutomationValues(*automation_);
    return ToCompactJson(doc);
}

namespace {

// A missing number counts as 0 before clamping. The clamp is done on the double, since casting a
// value outside int's range is undefined: with limits 0 and 5, 7 gives 5 and -2 gives 0. Under the
// default rounding mode a half goes to the even neighbour, so 2.5 gives 2.
int RoundClampInt(const json& object, const char* key, int low, int high) {
    const double v = FiniteNumber(object, key).value_or(0.0);
    return static_cast<int>(std::clamp(std::nearbyint(v), static_cast<double>(low), static_cast<double>(high)));
}

} // namespace

// The order of the steps matters. namQuality follows appSettings and overrides its audio.nam keys,
// the mixer's limiter flag follows the global chain's, and the working copy is in place before the
// slots are built from it.
void PluginController::ApplyHostStateJson(const std::string& text) {
    if (host_.IsStandalone()) {
        // The program keeps its own settings. The session it had at quit comes back (the
        // edited preset and every mixer slot with its edits and marks); a state that holds
        // none gives only the plug-in states back to the preset the start restored.
        if (!RestoreStandaloneSession(text)) RestoreStandaloneHostedPluginState(text);
        return;
    }
    restoringHostState_ = true;
    try {
        const json doc = json::parse(text, nullptr, true, false);
        const json empty = json::object();
        const json& root = doc.is_object() ? doc : empty;
        // Returns a pointer into the parsed document, valid inside this try block, or null for an
        // absent key. A key holding a JSON null still gives a pointer, which is why each use tests
        // the kind too.
        auto member = [&](const char* key) -> const json* {
            auto it = root.find(key);
            return it == root.end() ? nullptr : &*it;
        };

        const json* incoming = member("appSettings");
        // The "settings" member is read when "appSettings" is missing or not an object. Either one
        // is merged key by key, so settings the state does not mention keep their present values.
        if (incoming == nullptr || !incoming->is_object()) incoming = member("settings");
        if (incoming != nullptr && incoming->is_object()) {
            json& settings = settings_->Document();
            if (!settings.is_object()) settings = json::object();
            for (auto it = incoming->begin(); it != incoming->end(); ++it) {
                const std::string& key = it.key();
                // Besides the excluded keys, these two named switches keep the instance's own
                // values whatever the state says.
                if (AppSettingsStore::IsHostStateExcludedSettingKey(key) || key == "features.customEffects.enabled" ||
                    key == "ui.advancedOptionsEnabled")
                    continue;
                settings[key] = it.value();
            }
            ApplyAllAppSettings(1);
        }

        if (const json* nam = member("namQuality"); nam != nullptr && nam->is_object()) {
            const double slim = std::clamp(FiniteNumber(*nam, "slimmableSize").value_or(1.0), 0.0, 1.0);
            json& settings = settings_->Document();
            settings["audio.nam.slimmableSize"] = slim;
            settings["audio.nam.oversampling"] = RoundClampInt(*nam, "oversampling", 0, 5);
            settings["audio.nam.antiAliasPhase"] = RoundClampInt(*nam, "antiAliasPhase", 0, 2);
            ApplyNamQualitySettings();
        }

        if (const json* ui = member("uiSettings"); ui != nullptr && ui->is_object())
            uiSettings_ = *ui;
        else
            ApplyUiWindowSettings();
        if (const json* view = member("uiViewState"); view != nullptr && view->is_object()) uiViewState_ = *view;

        if (const json* window = member("editorWindow"); window != nullptr && window->is_object()) {
            // Clamping comes before the cast so that a huge number cannot overflow int. Both clamp
            // ends lie outside the accepted 200 to 16384, so a bad value is still refused: 1e9
            // becomes 1000000 and fails the test. One bad side drops the whole size.
            const int width = static_cast<int>(std::clamp(FiniteNumber(*window, "width").value_or(0.0), -1.0, 1e6));
            const int height = static_cast<int>(std::clamp(FiniteNumber(*window, "height").value_or(0.0), -1.0, 1e6));
            if (width >= 200 && width <= 16384 && height >= 200 && height <= 16384) {
                editorSize_ = {width, height};
                editorSizePending_ = false;
            }
        }

        if (const json* chain = member("globalSignalChain"); chain != nullptr && chain->is_object()) {
            GlobalSignalChain next = globalChain_;
            ReadGlobalChainJson(*chain, next);
            // Chain gains from outside stay within the mixer's gain range.
            next.inputGain = ClampChainGainDb(next.inputGain);
            next.outputGain = ClampChainGainDb(next.outputGain);
            // A chain without the flag turns the limiter off, as it always has; the mixer's
            // own flag below, when given, has the last word.
            SetOutputLimiterEnabled(next.limiterEnabled);
            SetGlobalChain(next);
        }

        // What plays is built below with the mixer's slots and replaces everything at once.
        const std::optional<PresetDocument> restoredPreset = RestoreWorkingCopyFromState(root);

        const json* mixerState = member("mixer");
        // A state without the flag resets it to false instead of keeping the present value.
        bool monoUnity = false;
        if (mixerState != nullptr && mixerState->is_object()) {
            auto it = mixerState->find("monoOutputUnity");
            if (it != mixerState->end() && it->is_boolean()) monoUnity = it->get<bool>();
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            mixer_->monoOutputUnity.store(monoUnity);
        }
        monoUnityTaken_.store(true);

        if (mixerState != nullptr && mixerState->is_object()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Gains from outside must be finite and within the mixer's range; the mixer
                // refuses anything else and keeps its value.
                if (auto gain = FiniteNumber(*mixerState, "masterGain")) mixer_->SetMasterGain(*gain);
                if (auto db = FiniteNumber(*mixerState, "mixGainDb")) mixer_->SetMixGainDb(*db);
            }
            auto limiter = mixerState->find("limiterEnabled");
            if (limiter != mixerState->end() && limiter->is_boolean()) SetOutputLimiterEnabled(limiter->get<bool>());
        }

        RestoreMixerSlotsFromState(mixerState, restoredPreset);

        // The state's slots replace the table's; its values are stored, never driven, so a
        // restore fires no trigger.
        const json* values = member("automationValues");
        // Values of the wrong kind count as absent. With an automation document they are loaded
        // together with it; without one they are set on the table the instance already has.
        if (values != nullptr && !values->is_object()) values = nullptr;
        if (const json* automation = member("automation"); automation != nullptr && automation->is_object()) {
            LoadAutomationDocument(*automation, values);
        } else if (values != nullptr) {
            std::lock_guard<std::mutex> lock(mutex_);
            ApplyAutomationValuesTo(*automation_, *values);
        }
    } catch (const std::exception& e) {
        // Steps finished before the exception stay applied, so the instance can hold a mix of old
        // and restored parts.
        Log(std::string("Host state not fully applied: ") + e.what());
    }
    // These lines stand after the try block so that they also run when the restore stopped early.
    // Without them MarkHostStateDirty would stay silent from then on.
    pendingStateBroadcast_ = true;
    RefreshHostStateCache();
    restoringHostState_ = false;
    settings_->restoringHostState = false;
    settings_->RebuildPersistedSnapshot();
}

// Replaces the working copy, its id and the active scene, and returns a copy of the restored
// document. With no preset, or one that does not read, it returns nothing and leaves all three as
// they were.
std::optional<PresetDocument> PluginController::RestoreWorkingCopyFromState(const json& root) {
    auto preset = root.find("preset");
    if (preset == root.end()) return std::nullopt;
    std::optional<PresetDocument> document = ReadPresetObject(*preset);
    if (!document) return std::nullopt;
    auto id = root.find("presetId");
    // An id that is present but empty is kept as it is; the document's own id is used when the key
    // is absent. Reading a value that is not a string throws here, and HostStateProblem refuses
    // such a state beforehand.
    const std::string presetId = id != root.end() ? id->get<std::string>() : document->id;
    auto scene = root.find("activeSceneId");
    activeSceneId_ = scene != root.end() && scene->is_string() ? scene->get<std::string>() : std::string();
    std::string chosen;
    document->ActivateScene(activeSceneId_, chosen);
    // The copy must be taken before the document is moved into workingCopy_ below.
    std::optional<PresetDocument> restored = *document;
    // The working copy is the restored document even when its graph cannot be built here
    // (an effect type this machine lacks).
    activePresetId_ = presetId;
    workingCopy_ = std::move(*document);
    RefreshWorkingCopyJson();
    return restored;
}

// A state with a mixer decides the slots itself. One with just a preset gives a single slot for
// it, and one with neither leaves the present slots untouched.
void PluginController::RestoreMixerSlotsFromState(const json* mixerState,
                                                  const std::optional<PresetDocument>& restoredPreset) {
    if (mixerState != nullptr && mixerState->is_object()) {
        CommitRestoredSlots(BuildRestoredSlots(*mixerState));
    } else if (restoredPreset) {
        std::vector<RestoredSlot> slots;
        slots.push_back(BuildRestoredSlot(*restoredPreset, activePresetId_, restoredPreset->name, true));
        CommitRestoredSlots(std::move(slots));
    }
}

// False means that nothing has been changed, and the caller then tries to give back the plug-in
// states alone. Once restoring has begun the answer is true even after an exception, because the
// session is already partly replaced.
bool PluginController::RestoreStandaloneSession(const std::string& text) {
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return false;
    auto mixerState = doc.find("mixer");
    auto preset = doc.find("preset");
    if (mixerState == doc.end() || !mixerState->is_object() || preset == doc.end() || !ReadPresetObject(*preset))
        return false;
    // The ids of the slots the session had; none means nothing to reopen.
    std::vector<std::string> ids;
    if (auto list = mixerState->find("activePresetIds"); list != mixerState->end() && list->is_array())
        for (const json& id : *list)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    if (auto presets = mixerState->find("presets"); ids.empty() && presets != mixerState->end() && presets->is_object())
        for (auto it = presets->begin(); it != presets->end(); ++it) ids.push_back(it.key());
    if (ids.empty()) return false;
    // The edited preset's id joins after the empty test: it takes part in the archive check below
    // but cannot make a session without slots count as one.
    if (auto id = doc.find("presetId"); id != doc.end() && id->is_string()) ids.push_back(id->get<std::string>());
    // An archive session's presets are gone with it: the start's preset stays.
    constexpr std::string_view kSessionPrefix = "preset-archive-session__";
    // Searching backwards from position 0 matches at the very start, so this is a prefix test. One
    // such id is enough to turn down the whole session.
    for (const std::string& id : ids)
        if (id.rfind(kSessionPrefix, 0) == 0) {
            Log("Last session not reopened: it played presets of a preset archive session");
            return false;
        }
    restoringHostState_ = true;
    try {
        const std::optional<PresetDocument> restoredPreset = RestoreWorkingCopyFromState(doc);
        RestoreMixerSlotsFromState(&*mixerState, restoredPreset);
        Log("Last session reopened: " + std::to_string(GetActivePresetIds().size()) + " presets in the mixer, editing '" +
            activePresetId_ + "'");
    } catch (const std::exception& e) {
        Log(std::string("Last session not fully reopened: ") + e.what());
    }
    restoringHostState_ = false;
    pendingStateBroadcast_ = true;
    RefreshHostStateCache();
    return true;
}

// Collects the slots in a list that the caller commits afterwards, so an exception here leaves the
// mixer's slots uncommitted. For each id the sources are tried in turn: a slot already built, the
// working copy if the id is its own, the state's presetData, the library, and last the working
// copy under a foreign id.
std::vector<PluginController::RestoredSlot> PluginController::BuildRestoredSlots(const json& mixerState) {
    std::vector<RestoredSlot> slots;
    std::vector<std::string> ids;
    if (auto list = mixerState.find("activePresetIds"); list != mixerState.end() && list->is_array())
        for (const json& id : *list)
            if (id.is_string()) ids.push_back(id.get<std::string>());
    const json empty = json::object();
    auto presetsIt = mixerState.find("presets");
    const json& presets = presetsIt != mixerState.end() ? *presetsIt : empty;
    auto dataIt = mixerState.find("presetData");
    const json& data = dataIt != mixerState.end() && dataIt->is_object() ? *dataIt : empty;
    if (ids.empty() && presets.is_object())
        for (auto it = presets.begin(); it != presets.end(); ++it) ids.push_back(it.key());
    // A state that lists no slot (one saved by an instance that played nothing) would
    // otherwise leave the working preset unloaded and the instance silent.
    if (ids.empty() && workingCopy_) {
        const std::string id = activePresetId_.empty() ? std::string("p1") : activePresetId_;
        slots.push_back(BuildRestoredSlot(*workingCopy_, id, workingCopy_->name, false));
        if (!slots.back().instance) Log("Cannot keep the working preset in the mixer: " + id);
        return slots;
    }

    // A failed build leaves an entry without an instance in the list, and this lookup skips it so
    // that the next source gets its try. Look the slot up again after each push_back, because
    // growing the vector can invalidate earlier pointers.
    auto built = [&slots](const std::string& id) -> RestoredSlot* {
        for (RestoredSlot& slot : slots)
            if (slot.presetId == id && slot.instance) return &slot;
        return nullptr;
    };
    for (const std::string& id : ids) {
        // The contains test is needed because reading a missing key from a const json is
        // undefined. An id without an entry gets the empty object, so its name falls back to the
        // id and its other values stay as built.
        const json& entry = presets.is_object() && presets.contains(id) ? presets[id] : empty;
        if (!entry.is_object()) throw json::type_error::create(302, "mixer slot " + id + " is not an object", &entry);
        const std::string name = entry.contains("name") ? entry["name"].get<std::string>() : id;
        // A preset has one slot at most: a repeated id only sets that slot again.
        RestoredSlot* slot = built(id);
        // "p1" stands for the working copy here because the branch above gives that id to a
        // working preset that has none.
        if (slot == nullptr && workingCopy_ && (id == "p1" || id == activePresetId_)) {
            slots.push_back(BuildRestoredSlot(*workingCopy_, id, name, false));
            slot = built(id);
        }
        if (slot == nullptr && data.contains(id)) {
            if (std::optional<PresetDocument> document = ReadPresetObject(data[id])) {
                slots.push_back(BuildRestoredSlot(*document, id, name, false));
                slot = built(id);
                if (slot != nullptr)
                    Log("Mixer slot restored from host state id=" + id + ", state=" + DescribeHostedPluginNodes(*document));
            }
        }
        if (slot == nullptr) {
            // The library's preset of that id (or of the one its alias names), under that id.
            const std::string resolved = ResolvePresetAlias(id);
            std::optional<PresetDocument> document;
            if (IsHiddenFactoryArchivePreset(resolved))
                Log("Preset '" + id + "' is a factory archive preset, and archive loading is off");
            else if (workingCopy_ && workingCopy_->id == resolved)
                document = *workingCopy_;
            else
                document = LoadPresetResolvingAlias(resolved);
            if (document) {
                // A library preset is stored under its resolved id. If "a" is an alias of "b" and
                // both are listed, they share the slot "b", and the entry handled last sets its
                // mix and pan.
                if ((slot = built(resolved)) == nullptr) {
                    slots.push_back(BuildRestoredSlot(*document, resolved, document->name, false));
                    slot = built(resolved);
                }
            } else {
                Log("Preset '" + id + "' not found");
            }
        }
        // Last resort: the working copy plays under the id that could not be found, so the slot
        // does not fall silent. Without a working copy the id is skipped.
        if (slot == nullptr && workingCopy_) {
            slots.push_back(BuildRestoredSlot(*workingCopy_, id, name, false));
            slot = built(id);
        }
        if (slot == nullptr) continue;
        // Mix and pan are clamped to [0, 1] and [-1, 1]; non-finite values are refused.
        PresetInstance& instance = *slot->instance;
        // A mix of 1.7 becomes 1.0 and a pan of -3 becomes -1.0. A missing value, or a flag that
        // is not a boolean, leaves what the slot was built with.
        if (auto mix = FiniteNumber(entry, "mix")) instance.mix = std::clamp(*mix, 0.0, 1.0);
        if (auto pan = FiniteNumber(entry, "pan")) instance.pan = std::clamp(*pan, -1.0, 1.0);
        if (auto mute = entry.find("mute"); mute != entry.end() && mute->is_boolean()) instance.muted = mute->get<bool>();
        if (auto solo = entry.find("solo"); solo != entry.end() && solo->is_boolean()) instance.solo = solo->get<bool>();
        if (auto unsaved = entry.find("unsaved"); unsaved != entry.end() && unsaved->is_boolean())
            slot->unsaved = unsaved->get<bool>();
    }
    return slots;
}

} // namespace tonewell
