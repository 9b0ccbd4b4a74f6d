// The structural graph edits through the page's road: each request of the table goes in
// through HandleUIMessage on a loaded preset; the edited graph, the replies, the log and
// the graph the engine was rebuilt with are checked. Then the sound of an edit, measured
// on a sine through the controller's blocks.

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphJson.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Kept as a string so it can be joined with + below. It must stay above kNew, which reads it while
// the globals of this file are initialised in order.
const std::string kGain = kGainTypeKey;
// The id an added gain node is expected to get: its type key, an underscore and the clock's ticks.
// The fixture's clock always returns kFixedTicks, so the id can be written into the table
// beforehand. Further adds in the same tick get a suffix, as TwoAddsInOneTickGetDistinctIds
// checks.
const std::string kNew = kGain + "_" + std::to_string(kFixedTicks);

// What the page and the engine see after a request. State is one "state" message and a new engine
// instance; Error is one error message and the same instance; Nothing and Dropped both send
// nothing and keep the instance, but Dropped also leaves one line in the log.
enum class Reply { State, Error, Nothing, Dropped };

// One row of the table: the graph to load, the request to send and what must hold afterwards.
// Edges and nodes are compared as ordered lists, so a row also fixes where in its list an edit
// puts a new or changed record.
struct StructureCase {
    std::string name;
    json graph;
    json request;
    Reply reply;
    Strings edges;       // the edited graph afterwards (unchanged when not State)
    Strings nodes;       // node ids afterwards (unchanged when not State)
    std::string message; // "title: reason" for Error, the log line's start for Dropped
};

// GoogleTest finds this overload next to the type and prints the row's name when a case fails,
// instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const StructureCase& c) { return os << c.name; }

json In() { return NodeJson("__input__", "input"); }
json Out() { return NodeJson("__output__", "output"); }
// Unity by default, because the table checks structure and not level; the tests on replaced state
// and on sound pass their own dB or rely on 0 dB as the reference.
json Gain(const std::string& id, double db = 0.0) { return NodeJson(id, kGainTypeKey, {{"gainDb", db}}); }
json Splitter(const std::string& id) { return NodeJson(id, "splitter"); }
json MixerNode(const std::string& id) { return NodeJson(id, "mixer"); }
json Graph(json nodes, json edges) { return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}; }

// The gain of 0.5 marks the edge. When a node is inserted, the expected texts show which half
// keeps it: the half behind the new node has x0.5 and the half in front of it is back at 1.
json Plain() { return Graph({In(), Out()}, {EdgeJson("__input__", "__output__", 0, 0, 0.5)}); }
json ChainAB() { return GainChain({{"a", 0.0}, {"b", 0.0}}); }
// A node whose outputs are on ports 1 then 0, in that list order.
json FanOut(int firstPort, int secondPort) {
    // The edge to x is listed before the edge to y whatever the ports are. With ports (1, 0) an
    // add after s must take the second edge, since that one is on port 0; with (1, 2) there is no
    // port 0 and the first listed edge, to x, is taken. The crossed mixer ports 1 and 0 show that
    // the untouched edges keep theirs.
    return Graph({In(), Splitter("s"), Gain("x"), Gain("y"), MixerNode("m"), Out()},
                 {EdgeJson("__input__", "s"), EdgeJson("s", "x", firstPort, 0), EdgeJson("s", "y", secondPort, 0),
                  EdgeJson("x", "m", 0, 1), EdgeJson("y", "m", 0, 0), EdgeJson("m", "__output__")});
}
// The loop between a and b is there before the edit. Inserting behind a turns a>b into a>new>b
// while b>a remains, so the result still has a cycle and the add has to be refused without leaving
// the new node behind.
json WithCycle() {
    return Graph({In(), Gain("a"), Gain("b"), Out()},
                 {EdgeJson("__input__", "a"), EdgeJson("a", "b"), EdgeJson("b", "a"), EdgeJson("b", "__output__")});
}
// Takes its fields by value, so setting the type changes a private copy. The rows can therefore
// list just the fields they are about.
json Add(json fields) {
    fields["type"] = "addSignalPathNode";
    return fields;
}

