// Node edits through the page's road: the document, the running node and the replies
// after each request of the table; then the live edits heard on a sine, the composite
// edit mode, the coalesced state message and the capture of a node's state.

#include <gtest/gtest.h>

#include "controller/graph/NodeEditRequests.h"
#include "engine/graph/SignalGraphJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Stands in for a node that keeps a state of its own (as a hosted plug-in does): it
// answers "pluginStateBase64" with the last value given to it, else its starting state.
class StatefulTestEffect final : public EffectProcessor {
public:
    // Serves as both the registry key and the node type in the test graphs, so the two cannot
    // drift apart.
    static constexpr const char* kType = "test_stateful_node";
    void Prepare(double, int) override {}
    void Reset() override {}
    // Copies each channel unless a pointer is null or input and output are the same buffer, in
    // which case the samples are already in place. A null input leaves the output untouched.
    void Process(const float* const* in, float* const* out, int n) override {
        for (int c = 0; c < 2; ++c)
            if (in[c] != nullptr && out[c] != nullptr && in[c] != out[c]) std::copy(in[c], in[c] + n, out[c]);
    }
    void SetParameter(const std::string&, double) override {}
    // Keys other than "pluginStateBase64" are dropped, so a capture returns the state whatever
    // else was configured.
    void SetConfig(const std::string& key, const std::string& value) override {
        if (key == "pluginStateBase64") state_ = value;
    }
    std::string GetConfig(const std::string& key) const override {
        return key == "pluginStateBase64" ? state_ : std::string();
    }
    double GetParameter(const std::string&) const override { return 0.0; }
    std::string GetTypeId() const override { return kType; }
    std::string GetGroup() const override { return "utility"; }

private:
    // Twelve characters long; the capture test expects that number as valueLength and stateLength.
    std::string state_ = "U1RBVEUtT0Y=";
};

// More than one test calls this. The static initialiser runs its lambda on the first call in the
// process, so the type is registered once.
void RegisterStatefulTestEffect() {
    static const bool once = [] {
        EffectTypeDescriptor d;
        d.uuid = StatefulTestEffect::kType;
        d.name = "Stateful";
        d.category = "utility";
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<StatefulTestEffect>(); });
        return true;
    }();
    (void)once;
}

json In() { return NodeJson("__input__", "input"); }
json Out() { return NodeJson("__output__", "output"); }

// Scene 1: input -> a (gain, mono) -> b (gain) -> output; scene 2 lacks b.
json TwoScenes() {
    // Both scenes get a copy of this same node a, which lets a test see whether an edit reaches
    // the second scene too.
    json a = NodeJson("a", kGainTypeKey, {{"gainDb", 0.0}});
    a["channelMode"] = "mono";
    json b = NodeJson("b", kGainTypeKey, {{"gainDb", 0.0}});
    json one = {{"nodes", {In(), a, b, Out()}},
                {"edges", {EdgeJson("__input__", "a"), EdgeJson("a", "b"), EdgeJson("b", "__output__")}}};
    json two = {{"nodes", {In(), a, Out()}}, {"edges", {EdgeJson("__input__", "a"), EdgeJson("a", "__output__")}}};
    return json::array({{{"id", "scene-1"}, {"title", "Verse"}, {"graph", one}},
                        {{"id", "scene-2"}, {"title", "Chorus"}, {"graph", two}}});
}

// Whether the edit kept the live preset instance or replaced it; judged by comparing the instance
// pointer before and after.
enum class Engine { Same, Rebuilt };

// One request against TwoScenes and what it must leave behind. The reply lists hold message types
// in order and are compared exactly, so an empty list means that nothing may be sent at that
// point.
struct NodeEditCase {
    std::string name;
    json request;
    std::string nodeId;
    json documentNode; // GraphNodeToJson of the edited node afterwards
    json engineNode;   // the running node's definition afterwards; null: as the document
    // Sent while the request is being handled.
    Strings repliesNow;
    // Held back until the next OnEditorTick.
    Strings repliesOnTick;
    Engine engine;
};

// Lets GoogleTest print the case name instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const NodeEditCase& c) { return os << c.name; }

// The JSON expected for a gain node. update() replaces top-level keys whole, so an extra that
// contains "params" must repeat gainDb if it is to stay, as the "extra" parameter case does.
json GainNode(const std::string& id, json extra = json::object()) {
    json node = {{"id", id}, {"type", kGainTypeKey}, {"params", {{"gainDb", 0.0}}}};
    node.update(extra);
    return node;
}

