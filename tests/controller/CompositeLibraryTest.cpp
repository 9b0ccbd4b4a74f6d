// The composite library as the program uses it: definitions loaded at start-up from the
// shipped, legacy and user folders, sent to the page, reloaded when another instance
// changed them; composite nodes that run like the graphs around them.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/mixer/MixerTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// The controller is prepared with this block size and AudioRoad is given the same one, so a count
// of blocks turns into time as blocks * 512 / rate.
constexpr int kBlock = 512;
constexpr const char* kHostedPluginType = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";

// A definition whose inner graph is the given chain of nodes.
json Definition(const std::string& id, const std::string& name, const std::vector<json>& nodes) {
    // Only the "graph" part of the chain preset is kept, and the id also serves as that preset's
    // id. The empty exposedParams array means the composite offers no parameters of its own.
    return {{"id", id}, {"name", name}, {"category", "utility"},
            {"innerGraph", ChainPresetObject(id, nodes)["graph"]}, {"exposedParams", json::array()}};
}

// The caller picks the type, so this also builds gain and tail nodes. Gain stays at 1.0 to leave
// the level alone, and a gain node passes 0 samples.
json DelayNode(const std::string& id, const char* type, int samples) {
    return {{"id", id}, {"type", type}, {"params", {{"gain", 1.0}, {"samples", samples}}}};
}

// The file is named after the id, so a second definition with the same id in one folder replaces
// the first. The stream is a temporary that closes at the end of its statement, so the file is
// complete before a controller is started on it.
void WriteDefinition(const fs::path& folder, const json& definition) {
    fs::create_directories(folder);
    std::ofstream(folder / (definition["id"].get<std::string>() + ".json")) << definition.dump(2);
}

// Returns the ids of the last compositeLibrary message in sending order, or an empty list when
// there was none or it held no definitions.
std::vector<std::string> DefinitionIds(const std::vector<std::string>& sent) {
    std::vector<std::string> ids;
    for (const std::string& text : sent) {
        if (TypeOf(text) != "compositeLibrary") continue;
        // Each later library message replaces the earlier one instead of adding to it, as it would
        // on a page that shows the newest state.
        ids.clear();
        const json message = json::parse(text);
        for (const json& d : message["definitions"]) ids.push_back(d["id"]);
    }
    return ids;
}

class CompositeLibrary : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        host.resourceRoot = Root() / "resources";
    }
    // The three folders hang off different roots: shipped files under the host's resource root,
    // legacy ones under the test root, user ones under the data root. A test must therefore clear
    // all three to start empty.
    fs::path FactoryFolder() const { return host.resourceRoot / "ui" / "assets" / "composites" / "factory"; }
    fs::path LegacyFolder() const { return Root() / "user" / "composites" / "factory"; }
    fs::path UserFolder() const { return GetDataRoot() / "composites" / "user"; }
    // Definitions must be on disk before this is called, because start-up is what loads them.
    // Active presets are removed so that a test measures only what it loads itself.
    std::unique_ptr<PluginController> Start() {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        return c;
    }
    // Shared by the whole test and outlives the controllers made in the test body, since those are
    // locals. Messages pile up here until TakeSent collects them.
    FakePluginHost host;
};

