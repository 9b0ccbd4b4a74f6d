// A plug-in node's own reports through the page's road: a started controller plays a
// preset with a stand-in for the hosted plug-in node (same type id and interface, no
// plug-in), the stand-in reports its state text and identity through the callback the
// controller gave it, and the preset is checked where it lands: the working copy, the
// other presets' kept documents, the page's messages, the stored preset and the log.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/GraphEdits.h"
#include "controller/presets/PresetDocumentJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"
#include "tests/controller/FakeHostedPluginNode.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Reports what it is told to, answers "pluginStateBase64" with its live text (as a capture
// of the plug-in would) and checks that nobody asks for it under the controller mutex:
// the real node waits for the message thread there, which would then never come.
class FakeHostedPlugin final : public FakeHostedPluginNode {
public:
    static constexpr const char* kKey = "test-hosted-plugin-host";
    // What a node built next has loaded by itself (its identity), as a real node that
    // loads its plug-in while the graph is built.
    static inline std::map<std::string, std::string> nextLoadedIdentity;
    // Set at the end of SetUp and cleared in TearDown. It is static because the registry's factory
    // builds the nodes without arguments, so a test cannot hand the mutex to a node's constructor.
    static inline std::mutex* controllerMutex = nullptr;
    // Counted in GetConfig and checked in TearDown, so each test of the fixture also checks its
    // captures without asking for it.
    static inline int capturesUnderMutex = 0;
    // When set: the audio thread's next block, played from another thread while the node
    // runs the plug-in's own code (its editor, its state); what became of those blocks.
    static inline std::function<bool()> playBlock;
    // The two counters move only while playBlock is set. SetUp does not reset them; the test that
    // reads them zeroes them before each of its cases.
    static inline int blocksPlayed = 0;
    static inline int blocksRefused = 0;

    // The map is read while the node is being constructed, so a test must fill it before Load.
    // Writing config_ directly reports nothing: no callback can have been given to a node whose
    // constructor is still running.
    FakeHostedPlugin() {
        for (const auto& [key, value] : nextLoadedIdentity) config_[key] = value;
    }

    // Opening and closing the editor use the same key with different values, so both play a block
    // here, before the base class stores the value.
    void SetConfig(const std::string& key, const std::string& value) override {
        if (key == "showPluginEditor") PlayBlockMeanwhile();
        FakeHostedPluginNode::SetConfig(key, value);
    }
    // For the state key the answer is liveState even when that is empty; it does not fall back to
    // the stored config. A test that wants the stored text calls FakeHostedPluginNode::GetConfig
    // by its qualified name.
    std::string GetConfig(const std::string& key) const override {
        if (key != "pluginStateBase64") return FakeHostedPluginNode::GetConfig(key);
        // The check comes before the block is played and before the answer, so a capture made
        // under the mutex is counted whatever the audio does.
        CountIfHeld(controllerMutex, capturesUnderMutex);
        PlayBlockMeanwhile();
        return liveState;
    }

    // The plug-in's present state, which tests set directly. Setting it reports nothing, so the
    // controller learns of it through a capture. A newly built node starts with an empty one.
    std::string liveState;

private:
    // Plays one block on a second thread and waits for it, so the block falls entirely inside the
    // plug-in call. playBlock has to return false when it cannot play: if it waited for a lock the
    // calling thread holds, the join would never end.
    static void PlayBlockMeanwhile() {
        if (!playBlock) return;
        bool played = false;
        std::thread audio([&played] { played = playBlock(); });
        audio.join();
        // The conditional picks one of the two counters and the increment applies to that one.
        // Reading played is free of a race because the thread has been joined.
        ++(played ? blocksPlayed : blocksRefused);
    }
};

// SetUp calls this before every test. The initializer of the local static runs once in the
// process, so the type is registered a single time.
void RegisterFakeHostedPlugin() {
    static const bool once = [] {
        EffectTypeDescriptor d;
        d.uuid = FakeHostedPlugin::kKey;
        d.typeIds = {"plugin_host"};
        d.name = "Plugin Host";
        d.category = "utility";
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<FakeHostedPlugin>(); });
        return true;
    }();
    (void)once;
}

// An empty config is left out altogether, so the node has no "config" key instead of an empty
// object.
json PluginNode(const std::string& id, json config = json::object()) {
    json node = NodeJson(id, "plugin_host");
    if (!config.empty()) node["config"] = std::move(config);
    return node;
}