// Edge texts have the form of EdgeText, which appends the gain when it is not 1. The rows that
// refuse or ignore an edit of Plain or ChainAB expect these same lists back, which is how they
// show that nothing changed.
const Strings kPlainEdges = {"__input__:0>__output__:0 x0.5"};
const Strings kPlainNodes = {"__input__", "__output__"};
const Strings kChainEdges = {"__input__:0>a:0", "a:0>b:0", "b:0>__output__:0"};
const Strings kChainNodes = {"__input__", "a", "b", "__output__"};

// Rows rely on a fixed list order. An insertion redirects the split edge in place and appends the
// second half: in ChainAB, a>b becomes a>new at index 1 and new>b goes last, as does the new node.
// A reorder first closes the gap the node leaves: moving a behind b gives __input__>b, then b>a,
// then a>__output__, while the node list stays as it was. A delete keeps the port and gain of the
// outgoing edge, so x0.5 into n and x2 out of it leave x2.
std::vector<StructureCase> Cases() {
    return {
        // add
        {"AddAfterInputPutsTheNodeAtTheHeadAndMovesTheGainBehindIt", Plain(),
         Add({{"effectType", "gain"}, {"insertAfter", "__input__"}}), Reply::State,
         {"__input__:0>" + kNew + ":0", kNew + ":0>__output__:0 x0.5"}, {"__input__", "__output__", kNew}, ""},
        {"AddAfterANodeUsesItsPortZeroOutput", FanOut(1, 0), Add({{"effectType", "gain"}, {"insertAfter", "s"}}),
         Reply::State,
         {"__input__:0>s:0", "s:1>x:0", "s:0>" + kNew + ":0", "x:0>m:1", "y:0>m:0", "m:0>__output__:0",
          kNew + ":0>y:0"},
         {"__input__", "s", "x", "y", "m", "__output__", kNew}, ""},
        {"AddAfterANodeWithoutPortZeroUsesItsFirstOutput", FanOut(1, 2),
         Add({{"effectType", "gain"}, {"insertAfter", "s"}}), Reply::State,
         {"__input__:0>s:0", "s:1>" + kNew + ":0", "s:2>y:0", "x:0>m:1", "y:0>m:0", "m:0>__output__:0",
          kNew + ":0>x:0"},
         {"__input__", "s", "x", "y", "m", "__output__", kNew}, ""},
        {"AddIntoAnExactEdgeIgnoresInsertAfter", ChainAB(),
         Add({{"effectType", "gain"}, {"insertAfter", "__input__"}, {"edge", {{"from", "a"}, {"to", "b"}}}}),
         Reply::State, {"__input__:0>a:0", "a:0>" + kNew + ":0", "b:0>__output__:0", kNew + ":0>b:0"},
         {"__input__", "a", "b", "__output__", kNew}, ""},
        {"AddAfterTheOutputFindsNoEdge", Plain(), Add({{"effectType", "gain"}, {"insertAfter", "__output__"}}),
         Reply::Error, kPlainEdges, kPlainNodes, "Add node failed: Could not find target edge for insertion"},
        {"AddWithAnEdgeOfOnlyFromAndNoInsertAfterFindsNoEdge", Plain(),
         Add({{"effectType", "gain"}, {"edge", {{"from", "__input__"}}}}), Reply::Error, kPlainEdges, kPlainNodes,
         "Add node failed: Could not find target edge for insertion"},
        {"AddWithoutTypeFails", Plain(), Add({{"insertAfter", "__input__"}}), Reply::Error, kPlainEdges, kPlainNodes,
         "Add node failed: Missing effectType or insertion target (insertAfter/edge)"},
        {"AddWithoutTargetFails", Plain(), Add({{"effectType", "gain"}}), Reply::Error, kPlainEdges, kPlainNodes,
         "Add node failed: Missing effectType or insertion target (insertAfter/edge)"},
        {"AddThatWouldCloseALoopIsRefusedAndChangesNothing", WithCycle(),
         Add({{"effectType", "gain"}, {"insertAfter", "a"}}), Reply::Error,
         {"__input__:0>a:0", "a:0>b:0", "b:0>a:0", "b:0>__output__:0"}, {"__input__", "a", "b", "__output__"},
         "Add node failed: Operation would create a cycle"},
        {"AddOfASplitterInsertsASplitPairAndIgnoresTheRest", Plain(),
         Add({{"effectType", "splitter"}, {"insertAfter", "__input__"}, {"label", "X"}, {"params", {{"a", 1}}}}),
         Reply::State, {"__input__:0>split:0", "split:0>mix:0", "split:1>mix:1", "mix:0>__output__:0 x0.5"},
         {"__input__", "__output__", "split", "mix"}, ""},
        {"AddWithAPortOutsideZeroToThreeIsRefused", ChainAB(),
         Add({{"effectType", "gain"}, {"edge", {{"from", "a"}, {"to", "b"}, {"toPort", 7}}}}), Reply::Error,
         kChainEdges, kChainNodes, "Add node failed: The edge's toPort 7 is not a port from 0 to 3"},
        {"AddWithANegativePortIsRefused", ChainAB(),
         Add({{"effectType", "gain"}, {"edge", {{"from", "a"}, {"to", "b"}, {"fromPort", -1}}}}), Reply::Error,
         kChainEdges, kChainNodes, "Add node failed: The edge's fromPort -1 is not a port from 0 to 3"},
        {"AddWithAHugePortIsRefused", ChainAB(),
         Add({{"effectType", "gain"}, {"edge", {{"from", "a"}, {"to", "b"}, {"toPort", 1e300}}}}), Reply::Error,
         kChainEdges, kChainNodes, "Add node failed: The edge's toPort 1e+300 is not a port from 0 to 3"},
        {"AddWithAStringPortIsDroppedBeforeAnyChange", ChainAB(),
         Add({{"effectType", "gain"}, {"edge", {{"from", "a"}, {"to", "b"}, {"toPort", "1"}}}}), Reply::Dropped,
         kChainEdges, kChainNodes, "Dropped UI message type=addSignalPathNode: [json.exception.type_error.302]"},
        {"AddWithANumericEffectTypeIsDropped", ChainAB(), Add({{"effectType", 3}, {"insertAfter", "a"}}),
         Reply::Dropped, kChainEdges, kChainNodes,
         "Dropped UI message type=addSignalPathNode: [json.exception.type_error.302] type must be string, but is number"},
        // replace
        {"ReplaceWithAnUnknownTypeFails", ChainAB(),
         {{"type", "replaceSignalPathNode"}, {"nodeId", "a"}, {"newEffectType", "no_such_effect"}}, Reply::Error,
         kChainEdges, kChainNodes, "Replace node failed: Unknown effect type: no_such_effect"},
        {"ReplaceOfAMissingNodeFails", ChainAB(),
         {{"type", "replaceSignalPathNode"}, {"nodeId", "q"}, {"newEffectType", "gain"}}, Reply::Error, kChainEdges,
         kChainNodes, "Replace node failed: Node not found: q"},
        {"ReplaceWithoutItsFieldsFails", ChainAB(), {{"type", "replaceSignalPathNode"}, {"nodeId", "a"}},
         Reply::Error, kChainEdges, kChainNodes, "Replace node failed: Missing nodeId or newEffectType parameter"},
        // reorder
        {"ReorderMovesANodeBehindTheTarget", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"targetNodeId", "b"}}, Reply::State,
         {"__input__:0>b:0", "b:0>a:0", "a:0>__output__:0"}, kChainNodes, ""},
        {"ReorderIntoAnExactEdge", GainChain({{"a", 0.0}, {"b", 0.0}, {"c", 0.0}}),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "c"}, {"edge", {{"from", "__input__"}, {"to", "a"}}}},
         Reply::State, {"__input__:0>c:0", "a:0>b:0", "b:0>__output__:0", "c:0>a:0"},
         {"__input__", "a", "b", "c", "__output__"}, ""},
        {"ReorderOntoTheEdgeLeavingThePreviousNodeDoesNothing", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "b"}, {"targetNodeId", "a"}}, Reply::Nothing, kChainEdges,
         kChainNodes, ""},
        {"ReorderOntoItselfDoesNothing", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"targetNodeId", "a"}}, Reply::Nothing, kChainEdges,
         kChainNodes, ""},
        {"ReorderOntoAnEdgeTouchingTheNodeDoesNothing", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"edge", {{"from", "a"}, {"to", "b"}}}},
         Reply::Nothing, kChainEdges, kChainNodes, ""},
        {"ReorderOfASplitterIsRefused", FanOut(0, 1),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "s"}, {"targetNodeId", "x"}}, Reply::Error,
         {"__input__:0>s:0", "s:0>x:0", "s:1>y:0", "x:0>m:1", "y:0>m:0", "m:0>__output__:0"},
         {"__input__", "s", "x", "y", "m", "__output__"}, "Reorder node failed: Cannot move splitter/mixer nodes"},
        {"ReorderOfAnUnconnectedNodeIsRefused", Graph({In(), Gain("a"), Gain("lone"), Out()},
                                                      {EdgeJson("__input__", "a"), EdgeJson("a", "__output__")}),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "lone"}, {"targetNodeId", "a"}}, Reply::Error,
         {"__input__:0>a:0", "a:0>__output__:0"}, {"__input__", "a", "lone", "__output__"},
         "Reorder node failed: Node is not fully connected (missing input or output connection)"},
        {"ReorderToAMissingTargetIsRefused", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"targetNodeId", "zz"}}, Reply::Error, kChainEdges,
         kChainNodes, "Reorder node failed: Target node not found"},
        {"ReorderBehindTheOutputFindsNoPosition", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"targetNodeId", "__output__"}}, Reply::Error,
         kChainEdges, kChainNodes, "Reorder node failed: Cannot find target position"},
        {"ReorderIntoAMissingEdgeIsRefused", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}, {"edge", {{"from", "b"}, {"to", "zz"}}}}, Reply::Error,
         kChainEdges, kChainNodes, "Reorder node failed: Cannot find target edge"},
        {"ReorderOfAMissingNodeIsRefused", ChainAB(),
         {{"type", "reorderSignalPathNode"}, {"nodeId", "zz"}, {"targetNodeId", "a"}}, Reply::Error, kChainEdges,
         kChainNodes, "Reorder node failed: Node not found"},
        {"ReorderWithoutATargetDoesNothing", ChainAB(), {{"type", "reorderSignalPathNode"}, {"nodeId", "a"}},
         Reply::Nothing, kChainEdges, kChainNodes, ""},
        // delete
        {"DeleteJoinsTheInputToTheOutputsEnd",
         Graph({In(), Gain("a"), Gain("n"), MixerNode("m"), Out()},
               {EdgeJson("__input__", "a"), EdgeJson("a", "n", 0, 0, 0.5), EdgeJson("n", "m", 0, 1, 2.0),
                EdgeJson("m", "__output__")}),
         {{"type", "deleteSignalPathNode"}, {"nodeId", "n"}}, Reply::State,
         {"__input__:0>a:0", "a:0>m:1 x2", "m:0>__output__:0"}, {"__input__", "a", "m", "__output__"}, ""},
        {"DeleteOfTheInputIsRefused", ChainAB(), {{"type", "deleteSignalPathNode"}, {"nodeId", "__input__"}},
         Reply::Error, kChainEdges, kChainNodes,
         "Delete node failed: Node has multiple connections. Remove branch effects first."},
        {"DeleteOfASplitterWithTwoBranchesIsRefused", FanOut(0, 1),
         {{"type", "deleteSignalPathNode"}, {"nodeId", "s"}}, Reply::Error,
         {"__input__:0>s:0", "s:0>x:0", "s:1>y:0", "x:0>m:1", "y:0>m:0", "m:0>__output__:0"},
         {"__input__", "s", "x", "y", "m", "__output__"},
         "Delete node failed: Node has multiple connections. Remove branch effects first."},
        {"DeleteOfAMissingNodeIsRefused", ChainAB(), {{"type", "deleteSignalPathNode"}, {"nodeId", "zz"}},
         Reply::Error, kChainEdges, kChainNodes, "Delete node failed: Node not found: zz"},
        {"DeleteWithoutANodeIdDoesNothing", ChainAB(), {{"type", "deleteSignalPathNode"}}, Reply::Nothing,
         kChainEdges, kChainNodes, ""},
    };
}