// Longer than the 128 bytes a title may keep, so the rename case has something to cut.
const std::string kTitle200(200, 't');

// Read each row as request, edited node, document, engine, replies now, replies on tick, instance.
// Renames expect the running node without the title, because a title lives in the document alone.
// Clearing an already empty title dirties nothing but still sends a state. In the whole-character
// case the two-byte character would occupy bytes 128 and 129, so it is dropped entirely and 127
// bytes remain.
std::vector<NodeEditCase> Cases() {
    // Node a as TwoScenes defines it, for the row where the request repeats the mode already set.
    const json aMono = GainNode("a", {{"channelMode", "mono"}});
    return {
        {"ChannelModeStereoClearsTheModeAndRebuilds",
         {{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "a"}, {"channelMode", "stereo"}}, "a", GainNode("a"),
         nullptr, {"state"}, {"presetDirtyChanged"}, Engine::Rebuilt},
        {"ChannelModeNumberClearsTheMode",
         {{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "a"}, {"channelMode", 5}}, "a", GainNode("a"), nullptr,
         {"state"}, {"presetDirtyChanged"}, Engine::Rebuilt},
        {"ChannelModeUnchangedDoesNothing",
         {{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "a"}, {"channelMode", "mono"}}, "a", aMono, nullptr, {},
         {}, Engine::Same},
        {"ChannelModeLeftIsTaken",
         {{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "b"}, {"channelMode", "monoLeft"}}, "b",
         GainNode("b", {{"channelMode", "monoLeft"}}), nullptr, {"state"}, {"presetDirtyChanged"}, Engine::Rebuilt},
        {"ParameterWithoutValueOrPresetGoesLiveAsZero",
         {{"type", "updateSignalPathNodeParam"}, {"nodeId", "b"}, {"paramKey", "extra"}}, "b",
         GainNode("b", {{"params", {{"extra", 0.0}, {"gainDb", 0.0}}}}), nullptr, {}, {"presetDirtyChanged"}, Engine::Same},
        {"ParameterWithAnEmptyPresetIdGoesToTheActivePreset",
         {{"type", "updateSignalPathNodeParam"}, {"nodeId", "b"}, {"paramKey", "gainDb"}, {"value", -9},
          {"presetId", ""}},
         "b", GainNode("b", {{"params", {{"gainDb", -9.0}}}}), nullptr, {}, {"presetDirtyChanged"}, Engine::Same},
        {"ParameterForAnotherPresetChangesOnlyTheDocument",
         {{"type", "updateSignalPathNodeParam"}, {"nodeId", "b"}, {"paramKey", "gainDb"}, {"value", -9},
          {"presetId", "elsewhere"}},
         "b", GainNode("b", {{"params", {{"gainDb", -9.0}}}}), GainNode("b"), {}, {"presetDirtyChanged"}, Engine::Same},
        {"BypassedWinsOverEnabled",
         {{"type", "updateSignalPathNodeBypass"}, {"nodeId", "b"}, {"enabled", true}, {"bypassed", true}}, "b",
         GainNode("b", {{"enabled", false}}), nullptr, {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"BypassWithAnEmptyPresetIdReachesTheEngine",
         {{"type", "updateSignalPathNodeBypass"}, {"nodeId", "b"}, {"enabled", false}, {"presetId", ""}}, "b",
         GainNode("b", {{"enabled", false}}), nullptr, {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"RenameTrimsAndCutsAt128Bytes",
         {{"type", "renameSignalPathNode"}, {"nodeId", "b"}, {"title", " \t" + kTitle200 + "\r\n"}}, "b",
         GainNode("b", {{"title", std::string(128, 't')}}), GainNode("b"), {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"RenameKeepsAWholeCharacterAtTheCut",
         {{"type", "renameSignalPathNode"}, {"nodeId", "b"}, {"title", std::string(127, 'x') + "\xC3\xA9" + "yy"}},
         "b", GainNode("b", {{"title", std::string(127, 'x')}}), GainNode("b"), {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"RenameOfBlanksClearsTheTitle",
         {{"type", "renameSignalPathNode"}, {"nodeId", "b"}, {"title", "  \t"}}, "b", GainNode("b"), GainNode("b"),
         {}, {"state"}, Engine::Same},
        {"ConfigIsStoredAndGoesLiveWithoutAReply",
         {{"type", "updateSignalPathNodeConfig"}, {"nodeId", "b"}, {"configKey", "mode"}, {"value", "x"}}, "b",
         GainNode("b", {{"config", {{"mode", "x"}}}}), nullptr, {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"ConfigKeyWinsOverConfigKeyAndAnEmptyPresetIdIsTheActivePreset",
         {{"type", "updateSignalPathNodeConfig"}, {"nodeId", "b"}, {"configKey", "ignored"}, {"key", "mode"},
          {"value", "y"}, {"presetId", ""}},
         "b", GainNode("b", {{"config", {{"mode", "y"}}}}), nullptr, {}, {"presetDirtyChanged", "state"}, Engine::Same},
        {"ConfigNotPersistedGoesLiveOnly",
         {{"type", "updateSignalPathNodeConfig"}, {"nodeId", "b"}, {"key", "mode"}, {"value", "z"},
          {"persist", false}},
         "b", GainNode("b"), GainNode("b", {{"config", {{"mode", "z"}}}}), {}, {}, Engine::Same},
        {"EditOfAMissingNodeDoesNothing",
         {{"type", "updateSignalPathNodeBypass"}, {"nodeId", "zz"}, {"enabled", false}}, "b", GainNode("b"), nullptr,
         {}, {}, Engine::Same},
    };
}

class NodeEditRequest : public GraphEditFixture, public ::testing::WithParamInterface<NodeEditCase> {};

// Returns the first node with the id, or null. The pointer refers into the graph passed in, so it
// is good only while that graph and its node list stay unchanged.
const GraphNode* FindIn(const SignalGraph& graph, const std::string& id) {
    for (const GraphNode& n : graph.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

TEST_P(NodeEditRequest, ChangesTheDocumentTheRunningNodeAndRepliesAsTheTableSays) {
    const NodeEditCase& c = GetParam();
    Load(nullptr, TwoScenes());
    // Taken before the request, since a rebuild shows as a different pointer.
    PresetInstance* before = LiveInstance();
    Send(c.request);
    // The messages are drained twice, before and after the tick, to tell immediate replies from
    // deferred ones.
    EXPECT_EQ(TypesOf(host.TakeSent()), c.repliesNow);
    controller->OnEditorTick();
    EXPECT_EQ(TypesOf(host.TakeSent()), c.repliesOnTick);
    // An exact reply list alone would not tell a request that does nothing from one that was
    // dropped, so the log is checked as well.
    EXPECT_TRUE(LogLinesContaining("Dropped UI message").empty());

    const GraphNode* node = EditedNode(c.nodeId);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(GraphNodeToJson(*node), c.documentNode);
    EXPECT_EQ(GraphNodeToJson(*FindIn(controller->WorkingCopy()->graph, c.nodeId)), c.documentNode)
        << "committed into the working copy's graph";
    // Channel mode changes need a new instance; parameter, bypass, title and config edits in the
    // table must leave the old one running.
    if (c.engine == Engine::Same)
        EXPECT_EQ(LiveInstance(), before);
    else
        EXPECT_NE(LiveInstance(), before);
    const GraphNode* running = FindIn(*EngineGraph(), c.nodeId);
    ASSERT_NE(running, nullptr);
    json engineNode = GraphNodeToJson(*running);
    // The expected JSON has neither key, so they are removed from the running node's definition
    // before comparing. Erasing an absent key does nothing.
    engineNode.erase("category");
    engineNode.erase("label");
    EXPECT_EQ(engineNode, c.engineNode.is_null() ? c.documentNode : c.engineNode);
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// a new row's name must follow that.
INSTANTIATE_TEST_SUITE_P(Table, NodeEditRequest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

class NodeEdits : public GraphEditFixture {};

// Channel mode and title are the same in every scene that has the node; the others are
// skipped without a word.
TEST_F(NodeEdits, ChannelModeAndTitleReachEverySceneThatHasTheNode) {
    Load(nullptr, TwoScenes());
    // Node a exists in both scenes, node b only in the first; the three requests cover both
    // situations.
    Send({{"type", "setSignalPathNodeChannelMode"}, {"nodeId", "a"}, {"channelMode", "monoRight"}});
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "b"}, {"title", "Boost"}});
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "a"}, {"title", "Front"}});
    for (const PresetScene& scene : controller->WorkingCopy()->scenes) {
        const GraphNode* a = FindIn(scene.graph, "a");
        ASSERT_NE(a, nullptr) << scene.id;
        EXPECT_EQ(a->channelMode, "monoRight") << scene.id;
        EXPECT_EQ(a->title, "Front") << scene.id;
    }
    EXPECT_EQ(FindIn(controller->WorkingCopy()->scenes[0].graph, "b")->title, "Boost");
    EXPECT_EQ(FindIn(controller->WorkingCopy()->scenes[1].graph, "b"), nullptr);
    // Scene 2 lacking node b must not be reported as an error either.
    EXPECT_TRUE(TakeErrors().empty());
}

// Several bypass changes between two editor ticks produce one state message; a rename
// marks the host state dirty.
TEST_F(NodeEdits, EditsBetweenTwoTicksShareOneStateMessage) {
    Load(GainChain({{"a", 0.0}, {"b", 0.0}}));
    // The requests alternate b, a, b, a, b with enabled true, false, false, true, false, so both
    // nodes change state more than once before the tick.
    for (int i = 0; i < 5; ++i)
        Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", i % 2 ? "a" : "b"}, {"enabled", i % 3 == 0}});
    // Read after the bypass loop, so the rise below belongs to the rename.
    const int dirtyBefore = host.stateChangedCount.load();
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "a"}, {"title", "A"}});
    EXPECT_GT(host.stateChangedCount.load(), dirtyBefore);
    // Neither the bypasses nor the rename may send anything before the tick.
    EXPECT_TRUE(host.TakeSent().empty());
    controller->OnEditorTick();
    Strings state;
    // The tick may send other types too, such as presetDirtyChanged; just the state messages are
    // counted.
    for (const std::string& text : host.TakeSent())
        if (TypeOf(text) == "state") state.push_back(text);
    ASSERT_EQ(state.size(), 1u);
    const json preset = json::parse(state[0])["preset"];
    EXPECT_FALSE(state[0].find("\"appSettings\"") != std::string::npos) << "the short form";
    // Node 0 is the input, so "a" is node 1. The title shows that the one state message was built
    // after the last edit.
    EXPECT_EQ(preset["scenes"][0]["graph"]["nodes"][1]["title"], "A");
    // The first tick has used up the pending state, so a second one without edits must not send it
    // again.
    controller->OnEditorTick();
    for (const std::string& text : host.TakeSent()) EXPECT_NE(TypeOf(text), "state");
}

