// Splits through the page's road: split a connection, change the branch count up to the
// limit and back, collapse; each row of the table is a sequence of requests with the graph
// and the replies after each. Then the branches heard through the mixer node.

#include <gtest/gtest.h>

#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// One request and the complete edge list expected after it. The list is compared in order, so it
// also fixes where an edit places new edges. A refused request repeats the list of the step
// before, which proves that the refusal left the graph alone.
struct SplitStep {
    json request;
    Strings edges;
    Strings errors; // "title: reason"; none means the short state was sent, unless quiet
    // Marks a request that is accepted but changes nothing, such as asking for two branches when
    // there are two: neither a state nor an error may be sent.
    bool quiet = false;
};

// The steps run against one controller, so each starts from the graph the step before it left;
// reordering them changes what they test.
struct SplitCase {
    std::string name;
    json graph;
    std::vector<SplitStep> steps;
};

// GoogleTest prints a failing parameter through this operator; without it the report would dump
// the struct's raw bytes in place of the row's name.
std::ostream& operator<<(std::ostream& os, const SplitCase& c) { return os << c.name; }

json In() { return NodeJson("__input__", "input"); }
json Out() { return NodeJson("__output__", "output"); }
json Gain(const std::string& id) { return NodeJson(id, kGainTypeKey, {{"gainDb", 0.0}}); }
json Graph(json nodes, json edges) { return {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}; }
// The gain of 0.5 is a marker: it shows as "x0.5" in the edge texts, so a row can see which edge
// inherits it when this connection is split or restored.
json Plain() { return Graph({In(), Out()}, {EdgeJson("__input__", "__output__", 0, 0, 0.5)}); }

json SplitEdge(const std::string& from, const std::string& to) {
    return {{"type", "splitSignalPathEdge"}, {"edge", {{"from", from}, {"to", to}}}};
}
// Both members are taken as json rather than as an int and a string, so that rows can send a
// float, a number beyond 32 bits or a numeric splitter id.
json Count(const json& count, const json& splitter = "split") {
    return {{"type", "setSplitBranchCount"}, {"splitterId", splitter}, {"count", count}};
}
// An empty mixer leaves "mixerId" out of the request altogether, which is how most rows collapse;
// the splitter id is sent even when it is empty.
json Collapse(const std::string& splitter, const std::string& mixer = "") {
    json m = {{"type", "collapseSignalPathSplit"}, {"splitterId", splitter}};
    if (!mixer.empty()) m["mixerId"] = mixer;
    return m;
}

