/*
 * Tests the reading and writing of signal graphs as JSON in two forms: the runtime form and the
 * preset form, which also resolves type ids and can store file paths relative to a folder. Round
 * trips start from RichGraph or small literals, and tables of cases cover precedence between keys,
 * malformed members and negative ports. The readers skip some members of the wrong kind and throw
 * on others, and the tests fix which is which. Fixtures supply what must exist outside the JSON: a
 * registered effect type and a temporary folder.
 */
#include "engine/graph/SignalGraphJson.h"

#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

#include "platform/Log.h"

#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The amp node and its resource move their fields away from the defaults, so a field lost on the
// way breaks the equality. The input and output nodes leave most fields empty, which covers keys
// that are not written.
SignalGraph RichGraph() {
    SignalGraph g;
    GraphNode in;
    in.id = "__input__";
    in.type = "input";
    in.params = {{"gainDb", -3.5}};
    GraphNode amp;
    amp.id = "amp1";
    amp.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    amp.category = "utility";
    amp.label = "Gain";
    // Title and model path contain non-ASCII characters, so the text round trip also checks their
    // encoding.
    amp.title = "Boost \xe2\x80\x93 lead";
    amp.enabled = false;
    amp.channelMode = "monoLeft";
    // A stored 0.0 is a value like any other and has to come back rather than be taken for
    // missing.
    amp.params = {{"gainDb", 6.25}, {"mix", 0.0}};
    amp.config = {{"blendId", "b-1"}, {"mode", "x"}};
    ResourceRef model;
    model.resourceType = "nam";
    model.resourceId = "lib-42";
    model.filePath = std::filesystem::path(u8"/models/\u00e9t\u00e9.nam");
    model.embeddedId = "emb";
    model.parameterId = "slot";
    model.parameterValue = 2.0;
    model.parameters = {{"gain", 0.5}};
    amp.resources = {model};
    GraphNode out;
    out.id = "__output__";
    out.type = "output";
    g.nodes = {in, amp, out};
    // The first edge has default ports and gain, which the writer leaves out and the reader must
    // restore; the second has none of them at its default.
    g.edges = {GraphEdge{"__input__", "amp1", 0, 0, 1.0}, GraphEdge{"amp1", "__output__", 1, 3, 0.25}};
    return g;
}

TEST(SignalGraphJson, RuntimeRoundTripThroughTextGivesEqualGraph) {
    const SignalGraph g = RichGraph();
    const std::string text = SignalGraphToJson(g).dump();
    const SignalGraph back = ReadSignalGraphJson(json::parse(text));
    EXPECT_EQ(back, g);
    // Writing the read graph again gives the same document.
    EXPECT_EQ(SignalGraphToJson(back).dump(), text);
}

TEST(SignalGraphJson, PresetFormRoundTripOfNodesAndEdges) {
    const SignalGraph g = RichGraph();
    for (const GraphEdge& e : g.edges)
        EXPECT_EQ(GraphEdgeFromJson(GraphEdgeToPresetJson(e)), e);
    // Nodes without a blend id keep their resources in preset files.
    GraphNode n = g.nodes[1];
    n.config.erase("blendId");
    EXPECT_EQ(GraphNodeFromJson(GraphNodeToPresetJson(n)), n);
}

TEST(SignalGraphJson, EmptyGraphWritesBothArrays) {
    EXPECT_EQ(SignalGraphToJson(SignalGraph{}), json::parse(R"({"nodes":[],"edges":[]})"));
}

// Defaults are left out on writing, so the two-key edge is both the shortest input here and the
// output for ports 0, 0 and gain 1.0.
TEST(SignalGraphJson, EdgeWithOnlyEndsReadsDefaultsAndWritesOnlyEnds) {
    const GraphEdge e = ReadSignalEdgeJson(json::parse(R"({"from":"a","to":"b"})"));
    EXPECT_EQ(e.fromPort, 0);
    EXPECT_EQ(e.toPort, 0);
    EXPECT_EQ(e.gain, 1.0);
    EXPECT_EQ(GraphEdgeToJson(e), json::parse(R"({"from":"a","to":"b"})"));
    EXPECT_EQ(GraphEdgeToPresetJson(e), json::parse(R"({"from":"a","to":"b"})"));
}

