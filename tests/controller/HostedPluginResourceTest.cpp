// Hosted plug-in nodes and their library records through the page's road: the keys that
// tell plug-ins apart, the state a node drops when its plug-in changes, the re-pointing of
// a node whose record went missing when a preset is loaded, the identity a running node
// reports going into its record and the store, and what a newly chosen plug-in's load
// tells the page ("hostedPluginResourceLoadFailed" / "...Completed", the failed plug-in
// taken off the node and out of the library, the editor opened when asked for).
//
// A stand-in for the plug-in node (the same interface, no plug-in) refuses every file
// whose name starts with "broken" with an error of its own, as the real node does with a
// file that is no plug-in. With the test plug-ins built, the real node takes the same road
// with "Test Hosted Gain" and a junk ".vst3" file.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/GraphEdits.h"
#include "controller/graph/HostedPluginNodeKeys.h"
#include "effects/catalogue/EffectRegistry.h"
#include "storage/JsonStore.h"
#include "tests/controller/FakeHostedPluginNode.h"
#include "tests/controller/GraphEditSupport.h"
#include "tests/controller/ResourceLoadSupport.h"

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
#include <juce_events/juce_events.h>

#include "hosted/JuceHostedPluginEffect.h"
#include "tests/support/HeadlessDisplay.h"
#endif

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFakeKey = "test-hosted-resource-plugin";

// Loads nothing; a file whose name starts with "broken" is refused as the real node
// refuses a file that is no plug-in. Remembers the config it is given (an editor request
// among it) and counts reads of its error under the controller mutex: the real node may
// wait for the message thread there.
class FakeLoadingPlugin final : public FakeHostedPluginNode {
public:
    // Static because the registry's factory builds nodes without arguments, so a test has no way
    // to hand the mutex to one instance. The fixture sets it once its controller exists and clears
    // it in TearDown.
    static inline std::mutex* controllerMutex = nullptr;
    static inline int errorReadsUnderMutex = 0;

    // The two error keys are answered from what LoadResources last refused. Other keys go to the
    // base class, which is where the tests find values such as "showPluginEditor" that the
    // controller handed to the node.
    std::string GetConfig(const std::string& key) const override {
        if (key == "lastError") return error_;
        if (key == "lastErrorCode") {
            // The load report reads the code after the error; the state message reads the
            // error alone (a plain member read under the mutex there).
            CountIfHeld(controllerMutex, errorReadsUnderMutex);
            return code_;
        }
        return FakeHostedPluginNode::GetConfig(key);
    }
    // The return value tells the caller whether the node loaded. An empty file list returns true,
    // so a node without a plug-in counts as loaded and leaves its error texts empty.
    bool LoadResources(const std::vector<NodeResource>&, const std::vector<fs::path>& files) override {
        // rfind with position 0 can match at the start only, which makes it a prefix test: "broken
        // Synth.vst3" is refused, "unbroken.vst3" is not. It looks at the file name alone and is
        // case-sensitive, so the folder does not matter. The first refused file ends the loop.
        for (const fs::path& file : files)
            if (file.filename().string().rfind("broken", 0) == 0) {
                // The text holds the bare file name, without its folder, so a test can write out
                // the whole expected message although the test folder differs from run to run.
                error_ = "Fake host could not open " + file.filename().string();
                code_ = "fake-unreadable";
                return false;
            }
        return true;
    }

private:
    std::string error_, code_;
};

// Called from several fixtures and from a plain TEST, in whatever order a test filter leaves them.
// The static local runs its lambda on the first call of the process; later calls do nothing, so
// the effects are registered once.
void RegisterTestEffects() {
    static const bool once = [] {
#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
        RegisterJuceHostedPluginEffect();
#endif
        // After the real node: nodes of the stand-in name its key, the real ones its UUID.
        EffectTypeDescriptor d;
        d.uuid = kFakeKey;
        d.typeIds = {"plugin_host"};
        d.name = "Plugin Host";
        d.category = "utility";
        // The factory makes a new object per call, so a rebuilt node starts with empty error texts
        // and does not inherit a refusal from the node it replaces.
        EffectRegistry::Instance().Register(d.uuid, d, [] { return std::make_unique<FakeLoadingPlugin>(); });
        return true;
    }();
    (void)once;
}

// Builds a node directly, without a controller or JSON, for the tests of the free functions. The
// id is fixed at "p" since these tests use no graph in which nodes would need telling apart.
GraphNode Node(const std::string& type, std::vector<ResourceRef> resources,
               std::map<std::string, std::string> config = {}) {
    GraphNode node;
    node.id = "p";
    node.type = type;
    node.resources = std::move(resources);
    node.config = std::move(config);
    return node;
}

// Serves both as input and as expected value. Ref("plugin", "") is the form of a slot that has
// lost its plug-in: the type stays, id and path are empty.
ResourceRef Ref(const std::string& type, const std::string& id, const std::string& path = "") {
    ResourceRef ref;
    ref.resourceType = type;
    ref.resourceId = id;
    ref.filePath = path;
    return ref;
}

// ---- keys ----------------------------------------------------------------------------

struct KeyCase {
    // Also becomes the test's name suffix through the lambda at the end of the table, so it must
    // be unique there and hold only letters, digits and underscores.
    const char* name;
    std::vector<ResourceRef> resources;
    std::map<std::string, std::string> config;
    // Expected from the resource slots alone; what the node reports in its config must not show
    // here.
    const char* resourceKey;
    // Expected from the reported identity first, and equal to resourceKey where the config has no
    // usable identity.
    const char* identityKey;
};

// Lets GoogleTest print the case by name in a failure. It has to stand in the same namespace as
// the type, because it is found by argument-dependent lookup.
std::ostream& operator<<(std::ostream& os, const KeyCase& k) { return os << k.name; }

