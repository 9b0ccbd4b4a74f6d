// The effect preset document helpers: normalising, the plug-in state kept out of the
// page's copy, the archive block and its factory form.

#include <gtest/gtest.h>

#include "controller/presets/EffectPresets.h"
#include "engine/BuiltinTypeKeys.h"
#include "effects/RegisterAllEffects.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Shared by two parameterised suites below, each running one helper on input and comparing the
// whole result with expected.
struct JsonCase {
    const char* name;
    json input;
    json expected;
};

void PrintTo(const JsonCase& k, std::ostream* out) { *out << k.name; }

// Normalising repairs the container and keeps the rest. A null or non-object document becomes one
// with an empty "byEffectType". A value such as 3 under that key is replaced by an empty object,
// while the neighbour "keep" survives.
class NormalizedDocument : public ::testing::TestWithParam<JsonCase> {};

TEST_P(NormalizedDocument, AlwaysHasAnObjectByType) {
    EXPECT_EQ(NormalizeEffectPresetsDocument(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, NormalizedDocument,
    ::testing::Values(JsonCase{"Missing", nullptr, {{"byEffectType", json::object()}}},
                      JsonCase{"NotAnObject", json::array({1}), {{"byEffectType", json::object()}}},
                      JsonCase{"ByTypeNotAnObject", {{"byEffectType", 3}, {"keep", 1}}, {{"byEffectType", json::object()}, {"keep", 1}}},
                      JsonCase{"Healthy", {{"byEffectType", {{"gain", json::array()}}}}, {{"byEffectType", {{"gain", json::array()}}}}}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(EffectPresetDocument, ThePagesCopyShowsOnlyThePluginStateLength) {
    // The expected "8" counts the characters of the encoded text, not the bytes it stands for, and
    // is a string like the other config values. The state itself must not remain in the copy,
    // while "x" passes through unchanged.
    const json byType = {{"host", {{{"id", "efp-1"}, {"config", {{"pluginStateBase64", "QUJDRA=="}, {"x", "1"}}}}}}};
    EXPECT_EQ(ScrubEffectPresetPluginState(byType),
              json({{"host", {{{"id", "efp-1"}, {"config", {{"pluginStateBase64Length", "8"}, {"x", "1"}}}}}}}));
}

TEST(EffectPresetDocument, ResourcesAreVisitedWithTheEntrysName) {
    // The three entries walk down the name fallback: the entry's name, then its id, then a fixed
    // text. The 5 among the resources of the second entry is skipped because it is not an object.
    const json byType = {{"amp",
                          {{{"id", "efp-1"}, {"name", "Crunch"}, {"resources", {{{"resourceType", "nam"}, {"resourceId", "m1"}}}}},
                           {{"id", "efp-2"}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "i1"}}, 5}}},
                           {{"resources", {{{"resourceType", "ir"}, {"resourceId", "i2"}}}}}}}};
    std::vector<std::string> seen;
    VisitEffectPresetResources(byType, [&](const ResourceRef& r, const std::string& name) {
        seen.push_back(r.resourceType + ":" + r.resourceId + "@" + name);
    });
    // The order is part of the expectation: entries are visited as they stand in the list.
    EXPECT_EQ(seen, (std::vector<std::string>{"nam:m1@Crunch", "ir:i1@efp-2", "ir:i2@Unnamed effect preset"}));
}

// Reading an archive block filters on several levels. Booleans and text leave the parameters,
// non-strings leave the config, and resources keep just their type and id, so "filePath" and
// "embeddedId" do not get through. An entry with an empty name or a numeric id is dropped, and a
// type left without entries goes with it.
class ArchiveBlock : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ArchiveBlock, KeepsNamedEntriesAndNoFiles) { EXPECT_EQ(ReadArchiveEffectPresets(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Archives, ArchiveBlock,
    ::testing::Values(
        JsonCase{"NotAnObject", json::array(), json::object()},
        JsonCase{"EmptyNameDropsTheEntryAndItsType",
                 {{"gain", {{{"id", "a"}, {"name", ""}}}}, {"", {{{"id", "b"}, {"name", "B"}}}}},
                 json::object()},
        JsonCase{"OnlyNumbersStringsAndSlotTypes",
                 {{"gain",
                   {{{"id", "a"},
                     {"name", "A"},
                     {"parameters", {{"gainDb", -3}, {"on", true}, {"t", "x"}}},
                     {"config", {{"mode", "hot"}, {"n", 2}}},
                     {"resources", {{{"resourceType", "ir"}, {"resourceId", "r1"}, {"filePath", "/home/u/x.wav"}, {"embeddedId", "e"}}, 7}}},
                    {{"id", 4}, {"name", "bad id"}}}}},
                 {{"gain",
                   {{{"id", "a"},
                     {"name", "A"},
                     {"parameters", {{"gainDb", -3}}},
                     {"config", {{"mode", "hot"}}},
                     {"resources", {{{"resourceId", "r1"}, {"resourceType", "ir"}}}}}}}}}),
    [](const ::testing::TestParamInfo<JsonCase>& info) { return info.param.name; });

TEST(FactoryEffectPresets, ScopeIdsMapResourcesAndRefuseWhatTheArchiveLacks) {
    // The effects are registered first because the reader below has to turn "gain" into
    // kGainTypeKey.
    RegisterAllEffects();
    const json block = ReadArchiveEffectPresets(
        {{"gain",
          {{{"id", "warm"}, {"name", "Warm"}, {"parameters", {{"gainDb", 2}}}},
           {{"id", "warm"}, {"name", "Warm again"}},
           {{"id", "ir"}, {"name", "With IR"}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "r1"}}}}},
           {{"id", "lost"}, {"name", "Lost IR"}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "r9"}}}}},
           {{"id", "blend"}, {"name", "Lost blend"}, {"config", {{"blendId", "b9"}}}}}}});
    std::vector<std::string> rejected;
    // The map gives library ids for the archive's resources: "r1" becomes "lib-r1", while "r9" is
    // absent. The empty argument after it leaves blend "b9" without a match too.
    const json factory = ReadFactoryArchiveEffectPresets(block, "Pack", {{"r1", "lib-r1"}}, {}, rejected);
    ASSERT_TRUE(factory.contains(kGainTypeKey)) << factory.dump();
    EXPECT_EQ(factory.size(), 1u) << "the type is made canonical";
    const json& list = factory[kGainTypeKey];
    // Five entries go in and two come out: "warm" and "ir". The second "warm" is a duplicate id,
    // and the last two refer to things the archive lacks.
    ASSERT_EQ(list.size(), 2u) << list.dump();
    EXPECT_EQ(list[0]["id"], "Pack__warm");
    EXPECT_EQ(list[0]["name"], "Warm") << "the first of two equal ids wins";
    EXPECT_EQ(list[1]["resources"][0]["resourceId"], "lib-r1");
    // Rejections are listed by display name in block order. The duplicate "Warm again" is dropped
    // without being listed.
    EXPECT_EQ(rejected, (std::vector<std::string>{"Lost IR", "Lost blend"}));

    // Appending joins lists without looking for equal ids: adding the same two entries twice gives
    // four. A type that the table lacks is created on the first call.
    json table = json::object();
    AppendEffectPresetsByType(table, factory);
    AppendEffectPresetsByType(table, factory);
    EXPECT_EQ(table[kGainTypeKey].size(), 4u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
