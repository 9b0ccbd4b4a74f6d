// A plug-in node's own reports through the page's road: a started controller plays a
// preset with a stand-in for the hosted plug-in node (same type id and interface, no
// plug-in), the stand-in reports its state text and identity through the callback the
// controller gave it, and the preset is checked where it lands: the working copy, the
// other presets' kept documents, the page's messages, the stored preset and the log.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/graph/GraphEdits.h"
#include "controller/presets/PresetDocumentJson.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/FakeHostedPluginNode.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {

using nlohmann::json;

// Reports what it is told to, answers "pluginStateBase64" with its live text (as a capture
// of the plug-in would) and checks that nobody asks for it under the controller mutex:
// the real node waits for the message thread there, which would then never come.
class FakeHostedPlugin final : public FakeHostedPluginNode {
public:
    static constexpr const char* kKey = "test-hosted-plugin-host";
    // What a node built next has loaded by itself (its identity), as a real node that
    // loads its plug-in while the graph is built.
    static inline std::string nextLoadedName;
    static inline std::mutex* controllerMutex = nullptr;
    static inline int capturesUnderMutex = 0;

    FakeHostedPlugin() {
        if (!nextLoadedName.empty()) config_["pluginName"] = nextLoadedName;
    }

    std::string GetConfig(const std::string& key) const override {
        if (key != "pluginStateBase64") return FakeHostedPluginNode::GetConfig(key);
        CountIfHeld(controllerMutex, capturesUnderMutex);
        return liveState;
    }

    std::string liveState;
};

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

json PluginNode(const std::string& id, json config = json::object()) {
    json node = NodeJson(id, "plugin_host");
    if (!config.empty()) node["config"] = std::move(config);
    return node;
}

// in -> one plug-in node -> out, as the graph and as the one scene.
json OnePlugin(const std::string& id, json config = json::object()) {
    return {{"nodes", json::array({NodeJson("__input__", "input"), PluginNode(id, std::move(config)),
                                   NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", id), EdgeJson(id, "__output__")})}};
}

std::string ConfigOf(const GraphNode* node, const std::string& key) {
    if (node == nullptr) return "<no node>";
    auto it = node->config.find(key);
    return it != node->config.end() ? it->second : "<absent>";
}

class HostedPluginState : public GraphEditFixture {
protected:
    void SetUp() override {
        RegisterFakeHostedPlugin();
        FakeHostedPlugin::nextLoadedName.clear();
        FakeHostedPlugin::capturesUnderMutex = 0;
        GraphEditFixture::SetUp();
        FakeHostedPlugin::controllerMutex = &controller->ControllerMutex();
    }
    void TearDown() override {
        FakeHostedPlugin::controllerMutex = nullptr;
        EXPECT_EQ(FakeHostedPlugin::capturesUnderMutex, 0) << "a capture was asked for under the controller mutex";
    }

    // The running node of that preset.
    FakeHostedPlugin& Node(const std::string& nodeId, const std::string& presetId = kEditPresetId) {
        auto* node = dynamic_cast<FakeHostedPlugin*>(controller->Mixer().FindInstanceNodeProcessor(presetId, nodeId));
        if (node == nullptr) {
            ADD_FAILURE() << "no running plug-in node " << presetId << "/" << nodeId;
            static FakeHostedPlugin none;
            return none;
        }
        return *node;
    }

    // The node reports; the controller writes it from the message thread's queue.
    Strings Report(const std::string& nodeId, const std::string& key, const std::string& value,
                   const std::string& presetId = kEditPresetId) {
        host.TakeSent();
        Node(nodeId, presetId).Report(key, value);
        host.RunPosted();
        return host.TakeSent();
    }

    // The node in the working copy's top graph and in its active scene.
    std::pair<std::string, std::string> WorkingConfig(const std::string& nodeId, const std::string& key) {
        const PresetDocument& preset = *controller->WorkingCopy();
        const PresetScene* scene = preset.FindScene(controller->GetActiveSceneId());
        return {ConfigOf(FindGraphNode(preset.graph, nodeId), key),
                scene != nullptr ? ConfigOf(FindGraphNode(scene->graph, nodeId), key) : "<no scene>"};
    }

    void Save(json extra = json::object()) {
        json message = {{"type", "savePreset"}, {"name", "Edit"}, {"presetId", kEditPresetId}};
        message.update(extra);
        Send(message);
    }
};

using Pair = std::pair<std::string, std::string>;

TEST_F(HostedPluginState, AReportedStateGoesIntoTheWorkingCopyAndIsAnnouncedWithoutMakingThePresetDirty) {
    Load(OnePlugin("p"));
    controller->RefreshPresetDirty();
    ASSERT_FALSE(controller->IsPresetDirty());

    const Strings sent = Report("p", "pluginStateBase64", "QUJDRA==");
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("QUJDRA==", "QUJDRA=="));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], R"({"captured":true,"dirty":true,"key":"pluginStateBase64","nodeId":"p","persist":true,)"
                       R"("presetId":"edit","silent":true,"type":"signalPathNodeConfigUpdated","valueLength":8})");
    // The page's copy follows the working copy, and the dirty rule ignores state texts.
    EXPECT_NE(controller->WorkingCopyJson().find("QUJDRA=="), std::string::npos);
    controller->RefreshPresetDirty();
    EXPECT_FALSE(controller->IsPresetDirty());
}

TEST_F(HostedPluginState, AnUnchangedValueSendsNothingAndAnEmptyOneRemovesTheKey) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}}));
    EXPECT_EQ(Report("p", "pluginStateBase64", "T0xE"), Strings{});
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("T0xE", "T0xE"));

    const Strings sent = Report("p", "pluginStateBase64", "");
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("<absent>", "<absent>"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find(R"("valueLength":0)"), std::string::npos) << sent[0];
    // Removed twice is still one change.
    EXPECT_EQ(Report("p", "pluginStateBase64", ""), Strings{});
}