class HostedPluginKeys : public ::testing::TestWithParam<KeyCase> {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

// One node goes through both functions, so a row shows where they part. "StableIdFirst" has the
// slot id "x" and the stable id "S1": the resource key is "res:x", the identity key "stable:S1".
TEST_P(HostedPluginKeys, FollowTheFirstPluginSlotAndTheReportedIdentity) {
    const KeyCase& k = GetParam();
    const GraphNode node = Node(kFakeKey, k.resources, k.config);
    EXPECT_EQ(HostedPluginResourceKey(node), k.resourceKey);
    EXPECT_EQ(HostedPluginIdentityKey(node), k.identityKey);
}

// The prefix tells where a key came from: "res:" a record id, "path:" a file, "stable:" and "id:"
// the reported identity. Identity is tried as stable id, then identifier, then the resource key,
// and an empty stable id counts as missing. Backslashes become slashes, so "C:\Plugins" and
// "C:/Plugins" give one key.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostedPluginKeys,
    ::testing::Values(
        KeyCase{"NoResources", {}, {}, "", ""},
        KeyCase{"LibraryId", {Ref("plugin", "acme:synth")}, {}, "res:acme:synth", "res:acme:synth"},
        // The id wins over a path in the same slot.
        KeyCase{"IdAndPath", {Ref("plugin", "x", "/a/b.vst3")}, {}, "res:x", "res:x"},
        KeyCase{"PathOnly", {Ref("plugin", "", "C:\\Plugins\\My Synth.vst3")}, {},
                "path:C:/Plugins/My Synth.vst3", "path:C:/Plugins/My Synth.vst3"},
        // Slots of other types and empty plug-in slots are passed over.
        KeyCase{"SkipsOtherTypesAndEmptySlots",
                {Ref("ir", "room"), Ref("plugin", ""), Ref("plugin", "", "/b.lv2"), Ref("plugin", "later")}, {},
                "path:/b.lv2", "path:/b.lv2"},
        KeyCase{"OnlyOtherTypes", {Ref("nam", "amp"), Ref("ir", "cab")}, {}, "", ""},
        KeyCase{"StableIdFirst", {Ref("plugin", "x")}, {{"pluginStableId", "S1"}, {"pluginIdentifier", "I1"}},
                "res:x", "stable:S1"},
        KeyCase{"IdentifierNext", {Ref("plugin", "x")}, {{"pluginStableId", ""}, {"pluginIdentifier", "I1"}},
                "res:x", "id:I1"},
        // A name is no identity of its own.
        KeyCase{"NameIsNotIdentity", {Ref("plugin", "x")}, {{"pluginName", "Synth"}}, "res:x", "res:x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostedPluginIdentity, NodesAreTheSamePluginByIdentityKeyAloneAndTwoEmptyKeysMatch) {
    RegisterTestEffects();
    EXPECT_TRUE(SameHostedPluginIdentity(Node(kFakeKey, {}), Node(kFakeKey, {})));
    // The same plug-in reached through two records.
    EXPECT_TRUE(SameHostedPluginIdentity(Node(kFakeKey, {Ref("plugin", "a")}, {{"pluginStableId", "S"}}),
                                         Node(kFakeKey, {Ref("plugin", "b")}, {{"pluginStableId", "S"}})));
    // Neither node reports an identity, so the comparison falls back to the slots: "res:a" against
    // "res:b".
    EXPECT_FALSE(SameHostedPluginIdentity(Node(kFakeKey, {Ref("plugin", "a")}), Node(kFakeKey, {Ref("plugin", "b")})));
    // "stable:" and "id:" texts never meet.
    EXPECT_FALSE(SameHostedPluginIdentity(Node(kFakeKey, {}, {{"pluginStableId", "S"}}),
                                          Node(kFakeKey, {}, {{"pluginIdentifier", "S"}})));
    // A missing key reads as empty text, so callers cannot tell it from a key stored with an empty
    // value.
    EXPECT_EQ(NodeConfigValue(Node(kFakeKey, {}, {{"pluginName", "N"}}), "pluginName"), "N");
    EXPECT_EQ(NodeConfigValue(Node(kFakeKey, {}), "pluginName"), "");
}

// ---- stale state ---------------------------------------------------------------------

struct DropCase {
    const char* name;
    const char* type;
    // The resource key from before the change. The test's node holds Ref("plugin", "new"), whose
    // key is "res:new", so "res:old" stands for a change and "res:new" for none.
    const char* previousKey;
    std::map<std::string, std::string> config;
    // The expected return value; a caller can tell from it whether the config was altered.
    bool dropped;
    // The whole config afterwards, not just the removed keys, so a row also fails if an unrelated
    // entry is lost.
    std::map<std::string, std::string> after;
};

std::ostream& operator<<(std::ostream& os, const DropCase& d) { return os << d.name; }

class StaleHostedPluginState : public ::testing::TestWithParam<DropCase> {
protected:
    void SetUp() override { RegisterTestEffects(); }
};

// Six entries that belong to the plug-in and one, "keep", that does not. A drop must take the six
// together and leave the seventh, since a state without its identity, or the reverse, would
// describe no plug-in.
const std::map<std::string, std::string> kFullConfig = {
    {"pluginStateBase64", "U1RBVEU="}, {"pluginStableId", "S"}, {"pluginIdentifier", "I"}, {"pluginName", "N"},
    {"pluginManufacturer", "M"},       {"pluginFormat", "VST3"}, {"keep", "1"}};

// The function edits the node in place. In "ChangedWithState" the keys "res:old" and "res:new"
// differ and a state is stored, so it returns true and only "keep" is left.
TEST_P(StaleHostedPluginState, IsDroppedWithTheIdentityOnlyWhenThePluginChangedAndStateWasKept) {
    const DropCase& d = GetParam();
    GraphNode node = Node(d.type, {Ref("plugin", "new")}, d.config);
    EXPECT_EQ(DropStaleHostedPluginState(node, d.previousKey), d.dropped);
    EXPECT_EQ(node.config, d.after);
}

// The two dropped rows meet every condition, once with the state text and once with its length.
// Each remaining row breaks one condition: the key is the same, no state is stored, or the node is
// not a plug-in node. In those the config must come back untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, StaleHostedPluginState,
    ::testing::Values(DropCase{"ChangedWithState", kFakeKey, "res:old", kFullConfig, true, {{"keep", "1"}}},
                      // A copy sent to the page holds the length instead of the text.
                      DropCase{"ChangedWithStateLength",
                               kFakeKey,
                               "res:old",
                               {{"pluginStateBase64Length", "12"}, {"pluginName", "N"}},
                               true,
                               {}},
                      DropCase{"SameResource", kFakeKey, "res:new", kFullConfig, false, kFullConfig},
                      DropCase{"IdentityWithoutState",
                               kFakeKey,
                               "res:old",
                               {{"pluginName", "N"}, {"pluginStableId", "S"}},
                               false,
                               {{"pluginName", "N"}, {"pluginStableId", "S"}}},
                      DropCase{"NotAPluginNode", kGainTypeKey, "res:old", kFullConfig, false, kFullConfig}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the controller ------------------------------------------------------------------

// A started controller whose chooser the test answers, playing presets with stand-in
// plug-in nodes, with library records the test puts in.
class HostedPluginResources : public ControllerFixtureBase {
protected:
    // Frames per block. PrepareToPlay is given this size, and the test that plays blocks sizes its
    // buffers by it, so the two must agree.
    static constexpr int kBlock = 256;

    // The order matters. The effect types are registered before a controller can build nodes from
    // them, and the counter is zeroed before the first node can raise it. The messages of the
    // start are taken out last, so a test sees those it caused itself.
    void SetUp() override {
        RegisterTestEffects();
        FakeLoadingPlugin::errorReadsUnderMutex = 0;
        controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(48000.0, kBlock);
        Send({{"type", "uiReady"}});
        controller->OnEditorTick();
        host.TakeSent();
        // Set last because the mutex belongs to the controller, which has to exist first.
        FakeLoadingPlugin::controllerMutex = &controller->ControllerMutex();
    }
    // Runs before the fixture's members are destroyed. Clearing the pointer here keeps the static
    // from pointing at the mutex of a controller that is gone by the next test.
    void TearDown() override {
        FakeLoadingPlugin::controllerMutex = nullptr;
        EXPECT_EQ(FakeLoadingPlugin::errorReadsUnderMutex, 0) << "a plug-in node's error was read under the mutex";
    }

    // Sends the message as text, so it passes through the controller's own parsing as a message of
    // the page would. It is a direct call on the test's thread; work the controller posts to the
    // host waits for RunPosted.
    void Send(const json& message) { controller->HandleUIMessage(message.dump()); }

    // A file of that name under the test folder.
    fs::path File(const std::string& name) {
        const fs::path path = Root() / "plugins" / name;
        fs::create_directories(path.parent_path());
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before a caller passes the path on. The content is plain text, which is why
        // the real node refuses such a file.
        std::ofstream(path) << "bytes of " << name << "\n";
        return path;
    }

    // The category is the same for all these records and says nothing of the provider. A test in
    // which the provider matters puts "provider" into the metadata. Without a file argument the
    // record has an empty path.
    ResourceRecord Record(const std::string& id, const std::string& name, std::map<std::string, std::string> metadata,
                          const fs::path& file = {}) {
        ResourceRecord r;
        r.type = "plugin";
        r.id = id;
        r.name = name;
        r.category = "Local";
        r.filePath = file;
        r.metadata = std::move(metadata);
        return r;
    }
    // A failed ASSERT returns from this helper only; the calling test goes on with the failure
    // recorded.
    void Store(const ResourceRecord& record) { ASSERT_TRUE(controller->Resources().StoreResourceRecord(record)); }
    // Asks the library's index. This and InStore are separate questions, since a record can leave
    // the index and stay in the store, as a failed one of the "factory" provider does.
    bool InLibrary(const std::string& id) { return controller->GetResourceLibrary().Find("plugin", id).has_value(); }
    // Asks the JSON store directly, under the key built from type and id, so the answer does not
    // depend on what the library index holds.
    bool InStore(const std::string& id) {
        return controller->GetJsonStore().Get("resource", ResourceKey("plugin", id)).has_value();
    }

    // Builds the JSON form of a node, as the page sends it. An empty config is left out
    // altogether, so the preset then carries no "config" key for the node.
    static json PluginNode(const std::string& id, json resources, json config = json::object(),
                           const std::string& type = kFakeKey) {
        json node = {{"id", id}, {"type", type}, {"resources", std::move(resources)}};
        if (!config.empty()) node["config"] = std::move(config);
        return node;
    }
    static json OneNodeGraph(json node) {
        // The id is copied out before the node is moved into the array. The edges need it
        // afterwards, when the moved-from JSON no longer holds it. For "p" the edges are
        // "__input__" to "p" and "p" to "__output__".
        const std::string id = node["id"];
        return {{"nodes", json::array({NodeJson("__input__", "input"), std::move(node), NodeJson("__output__", "output")})},
                {"edges", json::array({EdgeJson("__input__", id), EdgeJson(id, "__output__")})}};
    }
    // Empty arguments leave their key out instead of sending an empty text, so a slot can name a
    // record, a file or both.
    static json PluginRef(const std::string& id, const std::string& path = "") {
        json ref = {{"resourceType", "plugin"}};
        if (!id.empty()) ref["resourceId"] = id;
        if (!path.empty()) ref["filePath"] = path;
        return ref;
    }

    // Loads the graph as a preset sent whole, without storing it first. Scenes are added only when
    // given. A test that counts log lines written by the load itself passes clearLog as false and
    // clears the log beforehand.
    void Load(const json& graph, const json& scenes = nullptr, bool clearLog = true) {
        json preset = {{"id", kEditPresetId}, {"name", "Edit"}, {"graph", graph}};
        if (!scenes.is_null()) preset["scenes"] = scenes;
        Send({{"type", "loadPreset"}, {"preset", preset}});
        ASSERT_EQ(controller->ActivePresetId(), kEditPresetId);
        // Posted work runs before the messages are taken, so messages it sends are removed as well
        // and do not show up in a test's LoadReports.
        host.RunPosted();
        host.TakeSent();
        if (clearLog) ClearSessionLog();
    }

    // Null when there is no editable graph or no such node. The pointer leads into the
    // controller's graph, so the tests look the node up again after a message instead of holding
    // on to it.
    const GraphNode* Edited(const std::string& id) {
        const SignalGraph* graph = controller->GetEditableGraph();
        return graph != nullptr ? FindGraphNode(*graph, id) : nullptr;
    }
    // Returns a copy, which stays valid over later edits. A missing node gives an empty list, so a
    // test's at(0) throws and fails there instead of reading past the end.
    std::vector<ResourceRef> ResourcesOf(const std::string& id) {
        const GraphNode* node = Edited(id);
        return node != nullptr ? node->resources : std::vector<ResourceRef>{};
    }
    FakeLoadingPlugin* Live(const std::string& id) {
        return dynamic_cast<FakeLoadingPlugin*>(controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, id));
    }

    // The messages of the plug-in load reports sent since the last call.
    std::vector<json> LoadReports() {
        std::vector<json> out;
        // TakeSent empties the host's list, so messages of other types are dropped here for good
        // and a second call returns only reports sent in between.
        for (const std::string& text : host.TakeSent()) {
            json m = json::parse(text);
            // The default covers a message without a "type": it is passed over and does not throw.
            const std::string type = m.value("type", "");
            if (type == "hostedPluginResourceLoadFailed" || type == "hostedPluginResourceLoadCompleted")
                out.push_back(std::move(m));
        }
        return out;
    }

    // Declared before the controller, so it is destroyed after it. The controller is built on this
    // host and must not outlive it.
    ChooserHost host;
    std::unique_ptr<PluginController> controller;
};

// ---- remap ---------------------------------------------------------------------------

struct RemapCase {
    const char* name;
    std::vector<ResourceRecord> records;
    // What the node says of its plug-in. With the record id gone, this is what the search has to
    // go by.
    json nodeConfig;
    const char* expectedId; // "" when the missing reference stays
};

std::ostream& operator<<(std::ostream& os, const RemapCase& r) { return os << r.name; }

// Free-standing because the case table is built outside the fixture and cannot call its Record. It
// sets neither category nor file, so only id, name and metadata can decide a match.
ResourceRecord R(const std::string& id, const std::string& name, std::map<std::string, std::string> metadata) {
    ResourceRecord r;
    r.type = "plugin";
    r.id = id;
    r.name = name;
    r.metadata = std::move(metadata);
    return r;
}

// Joins the controller fixture with the case parameter. WithParamInterface is not itself a test
// class, so the fixture keeps a single ::testing::Test base.
class HostedPluginRemap : public HostedPluginResources, public ::testing::WithParamInterface<RemapCase> {};

TEST_P(HostedPluginRemap, ALoadedPresetFindsItsMissingPluginRecordOnlyWhenOneRecordIsCertain) {
    const RemapCase& r = GetParam();
    // The records go in before the preset, since the search for a replacement happens while the
    // preset loads.
    for (const ResourceRecord& record : r.records) Store(record);
    // No case stores a record called "gone". The slot has a path too, so the test can tell a
    // replaced reference, whose path is emptied, from one left as it was.
    const json node = PluginNode("p", json::array({PluginRef("gone", "/old/place/Gone.vst3")}), r.nodeConfig);
    ClearSessionLog();
    // The same node stands in the preset's graph and in two scenes, because a scene carries a
    // graph of its own and would keep the missing id if only the main graph were searched. The log
    // is kept, as its lines are counted below.
    Load(OneNodeGraph(node), json::array({{{"id", "scene-1"}, {"title", "A"}, {"graph", OneNodeGraph(node)}},
                                          {{"id", "scene-2"}, {"title", "B"}, {"graph", OneNodeGraph(node)}}}),
         false);
    // An empty expectedId means the reference must still read "gone" afterwards.
    const std::string wanted = *r.expectedId ? r.expectedId : "gone";
    const PresetDocument& preset = *controller->WorkingCopy();
    std::vector<const SignalGraph*> graphs = {&preset.graph};
    for (const PresetScene& scene : preset.scenes) graphs.push_back(&scene.graph);
    ASSERT_EQ(graphs.size(), 3u);
    for (const SignalGraph* graph : graphs) {
        const GraphNode* p = FindGraphNode(*graph, "p");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->resources.size(), 1u);
        EXPECT_EQ(p->resources[0].resourceId, wanted);
        // A remapped reference names the record alone.
        EXPECT_EQ(p->resources[0].filePath.empty(), *r.expectedId != '\0');
        EXPECT_EQ(p->resources[0].resourceType, "plugin");
    }
    const Strings lines = LogLinesContaining("Hosted plugin resource remapped");
    if (*r.expectedId) {
        // The preset's graph and each of its two scenes.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[0], std::string("Hosted plugin resource remapped nodeId=p, missingId=gone, resolvedId=") +
                                r.expectedId);
    } else {
        EXPECT_EQ(lines, Strings{});
    }
}