// in -> one plug-in node -> out, as the graph and as the one scene.
json OnePlugin(const std::string& id, json config = json::object()) {
    // The same id names the node and both of its edges. The plug-in stands between input and
    // output.
    return {{"nodes", json::array({NodeJson("__input__", "input"), PluginNode(id, std::move(config)),
                                   NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", id), EdgeJson(id, "__output__")})}};
}

// The two markers keep three cases apart: no such node, a node without the key, and a key with an
// empty value. A test that expects "<absent>" therefore fails if the node itself has vanished.
std::string ConfigOf(const GraphNode* node, const std::string& key) {
    if (node == nullptr) return "<no node>";
    auto it = node->config.find(key);
    return it != node->config.end() ? it->second : "<absent>";
}

class HostedPluginState : public GraphEditFixture {
protected:
    // The type is registered before the base SetUp runs, so the controller finds it from the
    // start. The statics are reset because they outlive a test and would carry values from one
    // into the next.
    void SetUp() override {
        RegisterFakeHostedPlugin();
        FakeHostedPlugin::nextLoadedIdentity.clear();
        FakeHostedPlugin::capturesUnderMutex = 0;
        FakeHostedPlugin::playBlock = nullptr;
        GraphEditFixture::SetUp();
        // Must follow the base SetUp: the controller whose mutex is taken here has to exist first.
        FakeHostedPlugin::controllerMutex = &controller->ControllerMutex();
    }
    void TearDown() override {
        // The pointer leads into this test's controller and would dangle once that is destroyed.
        FakeHostedPlugin::controllerMutex = nullptr;
        // The function may hold references to local variables of the test body, which are gone by
        // now. It has to be dropped before a node can call it again.
        FakeHostedPlugin::playBlock = nullptr;
        EXPECT_EQ(FakeHostedPlugin::capturesUnderMutex, 0) << "a capture was asked for under the controller mutex";
    }

    // The running node of that preset.
    FakeHostedPlugin& Node(const std::string& nodeId, const std::string& presetId = kEditPresetId) {
        // The cast gives null for a missing node and also for a node of another class, so both end
        // in the same failure.
        auto* node = dynamic_cast<FakeHostedPlugin*>(controller->Mixer().FindInstanceNodeProcessor(presetId, nodeId));
        if (node == nullptr) {
            ADD_FAILURE() << "no running plug-in node " << presetId << "/" << nodeId;
            // The caller needs a reference, so a spare node is returned after the failure is
            // recorded. It is static to outlive the call; the test goes on, already failed,
            // without touching a null pointer.
            static FakeHostedPlugin none;
            return none;
        }
        return *node;
    }

    // The node reports; the controller writes it from the message thread's queue.
    Strings Report(const std::string& nodeId, const std::string& key, const std::string& value,
                   const std::string& presetId = kEditPresetId) {
        // Drops what earlier steps sent, so the returned list holds just the messages of this
        // report.
        host.TakeSent();
        Node(nodeId, presetId).Report(key, value);
        // Without this the report would still be waiting in the queue, and the working copy would
        // show the old value.
        host.RunPosted();
        return host.TakeSent();
    }

    // The node in the working copy's top graph and in its active scene.
    std::pair<std::string, std::string> WorkingConfig(const std::string& nodeId, const std::string& key) {
        // The first text comes from the preset's own graph, the second from the active scene's
        // copy. A change has to reach both, which is why tests compare a pair.
        const PresetDocument& preset = *controller->WorkingCopy();
        const PresetScene* scene = preset.FindScene(controller->GetActiveSceneId());
        return {ConfigOf(FindGraphNode(preset.graph, nodeId), key),
                scene != nullptr ? ConfigOf(FindGraphNode(scene->graph, nodeId), key) : "<no scene>"};
    }

    void Save(json extra = json::object()) {
        json message = {{"type", "savePreset"}, {"name", "Edit"}, {"presetId", kEditPresetId}};
        // Keys in extra replace the defaults. With {"presetId": "edit-copy"}, for example, the
        // message asks for that id instead of kEditPresetId, while the name stays "Edit".
        message.update(extra);
        Send(message);
    }
};

using Pair = std::pair<std::string, std::string>;

TEST_F(HostedPluginState, AReportedStateGoesIntoTheWorkingCopyAndIsAnnouncedWithoutMakingThePresetDirty) {
    Load(OnePlugin("p"));
    // Refreshed before the flag is read, here and after the report, so that both readings come
    // from a fresh comparison.
    controller->RefreshPresetDirty();
    ASSERT_FALSE(controller->IsPresetDirty());

    const Strings sent = Report("p", "pluginStateBase64", "QUJDRA==");
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("QUJDRA==", "QUJDRA=="));
    ASSERT_EQ(sent.size(), 1u);
    // The whole message is compared as text, with its keys in alphabetical order as nlohmann::json
    // writes them. It carries the length, 8 for the eight characters reported, and not the state
    // itself. Its "dirty" field is separate from IsPresetDirty, which stays false below.
    EXPECT_EQ(sent[0], R"({"captured":true,"dirty":true,"key":"pluginStateBase64","nodeId":"p","persist":true,)"
                       R"("presetId":"edit","silent":true,"type":"signalPathNodeConfigUpdated","valueLength":8})");
    // The page's copy follows the working copy, and the dirty rule ignores state texts.
    EXPECT_NE(controller->WorkingCopyJson().find("QUJDRA=="), std::string::npos);
    controller->RefreshPresetDirty();
    EXPECT_FALSE(controller->IsPresetDirty());
}

TEST_F(HostedPluginState, AnUnchangedValueSendsNothingAndAnEmptyOneRemovesTheKey) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    // The report repeats the text the preset was loaded with, so there is no change to write or
    // announce.
    EXPECT_EQ(Report("p", "pluginStateBase64", "T0xE"), Strings{});
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("T0xE", "T0xE"));

    const Strings sent = Report("p", "pluginStateBase64", "");
    // The key is gone, not stored with an empty text: ConfigOf would return "" for the latter.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("<absent>", "<absent>"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("valueLength":0)"), std::string::npos) << sent[0];
    // Removed twice is still one change.
    EXPECT_EQ(Report("p", "pluginStateBase64", ""), Strings{});
}

TEST_F(HostedPluginState, IdentityKeysLandInTheConfigAndReachThePageWithTheNextState) {
    Load(OnePlugin("p"));
    const Strings sent = Report("p", "pluginName", "Test Hosted Gain");
    // Unlike a state text, a name is not announced by a message of its own; the page learns of it
    // from the state sent at the tick.
    EXPECT_TRUE(OfType(sent, "signalPathNodeConfigUpdated").empty());
    Report("p", "pluginFormat", "VST3");
    EXPECT_EQ(WorkingConfig("p", "pluginName"), Pair("Test Hosted Gain", "Test Hosted Gain"));
    EXPECT_EQ(WorkingConfig("p", "pluginFormat"), Pair("VST3", "VST3"));

    // No request from the page: the tick sends the state by itself.
    controller->OnEditorTick();
    // TakeSent also returns what the second report may have sent, so the list is filtered by type
    // and its last state is read.
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_FALSE(states.empty());
    const json& scenes = states.back()["preset"]["scenes"];
    ASSERT_FALSE(scenes.empty());
    // Stays empty if the node or its name is missing, and the comparison below then fails.
    std::string shown;
    for (const json& node : scenes[0]["graph"]["nodes"])
        if (node.value("id", "") == "p") shown = node["config"].value("pluginName", "");
    EXPECT_EQ(shown, "Test Hosted Gain");
}

TEST_F(HostedPluginState, AnIdentityLoadedWhileThePresetWasBuiltIsTakenIntoTheConfig) {
    // Has to be set before Load, because the node copies it in its constructor.
    FakeHostedPlugin::nextLoadedIdentity = {{"pluginFormat", "VST3"},
                                            {"pluginIdentifier", "VST3-Loaded While Built-1234"},
                                            {"pluginName", "Loaded While Built"},
                                            {"pluginManufacturer", "Acme Audio"},
                                            {"pluginStableId", "acme-audio.loaded-while-built"}};
    Load(OnePlugin("p"));
    // Runs what the load left in the message queue before the working copy is read.
    host.RunPosted();
    for (const auto& [key, value] : FakeHostedPlugin::nextLoadedIdentity)
        EXPECT_EQ(WorkingConfig("p", key), Pair(value, value)) << key;
}

// The page's "Open editor" and "Close editor" and a capture run the plug-in's own code,
// which may take long (a big editor opening): the audio plays on meanwhile.
TEST_F(HostedPluginState, ThePluginsEditorAndCaptureLeaveTheAudioPlaying) {
    Load(OnePlugin("p"));
    Node("p").liveState = "TElWRQ==";
    // The same two buffers serve as input and output. The lambda below refers to them, so they
    // must live as long as requests are sent.
    std::vector<float> left(kBlock), right(kBlock);
    FakeHostedPlugin::playBlock = [&] {
        // The result tells whether the block was played; false is counted as refused.
        return controller->ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock);
    };
    struct Case {
        const char* what;
        json request;
        const char* key;      // what the node then holds
        const char* holds;
    };
    // The two editor requests set persist to false and are not meant to be stored in the preset.
    // The capture sends a marker instead of a state, and the node must end up holding its live
    // text in place of that marker.
    const std::vector<Case> cases = {
        {"open editor", {{"key", "showPluginEditor"}, {"value", "1"}, {"persist", false}}, "showPluginEditor", "1"},
        {"close editor", {{"key", "showPluginEditor"}, {"value", "false"}, {"persist", false}}, "showPluginEditor",
         "false"},
        {"capture", {{"key", "pluginStateBase64"}, {"value", "__capture_plugin_state__"}}, "pluginStateBase64",
         "TElWRQ=="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroed for each case, so a block played while the editor opened cannot count for the
        // capture.
        FakeHostedPlugin::blocksPlayed = 0;
        FakeHostedPlugin::blocksRefused = 0;
        // A copy, because the case is const and the type and node id are still to be added.
        json request = c.request;
        request["type"] = "updateSignalPathNodeConfig";
        request["nodeId"] = "p";
        Send(request);
        EXPECT_EQ(FakeHostedPlugin::blocksRefused, 0) << "the audio was silenced while the plug-in ran";
        // Guards the check above: had the plug-in's code not run, no block would have been refused
        // either.
        EXPECT_GE(FakeHostedPlugin::blocksPlayed, 1) << "the plug-in's code did not run";
        // The qualified call reads the stored config. The override would answer with liveState,
        // and so prove nothing about what the controller wrote, and would play another block.
        EXPECT_EQ(Node("p").FakeHostedPluginNode::GetConfig(c.key), c.holds);
    }
    // The captured text is also in the working copy, in contrast to the editor key checked next.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TElWRQ==", "TElWRQ=="));
    EXPECT_EQ(WorkingConfig("p", "showPluginEditor").first, "<absent>") << "an editor request is not stored";
}

TEST_F(HostedPluginState, AReportOfAnotherPresetInTheMixerGoesIntoThatPresetsKeptDocument) {
    Load(OnePlugin("p", {{"pluginStateBase64", "V09SSw=="}}));
    json other = {{"id", "other"}, {"name", "Other"}, {"graph", OnePlugin("z")}};
    Send({{"type", "addActivePreset"}, {"preset", other}});
    // Report needs a running node, so the second preset must be in the mixer before the report is
    // made.
    ASSERT_NE(controller->Mixer().instanceList.FindLive("other"), nullptr);
    host.TakeSent();

    // The node id "z" exists only in the other preset. As that one is not being edited, no message
    // goes to the page.
    const Strings sent = Report("z", "pluginStateBase64", "T1RIRVI=", "other");
    EXPECT_EQ(sent, Strings{});
    const std::optional<PresetDocument> kept = PresetDocumentFromJson(controller->ActivePresetJson("other"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(kept->graph, "z"), "pluginStateBase64"), "T1RIRVI=");
    ASSERT_FALSE(kept->scenes.empty());
    // As in the working copy, the graph and the scene's copy of it must both take the text.
    EXPECT_EQ(ConfigOf(FindGraphNode(kept->scenes[0].graph, "z"), "pluginStateBase64"), "T1RIRVI=");
    // The edited preset has no such node and keeps its own text.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("V09SSw==", "V09SSw=="));
}

TEST_F(HostedPluginState, SavingStoresTheLiveStateAndLogsTheFoldOnlyWhenItChangedSomething) {
    // Loads both a state text and a length, and so lets the test see below that the length is
    // dropped when the preset is stored.
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}, {"pluginStateBase64Length", "4"}}));
    Node("p").liveState = "TElWRS0x";
    Save();
    std::optional<PresetDocument> stored = controller->LoadPresetDocumentById(kEditPresetId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64"), "TElWRS0x");
    ASSERT_FALSE(stored->scenes.empty());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->scenes[0].graph, "p"), "pluginStateBase64"), "TElWRS0x");
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64Length"), "<absent>");
    // "p:8" is the node id and the length of its state: the live text has eight characters, where
    // the loaded one had four.
    EXPECT_EQ(LogLinesContaining("Hosted plugin live state folded into working copy presetId="),
              Strings{"Hosted plugin live state folded into working copy presetId=edit, state=p:8"});

    // Nothing new: nothing folded. A plug-in that gives no state keeps the stored text.
    ClearSessionLog();
    // Live and stored text are now the same, so this save has nothing to fold.
    Save();
    Node("p").liveState.clear();
    Save();
    // Covers both saves above. The log was cleared before them, otherwise the line of the first
    // fold would still be found.
    EXPECT_EQ(LogLinesContaining("Hosted plugin live state folded"), Strings{});
    // Read again after the save with an empty live state, to show that it did not overwrite the
    // stored text.
    stored = controller->LoadPresetDocumentById(kEditPresetId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64"), "TElWRS0x");
}

