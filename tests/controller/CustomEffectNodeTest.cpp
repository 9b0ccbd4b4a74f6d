// Custom effect nodes through the page's road: a started controller gets the page's
// messages (add a "wasm_host" node, give it a module file, move a parameter, load a
// preset) and the node is checked where the page reads it (the state message), in the
// log, and in what the engine plays. The modules are small text-form fixtures
// (tests/controller/wasm) whose guests scale the signal by their "gain" parameter.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "controller/graph/CustomEffectNodes.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kCustom = "b96693c3-b1f4-44f8-99b4-016620f89d95";
const std::string kAdded = kCustom + "_" + std::to_string(kFixedTicks);

std::string Module(const char* stem) { return (fs::path(TONEWELL_TEST_WASM_DIR) / (std::string(stem) + ".wasm")).string(); }

// The gain module's cache as the node must hold it: every line, in order, compact.
const std::string kGainCache =
    R"([{"key":"effect.name","value":"Fixture Gain"},{"key":"effect.category","value":"dynamics"},)"
    R"({"key":"param.0.id","value":"gain"},{"key":"param.0.name","value":"Gain"},{"key":"param.0.min","value":"0"},)"
    R"({"key":"param.0.max","value":"2"},{"key":"param.0.default","value":"1"},{"key":"param.0.step","value":"0.01"},)"
    R"({"key":"param.0.unit","value":"x"},{"key":"param.1.id","value":"tone"},{"key":"param.1.name","value":"Tone"},)"
    R"({"key":"param.1.default","value":"0.25"}])";

json Plain() {
    return {{"nodes", json::array({NodeJson("__input__", "input"), NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", "__output__")})}};
}

// in -> one node -> out.
json WithNode(const json& node) {
    return {{"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", node["id"]), EdgeJson(node["id"], "__output__")})}};
}

json CustomNode(const std::string& id, const std::string& module, json extra = json::object()) {
    json node = {{"id", id}, {"type", "wasm_host"}};
    if (!module.empty()) node["resources"] = json::array({{{"resourceType", "wasm"}, {"filePath", module}}});
    node.update(extra);
    return node;
}

class CustomEffectNodes : public GraphEditFixture {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        SetCustomEffects(true);
    }

    void SetModule(const std::string& nodeId, const std::string& module) {
        Send({{"type", "updateNodeResource"}, {"nodeId", nodeId}, {"resourceType", "wasm"}, {"filePath", module}});
    }

    // The last state the page receives (asked for, as the page does after an edit).
    json PageState() {
        host.TakeSent();
        Send({{"type", "requestState"}});
        controller->OnEditorTick();
        const std::vector<json> states = OfType(host.TakeSent(), "state");
        EXPECT_FALSE(states.empty());
        return states.empty() ? json::object() : states.back();
    }

    // The node as the page draws it: from the active scene's graph of the state's preset.
    json PageNode(const std::string& id) {
        const json state = PageState();
        const json& preset = state["preset"];
        const std::string scene = state.value("activeSceneId", "");
        for (const json& s : preset.value("scenes", json::array())) {
            if (s.value("id", "") != scene) continue;
            for (const json& node : s["graph"]["nodes"])
                if (node.value("id", "") == id) return node;
        }
        ADD_FAILURE() << "no node " << id << " in the page's graph";
        return json::object();
    }

    // The node the engine was built from.
    const GraphNode& EngineNode(const std::string& id) {
        static const GraphNode none;
        const SignalGraph* graph = EngineGraph();
        if (graph != nullptr)
            for (const GraphNode& node : graph->nodes)
                if (node.id == id) return node;
        ADD_FAILURE() << "the engine runs no node " << id;
        return none;
    }

    // Param ids of a page node, in key order.
    static Strings ParamKeys(const json& node) {
        Strings keys;
        const json params = node.value("params", json::object());
        for (auto it = params.begin(); it != params.end(); ++it) keys.push_back(it.key());
        return keys;
    }

    static std::string Config(const json& node, const std::string& key) {
        return node.value("config", json::object()).value(key, "");
    }

    double SettledRms() {
        Play(kRate * 0.3 / kBlock, 0.5f);
        return Rms(Play(kRate * 0.1 / kBlock, 0.5f));
    }
};