// A replacement is made only when one record is certain. In "SeveralByFormat" four records are
// called "Synth", the format "vst3" leaves two, and the first by key, "c-vst3", is taken; without
// a format on the node the same two give no result. The maker can only rule a record out: a
// missing one passes, "acme-audio-inc" equals "Acme Audio, Inc.", and "Other Maker" is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostedPluginRemap,
    ::testing::Values(
        RemapCase{"TwoByStableIdNoFormat",
                  {R("a", "Other", {{"pluginStableId", "XYZ-1"}}), R("b", "Synth", {{"pluginStableId", "xyz 1"}})},
                  {{"pluginStableId", "XYZ-1"}},
                  // Normalised: "XYZ-1" and "xyz 1" are both "xyz-1"; "a" matches as well.
                  ""},
        RemapCase{"ByStableIdOne", {R("a", "Other", {{"pluginStableId", "S-2"}}), R("b", "Synth", {{"pluginStableId", "xyz 1"}})},
                  {{"pluginStableId", "XYZ-1"}}, "b"},
        RemapCase{"ByIdentifier", {R("a", "A", {{"pluginIdentifier", "VST3-Acme-Synth"}})},
                  {{"pluginIdentifier", "vst3 acme synth"}}, "a"},
        // Two records of the same name: the node's format decides, in the library's key order,
        // and a record without a format never matches it.
        RemapCase{"SeveralByFormat",
                  {R("a-none", "Synth", {}), R("b-lv2", "Synth", {{"pluginFormat", "LV2"}}),
                   R("c-vst3", "Synth", {{"pluginFormat", "VST3"}}), R("d-vst3", "Synth", {{"pluginFormat", "vst3"}})},
                  {{"pluginName", "Synth"}, {"pluginFormat", "vst3"}},
                  "c-vst3"},
        RemapCase{"SeveralWithoutNodeFormat",
                  {R("c-vst3", "Synth", {{"pluginFormat", "VST3"}}), R("d-vst3", "Synth", {{"pluginFormat", "vst3"}})},
                  {{"pluginName", "Synth"}},
                  ""},
        RemapCase{"SeveralNoneOfTheFormat",
                  {R("a", "Synth", {{"pluginFormat", "LV2"}}), R("b", "Synth", {})},
                  {{"pluginName", "Synth"}, {"pluginFormat", "VST3"}},
                  ""},
        RemapCase{"NamesCompareNormalised", {R("a", "Unrelated", {{"pluginName", "my-synth!"}})},
                  {{"pluginName", "My Synth"}}, "a"},
        // A record without "pluginName" is matched by its own name.
        RemapCase{"RecordNameWhenNoNameKey", {R("a", "My Synth", {})}, {{"pluginName", "my synth"}}, "a"},
        // A record that has the key is matched by it, not by its own name.
        RemapCase{"NameKeyWinsOverRecordName", {R("a", "My Synth", {{"pluginName", "Other"}})},
                  {{"pluginName", "My Synth"}}, ""},
        RemapCase{"MakerMissingOnRecord", {R("a", "Synth", {})},
                  {{"pluginName", "Synth"}, {"pluginManufacturer", "Acme Audio, Inc."}}, "a"},
        RemapCase{"MakerSameNormalised", {R("a", "Synth", {{"pluginManufacturer", "acme-audio-inc"}})},
                  {{"pluginName", "Synth"}, {"pluginManufacturer", "Acme Audio, Inc."}}, "a"},
        RemapCase{"MakerContradicts", {R("a", "Synth", {{"pluginManufacturer", "Other Maker"}})},
                  {{"pluginName", "Synth"}, {"pluginManufacturer", "Acme"}}, ""},
        // A node that says nothing of its plug-in but the maker finds nothing.
        RemapCase{"NoIdentityAtAll", {R("a", "Synth", {{"pluginManufacturer", "Acme"}})},
                  {{"pluginManufacturer", "Acme"}, {"pluginFormat", "VST3"}}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// "better" carries the very stable id the nodes report, so it would win a search. Node "p" keeps
// "present" because that record exists, and "q" is passed over because it names a file and no
// record id.
TEST_F(HostedPluginResources, ARecordThatIsThereAndANodeWithoutAnIdAreLeftAlone) {
    Store(Record("present", "Synth", {}));
    Store(Record("better", "Synth", {{"pluginStableId", "S"}}));
    const json config = {{"pluginStableId", "S"}, {"pluginName", "Synth"}};
    json graph = OneNodeGraph(PluginNode("p", json::array({PluginRef("present")}), config));
    // Added to the nodes without edges: the test only reads its reference back, so it need not be
    // on the signal path.
    graph["nodes"].push_back(PluginNode("q", json::array({PluginRef("", "/somewhere/Synth.vst3")}), config));
    Load(graph);
    EXPECT_EQ(ResourcesOf("p").at(0).resourceId, "present");
    EXPECT_EQ(ResourcesOf("q").at(0).resourceId, "");
    EXPECT_EQ(PathToGenericUtf8(ResourcesOf("q").at(0).filePath), "/somewhere/Synth.vst3");
    EXPECT_EQ(LogLinesContaining("Hosted plugin resource remapped"), Strings{});
}

// ---- identity mirror -----------------------------------------------------------------

TEST_F(HostedPluginResources, ReportedIdentityGoesIntoTheRecordAndTheStoreAndAnEmptyValueRemovesIt) {
    const fs::path file = File("Synth.vst3");
    Store(Record("rec", "Synth", {{"provider", "local"}}, file));
    Load(OneNodeGraph(PluginNode("p", json::array({PluginRef("rec")}))));
    FakeLoadingPlugin* live = Live("p");
    ASSERT_NE(live, nullptr);

    // Reads the store afresh on each call. A missing item gives a text that equals no metadata
    // object, so the comparison fails with a readable message instead of reading an empty
    // optional.
    auto storedMetadata = [&] {
        std::optional<json> item = controller->GetJsonStore().GetJson("resource", ResourceKey("plugin", "rec"));
        return item ? item->value("metadata", json::object()) : json("<not stored>");
    };
    live->Report("pluginManufacturer", "Acme");
    live->Report("pluginStableId", "S-1");
    // Not an identity key: the record does not take it.
    live->Report("pluginStateBase64", "U1RBVEU=");
    // The reports reach the record through work posted to the host, so record and store are looked
    // at after it has run.
    host.RunPosted();
    // "provider" was in the record before and must survive: reported values are merged into the
    // metadata, they do not replace it.
    const std::map<std::string, std::string> expected = {
        {"provider", "local"}, {"pluginManufacturer", "Acme"}, {"pluginStableId", "S-1"}};
    EXPECT_EQ(controller->GetResourceLibrary().Find("plugin", "rec")->metadata, expected);
    EXPECT_EQ(storedMetadata(), json(expected));

    live->Report("pluginManufacturer", "");
    host.RunPosted();
    const std::map<std::string, std::string> after = {{"provider", "local"}, {"pluginStableId", "S-1"}};
    EXPECT_EQ(controller->GetResourceLibrary().Find("plugin", "rec")->metadata, after);
    EXPECT_EQ(storedMetadata(), json(after));
}

// The reported name equals that of the stored record "other". The node's slot holds a path and no
// id, so nothing ties the two together, and a match by name must not be enough to write to a
// record.
TEST_F(HostedPluginResources, IdentityOfANodeWithoutALibraryRecordChangesNoRecord) {
    Store(Record("other", "Synth", {}));
    json graph = OneNodeGraph(PluginNode("p", json::array({PluginRef("", File("Synth.vst3").string())})));
    Load(graph);
    Live("p")->Report("pluginName", "Synth");
    host.RunPosted();
    EXPECT_TRUE(controller->GetResourceLibrary().Find("plugin", "other")->metadata.empty());
}

// ---- a new plug-in for the node ------------------------------------------------------

TEST_F(HostedPluginResources, AnotherPluginDropsTheStoredStateAndIdentityTheSameOneKeepsThem) {
    Store(Record("one", "One", {}, File("One.vst3")));
    Store(Record("two", "Two", {}, File("Two.vst3")));
    const json config = {{"pluginStateBase64", "U1RBVEU="}, {"pluginName", "One"}, {"pluginFormat", "VST3"},
                         {"mix", "keep"}};
    Load(OneNodeGraph(PluginNode("p", json::array({PluginRef("one")}), config)));

    // The same record is chosen again, so the key is "res:one" before and after. The node keeps
    // its four config entries although the resource was set anew.
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", "one"}});
    EXPECT_EQ(Edited("p")->config.size(), 4u) << "the same plug-in keeps its state";
    EXPECT_EQ(LogLinesContaining("dropped stale plugin state"), Strings{});

    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", "two"}});
    // The key went from "res:one" to "res:two" while a state was stored, so the three plug-in
    // entries go together. "mix" belongs to the node and stays.
    EXPECT_EQ(Edited("p")->config, (std::map<std::string, std::string>{{"mix", "keep"}}));
    EXPECT_EQ(LogLinesContaining("Hosted plugin resource changed"),
              Strings{"Hosted plugin resource changed, dropped stale plugin state nodeId=p"});
    // The engine plays the change, and the stored preset holds it too.
    EXPECT_EQ(FindGraphNode(controller->WorkingCopy()->graph, "p")->config.count("pluginStateBase64"), 0u);
    EXPECT_NE(Live("p"), nullptr);
}

TEST_F(HostedPluginResources, IdentityWithoutStoredStateStaysWhenThePluginChanges) {
    Store(Record("two", "Two", {}, File("Two.vst3")));
    // The key changes here as well, from "res:one" to "res:two", but the node holds a name and no
    // state. Without a state there is nothing stale to drop, so the old name remains.
    Load(OneNodeGraph(PluginNode("p", json::array({PluginRef("one")}), {{"pluginName", "One"}})));
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceIndex", 0}, {"resourceType", "plugin"},
          {"resourceId", "two"}});
    EXPECT_EQ(Edited("p")->config, (std::map<std::string, std::string>{{"pluginName", "One"}}));
    EXPECT_EQ(LogLinesContaining("dropped stale plugin state"), Strings{});
}

