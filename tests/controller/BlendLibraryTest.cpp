// The blend library's pure rules: how a definition becomes node resources and default
// parameters, the merge of user, factory and archive blends, and what is stored.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/blends/BlendLibrary.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// One node resource as a case expects it. An empty parameterId means the mapping names no
// parameter. An empty trim means no level change, which is also what a trim of 0 in the definition
// must turn into.
struct ExpectedResource {
    std::string id;
    std::string parameterId;
    std::optional<double> value;
    std::map<std::string, double> parameters;
    std::optional<double> trim;
};

// The name becomes the last part of the generated test's name, so it must be unique within the
// suite and made of letters and digits, as GoogleTest requires.
struct ResourceCase {
    const char* name;
    json blend;
    std::vector<ExpectedResource> expected;
};

class BlendResources : public ::testing::TestWithParam<ResourceCase> {};

TEST_P(BlendResources, DefinitionBecomesTheseNodeResources) {
    const std::vector<NodeResource> got = BuildBlendNodeResources(GetParam().blend);
    const std::vector<ExpectedResource>& want = GetParam().expected;
    // This has to be an ASSERT: the loop indexes want by positions in got, so a longer got would
    // read past the end of want.
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].resourceType, "nam");
        EXPECT_EQ(got[i].resourceId, want[i].id);
        EXPECT_EQ(got[i].parameterId, want[i].parameterId);
        // Both sides are optional doubles compared exactly, with no tolerance. An expected third
        // must therefore be written as 1.0 / 3.0 and not as a rounded decimal.
        EXPECT_EQ(got[i].parameterValue, want[i].value);
        EXPECT_EQ(got[i].parameters, want[i].parameters);
        EXPECT_EQ(got[i].levelTrimDb, want[i].trim);
    }
}

