/*
 * Checks how a factory preset is assembled from descriptor defaults, a list of excluded keys and a
 * list of overrides. Defaults go in first without the excluded keys, overrides are applied on top
 * in sequence, and the parameter order follows the descriptor table. BuildFactoryPreset is tested
 * directly, then MakeFactoryPreset with its own handling of outputGain, and finally the fill-in
 * and Except forms are compared with the calls they must equal.
 */
#include "effects/catalogue/FactoryPresetBuilder.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Builds descriptors with just a key and a default, the two fields these tests vary; the rest keep
// their initial values.
std::vector<EffectParameterDescriptor> Table(std::initializer_list<std::pair<const char*, double>> rows) {
    std::vector<EffectParameterDescriptor> out;
    for (const auto& [key, def] : rows) {
        EffectParameterDescriptor p;
        p.key = key;
        p.defaultValue = def;
        out.push_back(p);
    }
    return out;
}

// The sequence matters: expected parameter orders below are this list with keys removed, while the
// value maps sort by key and say nothing about order.
const std::vector<EffectParameterDescriptor> kParams =
    Table({{"rate", 0.5}, {"syncDivision", 4}, {"depth", 2}, {"mix", 0.3}, {"outputGain", 0}});

TEST(BuildFactoryPreset, NoExclusionsNoOverridesGivesAllDefaultsInTableOrder) {
    FactoryPreset out;
    out.isDefault = true; // reset by the builder
    // The output may be a reused preset. The exact map comparison below fails if this entry
    // survives the build.
    out.parameters["stale"] = 1.0;
    BuildFactoryPreset({kParams, {}}, out, "plain", "Plain", {});
    EXPECT_EQ(out.id, "plain");
    EXPECT_EQ(out.name, "Plain");
    EXPECT_TRUE(out.isFactory);
    EXPECT_FALSE(out.isDefault);
    const std::map<std::string, double> expected = {
        {"rate", 0.5}, {"syncDivision", 4}, {"depth", 2}, {"mix", 0.3}, {"outputGain", 0}};
    EXPECT_EQ(out.parameters, expected);
    EXPECT_EQ(out.parameterOrder,
              (std::vector<std::string>{"rate", "syncDivision", "depth", "mix", "outputGain"}));
}

// An empty excluded or overrides list is a valid case and leaves the defaults as they are.
struct BuildCase {
    const char* name;
    std::vector<std::string> excluded;
    std::vector<PresetOverride> overrides;
    std::map<std::string, double> parameters;
    std::vector<std::string> order;
};

std::ostream& operator<<(std::ostream& os, const BuildCase& c) { return os << c.name; }

class FactoryPresetBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(FactoryPresetBuild, AppliesExclusionsThenOverridesAndTableOrder) {
    const BuildCase& c = GetParam();
    FactoryPreset out;
    FactoryPreset& ret = BuildFactoryPreset({kParams, c.excluded}, out, "id", "Name", c.overrides);
    // The builder returns the object it was given, so calls can be chained without a copy.
    EXPECT_EQ(&ret, &out);
    EXPECT_EQ(out.parameters, c.parameters);
    EXPECT_EQ(out.parameterOrder, c.order);
}

// An excluded key that an override sets again returns to its table position: syncDivision = 7 sits
// between rate and depth, not at the end. An id without a descriptor, such as extra, gets a value
// but no place in the order.
INSTANTIATE_TEST_SUITE_P(
    Cases, FactoryPresetBuild,
    ::testing::Values(
        BuildCase{"ExcludedKeyLeftOut",
                  {"syncDivision"},
                  {{"mix", 0.5}},
                  {{"rate", 0.5}, {"depth", 2}, {"mix", 0.5}, {"outputGain", 0}},
                  {"rate", "depth", "mix", "outputGain"}},
        BuildCase{"ExcludedKeySetByOverrideKeepsTablePosition",
                  {"syncDivision"},
                  {{"syncDivision", 7}},
                  {{"rate", 0.5}, {"syncDivision", 7}, {"depth", 2}, {"mix", 0.3}, {"outputGain", 0}},
                  {"rate", "syncDivision", "depth", "mix", "outputGain"}},
        BuildCase{"UnknownOverrideStoredButNotOrdered",
                  {"outputGain", "rate"},
                  {{"extra", 9}},
                  {{"syncDivision", 4}, {"depth", 2}, {"mix", 0.3}, {"extra", 9}},
                  {"syncDivision", "depth", "mix"}},
        BuildCase{"LaterOverrideOfSameKeyWins",
                  {},
                  {{"depth", 5}, {"depth", 6}},
                  {{"rate", 0.5}, {"syncDivision", 4}, {"depth", 6}, {"mix", 0.3}, {"outputGain", 0}},
                  {"rate", "syncDivision", "depth", "mix", "outputGain"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Here outputGain behaves unlike an excluded key in BuildFactoryPreset: the override stores -3,
// yet the key stays out of parameterOrder. Without an override it has no value at all.
TEST(MakeFactoryPreset, LeavesOutOutputGainUnlessOverriddenAndNeverOrdersAddedIds) {
    const FactoryPreset p =
        MakeFactoryPreset(kParams, "wide-bloom", "Wide Bloom", true, {{"mix", 0.8}, {"outputGain", -3}, {"new", 1}});
    EXPECT_EQ(p.id, "wide-bloom");
    EXPECT_EQ(p.name, "Wide Bloom");
    EXPECT_TRUE(p.isFactory);
    EXPECT_TRUE(p.isDefault);
    const std::map<std::string, double> expected = {{"rate", 0.5}, {"syncDivision", 4}, {"depth", 2},
                                                    {"mix", 0.8},  {"outputGain", -3},  {"new", 1}};
    EXPECT_EQ(p.parameters, expected);
    EXPECT_EQ(p.parameterOrder, (std::vector<std::string>{"rate", "syncDivision", "depth", "mix"}));

    // With no overrides, the count of 0 shows that the default of outputGain was not copied in.
    const FactoryPreset q = MakeFactoryPreset(kParams, "plain", "Plain", false, {});
    EXPECT_EQ(q.parameters.count("outputGain"), 0u);
    EXPECT_FALSE(q.isDefault);
}

// These forms are compared as whole presets, so a difference in id, name, flags, values or order
// between two ways of building would show up here.
TEST(MakeFactoryPreset, FillInFormAndExceptAliasMatchTheirBuilders) {
    FactoryPreset a;
    MakeFactoryPreset(a, kParams, "x", "X", false, {{"rate", 1}});
    EXPECT_EQ(a, MakeFactoryPreset(kParams, "x", "X", false, {{"rate", 1}}));

    FactoryPreset b, c;
    BuildFactoryPreset({kParams, {"mix"}}, b, "y", "Y", {{"depth", 3}});
    MakeFactoryPresetExcept({kParams, {"mix"}}, c, "y", "Y", {{"depth", 3}});
    EXPECT_EQ(b, c);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