TEST_F(HostedPluginState, FocusingAnotherSlotKeepsTheLiveStateWithTheSlotBeingLeft) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    Node("p").liveState = "TElWRS0x";
    json other = {{"id", "other"}, {"name", "Other"}, {"graph", OnePlugin("z")}};
    Send({{"type", "addActivePreset"}, {"preset", other}});
    Send({{"type", "focusMixerPreset"}, {"presetId", "other"}});
    ASSERT_EQ(controller->ActivePresetId(), "other");
    // The slot no longer has the focus, so its document is read from the kept ones. It must hold
    // the live text and not the four characters it was loaded with.
    const std::optional<PresetDocument> left = PresetDocumentFromJson(controller->ActivePresetJson(kEditPresetId));
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(left->graph, "p"), "pluginStateBase64"), "TElWRS0x");

    // Going back makes the kept document the working copy again, which shows that the text
    // survives the round trip in both graphs.
    Send({{"type", "focusMixerPreset"}, {"presetId", kEditPresetId}});
    ASSERT_EQ(controller->ActivePresetId(), kEditPresetId);
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TElWRS0x", "TElWRS0x"))
        << "coming back finds the plug-in as the player left it";
}

TEST_F(HostedPluginState, ANewPresetFoldsTheLiveStateOfThePresetItReplaces) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    Node("p").liveState = "TElWRS0x";
    Send({{"type", "newPreset"}, {"configuration", "empty"}});
    EXPECT_NE(controller->ActivePresetId(), kEditPresetId);
    // The replaced preset is no longer the working copy, so the test looks for the fold in the
    // log. The line names "edit", the preset being left, and not the new one.
    EXPECT_EQ(LogLinesContaining("Hosted plugin live state folded into working copy presetId="),
              Strings{"Hosted plugin live state folded into working copy presetId=edit, state=p:8"});
}