TEST_F(HostedPluginResources, ALoadedPluginIsReportedAndItsEditorOpensOnlyWhenThePageAskedForIt) {
    Store(Record("one", "One", {}, File("One.vst3")));
    Load(OneNodeGraph(PluginNode("p", json::array())));

    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", "one"}});
    // The whole message is compared, so an extra key would fail too. The page sent no slot index,
    // and the report therefore has none; the next request names slot 0 and gets it back.
    EXPECT_EQ(LoadReports(), std::vector<json>({{{"type", "hostedPluginResourceLoadCompleted"},
                                                  {"nodeId", "p"},
                                                  {"resourceType", "plugin"},
                                                  {"resourceId", "one"}}}));
    ASSERT_NE(Live("p"), nullptr);
    EXPECT_EQ(Live("p")->GetConfig("showPluginEditor"), "");

    // The slot already holds this record. Choosing it again still counts as a load: it is reported
    // and the editor request is honoured.
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceIndex", 0}, {"resourceType", "plugin"},
          {"resourceId", "one"}, {"openPluginEditorAfterLoad", true}});
    EXPECT_EQ(LoadReports(), std::vector<json>({{{"type", "hostedPluginResourceLoadCompleted"},
                                                  {"nodeId", "p"},
                                                  {"resourceType", "plugin"},
                                                  {"resourceIndex", 0},
                                                  {"resourceId", "one"}}}));
    ASSERT_NE(Live("p"), nullptr);
    EXPECT_EQ(Live("p")->GetConfig("showPluginEditor"), "1") << "the new node was asked to open its editor";
    // A window is not part of the preset.
    EXPECT_EQ(Edited("p")->config.count("showPluginEditor"), 0u);
    EXPECT_EQ(FindGraphNode(controller->WorkingCopy()->graph, "p")->config.count("showPluginEditor"), 0u);
}