TEST_F(CompositeLibrary, StartUpLoadsTheShippedLegacyAndUserDefinitions) {
    // ids and names are compared as whole vectors, so their order counts too. "old" is missing
    // from the first case because legacy files count only when there are no shipped ones.
    struct Case {
        const char* name;
        std::vector<json> factory, legacy, user;
        std::vector<std::string> ids;
        std::vector<std::string> names;
        const char* logLine; // expected start of one session-log line
    } const cases[] = {
        {"FactoryAndUser",
         {Definition("boost", "Boost", {DelayNode("g", kMixerGainType, 0)})},
         {Definition("old", "Old", {DelayNode("g", kMixerGainType, 0)})},
         {Definition("mine", "Mine", {DelayNode("g", kMixerGainType, 0)})},
         {"boost", "mine"},
         {"Boost", "Mine"},
         "Composite library total definitions: 2"},
        {"LegacyOnlyWithoutFactory",
         {},
         {Definition("old", "Old", {DelayNode("g", kMixerGainType, 0)})},
         {},
         {"old"},
         {"Old"},
         "Loaded legacy factory composite definitions from "},
        {"UserReplacesFactory",
         {Definition("boost", "Boost", {DelayNode("g", kMixerGainType, 0)})},
         {},
         {Definition("boost", "My Boost", {DelayNode("g", kMixerGainType, 0)})},
         {"boost"},
         {"My Boost"},
         "Composite library total definitions: 1"},
        {"Nothing", {}, {}, {}, {}, {}, nullptr},
    };
    for (const Case& cs : cases) {
        // Files left by the previous case would otherwise load again. remove_all accepts a folder
        // that does not exist, which is what the first case meets.
        for (const fs::path& folder : {host.resourceRoot, Root() / "user" / "composites", GetDataRoot() / "composites"})
            fs::remove_all(folder);
        for (const json& d : cs.factory) WriteDefinition(FactoryFolder(), d);
        for (const json& d : cs.legacy) WriteDefinition(LegacyFolder(), d);
        for (const json& d : cs.user) WriteDefinition(UserFolder(), d);
        // Cleared before the start because the expected line is written while loading and must be
        // found exactly once.
        ClearSessionLog();
        auto c = Start();
        // Drops what start-up sent, so the list below holds only the messages of the editor tick.
        host.TakeSent();
        c->OnEditorTick(); // the full state, then the composite library and the catalogue
        const std::vector<std::string> sent = host.TakeSent();
        EXPECT_EQ(DefinitionIds(sent), cs.ids) << cs.name;
        std::vector<std::string> names;
        for (const CompositeEffectDefinition& d : c->Composites().Definitions()) names.push_back(d.name);
        EXPECT_EQ(names, cs.names) << cs.name;
        for (const std::string& text : sent) {
            if (TypeOf(text) != "effectCatalog") continue;
            const json catalog = json::parse(text)["catalog"];
            for (const std::string& id : cs.ids) {
                bool listed = false;
                for (const json& entry : catalog) listed = listed || entry["type"] == "composite:" + id;
                EXPECT_TRUE(listed) << cs.name << ": composite:" << id << " is offered as an effect type";
            }
        }
        if (cs.logLine != nullptr) {
            EXPECT_EQ(LogLinesContaining(cs.logLine).size(), 1u) << cs.name;
        }
        // Composite types sit in a process-wide effect registry, so they are taken out before the
        // next case, which may define the same id, as "boost" does.
        for (const std::string& id : cs.ids) c->Composites().RemoveDefinition(id);
    }
}

// A neural amp inside a composite follows the quality setting like one outside: its
// oversampling adds the same latency, reported to the host.
TEST_F(CompositeLibrary, InnerNodesTakeTheGraphsTypeOptions) {
    const std::string model = WriteOneTapModel(Root() / "models", "inner", 1.0f).string();
    WriteDefinition(UserFolder(), Definition("ampbox", "Amp Box", {AmpNode("amp", model)}));
    auto c = Start();
    // Clears the active presets first so the figure belongs to this preset alone, and runs the
    // pending rebuilds so that it is read from the new graph.
    const auto latencyOf = [&](const json& preset) {
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(json{{"type", "loadPreset"}, {"preset", preset}}.dump());
        c->RunPendingGraphRebuilds();
        return c->Mixer().GetLatencySamples();
    };
    const json plain = ChainPresetObject("plain", {AmpNode("amp", model)});
    const json boxed = ChainPresetObject("boxed", {{{"id", "box"}, {"type", "composite:ampbox"}}});
    ASSERT_EQ(latencyOf(plain), 0);
    ASSERT_EQ(latencyOf(boxed), 0);
    c->HandleUIMessage(R"({"type":"setSetting","key":"audio.nam.oversampling","value":1})");
    const int oversampled = latencyOf(plain);
    ASSERT_GT(oversampled, 0) << "oversampling delays the amp";
    EXPECT_EQ(latencyOf(boxed), oversampled) << "a composite built after the setting follows it";
    c->HandleUIMessage(R"({"type":"setSetting","key":"audio.nam.oversampling","value":0})");
    // The boxed preset is still loaded from the line before. Latency is read directly, without
    // latencyOf, because a reload would build a new composite and hide whether the running one
    // changed.
    EXPECT_EQ(c->Mixer().GetLatencySamples(), 0) << "and a running one follows a change";
    EXPECT_EQ(host.latencies.back(), 0) << "the host is told";
}