TEST_F(HostedPluginState, IdentityKeysLandInTheConfigAndReachThePageWithTheNextState) {
    Load(OnePlugin("p"));
    const Strings sent = Report("p", "pluginName", "Test Hosted Gain");
    EXPECT_TRUE(OfType(sent, "signalPathNodeConfigUpdated").empty());
    Report("p", "pluginFormat", "VST3");
    EXPECT_EQ(WorkingConfig("p", "pluginName"), Pair("Test Hosted Gain", "Test Hosted Gain"));
    EXPECT_EQ(WorkingConfig("p", "pluginFormat"), Pair("VST3", "VST3"));

    // No request from the page: the tick sends the state by itself.
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_FALSE(states.empty());
    const json& scenes = states.back()["preset"]["scenes"];
    ASSERT_FALSE(scenes.empty());
    std::string shown;
    for (const json& node : scenes[0]["graph"]["nodes"])
        if (node.value("id", "") == "p") shown = node["config"].value("pluginName", "");
    EXPECT_EQ(shown, "Test Hosted Gain");
}

TEST_F(HostedPluginState, AnIdentityLoadedWhileThePresetWasBuiltIsTakenIntoTheConfig) {
    FakeHostedPlugin::nextLoadedName = "Loaded While Built";
    Load(OnePlugin("p"));
    host.RunPosted();
    EXPECT_EQ(WorkingConfig("p", "pluginName"), Pair("Loaded While Built", "Loaded While Built"));
}

TEST_F(HostedPluginState, AReportOfAnotherPresetInTheMixerGoesIntoThatPresetsKeptDocument) {
    Load(OnePlugin("p", {{"pluginStateBase64", "V09SSw=="}}));
    json other = {{"id", "other"}, {"name", "Other"}, {"graph", OnePlugin("z")}};
    Send({{"type", "addActivePreset"}, {"preset", other}});
    ASSERT_NE(controller->Mixer().instanceList.FindLive("other"), nullptr);
    host.TakeSent();

    const Strings sent = Report("z", "pluginStateBase64", "T1RIRVI=", "other");
    EXPECT_EQ(sent, Strings{});
    const std::optional<PresetDocument> kept = PresetDocumentFromJson(controller->ActivePresetJson("other"));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(kept->graph, "z"), "pluginStateBase64"), "T1RIRVI=");
    ASSERT_FALSE(kept->scenes.empty());
    EXPECT_EQ(ConfigOf(FindGraphNode(kept->scenes[0].graph, "z"), "pluginStateBase64"), "T1RIRVI=");
    // The edited preset has no such node and keeps its own text.
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("V09SSw==", "V09SSw=="));
}