// Parameter and bypass changes go live on the running instance: the sound follows within
// the gain's 10 ms ramp, with no rebuild.
TEST_F(NodeEdits, ParameterAndBypassChangesAreHeardWithoutARebuild) {
    Load(GainChain({{"a", 0.0}}));
    constexpr float kAmp = 0.25f;
    // The level at 0 dB is the reference. Later checks use ratios to it, so fixed gains elsewhere
    // in the path cancel out.
    const double unity = Rms(Play(4, kAmp));
    PresetInstance* running = LiveInstance();
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "gainDb"}, {"value", -12}});
    // Lets the ramp finish; its output is thrown away so that the measurement covers the settled
    // level.
    Play(2, kAmp);
    // A ratio of about 0.251 gives -12 dB.
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unity), -12.0, 0.05);
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "a"}, {"bypassed", true}});
    Play(4, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unity), 0.0, 0.05) << "a bypassed gain passes the sine through";
    // Un-bypassing must bring back the -12 dB set earlier, so the parameter has to survive the
    // bypass.
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "a"}, {"bypassed", false}, {"presetId", ""}});
    Play(4, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unity), -12.0, 0.05);
    // The same instance and no fading one: the changes were applied in place rather than by a
    // cross-fade to a new instance.
    EXPECT_EQ(LiveInstance(), running);
    EXPECT_EQ(controller->Mixer().instanceList.CountFading(), 0u);
}

