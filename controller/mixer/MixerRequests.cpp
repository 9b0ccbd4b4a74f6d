/*
 * Reads the page's mixer messages, fills in defaults for absent members and passes the values to
 * the context's ports. Adding and removing a preset end with a state broadcast; the other requests
 * send nothing from here. The handlers hold the context by reference, so it must outlive them.
 */
#include "controller/mixer/MixerRequests.h"

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kAddFailed = "Cannot add preset to mixer";

void HandleAddActivePreset(MixerRequestContext& c, const json& m) {
    std::string error;
    auto preset = m.find("preset");
    // A "preset" that is present but not an object is ignored, and the request falls back to
    // "presetId".
    if (preset != m.end() && preset->is_object()) {
        std::optional<PresetDocument> document = ReadPresetObject(*preset);
        if (!document) {
            error = "The preset could not be read";
        } else {
            // The message's own id and name win over those inside the document.
            const std::string id = StringMember(m, "presetId", document->id);
            const std::string name = StringMember(m, "name", document->name);
            // The result is not needed: a non-empty error text is what marks failure below.
            c.addPreset(*document, id, name, error);
        }
    } else {
        const std::string id = StringMember(m, "presetId");
        // Without an id nothing is added and no error is posted, but the state still goes out.
        if (!id.empty()) c.addPresetById(id, error);
    }
    c.broadcastState();
    if (!error.empty()) c.postError(kAddFailed, error);
}

// "value" wins whenever present and must then have the member's type.
template <typename T>
T ValueOr(const json& m, const char* named, T fallback) {
    // With "value" 0.3 and "mix" 0.8 the result is 0.3; a "value" that is text throws instead of
    // falling back.
    auto value = m.find("value");
    if (value != m.end()) return value->get<T>();
    return Member<T>(m, named, fallback);
}

} // namespace

bool RegisterMixerRequests(MessageHandlerRegistry& registry, MixerRequestContext& context) {
    MixerRequestContext& c = context;
    return registry.RegisterAll({
        {"addActivePreset", [&c](const json& m) {
            try {
                HandleAddActivePreset(c, m);
            } catch (const std::exception&) {
                // A member of the wrong type adds nothing; the page still gets the state.
                c.broadcastState();
            }
        }},
        {"removeActivePreset", [&c](const json& m) {
            const std::string id = StringMember(m, "presetId");
            if (!id.empty()) c.removePreset(id);
            c.broadcastState();
        }},
        {"focusMixerPreset", [&c](const json& m) {
            const std::string id = StringMember(m, "presetId");
            if (!id.empty()) c.focusPreset(id);
        }},
        {"setPresetMix", [&c](const json& m) { c.setMix(StringMember(m, "presetId", "p1"), ValueOr<double>(m, "mix", 1.0)); }},
        {"setPresetPan", [&c](const json& m) { c.setPan(StringMember(m, "presetId", "p1"), ValueOr<double>(m, "pan", 0.0)); }},
        {"setPresetMute",
            [&c](const json& m) { c.setMute(StringMember(m, "presetId", "p1"), ValueOr<bool>(m, "mute", false)); }},
        {"setPresetSolo",
            [&c](const json& m) { c.setSolo(StringMember(m, "presetId", "p1"), ValueOr<bool>(m, "solo", false)); }},
        {"setMasterGain", [&c](const json& m) {
            // The order is reversed from ValueOr: the named member "gain" wins, and "value" is
            // read only without it.
            auto gain = m.find("gain");
            c.setMasterGain(gain != m.end() ? gain->get<double>() : Member<double>(m, "value", 1.0));
        }},
        {"setMixGain", [&c](const json& m) { c.setMixGainDb(Member<double>(m, "gainDb", 0.0)); }},
    });
}

} // namespace tonewell