// The gain lies about 1e-13 above 1.0. The runtime writer takes that as unity and drops it, while
// the preset writer keeps the exact double; 1.001 is far enough away for the runtime form too. A
// NaN gain is left out, because JSON has no way to write it.
TEST(SignalGraphJson, NearUnityGainOnlyWrittenInPresetForm) {
    GraphEdge e{"a", "b", 0, 0, 1.0000000000001};
    EXPECT_FALSE(GraphEdgeToJson(e).contains("gain"));
    ASSERT_TRUE(GraphEdgeToPresetJson(e).contains("gain"));
    EXPECT_EQ(GraphEdgeToPresetJson(e)["gain"].get<double>(), 1.0000000000001);
    e.gain = 1.001;
    EXPECT_TRUE(GraphEdgeToJson(e).contains("gain"));
    e.gain = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(GraphEdgeToPresetJson(e).contains("gain"));
}

// Truncation goes toward zero, so 2.9 gives port 2 and not 3.
TEST(SignalGraphJson, FractionalPortsTruncate) {
    const GraphEdge e = ReadSignalEdgeJson(json::parse(R"({"from":"a","to":"b","fromPort":2.9,"toPort":3})"));
    EXPECT_EQ(e.fromPort, 2);
    EXPECT_EQ(e.toPort, 3);
}

struct EnabledCase {
    const char* name;
    const char* json;
    bool enabled;
};
std::ostream& operator<<(std::ostream& os, const EnabledCase& c) { return os << c.name; }

class NodeEnabledReading : public ::testing::TestWithParam<EnabledCase> {};