// In composite edit mode edits land in the composite's inner graph. The running preset
// has a node of the same id; it is not touched, neither heard nor stored.
TEST_F(NodeEdits, CompositeEditModeEditsNeverReachAnUnrelatedNodeOfTheSameId) {
    Load(GainChain({{"a", 0.0}}));
    constexpr float kAmp = 0.25f;
    const double unity = Rms(Play(4, kAmp));
    CompositeEffectDefinition definition;
    definition.id = "c1";
    definition.name = "Composite";
    // The inner graph deliberately reuses the id "a" of the running preset, so an edit sent to the
    // wrong graph would find a node there.
    definition.innerGraph = ReadSignalGraphJson(GainChain({{"a", 0.0}}));
    controller->BeginCompositeEdit(definition);
    EXPECT_EQ(TypesOf(host.TakeSent()), Strings{"compositeEditState"});
    // Snapshot of the preset's document, compared as text after the four edits.
    const std::string before = controller->WorkingCopyJson();

    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "gainDb"}, {"value", -12}});
    Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "a"}, {"bypassed", true}});
    Send({{"type", "renameSignalPathNode"}, {"nodeId", "a"}, {"title", "Inner"}});
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "a"}, {"key", "k"}, {"value", "v"}});
    // Four edits give three compositeEditState messages, and no preset reply is mixed in.
    EXPECT_EQ(TypesOf(host.TakeSent()), (Strings{"compositeEditState", "compositeEditState", "compositeEditState"}));
    // While composite edit mode is on, EditedNode looks in the inner graph, not in the preset.
    const GraphNode* inner = EditedNode("a");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->params.at("gainDb"), -12.0);
    EXPECT_FALSE(inner->enabled);
    EXPECT_EQ(inner->title, "Inner");
    EXPECT_EQ(inner->config.at("k"), "v");

    Play(4, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unity), 0.0, 0.05) << "the running preset's node a kept its gain";
    // The sound does not settle it alone: if both the -12 dB and the bypass had reached this node
    // it would pass the sine at 0 dB as well. Its enabled flag and gain are therefore read
    // directly.
    const GraphNode* running = FindIn(*EngineGraph(), "a");
    EXPECT_TRUE(running->enabled);
    EXPECT_EQ(running->params.at("gainDb"), 0.0);
    EXPECT_EQ(running->config.count("k"), 0u);
    EXPECT_EQ(controller->WorkingCopyJson(), before);

    controller->EndCompositeEdit();
    // The same request form as during composite editing now has to reach the preset's own node a.
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "gainDb"}, {"value", -6}});
    Play(2, kAmp);
    EXPECT_NEAR(Db(Rms(Play(4, kAmp)) / unity), -6.0, 0.05) << "after composite edit mode the preset is edited again";
}

