/*
 * Turns the page's parameter messages into calls on the mixer, with each chain setting named by a
 * dotted path such as "gate.threshold". "setParameter" first maps a short alias and a number to
 * such a path and a value of the right JSON kind; "setGlobalChainParam" brings both directly, and
 * the two meet in ApplyGlobalChainParam. That function changes the mixer under the shared mutex
 * through ApplyLocked, whose After result says which follow-up to run once the mutex is free.
 * "setInputMode" follows the same pattern of lock, change, release and follow-up, while
 * "setAmpCabState" only sends an answer.
 */
#include "controller/parameters/ParameterRequests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The JSON kind an alias's number is turned into before it reaches ApplyLocked. It has to match
// the check made there for the path: "gate.enabled" goes through BooleanOnly, so listing its alias
// as Number would make each use throw.
enum class Conversion { Number, Boolean, Integer };

struct ParameterAlias {
    const char* path;
    Conversion conversion;
};

// The short names "setParameter" accepts; aliases are not paths and paths not aliases.
const std::unordered_map<std::string, ParameterAlias>& Aliases() {
    // Built once, on the first call. Each path here must be one that ApplyLocked handles, as an
    // unknown path is dropped there without a log line.
    static const std::unordered_map<std::string, ParameterAlias> table = {
        {"inputTrim", {"input.gain", Conversion::Number}},
        {"input_trim", {"input.gain", Conversion::Number}},
        {"outputTrim", {"output.gain", Conversion::Number}},
        {"output_trim", {"output.gain", Conversion::Number}},
        {"gateEnabled", {"gate.enabled", Conversion::Boolean}},
        {"gate_enabled", {"gate.enabled", Conversion::Boolean}},
        {"gateThreshold", {"gate.threshold", Conversion::Number}},
        {"gate_threshold", {"gate.threshold", Conversion::Number}},
        {"transpose", {"transpose.semitones", Conversion::Integer}},
        {"doublerEnabled", {"doubler.enabled", Conversion::Boolean}},
        {"doublerDelay", {"doubler.delay", Conversion::Number}},
        {"eqEnabled", {"eq.enabled", Conversion::Boolean}},
        {"eqLowGain", {"eq.lowGain", Conversion::Number}},
        {"eqLowFreq", {"eq.lowFreq", Conversion::Number}},
        {"eqLowQ", {"eq.lowQ", Conversion::Number}},
        {"eqLowMidGain", {"eq.lowMidGain", Conversion::Number}},
        {"eqLowMidFreq", {"eq.lowMidFreq", Conversion::Number}},
        {"eqLowMidQ", {"eq.lowMidQ", Conversion::Number}},
        {"eqHighMidGain", {"eq.highMidGain", Conversion::Number}},
        {"eqHighMidFreq", {"eq.highMidFreq", Conversion::Number}},
        {"eqHighMidQ", {"eq.highMidQ", Conversion::Number}},
        {"eqHighGain", {"eq.highGain", Conversion::Number}},
        {"eqHighFreq", {"eq.highFreq", Conversion::Number}},
        {"eqHighQ", {"eq.highQ", Conversion::Number}},
    };
    return table;
}

// The names accepted after "pickup." with a numeric value; any other name is logged and never
// reaches the mixer. "enabled" is absent because ApplyLocked handles "pickup.enabled" before it
// searches this list.
constexpr std::string_view kPickupParameters[] = {
    "source", "target", "amount", "levelMode", "maxBoost", "output", "sourceDesignType", "sourceResistance",
    "sourceGauge", "sourceMagnet", "sourceCover", "sourceWiring", "sourceCapacitanceTrim", "targetDesignType",
    "targetResistance", "targetGauge", "targetMagnet", "targetCover", "targetWiring", "targetCapacitanceTrim",
    "sensing", "sourcePosition", "targetPosition",
};

// Throws the JSON library's own type error with its id 302, so a handler up the stack can catch it
// like a mismatch the library found itself.
[[noreturn]] void ThrowKind(const char* expected, const json& value) {
    throw json::type_error::create(302, std::string("type must be ") + expected + ", but is " + value.type_name(),
                                   &value);
}

double NumberOnly(const json& v) {
    if (!v.is_number()) ThrowKind("number", v);
    return v.get<double>();
}

bool BooleanOnly(const json& v) {
    if (!v.is_boolean()) ThrowKind("boolean", v);
    return v.get<bool>();
}