// GoogleTest builds a new fixture object for each row, so a row starts with its own host,
// controller and log and cannot see the edits of another row.
class StructureRequest : public GraphEditFixture, public ::testing::WithParamInterface<StructureCase> {};

TEST_P(StructureRequest, ChangesTheGraphRepliesAndRebuildsTheEngineAsTheRequestSays) {
    const StructureCase& c = GetParam();
    // Load plays 0.6 s of silence, 48000 * 0.6 / 256 = 112 whole blocks, to get past the switch to
    // the preset. It then clears the sent messages and the log, so what is read below comes from
    // the request alone.
    Load(c.graph);
    // Kept for comparing addresses and not read through after the request, because a successful
    // edit puts another instance in its place.
    PresetInstance* before = LiveInstance();
    ASSERT_NE(before, nullptr);

    // The request travels as JSON text, as it does from the page, so a wrong kind of value such as
    // the string "1" for a port reaches the message handler's own parsing.
    Send(c.request);
    Strings others;
    // This empties the host's list of sent messages, so it is called once and sorts them in one
    // go: the errors into the result, the types of the rest into others.
    const Strings errors = TakeErrors(&others);
    // Checked for each kind of reply, since a refused or dropped request must leave the working
    // copy exactly as loaded, including the order of its lists.
    EXPECT_EQ(EdgeTexts(Edited()), c.edges);
    EXPECT_EQ(NodeIds(Edited()), c.nodes);
    const Strings dropped = LogLinesContaining("Dropped UI message");
    switch (c.reply) {
    case Reply::State:
        // The streamed text is evaluated only when the check fails, and then the list has an
        // entry, so front() is not reached on an empty list. The check on dropped further down
        // relies on the same.
        EXPECT_TRUE(errors.empty()) << errors.front();
        // Compared as a whole list: a second "state" message or a message of another type fails
        // the row as well.
        EXPECT_EQ(others, Strings{"state"});
        // The engine now runs the edited graph on a new instance.
        ASSERT_NE(EngineGraph(), nullptr);
        // The page's copy and the engine's copy are separate graphs. A changed address shows that
        // the engine was rebuilt, and the two comparisons after it show that it was rebuilt from
        // the edited graph and not from the loaded one.
        EXPECT_NE(LiveInstance(), before);
        EXPECT_EQ(NodeIds(*EngineGraph()), c.nodes);
        EXPECT_EQ(EdgeTexts(*EngineGraph()), c.edges);
        break;
    case Reply::Error:
        // One error and no "state" message: the page is told why the edit failed and is not sent a
        // graph it already has.
        EXPECT_EQ(errors, Strings{c.message});
        EXPECT_TRUE(others.empty());
        EXPECT_EQ(LiveInstance(), before) << "a refused edit leaves the engine alone";
        break;
    // To the page these two look alike, so they share the checks here; the log, checked after the
    // switch, tells them apart.
    case Reply::Nothing:
    case Reply::Dropped:
        EXPECT_TRUE(errors.empty());
        EXPECT_TRUE(others.empty());
        EXPECT_EQ(LiveInstance(), before);
        break;
    }
    // The check covers the other replies too: a request that is answered or ignored on purpose
    // must not show up in the log as dropped.
    if (c.reply == Reply::Dropped) {
        ASSERT_EQ(dropped.size(), 1u);
        // rfind with position 0 can match at the start only, so this is a prefix test. The rows
        // can leave out the end of the JSON library's message.
        EXPECT_EQ(dropped[0].rfind(c.message, 0), 0u) << dropped[0];
    } else {
        EXPECT_TRUE(dropped.empty()) << dropped.front();
    }
}