TEST_F(NodeEdits, CompositeEditStateCarriesTheInnerGraph) {
    Load(GainChain({{"a", 0.0}}));
    CompositeEffectDefinition definition;
    definition.id = "c1";
    definition.name = "Composite";
    definition.tags = {"t"};
    definition.innerGraph = ReadSignalGraphJson(GainChain({{"a", -3.0}}));
    // Node 1 is "a". It gets one resource with most fields left empty, to show how those are
    // written: empty strings, and null for the missing parameter value.
    definition.innerGraph.nodes[1].resources.push_back(ResourceRef{"ir", "r", {}, {}, {}, std::nullopt, {}, {}});
    controller->BeginCompositeEdit(definition);
    const Strings sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    const json state = json::parse(sent[0]);
    EXPECT_EQ(state["compositeId"], "c1");
    EXPECT_EQ(state["tags"], json::array({"t"}));
    // The text comparison is stable because nlohmann::json keeps object keys sorted. The page's
    // form differs from the document's: it has "bypassed" in place of "enabled", and
    // "displayName".
    EXPECT_EQ(state["graph"]["nodes"][1].dump(),
              R"({"bypassed":false,"category":"","config":{},"displayName":"","id":"a","params":{"gainDb":-3.0},)"
              R"("resources":[{"embeddedId":"","filePath":"","parameterId":"","parameterValue":null,"resourceId":"r",)"
              R"("resourceType":"ir"}],"type":")" +
                  std::string(kGainTypeKey) + R"("})");
    EXPECT_EQ(state["graph"]["edges"][0].dump(), R"({"from":"__input__","fromPort":0,"gain":1.0,"to":"a","toPort":0})");
    // The input node carries no resources key at all, whereas "a" above lists its own.
    EXPECT_FALSE(state["graph"]["nodes"][0].contains("resources"));
}