TEST_F(CustomEffectNodes, AnAddedNodeTakesItsModulesParametersLabelAndCategoryAndPlaysThem) {
    Load(Plain());
    const double dry = SettledRms();
    Send({{"type", "addSignalPathNode"}, {"effectType", "wasm_host"}, {"insertAfter", "__input__"}});
    json node = PageNode(kAdded);
    EXPECT_EQ(node["label"], "Custom Effect");
    EXPECT_EQ(node["category"], "utility");
    EXPECT_EQ(ParamKeys(node), (Strings{"inputGainDb", "mix", "outputGainDb"}));
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), "");

    SetModule(kAdded, Module("gain_module"));
    node = PageNode(kAdded);
    EXPECT_EQ(node["label"], "Fixture Gain");
    EXPECT_EQ(node["category"], "dynamics");
    EXPECT_EQ(ParamKeys(node), (Strings{"gain", "inputGainDb", "mix", "outputGainDb", "tone"}));
    EXPECT_EQ(node["params"]["gain"], 1.0);
    EXPECT_EQ(node["params"]["tone"], 0.25);
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), kGainCache);
    EXPECT_FALSE(PageState()["nodeErrors"].contains(kAdded));

    // The page's slider reaches the guest by the module's own id: half the gain, half the
    // level (the guest multiplies by it; mix 1, no host gains).
    const double unity = SettledRms();
    ASSERT_NEAR(Db(unity / dry), 0.0, 0.05) << "the module at gain 1 passes the sine unchanged";
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", kAdded}, {"paramKey", "gain"}, {"value", 0.5}});
    EXPECT_NEAR(Db(SettledRms() / unity), Db(0.5), 0.05);
    EXPECT_EQ(PageNode(kAdded)["params"]["gain"], 0.5);
}

TEST_F(CustomEffectNodes, AReplacedNodeRefreshesFromTheResourcesOfTheRequest) {
    Load(GainChain({{"a", 0.0}}));
    Send({{"type", "replaceSignalPathNode"},
          {"nodeId", "a"},
          {"newEffectType", "wasm_host"},
          {"resources", json::array({{{"resourceType", "wasm"}, {"filePath", Module("gain_module")}}})}});
    const json node = PageNode("a");
    EXPECT_EQ(node["label"], "Fixture Gain");
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), kGainCache);
    EXPECT_EQ(ParamKeys(node), (Strings{"gain", "inputGainDb", "mix", "outputGainDb", "tone"}));
}

TEST_F(CustomEffectNodes, AModuleChangeKeepsSharedValuesDropsTheOldModulesParametersAndTakesItsNames) {
    Load(WithNode(CustomNode("fx", Module("gain_module"))));
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "fx"}, {"paramKey", "gain"}, {"value", 0.8}});
    SetModule("fx", Module("level_module"));
    const json node = PageNode("fx");
    EXPECT_EQ(ParamKeys(node), (Strings{"gain", "level"})) << "tone was the old module's";
    EXPECT_EQ(node["params"]["gain"], 0.8) << "both modules list gain";
    EXPECT_EQ(node["params"]["level"], 0.5) << "a new parameter starts at its default";
    EXPECT_EQ(node["label"], "Fixture Level") << "the old module's label is replaced";
    EXPECT_EQ(node["category"], "eq");
}

TEST_F(CustomEffectNodes, AUserLabelSurvivesModuleChangesAndTheFallBackToThePlainEffect) {
    Load(Plain());
    Send({{"type", "addSignalPathNode"}, {"effectType", "wasm_host"}, {"insertAfter", "__input__"},
          {"label", "Lead Tone"}});
    SetModule(kAdded, Module("gain_module"));
    json node = PageNode(kAdded);
    EXPECT_EQ(node["label"], "Lead Tone");
    EXPECT_EQ(node["category"], "dynamics") << "the category was the plain type's, so the module's is taken";
    SetModule(kAdded, Module("level_module"));
    EXPECT_EQ(PageNode(kAdded)["label"], "Lead Tone");

    // A slot emptied by the page: the module's parameters and cache go, the category the
    // module gave returns to the plain type's, the user's label stays.
    Send({{"type", "updateNodeResource"}, {"nodeId", kAdded}, {"resourceType", "wasm"}, {"resourceIndex", 0}});
    node = PageNode(kAdded);
    EXPECT_EQ(ParamKeys(node), (Strings{"inputGainDb", "mix", "outputGainDb"}));
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), "");
    EXPECT_EQ(node["label"], "Lead Tone");
    EXPECT_EQ(node["category"], "utility");
}