// What splitting the plain graph gives. The old edge's gain moves to the edge leaving the mixer,
// and the edges without a suffix have unity gain.
const Strings kSplit = {"__input__:0>split:0", "split:0>mix:0", "split:1>mix:1", "mix:0>__output__:0 x0.5"};
Strings Plus(Strings base, const Strings& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A split with four empty branches, and one whose branch 1 holds a node.
json FourEmpty() {
    return Graph({In(), NodeJson("split", "splitter"), NodeJson("mix", "mixer", {{"level_2", -6.0}, {"pan_3", 0.5},
                                                                                  {"level_0", -3.0}}),
                  Out()},
                 {EdgeJson("__input__", "split"), EdgeJson("split", "mix", 0, 0), EdgeJson("split", "mix", 1, 1),
                  EdgeJson("split", "mix", 2, 2), EdgeJson("split", "mix", 3, 3), EdgeJson("mix", "__output__")});
}
// Branch 1 runs split:1 > g > mix:1 while 0 and 2 are bare edges, so going down to two branches
// has to drop 2, the highest empty one, and leave g in place.
json MiddleUsed() {
    return Graph({In(), NodeJson("split", "splitter"), Gain("g"), NodeJson("mix", "mixer"), Out()},
                 {EdgeJson("__input__", "split"), EdgeJson("split", "mix", 0, 0), EdgeJson("split", "g", 1, 0),
                  EdgeJson("g", "mix", 0, 1), EdgeJson("split", "mix", 2, 2), EdgeJson("mix", "__output__")});
}
// Both branches hold a node, so a collapse could keep only one of them and has to refuse.
json TwoUsed() {
    return Graph({In(), NodeJson("split", "splitter"), Gain("g"), Gain("h"), NodeJson("mix", "mixer"), Out()},
                 {EdgeJson("__input__", "split"), EdgeJson("split", "g", 0, 0), EdgeJson("g", "mix", 0, 0),
                  EdgeJson("split", "h", 1, 0), EdgeJson("h", "mix", 0, 1), EdgeJson("mix", "__output__")});
}
// A split of two empty branches whose mixer still holds values of an input 2.
json LeftoverInput() {
    return Graph({In(), NodeJson("split", "splitter"), NodeJson("mix", "mixer", {{"level_2", -6.0}, {"pan_2", 0.5},
                                                                                  {"level_0", -3.0}}),
                  Out()},
                 {EdgeJson("__input__", "split"), EdgeJson("split", "mix", 0, 0), EdgeJson("split", "mix", 1, 1),
                  EdgeJson("mix", "__output__")});
}
// A split whose branch holds A then B, between input (gain 0.5) and output (gain 2, port 0).
json UsedBranch() {
    // Collapsing drops the empty branch 0 and multiplies the gains on each side of the kept nodes:
    // 0.5 * 3 = 1.5 into a, and 0.25 * 2 = 0.5 from b to the output. The edge between a and b is
    // untouched.
    return Graph({In(), NodeJson("split", "splitter"), Gain("a"), Gain("b"), NodeJson("mix", "mixer"), Out()},
                 {EdgeJson("__input__", "split", 0, 0, 0.5), EdgeJson("split", "mix", 0, 0),
                  EdgeJson("split", "a", 1, 0, 3.0), EdgeJson("a", "b"), EdgeJson("b", "mix", 0, 1, 0.25),
                  EdgeJson("mix", "__output__", 0, 0, 2.0)});
}
// A mixer whose four inputs are all fed, two of them from outside the split.
json FullMixer() {
    // The splitter has just two branches, so a third is within the limit of four; it is the mixer,
    // with x on inputs 2 and 3, that has no room. That keeps this refusal apart from the one about
    // the branch count.
    return Graph({In(), Gain("x"), NodeJson("split", "splitter"), NodeJson("mix", "mixer"), Out()},
                 {EdgeJson("__input__", "split"), EdgeJson("split", "mix", 0, 0), EdgeJson("split", "mix", 1, 1),
                  EdgeJson("__input__", "x"), EdgeJson("x", "mix", 0, 2), EdgeJson("x", "mix", 0, 3),
                  EdgeJson("mix", "__output__")});
}

std::vector<SplitCase> Cases() {
    const Strings fourEmpty = {"__input__:0>split:0", "split:0>mix:0", "split:1>mix:1", "split:2>mix:2",
                               "split:3>mix:3", "mix:0>__output__:0"};
    // The unchanged edges of the graph with g on branch 1, expected after the refused request for
    // one branch.
    const Strings middleUsed = {"__input__:0>split:0", "split:0>mix:0", "split:1>g:0", "g:0>mix:1",
                                "split:2>mix:2", "mix:0>__output__:0"};
    const Strings fullMixer = {"__input__:0>split:0", "split:0>mix:0", "split:1>mix:1", "__input__:0>x:0",
                               "x:0>mix:2", "x:0>mix:3", "mix:0>__output__:0"};
    // In the second-split row the request names no ports and takes the edge from split:0 to mix:0.
    // Its place in the list goes to split:0>split1:0 and the other new edges are appended. In the
    // row of wrong members, 3.0 is refused although 3 is accepted, because the count must be a
    // JSON integer. In the last row 4294967299 is 2^32 + 3, which cut to 32 bits would pass as a
    // valid 3, and 18446744073709551615 is 2^64 - 1, which would turn into -1 as a signed number.
    return {
        {"SplitThenUpToFourBranchesAndBack",
         Plain(),
         {{SplitEdge("__input__", "__output__"), kSplit, {}},
          {Count(3), Plus(kSplit, {"split:2>mix:2"}), {}},
          {Count(4), Plus(kSplit, {"split:2>mix:2", "split:3>mix:3"}), {}},
          {Count(5), Plus(kSplit, {"split:2>mix:2", "split:3>mix:3"}), {"Change branches failed: A split has 2 to 4 branches"}},
          {Count(2), kSplit, {}},
          {Count(2), kSplit, {}, true},
          {Count(1), kSplit, {"Change branches failed: A split has 2 to 4 branches"}},
          {Collapse("split"), {"__input__:0>__output__:0 x0.5"}, {}}}},
        {"ASecondSplitGetsNumberedIds",
         Plain(),
         {{SplitEdge("__input__", "__output__"), kSplit, {}},
          {SplitEdge("split", "mix"),
           {"__input__:0>split:0", "split:0>split1:0", "split:1>mix:1", "mix:0>__output__:0 x0.5", "split1:0>mix1:0",
            "split1:1>mix1:1", "mix1:0>mix:0"},
           {}}}},
        {"TwoFromFourRemovesTheHighestEmptyBranches",
         FourEmpty(),
         {{Count(2), {"__input__:0>split:0", "split:0>mix:0", "split:1>mix:1", "mix:0>__output__:0"}, {}}}},
        {"OnlyEmptyBranchesAreRemoved",
         MiddleUsed(),
         {{Count(1), middleUsed, {"Change branches failed: A split has 2 to 4 branches"}},
          {Count(2), {"__input__:0>split:0", "split:0>mix:0", "split:1>g:0", "g:0>mix:1", "mix:0>__output__:0"}, {}},
          {Collapse("split"), {"__input__:0>g:0", "g:0>__output__:0"}, {}}}},
        {"TwoUsedBranchesCannotBeCollapsed",
         TwoUsed(),
         {{Collapse("split"), {"__input__:0>split:0", "split:0>g:0", "g:0>mix:0", "split:1>h:0", "h:0>mix:1",
                               "mix:0>__output__:0"},
           {"Collapse split failed: More than one branch has effects: remove or move them so only one branch is in "
            "use"}}}},
        {"AFullMixerTakesNoFurtherBranch",
         FullMixer(),
         {{Count(3), fullMixer, {"Change branches failed: The mixer has no free input for another branch"}}}},
        {"CollapseKeepsTheUsedBranchAndMultipliesTheGains",
         UsedBranch(),
         {{Collapse("split"), {"__input__:0>a:0 x1.5", "a:0>b:0", "b:0>__output__:0 x0.5"}, {}}}},
        {"CollapseWithAMixerIdThatIsNoMixerFails",
         UsedBranch(),
         {{Collapse("split", "a"),
           {"__input__:0>split:0 x0.5", "split:0>mix:0", "split:1>a:0 x3", "a:0>b:0", "b:0>mix:1 x0.25",
            "mix:0>__output__:0 x2"},
           {"Collapse split failed: That is not a split"}}}},
        {"RequestsWithMissingOrWrongMembersFail",
         Plain(),
         {{{{"type", "splitSignalPathEdge"}}, {"__input__:0>__output__:0 x0.5"}, {"Split failed: Missing edge payload"}},
          {{{"type", "splitSignalPathEdge"}, {"edge", {{"from", "__input__"}}}}, {"__input__:0>__output__:0 x0.5"},
           {"Split failed: Edge is missing from/to"}},
          {SplitEdge("__input__", "nowhere"), {"__input__:0>__output__:0 x0.5"}, {"Split failed: Target edge not found"}},
          {{{"type", "splitSignalPathEdge"}, {"edge", {{"from", "__input__"}, {"to", "__output__"}, {"toPort", 4}}}},
           {"__input__:0>__output__:0 x0.5"},
           {"Split failed: The edge's toPort 4 is not a port from 0 to 3"}},
          {Count(3, "__input__"), {"__input__:0>__output__:0 x0.5"}, {"Change branches failed: That node is not a splitter"}},
          {Count(3.0), {"__input__:0>__output__:0 x0.5"}, {"Change branches failed: Missing splitterId/count"}},
          {Count(3, 7), {"__input__:0>__output__:0 x0.5"}, {"Change branches failed: Missing splitterId/count"}},
          {Collapse(""), {"__input__:0>__output__:0 x0.5"}, {"Collapse split failed: Missing splitterId/mixerId"}},
          {Collapse("__input__"), {"__input__:0>__output__:0 x0.5"}, {"Collapse split failed: Missing splitterId/mixerId"}}}},
        {"HugeCountsAreOutOfRangeNotWrappedAround",
         Plain(),
         {{SplitEdge("__input__", "__output__"), kSplit, {}},
          {Count(4294967299LL), kSplit, {"Change branches failed: A split has 2 to 4 branches"}},
          {Count(18446744073709551615ULL), kSplit, {"Change branches failed: A split has 2 to 4 branches"}}}},
    };
}

class SplitRequest : public GraphEditFixture, public ::testing::WithParamInterface<SplitCase> {};

// Each row gets a fresh fixture, loads its graph once and then sends its steps in turn. The checks
// inside the loop name the step, since one wrong edit usually makes the later steps fail too.
TEST_P(SplitRequest, EachStepLeavesTheGraphAndRepliesItSays) {
    const SplitCase& c = GetParam();
    Load(c.graph);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SplitStep& step = c.steps[i];
        Send(step.request);
        Strings others;
        // Takes the error replies and puts the remaining messages in others, so that the next
        // check can demand that nothing else was sent.
        EXPECT_EQ(TakeErrors(&others), step.errors) << "step " << i;
        // A step counts as a change unless it expects an error or is marked quiet. A change must
        // send exactly one "state", and the other steps none.
        const bool changed = step.errors.empty() && !step.quiet;
        EXPECT_EQ(others, changed ? Strings{"state"} : Strings{}) << "step " << i;
        EXPECT_EQ(EdgeTexts(Edited()), step.edges) << "step " << i;
        // The edited graph and the one the engine runs are separate, so an edit that was stored
        // but not handed on would fail here. The assertion on the pointer ends the test before a
        // null graph is dereferenced.
        if (changed) {
            ASSERT_NE(EngineGraph(), nullptr);
            EXPECT_EQ(EdgeTexts(*EngineGraph()), step.edges) << "step " << i << ": the engine runs the edit";
        }
    }
    // Refusals have to arrive as worded errors. A request that was merely dropped with a log line
    // fails the row, even if the graph came out right.
    EXPECT_TRUE(LogLinesContaining("Dropped UI message").empty());
}