// The silence sleep waits for what a composite holds: a reverb-like node inside keeps the
// long hold, a hosted plug-in inside keeps the graph running. The default post-chain's
// doubler is a "delay" type, so the mixer as a whole always holds long; the preset's own
// flags show what its composite holds.
TEST_F(CompositeLibrary, LongTailAndKeepRunningSeeInsideComposites) {
    const int second = static_cast<int>(AudioRoad::kRate);
    // "plain" and "tail" share the same 1.5 s delay and differ only in node type, so a difference
    // in their flags must come from the type.
    WriteDefinition(UserFolder(), Definition("plain", "Plain", {DelayNode("d", kMixerDelayType, second * 3 / 2)}));
    WriteDefinition(UserFolder(), Definition("tail", "Tail", {DelayNode("d", kMixerTailType, second * 3 / 2)}));
    // Six seconds is longer than the five-second hold, so the burst gets out only if the graph
    // never sleeps.
    WriteDefinition(UserFolder(), Definition("hosted", "Hosted",
                                             {{{"id", "plugin"}, {"type", kHostedPluginType}},
                                              DelayNode("d", kMixerDelayType, second * 6)}));
    struct Case {
        const char* name;
        const char* type;
        bool longTail;     // the preset's graph holds long
        bool keepsRunning; // and never sleeps
    } const cases[] = {
        {"PlainHasNoLongTail", "composite:plain", false, false},
        {"ReverbInsideHoldsFiveSeconds", "composite:tail", true, false},
        {"HostedPluginInsideNeverSleeps", "composite:hosted", true, true},
    };
    auto c = Start();
    for (const Case& cs : cases) {
        RemoveAllActivePresets(*c);
        c->HandleUIMessage(json{{"type", "addActivePreset"},
                                {"preset", ChainPresetObject(cs.name, {{{"id", "box"}, {"type", cs.type}}})}}
                               .dump());
        // The preset was built with the case name as its id, which is what it is looked up by.
        const PresetInstance* instance = c->Mixer().instanceList.FindLive(cs.name);
        ASSERT_NE(instance, nullptr) << cs.name;
        EXPECT_EQ(instance->hasLongTail, cs.longTail) << cs.name;
        EXPECT_EQ(instance->executor.keepsRunning, cs.keepsRunning) << cs.name;
        // Heard: the burst comes out after 1.5 s (long hold) or 6 s (never sleeping).
        AudioRoad road(*c, kBlock);
        ASSERT_TRUE(road.Run(4, 0.5f)) << cs.name;
        double peak = 0.0;
        // Covers just under 7 s, past the longest delay: at a rate of 48000 it would be 336000 /
        // 512 = 656 blocks. The peak is gathered block by block, as the burst fills only a few of
        // them.
        for (int i = 0; i < 7 * second / kBlock; ++i) {
            ASSERT_TRUE(road.RunSilence(1));
            peak = std::max(peak, road.OutputPeak());
        }
        // "plain" gets no listening check: the post-chain already makes the mixer hold long, so
        // its output would say nothing about the composite.
        if (cs.longTail) {
            EXPECT_GT(peak, 0.1) << cs.name << ": peak " << peak;
        }
    }
}

// Another instance changed the definitions: the page's next shared-state request brings
// the library as it is now.
TEST_F(CompositeLibrary, ASharedChangeReloadsTheLibrary) {
    WriteDefinition(UserFolder(), Definition("first", "First", {DelayNode("g", kMixerGainType, 0)}));
    auto c = Start();
    // The disk now differs from what the running controller loaded at start-up.
    fs::remove(UserFolder() / "first.json");
    WriteDefinition(UserFolder(), Definition("second", "Second", {DelayNode("g", kMixerGainType, 0)}));
    FakePluginHost otherHost;
    otherHost.resourceRoot = host.resourceRoot;
    auto other = MakeController(otherHost);
    // The change is announced by a second controller with its own host, so the first one has to
    // learn of it through the shared state.
    other->TouchSharedSyncState({"composites"});
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    // The reply is collected right after the request with no editor tick between, so the reload
    // has to happen while the message is handled.
    EXPECT_EQ(DefinitionIds(host.TakeSent()), std::vector<std::string>{"second"});
    EXPECT_FALSE(EffectRegistry::Instance().IsRegistered("composite:first")) << "its effect type went with it";
    EXPECT_TRUE(EffectRegistry::Instance().IsRegistered("composite:second"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