TEST_F(CustomEffectNodes, ALoadedPresetIsPreparedFromItsModuleAndTakesLegacySlotValues) {
    Load(Plain());
    const double dry = SettledRms();
    // A node saved before its module described itself: the slot value under the generic
    // id, no cache, no label.
    Load(WithNode(CustomNode("fx", Module("gain_module"), {{"label", ""}, {"params", {{"param1", 0.7}}}})));
    const json node = PageNode("fx");
    EXPECT_EQ(node.value("label", ""), "Fixture Gain") << "an empty label is filled from the module";
    EXPECT_EQ(ParamKeys(node), (Strings{"gain", "param1", "tone"})) << "legacy keys stay";
    EXPECT_EQ(node["params"]["gain"], 0.7) << "the legacy slot value becomes the module's first parameter";
    EXPECT_EQ(node["params"]["tone"], 0.25);
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), kGainCache);
    // The graph the engine was built from was prepared the same way.
    const GraphNode& running = EngineNode("fx");
    EXPECT_EQ(running.label, "Fixture Gain");
    EXPECT_EQ(running.params, (std::map<std::string, double>{{"gain", 0.7}, {"param1", 0.7}, {"tone", 0.25}}));
    EXPECT_EQ(running.config.at(kWasmDescriptorConfigKey), kGainCache);
    // The engine plays the preset the same way: gain 0.7 on the guest.
    EXPECT_NEAR(Db(SettledRms() / dry), Db(0.7), 0.05);
}

struct CacheCase {
    const char* name;
    const char* cache;
    const char* error; // after "WASM descriptor cache parse failed for node fx: "
};

std::ostream& operator<<(std::ostream& os, const CacheCase& c) { return os << c.name; }

class CustomEffectCaches : public CustomEffectNodes, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CustomEffectCaches, ThatCannotBeReadAreLoggedAndCountAsNoCache) {
    const CacheCase& c = GetParam();
    Load(Plain());
    ClearSessionLog();
    Send({{"type", "loadPreset"},
          {"preset",
           {{"id", kEditPresetId},
            {"name", "Edit"},
            {"graph", WithNode(CustomNode("fx", Module("gain_module"),
                                          {{"params", {{"param1", 0.3}}}, {"config", {{"wasmGuestDescriptor", c.cache}}}}))}}}});
    const Strings lines = LogLinesContaining("WASM descriptor cache parse failed");
    ASSERT_FALSE(lines.empty());
    const std::string expected = std::string("WASM descriptor cache parse failed for node fx: ") + c.error;
    // The JSON library's own message follows the prefix for text that is not JSON.
    EXPECT_EQ(lines.front().substr(0, expected.size()), expected);
    const json node = PageNode("fx");
    EXPECT_EQ(node["params"]["gain"], 0.3) << "without a cache the legacy slot value is consulted";
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), kGainCache) << "the unreadable cache is replaced";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CustomEffectCaches,
    ::testing::Values(CacheCase{"NotAnArray", R"({"key":"effect.name","value":"x"})",
                                "WASM descriptor config must be a JSON array of { key, value } entries."},
                      CacheCase{"NotJson", "[{", "Failed to parse WASM descriptor config: "},
                      CacheCase{"DuplicateParameterId",
                                R"([{"key":"param.0.id","value":"a"},{"key":"param.1.id","value":"a"}])",
                                "WASM descriptor declares duplicate parameter id 'a'."}),
    [](const auto& info) { return std::string(info.param.name); });

struct NetworkCase {
    const char* name;
    bool customEffectsOn;
    const char* type;
    bool dropped;
};

std::ostream& operator<<(std::ostream& os, const NetworkCase& c) { return os << c.name; }

class CustomEffectNetworkPaths : public CustomEffectNodes, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(CustomEffectNetworkPaths, AreDroppedFromCustomEffectNodesOnly) {
    const NetworkCase& c = GetParam();
    SetCustomEffects(c.customEffectsOn);
    Load(WithNode({{"id", "fx"}, {"type", c.type}}));
    const std::string share = "//studio/modules/fx.wasm";
    Send({{"type", "updateNodeResource"}, {"nodeId", "fx"}, {"resourceType", "wasm"}, {"filePath", share}});
    const json node = PageNode("fx");
    const std::string kept = node["resources"].empty() ? "" : node["resources"][0].value("filePath", "");
    EXPECT_EQ(kept, c.dropped ? "" : share);
    const Strings lines = LogLinesContaining("Custom Effect fx: dropped");
    EXPECT_EQ(lines, c.dropped ? Strings{"Custom Effect fx: dropped a module path on a network share"} : Strings{});
}