// A boolean, or a number that counts as on from 0.5.
bool Switch(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return NumberOnly(v) >= 0.5;
}

// A boolean (0 or 1) or any number, truncated toward zero.
int Integer(const json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Integers are clamped in their own 64-bit type before narrowing, so a value out of range ends
    // at the nearest int limit instead of wrapping: 3000000000 gives 2147483647. The unsigned case
    // is separate because a value above the signed 64-bit range would turn negative if read as
    // std::int64_t.
    if (v.is_number_integer()) {
        if (v.is_number_unsigned())
            return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), std::numeric_limits<int>::max()));
        return static_cast<int>(std::clamp<std::int64_t>(v.get<std::int64_t>(), std::numeric_limits<int>::min(),
                                                         std::numeric_limits<int>::max()));
    }
    // Truncated and clamped while still a double, since casting a double outside int's range is
    // undefined behaviour: -3.7 gives -3 and 1e12 gives 2147483647.
    const double d = std::trunc(NumberOnly(v));
    return static_cast<int>(std::clamp(d, static_cast<double>(std::numeric_limits<int>::min()),
                                       static_cast<double>(std::numeric_limits<int>::max())));
}

// The mixer's band numbers, from low to high; -1 means no such band, which callers test with band
// >= 0.
int Band(std::string_view name) {
    if (name == "low") return 0;
    if (name == "lowMid") return 1;
    if (name == "highMid") return 2;
    if (name == "high") return 3;
    return -1;
}

// "eq." + band + suffix, e.g. "eq.lowMidQ" with suffix "Q" gives 1.
int EqBand(const std::string& path, std::string_view suffix) {
    constexpr std::string_view prefix = "eq.";
    // Demands at least one character between prefix and suffix, which also keeps the subtractions
    // below from wrapping: "eq.Gain" has 7 characters, 3 + 4, and is refused. For "eq.lowGain" the
    // 3 characters from position 3 are "low", band 0.
    if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0) return -1;
    if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return -1;
    return Band(std::string_view(path).substr(prefix.size(), path.size() - prefix.size() - suffix.size()));
}

// What must follow a change once the mutex is free. Nothing means that no setting was applied, so
// there is nothing to save; LatencyThenPersist is the answer for the transpose settings.
enum class After { Nothing, Persist, LatencyThenPersist };