// The page sends back presets with each plug-in state replaced by its length. Loading
// one must not start the plug-in empty: the running preset gives its live states, another
// preset its stored document.
struct ScrubbedLoadCase {
    const char* name;
    // The preset the page claims to send. It decides where the states come from: the playing
    // preset, a stored one, or nowhere.
    const char* payloadId;
    json payloadConfig;
    // Shows whose document was loaded: the payload is named "Page", the stored preset "Stored
    // Other".
    const char* expectedName;
    const char* expectedState;
    // A part of one log line; exactly one line of the session must contain it.
    const char* expectedLog;
};

// googletest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ScrubbedLoadCase& k, std::ostream* out) { *out << k.name; }

class ScrubbedLoad : public HostedPluginState, public ::testing::WithParamInterface<ScrubbedLoadCase> {};

// Three different texts for node "p" show the source: "U1RPUkVE" is in the stored preset "other",
// "T0xE" in the document loaded as playing, and "TElWRS0x" is live in the running node.
TEST_P(ScrubbedLoad, RestoresThePluginStatesFromWhereTheyAreKept) {
    const ScrubbedLoadCase& k = GetParam();
    std::optional<PresetDocument> other = PresetDocumentFromJson(
        json{{"id", "other"}, {"name", "Stored Other"}, {"graph", OnePlugin("p", {{"pluginStateBase64", "U1RPUkVE"}})}}.dump());
    ASSERT_TRUE(other.has_value());
    // The stored preset has to be in place before the page's load asks for it.
    ASSERT_TRUE(controller->SavePresetDocument(*other));
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    Node("p").liveState = "TElWRS0x";
    json payload = {{"id", k.payloadId}, {"name", "Page"}, {"graph", OnePlugin("p", k.payloadConfig)}};
    Send({{"type", "loadPreset"}, {"preset", payload}});
    ASSERT_EQ(controller->ActivePresetId(), k.payloadId) << k.name;
    EXPECT_EQ(controller->WorkingCopy()->name, k.expectedName) << k.name;
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair(k.expectedState, k.expectedState)) << k.name;
    EXPECT_EQ(LogLinesContaining(k.expectedLog).size(), 1u) << k.name;
}

// A length without a text is how a scrubbed node looks.
const json kScrubbed = {{"pluginStateBase64Length", "8"}};