// The row name becomes part of the test name, so it has to be unique and made of letters and
// digits, without spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Table, StructureRequest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// For tests that send several requests or look at more than the table's columns. They need the
// bare fixture because they take no parameter.
class GraphStructure : public GraphEditFixture {};

// What an added node carries: its type's record, its factory defaults, the request's
// starting values of the right kinds.
TEST_F(GraphStructure, AddedNodeTakesItsTypeRecordAndTheRequestsStartingValues) {
    Load(Plain());
    // Mixes values of right and wrong kinds. Of params, the integer -3 and 2.5 are kept as doubles
    // while true and "x" are left out; of config, "a" stays and the number 1 goes; of resources,
    // the entry with an id stays, while the bare 5 and the entry with just a parameterId go.
    Send(Add({{"effectType", "gain"},
              {"insertAfter", "__input__"},
              {"params", {{"gainDb", -3}, {"flag", true}, {"text", "x"}, {"extra", 2.5}}},
              {"config", {{"mode", "a"}, {"count", 1}}},
              {"resources", json::array({{{"resourceType", "ir"}, {"resourceId", "r1"}}, 5, {{"parameterId", "p"}}})},
              {"label", "Boost"}}));
    // The pointer leads into the edited graph's node list, so all checks through it come before
    // the next Send, which adds nodes and may move them.
    const GraphNode* node = EditedNode(kNew);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->type, kGain) << "the type id resolves to the registry key";
    EXPECT_EQ(node->label, "Boost");
    EXPECT_EQ(node->category, "utility");
    EXPECT_TRUE(node->enabled);
    // The whole map is compared, so a value of the wrong kind must be absent and not stored as 0
    // or 1.
    EXPECT_EQ(node->params, (std::map<std::string, double>{{"extra", 2.5}, {"gainDb", -3.0}}));
    EXPECT_EQ(node->config, (std::map<std::string, std::string>{{"mode", "a"}}));
    ASSERT_EQ(node->resources.size(), 1u) << "unset resources and non-objects are left out";
    EXPECT_EQ(node->resources[0].resourceId, "r1");

    // No label or params are given here, so the label and masterLevel checked below come from the
    // mixer's own record and defaults.
    Send(Add({{"effectType", "mixer"}, {"insertAfter", "__input__"}}));
    // An add accepts a type the registry does not know and uses the type id as its label, whereas
    // a replace with such a type is refused, as the table's ReplaceWithAnUnknownTypeFails shows.
    Send(Add({{"effectType", "no_such_fx"}, {"insertAfter", "__input__"}, {"params", {{"k", 1}}}}));
    const SignalGraph& graph = Edited();
    // Added nodes go to the end of the list, so after the two adds the mixer is second to last and
    // the unknown node last.
    const GraphNode& mixer = graph.nodes[graph.nodes.size() - 2];
    EXPECT_EQ(mixer.type, kMixerTypeKey);
    EXPECT_EQ(mixer.label, "Mixer");
    EXPECT_EQ(mixer.params, (std::map<std::string, double>{{"masterLevel", 0.0}}));
    const GraphNode& unknown = graph.nodes.back();
    EXPECT_EQ(unknown.type, "no_such_fx");
    EXPECT_EQ(unknown.label, "no_such_fx");
    EXPECT_EQ(unknown.category, "utility");
    EXPECT_EQ(unknown.params, (std::map<std::string, double>{{"k", 1.0}}));
}