TEST_F(HostedPluginResources, OtherResourceTypesGetNoLoadReport) {
    Load(OneNodeGraph(PluginNode("p", json::array())));
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "ir"}, {"filePath", File("broken.wav").string()},
          {"openPluginEditorAfterLoad", true}});
    EXPECT_EQ(LoadReports(), std::vector<json>{});
    EXPECT_EQ(Live("p")->GetConfig("showPluginEditor"), "");
}

TEST_F(HostedPluginResources, AFailedLocalPluginIsReportedWithTheNodesOwnErrorAndLeavesNodeLibraryAndStore) {
    const fs::path broken = File("broken Synth.vst3");
    // The provider "local" decides how far the removal goes: such a record leaves the library's
    // index and the store, while one from another provider stays in the store.
    Store(Record("bad", "Broken", {{"provider", "local"}}, broken));
    Load(OneNodeGraph(PluginNode("p", json::array({PluginRef("", File("Good.vst3").string())}),
                                 {{"pluginStateBase64", "U1RBVEU="}, {"pluginName", "Good"}})));

    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", "bad"},
          {"openPluginEditorAfterLoad", true}});
    EXPECT_EQ(LoadReports(), std::vector<json>({{{"type", "hostedPluginResourceLoadFailed"},
                                                  {"nodeId", "p"},
                                                  {"resourceType", "plugin"},
                                                  {"message", "Fake host could not open broken Synth.vst3"},
                                                  {"errorCode", "fake-unreadable"},
                                                  {"resourceId", "bad"},
                                                  {"filePath", PathToGenericUtf8(broken)}}}));
    // The node is left without a plug-in, in the editable graph, the working copy and the engine.
    ASSERT_EQ(ResourcesOf("p").size(), 1u);
    // The slot itself remains, typed "plugin" but empty, so the list keeps its length and the node
    // can take another plug-in in the same place.
    EXPECT_EQ(ResourcesOf("p")[0], Ref("plugin", ""));
    EXPECT_EQ(FindGraphNode(controller->WorkingCopy()->graph, "p")->resources.at(0), Ref("plugin", ""));
    ASSERT_NE(Live("p"), nullptr);
    EXPECT_EQ(Live("p")->GetConfig("showPluginEditor"), "") << "no editor for a plug-in that failed";
    EXPECT_FALSE(InLibrary("bad"));
    EXPECT_FALSE(InStore("bad"));
    // The old plug-in's state went when the resource changed.
    EXPECT_EQ(Edited("p")->config.count("pluginStateBase64"), 0u);
}