// A capture asks the running node for its state; the reply carries its length only.
TEST_F(NodeEdits, CaptureTakesTheRunningNodesStateAndRepliesWithItsLength) {
    RegisterStatefulTestEffect();
    json graph = GainChain({{"a", 0.0}});
    // Inserted at index 1, between the input and a. The edges are then replaced as a whole,
    // because the old list would leave p unconnected.
    graph["nodes"].insert(graph["nodes"].begin() + 1, NodeJson("p", StatefulTestEffect::kType));
    graph["edges"] = {EdgeJson("__input__", "p"), EdgeJson("p", "a"), EdgeJson("a", "__output__")};
    Load(graph);

    // The special value turns this config update into a capture. The key sent along does not
    // matter: the reply and the document both use "pluginStateBase64".
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "p"}, {"key", "anything"},
          {"value", "__capture_plugin_state__"}});
    Strings sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The request named neither preset nor persist; the reply shows the active preset "edit" and
    // persist true as what was assumed.
    EXPECT_EQ(sent[0], R"({"captured":true,"dirty":true,"key":"pluginStateBase64","nodeId":"p","persist":true,)"
                       R"("presetId":"edit","type":"signalPathNodeConfigUpdated","valueLength":12})");
    // The document receives the full state, although the reply gives just its length.
    EXPECT_EQ(EditedNode("p")->config.at("pluginStateBase64"), "U1RBVEUtT0Y=");
    const std::string hash = HashToHexId("U1RBVEUtT0Y=");
    // The log also identifies the state by length and hash instead of quoting it.
    EXPECT_EQ(LogLinesContaining("Hosted plugin capture"),
              (Strings{"Hosted plugin capture requested presetId=edit, nodeId=p",
                       "Hosted plugin capture succeeded presetId=edit, nodeId=p, stateLength=12, stateHash=" + hash}));

    ClearSessionLog();
    // The "capture" flag is the second way to ask. With persist false the state is still read from
    // the node, but the reply says the preset was not dirtied.
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "p"}, {"key", "k"}, {"capture", true},
          {"persist", false}, {"presetId", "edit"}});
    sent = host.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("dirty":false)"), std::string::npos);
    EXPECT_NE(sent[0].find(R"("persist":false)"), std::string::npos);

    // Removes the lines of the earlier captures, so the log check below concerns node a.
    ClearSessionLog();
    // Node a is a plain gain and has no state to give, so an empty answer is treated as a failed
    // capture and reported.
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "a"}, {"key", "k"}, {"capture", true}});
    EXPECT_EQ(TakeErrors(), Strings{"Plugin state capture failed: No hosted plugin state was available for node a"});
    EXPECT_EQ(LogLinesContaining("Hosted plugin capture failed"),
              Strings{"Hosted plugin capture failed presetId=edit, nodeId=a: empty runtime state"});
    EXPECT_EQ(EditedNode("a")->config.count("pluginStateBase64"), 0u) << "nothing stored";
}

// A node of another preset in the mixer: captured there, but the edited graph has no such
// node, so a persisting capture ends without a reply.
TEST_F(NodeEdits, PersistingCaptureOfANodeTheEditedGraphLacksSendsNothing) {
    RegisterStatefulTestEffect();
    Load(GainChain({{"a", 0.0}}));
    json other = {{"id", "other"}, {"name", "Other"},
                  {"graph", {{"nodes", {In(), NodeJson("z", StatefulTestEffect::kType), Out()}},
                             {"edges", {EdgeJson("__input__", "z"), EdgeJson("z", "__output__")}}}}};
    // Puts "other" into the mixer next to the preset being edited, which stays the target of
    // document edits. Its replies are drained before the capture is sent.
    Send({{"type", "addActivePreset"}, {"preset", other}});
    host.TakeSent();
    Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "z"}, {"key", "k"}, {"capture", true},
          {"presetId", "other"}});
    EXPECT_TRUE(host.TakeSent().empty());
    // The success line proves that the running node was reached; the silence above therefore comes
    // from the storing step.
    EXPECT_EQ(LogLinesContaining("Hosted plugin capture succeeded").size(), 1u);
}

// "__input__" -> a graphic EQ "geq" with these values -> "__output__".
json GraphicEqChain(json params) {
    return {{"nodes", {In(), NodeJson("geq", "eq_graphic", std::move(params)), Out()}},
            {"edges", {EdgeJson("__input__", "geq"), EdgeJson("geq", "__output__")}}};
}

