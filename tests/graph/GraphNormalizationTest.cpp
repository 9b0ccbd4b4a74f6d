/*
 * Exercises the functions that bring a signal graph into regular form, using small graphs built by
 * hand. The first tests cover the pseudo input and output nodes, the next the renaming of older
 * parameter ids and the filling in of defaults, the last the reading of the global transpose and
 * the test for content. Renaming and defaults depend on type descriptors in the process-wide
 * EffectRegistry, so a fixture registers its own type before each of its tests and removes it
 * afterwards.
 */
#include "engine/graph/GraphNormalization.h"

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/BuiltinTypeKeys.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

GraphNode Node(const char* id, const char* type) {
    GraphNode n;
    n.id = id;
    n.type = type;
    return n;
}

TEST(NormalizeSignalGraph, EmptyGraphGetsExactlyTheTwoPseudoNodes) {
    SignalGraph g;
    NormalizeSignalGraph(g);
    ASSERT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[0].id, "__input__");
    EXPECT_EQ(g.nodes[0].type, "input");
    EXPECT_EQ(g.nodes[1].id, "__output__");
    EXPECT_EQ(g.nodes[1].type, "output");
    for (const GraphNode& n : g.nodes) {
        EXPECT_TRUE(n.enabled);
        EXPECT_EQ(n.params, (std::map<std::string, double>{{"gainDb", 0.0}}));
        EXPECT_TRUE(n.category.empty() && n.label.empty() && n.config.empty() && n.resources.empty());
    }
    EXPECT_TRUE(g.edges.empty());
}

// The third edge runs back into the input node, so the renaming has to reach both from and to; an
// end left at in1 would point at no node.
TEST(NormalizeSignalGraph, InputNodeStoredUnderOtherIdIsRenamedWithItsEdges) {
    SignalGraph g;
    g.nodes = {Node("in1", "input"), Node("amp", "gain"), Node("__output__", "output")};
    g.edges = {GraphEdge{"in1", "amp", 0, 0, 1.0}, GraphEdge{"amp", "__output__", 0, 0, 1.0},
               GraphEdge{"amp", "in1", 0, 1, 0.5}};
    NormalizeSignalGraph(g);
    ASSERT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(g.nodes[0].id, "__input__");
    EXPECT_EQ(g.edges[0].from, "__input__");
    EXPECT_EQ(g.edges[2].to, "__input__");
    EXPECT_EQ(g.edges[1].from, "amp");
}

// The id decides which node is the pseudo node: a node called __output__ with type gain is
// corrected in place, and a gainDb already set is not reset to 0.0.
TEST(NormalizeSignalGraph, ExistingIdKeepsParamsAndEdgesButTakesPseudoType) {
    SignalGraph g;
    GraphNode out = Node("__output__", "gain");
    out.params = {{"gainDb", 4.0}, {"other", 1.0}};
    GraphNode in = Node("__input__", "input");
    in.params = {{"gainDb", -6.0}};
    g.nodes = {in, out};
    g.edges = {GraphEdge{"__input__", "__output__", 0, 0, 1.0}};
    NormalizeSignalGraph(g);
    ASSERT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[1].type, "output");
    EXPECT_EQ(g.nodes[1].params, (std::map<std::string, double>{{"gainDb", 4.0}, {"other", 1.0}}));
    EXPECT_EQ(g.nodes[0].params.at("gainDb"), -6.0);
    EXPECT_EQ(g.edges.size(), 1u);
}

TEST(NormalizeSignalGraph, LeavesEverythingElseAlone) {
    SignalGraph g;
    GraphNode off = Node("x", "gain");
    off.enabled = false;
    // The same disabled node twice, and an edge between ids that no node has, must both survive:
    // normalising neither removes duplicates nor checks edges.
    g.nodes = {Node("__input__", "input"), off, off, Node("__output__", "output")};
    g.edges = {GraphEdge{"ghost", "nowhere", 3, 2, 0.1}};
    SignalGraph expected = g;
    expected.nodes[0].params["gainDb"] = 0.0;
    expected.nodes[3].params["gainDb"] = 0.0;
    NormalizeSignalGraph(g);
    EXPECT_EQ(g, expected);
    NormalizeSignalGraph(g); // idempotent
    EXPECT_EQ(g, expected);
}