INSTANTIATE_TEST_SUITE_P(Cases, CustomEffectNetworkPaths,
                         ::testing::Values(NetworkCase{"CustomEffectsOn", true, "wasm_host", true},
                                           NetworkCase{"CustomEffectsOff", false, "wasm_host", true},
                                           NetworkCase{"ByUuid", true, "b96693c3-b1f4-44f8-99b4-016620f89d95", true},
                                           NetworkCase{"OtherEffectType", true, "gain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomEffectNodes, WithCustomEffectsOffAModuleChangesNothingOfTheNode) {
    SetCustomEffects(false);
    Load(Plain());
    Send({{"type", "addSignalPathNode"}, {"effectType", "wasm_host"}, {"insertAfter", "__input__"}});
    SetModule(kAdded, Module("gain_module"));
    const json node = PageNode(kAdded);
    EXPECT_EQ(node["label"], "Custom Effect");
    EXPECT_EQ(ParamKeys(node), (Strings{"inputGainDb", "mix", "outputGainDb"}));
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), "");
    EXPECT_TRUE(LogLinesContaining("WASM descriptor").empty());

    // Turned on, the node reads its module at once: the page shows its parameters and
    // the engine runs them without another edit of the node.
    SetCustomEffects(true);
    const json on = PageNode(kAdded);
    EXPECT_EQ(on["label"], "Fixture Gain");
    EXPECT_EQ(ParamKeys(on), (Strings{"gain", "inputGainDb", "mix", "outputGainDb", "tone"}));
    EXPECT_EQ(Config(on, kWasmDescriptorConfigKey), kGainCache);
    EXPECT_EQ(EngineNode(kAdded).params.count("gain"), 1u);
}

TEST_F(CustomEffectNodes, ABrokenModuleFallsBackToThePlainEffectAndThePageIsToldWhy) {
    Load(Plain());
    const double dry = SettledRms();
    Load(WithNode(CustomNode("fx", Module("gain_module"))));
    SetModule("fx", Module("broken_module"));
    const json state = PageState();
    const json node = PageNode("fx");
    EXPECT_EQ(node["label"], "Custom Effect");
    EXPECT_EQ(ParamKeys(node), Strings{});
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), "");
    // Once for the edit and once when the engine takes the preset: the module is read
    // each time, and fails the same way.
    const Strings lines = LogLinesContaining("WASM descriptor read failed for node fx: ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("audiofx_process"), std::string::npos) << lines[0];
    EXPECT_EQ(lines, Strings(lines.size(), lines[0]));
    ASSERT_TRUE(state["nodeErrors"].contains("fx"));
    EXPECT_NE(state["nodeErrors"]["fx"].get<std::string>().find("audiofx_process"), std::string::npos);
    // The engine passes the signal through.
    EXPECT_NEAR(Db(SettledRms() / dry), 0.0, 0.05);
}

TEST_F(CustomEffectNodes, AModuleWithoutDescriptionFallsBackWithoutComplaint) {
    Load(WithNode(CustomNode("fx", Module("gain_module"))));
    SetModule("fx", Module("silent_module"));
    const json state = PageState();
    const json node = PageNode("fx");
    EXPECT_EQ(node["label"], "Custom Effect");
    EXPECT_EQ(ParamKeys(node), Strings{});
    EXPECT_TRUE(LogLinesContaining("WASM descriptor").empty());
    EXPECT_FALSE(state["nodeErrors"].contains("fx"));
}

TEST_F(CustomEffectNodes, AMissingLibraryRecordLeavesTheNodeAsItWas) {
    Load(WithNode(CustomNode("fx", Module("gain_module"))));
    Send({{"type", "updateNodeResource"}, {"nodeId", "fx"}, {"resourceType", "wasm"}, {"resourceId", "gone"}});
    const json node = PageNode("fx");
    EXPECT_EQ(node["resources"][0]["resourceId"], "gone");
    EXPECT_EQ(node["label"], "Fixture Gain");
    EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), kGainCache);
    EXPECT_EQ(ParamKeys(node), (Strings{"gain", "tone"}));
}

// What the page shows of a node and what a save keeps of it.
json NodeRecord(const json& node) {
    return {{"params", node.value("params", json::object())},
            {"label", node.value("label", "")},
            {"category", node.value("category", "")},
            {kWasmDescriptorConfigKey, node.value("config", json::object()).value(kWasmDescriptorConfigKey, "")}};
}

