// The registry records of the dynamics types: identities, parameter rows and the
// factory presets as listed, each preset complete except the keys that belong to the
// user's setup.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/amp/dynamics/CompressorEffect.h"
#include "effects/amp/dynamics/DynamicsTypes.h"
#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/SharedParameterDefinitions.h"
#include "tests/catalogue/EffectConformance.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks the dynamics effect types at three levels: whole descriptors against one table, single
// preset values against another, and live instances made through the registry. A TypeCase row
// pairs a factory function with the literals its result must match. Descriptors come straight from
// those functions and need no registration. A lookup by type id does, so the tests that use the
// registry call RegisterAllEffects themselves and do not depend on another test having run first.
struct TypeCase {
    const char* name;
    EffectTypeDescriptor (*make)();
    const char* uuid;
    const char* typeId;
    const char* displayName;
    std::vector<std::string> keys;
    std::vector<std::string> excluded;
    std::size_t presetCount;
    const char* defaultPreset;
};

class DynamicsType : public ::testing::TestWithParam<TypeCase> {};

TEST_P(DynamicsType, RecordAndPresetsAreComplete) {
    const TypeCase& c = GetParam();
    const EffectTypeDescriptor d = c.make();
    EXPECT_EQ(d.uuid, c.uuid);
    EXPECT_EQ(d.typeIds, std::vector<std::string>{c.typeId});
    EXPECT_EQ(d.name, c.displayName);
    EXPECT_EQ(d.category, "dynamics");
    EXPECT_FALSE(d.requiresResource);
    std::vector<std::string> keys;
    for (const auto& p : d.parameters) keys.push_back(p.key);
    EXPECT_EQ(keys, c.keys);
    ASSERT_EQ(d.presets.size(), c.presetCount);
    // kept is the key list without the excluded keys, still in descriptor order. For the VCA type
    // nine keys less stereoLink leave eight; for noise reduction seven less mains and listen leave
    // five.
    std::vector<std::string> kept;
    for (const std::string& k : c.keys)
        if (std::find(c.excluded.begin(), c.excluded.end(), k) == c.excluded.end()) kept.push_back(k);
    for (std::size_t i = 0; i < d.presets.size(); ++i) {
        const FactoryPreset& p = d.presets[i];
        SCOPED_TRACE(p.id);
        EXPECT_TRUE(p.isFactory);
        EXPECT_EQ(p.isDefault, i == 0);
        // Comparing vectors makes the order count as well as the names. The size check on the next
        // line then catches a value that is stored but not listed in the order.
        EXPECT_EQ(p.parameterOrder, kept);
        EXPECT_EQ(p.parameters.size(), kept.size());
    }
    // The limiter has no presets, so its row skips this block and its empty defaultPreset is not
    // read.
    if (c.presetCount > 0) {
        EXPECT_EQ(d.presets[0].id, c.defaultPreset);
        for (const auto& p : d.parameters) {
            // Excluded keys are absent from the preset, and at() throws on a missing key, so
            // presence is tested first. A key that is there must hold the parameter's default.
            if (d.presets[0].parameters.count(p.key) != 0) {
                EXPECT_EQ(d.presets[0].parameters.at(p.key), p.defaultValue);
            }
        }
    }
    // When the whole suite runs in one process this is called once per case and again in a later
    // test, so registration has to tolerate being repeated.
    RegisterAllEffects();
    EXPECT_EQ(EffectRegistry::Instance().ResolveAlias(c.typeId), c.uuid);
    auto fx = EffectRegistry::Instance().Create(c.typeId);
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetTypeId(), c.typeId);
    EXPECT_EQ(fx->GetGroup(), "dynamics");
    // The instance answers every descriptor id with the descriptor's default.
    for (const auto& p : d.parameters) EXPECT_NEAR(fx->GetParameter(p.key), p.defaultValue, 1e-6) << p.key;
}

// Both lists follow descriptor order and end in stereoLink, the row a later test reads with
// parameters.back(). The opto list is the VCA list without knee.
const std::vector<std::string> kVcaKeys = {"threshold", "ratio", "attack", "release", "knee",
                                           "makeup", "mix", "softClip", "stereoLink"};
const std::vector<std::string> kOptoKeys = {"threshold", "ratio", "attack", "release",
                                            "makeup", "mix", "softClip", "stereoLink"};