// The graphic EQ's "Profile" is a choice of its band layouts: choosing one stores the whole
// layout in the document and the running node, not just its number.
TEST_F(NodeEdits, ChoosingAGraphicEqProfileAppliesItsBandLayout) {
    // The expected columns sample one layout: its band count, one frequency, one Q and whether the
    // tenth band is on. In the last row 0.8 rounds to 1, so it expects the same values as
    // "Bass10".
    struct Case {
        const char* name;
        double choice;
        double bandCount;
        double band1Freq;
        double band6Q;
        double band10Enabled;
    } const cases[] = {
        {"Bass10", 1, 10, 45, 1.2, 1},
        {"Guitar5", 2, 5, 80, 1, 0},
        {"General10", 5, 10, 31.25, 1.4142135623730951, 1},
        {"ChoiceBetweenStepsRounds", 0.8, 10, 45, 1.2, 1},
    };
    for (const Case& c : cases) {
        // A gain of 6, 500 Hz and 7 bands match none of the expected layouts, so any of them
        // surviving the choice would be noticed. The reload gives each row the same start.
        Load(GraphicEqChain({{"band1Gain", 6.0}, {"band1Freq", 500.0}, {"bandCount", 7.0}}));
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "geq"}, {"paramKey", "preset"}, {"value", c.choice}});
        EXPECT_TRUE(LogLinesContaining("Dropped UI message").empty()) << c.name;
        const GraphNode* edited = EditedNode("geq");
        ASSERT_NE(edited, nullptr) << c.name;
        const GraphNode* running = FindIn(*EngineGraph(), "geq");
        ASSERT_NE(running, nullptr) << c.name;
        // The same values are required in three places: the edited node, the working copy's graph
        // and the definition in the engine.
        for (const GraphNode* node : {edited, FindIn(controller->WorkingCopy()->graph, "geq"), running}) {
            ASSERT_NE(node, nullptr) << c.name;
            const auto& p = node->params;
            EXPECT_EQ(p.at("preset"), std::round(c.choice)) << c.name;
            EXPECT_EQ(p.at("bandCount"), c.bandCount) << c.name;
            EXPECT_EQ(p.at("band1Freq"), c.band1Freq) << c.name;
            EXPECT_EQ(p.at("band1Gain"), 0.0) << c.name << ": a layout is flat";
            EXPECT_EQ(p.at("band6Q"), c.band6Q) << c.name;
            EXPECT_EQ(p.at("band10Enabled"), c.band10Enabled) << c.name;
            // Two values, "preset" and "bandCount", plus ten bands with gain, frequency, Q and
            // enabled: 2 + 10 * 4 = 42. Bands beyond the layout's count are stored too.
            EXPECT_EQ(p.size(), 2u + 40u) << c.name << ": every band's four values";
        }
    }
}

// A preset's EQ node that stores only some values (a file written by hand, an older one):
// the running node plays the default layout for the rest, and the page, which shows the
// catalogue's defaults for them, shows that layout: "General Purpose · 5 Band" with its
// five bands where they play.
TEST_F(NodeEdits, AGraphicEqNodeStoringSomeValuesPlaysTheDefaultLayoutTheCatalogueShows) {
    Load(GraphicEqChain({{"band3Gain", 4.0}}));
    // The processor itself is asked, because the stored node has just one value and cannot show
    // what the rest play as.
    EffectProcessor* running = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, "geq");
    ASSERT_NE(running, nullptr);
    const std::optional<EffectTypeDescriptor> found = EffectRegistry::Instance().FindDescriptor("eq_graphic");
    ASSERT_TRUE(found.has_value());
    // Points into the local optional, so found has to stay alive as long as d and layout are used.
    const EffectTypeDescriptor* d = &*found;
    const FactoryPreset* layout = nullptr;
    for (const FactoryPreset& p : d->presets)
        if (p.isDefault) layout = &p;
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->id, "general-5");
    for (const EffectParameterDescriptor& p : d->parameters) {
        // at() throws for a missing key, so the default layout must give a value for each
        // catalogue parameter other than band3Gain.
        const double expected = p.key == "band3Gain" ? 4.0 : layout->parameters.at(p.key);
        EXPECT_EQ(running->GetParameter(p.key), expected) << p.key << " as the node plays it";
        // band3Gain is left out because its stored 4.0 is this preset's own value, not the
        // catalogue's default.
        if (p.key != "band3Gain") {
            EXPECT_EQ(p.defaultValue, expected) << p.key << " as the page shows it";
        }
    }
    // The value of "preset" is an index into the labels of the first parameter, so that parameter
    // must remain the profile choice and its label order must match the layouts.
    EXPECT_EQ(d->parameters.front().labels.at(static_cast<std::size_t>(running->GetParameter("preset"))), layout->name);
}