TEST_F(HostedPluginState, SavingStoresTheLiveStateAndLogsTheFoldOnlyWhenItChangedSomething) {
    Load(OnePlugin("p", {{"pluginStateBase64", "T0xE"}, {"pluginStateBase64Length", "4"}}));
    Node("p").liveState = "TElWRS0x";
    Save();
    std::optional<PresetDocument> stored = controller->LoadPresetDocumentById(kEditPresetId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64"), "TElWRS0x");
    ASSERT_FALSE(stored->scenes.empty());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->scenes[0].graph, "p"), "pluginStateBase64"), "TElWRS0x");
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64Length"), "<absent>");
    EXPECT_EQ(LogLinesContaining("Hosted plugin live state folded into working copy presetId="),
              Strings{"Hosted plugin live state folded into working copy presetId=edit, state=p:8"});

    // Nothing new: nothing folded. A plug-in that gives no state keeps the stored text.
    ClearSessionLog();
    Save();
    Node("p").liveState.clear();
    Save();
    EXPECT_EQ(LogLinesContaining("Hosted plugin live state folded"), Strings{});
    stored = controller->LoadPresetDocumentById(kEditPresetId);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(ConfigOf(FindGraphNode(stored->graph, "p"), "pluginStateBase64"), "TElWRS0x");
}

TEST_F(HostedPluginState, AfterASaveUnderANewIdTheNodeReportsIntoThePresetItNowBelongsTo) {
    Load(OnePlugin("p"));
    Save({{"saveMode", "save-as"}, {"presetId", "edit-copy"}});
    ASSERT_EQ(controller->ActivePresetId(), "edit-copy");
    const Strings sent = Report("p", "pluginStateBase64", "TkVX", "edit-copy");
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("TkVX", "TkVX"));
    EXPECT_EQ(OfType(sent, "signalPathNodeConfigUpdated").size(), 1u);
}

TEST_F(HostedPluginState, AnEffectPresetOfThePluginNodeKeepsItsLiveState) {
    Load(OnePlugin("p"));
    Node("p").liveState = "RUZGRUNU";
    Send({{"type", "saveEffectPreset"}, {"effectType", "plugin_host"}, {"name", "Mine"}, {"nodeId", "p"}});
    const std::vector<json> lists = OfType(host.TakeSent(), "effectPresets");
    ASSERT_FALSE(lists.empty());
    // The page gets the length only; the text itself stays native.
    const std::string sent = lists.back().dump();
    EXPECT_NE(sent.find(R"("pluginStateBase64Length":"8")"), std::string::npos) << sent;
    EXPECT_EQ(WorkingConfig("p", "pluginStateBase64"), Pair("RUZGRUNU", "RUZGRUNU"));
}

TEST_F(HostedPluginState, ThePluginsErrorIsShownOnItsNodeInTheState) {
    Load(OnePlugin("p"));
    Node("p").SetConfig("lastError", "The selected plugin could not be loaded");
    host.TakeSent();
    Send({{"type", "requestState"}});
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["nodeErrors"], json({{"p", "The selected plugin could not be loaded"}}));
}

TEST_F(HostedPluginState, ACaptureOfAnotherNodeKindReadsTheInstancesConfig) {
    json graph = GainChain({{"g", 0.0}});
    graph["nodes"][1]["config"] = {{"pluginStateBase64", "R0FJTg=="}};
    Load(graph);
    EXPECT_EQ(controller->CaptureHostedPluginState(kEditPresetId, "g", "pluginStateBase64"), "R0FJTg==");
    EXPECT_EQ(controller->CaptureHostedPluginState(kEditPresetId, "missing", "pluginStateBase64"), "");
    EXPECT_EQ(controller->CaptureHostedPluginState("nothing", "g", "pluginStateBase64"), "");
}

TEST_F(HostedPluginState, ReportsWithoutPresetNodeOrKeyAreIgnored) {
    Load(OnePlugin("p"));
    const std::string before = controller->WorkingCopyJson();
    host.TakeSent();
    controller->OnNodeRuntimeConfigChanged("", "p", "pluginStateBase64", "QQ==");
    controller->OnNodeRuntimeConfigChanged(kEditPresetId, "", "pluginStateBase64", "QQ==");
    controller->OnNodeRuntimeConfigChanged(kEditPresetId, "p", "", "QQ==");
    controller->OnNodeRuntimeConfigChanged("gone", "p", "pluginStateBase64", "QQ==");
    EXPECT_EQ(controller->WorkingCopyJson(), before);
    EXPECT_EQ(host.TakeSent(), Strings{});
}

} // namespace
} // namespace tonewell::test