// Two adds within one clock tick (the clock here never moves) still get distinct ids.
TEST_F(GraphStructure, TwoAddsInOneTickGetDistinctIds) {
    Load(Plain());
    // Three adds, so that the suffix is seen to count on: none, then _2, then _3. The list grows
    // at its end, although each later node is put directly behind the input and so plays before
    // the earlier ones.
    for (int i = 0; i < 3; ++i) Send(Add({{"effectType", "gain"}, {"insertAfter", "__input__"}}));
    EXPECT_EQ(NodeIds(Edited()), (Strings{"__input__", "__output__", kNew, kNew + "_2", kNew + "_3"}));
    EXPECT_EQ(NodeIds(*EngineGraph()), NodeIds(Edited()));
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(GraphStructure, ReplaceKeepsPlaceTitleAndChannelModeAndDropsTheOldState) {
    // Gives the node something in each field that a replace treats in its own way: title and
    // channelMode must survive, while the -6 dB, the bypass and both config entries belong to the
    // old effect and must not.
    json node = Gain("a", -6.0);
    node["title"] = "Lead boost";
    node["channelMode"] = "mono";
    node["enabled"] = false;
    node["config"] = {{"pluginStateBase64", "QUJD"}, {"other", "x"}};
    // The 0.25 on the incoming edge shows that a replace leaves the edges and their gains alone.
    Load(Graph({In(), node, Out()}, {EdgeJson("__input__", "a", 0, 0, 0.25), EdgeJson("a", "__output__")}));
    Send({{"type", "replaceSignalPathNode"},
          {"nodeId", "a"},
          {"newEffectType", "mixer"},
          {"config", {{"kept", "yes"}}},
          {"category", "mix"}});
    const GraphNode* a = EditedNode("a");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, kMixerTypeKey);
    EXPECT_EQ(a->label, "Mixer");
    // The category in the request wins over the one the type would bring.
    EXPECT_EQ(a->category, "mix");
    EXPECT_TRUE(a->enabled) << "a bypassed node comes out enabled";
    EXPECT_EQ(a->title, "Lead boost");
    EXPECT_EQ(a->channelMode, "mono");
    EXPECT_EQ(a->params, (std::map<std::string, double>{{"masterLevel", 0.0}}));
    // The request's config replaces the old one and is not merged into it, so neither the saved
    // plug-in state nor "other" may remain.
    EXPECT_EQ(a->config, (std::map<std::string, std::string>{{"kept", "yes"}}));
    EXPECT_EQ(EdgeTexts(Edited()), (Strings{"__input__:0>a:0 x0.25", "a:0>__output__:0"}));
    EXPECT_EQ(NodeIds(Edited()), (Strings{"__input__", "a", "__output__"}));
}