// The node in a stored preset's graph and in each of its scenes.
std::vector<json> StoredNodeRecords(const json& preset, const std::string& id) {
    std::vector<json> graphs = {preset.value("graph", json::object())};
    for (const json& scene : preset.value("scenes", json::array())) graphs.push_back(scene.value("graph", json::object()));
    std::vector<json> out;
    for (const json& graph : graphs)
        for (const json& node : graph.value("nodes", json::array()))
            if (node.value("id", "") == id) out.push_back(NodeRecord(node));
    return out;
}

struct OutOfReachCase {
    const char* name;
    void (*spoil)(const fs::path& file);
};

std::ostream& operator<<(std::ostream& os, const OutOfReachCase& c) { return os << c.name; }

class CustomEffectModulesOutOfReach : public CustomEffectNodes, public ::testing::WithParamInterface<OutOfReachCase> {
protected:
    json StoredPreset(const std::string& id) {
        host.TakeSent();
        Send({{"type", "getPresetById"}, {"presetId", id}});
        const std::vector<json> data = OfType(host.TakeSent(), "presetData");
        EXPECT_EQ(data.size(), 1u);
        return data.empty() ? json::object() : data[0]["preset"];
    }
};

// A preset names its module through a library record whose file is then out of reach;
// loading and saving the preset again keeps the node as it was stored.
TEST_P(CustomEffectModulesOutOfReach, LeaveAStoredNodeAsItWasThroughALoadAndTheNextSave) {
    const fs::path file = Root() / "modules" / "gain.wasm";
    fs::create_directories(file.parent_path());
    fs::copy_file(Module("gain_module"), file);
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "wasm"}, {"filePath", file.string()}});
    const std::vector<json> imported = OfType(host.TakeSent(), "resourceImported");
    ASSERT_EQ(imported.size(), 1u);
    const std::string moduleId = imported[0]["id"];

    Load(WithNode({{"id", "fx"},
                   {"type", "wasm_host"},
                   {"resources", json::array({{{"resourceType", "wasm"}, {"resourceId", moduleId}}})}}));
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "fx"}, {"paramKey", "gain"}, {"value", 0.8}});
    Send({{"type", "savePreset"}, {"presetId", "stored"}, {"name", "Stored"}});
    const json saved = NodeRecord(PageNode("fx"));
    ASSERT_EQ(saved["params"], (json{{"gain", 0.8}, {"tone", 0.25}}));
    ASSERT_EQ(saved["label"], "Fixture Gain");
    ASSERT_EQ(saved[kWasmDescriptorConfigKey], kGainCache);

    GetParam().spoil(file);
    Load(Plain());
    Send({{"type", "loadPreset"}, {"presetId", "stored"}});
    ASSERT_EQ(controller->ActivePresetId(), "stored");
    EXPECT_EQ(NodeRecord(PageNode("fx")), saved);

    Send({{"type", "savePreset"}, {"presetId", "stored"}, {"name", "Stored"}});
    const std::vector<json> stored = StoredNodeRecords(StoredPreset("stored"), "fx");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored, std::vector<json>(stored.size(), saved));
}

INSTANTIATE_TEST_SUITE_P(
    Files, CustomEffectModulesOutOfReach,
    ::testing::Values(OutOfReachCase{"Deleted", [](const fs::path& file) { fs::remove(file); }},
                      OutOfReachCase{"Emptied", [](const fs::path& file) { fs::resize_file(file, 0); }},
                      // The stored descriptor is taken as it is: the file is not read at all.
                      OutOfReachCase{"ReplacedByABrokenModule",
                                     [](const fs::path& file) {
                                         fs::copy_file(Module("broken_module"), file,
                                                       fs::copy_options::overwrite_existing);
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomEffectNodes, AModuleFileThatCannotBeReadLeavesTheNodeAsItWasAndIsLogged) {
    const fs::path empty = Root() / "empty.wasm";
    std::ofstream(empty).flush();
    fs::create_directories(Root() / "folder.wasm");
    struct Unreadable {
        fs::path file;
        const char* error;
    };
    std::vector<Unreadable> cases = {Unreadable{Root() / "nowhere.wasm", "WASM module file not found: "},
                                     Unreadable{empty, "WASM module file is empty: "},
                                     Unreadable{Root() / "folder.wasm", "WASM module file is empty: "}};
    // A good module the user may not read; root reads it anyway, so the case needs a user.
    if (::geteuid() != 0) {
        const fs::path locked = Root() / "locked.wasm";
        fs::copy_file(Module("gain_module"), locked);
        fs::permissions(locked, fs::perms::none);
        cases.push_back(Unreadable{locked, "WASM module file is empty: "});
    }
    for (const Unreadable& u : cases) {
        SCOPED_TRACE(u.file.string());
        Load(WithNode(CustomNode("fx", Module("gain_module"))));
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "fx"}, {"paramKey", "gain"}, {"value", 0.8}});
        const json before = NodeRecord(PageNode("fx"));
        ClearSessionLog();
        SetModule("fx", u.file.string());
        const json node = PageNode("fx");
        EXPECT_EQ(node["resources"][0]["filePath"], u.file.string());
        EXPECT_EQ(NodeRecord(node), before);
        const Strings lines = LogLinesContaining("WASM descriptor read failed for node fx: ");
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "WASM descriptor read failed for node fx: " + std::string(u.error) + u.file.string());
    }
}