// The playing preset keeps the payload's name and gains the live text; a stored one replaces the
// payload, name included. The third case repeats the second load to check another log line. An
// unknown id keeps the payload and has no state. A payload with its text is used as it came,
// although "other" is stored too: twelve characters, logged as p:12.
INSTANTIATE_TEST_SUITE_P(
    Sources, ScrubbedLoad,
    ::testing::Values(
        ScrubbedLoadCase{"ThePlayingPresetKeepsItsLiveState", kEditPresetId, kScrubbed, "Page", "TElWRS0x",
                         "Hosted plugin load rehydrated presetId=edit onto its payload from the working copy: p:8"},
        ScrubbedLoadCase{"AStoredPresetTakesTheStoredDocument", "other", kScrubbed, "Stored Other", "U1RPUkVE",
                         "Hosted plugin load rehydrated presetId=other from authoritative source: p:8"},
        ScrubbedLoadCase{"TheUserStoreIsNamedAsTheSource", "other", kScrubbed, "Stored Other", "U1RPUkVE",
                         "Hosted plugin rehydrate source=user-store presetId=other, state=p:8"},
        ScrubbedLoadCase{"AnUnknownPresetGoesOnWithoutState", "gone", kScrubbed, "Page", "<absent>",
                         "Hosted plugin load could not rehydrate presetId=gone"},
        ScrubbedLoadCase{"AFullPayloadIsTakenAsItIs", "other", {{"pluginStateBase64", "UEFZTE9BRA=="}}, "Page",
                         "UEFZTE9BRA==", "Hosted plugin load request presetId=other, scrubbed=false, payload=p:12"}),
    [](const ::testing::TestParamInfo<ScrubbedLoadCase>& info) { return info.param.name; });

// A plug-in's state is as large as the plug-in makes it. The page only ever gets its
// length: in "presetLoaded", in the state's preset and in the mixer's kept documents.
TEST_F(HostedPluginState, ThePageGetsEveryPresetWithPluginStatesReplacedByTheirLengths) {
    // Long enough that a single copy in a message breaks the byte limit below. Node "p" gets one
    // character more than "q", 300001 against 300000, so the two can be told apart by length
    // alone.
    const std::string big(300000, 'Q');
    Send({{"type", "loadPreset"},
          {"preset", {{"id", kEditPresetId}, {"name", "Edit"}, {"graph", OnePlugin("p", {{"pluginStateBase64", big + "A"}})}}}});
    // Kept, not dropped: "presetLoaded" is among these messages and is checked at the end.
    Strings sent = host.TakeSent();
    // What crosses the bridge for one parameter change of a one-plug-in preset: the page's
    // two requests and the light state it asked for.
    const std::string change = json{{"type", "updateSignalPathNodeParam"}, {"nodeId", "p"}, {"paramKey", "mix"}, {"value", 0.5}}.dump();
    const std::string ask = json{{"type", "requestState"}, {"light", true}}.dump();
    controller->HandleUIMessage(change);
    controller->HandleUIMessage(ask);
    controller->OnEditorTick();
    // Adds both directions, the page's two requests and the messages sent back up to the tick.
    std::size_t bytes = change.size() + ask.size();
    for (const std::string& text : host.TakeSent()) bytes += text.size();
    EXPECT_LE(bytes, 4096u);

    Send({{"type", "addActivePreset"}, {"preset", {{"id", "second"}, {"name", "Second"},
                                                   {"graph", OnePlugin("q", {{"pluginStateBase64", big}})}}}});
    Send({{"type", "requestState"}, {"light", true}});
    controller->OnEditorTick();
    for (const std::string& text : host.TakeSent()) sent.push_back(text);
    // Eight letters in a row are enough to find a leaked state, even if only a piece of it was
    // sent.
    for (const std::string& text : sent) EXPECT_EQ(text.find("QQQQQQQQ"), std::string::npos) << TypeOf(text);
    const std::vector<json> loaded = OfType(sent, "presetLoaded");
    std::vector<json> states = OfType(sent, "state");
    ASSERT_EQ(loaded.size(), 1u);
    ASSERT_FALSE(states.empty());
    // Subtracting one from end() needs a list that is not empty, which was asserted just before.
    states.erase(states.begin(), states.end() - 1); // the last: after both presets run
    // Taken after the erase, which moves the last state to index 0; a reference taken earlier
    // would not follow it.
    const json& mixer = states[0]["mixer"];
    // mixer is const, and reading a missing key of a const json object with [] is undefined. Hence
    // both ids are asserted before they are used below.
    ASSERT_TRUE(mixer["presetGraphs"].contains(kEditPresetId)) << mixer.dump();
    ASSERT_TRUE(mixer["presetGraphs"].contains("second")) << mixer.dump();
    // Node p holds the longer state, q the other; the state's preset is whichever plays.
    const std::vector<const json*> copies = {&loaded[0]["preset"], &states[0]["preset"],
                                             &mixer["presetGraphs"][kEditPresetId], &mixer["presetGraphs"]["second"]};
    for (const json* preset : copies) {
        const std::optional<PresetDocument> document = PresetDocumentFromJson(preset->dump());
        ASSERT_TRUE(document.has_value());
        ASSERT_FALSE(document->graph.nodes.empty());
        ASSERT_FALSE(document->scenes.empty()) << "the scene's copy of the graph too";
        for (const SignalGraph* graph : {&document->graph, &document->scenes.front().graph}) {
            // The copies do not say which preset they are, so the node found in the graph decides
            // which length is expected.
            const bool isP = FindGraphNode(*graph, "p") != nullptr;
            const GraphNode* node = FindGraphNode(*graph, isP ? "p" : "q");
            ASSERT_NE(node, nullptr) << preset->dump();
            EXPECT_EQ(ConfigOf(node, "pluginStateBase64"), "<absent>");
            EXPECT_EQ(ConfigOf(node, "pluginStateBase64Length"), isP ? "300001" : "300000");
        }
    }
}