// The row's name becomes part of the test's name, so it must be unique in the table and made of
// letters and digits without spaces.
INSTANTIATE_TEST_SUITE_P(Table, SplitRequest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

class Splits : public GraphEditFixture {};

// Adding a branch forgets what an earlier branch on that mixer input had set.
TEST_F(Splits, AnAddedBranchStartsWithTheMixerInputsDefaults) {
    Load(LeftoverInput());
    // The mixer holds level_2 and pan_2 although nothing feeds input 2, and the third branch is
    // about to take that very input.
    Send(Count(3));
    ASSERT_TRUE(TakeErrors().empty());
    EXPECT_EQ(EdgeTexts(Edited()).back(), "split:2>mix:2");
    const GraphNode* mix = EditedNode("mix");
    ASSERT_NE(mix, nullptr);
    // Compares the whole map: the entries for input 2 must be gone, not merely reset to some
    // value, and level_0 must survive.
    EXPECT_EQ(mix->params, (std::map<std::string, double>{{"level_0", -3.0}})) << "input 0 keeps its own level";
}

// The branches are heard: two unity branches through the mixer's centre pan add to
// +3 dB, a muted branch leaves one, and a parameter of the mixer moves the running node.
TEST_F(Splits, BranchesAreMixedByTheRunningMixerNode) {
    // A single gain at 0 dB gives the reference level; the later measurements are ratios to it, so
    // the input's amplitude cancels out.
    Load(GainChain({{"a", 0.0}}));
    constexpr float kAmp = 0.2f;
    const double unsplit = Rms(Play(8, kAmp));
    Send(SplitEdge("a", "__output__"));
    // Plays about a tenth of a second unmeasured, so that the change from the previous graph does
    // not count in the level taken next.
    Play(kRate * 0.1 / kBlock, kAmp);
    // Two equal branches at cos(pi/4) add to 2 * 0.7071 = 1.4142, which is 3.01 dB. With four
    // branches the sum is 2.8284, or 9.03 dB, and a single one is 0.7071, or -3.01 dB.
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unsplit), 3.0103, 0.05);
    Send(Count(4));
    Play(kRate * 0.1 / kBlock, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unsplit), 9.0309, 0.05) << "four branches, each at cos(pi/4)";

    // Kept just for comparison after the mutes: had a parameter change rebuilt the preset, the
    // live instance would be a different one.
    PresetInstance* running = LiveInstance();
    for (const char* branch : {"mute_1", "mute_2", "mute_3"})
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "mix"}, {"paramKey", branch}, {"value", 1}});
    Play(2, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unsplit), -3.0103, 0.1) << "one branch left";
    EXPECT_EQ(LiveInstance(), running) << "mixer parameters change the running node";
    EXPECT_TRUE(TakeErrors().empty());
}