TEST_F(HostedPluginResources, AFailedRecordOfAnotherProviderLeavesTheIndexButStaysInTheStore) {
    // Differs from the "local" case in the provider. The record is taken out of the index for now,
    // but its stored copy has to survive the failed load.
    Store(Record("shipped", "Broken", {{"provider", "factory"}}, File("broken.vst3")));
    Load(OneNodeGraph(PluginNode("p", json::array({PluginRef("", File("Good.vst3").string())}))));
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", "shipped"}});
    const std::vector<json> reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "hostedPluginResourceLoadFailed");
    EXPECT_FALSE(InLibrary("shipped"));
    EXPECT_TRUE(InStore("shipped"));
    EXPECT_EQ(ResourcesOf("p").at(0), Ref("plugin", ""));
}

TEST_F(HostedPluginResources, AFailedFileInAnIndexedSlotResetsThatSlotOnly) {
    Load(OneNodeGraph(PluginNode("p", json::array({{{"resourceType", "ir"}, {"resourceId", "room"}}, PluginRef("old")}))));
    const fs::path broken = File("broken.lv2");
    // The index counts from zero, so 1 is the plug-in slot behind the "ir" one. The request
    // carries a path and no record id, so the report has "filePath" and no "resourceId".
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceIndex", 1}, {"filePath", broken.string()}});
    EXPECT_EQ(LoadReports(), std::vector<json>({{{"type", "hostedPluginResourceLoadFailed"},
                                                  {"nodeId", "p"},
                                                  {"resourceType", "plugin"},
                                                  {"message", "Fake host could not open broken.lv2"},
                                                  {"errorCode", "fake-unreadable"},
                                                  {"resourceIndex", 1},
                                                  {"filePath", PathToGenericUtf8(broken)}}}));
    const std::vector<ResourceRef> after = ResourcesOf("p");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], Ref("ir", "room"));
    EXPECT_EQ(after[1], Ref("plugin", ""));
}