// A file that is read but holds no usable module sends the node back to the plain effect,
// as a broken module does, and the log says why.
TEST_F(CustomEffectNodes, AModuleFileThatIsReadAndRefusedFallsBackToThePlainEffectAndIsLogged) {
    const fs::path garbage = Root() / "garbage.wasm";
    std::ofstream(garbage, std::ios::binary) << "not a module at all";
    const fs::path huge = Root() / "huge.wasm";
    std::ofstream(huge).flush();
    fs::resize_file(huge, 32 * 1024 * 1024 + 1);
    struct Refused {
        fs::path file;
        const char* error; // how the logged reason begins
    };
    for (const Refused& r : {Refused{garbage, "Failed to compile WASM module: "},
                             Refused{huge, "WASM module is larger than the 32 MB limit."}}) {
        SCOPED_TRACE(r.file.string());
        Load(WithNode(CustomNode("fx", Module("gain_module"))));
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "fx"}, {"paramKey", "gain"}, {"value", 0.8}});
        ClearSessionLog();
        SetModule("fx", r.file.string());
        const json node = PageNode("fx");
        EXPECT_EQ(node["resources"][0]["filePath"], r.file.string());
        EXPECT_EQ(node["label"], "Custom Effect");
        EXPECT_EQ(ParamKeys(node), Strings{});
        EXPECT_EQ(Config(node, kWasmDescriptorConfigKey), "");
        const Strings lines = LogLinesContaining("WASM descriptor read failed for node fx: ");
        ASSERT_FALSE(lines.empty());
        EXPECT_TRUE(lines[0].starts_with("WASM descriptor read failed for node fx: " + std::string(r.error))) << lines[0];
    }
}

TEST_F(CustomEffectNodes, AGuestThatNeverReturnsIsStoppedInItsBlockFadesToTheInputAndThePageHearsWhyAtOnce) {
    Load(WithNode(CustomNode("fx", Module("stall_module"))));
    const std::vector<float> halved = Play(kRate * 0.1 / kBlock, 0.5f);
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "fx"}, {"paramKey", "stall"}, {"value", 1.0}});
    controller->OnEditorTick(); // whatever the edit itself sends goes first
    host.TakeSent();

    // The first block after the edit stops the guest at its deadline; every block still
    // comes back, and the engine goes on with the next ones.
    std::vector<float> out = Play(kRate * 0.2 / kBlock, 0.5f);
    out.insert(out.begin(), halved.begin(), halved.end());

    // The next tick tells the page, without being asked, why the node stopped.
    controller->OnEditorTick();
    const std::vector<json> states = OfType(host.TakeSent(), "state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["nodeErrors"].value("fx", ""),
              "WASM process trapped: the module ran past its time limit and was stopped");

    // The guest's last output fades into the input: no step larger than the sine's own
    // (2 pi 997 / 48000 x 0.5 = 0.065 per sample; a hard switch would jump up to 0.25).
    double largestStep = 0.0;
    for (std::size_t i = 1; i < out.size(); ++i)
        largestStep = std::max(largestStep, std::abs(static_cast<double>(out[i]) - out[i - 1]));
    EXPECT_LT(largestStep, 0.07);
    // Then the input passes through at full level: twice what the guest gave.
    const std::vector<float> tail(out.end() - static_cast<std::ptrdiff_t>(kRate * 0.1), out.end());
    EXPECT_NEAR(Db(Rms(tail) / Rms(halved)), Db(2.0), 0.05);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
