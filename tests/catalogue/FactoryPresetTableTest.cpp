/*
 * Checks the step from static preset records to finished presets. Parameter rows are first
 * collected into descriptors, then BuildFactoryPresets combines these with the records, optional
 * excluded keys and the index of the default record. FindDefaultFactoryPreset picks the default
 * out of the result, and one preset is followed on into its catalog JSON.
 * MakeFilteredFactoryPreset is checked last, as the way to build a single preset from the same
 * descriptors.
 */
#include "effects/catalogue/FactoryPresetTable.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/ParameterTable.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

const ParameterTableRow kRows[] = {
    {"decay", "Decay", 0.5, 0, 1, "amount", "", false, 0},
    {"tone", "Tone", 0.4, 0, 1, "amount", "", false, 0},
    {"stereoLink", "Stereo Link", 1, 0, 1, "", "", true, 1},
    {"outputGain", "Output", 0, -24, 24, "dB", "", false, 0},
};

// Each record covers one situation: no overrides, overrides written in another order than the
// rows, the same id twice, and an id that has no row.
const FactoryPresetRecord kPresets[] = {
    {"plain", "Plain", {}},
    {"dark", "Dark", {{"tone", 0.1}, {"decay", 0.9}}},
    {"twice", "Twice", {{"tone", 0.2}, {"tone", 0.7}}},
    {"linked", "Linked", {{"stereoLink", 0}, {"extra", 3}}},
};

TEST(FactoryPresetTable, FirstRecordIsTheOneDefaultAndEveryPresetIsComplete) {
    const std::vector<EffectParameterDescriptor> params = CollectParameterDescriptors(kRows);
    const std::vector<FactoryPreset> presets = BuildFactoryPresets(params, kPresets);
    ASSERT_EQ(presets.size(), 4u);
    const std::vector<std::string> tableOrder = {"decay", "tone", "stereoLink", "outputGain"};
    int defaults = 0;
    for (const FactoryPreset& p : presets) {
        EXPECT_TRUE(p.isFactory) << p.id;
        // Summing the flags catches a second default, which a check of the first preset alone
        // would miss.
        defaults += p.isDefault ? 1 : 0;
        for (const std::string& key : tableOrder) EXPECT_EQ(p.parameters.count(key), 1u) << p.id << " " << key;
        EXPECT_EQ(p.parameterOrder, tableOrder) << p.id;
    }
    EXPECT_EQ(defaults, 1);
    // The result points into the vector passed in, so it is usable only while that vector lives
    // and is not reallocated.
    EXPECT_EQ(FindDefaultFactoryPreset(presets), &presets[0]);
    EXPECT_EQ(presets[0].parameters,
              (std::map<std::string, double>{{"decay", 0.5}, {"tone", 0.4}, {"stereoLink", 1}, {"outputGain", 0}}));
    EXPECT_EQ(presets[1].parameters.at("tone"), 0.1);
    EXPECT_EQ(presets[1].parameters.at("decay"), 0.9);
    EXPECT_EQ(presets[2].parameters.at("tone"), 0.7) << "the last override of an id wins";
    EXPECT_EQ(presets[3].parameters.at("extra"), 3.0) << "an id without a row is kept, outside the order";
}

TEST(FactoryPresetTable, ExcludedKeysAreLeftOutUnlessARecordSetsThem) {
    const std::vector<EffectParameterDescriptor> params = CollectParameterDescriptors(kRows);
    // The exclusion removes only the default. The last record sets stereoLink itself, so its 0 is
    // stored, and at() would throw if the key were absent.
    const std::vector<FactoryPreset> presets = BuildFactoryPresets(params, kPresets, {"stereoLink"});
    EXPECT_EQ(presets[0].parameters.count("stereoLink"), 0u);
    EXPECT_EQ(presets[0].parameterOrder, (std::vector<std::string>{"decay", "tone", "outputGain"}));
    EXPECT_EQ(presets[3].parameters.at("stereoLink"), 0.0);
}

TEST(FactoryPresetTable, ChosenDefaultAndNoDefault) {
    const std::vector<EffectParameterDescriptor> params = CollectParameterDescriptors(kRows);
    // The fourth argument is a zero-based record index: 1 marks the second preset and takes the
    // flag from the first.
    const std::vector<FactoryPreset> second = BuildFactoryPresets(params, kPresets, {}, 1);
    EXPECT_FALSE(second[0].isDefault);
    EXPECT_TRUE(second[1].isDefault);
    EXPECT_EQ(FindDefaultFactoryPreset(second), &second[1]);
    // An index past the four records marks none of them, and the lookup then answers with a null
    // pointer that callers must handle.
    const std::vector<FactoryPreset> none = BuildFactoryPresets(params, kPresets, {}, 99);
    EXPECT_EQ(FindDefaultFactoryPreset(none), nullptr);
    // A default flag alone is not enough: the page applies a factory default.
    std::vector<FactoryPreset> custom = second;
    custom[1].isFactory = false;
    EXPECT_EQ(FindDefaultFactoryPreset(custom), nullptr);
}

TEST(FactoryPresetTable, ReachesTheCatalogWithEveryValueAndItsOrder) {
    const std::vector<EffectParameterDescriptor> params = CollectParameterDescriptors(kRows);
    // Index 1 is the dark preset. Its record sets tone before decay, yet parameterOrder must list
    // decay first as the rows do; JSON arrays compare by position, objects by key.
    const nlohmann::json j = FactoryPresetToCatalogJson(BuildFactoryPresets(params, kPresets)[1]);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"id":"dark","name":"Dark","source":"factory",
        "parameters":{"decay":0.9,"tone":0.1,"stereoLink":1.0,"outputGain":0.0},
        "parameterOrder":["decay","tone","stereoLink","outputGain"]})"));
}

TEST(MakeFilteredFactoryPreset, DefaultsExceptExcludedThenPairs) {
    const std::vector<EffectParameterDescriptor> params = CollectParameterDescriptors(kRows);
    // The pairs run in sequence, so decay ends at 0.3. The excluded outputGain is missing from
    // both the values and the order.
    const FactoryPreset p = MakeFilteredFactoryPreset(params, {"outputGain"}, "x", "X", {{"decay", 0.2}, {"decay", 0.3}});
    EXPECT_EQ(p.id, "x");
    EXPECT_EQ(p.name, "X");
    EXPECT_TRUE(p.isFactory);
    EXPECT_FALSE(p.isDefault);
    EXPECT_EQ(p.parameters, (std::map<std::string, double>{{"decay", 0.3}, {"tone", 0.4}, {"stereoLink", 1}}));
    EXPECT_EQ(p.parameterOrder, (std::vector<std::string>{"decay", "tone", "stereoLink"}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
