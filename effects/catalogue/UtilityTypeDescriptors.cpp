/*
 * Assembles the catalogue records of the gain, analyzer, splitter and mixer types. MakeUtility
 * fills the identifying fields, and each public function then adds the parameters and work weight
 * its type needs. The pass-through factory stands apart from the records and only creates
 * processors.
 */
#include "effects/catalogue/UtilityTypeDescriptors.h"

#include <cstdint>
#include <memory>

#include "engine/BuiltinTypeKeys.h"
#include "engine/PassthroughProcessor.h"

namespace tonewell {
namespace {

// Leaves the parameters and the work weight at the descriptor's defaults, so callers set them
// afterwards where they differ. The type id list is taken by value and moved in.
EffectTypeDescriptor MakeUtility(const char* uuid, const char* name, const char* category,
                                 const char* description, std::vector<std::string> typeIds) {
    EffectTypeDescriptor d;
    d.uuid = uuid;
    d.name = name;
    d.category = category;
    d.description = description;
    d.typeIds = std::move(typeIds);
    return d;
}

EffectParameterDescriptor MakeDbParameter(const char* key, const char* name, double min, double max) {
    EffectParameterDescriptor p;
    p.key = key;
    p.name = name;
    p.defaultValue = 0.0;
    p.min = min;
    p.max = max;
    p.unit = "dB";
    return p;
}

} // namespace

EffectTypeDescriptor MakeGainTypeDescriptor() {
    EffectTypeDescriptor d = MakeUtility(kGainTypeKey, "Gain", "utility", "Simple gain stage", {"gain"});
    d.parameters.push_back(MakeDbParameter("gainDb", "Gain", -24.0, 24.0));
    d.workWeight = 1;
    return d;
}

EffectTypeDescriptor MakeInputAnalyzerTypeDescriptor() {
    return MakeUtility(kInputAnalyzerTypeKey, "Signal Analyzer", "utility", "Live level analyzer with spectrogram",
                       {"input_analyzer", "analyzer_input", "audio_analyzer"});
}

EffectTypeDescriptor MakeSplitterTypeDescriptor() {
    EffectTypeDescriptor d =
        MakeUtility(kSplitterTypeKey, "Splitter", "utility", "Split signal into parallel branches", {"splitter"});
    d.workWeight = 0; // the executor only copies its input to the branches
    return d;
}

EffectTypeDescriptor MakeMixerTypeDescriptor() {
    EffectTypeDescriptor d = MakeUtility(kMixerTypeKey, "Mixer", "utility",
                                         "Mix parallel branches with per-input level, pan, and delay", {"mixer"});
    d.parameters.push_back(MakeDbParameter("masterLevel", "Master", -60.0, 12.0));
    d.workWeight = 1;
    return d;
}

EffectFactory MakePassthroughFactory() {
    // Each call creates a separate processor owned by the caller.
    return [] { return std::unique_ptr<EffectProcessor>(std::make_unique<PassthroughProcessor>()); };
}

} // namespace tonewell