// The page's copy of the running preset, sent back as it came (a scene chosen again, say),
// plays on with the plug-in's live state, not an empty one.
TEST_F(HostedPluginState, ThePagesCopyOfThePlayingPresetLoadsWithTheLiveState) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    Node("p").liveState = "TElWRS0x";
    Send({{"type", "requestState"}, {"light", true}});
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    // One request and one tick give a single state, so index 0 is the page's copy.
    ASSERT_EQ(states.size(), 1u);
    const json pageCopy = states[0]["preset"];
    // Makes sure the copy sent back is a scrubbed one; with the text still in it, the load would
    // prove nothing.
    ASSERT_EQ(pageCopy.dump().find("T0xE"), std::string::npos);
    Send({{"type", "loadPreset"}, {"preset", pageCopy}, {"presetId", kEditPresetId}});
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TElWRS0x", "TElWRS0x"));
    // Once the text is back, the length that stood in for it must not stay beside it.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64Length"), Pair("<absent>", "<absent>"));
    // The running plug-in kept its state, or a rebuilt one was handed the live one.
    const FakeHostedPlugin& running = Node("p");
    // Both outcomes are allowed. A node that was kept still has its liveState; a rebuilt one
    // starts with an empty liveState, so the text must be in its config.
    EXPECT_TRUE(running.liveState == "TElWRS0x" || running.FakeHostedPluginNode::GetConfig("pluginStateBase64") == "TElWRS0x");
}

TEST_F(HostedPluginState, SavingAPagePayloadCapturesTheRunningStatesAndLogsEachStep) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    Node("p").liveState = "TElWRS0x";
    // The payload carries a length but no text, which is why the log below starts from p:0.
    json payload = {{"id", kEditPresetId}, {"name", "Edit"}, {"graph", OnePlugin("p", {{"pluginStateBase64Length", "4"}})}};
    Save({{"preset", payload}});
    std::optional<PresetDocument> stored = controller->LoadPresetDocumentById(kEditPresetId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64"), "TElWRS0x");
    // The lines are compared in order: p:0 before the capture, then p:8 once the running node's
    // eight characters were taken, and p:8 again as written.
    EXPECT_EQ(LogLinesContaining("Hosted plugin preset save"),
              (Strings{"Hosted plugin preset save begin presetId=edit, sourcePresetId=edit, beforeCapture=p:0",
                       "Hosted plugin preset save captured presetId=edit, afterCapture=p:8",
                       "Hosted plugin preset save wrote presetId=edit, state=p:8"}));
}

TEST_F(HostedPluginState, AfterASaveUnderANewIdTheNodeReportsIntoThePresetItNowBelongsTo) {
    Load(OnePlugin("p"));
    // The presetId given here replaces the one Save puts in by default.
    Save({{"saveMode", "save-as"}, {"presetId", "edit-copy"}});
    ASSERT_EQ(controller->ActivePresetId(), "edit-copy");
    // Node looks the running node up under the new id, so this also fails if the mixer still lists
    // the preset under the old one.
    const Strings sent = Report("p", "pluginStateBase64", "TkVX", "edit-copy");
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TkVX", "TkVX"));
    EXPECT_EQ(OfType(sent, "signalPathNodeConfigUpdated").size(), 1u);
}

TEST_F(HostedPluginState, AnEffectPresetOfThePluginNodeKeepsItsLiveState) {
    Load(OnePlugin("p"));
    Node("p").liveState = "RUZGRUNU";
    // The request names the running node but carries no state; the text has to come from the node.
    Send({{"type", "saveEffectPreset"}, {"effectType", "plugin_host"}, {"name", "Mine"}, {"nodeId", "p"}});
    const std::vector<json> lists = OfType(host.TakeSent(), "effectPresets");
    ASSERT_FALSE(lists.empty());
    // The page gets the length only; the text itself stays native.
    const std::string sent = lists.back().dump();
    // The length is a quoted "8" because config values are texts. The message is searched as a
    // whole, wherever the new preset stands in its lists.
    EXPECT_NE(sent.find(R"("pluginStateBase64Length":"8")"), std::string::npos) << sent;
    // Saving the effect preset also brings the live text into the working copy, which had none.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("RUZGRUNU", "RUZGRUNU"));
}

TEST_F(HostedPluginState, ThePluginsErrorIsShownOnItsNodeInTheState) {
    Load(OnePlugin("p"));
    // Set on the node itself and not reported, so the state must get the error from the running
    // node.
    Node("p").SetConfig("lastError", "The selected plugin could not be loaded");
    host.TakeSent();
    Send({{"type", "requestState"}});
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_FALSE(states.empty());
    // Compares the whole object, so an entry for another node would fail the test as well.
    EXPECT_EQ(states.back()["nodeErrors"], json({{"p", "The selected plugin could not be loaded"}}));
}

// The state is built from the active scene's graph: a preset graph left behind by an edit
// of the scene still finds the scene's plug-in node and its error.
TEST_F(HostedPluginState, TheStateCommitsTheActiveScenesGraphBeforeItIsSent) {
    Load(OnePlugin("p"));
    Node("p").SetConfig("lastError", "The selected plugin could not be loaded");
    // Empties the preset's own graph and leaves the scenes alone, so that the two disagree until
    // the state is built.
    controller->EditWorkingCopy([](PresetDocument& d) { d.graph = SignalGraph{}; });
    host.TakeSent();
    Send({{"type", "requestState"}});
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["nodeErrors"], json({{"p", "The selected plugin could not be loaded"}}));
    const PresetDocument& working = *controller->WorkingCopy();
    const PresetScene* scene = working.FindScene(controller->GetActiveSceneId());
    ASSERT_NE(scene, nullptr);
    EXPECT_EQ(working.graph, scene->graph) << "the preset's graph is the active scene's once the state went";
}