// Applies one setting with the mutex held; what to do once it is released.
After ApplyLocked(ParameterRequestContext& c, const std::string& path, const json& value) {
    // Each value is converted before its setter is called, so a wrong kind throws while the mixer
    // is still untouched, and the caller's lock_guard frees the mutex as the exception passes.
    MultiPresetMixer& mixer = c.mixer;
    if (path == "gate.enabled") {
        mixer.SetGlobalGateEnabled(BooleanOnly(value));
        return After::Persist;
    }
    // The comma operator runs the setter, drops its result and then yields the After value, so one
    // statement both applies the setting and reports the follow-up.
    if (path == "gate.threshold") return mixer.SetGlobalGateThreshold(NumberOnly(value)), After::Persist;
    if (path == "gate.attack") return mixer.SetGlobalGateAttack(NumberOnly(value)), After::Persist;
    if (path == "gate.hold") return mixer.SetGlobalGateHold(NumberOnly(value)), After::Persist;
    if (path == "gate.release") return mixer.SetGlobalGateRelease(NumberOnly(value)), After::Persist;
    if (path == "gate.hysteresis") return mixer.SetGlobalGateHysteresis(NumberOnly(value)), After::Persist;
    if (path == "gate.range") return mixer.SetGlobalGateRange(NumberOnly(value)), After::Persist;
    if (path == "gate.stereoLink") return mixer.SetGlobalGateStereoLink(Switch(value)), After::Persist;
    if (path == "pickup.enabled") return mixer.SetGlobalPickupEnabled(Switch(value)), After::Persist;
    // Has to come after "pickup.enabled", which has the same prefix. A value that is not a number
    // skips this block, matches no later path and ends as After::Nothing, with neither an
    // exception nor a log line.
    if (path.rfind("pickup.", 0) == 0 && value.is_number()) {
        // 7 is the length of "pickup.", so "pickup.amount" leaves "amount".
        const std::string name = path.substr(7);
        const bool known = std::find(std::begin(kPickupParameters), std::end(kPickupParameters), name) !=
                           std::end(kPickupParameters);
        if (!known) {
            c.log("Ignoring unknown global Pickup Match parameter: " + path);
            return After::Nothing;
        }
        mixer.SetGlobalPickupParameter(name, value.get<double>());
        return After::Persist;
    }
    if (path == "transpose.enabled") return mixer.SetGlobalTransposeEnabled(BooleanOnly(value)), After::LatencyThenPersist;
    if (path == "transpose.semitones") {
        // Truncated first, then limited: 14.9 becomes 14 and then 12. The "transpose" alias of
        // "setParameter" arrives here already rounded, so 3.7 gives 4 by that route and 3 through
        // "setGlobalChainParam".
        mixer.SetGlobalTransposeSemitones(std::clamp(Integer(value), -12, 12));
        return After::LatencyThenPersist;
    }
    if (path == "eq.enabled") return mixer.SetGlobalEqEnabled(BooleanOnly(value)), After::Persist;
    if (path == "eq.lowShape" || path == "eq.highShape") {
        // A shape of the wrong kind is ignored, where the other EQ settings throw.
        if (!value.is_number()) return After::Nothing;
        // 0 and 3 are the numbers Band gives to "low" and "high"; the two middle bands have no
        // shape setting.
        mixer.SetGlobalEqShelfShape(path == "eq.lowShape" ? 0 : 3, value.get<double>());
        return After::Persist;
    }
    // EqBand gives -1 for a path that is not an EQ band with this suffix, so the test fails and
    // the next one is tried. The suffixes are case-sensitive, which lets "input.gain" and
    // "output.gain" through to their own lines below.
    if (const int band = EqBand(path, "Gain"); band >= 0)
        return mixer.SetGlobalEqBandGain(band, NumberOnly(value)), After::Persist;
    if (const int band = EqBand(path, "Freq"); band >= 0)
        return mixer.SetGlobalEqBandFrequency(band, NumberOnly(value)), After::Persist;
    if (const int band = EqBand(path, "Q"); band >= 0)
        return mixer.SetGlobalEqBandQ(band, NumberOnly(value)), After::Persist;
    if (path == "doubler.enabled") return mixer.SetGlobalDoublerEnabled(BooleanOnly(value)), After::Persist;
    if (path == "doubler.delay") return mixer.SetGlobalDoublerTime(NumberOnly(value)), After::Persist;
    if (path == "doubler.mix") return mixer.SetGlobalDoublerMix(NumberOnly(value)), After::Persist;
    if (path == "doubler.detune") return mixer.SetGlobalDoublerDetune(NumberOnly(value)), After::Persist;
    if (path == "input.gain") return mixer.SetGlobalInputGain(NumberOnly(value)), After::Persist;
    if (path == "output.gain") return mixer.SetGlobalOutputGain(NumberOnly(value)), After::Persist;
    return After::Nothing;
}

void ApplyGlobalChainParam(ParameterRequestContext& c, const std::string& path, const json& value) {
    // The limiter's switch is the app setting, not the mixer's chain; it is set without the
    // mutex, like every setting.
    if (path == "limiter.enabled") {
        c.setOutputLimiter(BooleanOnly(value));
        return;
    }
    After after = After::Nothing;
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        after = ApplyLocked(c, path, value);
    }
    // Both calls must stay outside the locked block: the persistGlobalChain filled in by
    // ParameterPorts.cpp locks the controller mutex itself, and a std::mutex locked twice by one
    // thread is undefined behaviour, in practice a deadlock.
    if (after == After::LatencyThenPersist) c.updateHostLatency();
    if (after != After::Nothing) c.persistGlobalChain();
}

void HandleSetParameter(ParameterRequestContext& c, const json& m) {
    const std::string name = StringMember(m, "name");
    const auto& aliases = Aliases();
    auto alias = aliases.find(name);
    if (alias == aliases.end()) {
        c.log("Ignoring setParameter for unknown parameter: " + name);
        return;
    }
    auto value = m.find("value");
    // A JSON boolean is not a number, so even a switch such as "gateEnabled" must be sent as 0 or
    // 1 here.
    if (value == m.end() || !value->is_number()) {
        c.log("Ignoring setParameter without a numeric value: " + name);
        return;
    }
    const double number = value->get<double>();
    json converted;
    switch (alias->second.conversion) {
    case Conversion::Boolean:
        // Strictly above 0.5, so 0.5 itself means off here, while Switch counts it as on.
        converted = number > 0.5;
        break;
    // 2.5 gives 2 and 3.5 gives 4. The clamp comes before the cast, so a huge number ends at an
    // int limit; ApplyLocked then narrows it to its own range.
    case Conversion::Integer:
        // Halfway cases go to the even neighbour (the default rounding mode).
        converted = static_cast<int>(std::clamp(std::nearbyint(number), -2147483648.0, 2147483647.0));
        break;
    case Conversion::Number:
        converted = number;
        break;
    }
    ApplyGlobalChainParam(c, alias->second.path, converted);
}