// The two key lists in a row are keys, then excluded; swapping them still compiles. The lambda
// turns name into the test's suffix, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Registration, DynamicsType,
    ::testing::Values(
        TypeCase{"NoiseReduction", MakeNoiseReductionTypeDescriptor, "b29b11b4-79ee-4e90-84f0-8a8ae5c6350b",
                 "noise_reduction", "Noise Reduction",
                 {"pickup", "hum", "mains", "hiss", "threshold", "release", "listen"}, {"mains", "listen"}, 7,
                 "single-coil"},
        TypeCase{"Vca", MakeCompressorVcaTypeDescriptor, "72af3541-2408-4a5c-a2dc-ba164f17eac9", "compressor_vca",
                 "VCA Compressor", kVcaKeys, {"stereoLink"}, 7, "classic-vca"},
        TypeCase{"Opto", MakeCompressorOptoTypeDescriptor, "9651c79e-6530-4c23-9150-aa4c0ff2f1d8", "compressor_opto",
                 "Opto Compressor", kOptoKeys, {"stereoLink"}, 7, "smooth-opto"},
        TypeCase{"Limiter", MakeLimiterTypeDescriptor, "f4094126-b5de-4c5d-8d05-d56bd8c312d1", "limiter_brickwall",
                 "Brickwall Limiter", {"ceiling", "release", "softClip"}, {}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct PresetValue {
    EffectTypeDescriptor (*make)();
    const char* preset;
    const char* key;
    double value;
};

class DynamicsPresetValue : public ::testing::TestWithParam<PresetValue> {};

TEST_P(DynamicsPresetValue, HoldsTheListedValue) {
    const PresetValue& c = GetParam();
    const EffectTypeDescriptor d = c.make();
    // The iterator points into d, so d is kept as a local for the rest of the test. An unknown id
    // yields end(), and the next check stops there before it is dereferenced.
    const auto it = std::find_if(d.presets.begin(), d.presets.end(), [&](const FactoryPreset& p) { return p.id == c.preset; });
    ASSERT_NE(it, d.presets.end()) << c.preset;
    ASSERT_EQ(it->parameters.count(c.key), 1u) << c.key;
    EXPECT_DOUBLE_EQ(it->parameters.at(c.key), c.value);
}

// No name function is given here, so GoogleTest numbers the cases from 0, and a row inserted in
// the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Registration, DynamicsPresetValue,
    ::testing::Values(PresetValue{MakeCompressorVcaTypeDescriptor, "chicken-pickin", "softClip", 0.2},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "chicken-pickin", "makeup", 13},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "funk-clean", "ratio", 4},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "parallel-squash", "mix", 0.4},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "parallel-squash", "knee", 0},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "lead-sustain", "knee", 6},
                      PresetValue{MakeCompressorVcaTypeDescriptor, "peak-catcher", "attack", 0.5},
                      PresetValue{MakeCompressorOptoTypeDescriptor, "opto-limit", "attack", 5},
                      PresetValue{MakeCompressorOptoTypeDescriptor, "opto-limit", "threshold", -20},
                      PresetValue{MakeCompressorOptoTypeDescriptor, "slow-bloom", "release", 1500},
                      PresetValue{MakeCompressorOptoTypeDescriptor, "parallel-bloom", "mix", 0.5},
                      PresetValue{MakeCompressorOptoTypeDescriptor, "clean-sustain", "makeup", 14},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "active", "hiss", 0.6},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "bass", "release", 160},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "bass", "pickup", 3},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "hum-only", "hiss", 0},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "high-gain", "threshold", 14},
                      PresetValue{MakeNoiseReductionTypeDescriptor, "gentle", "hum", 0.7}));

TEST(DynamicsRegistration, CompressorsShareTheStereoLinkDefinition) {
    for (const auto make : {MakeCompressorVcaTypeDescriptor, MakeCompressorOptoTypeDescriptor}) {
        const EffectTypeDescriptor d = make();
        // back() relies on stereoLink being the last parameter of both compressors. The descriptor
        // is compared as a whole, not just by its key.
        EXPECT_EQ(d.parameters.back(), MakeStereoLinkParameter());
        EXPECT_EQ(d.parameters.back().unit, "");
    }
    const auto rows = CompressorEffect::ParameterTable();
    EXPECT_EQ(CollectParameterDescriptors(rows).back(), MakeStereoLinkParameter())
        << "the setter's row and the shared definition agree";
    const EffectTypeDescriptor nr = MakeNoiseReductionTypeDescriptor();
    // Positions follow the key list of the noise reduction row: 0 is pickup, 5 is release, 6 is
    // listen. The bass preset stores pickup 3, the index of the label Bass, so reordering the
    // labels would change what stored values mean.
    EXPECT_EQ(nr.parameters[0].labels, (std::vector<std::string>{"Single Coil", "Humbucker", "Active", "Bass"}));
    EXPECT_EQ(nr.parameters[6].labels, (std::vector<std::string>{"Output", "Removed Noise"}));
    EXPECT_TRUE(nr.parameters[5].advanced);
    const EffectTypeDescriptor limiter = MakeLimiterTypeDescriptor();
    EXPECT_EQ(limiter.parameters[2].group, "Output");
    EXPECT_TRUE(limiter.parameters[2].advanced);
}

// The common rules, at settings the registry-wide test does not reach.
TEST(DynamicsRegistration, FollowTheCommonEffectRulesAtTheirEdges) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    // The inner lambda copies the type pointer because it outlives the call that made it;
    // capturing type by reference would dangle as soon as make returned.
    const auto make = [&](const char* type) { return [&registry, type] { return registry.Create(type); }; };
    ExpectCommonEffectRules(make("noise_reduction"), MakeNoiseReductionTypeDescriptor().parameters,
                            {{"listen", 1}, {"hiss", 1}, {"mains", 2}, {"pickup", 3}});
    ExpectCommonEffectRules(make("compressor_vca"), MakeCompressorVcaTypeDescriptor().parameters,
                            {{"threshold", -50}, {"softClip", 1}, {"stereoLink", 0}, {"mix", 0.3}});
    ExpectCommonEffectRules(make("compressor_opto"), MakeCompressorOptoTypeDescriptor().parameters,
                            {{"threshold", -50}, {"ratio", 20}, {"softClip", 0.5}});
    ExpectCommonEffectRules(make("limiter_brickwall"), MakeLimiterTypeDescriptor().parameters,
                            {{"ceiling", -24}, {"softClip", 1}, {"release", 1}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