TEST(EnsurePseudoNode, ReturnsTheNodeThatNowCarriesTheId) {
    SignalGraph g;
    g.nodes = {Node("a", "gain")};
    GraphNode& added = EnsurePseudoNode(g, "__input__", "input");
    // The reference points into g.nodes, so it holds only until the vector grows. It is last read
    // before the second call, which finds the existing node and adds nothing.
    EXPECT_EQ(&added, &g.nodes.back());
    EXPECT_EQ(added.id, "__input__");
    GraphNode& again = EnsurePseudoNode(g, "__input__", "input");
    EXPECT_EQ(&again, &g.nodes.back());
    EXPECT_EQ(g.nodes.size(), 2u);
}

// A type whose parameter "drive" lists two older ids, registered for the test only.
class ParameterCanonicalisation : public ::testing::Test {
protected:
    static constexpr const char* kKey = "aaaaaaaa-0000-4000-8000-000000000001";
    void SetUp() override {
        EffectTypeDescriptor d;
        d.uuid = kKey;
        d.typeIds = {"test_drive"};
        EffectParameterDescriptor drive;
        drive.key = "drive";
        drive.defaultValue = 0.5;
        drive.aliases = {"gain", "amount"};
        EffectParameterDescriptor tone;
        tone.key = "tone";
        tone.defaultValue = 0.25;
        d.parameters = {drive, tone};
        EffectRegistry::Instance().Register(kKey, d, EffectFactory{});
    }
    // The registry outlives the test, so a type left in it would be seen by later tests in the
    // same process.
    void TearDown() override { EffectRegistry::Instance().Unregister(kKey); }
};

struct CanonCase {
    const char* name;
    std::map<std::string, double> before;
    std::map<std::string, double> after;
};
std::ostream& operator<<(std::ostream& os, const CanonCase& c) { return os << c.name; }

// WithParamInterface adds the parameter without a second ::testing::Test base, which TestWithParam
// would bring in beside the fixture's own.
class CanonicaliseCases : public ParameterCanonicalisation, public ::testing::WithParamInterface<CanonCase> {};

TEST_P(CanonicaliseCases, CanonicalIdWinsThenFirstAliasInOrder) {
    // Each row runs once with the registry key and once with the type id, since a node may store
    // either.
    for (const char* type : {kKey, "test_drive"}) {
        GraphNode n = Node("n", type);
        n.params = GetParam().before;
        CanonicalizeNodeParameterIds(n);
        EXPECT_EQ(n.params, GetParam().after) << type;
    }
}

