#include "effects/catalogue/UtilityTypeDescriptors.h"

#include <cstdint>
#include <memory>

#include "effects/catalogue/BuiltinTypeKeys.h"
#include "engine/PassthroughProcessor.h"

namespace tonewell {
namespace {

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

const char* const kModeLabels[] = {"Notes", "Notes + Bend"};
const char* const kBendRangeLabels[] = {"2 semitones", "12 semitones", "24 semitones", "48 semitones"};
const char* const kLowestNoteLabels[] = {"E2 (standard)", "D2 (drop D)", "B1 (7-string)", "F#1 (8-string)"};

const ParameterTableEntry kGuitarToMidiTable[] = {
    {"mode", "Mode", 1, 0, 1, "enum", "Notes", false, 1, kModeLabels, 2},
    {"bendRange", "Bend Range", 0, 0, 3, "enum", "Notes", false, 1, kBendRangeLabels, 4},
    {"channel", "MIDI Channel", 1, 1, 16, "", "Notes", false, 1},
    {"transpose", "Transpose", 0, -24, 24, "st", "Notes", false, 1},
    {"threshold", "Threshold", -50, -60, -20, "dB", "Input", false, 0},
    {"dynamics", "Dynamics", 0.7, 0, 1, "amount", "Input", false, 0},
    {"lowestNote", "Lowest Note", 1, 0, 3, "enum", "Input", false, 1, kLowestNoteLabels, 4},
    {"thru", "Guitar Thru", 1, 0, 1, "toggle", "Output", false, 1},
};

} // namespace

EffectTypeDescriptor MakeGainTypeDescriptor() {
    EffectTypeDescriptor d = MakeUtility(kGainTypeKey, "Gain", "utility", "Simple gain stage", {"gain"});
    d.parameters.push_back(MakeDbParameter("gainDb", "Gain", -24.0, 24.0));
    return d;
}

EffectTypeDescriptor MakeInputAnalyzerTypeDescriptor() {
    return MakeUtility(kInputAnalyzerTypeKey, "Signal Analyzer", "utility", "Live level analyzer with spectrogram",
                       {"input_analyzer", "analyzer_input", "audio_analyzer"});
}

EffectTypeDescriptor MakeSplitterTypeDescriptor() {
    return MakeUtility(kSplitterTypeKey, "Splitter", "utility", "Split signal into parallel branches", {"splitter"});
}

EffectTypeDescriptor MakeMixerTypeDescriptor() {
    EffectTypeDescriptor d = MakeUtility(kMixerTypeKey, "Mixer", "utility",
                                         "Mix parallel branches with per-input level, pan, and delay", {"mixer"});
    d.parameters.push_back(MakeDbParameter("masterLevel", "Master", -60.0, 12.0));
    return d;
}

EffectTypeDescriptor MakeGuitarToMidiTypeDescriptor() {
    EffectTypeDescriptor d = MakeUtility(
        kGuitarToMidiTypeKey, "Guitar to MIDI", "synth",
        "Plays single notes into a virtual instrument. Put a Plugin Host with an instrument after it in the chain",
        {"guitar_to_midi"});
    d.parameters = CollectParameterDescriptors(kGuitarToMidiTable);
    return d;
}

EffectFactory MakePassthroughFactory() {
    return [] { return std::unique_ptr<EffectProcessor>(std::make_unique<PassthroughProcessor>()); };
}

} // namespace tonewell
