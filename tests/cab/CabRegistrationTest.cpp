// The registry records of the pickup match and the simple cabinet: the picker records
// of both pickup parameters and both design types, the presets, and the common effect
// rules at settings the registry-wide test does not reach.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/amp/cab/CabTypes.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/catalogue/EffectConformance.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Finds a parameter by key. An unknown key records a failure and yields the first parameter, so
// the caller can go on; this needs a record with at least one parameter. The reference points into
// d and is valid only while d lives.
const EffectParameterDescriptor& Param(const EffectTypeDescriptor& d, const std::string& key) {
    for (const auto& p : d.parameters)
        if (p.key == key) return p;
    ADD_FAILURE() << key;
    return d.parameters.front();
}

TEST(CabRegistration, PickupMatchRecordCarriesThePickerTexts) {
    const EffectTypeDescriptor d = MakePickupMatchTypeDescriptor();
    EXPECT_EQ(d.uuid, "df1f4ed4-5d84-4a21-9474-ad6ab014fca5");
    EXPECT_EQ(d.typeIds, std::vector<std::string>{"pickup_match"});
    EXPECT_EQ(d.category, "eq");
    // A fatal check, since a different count would make the lookups and the preset order below
    // misleading.
    ASSERT_EQ(d.parameters.size(), 23u);
    for (const char* key : {"source", "target"}) {
        const EffectParameterDescriptor& p = Param(d, key);
        EXPECT_EQ(p.labels.size(), 258u);
        // labelInfo runs parallel to labels: entry i describes label i, so both need the same
        // length.
        EXPECT_EQ(p.labelInfo.size(), 258u);
        EXPECT_EQ(p.control, "picker");
        // The values are indexes, so the maximum is one less than the 258 labels.
        EXPECT_EQ(p.max, 257.0) << "stored documents keep their indexes";
        EXPECT_EQ(p.labels[2], "Single Coil (Bridge)");
        EXPECT_EQ(p.labels[7], "Custom Design");
        EXPECT_EQ(p.labelInfo[7].detail, "Built from its type, wire, magnet and cover, under Design");
    }
    for (const char* key : {"sourceDesignType", "targetDesignType"}) {
        const EffectParameterDescriptor& p = Param(d, key);
        // Fatal, because entries up to index 2 are read below.
        ASSERT_EQ(p.labelInfo.size(), 3u);
        EXPECT_EQ(p.control, "picker");
        EXPECT_EQ(p.labelInfo[2].group, "Humbucker");
        EXPECT_EQ(p.labelInfo[2].icon, "pickup-humbucker");
        EXPECT_EQ(p.labelInfo[0].group, "Single Coil");
        EXPECT_EQ(p.labelInfo[1].detail, "Typical 7.4 kΩ neck or bridge (42 AWG)");
        EXPECT_TRUE(p.labelInfo[0].subgroup.empty());
    }
    // These parameters have no picker texts; their labels, where they have some, stand alone.
    for (const char* key : {"levelMode", "sourceGauge", "sourceMagnet", "targetWiring", "sourcePosition"})
        EXPECT_TRUE(Param(d, key).labelInfo.empty()) << key;
    EXPECT_EQ(Param(d, "sourceGauge").labels, (std::vector<std::string>{"42 AWG", "43 AWG", "44 AWG"}));
    EXPECT_EQ(Param(d, "sourceResistance").unit, "kΩ");
    EXPECT_EQ(Param(d, "sourceResistance").step, 0.05);
    // Fatal, because the loop below indexes ids and pairs with the same six positions.
    ASSERT_EQ(d.presets.size(), 6u);
    const std::vector<std::string> ids = {"single-to-humbucker", "neck-single-to-humbucker", "humbucker-to-single",
                                          "neck-humbucker-to-single", "single-to-p90", "humbucker-to-p90"};
    // Source and target as label indexes, in the order of ids. The third and fourth pairs are the
    // first two reversed: {2, 5} becomes {5, 2} and {0, 4} becomes {4, 0}.
    const double pairs[6][2] = {{2, 5}, {0, 4}, {5, 2}, {4, 0}, {2, 3}, {5, 3}};
    for (std::size_t i = 0; i < 6; ++i) {
        const FactoryPreset& p = d.presets[i];
        EXPECT_EQ(p.id, ids[i]);
        // Exactly one preset is the default, and it is the first.
        EXPECT_EQ(p.isDefault, i == 0);
        // A preset sets values for six parameters, while its order lists all 23 of the record.
        EXPECT_EQ(p.parameters.size(), 6u);
        EXPECT_EQ(p.parameterOrder.size(), 23u);
        EXPECT_EQ(p.parameters.at("source"), pairs[i][0]);
        EXPECT_EQ(p.parameters.at("target"), pairs[i][1]);
        EXPECT_EQ(p.parameters.at("maxBoost"), 12.0);
    }
}

TEST(CabRegistration, SimpleCabinetRecord) {
    const EffectTypeDescriptor d = MakeSimpleCabTypeDescriptor();
    EXPECT_EQ(d.uuid, "27e0eaa3-b023-4b5a-b783-cce65254c0d3");
    EXPECT_EQ(d.category, "cab");
    EXPECT_EQ(Param(d, "cabinet").labels,
              (std::vector<std::string>{"4x12 Closed", "1x12 Open", "2x12 Open", "2x12 Closed", "4x10 Open"}));
    EXPECT_EQ(Param(d, "mic2Type").defaultValue, 1.0);
    // The registry has to be filled before Create can find a type. The next test calls this again,
    // so a repeated call in one process must be harmless.
    RegisterAllEffects();
    for (const char* type : {"cab_simple", "pickup_match"}) {
        auto fx = EffectRegistry::Instance().Create(type);
        // Fatal, since the next line dereferences the effect.
        ASSERT_NE(fx, nullptr);
        EXPECT_EQ(fx->GetTypeId(), type);
    }
}

TEST(CabRegistration, FollowTheCommonEffectRulesAtTheirEdges) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    // Builds a factory instead of an effect, so the rule check can create as many fresh instances
    // as it needs. The type pointer is copied into the inner lambda, and the string literals
    // behind it last for the whole program.
    const auto make = [&](const char* type) { return [&registry, type] { return registry.Create(type); }; };
    ExpectCommonEffectRules(make("cab_simple"), MakeSimpleCabTypeDescriptor().parameters,
                            {{"speakerDrive", 1}, {"mic2Blend", 0.5}, {"mic2Distance", 1}, {"micDistance", 0.7},
                             {"spread", 1}, {"autoLevel", 1}, {"mix", 0.6}});
    // Source 7 is the "Custom Design" entry, which brings the design parameters into play; design
    // type 2 is the one in the "Humbucker" group.
    ExpectCommonEffectRules(make("pickup_match"), MakePickupMatchTypeDescriptor().parameters,
                            {{"source", 7}, {"target", 6}, {"amount", 3}, {"sourceWiring", 1}, {"sourceDesignType", 2}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