// In FirstAliasWins the map itself holds amount before gain, so taking the first entry found would
// give 0.9; the alias list puts gain first, hence 0.3. Aliases that lose are removed and not kept
// beside drive, while ids the type does not know, such as mix, stay.
INSTANTIATE_TEST_SUITE_P(
    Cases, CanonicaliseCases,
    ::testing::Values(CanonCase{"AliasOnly", {{"gain", 0.3}}, {{"drive", 0.3}}},
                      CanonCase{"CanonicalWins", {{"drive", 0.5}, {"gain", 0.3}}, {{"drive", 0.5}}},
                      CanonCase{"FirstAliasWins", {{"amount", 0.9}, {"gain", 0.3}}, {{"drive", 0.3}}},
                      CanonCase{"OthersUntouched", {{"tone", 0.1}, {"mix", 1.0}}, {{"tone", 0.1}, {"mix", 1.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParameterCanonicalisation, FillDefaultsAddsMissingParamsAfterCanonicalising) {
    GraphNode n = Node("n", "test_drive");
    n.params = {{"amount", 0.8}, {"extra", 2.0}};
    // Renaming has to come first: amount becomes drive with 0.8, and only tone is then missing and
    // gets 0.25. Done the other way round, drive would take its default 0.5 and win over the
    // stored 0.8.
    FillDefaultNodeParameters(n);
    EXPECT_EQ(n.params, (std::map<std::string, double>{{"drive", 0.8}, {"tone", 0.25}, {"extra", 2.0}}));
}

// Without a descriptor there are no aliases or defaults to apply, so even gain, an alias in the
// fixture's type, stays as it is.
TEST(ParameterCanonicalisationUnknownType, NodeOfUnknownTypeIsUntouched) {
    GraphNode n = Node("n", "no_such_type");
    n.params = {{"gain", 0.3}};
    const GraphNode before = n;
    CanonicalizeNodeParameterIds(n);
    EXPECT_EQ(n, before);
    FillDefaultNodeParameters(n);
    EXPECT_EQ(n, before);
}

struct TransposeCase {
    const char* name;
    bool byId;
    bool enabled;
    double semitones; // NaN: no "semitones" param
    int expected;
};
std::ostream& operator<<(std::ostream& os, const TransposeCase& c) { return os << c.name; }

class GlobalTranspose : public ::testing::TestWithParam<TransposeCase> {};

TEST_P(GlobalTranspose, ClampsRoundsHalfAwayAndIgnoresDisabledNode) {
    const TransposeCase& c = GetParam();
    SignalGraph g;
    g.nodes = {Node("__input__", "input")};
    // Either mark is enough on its own: the fixed id with a type that means nothing, or the type
    // key under an unrelated id.
    GraphNode t = c.byId ? Node("global_transpose", "whatever") : Node("t7", kTransposeTypeKey);
    t.enabled = c.enabled;
    if (!std::isnan(c.semitones))
        t.params["semitones"] = c.semitones;
    g.nodes.push_back(t);
    EXPECT_EQ(GetGlobalTransposeSemitones(g), c.expected);
}

const double kNoParam = std::numeric_limits<double>::quiet_NaN();

// The two half rows together settle the rounding: half to even would turn 2.5 into 2, and floor(x
// + 0.5) would turn -3.5 into -3. Results are held to -12..12, so 12.7, which rounds to 13, gives
// 12.
INSTANTIATE_TEST_SUITE_P(Cases, GlobalTranspose,
                         ::testing::Values(TransposeCase{"ClampHigh", true, true, 12.7, 12},
                                           TransposeCase{"HalfAwayNegative", true, true, -3.5, -4},
                                           TransposeCase{"HalfAwayPositive", true, true, 2.5, 3},
                                           TransposeCase{"ClampLow", true, true, -40, -12},
                                           TransposeCase{"OctaveDownIsTheFloor", true, true, -12.4, -12},
                                           TransposeCase{"BelowAnOctaveDownClamps", true, true, -30, -12},
                                           TransposeCase{"Disabled", true, false, 5, 0},
                                           TransposeCase{"NoSemitones", true, true, kNoParam, 0},
                                           TransposeCase{"FoundByType", false, true, 7.2, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalTranspose, GraphWithoutTransposeGivesZero) {
    SignalGraph g;
    g.nodes = {Node("__input__", "input"), Node("amp", "gain")};
    EXPECT_EQ(GetGlobalTransposeSemitones(g), 0);
}

TEST(GraphHasContent, TrueForAnyNodeOrEdge) {
    EXPECT_FALSE(GraphHasContent(SignalGraph{}));
    SignalGraph edgeOnly;
    edgeOnly.edges.push_back(GraphEdge{"a", "b", 0, 0, 1.0});
    EXPECT_TRUE(GraphHasContent(edgeOnly));
    SignalGraph nodeOnly;
    nodeOnly.nodes.push_back(Node("a", "gain"));
    EXPECT_TRUE(GraphHasContent(nodeOnly));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