// ---- the sound of an edit -----------------------------------------------------------

// An edit rebuilds the preset's instance and crossfades to it: a sine through the chain
// never drops out while the new chain takes over, and afterwards plays at the new level.
TEST_F(GraphStructure, StructuralEditsCrossfadeWithoutADropout) {
    struct Step {
        const char* name;
        json request;
        double levelDb; // output once the edit took over, against the unedited chain
    };
    // The steps build on one another and cannot be reordered: kNew is added, moved, replaced and
    // deleted, and "split" is the id the split step creates. A mixer node passes a single input at
    // 0.7071, which is -3.0103 dB, and the old -6 dB goes with the replaced gain. Two equal
    // branches into the mixer add up to 1.4142, which is +3.0103 dB.
    const Step steps[] = {
        {"add -6 dB", Add({{"effectType", "gain"}, {"insertAfter", "a"}, {"params", {{"gainDb", -6.0}}}}), -6.0},
        {"move it to the front", {{"type", "reorderSignalPathNode"}, {"nodeId", kNew}, {"targetNodeId", "__input__"}},
         -6.0},
        {"replace it by a mixer", {{"type", "replaceSignalPathNode"}, {"nodeId", kNew}, {"newEffectType", "mixer"}},
         -3.0103},
        {"delete it", {{"type", "deleteSignalPathNode"}, {"nodeId", kNew}}, 0.0},
        {"split after a", {{"type", "splitSignalPathEdge"}, {"edge", {{"from", "a"}, {"to", "__output__"}}}}, 3.0103},
        {"collapse the split", {{"type", "collapseSignalPathSplit"}, {"splitterId", "split"}}, 0.0},
    };
    Load(GainChain({{"a", 0.0}}));
    constexpr float kAmp = 0.25f;
    // Levels relative to the unedited chain (the mixer's centre pan is part of it).
    const double input = Rms(Play(8, kAmp));
    // Zero because levels are measured against the unedited chain, which is what plays before the
    // first step.
    double previousDb = 0.0;
    for (const Step& step : steps) {
        Send(step.request);
        // Also clears the "state" message of this step. It is an ASSERT because the later steps
        // make no sense once one edit has been refused.
        ASSERT_TRUE(TakeErrors().empty()) << step.name;
        // 48000 * 0.1 / 256 gives 18 whole blocks, 96 ms, which WindowRms cuts into nine windows
        // of 10 ms. The sine's phase runs on from one Play to the next, so the test signal itself
        // has no jump at the edit.
        const std::vector<float> during = Play(kRate * 0.1 / kBlock, kAmp);
        // A crossfade may pass through levels between the old and the new one, so the floor lies 1
        // dB under the lower of the two. Adding -6 dB to a chain at 0 dB gives -7 dB; deleting the
        // mixer, from -3.01 to 0 dB, gives -4.01 dB.
        const double floorDb = std::min(previousDb, step.levelDb) - 1.0;
        // A fully silent window gives minus infinity in dB and fails here as well.
        for (double w : WindowRms(during)) ASSERT_GT(Db(w / input), floorDb) << step.name << ": the sound dropped out";
        // Measured after the 18 blocks above, so the crossfade has to be over by then for the
        // level to lie within 0.1 dB of the expected one.
        const double afterDb = Db(Rms(Play(4, kAmp)) / input);
        EXPECT_NEAR(afterDb, step.levelDb, 0.1) << step.name;
        // Carries the measured level and not the expected one into the next floor, so a deviation
        // within the tolerance does not shift the limit of the following step.
        previousDb = afterDb;
        controller->OnHostTick();
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