TEST_F(HostedPluginResources, DroppingWithoutAnIndexResetsTheFirstPluginSlotNotTheFirstSlot) {
    Load(OneNodeGraph(PluginNode("p", json::array({{{"resourceType", "ir"}, {"resourceId", "room"}}, PluginRef("x"),
                                                   PluginRef("y")}))));
    // -1 means that no index was given. The slots are "ir", "x" and "y", so the first plug-in slot
    // is index 1; resetting index 0 would have cost the node its "ir" resource.
    controller->DropFailedHostedPluginResource("p", Ref("plugin", "x"), -1);
    EXPECT_EQ(ResourcesOf("p"), (std::vector<ResourceRef>{Ref("ir", "room"), Ref("plugin", ""), Ref("plugin", "y")}));
    // The engine plays the node as it is now.
    EXPECT_EQ(FindGraphNode(controller->Mixer().instanceList.FindLive(kEditPresetId)->executor.graph, "p")->resources.at(1), Ref("plugin", ""));
    // An index beyond the list resets nothing; another type is not a plug-in to drop.
    controller->DropFailedHostedPluginResource("p", Ref("plugin", "y"), 7);
    // Index 0 is in range, so it is the type "ir" that keeps this call from resetting anything.
    controller->DropFailedHostedPluginResource("p", Ref("ir", "room"), 0);
    EXPECT_EQ(ResourcesOf("p"), (std::vector<ResourceRef>{Ref("ir", "room"), Ref("plugin", ""), Ref("plugin", "y")}));
}

