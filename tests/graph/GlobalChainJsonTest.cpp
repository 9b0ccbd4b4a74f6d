/*
 * Checks how a global chain record is written to JSON and read back, in full, as the settings
 * subset and from incomplete or faulty input. Values missing for a fresh record become zero gains,
 * false flags and the default chains, while a flag of the wrong kind or an unusable number makes
 * the reader throw without changing the record. A parameterised table covers ReadInputChannelMode,
 * which instead skips values of the wrong kind and clamps whole numbers that are out of range.
 */
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "engine/graph/DefaultChains.h"
#include "engine/graph/SignalGraphJson.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The set ignores member order, and comparing it whole catches a missing key as well as an extra
// one.
std::set<std::string> Keys(const json& j) {
    std::set<std::string> out;
    for (const auto& [k, v] : j.items())
        out.insert(k);
    return out;
}

// One node is enough to keep the reader from putting a default chain in the graph's place, and the
// id tells the pre chain from the post chain.
SignalGraph TinyGraph(const char* id) {
    SignalGraph g;
    GraphNode n;
    n.id = id;
    n.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    g.nodes = {n};
    return g;
}

TEST(GlobalChainJson, EmptyObjectGivesZeroGainsFalseFlagsAndDefaultChains) {
    const GlobalSignalChain c = GlobalSignalChainFromJson(json::object());
    EXPECT_EQ(c.inputGain, 0.0);
    EXPECT_EQ(c.outputGain, 0.0);
    EXPECT_FALSE(c.monoMode);
    EXPECT_FALSE(c.dualMono);
    EXPECT_FALSE(c.limiterEnabled);
    EXPECT_EQ(c.inputChannel, 0);
    EXPECT_EQ(c.preChainGraph, BuildDefaultPreChainGraph());
    EXPECT_EQ(c.postChainGraph, BuildDefaultPostChainGraph());
}

TEST(GlobalChainJson, EmptyGraphsInTheDocumentAlsoBecomeDefaults) {
    const GlobalSignalChain c = GlobalSignalChainFromJson(
        json::parse(R"({"preChainGraph":{"nodes":[],"edges":[]},"postChainGraph":{"nodes":[]}})"));
    EXPECT_EQ(c.preChainGraph, BuildDefaultPreChainGraph());
    EXPECT_EQ(c.postChainGraph, BuildDefaultPostChainGraph());
}

TEST(GlobalChainJson, FullObjectRoundTripsAndHasAllEightKeys) {
    GlobalSignalChain c;
    c.preChainGraph = TinyGraph("pre");
    c.postChainGraph = TinyGraph("post");
    c.inputGain = -4.5;
    c.monoMode = true;
    c.inputChannel = 2;
    c.dualMono = true;
    c.outputGain = 3.0;
    c.limiterEnabled = true;
    const json j = GlobalSignalChainToJson(c);
    EXPECT_EQ(Keys(j), (std::set<std::string>{"inputGain", "monoMode", "inputChannel", "dualMono", "outputGain",
                                              "limiterEnabled", "preChainGraph", "postChainGraph"}));
    EXPECT_EQ(GlobalSignalChainFromJson(json::parse(j.dump())), c);
}

TEST(GlobalChainJson, SettingsSubsetHasGainsAndGraphsOnly) {
    GlobalSignalChain c = MakeDefaultGlobalSignalChain();
    c.monoMode = true;
    c.inputGain = 1.5;
    const json j = GlobalChainSettingsToJson(c);
    EXPECT_EQ(Keys(j), (std::set<std::string>{"inputGain", "outputGain", "preChainGraph", "postChainGraph"}));
    const GlobalSignalChain back = GlobalSignalChainFromJson(j);
    EXPECT_EQ(back.inputGain, 1.5);
    // The subset leaves monoMode out, so the true set above is lost and the reader's false
    // applies.
    EXPECT_FALSE(back.monoMode);
}

TEST(GlobalChainJson, GraphsNotGivenKeepTheRecordsValue) {
    GlobalSignalChain c;
    c.preChainGraph = TinyGraph("kept");
    // A graph that is not an object counts as not given, so 5 leaves the node "kept" in place. A
    // record graph that is empty at that point still becomes the default chain.
    ReadGlobalChainJson(json::parse(R"({"preChainGraph":5,"outputGain":2})"), c);
    EXPECT_EQ(c.preChainGraph, TinyGraph("kept"));
    EXPECT_EQ(c.outputGain, 2.0);
    EXPECT_EQ(c.postChainGraph, BuildDefaultPostChainGraph()); // was empty
}