TEST_F(HostedPluginState, ACaptureOfAnotherNodeKindReadsTheInstancesConfig) {
    json graph = GainChain({{"g", 0.0}});
    // Index 1 is the gain node "g", after the input. It is not a FakeHostedPlugin, so the text can
    // only come from its config.
    graph["nodes"][1]["config"] = {{"pluginStateBase64", "R0FJTg=="}};
    Load(graph);
    EXPECT_EQ(controller->CaptureHostedPluginState(kEditPresetId, "g", "pluginStateBase64"), "R0FJTg==");
    // An unknown node, like the unknown preset below, gives an empty text and no error.
    EXPECT_EQ(controller->CaptureHostedPluginState(kEditPresetId, "missing", "pluginStateBase64"), "");
    EXPECT_EQ(controller->CaptureHostedPluginState("nothing", "g", "pluginStateBase64"), "");
}

TEST_F(HostedPluginState, ReportsWithoutPresetNodeOrKeyAreIgnored) {
    Load(OnePlugin("p"));
    // The complete text of the working copy, so that a write to any node or key would show.
    const std::string before = controller->WorkingCopyJson();
    host.TakeSent();
    // Called on the controller directly, since Report needs a running node to start from. Three
    // calls each leave one argument empty; the fourth has them all but names a preset that does
    // not run.
    controller->OnNodeRuntimeConfigChanged("", "p", "pluginStateBase64", "QQ==");
    controller->OnNodeRuntimeConfigChanged(kEditPresetId, "", "pluginStateBase64", "QQ==");
    controller->OnNodeRuntimeConfigChanged(kEditPresetId, "p", "", "QQ==");
    controller->OnNodeRuntimeConfigChanged("gone", "p", "pluginStateBase64", "QQ==");
    EXPECT_EQ(controller->WorkingCopyJson(), before);
    EXPECT_EQ(host.TakeSent(), Strings{});
}


// The state of node nodeId in a preset object of a host state, as a reader of it finds it:
// in its graph and in its first scene.
Pair StateInPresetObject(const json& preset, const std::string& nodeId) {
    const std::optional<PresetDocument> read = PresetDocumentFromJson(preset.dump());
    // Both halves get the marker, so no expected state can match an object that does not parse.
    if (!read) return {"<unreadable>", "<unreadable>"};
    return {ConfigOf(FindGraphNode(read->graph, nodeId), "pluginStateBase64"),
            read->scenes.empty() ? "<no scene>" : ConfigOf(FindGraphNode(read->scenes[0].graph, nodeId), "pluginStateBase64")};
}

// Two presets play, each with a plug-in node whose state changed in the plug-in without a
// report reaching the controller yet.
class HostedPluginHostState : public HostedPluginState {
protected:
    // Leaves stored and live texts different in both presets, so a test can tell from the text
    // whether the plug-in was asked. The live texts are set last, after the queue, the messages
    // and the log have been emptied.
    void SetUp() override {
        HostedPluginState::SetUp();
        Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
        json other = {{"id", "other"}, {"name", "Other"}, {"graph", OnePlugin("z", {{"pluginStateBase64", "T0xEWg=="}})}};
        Send({{"type", "addActivePreset"}, {"preset", other}});
        // A fatal failure in SetUp makes googletest skip the test body, so the tests may rely on
        // both presets running.
        ASSERT_NE(controller->Mixer().instanceList.FindLive("other"), nullptr);
        // Adding a preset must not move the focus: the tests expect "edit" in "preset" and "other"
        // under the mixer.
        ASSERT_EQ(controller->ActivePresetId(), kEditPresetId);
        host.RunPosted();
        host.TakeSent();
        ClearSessionLog();
        Node("p").liveState = "TElWRS0x";
        Node("z", "other").liveState = "T1RIRVI=";
    }
};

TEST_F(HostedPluginHostState, TheHostsSaveCarriesTheRunningStatesOfEveryPreset) {
    const json saved = json::parse(controller->SerializeState());
    EXPECT_EQ(StateInPresetObject(saved["preset"], "p"), Pair("TElWRS0x", "TElWRS0x"));
    // Asserted first because saved is const, and [] on a missing key would be undefined.
    ASSERT_TRUE(saved["mixer"]["presetData"].contains("other")) << saved["mixer"].dump();
    EXPECT_EQ(StateInPresetObject(saved["mixer"]["presetData"]["other"], "z"), Pair("T1RIRVI=", "T1RIRVI="));
    const std::string hash = HashToHexId("TElWRS0x");
    // Two lines for the one node: its entry in the preset's graph and its entry in scene-1. The
    // list is compared as a whole, so the state of "other" must not add a line of this kind.
    const Strings selected = {"Hosted plugin runtime state selected presetId=edit, scene=<graph>, live=true, nodeId=p, "
                              "source=runtime, length=8, hash=" + hash,
                              "Hosted plugin runtime state selected presetId=edit, scene=scene-1, live=true, nodeId=p, "
                              "source=runtime, length=8, hash=" + hash};
    EXPECT_EQ(LogLinesContaining("Hosted plugin runtime state selected"), selected);
    // The save reads the plug-ins; it does not edit the working copy.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("T0xE", "T0xE"));
}

TEST_F(HostedPluginHostState, TheCachedStateDoesNotAskThePlugins) {
    // With true the state is built from the kept documents. Both presets therefore show their
    // stored texts, not the live ones set in SetUp.
    const json cached = json::parse(controller->BuildHostStateJson(true));
    EXPECT_EQ(StateInPresetObject(cached["preset"], "p"), Pair("T0xE", "T0xE"));
    EXPECT_EQ(StateInPresetObject(cached["mixer"]["presetData"]["other"], "z"), Pair("T0xEWg==", "T0xEWg=="));
    EXPECT_EQ(LogLinesContaining("Hosted plugin runtime state selected"), Strings{});
}