// Both readers must agree. The bypassed key is the inverse of enabled and counts only when enabled
// is absent, so with both keys true the node is enabled.
TEST_P(NodeEnabledReading, EnabledWinsOverBypassedAndDefaultsToTrue) {
    EXPECT_EQ(ReadSignalNodeJson(json::parse(GetParam().json)).enabled, GetParam().enabled);
    EXPECT_EQ(GraphNodeFromJson(json::parse(GetParam().json)).enabled, GetParam().enabled);
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeEnabledReading,
                         ::testing::Values(EnabledCase{"Neither", R"({"id":"n"})", true},
                                           EnabledCase{"BypassedTrue", R"({"bypassed":true})", false},
                                           EnabledCase{"BypassedFalse", R"({"bypassed":false})", true},
                                           EnabledCase{"EnabledFalse", R"({"enabled":false})", false},
                                           EnabledCase{"EnabledTrueBypassedTrue",
                                                       R"({"enabled":true,"bypassed":true})", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalGraphJson, EnabledNodeIsWrittenWithoutEnabledKey) {
    GraphNode n;
    n.id = "x";
    // The type is written even when empty, whereas enabled appears only when it is false.
    EXPECT_EQ(GraphNodeToJson(n), json::parse(R"({"id":"x","type":""})"));
    n.enabled = false;
    EXPECT_EQ(GraphNodeToJson(n).at("enabled"), false);
}

struct LabelCase {
    const char* name;
    const char* json;
    const char* label;
};
std::ostream& operator<<(std::ostream& os, const LabelCase& c) { return os << c.name; }

class NodeLabelReading : public ::testing::TestWithParam<LabelCase> {};

// Presence decides, not content: an empty label is a label, and displayName is then not used.
TEST_P(NodeLabelReading, LabelFallsBackToDisplayNameOnlyWhenAbsent) {
    EXPECT_EQ(ReadSignalNodeJson(json::parse(GetParam().json)).label, GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Cases, NodeLabelReading,
                         ::testing::Values(LabelCase{"DisplayNameOnly", R"({"displayName":"Drive"})", "Drive"},
                                           LabelCase{"EmptyLabelWins", R"({"label":"","displayName":"Drive"})", ""},
                                           LabelCase{"LabelWins", R"({"label":"A","displayName":"B"})", "A"},
                                           LabelCase{"Neither", R"({})", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalGraphJson, ParamsAndConfigKeepOnlyMembersOfTheirKind) {
    const GraphNode n = ReadSignalNodeJson(json::parse(
        R"({"params":{"a":1,"b":"x","c":true,"d":-2.5,"e":null,"f":18446744073709551615},
            "config":{"s":"v","n":3,"o":{}}})"));
    // Params keep JSON numbers only, so b, c and e vanish, the boolean included; config keeps
    // strings only. The largest unsigned 64-bit value has no exact double, but the reader's
    // conversion and the literal here round to the same one, so exact comparison works.
    const std::map<std::string, double> params = {{"a", 1.0}, {"d", -2.5}, {"f", 18446744073709551615.0}};
    EXPECT_EQ(n.params, params);
    const std::map<std::string, std::string> config = {{"s", "v"}};
    EXPECT_EQ(n.config, config);
}

TEST(SignalGraphJson, NonFiniteParamValuesAreDropped) {
    json j = json::object();
    j["params"] = {{"ok", 0.5}, {"nan", std::numeric_limits<double>::quiet_NaN()},
                   {"inf", std::numeric_limits<double>::infinity()}};
    const GraphNode n = ReadSignalNodeJson(j);
    EXPECT_EQ(n.params, (std::map<std::string, double>{{"ok", 0.5}}));
}

// A resource is written only if something identifies it: a parameter id alone or a type without an
// id does not, an embedded id does. The resources key stays as an empty array when all entries
// were dropped, whereas a node with no entries at all has no such key, as the test of the enabled
// key shows.
TEST(SignalGraphJson, UnsetResourcesAreDroppedOnWrite) {
    GraphNode n;
    n.id = "n";
    ResourceRef onlyParam;
    onlyParam.parameterId = "slot";
    ResourceRef typeWithoutId;
    typeWithoutId.resourceType = "ir";
    n.resources = {onlyParam, typeWithoutId};
    EXPECT_EQ(GraphNodeToJson(n).at("resources"), json::array());
    ResourceRef embedded;
    embedded.embeddedId = "e1";
    n.resources.push_back(embedded);
    EXPECT_EQ(GraphNodeToJson(n).at("resources"), json::parse(R"([{"embeddedId":"e1"}])"));
}

TEST(SignalGraphJson, ResourceReaderAcceptsShortKeysAndChecksParameterValueKind) {
    const ResourceRef r = ReadNodeResourceJson(
        json::parse(R"({"type":"ir","id":"r7","filePath":"a/b.wav","parameterValue":"x","parameters":{"k":2,"s":"no"}})"));
    EXPECT_EQ(r.resourceType, "ir");
    EXPECT_EQ(r.resourceId, "r7");
    EXPECT_EQ(r.filePath, std::filesystem::path("a/b.wav"));
    // A wrong kind leaves parameterValue unset rather than 0, so a caller can tell the two apart.
    EXPECT_FALSE(r.parameterValue.has_value());
    EXPECT_EQ(r.parameters, (std::map<std::string, double>{{"k", 2.0}}));
    // The long keys win over the short ones.
    const ResourceRef both = ReadNodeResourceJson(json::parse(R"({"resourceType":"nam","type":"ir"})"));
    EXPECT_EQ(both.resourceType, "nam");
}

TEST(SignalGraphJson, SingleResourceObjectOnlyReadByRuntimeForm) {
    const json j = json::parse(R"({"id":"n","resource":{"resourceType":"ir","resourceId":"r1"}})");
    const GraphNode runtime = ReadSignalNodeJson(j);
    ASSERT_EQ(runtime.resources.size(), 1u);
    EXPECT_EQ(runtime.resources[0].resourceId, "r1");
    EXPECT_TRUE(GraphNodeFromJson(j).resources.empty());
    // With a "resources" array present, the single object is ignored.
    const GraphNode withList = ReadSignalNodeJson(
        json::parse(R"({"resources":[{"resourceId":"a"},5],"resource":{"resourceId":"b"}})"));
    ASSERT_EQ(withList.resources.size(), 1u);
    EXPECT_EQ(withList.resources[0].resourceId, "a");
}

// An object where a list belongs reads as an empty list. Within a list, elements that are not
// objects are passed over and the rest is still read.
TEST(SignalGraphJson, NonArrayListsAndNonObjectElementsAreSkipped) {
    const SignalGraph g =
        ReadSignalGraphJson(json::parse(R"({"nodes":{"id":"x"},"edges":[5,{"from":"a","to":"b"},"e"]})"));
    EXPECT_TRUE(g.nodes.empty());
    ASSERT_EQ(g.edges.size(), 1u);
    EXPECT_EQ(g.edges[0].from, "a");
    const SignalGraph none = ReadSignalGraphJson(json::parse(R"({})"));
    EXPECT_TRUE(none.nodes.empty() && none.edges.empty());
}

// These members are read as absent when their kind is wrong. The MalformedGraphJson rows list
// members that throw instead, among them label and id, so the two groups must be kept apart when a
// reader changes.
TEST(SignalGraphJson, WrongKindsOfTestedMembersAreIgnored) {
    const GraphNode n =
        ReadSignalNodeJson(json::parse(R"({"title":5,"channelMode":true,"params":[1],"config":"x","resources":{}})"));
    EXPECT_EQ(n.title, "");
    EXPECT_EQ(n.channelMode, "");
    EXPECT_TRUE(n.params.empty());
    EXPECT_TRUE(n.config.empty());
    EXPECT_TRUE(n.resources.empty());
}

// Ports accept booleans as 1 and 0, but gain divides the forms: both preset-file readers throw,
// while the runtime graph reader converts.
TEST(SignalGraphJson, APresetFileEdgeTakesBooleanPortsButNotABooleanGain) {
    const GraphEdge e = GraphEdgeFromJson(json::parse(R"({"from":"a","to":"b","fromPort":true,"toPort":false})"));
    EXPECT_EQ(e.fromPort, 1);
    EXPECT_EQ(e.toPort, 0);
    const json boolGain = json::parse(R"({"from":"a","to":"b","gain":true})");
    EXPECT_THROW(GraphEdgeFromJson(boolGain), json::type_error);
    EXPECT_THROW(GraphEdgeFromDocumentJson(boolGain), json::type_error);
    EXPECT_EQ(ReadSignalGraphJson(json{{"edges", json::array({boolGain})}}).edges.at(0).gain, 1.0)
        << "the runtime form reads it as 1";
}

// The messageFragment is searched for inside what(), so a row need not spell out the library's
// full text and error number.
struct BadCase {
    const char* name;
    json value;
    const char* messageFragment;
};
std::ostream& operator<<(std::ostream& os, const BadCase& c) { return os << c.name; }

class MalformedGraphJson : public ::testing::TestWithParam<BadCase> {};

TEST_P(MalformedGraphJson, ThrowsClearJsonErrorInsteadOfStoringGarbage) {
    const BadCase& c = GetParam();
    try {
        (void)ReadSignalGraphJson(c.value);
        FAIL() << "no exception";
    } catch (const json::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.messageFragment), std::string::npos) << e.what();
    }
}

// A null node or edge leaves that list empty, so each row names only the part it is about.
json Graph(json node, json edge) {
    json g = {{"nodes", json::array()}, {"edges", json::array()}};
    if (!node.is_null())
        g["nodes"].push_back(node);
    if (!edge.is_null())
        g["edges"].push_back(edge);
    return g;
}

// Ports have to be checked against the 32-bit range before conversion. Cut to 32 bits, 4294967296
// would turn into 0 and 18446744073709551615 into -1, which would pass for a negative port and
// drop the edge instead of throwing. For 1e300 and NaN the conversion to an integer is itself
// undefined in C++.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedGraphJson,
    ::testing::Values(
        BadCase{"NumberLabel", Graph({{"label", 5}}, nullptr), "type must be string, but is number"},
        BadCase{"NumberId", Graph({{"id", 1}}, nullptr), "type must be string, but is number"},
        BadCase{"ArrayType", Graph({{"type", json::array()}}, nullptr), "type must be string, but is array"},
        BadCase{"NumberEnabled", Graph({{"enabled", 1}}, nullptr), "type must be boolean, but is number"},
        BadCase{"StringBypassed", Graph({{"bypassed", "yes"}}, nullptr), "type must be boolean, but is string"},
        BadCase{"ResourceWithNumberPath", Graph({{"resources", {{{"filePath", 3}}}}}, nullptr),
                "type must be string, but is number"},
        BadCase{"StringGain", Graph(nullptr, {{"gain", "loud"}}), "type must be number, but is string"},
        BadCase{"StringPort", Graph(nullptr, {{"toPort", "1"}}), "type must be number, but is string"},
        BadCase{"NullFrom", Graph(nullptr, {{"from", nullptr}}), "type must be string, but is null"},
        BadCase{"NaNGain", Graph(nullptr, {{"gain", std::numeric_limits<double>::quiet_NaN()}}), "not a finite"},
        BadCase{"InfiniteGain", Graph(nullptr, {{"gain", -std::numeric_limits<double>::infinity()}}),
                "not a finite"},
        // A negative port alone drops its edge (below); with another fault it still throws.
        BadCase{"NegativePortAndStringGain", Graph(nullptr, {{"fromPort", -1}, {"gain", "loud"}}),
                "type must be number, but is string"},
        BadCase{"NegativePortAndNumberTo", Graph(nullptr, {{"toPort", -1}, {"to", 2}}),
                "type must be string, but is number"},
        BadCase{"HugePort", Graph(nullptr, {{"toPort", 4294967296LL}}), "32-bit range"},
        BadCase{"HugeUnsignedPort", Graph(nullptr, {{"toPort", 18446744073709551615ULL}}), "32-bit range"},
        BadCase{"HugeFloatPort", Graph(nullptr, {{"fromPort", 1e300}}), "32-bit range"},
        BadCase{"NaNPort", Graph(nullptr, {{"fromPort", std::numeric_limits<double>::quiet_NaN()}}),
                "32-bit range"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NegativePortCase {
    const char* name;
    json edge;
    const char* logLine;
};
std::ostream& operator<<(std::ostream& os, const NegativePortCase& c) { return os << c.name; }

class NegativePortEdge : public ::testing::TestWithParam<NegativePortCase> {};

TEST_P(NegativePortEdge, OnlyThatEdgeIsDroppedAndLoggedTheRestOfTheGraphIsKept) {
    // The faulty edge sits between two good ones, so the test shows that reading goes on after it
    // and that the order of the survivors is kept.
    const json graph = {{"nodes", {{{"id", "a"}, {"type", "gain"}}, {{"id", "b"}, {"type", "gain"}}}},
                        {"edges",
                         {{{"from", "__input__"}, {"to", "a"}},
                          GetParam().edge,
                          {{"from", "b"}, {"to", "__output__"}, {"toPort", 1}, {"gain", 0.5}}}}};
    ScopedLogCapture log;
    const SignalGraph g = ReadSignalGraphJson(graph);
    ASSERT_EQ(g.nodes.size(), 2u);
    ASSERT_EQ(g.edges.size(), 2u);
    EXPECT_EQ(g.edges[0].from, "__input__");
    EXPECT_EQ(g.edges[0].to, "a");
    EXPECT_EQ(g.edges[1].from, "b");
    EXPECT_EQ(g.edges[1].toPort, 1);
    EXPECT_DOUBLE_EQ(g.edges[1].gain, 0.5);
    // The whole captured text is compared, so a second line would fail as well. This has to come
    // before the chain read below, which meets the same faulty edge again.
    EXPECT_EQ(log.Text(), std::string(GetParam().logLine) + "\n");

    // The same document as a host state's global chain keeps its graph too.
    GlobalSignalChain chain;
    ReadGlobalChainJson(json{{"preChainGraph", graph}}, chain);
    EXPECT_EQ(chain.preChainGraph.edges.size(), 2u);

    // A single edge (an edit request) with that port is still refused as a whole.
    EXPECT_THROW(ReadSignalEdgeJson(GetParam().edge), json::out_of_range);
    EXPECT_THROW(GraphEdgeFromJson(GetParam().edge), json::out_of_range);
    // The document reader returns an empty optional for such an edge, so its caller has to check
    // the result before use. A gain of the wrong kind still makes it throw, as tested above.
    EXPECT_FALSE(GraphEdgeFromDocumentJson(GetParam().edge).has_value());
}

// Only the first fault is named: with both ports negative the line speaks of fromPort. The
// fraction is cut before it is reported, so -2.5 appears as -2. The lowest 32-bit value,
// -2147483648, is still in range and therefore counts as negative, not as a range error.
INSTANTIATE_TEST_SUITE_P(
    Cases, NegativePortEdge,
    ::testing::Values(
        NegativePortCase{"NegativeFromPort", {{"from", "a"}, {"to", "b"}, {"fromPort", -1}},
                         "[SignalGraph] dropped edge 'a' -> 'b': negative fromPort -1"},
        NegativePortCase{"NegativeFractionalToPort", {{"from", "a"}, {"to", "b"}, {"toPort", -2.5}},
                         "[SignalGraph] dropped edge 'a' -> 'b': negative toPort -2"},
        NegativePortCase{"BothNegative", {{"from", "a"}, {"to", "b"}, {"fromPort", -7}, {"toPort", -1}},
                         "[SignalGraph] dropped edge 'a' -> 'b': negative fromPort -7"},
        NegativePortCase{"LowestInt32", {{"from", "a"}, {"to", "b"}, {"toPort", -2147483648LL}},
                         "[SignalGraph] dropped edge 'a' -> 'b': negative toPort -2147483648"}),
    [](const auto& info) { return std::string(info.param.name); });

// At the top level a non-object throws, although the same thing as an element of a list is
// skipped. The message text comes from the JSON library's value() lookup.
TEST(SignalGraphJson, ReadersOfNonObjectsThrowValueError) {
    const json array = json::array({1});
    EXPECT_THROW(ReadSignalGraphJson(array), json::type_error);
    EXPECT_THROW(ReadSignalNodeJson(json("text")), json::type_error);
    EXPECT_THROW(ReadSignalEdgeJson(json(5)), json::type_error);
    try {
        (void)ReadNodeResourceJson(array);
        FAIL();
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot use value() with array"), std::string::npos);
    }
}

TEST(SignalGraphJson, ParsedTextWithBadNumbersNeverReachesTheReader) {
    // The JSON library refuses overflowing or non-finite literals itself.
    EXPECT_THROW(json::parse(R"({"edges":[{"gain":1e400}]})"), json::exception);
    EXPECT_THROW(json::parse(R"({"edges":[{"gain":NaN}]})"), json::exception);
}

// Ties the type id chorus to a registry key for these tests only, so that the preset reader has
// something to resolve.
class PresetTypeResolution : public ::testing::Test {
protected:
    static constexpr const char* kKey = "decdd132-029a-46a5-a362-edcde007a450";
    void SetUp() override {
        EffectTypeDescriptor d;
        d.uuid = kKey;
        d.typeIds = {"chorus"};
        EffectRegistry::Instance().Register(kKey, d, EffectFactory{});
    }
    void TearDown() override { EffectRegistry::Instance().Unregister(kKey); }
};

// The preset reader swaps a known type id for its registry key; an id the registry lacks passes
// through unchanged. The runtime reader leaves even a known id alone.
TEST_F(PresetTypeResolution, PresetReaderCanonicalisesTypeRuntimeReaderKeepsIt) {
    const json j = json::parse(R"({"id":"c","type":"chorus"})");
    EXPECT_EQ(GraphNodeFromJson(j).type, kKey);
    EXPECT_EQ(ReadSignalNodeJson(j).type, "chorus");
    EXPECT_EQ(GraphNodeFromJson(json::parse(R"({"type":"unknown_fx"})")).type, "unknown_fx");
}

TEST(SignalGraphJson, BlendNodeWithBlendIdWritesNoResourcesInPresetForm) {
    GraphNode n;
    n.type = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
    ResourceRef r;
    r.resourceType = "nam";
    r.resourceId = "m1";
    n.resources = {r};
    // The type alone does not suppress the resources; it takes the blendId in config, set below.
    EXPECT_TRUE(GraphNodeToPresetJson(n).contains("resources"));
    n.config["blendId"] = "blend-1";
    EXPECT_FALSE(GraphNodeToPresetJson(n).contains("resources"));
    EXPECT_TRUE(GraphNodeToJson(n).contains("resources")); // the runtime form keeps them
}

class PresetPaths : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root_ / "preset" / "ir");
        std::filesystem::create_directories(root_ / "shared");
    }
    // root_ is initialised from folder_, and members are initialised in the order of declaration,
    // so folder_ has to stay first.
    tonewell::test::TempFolder folder_{"tw-graph-paths"};
    const std::filesystem::path root_ = folder_.path();
};

// The stored path is relative to the folder and uses forward slashes, so it does not depend on
// where the folder lies. Reading joins it with the folder again, and the result is compared in
// normalised form.
TEST_F(PresetPaths, FileInsideFolderIsWrittenRelativeAndReadBackAbsolute) {
    const auto folder = root_ / "preset";
    ResourceRef r;
    r.filePath = folder / "ir" / "cab.wav"; // need not exist
    const json j = NodeResourceToPresetJson(r, folder);
    EXPECT_EQ(j.at("filePath"), "ir/cab.wav");
    const ResourceRef back = NodeResourceFromPresetJson(j, folder);
    EXPECT_EQ(back.filePath, (folder / "ir" / "cab.wav").lexically_normal());
    // Without a folder both directions keep the text.
    EXPECT_EQ(NodeResourceToPresetJson(r).at("filePath"), r.filePath.string());
    EXPECT_EQ(NodeResourceFromPresetJson(j).filePath, std::filesystem::path("ir/cab.wav"));
}

// A file beside the folder keeps its full path and is not written with leading dots. On reading,
// text that climbs out with .. is returned unchanged rather than joined to the folder, and an
// absolute path ignores the folder.
TEST_F(PresetPaths, FileOutsideFolderAndDotDotPathsStayAsStored) {
    const auto folder = root_ / "preset";
    ResourceRef r;
    r.filePath = root_ / "shared" / "cab.wav";
    EXPECT_EQ(NodeResourceToPresetJson(r, folder).at("filePath"), r.filePath.string());
    const ResourceRef back = NodeResourceFromPresetJson(json::parse(R"({"filePath":"../shared/cab.wav"})"), folder);
    EXPECT_EQ(back.filePath, std::filesystem::path("../shared/cab.wav"));
    const ResourceRef abs =
        NodeResourceFromPresetJson(json{{"filePath", (root_ / "x.wav").string()}}, folder);
    EXPECT_EQ(abs.filePath, root_ / "x.wav");
}

// The node functions have to hand the folder on to the resources; without it the full path would
// be stored.
TEST_F(PresetPaths, NodeWriterAndReaderApplyTheFolderToResources) {
    const auto folder = root_ / "preset";
    GraphNode n;
    n.id = "cab";
    ResourceRef r;
    r.filePath = folder / "ir" / "a.wav";
    n.resources = {r};
    const json j = GraphNodeToPresetJson(n, folder);
    EXPECT_EQ(j.at("resources").at(0).at("filePath"), "ir/a.wav");
    EXPECT_EQ(GraphNodeFromJson(j, folder).resources.at(0).filePath, (folder / "ir" / "a.wav").lexically_normal());
    // The runtime writer ignores folders altogether.
    EXPECT_EQ(GraphNodeToJson(n).at("resources").at(0).at("filePath"), r.filePath.string());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Each non-finite number is left out on writing and the reader's default applies: the params nan
// and inf vanish, parameterValue is unset and both edges return with gain 1.0, not with the
// infinity or NaN they had.
TEST(SignalGraphJson, NonFiniteValuesAreNeverWrittenSoTheTextReadsBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    SignalGraph g;
    GraphNode n;
    n.id = "n";
    n.params = {{"ok", 1.0}, {"nan", nan}, {"inf", -inf}};
    ResourceRef r;
    r.resourceId = "x";
    r.resourceType = "ir";
    r.parameterValue = inf;
    r.parameters = {{"p", nan}, {"q", 2.0}};
    n.resources = {r};
    g.nodes = {n};
    g.edges = {GraphEdge{"a", "b", 0, 0, inf}, GraphEdge{"a", "b", 0, 0, nan}};
    const std::string text = SignalGraphToJson(g).dump();
    // The library dumps a non-finite number as null, and no string in this graph contains that
    // word, so one search finds any that slipped through.
    EXPECT_EQ(text.find("null"), std::string::npos) << text;
    const SignalGraph back = ReadSignalGraphJson(json::parse(text));
    EXPECT_EQ(back.nodes.at(0).params, (std::map<std::string, double>{{"ok", 1.0}}));
    EXPECT_FALSE(back.nodes.at(0).resources.at(0).parameterValue.has_value());
    EXPECT_EQ(back.nodes.at(0).resources.at(0).parameters, (std::map<std::string, double>{{"q", 2.0}}));
    EXPECT_EQ(back.edges.at(0).gain, 1.0);
    EXPECT_EQ(back.edges.at(1).gain, 1.0);
    EXPECT_FALSE(GraphEdgeToPresetJson(g.edges[0]).contains("gain"));

    GlobalSignalChain c;
    c.inputGain = nan;
    c.outputGain = inf;
    // Covers the full and the subset writer; through either one the gains read back as 0.0, their
    // default.
    for (const json& j : {GlobalSignalChainToJson(c), GlobalChainSettingsToJson(c)}) {
        const GlobalSignalChain read = GlobalSignalChainFromJson(json::parse(j.dump()));
        EXPECT_EQ(read.inputGain, 0.0);
        EXPECT_EQ(read.outputGain, 0.0);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