// A mapping without a parameter value is placed by its index i among n entries, at i / (n - 1),
// and entries that give no resource still count in n. Three entries with ids on the first two give
// 0 and 0.5, not 0 and 1; four give 0, 1/3, 2/3 and 1. A lone entry gets 0, where the division
// would be by zero. Trims are held to -24..24, so 30 becomes 24. The models list is read only when
// modelMappings is empty: mappings that all lack ids give no resources.
INSTANTIATE_TEST_SUITE_P(
    Blends, BlendResources,
    ::testing::Values(
        ResourceCase{"ThirdEntryWithoutIdStillCounts",
                     {{"modelMappings", json::array({{{"id", "a"}}, {{"id", "b"}}, {{"levelTrimDb", 3}}})}},
                     {{"a", "", 0.0, {}, {}}, {"b", "", 0.5, {}, {}}}},
        ResourceCase{"SingleMappingSitsAtZero", {{"modelMappings", json::array({{{"id", "a"}}})}}, {{"a", "", 0.0, {}, {}}}},
        ResourceCase{"MappingsWithoutIdsHideTheModels",
                     {{"modelMappings", json::array({{{"id", ""}}, json::object()})}, {"models", {"x", "y"}}},
                     {}},
        ResourceCase{"ValueWithoutParametersBecomesTheOnlyParameter",
                     {{"modelMappings", json::array({{{"id", "a"}, {"parameterId", "gain"}, {"parameterValue", 0.3}}})}},
                     {{"a", "gain", 0.3, {{"gain", 0.3}}, {}}}},
        ResourceCase{"ParameterIdFoundInParameters",
                     {{"modelMappings",
                       json::array({{{"id", "a"}, {"parameterId", "drive"}, {"parameters", {{"drive", 2}, {"tone", "x"}}}}})}},
                     {{"a", "drive", 2.0, {{"drive", 2.0}}, {}}}},
        ResourceCase{"TrimsClampAndZeroIsNone",
                     {{"modelMappings", json::array({{{"id", "a"}, {"levelTrimDb", 30}},
                                                     {{"id", "b"}, {"levelTrimDb", -30}},
                                                     {{"id", "c"}, {"levelTrimDb", 0}},
                                                     {{"id", "d"}, {"levelTrimDb", -6.5}}})}},
                     {{"a", "", 0.0, {}, 24.0}, {"b", "", 1.0 / 3.0, {}, -24.0}, {"c", "", 2.0 / 3.0, {}, {}},
                      {"d", "", 1.0, {}, -6.5}}},
        ResourceCase{"OlderModelsListSkipsNonTextButCountsIt",
                     {{"modelMappings", json::array()}, {"models", json::array({"x", 7, "y"})}},
                     {{"x", "", 0.0, {}, {}}, {"y", "", 1.0, {}, {}}}},
        ResourceCase{"NoModelsAtAll", {{"name", "empty"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets only the blend id and leaves label, parameters, mode and resources unset, so whatever a
// test finds there afterwards was put there by applying a definition.
GraphNode BlendNode(const std::string& blendId) {
    GraphNode node;
    node.id = "blend";
    node.type = kBlendAmpTypeId;
    node.config["blendId"] = blendId;
    return node;
}

// Makes one mapping per drive value, in the given order, with ids m0, m1 and so on. The name is
// built from the id, which is where the label "Blend b" expected further down comes from.
json MappedBlend(const std::string& id, const std::vector<double>& drives) {
    json mappings = json::array();
    for (std::size_t i = 0; i < drives.size(); ++i)
        mappings.push_back({{"id", "m" + std::to_string(i)}, {"parameters", {{"drive", drives[i]}}}});
    return {{"id", id}, {"name", "Blend " + id}, {"modelMappings", mappings}};
}

// The default is taken over the sorted values of the mappings. For 1, 5, 3 the median is 3, while
// the entry in the middle of the list is 5. With an even count the two middle values are averaged:
// 1, 3, 5, 7 gives (3 + 5) / 2 = 4.
TEST(BlendNodes, MissingParametersTakeTheMedianAndUserValuesStay) {
    GraphNode odd = BlendNode("b");
    ApplyBlendDefinitionToNode(odd, MappedBlend("b", {1, 5, 3}));
    EXPECT_DOUBLE_EQ(odd.params.at("drive"), 3.0);
    GraphNode even = BlendNode("b");
    ApplyBlendDefinitionToNode(even, MappedBlend("b", {1, 3, 5, 7}));
    EXPECT_DOUBLE_EQ(even.params.at("drive"), 4.0);
    GraphNode set = BlendNode("b");
    // 6.5 lies above the largest mapped drive, 5, so this also shows that a value already on the
    // node is not pulled into the range of the mappings.
    set.params["drive"] = 6.5;
    ApplyBlendDefinitionToNode(set, MappedBlend("b", {1, 5, 3}));
    EXPECT_DOUBLE_EQ(set.params.at("drive"), 6.5);
}

// Mode and label follow different rules when a definition is applied again. The mode is
// overwritten when the definition names one, here from the default "interpolate" to "snap", while
// the label is filled once and then kept even if the blend is renamed.
TEST(BlendNodes, ModeAndLabelFollowTheDefinitionOnlyWhereUnset) {
    GraphNode node = BlendNode("b");
    ApplyBlendDefinitionToNode(node, MappedBlend("b", {1}));
    EXPECT_EQ(node.config.at("blendMode"), "interpolate");
    EXPECT_EQ(node.label, "Blend b");
    json snap = MappedBlend("b", {1});
    snap["blendMode"] = "snap";
    snap["name"] = "Renamed";
    ApplyBlendDefinitionToNode(node, snap);
    EXPECT_EQ(node.config.at("blendMode"), "snap");
    EXPECT_EQ(node.label, "Blend b") << "a label already set is never changed";
}

TEST(BlendNodes, OnlyTheExactTypeNamesABlendAndAMissingBlendEmptiesTheNode) {
    GraphNode alias = BlendNode("b");
    // This type string is not kBlendAmpTypeId, so the node counts as naming no blend although its
    // config still holds a blendId.
    alias.type = "amp_nam_blend";
    EXPECT_EQ(GetNodeBlendId(alias), "");
    SignalGraph graph;
    graph.nodes = {BlendNode("b"), BlendNode("gone"), alias};
    // The old resource is planted so that an empty list at the end proves it was removed. Without
    // it, a node that was simply skipped would pass as well.
    graph.nodes[1].resources.push_back({"nam", "stale", {}, {}, {}, {}, {}, {}});
    // The alias names "b", which is in the library, so treating it as a blend node would give it
    // the blend's two resources in place of this one.
    graph.nodes[2].resources.push_back({"nam", "kept", {}, {}, {}, {}, {}, {}});
    ApplyBlendLibraryToGraph(graph, json::array({MappedBlend("b", {1, 2})}));
    EXPECT_EQ(graph.nodes[0].resources.size(), 2u);
    EXPECT_TRUE(graph.nodes[1].resources.empty());
    EXPECT_EQ(graph.nodes[1].config.at("blendId"), "gone") << "the node keeps naming its blend";
    EXPECT_EQ(graph.nodes[2].resources.size(), 1u) << "not a blend node";
}

// The preset's own graph stays empty, so the use can only be found by looking through the scenes.
// An empty blend id never counts as used, and the display name falls back from name to id to a
// fixed text.
TEST(BlendNodes, SceneOnlyUseIsAUseOfThePreset) {
    Preset preset;
    preset.id = "p";
    PresetScene scene;
    scene.id = "scene-2";
    scene.graph.nodes = {BlendNode("b")};
    preset.scenes.push_back(scene);
    EXPECT_FALSE(GraphUsesBlend(preset.graph, "b"));
    EXPECT_TRUE(PresetUsesBlend(preset, "b"));
    EXPECT_FALSE(PresetUsesBlend(preset, ""));
    EXPECT_EQ(PresetDisplayName(preset), "p");
    EXPECT_EQ(PresetDisplayName(Preset{}), "Unnamed preset");
}

// Unlike the building of node resources, which ignores models once mappings exist, this listing
// reads both lists: mappings first, then models. "b" stands in both and is returned once. Empty
// ids, entries of the wrong type and a definition that is not an object add nothing.
TEST(BlendModels, BothListsAreReadWithoutRepeats) {
    const json blend = {{"modelMappings", json::array({{{"id", "a"}}, {{"id", ""}}, "junk", {{"id", "b"}}})},
                        {"models", json::array({"b", "", "c", 3})}};
    EXPECT_EQ(ForEachBlendModelResource(blend), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(ForEachBlendModelResource({{"modelMappings", json::array()}, {"models", {"x"}}}),
              (std::vector<std::string>{"x"}));
    EXPECT_TRUE(ForEachBlendModelResource(json::array({"a"})).empty());
}

// json::value throws on an entry that is not an object, so calling this on a merged library also
// checks that such entries were dropped.
std::vector<std::string> Ids(const json& library) {
    std::vector<std::string> ids;
    for (const json& b : library) ids.push_back(b.value("id", ""));
    return ids;
}

// The order of the result matters as much as its content. The archive's "u1" takes the user's
// place at index 0, the user's "shared" stays ahead of the factory one, and then "f1" and "a2" are
// appended. The number 5 and the blend with an empty id disappear.
TEST(BlendMerge, UserHidesFactoryAndArchiveReplacesInPlace) {
    BlendLibraryState s;
    s.library = json::array({{{"id", "u1"}, {"name", "mine"}}, {{"id", "shared"}, {"name", "user"}}, 5});
    s.factoryBlends = json::array({{{"id", "shared"}, {"factory", true}}, {{"id", "f1"}, {"factory", true}}, {{"id", ""}}});
    s.archiveBlends = json::array({{{"id", "u1"}, {"name", "archive"}}, {{"id", "a2"}}});
    MergeBlendLibrary(s);
    EXPECT_EQ(Ids(s.library), (std::vector<std::string>{"u1", "shared", "f1", "a2"}));
    EXPECT_EQ(s.library[0]["name"], "archive");
    EXPECT_EQ(s.library[1]["name"], "user");
    // The sets name where the entry now in the library came from, not what each source offered:
    // "shared" is missing here because the user's version won.
    EXPECT_EQ(s.factoryIds, (std::set<std::string>{"f1"}));
    EXPECT_EQ(s.archiveIds, (std::set<std::string>{"u1", "a2"}));
    const std::vector<storage::StoreItem> items = UserBlendStoreItems(s);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "shared");
    // Comparing text works because nlohmann::json keeps object keys sorted, so the dump does not
    // depend on insertion order.
    EXPECT_EQ(items[0].json, R"({"id":"shared","name":"user"})");

    // The archive closes: its blends go, the user's own "u1" went with it, factory blends return.
    s.archiveBlends = json::array();
    // The second merge starts from the output of the first, where s.library still holds the
    // archive's and the factory's entries. It has to remove those before adding again, or "a2"
    // would live on as if the user had made it.
    MergeBlendLibrary(s);
    EXPECT_EQ(Ids(s.library), (std::vector<std::string>{"shared", "f1"}));
}

// Both blends are visible in the library, yet neither may reach the store, from which they would
// come back as the user's own.
TEST(BlendMerge, OnlyFactoryAndArchiveBlendsStoreNothing) {
    BlendLibraryState s;
    s.factoryBlends = json::array({{{"id", "f"}, {"factory", true}}});
    s.archiveBlends = json::array({{{"id", "a"}}});
    MergeBlendLibrary(s);
    EXPECT_EQ(s.library.size(), 2u);
    EXPECT_TRUE(UserBlendStoreItems(s).empty());
}

// Matching is by exact text, with no change of case and no trimming of spaces. Blank is accepted
// and stands for a blend without a category.
TEST(BlendCategories, ExactNamesOrBlank) {
    for (const char* ok : {"", "pedal", "preamp", "amp", "full-rig", "cab"}) EXPECT_TRUE(IsValidBlendCategory(ok)) << ok;
    for (const char* bad : {"Amp", "CAB", "fullrig", " amp"}) EXPECT_FALSE(IsValidBlendCategory(bad)) << bad;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