TEST_F(HostedPluginHostState, APluginWithoutStateFallsBackToTheStoredTextAndLogsWhereItCameFrom) {
    // An empty answer means the plug-in gave no state, and must not wipe the stored text from the
    // save.
    Node("p").liveState.clear();
    const json saved = json::parse(controller->SerializeState());
    EXPECT_EQ(StateInPresetObject(saved["preset"], "p"), Pair("T0xE", "T0xE"));
    // The line still says live=true, but source=stored with length 4 shows that the text is the
    // loaded one.
    EXPECT_EQ(LogLinesContaining("Hosted plugin runtime state selected presetId=edit, scene=<graph>"),
              Strings{"Hosted plugin runtime state selected presetId=edit, scene=<graph>, live=true, nodeId=p, "
                      "source=stored, length=4, hash=" + HashToHexId("T0xE")});
}

TEST_F(HostedPluginHostState, ASettingsRebuildStartsThePluginsFromTheirRunningStates) {
    // The rebuild replaces the running nodes, whose live texts had not been reported. They would
    // be lost if they were not captured first.
    SetCustomEffects(true);
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TElWRS0x", "TElWRS0x"));
    for (const auto& [presetId, nodeId, state] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{kEditPresetId, "p", "TElWRS0x"},
                                                                        {"other", "z", "T1RIRVI="}}) {
        const PresetInstance* instance = controller->Mixer().instanceList.FindLive(presetId);
        ASSERT_NE(instance, nullptr) << presetId;
        // The graph the running instance works from must already hold the state, and not just the
        // document checked below.
        EXPECT_EQ(ConfigOf(FindGraphNode(instance->executor.graph, nodeId), "pluginStateBase64"), state) << presetId;
        const std::optional<PresetDocument> kept = PresetDocumentFromJson(controller->ActivePresetJson(presetId));
        ASSERT_TRUE(kept.has_value()) << presetId;
        EXPECT_EQ(ConfigOf(FindGraphNode(kept->graph, nodeId), "pluginStateBase64"), state) << presetId;
    }
}

// The standalone program hands its saved session back at start: only the plug-in states of
// the preset it plays come back from it.
class StandaloneHostedPluginState : public HostedPluginState {
protected:
    void SetUp() override {
        // Set before the base SetUp, which starts the controller, so that it starts as the
        // standalone program.
        host.standalone = true;
        HostedPluginState::SetUp();
    }
};

TEST_F(StandaloneHostedPluginState, ASavedSessionOfThePlayingPresetRestoresItsPluginStates) {
    struct Case {
        const char* what;
        std::string presetId;
        std::string savedIdentifier;
        std::string playingStableId;  // empty: the node has none
        std::string savedStableId;
        bool restored;
    };
    // The preset id and the plug-in identifier must both match. Stable ids count when both sides
    // have one: "test.gain" against "test.delay" is refused although the identifiers agree. If one
    // side has none, the identifier decides, so "com.test.delay" is still refused in the last
    // case.
    const std::vector<Case> cases = {
        {"same preset, same plug-in", kEditPresetId, "com.test.gain", "", "", true},
        {"another preset", "elsewhere", "com.test.gain", "", "", false},
        {"another plug-in in the node", kEditPresetId, "com.test.delay", "", "", false},
        {"same stable id", kEditPresetId, "com.test.gain", "test.gain", "test.gain", true},
        {"another stable id", kEditPresetId, "com.test.gain", "test.gain", "test.delay", false},
        // Sessions and presets stored before the plug-in's stable id was kept.
        {"saved without the stable id the node now has", kEditPresetId, "com.test.gain", "test.gain", "", true},
        {"playing without the stable id the session has", kEditPresetId, "com.test.gain", "", "test.gain", true},
        {"saved without stable id, another plug-in", kEditPresetId, "com.test.delay", "test.gain", "", false},
    };
    auto config = [](const std::string& identifier, const std::string& stableId, const std::string& state) {
        json out = {{"pluginIdentifier", identifier}, {"pluginStateBase64", state}};
        // An empty id leaves the key out, as in a preset stored without one.
        if (!stableId.empty()) out["pluginStableId"] = stableId;
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Loaded anew for each case, so a state restored by the case before cannot pass for this
        // one's.
        Load(OnePlugin("p", config("com.test.gain", c.playingStableId, "T0xE")));
        const std::string settingsBefore = controller->BuildHostStateJson(true);
        // The outer presetId varies by case, while the inner preset keeps the id "edit". The case
        // "elsewhere" thus shows that the outer one is compared.
        const json saved = {
            {"version", 1},
            {"presetId", c.presetId},
            {"uiViewState", {{"panel", "restored"}}},
            {"preset",
             {{"id", kEditPresetId},
              {"name", "Edit"},
              {"graph", OnePlugin("p", config(c.savedIdentifier, c.savedStableId, "U0FWRUQ="))}}}};
        // True is expected in the refused cases too: a session whose states do not fit is still
        // accepted.
        EXPECT_TRUE(controller->DeserializeState(saved.dump()));

        // A refused session must leave the loaded text in place, not clear it.
        const std::string expected = c.restored ? "U0FWRUQ=" : "T0xE";
        EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair(expected, expected));
        ASSERT_NE(EngineGraph(), nullptr);
        // The engine's graph is checked as well, since a state that reached only the working copy
        // would not be heard.
        EXPECT_EQ(ConfigOf(FindGraphNode(*EngineGraph(), "p"), "pluginStateBase64"), expected);
        // The line says nodes=2 although the preset has one plug-in node, which stands in its
        // graph and in its scene; the state list names it once.
        const Strings logged =
            c.restored ? Strings{"Standalone session restored hosted plugin state presetId=edit, nodes=2, state=p:8"}
                       : Strings{};
        EXPECT_EQ(LogLinesContaining("Standalone session restored hosted plugin state"), logged);
        // Nothing else of the document is taken.
        EXPECT_EQ(json::parse(controller->BuildHostStateJson(true))["uiViewState"],
                  json::parse(settingsBefore)["uiViewState"]);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