// Choices that are no layout, and the same key on a type without layouts, store the number.
TEST_F(NodeEdits, AProfileNumberThatIsNoLayoutIsStoredAsItIs) {
    // The bounds are tried from both sides, 6 and -1, and then a valid-looking 2 on a node type
    // that has no layouts.
    struct Case {
        const char* name;
        json graph;
        const char* nodeId;
        double value;
    } const cases[] = {
        {"PastTheLastLayout", GraphicEqChain({{"bandCount", 7.0}}), "geq", 6},
        {"BelowTheFirstLayout", GraphicEqChain({{"bandCount", 7.0}}), "geq", -1},
        {"GainNodeHasNoLayouts", GainChain({{"geq", 0.0}}), "geq", 2},
    };
    for (const Case& c : cases) {
        Load(c.graph);
        // A copy, not a reference, since the request changes the node it is read from.
        const auto before = EditedNode(c.nodeId)->params;
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", c.nodeId}, {"paramKey", "preset"}, {"value", c.value}});
        auto expected = before;
        // Nothing but this one key may differ: the EQ rows keep their seven bands, which shows
        // that no layout was applied.
        expected["preset"] = c.value;
        EXPECT_EQ(EditedNode(c.nodeId)->params, expected) << c.name;
        EXPECT_EQ(FindIn(*EngineGraph(), c.nodeId)->params, expected) << c.name;
    }
}

// Heard on the 997 Hz sine: a profile flattens the bands and moves them, so the same
// boost on band 3 lands at 1000 Hz in one layout and at 800 Hz in another.
TEST_F(NodeEdits, AChosenProfileIsHeard) {
    constexpr float kAmp = 0.1f;
    // The bands glide with a 20 ms time constant: ten of them, in blocks.
    constexpr int kSettle = 40;
    // The reference level comes from a 0 dB gain chain; the EQ graph then replaces it.
    Load(GainChain({{"a", 0.0}}));
    const double unity = Rms(Play(8, kAmp));
    Load(GraphicEqChain({{"band3Gain", 12.0}, {"band3Freq", 997.0}}));
    Play(kSettle, kAmp);
    EXPECT_NEAR(Db(Rms(Play(8, kAmp)) / unity), 12.0, 0.3) << "band 3 boosts the sine";
    // Band 3 gets 12 dB in both rows. Centred at 800 Hz it lifts 997 Hz only partly, between 6 and
    // 11.5 dB; centred at 1000 Hz it gives nearly the full 12. The ranges do not overlap, so the
    // level tells which layout is playing.
    struct Case {
        const char* name;
        double choice;
        double boostLowDb;
        double boostHighDb;
    } const cases[] = {{"Guitar5Band3At800Hz", 2, 6.0, 11.5}, {"General5Band3At1000Hz", 4, 11.7, 12.3}};
    // Both rows act on the same loaded graph. Each begins with band 3 boosted, by the load or by
    // the row before, so the flat level after choosing shows that the layout reset it.
    for (const Case& c : cases) {
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "geq"}, {"paramKey", "preset"}, {"value", c.choice}});
        Play(kSettle, kAmp);
        EXPECT_NEAR(Db(Rms(Play(8, kAmp)) / unity), 0.0, 0.1) << c.name << ": the layout is flat";
        // Only the gain is sent; the frequency must be the one the chosen layout has just set.
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "geq"}, {"paramKey", "band3Gain"}, {"value", 12}});
        Play(kSettle, kAmp);
        const double boost = Db(Rms(Play(8, kAmp)) / unity);
        EXPECT_GT(boost, c.boostLowDb) << c.name;
        EXPECT_LT(boost, c.boostHighDb) << c.name;
    }
}

// The limit is 128 bytes, not characters. With 126 letters the three-byte sign would end at byte
// 129, so it is removed whole and 126 bytes remain; with 125 letters it ends exactly at 128 and
// stays, and the "b" after it is cut.
TEST(NodeTitle, CutsWithoutSplittingACharacter) {
    const std::string threeByte = "\xE2\x82\xAC"; // euro sign
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } const cases[] = {
        {"Short", "  Lead\t", "Lead"},
        {"Exactly128", std::string(128, 'a'), std::string(128, 'a')},
        {"ThreeByteCharAcrossTheCut", std::string(126, 'a') + threeByte + "b", std::string(126, 'a')},
        {"ThreeByteCharEndingAtTheCut", std::string(125, 'a') + threeByte + "b", std::string(125, 'a') + threeByte},
        {"OnlyBlanks", "\r\n \t", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(CleanNodeTitle(c.in), c.out) << c.name;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
