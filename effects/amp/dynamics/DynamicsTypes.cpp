/*
 * Describes the dynamics effects to the catalogue and registers each with a factory that creates
 * it. Every Make function starts from the shared DynamicsDescriptor, adds parameters taken from
 * the effect's own table and, except for the limiter, builds presets against those parameters. The
 * Register functions then pair a descriptor with the factory for the same class. Nothing is
 * registered until they are called.
 */
#include "effects/amp/dynamics/DynamicsTypes.h"

#include <memory>

#include "effects/amp/dynamics/CompressorEffect.h"
#include "effects/amp/dynamics/LimiterEffect.h"
#include "effects/amp/dynamics/NoiseReductionEffect.h"
#include "effects/amp/dynamics/OptoCompressorEffect.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/FactoryPresetTable.h"
#include "effects/catalogue/SharedParameterDefinitions.h"

namespace tonewell {
namespace {

// Values that differ from the defaults; "mains" and "listen" belong to the user's setup.
const FactoryPresetRecord kNoiseReductionPresets[] = {
    {"single-coil", "Single Coil", {}},
    {"humbucker", "Humbucker", {{"pickup", 1}}},
    {"active", "Active Pickups", {{"pickup", 2}, {"hiss", 0.6}}},
    {"bass", "Bass", {{"pickup", 3}, {"hiss", 0.4}, {"release", 160}}},
    {"hum-only", "Hum Only", {{"hiss", 0}}},
    {"high-gain", "High Gain", {{"hiss", 0.85}, {"threshold", 14}, {"release", 70}}},
    {"gentle", "Gentle", {{"hum", 0.7}, {"hiss", 0.25}, {"threshold", 6}, {"release", 200}}},
};

const FactoryPresetRecord kVcaPresets[] = {
    {"classic-vca", "Classic VCA", {}},
    {"chicken-pickin",
     "Chicken Pickin'",
     {{"threshold", -32}, {"ratio", 8}, {"attack", 4}, {"release", 150}, {"knee", 3}, {"makeup", 13}, {"softClip", 0.2}}},
    {"funk-clean", "Funk Clean", {{"threshold", -28}, {"attack", 15}, {"release", 80}, {"makeup", 5.5}}},
    {"transparent-leveler",
     "Transparent Leveler",
     {{"threshold", -24}, {"ratio", 2}, {"attack", 20}, {"release", 250}, {"knee", 12}, {"makeup", 3}}},
    {"parallel-squash",
     "Parallel Squash",
     {{"threshold", -38}, {"ratio", 12}, {"attack", 1}, {"release", 80}, {"knee", 0}, {"makeup", 18}, {"mix", 0.4}}},
    {"lead-sustain",
     "Lead Sustain",
     {{"threshold", -36}, {"ratio", 10}, {"attack", 5}, {"release", 400}, {"makeup", 18}, {"softClip", 0.3}}},
    {"peak-catcher",
     "Peak Catcher",
     {{"threshold", -10}, {"ratio", 20}, {"attack", 0.5}, {"release", 60}, {"knee", 0}, {"makeup", 1}}},
};

// These keys belong to the opto compressor's own table, whose defaults fill the gaps. A change to
// a default there therefore also changes every preset here that omits the setting, such as the
// threshold in Opto Limit.
const FactoryPresetRecord kOptoPresets[] = {
    {"smooth-opto", "Smooth Opto", {}},
    {"gentle-leveler", "Gentle Leveler", {{"threshold", -26}, {"ratio", 2}, {"attack", 30}, {"release", 600}, {"makeup", 3.5}}},
    {"studio-leveling", "Studio Leveling", {{"threshold", -30}, {"ratio", 4}, {"attack", 10}, {"release", 500}, {"makeup", 9}}},
    {"clean-sustain", "Clean Sustain", {{"threshold", -34}, {"ratio", 6}, {"attack", 15}, {"release", 1200}, {"makeup", 14}}},
    {"slow-bloom", "Slow Bloom", {{"threshold", -32}, {"ratio", 4}, {"attack", 120}, {"release", 1500}, {"makeup", 9.5}}},
    {"parallel-bloom",
     "Parallel Bloom",
     {{"threshold", -36}, {"ratio", 8}, {"attack", 40}, {"release", 800}, {"makeup", 15}, {"mix", 0.5}}},
    {"opto-limit", "Opto Limit", {{"ratio", 20}, {"attack", 5}, {"release", 250}, {"makeup", 2.5}, {"softClip", 0.2}}},
};

// Fills the fields common to the category. Parameters and presets are left for the caller,
// parameters first, since the presets are built from them.
EffectTypeDescriptor DynamicsDescriptor(const char* uuid, const char* typeId, const char* name,
                                        const char* description) {
    EffectTypeDescriptor d;
    d.uuid = uuid;
    d.typeIds = {typeId};
    d.name = name;
    d.category = "dynamics";
    d.description = description;
    return d;
}

// The compressor tables end with the stereo link row; the catalogue takes that row from
// the definition both compressors share.
std::vector<EffectParameterDescriptor> CompressorParameters(std::span<const ParameterTableRow> rows) {
    // Drops the last row by position, not by id, so the stereo link must stay last and the table
    // must not be empty. If another row came last, it would vanish from the catalogue and the link
    // would be listed twice. The VCA table has nine rows: eight are converted here and the shared
    // link makes nine again.
    std::vector<EffectParameterDescriptor> out = CollectParameterDescriptors(rows.first(rows.size() - 1));
    out.push_back(MakeStereoLinkParameter());
    return out;
}

template <typename Effect>
EffectFactory FactoryOf() {
    // Captures nothing and makes a new instance on each call, which the caller owns through the
    // base class pointer.
    return [] { return std::unique_ptr<EffectProcessor>(std::make_unique<Effect>()); };
}

void Register(const EffectTypeDescriptor& d, EffectFactory factory) {
    // The uuid is the key and is also inside the descriptor passed with it. The factory is a
    // by-value parameter, so moving it on leaves the caller's argument alone.
    EffectRegistry::Instance().Register(d.uuid, d, std::move(factory));
}

} // namespace

EffectTypeDescriptor MakeNoiseReductionTypeDescriptor() {
    EffectTypeDescriptor d = DynamicsDescriptor(
        NoiseReductionEffect::kUuid, NoiseReductionEffect::kTypeId, "Noise Reduction",
        "Takes mains hum, single-coil buzz and hiss out of a guitar or bass pickup without gating: the hum is learned "
        "between notes and cancelled under them, and the top end closes only as a note decays into hiss. No latency.");
    d.parameters = CollectParameterDescriptors(NoiseReductionEffect::ParameterTable());
    // Needs d.parameters already filled. The listed ids are the settings the presets above leave
    // unset, so a new record should not set them either.
    d.presets = BuildFactoryPresets(d.parameters, kNoiseReductionPresets, {"mains", "listen"});
    return d;
}

EffectTypeDescriptor MakeCompressorVcaTypeDescriptor() {
    EffectTypeDescriptor d = DynamicsDescriptor(CompressorEffect::kUuid, CompressorEffect::kTypeId, "VCA Compressor",
                                                "Clean, precise VCA-style compressor");
    d.parameters = CompressorParameters(CompressorEffect::ParameterTable());
    // No VCA record sets the link, and its id is passed here to mark it as a setting apart from
    // the presets.
    d.presets = BuildFactoryPresets(d.parameters, kVcaPresets, {"stereoLink"});
    return d;
}

EffectTypeDescriptor MakeCompressorOptoTypeDescriptor() {
    EffectTypeDescriptor d = DynamicsDescriptor(OptoCompressorEffect::kUuid, OptoCompressorEffect::kTypeId,
                                                "Opto Compressor", "Smooth optical-style compressor");
    d.parameters = CompressorParameters(OptoCompressorEffect::ParameterTable());
    d.presets = BuildFactoryPresets(d.parameters, kOptoPresets, {"stereoLink"});
    return d;
}

EffectTypeDescriptor MakeLimiterTypeDescriptor() {
    EffectTypeDescriptor d = DynamicsDescriptor(LimiterEffect::kUuid, LimiterEffect::kTypeId, "Brickwall Limiter",
                                                "Instant-attack limiter with adjustable ceiling");
    // The whole table is converted, with no last row held back as for the compressors, and the
    // preset list stays as the descriptor's default.
    d.parameters = CollectParameterDescriptors(LimiterEffect::ParameterTable());
    return d;
}

// The descriptor and the factory are chosen separately and nothing here checks that they match, so
// both must name the same effect class.
void RegisterNoiseReductionEffect() { Register(MakeNoiseReductionTypeDescriptor(), FactoryOf<NoiseReductionEffect>()); }

// Registers both compressors in one call, each under its own uuid.
void RegisterCompressorEffects() {
    Register(MakeCompressorVcaTypeDescriptor(), FactoryOf<CompressorEffect>());
    Register(MakeCompressorOptoTypeDescriptor(), FactoryOf<OptoCompressorEffect>());
}

void RegisterLimiterEffect() { Register(MakeLimiterTypeDescriptor(), FactoryOf<LimiterEffect>()); }

} // namespace tonewell
