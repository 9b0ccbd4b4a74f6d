// Old parameter layouts read through the graph reader: each row is a node as an older
// document stored it and the parameters it must have afterwards (converted, or exactly as
// read when the conversion does not apply or needs a level-table cell this build lacks).
// The expected values are worked out by hand from the known table rows and the wah
// formulas; a second reading of a converted node changes nothing.

#include <cmath>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/graph/LegacyNodeMigration.h"
#include "engine/graph/SignalGraphJson.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Params = std::map<std::string, double>;

struct MigrationCase {
    std::string name;
    std::string type;
    json params; // null: none stored
    Params expected;
};

std::ostream& operator<<(std::ostream& os, const MigrationCase& c) { return os << c.name; }

// The auto-wah's defaults converted: sensitivity 0.6 -> 0.5 log10(6.4); the sweep 300 ..
// 2800 Hz at resonance 2.5 -> heel 150, toe 1400, q = 1 / (tan(300 pi / 48000) + 0.4).
const Params kAutoWahDefaults = {
    {"control", 1},       {"position", 0},          {"response", 12},          {"autoEngage", 0},
    {"sensitivity", 0.5 * std::log10(6.4)},         {"attack", 5},             {"release", 80},
    {"heelFreq", 150},    {"toeFreq", 1400},        {"taper", 0.740},          {"q", 2.383},
    {"toeQScale", 0.717}, {"toeGain", -1.445},      {"lowEnd", 0},             {"treble", 0},
    {"saturation", 0},    {"level", -2.249},        {"mix", 1},
};

std::vector<MigrationCase> Cases() {
    return {
        // drive 0 and tone 0.5 sit on the known overdrive row; level 0 is its middle cell.
        {"OverdriveOnAKnownRowTakesTheTableLevel", "overdrive", {{"drive", 0.0}, {"tone", 0.5}, {"level", 0.0}},
         {{"model", 0}, {"drive", 0}, {"tone", 0.5}, {"level", 0.5}}},
        {"OverdriveLevelBetweenCellsIsInterpolated", "fa9e05a8-168a-4293-aa91-6b770de3da1d",
         {{"drive", 0.0}, {"tone", 0.5}, {"level", 3.0}}, {{"model", 0}, {"drive", 0}, {"tone", 0.5}, {"level", 3.45}}},
        {"OverdriveFullDriveUsesTheTopRow", "overdrive", {{"drive", 1.0}, {"tone", 0.5}, {"level", 0.0}},
         {{"model", 0}, {"drive", 1}, {"tone", 0.5}, {"level", 13.9}}},
        {"OverdriveLevelAboveTwelveIsReadAsTwelve", "overdrive", {{"drive", 1.0}, {"tone", 0.5}, {"level", 30.0}},
         {{"model", 0}, {"drive", 1}, {"tone", 0.5}, {"level", 24.0}}},
        {"OverdriveNeedingAnUnknownCellIsKeptAsRead", "overdrive", {{"drive", 0.5}, {"tone", 0.5}, {"level", 0.0}},
         {{"drive", 0.5}, {"tone", 0.5}, {"level", 0.0}}},
        {"OverdriveWithAModelIsAlreadyNew", "overdrive", {{"model", 1.0}, {"drive", 0.0}, {"level", 2.0}},
         {{"model", 1}, {"drive", 0}, {"level", 2}}},
        {"FuzzWithoutKnownRowsIsKeptAsRead", "fuzz", nullptr, {}},
        {"AmplifierWithCharacterIsAlreadyNew", "amp_builtin", {{"character", 0.2}, {"output", -3.0}},
         {{"character", 0.2}, {"output", -3}}},
        {"AutoWahWithoutParamsGetsThePedalLayout", "auto_wah", nullptr, kAutoWahDefaults},
        {"WahWithoutTheOldSweepIsNotChanged", "wah", {{"position", 0.3}}, {{"position", 0.3}}},
        {"WahWithOnlyAControlIsNew", "8ae7a185-8075-466f-a83b-72f8dfa50af0", {{"control", 0.0}, {"minFreq", 400.0}},
         {{"control", 0}, {"minFreq", 400}}},
        {"AnAliasThatIsNeitherKeyNorTypeIdIsNotConverted", "autowah", nullptr, {}},
        {"AnotherEffectIsNotTouched", "chorus", {{"drive", 0.0}, {"level", 0.0}}, {{"drive", 0}, {"level", 0}}},
    };
}

GraphNode ReadOne(const std::string& type, const json& params) {
    json node = {{"id", "n"}, {"type", type}};
    if (!params.is_null()) node["params"] = params;
    const SignalGraph graph = ReadSignalGraphJson(json{{"nodes", json::array({node})}, {"edges", json::array()}});
    EXPECT_EQ(graph.nodes.size(), 1u);
    return graph.nodes.empty() ? GraphNode{} : graph.nodes.front();
}

void ExpectParams(const Params& actual, const Params& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [key, value] : expected) {
        ASSERT_EQ(actual.count(key), 1u) << key;
        EXPECT_NEAR(actual.at(key), value, 1e-3) << key;
    }
}

class LegacyMigration : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(LegacyMigration, TheReaderConvertsOldLayoutsAndLeavesEverythingElse) {
    const MigrationCase& c = GetParam();
    GraphNode node = ReadOne(c.type, c.params);
    ExpectParams(node.params, c.expected);
    const Params once = node.params;
    MigrateLegacyNodeParameters(node);
    EXPECT_EQ(node.params, once) << "a second reading changes nothing";
}

INSTANTIATE_TEST_SUITE_P(Table, LegacyMigration, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(LegacyAmpValues, StageCountRoundsAndClampsAndStageGainWinsOverNumberedKeys) {
    EXPECT_EQ(ReadLegacyAmpValues({{"stageCount", 2.5}}).stageCount, 3);
    EXPECT_EQ(ReadLegacyAmpValues({{"stageCount", 9.0}}).stageCount, 4);
    EXPECT_EQ(ReadLegacyAmpValues({{"stageCount", -3.0}}).stageCount, 1);
    EXPECT_DOUBLE_EQ(ReadLegacyAmpValues({{"stage3Gain", 6.0}, {"stageGain", -4.0}}).stageGain, -4.0);
    EXPECT_DOUBLE_EQ(ReadLegacyAmpValues({{"stage3Gain", 40.0}}).stageGain, 24.0);
}

TEST(LegacyAmpValues, AnAmplifierNeedingUnknownCellsIsKeptAsRead) {
    // Two stages (the default) lie outside the known amplifier rows.
    Params params = {{"gain", 0.45}, {"output", -2.0}};
    EXPECT_FALSE(MigrateLegacyAmpParameters("amp_builtin", params));
    EXPECT_EQ(params, (Params{{"gain", 0.45}, {"output", -2.0}}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