// An unreadable mixer input is neither stored nor passed on, and nothing throws.
TEST_F(Splits, AMixerKeyWithoutAnInputIsIgnored) {
    Load(FourEmpty());
    // Each key fails in its own way: no digits, an input beyond the mixer's four, a negative
    // input, nothing after the underscore, a number too large for 64 bits, and two signs in a row.
    for (const char* key : {"level_x", "pan_7", "delay_-1", "mute_", "level_99999999999999999999", "level_+-1"}) {
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "mix"}, {"paramKey", key}, {"value", 3}});
        EXPECT_EQ(EditedNode("mix")->params.count(key), 0u) << key;
        // The engine's copy of the graph is searched as well, because a key refused in the edited
        // graph could still have been passed on to the running one.
        const GraphNode* running = nullptr;
        for (const GraphNode& n : EngineGraph()->nodes)
            if (n.id == "mix") running = &n;
        ASSERT_NE(running, nullptr);
        EXPECT_EQ(running->params.count(key), 0u) << key << " reached the running node's definition";
    }
    // One log line for each of the six keys. The count is checked again at the end to show that
    // the two valid keys added none.
    EXPECT_EQ(LogLinesContaining("Ignored the mixer parameter").size(), 6u);
    EXPECT_TRUE(LogLinesContaining("Dropped UI message").empty());
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "mix"}, {"paramKey", "level_3"}, {"value", -12}});
    EXPECT_EQ(EditedNode("mix")->params.at("level_3"), -12.0);
    // Read as the mixer reads it: blanks and a sign before the number, anything after it.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "mix"}, {"paramKey", "level_ +2dB"}, {"value", -6}});
    // The key is stored exactly as it was sent, not rewritten to "level_2", even though it reads
    // as input 2.
    EXPECT_EQ(EditedNode("mix")->params.at("level_ +2dB"), -6.0);
    EXPECT_EQ(LogLinesContaining("Ignored the mixer parameter").size(), 6u);
    EXPECT_TRUE(TakeErrors().empty());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