TEST(GlobalChainJson, BadMemberThrowsAndLeavesTheRecordUntouched) {
    GlobalSignalChain c;
    c.preChainGraph = TinyGraph("kept");
    c.inputGain = 7.0;
    const GlobalSignalChain before = c;
    // The gain of 1 is valid on its own, yet the record must still hold 7.0 after the bad flag: no
    // member may be stored until all have been read.
    EXPECT_THROW(ReadGlobalChainJson(json::parse(R"({"inputGain":1,"monoMode":"yes"})"), c), json::type_error);
    EXPECT_EQ(c, before);
    EXPECT_THROW(ReadGlobalChainJson(json::parse(R"({"inputChannel":1e12})"), c), json::out_of_range);
    // Built in code, since JSON text has no literal for infinity.
    EXPECT_THROW(ReadGlobalChainJson(json{{"outputGain", std::numeric_limits<double>::infinity()}}, c),
                 json::out_of_range);
    EXPECT_EQ(c, before);
}

TEST(GlobalChainJson, ABooleanReadAsANumberGivesZeroOrOne) {
    GlobalSignalChain c;
    ReadGlobalChainJson(json::parse(R"({"inputGain":true,"outputGain":false,"inputChannel":true})"), c);
    EXPECT_EQ(c.inputGain, 1.0);
    EXPECT_EQ(c.outputGain, 0.0);
    EXPECT_EQ(c.inputChannel, 1);
    const GraphEdge e = ReadSignalEdgeJson(json::parse(R"({"from":"a","to":"b","toPort":true,"gain":false})"));
    EXPECT_EQ(e.toPort, 1);
    EXPECT_EQ(e.gain, 0.0);
    // The other way round stays a fault: a number is no switch.
    EXPECT_THROW(ReadGlobalChainJson(json::parse(R"({"limiterEnabled":1})"), c), json::type_error);
}

// The expected braces list monoMode, inputChannel and dualMono in that order. The channel is
// stored under the settings key inputChannel.mono, not under the member's name.
struct InputModeCase {
    const char* name;
    json settings;
    InputChannelMode expected;
};

// googletest finds this through the type's namespace and then prints the row name in failure
// messages.
void PrintTo(const InputModeCase& c, std::ostream* os) { *os << c.name; }

class InputChannelModeRead : public ::testing::TestWithParam<InputModeCase> {};

TEST_P(InputChannelModeRead, TakesOnlyValuesOfTheirKind) {
    const InputModeCase& c = GetParam();
    const InputChannelMode mode = ReadInputChannelMode(c.settings);
    EXPECT_EQ(mode.monoMode, c.expected.monoMode);
    EXPECT_EQ(mode.inputChannel, c.expected.inputChannel);
    EXPECT_EQ(mode.dualMono, c.expected.dualMono);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InputChannelModeRead,
    ::testing::Values(
        InputModeCase{"NotAnObject", json::array({1, 2}), {true, 0, false}},
        InputModeCase{"Empty", json::object(), {true, 0, false}},
        InputModeCase{"AllSet",
                      {{"inputChannel.monoMode", false}, {"inputChannel.mono", 1}, {"inputChannel.dualMono", true}},
                      {false, 1, true}},
        InputModeCase{"WholeFloatIsIgnored", {{"inputChannel.mono", 1.0}}, {true, 0, false}},
        InputModeCase{"FractionIsIgnoredNotRounded", {{"inputChannel.mono", 1.6}}, {true, 0, false}},
        InputModeCase{"FractionAboveRangeIsIgnored", {{"inputChannel.mono", 2.7}}, {true, 0, false}},
        InputModeCase{"AboveRangeClamps", {{"inputChannel.mono", 5}}, {true, 2, false}},
        InputModeCase{"HugeUnsignedClamps", {{"inputChannel.mono", 18446744073709551615ull}}, {true, 2, false}},
        InputModeCase{"BelowRangeClamps", {{"inputChannel.mono", -1}}, {true, 0, false}},
        InputModeCase{"TextChannelIsIgnored", {{"inputChannel.mono", "1"}}, {true, 0, false}},
        InputModeCase{"BooleanChannelIsIgnored", {{"inputChannel.mono", true}}, {true, 0, false}},
        InputModeCase{"NumberSwitchesAreIgnored",
                      {{"inputChannel.monoMode", 0}, {"inputChannel.dualMono", 1}},
                      {true, 0, false}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
