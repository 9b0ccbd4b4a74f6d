// Registry records of the neural amp, neural FX and model blend types.
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/neural/amp/NamEffectRegistration.h"
#include "effects/neural/amp/MultiModelNAMAmpEffect.h"
#include "effects/neural/amp/OptimizedNAMAmpEffect.h"
#include "nam/ModelRegistry.h"

namespace tonewell {

namespace {

// The ids are the strings OptimizedNAMAmpEffect::SetParameter compares against; an id it has no
// branch for is ignored without an error, so renaming one here alone disconnects the control. The
// ranges repeat the clamps there: an inputGain of 30 dB is held to 24, a bass of 12 dB to 10.
constexpr ParameterTableEntry kAmpParameters[] = {
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false},
    {"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", false},
    {"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", false},
    {"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", false},
    {"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", false},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
};

// The pedal variant shows its tone controls only in the advanced view.
constexpr ParameterTableEntry kFxParameters[] = {
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false},
    {"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", true},
    {"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", true},
    {"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", true},
    {"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", true},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
};

// No tone bands here, unlike the two tables above; blend is the one entry they lack, and it starts
// at the low end of its range.
constexpr ParameterTableEntry kBlendParameters[] = {
    {"blend", "Blend", 0.0, 0.0, 1.0, "amount", "", false},
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "", false},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "", false},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true},
};

// Fills the fields the three types share and leaves parameters unset: each Make function adds its
// own table afterwards, and a new one has to do the same.
EffectTypeDescriptor MakeNamDescriptor(const char* uuid, std::vector<std::string> typeIds, const char* name,
                                       const char* description, std::vector<std::string> hint) {
    EffectTypeDescriptor d;
    d.uuid = uuid;
    // Taken by value and moved on, so the strings are not copied a second time; typeIds must not
    // be read below this line.
    d.typeIds = std::move(typeIds);
    d.name = name;
    d.category = "amp";
    d.description = description;
    d.requiresResource = true;
    d.resourceType = "nam";
    d.resourceFilterHint = std::move(hint);
    d.workWeight = 14;
    return d;
}

} // namespace

EffectTypeDescriptor MakeOptimizedNAMAmpTypeDescriptor() {
    // The uuid is the key the record is registered under, while the type ids travel inside the
    // descriptor.
    EffectTypeDescriptor d = MakeNamDescriptor(
        "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", {"amp_nam_optimized", "amp_nam", "2eb53b40-6139-4696-8820-387ac56ffa91"},
        "Neural Amp (NAM)", "Neural Amp Modeler (NAM)", {"amp", "full-rig"});
    d.parameters = CollectParameterDescriptors(kAmpParameters);
    return d;
}

EffectTypeDescriptor MakeOptimizedNAMFXTypeDescriptor() {
    // The category stays "amp", as the helper sets it for all three types; the resource hint and
    // the advanced flags of the tone controls are what set the pedal variant apart.
    EffectTypeDescriptor d = MakeNamDescriptor("c3263344-65e4-4b7e-b102-ea625700e12f", {"fx_nam"}, "Neural FX (NAM)",
                                               "Neural FX Modeler (NAM)", {"pedal"});
    d.parameters = CollectParameterDescriptors(kFxParameters);
    return d;
}

EffectTypeDescriptor MakeMultiModelNAMAmpTypeDescriptor() {
    // The hint list is empty, so this type names no preferred kind of model.
    EffectTypeDescriptor d = MakeNamDescriptor("8a22c0f8-413b-42c1-b9ba-d543cf011d9e", {"amp_nam_blend"}, "NAM Blend",
                                               "Blend between multiple NAM models", {});
    d.parameters = CollectParameterDescriptors(kBlendParameters);
    return d;
}

void RegisterOptimizedNAMAmpEffect() {
    // Of the three registrations this one alone makes the call, so removing or skipping it drops
    // the call for the other two as well.
    EnsureNamArchitecturesLinked();
    const EffectTypeDescriptor d = MakeOptimizedNAMAmpTypeDescriptor();
    // The factory captures nothing, so it can outlive the local descriptor, and each call makes a
    // new node owned by the caller.
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new OptimizedNAMAmpEffect()); });
}

void RegisterOptimizedNAMFXEffect() {
    const EffectTypeDescriptor d = MakeOptimizedNAMFXTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new OptimizedNAMFXEffect()); });
}

void RegisterMultiModelNAMAmpEffect() {
    const EffectTypeDescriptor d = MakeMultiModelNAMAmpTypeDescriptor();
    EffectRegistry::Instance().Register(d.uuid, d,
                                        [] { return std::unique_ptr<EffectProcessor>(new MultiModelNAMAmpEffect()); });
}

} // namespace tonewell