TEST_F(HostedPluginResources, AChosenFileGoesThroughTheLibraryAndAFailedOneIsGoneFromItAgain) {
    Load(OneNodeGraph(PluginNode("p", json::array())));
    Send({{"type", "browseNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"},
          {"openPluginEditorAfterLoad", true}});
    // Plays the user's choice in the file dialog. The record for the file is made on the way, so
    // its id is not known beforehand and is read from the report below.
    host.Answer(File("Fine.vst3"));
    std::vector<json> reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "hostedPluginResourceLoadCompleted");
    const std::string fine = reports[0].value("resourceId", "");
    EXPECT_TRUE(InLibrary(fine) && InStore(fine)) << fine;
    EXPECT_EQ(Live("p")->GetConfig("showPluginEditor"), "1");

    Send({{"type", "browseNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}});
    host.Answer(File("broken.vst3"));
    reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "hostedPluginResourceLoadFailed");
    const std::string broken = reports[0].value("resourceId", "");
    ASSERT_FALSE(broken.empty());
    EXPECT_FALSE(InLibrary(broken));
    EXPECT_FALSE(InStore(broken));
    EXPECT_TRUE(InLibrary(fine)) << "only the failed record goes";
    // The node began with an empty list. The chosen plug-in added one slot, and the failure
    // empties that slot without removing it.
    EXPECT_EQ(ResourcesOf("p"), std::vector<ResourceRef>{Ref("plugin", "")});
}

TEST_F(HostedPluginResources, AMissingNodeGetsNoLoadReport) {
    Store(Record("bad", "Broken", {{"provider", "local"}}, File("broken.vst3")));
    Load(OneNodeGraph(PluginNode("p", json::array())));
    Send({{"type", "updateNodeResource"}, {"nodeId", "nobody"}, {"resourceType", "plugin"}, {"resourceId", "bad"}});
    EXPECT_EQ(LoadReports(), std::vector<json>{});
    EXPECT_TRUE(InLibrary("bad"));
    EXPECT_FALSE(controller->ReportHostedPluginResourceLoadFailure("nobody", Ref("plugin", "bad"), -1));
}

#ifdef TONEWELL_TEST_HOSTED_GAIN_VST3
// ---- the real node -------------------------------------------------------------------

constexpr const char* kHostedUuid = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";

// The main thread is JUCE's message thread while the suite runs; JUCE is shut down after
// its last test, once every controller (and with it every plug-in) is gone.
class RealHostedPluginResources : public HostedPluginResources {
public:
    static void SetUpTestSuite() {
        // Without a DISPLAY variable the suite settles for no display before JUCE is initialised;
        // done afterwards it would come too late for what JUCE sets up at its start.
        if (::getenv("DISPLAY") == nullptr) UseNoDisplay();
        // Held by a raw pointer so that TearDownTestSuite decides when JUCE shuts down. A static
        // object would live until the end of the process.
        initialiser_ = new juce::ScopedJuceInitialiser_GUI();
    }
    static void TearDownTestSuite() {
        delete initialiser_;
        initialiser_ = nullptr;
    }

protected:
    void SetUp() override {
        ASSERT_TRUE(fs::is_directory(TONEWELL_TEST_HOSTED_GAIN_VST3)) << "the test plug-in was not built";
        HostedPluginResources::SetUp();
    }
    std::string LiveConfig(const std::string& id, const std::string& key) {
        EffectProcessor* p = controller->Mixer().FindInstanceNodeProcessor(kEditPresetId, id);
        return p != nullptr ? p->GetConfig(key) : "<no node>";
    }

private:
    static inline juce::ScopedJuceInitialiser_GUI* initialiser_ = nullptr;
};

TEST_F(RealHostedPluginResources, TheTestPluginLoadsAndAJunkFileFailsWithTheNodesOwnError) {
    Load(OneNodeGraph(PluginNode("p", json::array(), json::object(), kHostedUuid)));

    // The real plug-in: loaded by the time the report asks, so it is reported as loaded.
    Send({{"type", "browseNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}});
    host.Answer(TONEWELL_TEST_HOSTED_GAIN_VST3);
    std::vector<json> reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "hostedPluginResourceLoadCompleted") << reports[0].dump();
    const std::string gain = reports[0].value("resourceId", "");
    EXPECT_TRUE(InLibrary(gain));
    EXPECT_EQ(LiveConfig("p", "pluginName"), "Test Hosted Gain");
    EXPECT_EQ(LiveConfig("p", "lastError"), "");
    // The running node knew its name already; the editable graph and the record learn it through
    // posted work, which has to run before they are read.
    host.RunPosted();
    EXPECT_EQ(NodeConfigValue(*Edited("p"), "pluginName"), "Test Hosted Gain");
    // The identity the node reported went into its record and the node, the plug-in's
    // maker and stable id with it.
    const std::map<std::string, std::string> identity = {
        {"pluginName", "Test Hosted Gain"},
        {"pluginManufacturer", "Tonewell Test Plugins"},
        {"pluginStableId", "tonewell-test-plugins.test-hosted-gain"}};
    const std::optional<ResourceRecord> record = controller->GetResourceLibrary().Find("plugin", gain);
    ASSERT_TRUE(record.has_value());
    for (const auto& [key, value] : identity) {
        EXPECT_EQ(RecordMetadataValue(*record, key), value) << key;
        EXPECT_EQ(NodeConfigValue(*Edited("p"), key), value) << key;
    }

    // A file that is no plug-in: the node's own sentence and code reach the page.
    const fs::path junk = File("x.vst3");
    Send({{"type", "browseNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}});
    host.Answer(junk);
    reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    const json& failed = reports[0];
    EXPECT_EQ(failed["type"], "hostedPluginResourceLoadFailed");
    EXPECT_EQ(failed["nodeId"], "p");
    EXPECT_FALSE(failed.value("message", "").empty());
    EXPECT_FALSE(failed.value("errorCode", "").empty());
    EXPECT_EQ(failed.value("filePath", ""), PathToGenericUtf8(junk));
    const std::string junkId = failed.value("resourceId", "");
    ASSERT_FALSE(junkId.empty());
    EXPECT_FALSE(InLibrary(junkId));
    EXPECT_FALSE(InStore(junkId));
    EXPECT_TRUE(InLibrary(gain));
    EXPECT_EQ(ResourcesOf("p"), std::vector<ResourceRef>{Ref("plugin", "")});
    EXPECT_EQ(NodeConfigValue(*Edited("p"), "pluginStateBase64"), "");

    // Chosen again, the test plug-in loads once more.
    Send({{"type", "updateNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}, {"resourceId", gain}});
    reports = LoadReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["type"], "hostedPluginResourceLoadCompleted");
    EXPECT_EQ(LiveConfig("p", "pluginName"), "Test Hosted Gain");
}

// An edit rebuilds the preset: the rebuilt node takes the running plug-in over at once,
// while the outgoing instance still plays, not from the file after it has faded out.
TEST_F(RealHostedPluginResources, AnEditHandsTheRunningPluginToTheRebuiltNodeBeforeTheOldOneFades) {
    Load(OneNodeGraph(PluginNode("p", json::array(), json::object(), kHostedUuid)));
    Send({{"type", "browseNodeResource"}, {"nodeId", "p"}, {"resourceType", "plugin"}});
    host.Answer(TONEWELL_TEST_HOSTED_GAIN_VST3);
    ASSERT_EQ(LoadReports().size(), 1u);
    ASSERT_EQ(LiveConfig("p", "pluginName"), "Test Hosted Gain");
    // Finishes what the first load left pending before the log is cleared, so the lines counted at
    // the end come from the edit alone.
    controller->RunMixerHousekeeping();
    ClearSessionLog();

    Send({{"type", "addSignalPathNode"}, {"effectType", "gain"}, {"insertAfter", "p"}});
    // The next tick comes after the outgoing instance has held its tail and faded out.
    std::vector<float> left(kBlock, 0.1f), right(kBlock, 0.1f);
    // 1000 blocks of 256 frames at 48 kHz are about 5.3 seconds of sound. No housekeeping runs in
    // between, so a hand-over that waited for it would find the outgoing instance already faded
    // out.
    for (int b = 0; b < 1000; ++b) {
        // Input and output are the same buffers, so each block overwrites its input. Refilling
        // them below keeps the level at 0.1; otherwise a plug-in that halves the signal would be
        // fed its own output and fall towards silence.
        ASSERT_TRUE(controller->ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock));
        std::fill(left.begin(), left.end(), 0.1f);
        std::fill(right.begin(), right.end(), 0.1f);
    }
    // A precondition for the checks below: if the old instance were still fading, a late hand-over
    // could still succeed and the test would prove nothing.
    ASSERT_EQ(controller->Mixer().instanceList.CountFading(), 0u);
    controller->RunMixerHousekeeping();

    EXPECT_EQ(LogLinesContaining("CompleteHandOver predecessor unavailable"), std::vector<std::string>{});
    // Exactly one line: the rebuilt node took the running plug-in over once, and the housekeeping
    // after the fade did not do it again.
    EXPECT_EQ(LogLinesContaining("TakeInstanceFrom plugin=").size(), 1u);
    EXPECT_EQ(LiveConfig("p", "pluginName"), "Test Hosted Gain");
}
#endif

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