// "mode" names, else the single fields ("monoMode"/"mono", "inputChannel"/"channel",
// "dualMono") when they have the right kind.
void HandleSetInputMode(ParameterRequestContext& c, const json& m) {
    auto mode = m.find("mode");
    const std::string modeText = mode != m.end() && mode->is_string() ? mode->get<std::string>() : std::string();
    auto dual = m.find("dualMono");
    // Right-channel instances are heavy: built before the lock is taken.
    if (modeText == "dualMono" || (dual != m.end() && dual->is_boolean() && dual->get<bool>()))
        c.mixer.EnsureRightChannelInstances();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        MultiPresetMixer& mixer = c.mixer;
        if (modeText == "mono1" || modeText == "mono2" || modeText == "monoSum") {
            mixer.SetMonoMode(true);
            mixer.SetDualMono(false);
            // "mono1" selects channel 0, "mono2" channel 1 and "monoSum" the value 2. The stereo
            // and dual mono branch below leaves the input channel as it was.
            mixer.SetInputChannel(modeText == "mono1" ? 0 : modeText == "mono2" ? 1 : 2);
        } else if (modeText == "stereo" || modeText == "dualMono") {
            mixer.SetMonoMode(false);
            mixer.SetDualMono(modeText == "dualMono");
        } else {
            // Reached when "mode" is missing, is not a string or holds an unknown name. A field of
            // the wrong kind counts as absent instead of throwing, so a message can set one field
            // and leave the others alone.
            auto boolean = [&](const char* key) -> const json* {
                auto it = m.find(key);
                return it != m.end() && it->is_boolean() ? &*it : nullptr;
            };
            auto integer = [&](const char* key) -> const json* {
                auto it = m.find(key);
                return it != m.end() && it->is_number_integer() ? &*it : nullptr;
            };
            if (const json* mono = boolean("monoMode"))
                mixer.SetMonoMode(mono->get<bool>());
            else if (const json* legacy = boolean("mono"))
                mixer.SetMonoMode(legacy->get<bool>());
            // "inputChannel" wins; "channel" is read only when the first is missing or not an
            // integer. With neither, the channel stays as it is.
            const json* channel = integer("inputChannel");
            if (channel == nullptr) channel = integer("channel");
            if (channel != nullptr) mixer.SetInputChannel(Integer(*channel));
            if (const json* d = boolean("dualMono")) mixer.SetDualMono(d->get<bool>());
        }
    }
    // These three run after each "setInputMode", even when no field matched and the mixer kept its
    // state.
    c.storeInputChannelSettings();
    c.runPendingGraphRebuilds();
    c.sendInputModeChanged();
}

} // namespace

// The handlers hold a reference to the context, not a copy, so it must outlive them. Its callbacks
// are looked up when a message arrives, so they may be filled in after this call but must be set
// before the first message.
bool RegisterParameterRequests(MessageHandlerRegistry& registry, ParameterRequestContext& context) {
    ParameterRequestContext& c = context;
    return registry.RegisterAll({
        {"setParameter", [&c](const json& m) { HandleSetParameter(c, m); }},
        {"setGlobalChainParam", [&c](const json& m) {
            const std::string path = StringMember(m, "path");
            auto value = m.find("value");
            // A missing "value" travels on as JSON null: settings with a strict kind, such as
            // "gate.enabled", throw their type error for it, while "eq.lowShape" ignores it.
            ApplyGlobalChainParam(c, path, value != m.end() ? *value : json());
        }},
        {"setInputMode", [&c](const json& m) { HandleSetInputMode(c, m); }},
        {"setAmpCabState", [&c](const json& m) {
            const bool amp = Member<bool>(m, "ampEnabled", true);
            const bool cab = Member<bool>(m, "cabEnabled", true);
            c.sendToUi(json{{"type", "ampCabStateChanged"}, {"ampEnabled", amp}, {"cabEnabled", cab}}.dump());
        }},
    });
}

} // namespace tonewell
