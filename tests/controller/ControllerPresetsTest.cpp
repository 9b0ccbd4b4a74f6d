/*
 * Drives a PluginController through the JSON messages a page would send and through direct calls,
 * then checks which preset is current, which slots are in the mix, what the page is told and how
 * loud the output is. Presets reach the controller through its JSON store, through an installed
 * in-memory source, or as JSON inside a message or host state. Replies pile up in the fake host
 * until TakeSent drains them, so tests empty it just before the request they want to observe. A
 * restart is played by destroying one controller and building another over the same data folder,
 * where the stored presets and the lastPresetId setting survive. Audio checks compare levels with
 * one another and not with fixed numbers.
 */
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/controller/PresetArchiveTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// One test gain node between input and output.
Preset GainPreset(const std::string& id, const std::string& name, double gain) {
    Preset p;
    p.id = id;
    p.name = name;
    GraphNode g = MakeNode("g", kMixerGainType);
    g.params["gain"] = gain;
    // The gain node must stay at index 1: LoadingAMixedPresetReplacesOnlyItsSlot reads its gain
    // back by that position.
    p.graph.nodes = {MakeNode(kGraphInputNodeId, kGraphInputNodeType), g,
                     MakeNode(kGraphOutputNodeId, kGraphOutputNodeType)};
    p.graph.edges = {MakeEdge(kGraphInputNodeId, "g"), MakeEdge("g", kGraphOutputNodeId)};
    return p;
}

// An in-memory library standing in for the preset subsystem.
class MemoryPresetSource final : public IPresetSource {
public:
    // Looks the id up exactly and hands out a copy, so a caller's edits do not reach the library.
    // An unknown id gives an empty optional.
    std::optional<Preset> LoadPresetDocument(const std::string& id) override {
        ++loads;
        auto it = presets.find(id);
        // The explicit optional gives both branches a common type, since nullopt and a plain
        // Preset have none.
        return it == presets.end() ? std::nullopt : std::optional<Preset>(it->second);
    }
    // Copies come out sorted by id, because std::map iterates in key order, whatever order a test
    // added them in.
    std::vector<Preset> ListPresetDocuments() override {
        std::vector<Preset> out;
        for (const auto& [id, p] : presets) out.push_back(p);
        return out;
    }
    // Open to the tests, which fill it directly. The key is what lookups use, so it has to equal
    // the id inside the preset.
    std::map<std::string, Preset> presets;
    int loads = 0;
};

// Shared fixture. Tests that play audio or need a quiet start use Start; tests about start-up
// itself call MakeController and look at what construction did.
class ControllerPresets : public ControllerFixtureBase {
protected:
    // GoogleTest runs this before each test body, so the test effects are registered before a
    // controller exists to use them.
    void SetUp() override { RegisterMixerTestEffects(); }
    // Returns a controller prepared for 48 kHz and blocks of 512, with multi-core mixing turned
    // off before preparation. Messages sent during start-up are thrown away, so a later TakeSent
    // shows only what the test caused. The host has to outlive the controller, hence tests declare
    // it first: locals are destroyed in reverse order.
    std::unique_ptr<PluginController> Start(FakePluginHost& host) {
        auto c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(48000.0, 512);
        host.TakeSent();
        return c;
    }
    // Output of one block of a constant 0.5 on both channels.
    static float BlockLevel(PluginController& c) { return SettledLevel(c); }
};

// Loads one preset by message and another by direct call, and uses the output level as proof that
// the loaded graph is the one running.
TEST_F(ControllerPresets, LoadPresetByIdFromTheStoreRunsItAndAnswersPresetLoaded) {
    FakePluginHost host;
    auto c = Start(host);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "Half", 0.5)));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-a"})");
    const auto loaded = OfType(host.TakeSent(), "presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["preset"]["name"], "Half");
    EXPECT_EQ(loaded[0]["sceneId"], "scene-1");
    EXPECT_EQ(loaded[0]["activePresetIds"].dump(), R"(["user-a"])");
    ASSERT_TRUE(c->WorkingCopy());
    EXPECT_EQ(c->ActivePresetId(), "user-a");
    // The JSON text and the preset object are two views of the working copy and must agree after a
    // load.
    EXPECT_EQ(c->WorkingCopyJson(), PresetDocumentToJson(*c->WorkingCopy()));
    c->RunMixerHousekeeping();
    const float half = BlockLevel(*c);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Unity", 1.0)));
    ASSERT_TRUE(c->LoadPresetById("user-b"));
    c->RunMixerHousekeeping();
    const float unity = BlockLevel(*c);
    c->RunMixerHousekeeping();
    // Guards the comparison below: two silent outputs would satisfy it, since 0 equals 0.5 times
    // 0.
    EXPECT_GT(unity, 0.1f);
    EXPECT_NEAR(half, 0.5f * unity, 1e-4f) << "the stored gain node runs, then the next preset replaces it";
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"user-b"});
}

TEST_F(ControllerPresets, MissingOrUnsafePresetIdsChangeNothing) {
    FakePluginHost host;
    auto c = Start(host);
    // A controller over an empty store starts on a new preset of its own. Its id is read here and
    // not assumed, and it is the baseline that each failed load must leave in place.
    const std::string freshId = c->ActivePresetId();
    // Ids shaped like paths get the same "not found" answer as an id nobody stored, so one
    // expectation serves the whole table.
    struct Case {
        const char* name;
        const char* id;
    } const cases[] = {{"Missing", "nobody"}, {"Traversal", "../../etc/passwd"}, {"Absolute", "/tmp/x"}};
    for (const Case& c2 : cases) {
        EXPECT_FALSE(c->LoadPresetById(c2.id)) << c2.name;
        const auto errors = OfType(host.TakeSent(), "error");
        ASSERT_EQ(errors.size(), 1u) << c2.name;
        // Comparing the dumped text pins the complete message, so an extra field would fail too.
        // The order of keys written here does not matter, because nlohmann::json keeps object keys
        // sorted.
        EXPECT_EQ(errors[0].dump(), json({{"type", "error"}, {"message", "Cannot load preset"},
                                          {"detail", std::string("Preset '") + c2.id + "' not found"}})
                                        .dump())
            << c2.name;
        EXPECT_EQ(c->ActivePresetId(), freshId) << c2.name;
        EXPECT_EQ(c->WorkingCopy()->id, freshId) << c2.name;
    }
    c->HandleUIMessage(R"({"type":"addActivePreset","presetId":"nobody"})");
    // The loop above also tried "nobody", and the log is counted as a whole: one line is expected
    // over both attempts.
    EXPECT_EQ(LogLinesContaining("Preset 'nobody' not found").size(), 1u);
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{freshId});
}

// The preset exists in the installed source alone and never in the store, so finding it proves
// which of the two was asked.
TEST_F(ControllerPresets, AddActivePresetByIdUsesTheInstalledSource) {
    FakePluginHost host;
    auto c = Start(host);
    MemoryPresetSource source;
    source.presets["lib-1"] = GainPreset("lib-1", "Library", 2.0);
    c->SetPresetSource(&source);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    c->HandleUIMessage(R"({"type":"addActivePreset","presetId":"lib-1"})");
    EXPECT_EQ(c->GetActivePresetIds(), (std::vector<std::string>{c->ActivePresetId(), "lib-1"}))
        << "added beside the fresh instance's new preset";
    EXPECT_EQ(c->ActivePresetJson("lib-1"), PresetDocumentToJson(source.presets["lib-1"]));
    // Null takes the source out again. As "lib-1" was never stored, the lookup that worked before
    // must now fail.
    c->SetPresetSource(nullptr);
    EXPECT_FALSE(c->LoadPresetDocumentById("lib-1")) << "the store again";
}

// Each case prepares the store with one controller, then builds a second one and checks what its
// construction restored.
TEST_F(ControllerPresets, StartUpRestoresTheLastPresetOrFallsBack) {
    struct Case {
        const char* name;
        json lastId; // null: not set
        const char* expectedId;
        // Five of the six cases end on "user-a", so the id alone cannot tell the routes apart. The
        // logged line does: a missing preset, a refused path and an unset value each leave a
        // different text.
        const char* expectedLine;
    } const cases[] = {
        {"LastPreset", "user-b", "user-b", "Restored preset: Bee"},
        {"MissingFallsBackToFirst", "gone", "user-a", "Last preset not found on disk: gone"},
        {"NotSetFallsBackToFirst", nullptr, "user-a", "Loaded first available preset: Ay"},
        {"ArchiveSessionIdIgnored", "preset-archive-session__k__user-b", "user-a", "Loaded first available preset"},
        {"PathRefused", "../user-b", "user-a", "Ignored the last preset id"},
        {"NonStringIgnored", 5, "user-a", "Loaded first available preset"},
    };
    for (const Case& c : cases) {
        FakePluginHost host;
        {
            // Lives in its own block so that it is gone before the second controller opens the
            // same store.
            auto first = MakeController(host);
            StorePreset(first->GetJsonStore(), GainPreset("user-a", "Ay", 1.0));
            StorePreset(first->GetJsonStore(), GainPreset("user-b", "Bee", 1.0));
            // The setting outlives a case, because the clean-up at the end of the loop removes
            // presets only. Without this removal the "not set" case would still find "gone" from
            // the case before it. Other values are stored as JSON text, so a string keeps its
            // quotes and 5 stays a number.
            if (c.lastId.is_null())
                first->GetJsonStore().Remove("setting", "lastPresetId");
            else
                first->GetJsonStore().Put("setting", "lastPresetId", c.lastId.dump());
        }
        // Log lines add up over the cases and some cases expect the same text, so the check is for
        // one more line than before and not for a total.
        const std::size_t linesBefore = LogLinesContaining(c.expectedLine).size();
        auto controller = MakeController(host);
        EXPECT_EQ(controller->ActivePresetId(), c.expectedId) << c.name;
        EXPECT_EQ(LogLinesContaining(c.expectedLine).size(), linesBefore + 1) << c.name;
        EXPECT_EQ(controller->GetActivePresetIds(), std::vector<std::string>{c.expectedId}) << c.name;
        controller->GetJsonStore().RemoveAllOfType(kPresetItemType);
    }
    EXPECT_FALSE(LogLinesContaining("Last session state restored").empty());
}

TEST_F(ControllerPresets, LastPresetMissingFromTheStoreIsReadFromTheFactoryFolder) {
    FakePluginHost host;
    // Has to be set before a controller is built, since the last preset is restored during
    // construction.
    host.resourceRoot = Root() / "resources";
    const std::filesystem::path factory = host.resourceRoot / "ui" / "presets" / "factory";
    ASSERT_TRUE(WritePresetDocumentFile(GainPreset("factory-1", "Shipped", 1.0), factory / "factory-1.json"));
    ASSERT_TRUE(WritePresetDocumentFile(GainPreset("outside", "Outside", 1.0), Root() / "outside.json"));
    {
        auto first = MakeController(host);
        // The setting holds JSON text, so the inner quotes are part of the value.
        first->GetJsonStore().Put("setting", "lastPresetId", R"("factory-1")");
    }
    auto c = MakeController(host);
    EXPECT_EQ(c->ActivePresetId(), "factory-1");
    // The name comes from the file: nothing called "Shipped" was put in the store.
    EXPECT_EQ(c->WorkingCopy()->name, "Shipped");
    EXPECT_FALSE(c->LoadPresetById("../../outside")) << "an id never names a path";

    StorePreset(c->GetJsonStore(), GainPreset("user-z", "Mine", 1.0));
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getPresetList"})");
    const auto lists = OfType(host.TakeSent(), "presetList");
    ASSERT_EQ(lists.size(), 1u);
    // The dumped text fixes the order of the entries and their exact fields, in alphabetical key
    // order. The category is empty because GainPreset sets none.
    EXPECT_EQ(lists[0]["presets"].dump(),
              R"([{"category":"","id":"factory-1","name":"Shipped","source":"factory"},)"
              R"({"category":"","id":"user-z","name":"Mine","source":"user"}])");
}

TEST_F(ControllerPresets, AFactoryFolderThatCannotBeListedStillListsTheUsersPresets) {
    FakePluginHost host;
    host.resourceRoot = Root() / "resources";
    // Where the factory folder should be, a file: listing it fails.
    const std::filesystem::path factory = host.resourceRoot / "ui" / "presets" / "factory";
    // Creates only the parent, leaving the last path component free to be written as a file.
    std::filesystem::create_directories(factory.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before the controller starts.
    std::ofstream(factory) << "not a folder";
    auto c = MakeController(host);
    StorePreset(c->GetJsonStore(), GainPreset("user-z", "Mine", 1.0));
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"getPresetList"})");
    const auto lists = OfType(host.TakeSent(), "presetList");
    // Still exactly one reply: the failed listing drops the factory entries but neither the answer
    // nor the user's own presets.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0]["presets"].dump(), R"([{"category":"","id":"user-z","name":"Mine","source":"user"}])");
}

// With no last preset set here, "a" would win as the first in the list. Choosing "z" shows that
// the title match is tried before that fallback, and that it ignores letter case and surrounding
// spaces.
TEST_F(ControllerPresets, DefaultTitleWinsOverTheFirstPreset) {
    FakePluginHost host;
    {
        auto first = MakeController(host);
        StorePreset(first->GetJsonStore(), GainPreset("a", "Alpha", 1.0));
        StorePreset(first->GetJsonStore(), GainPreset("z", "  black ALBUM (full rig) ", 1.0));
    }
    auto c = MakeController(host);
    EXPECT_EQ(c->ActivePresetId(), "z");
}

// Start-up data arrives in two steps: uiReady gets one message at once, and the rest waits for the
// next editor tick.
TEST_F(ControllerPresets, RestoredPresetReachesThePageOnceAfterUiReady) {
    FakePluginHost host;
    {
        auto first = MakeController(host);
        StorePreset(first->GetJsonStore(), GainPreset("user-a", "Ay", 1.0));
        first->GetJsonStore().Put("setting", "lastPresetId", R"("user-a")");
    }
    auto c = MakeController(host);
    // Drops whatever construction sent, so the lists below hold only the answers to uiReady and to
    // the ticks.
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"uiReady"})");
    EXPECT_EQ(TypesOf(host.TakeSent()), std::vector<std::string>{"layoutLibraryLoaded"});
    c->OnEditorTick();
    const std::vector<std::string> sent = host.TakeSent();
    EXPECT_EQ(TypesOf(sent),
              (std::vector<std::string>{"resourceLibrary", "state", "compositeLibrary", "effectCatalog"}));
    // Index 1 is "state" in the order checked above. If too little was sent, at() throws, which
    // GoogleTest reports as a failure instead of reading past the end.
    const json state = json::parse(sent.at(1));
    EXPECT_EQ(state["activePresetId"], "user-a");
    EXPECT_EQ(state["preset"]["name"], "Ay");
    EXPECT_EQ(state["activePresetDirty"], false);
    EXPECT_EQ(state["activeSceneId"], "scene-1");
    c->OnEditorTick();
    EXPECT_TRUE(host.TakeSent().empty()) << "a second tick sends nothing new";
}

// Several presets in the mix: loading one of them by id rebuilds that slot alone, and the
// other keeps playing on its own instance.
TEST_F(ControllerPresets, LoadingAMixedPresetReplacesOnlyItsSlot) {
    FakePluginHost host;
    auto c = Start(host);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "Ay", 0.5)));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Bee", 0.25)));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-a"})");
    c->HandleUIMessage(R"({"type":"addActivePreset","presetId":"user-b"})");
    // Mix and pan are moved off their defaults so that a reload which reset them would show.
    c->HandleUIMessage(R"({"type":"setPresetMix","presetId":"user-b","value":0.5})");
    c->HandleUIMessage(R"({"type":"setPresetPan","presetId":"user-b","value":-0.5})");
    c->RunMixerHousekeeping();
    const float both = BlockLevel(*c);
    // Muting Bee measures Ay alone, which makes both - aAlone the share Bee adds at its present
    // mix and pan.
    c->HandleUIMessage(R"({"type":"setPresetMute","presetId":"user-b","value":true})");
    const float aAlone = BlockLevel(*c);
    c->HandleUIMessage(R"({"type":"setPresetMute","presetId":"user-b","value":false})");
    ASSERT_GT(aAlone, 0.05f);
    ASSERT_GT(both - aAlone, 0.01f) << "the second slot is heard";
    // Kept for its address. Meeting the same pointer after the reload shows that Ay's instance was
    // left running and not rebuilt with equal settings.
    const PresetInstance* const aInstance = c->Mixer().instanceList.FindLive("user-a");
    ASSERT_NE(aInstance, nullptr);

    // The stored Bee is now four times as loud; loading it must not stop Ay.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Bee", 1.0)));
    // Empties the queue so that the replies to the earlier loadPreset are not counted with this
    // one.
    host.TakeSent();
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-b"})");
    const auto loaded = OfType(host.TakeSent(), "presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["activePresetIds"].dump(), R"(["user-a","user-b"])");
    EXPECT_EQ(loaded[0]["preset"]["name"], "Bee");
    EXPECT_EQ(c->ActivePresetId(), "user-b");
    ASSERT_TRUE(c->WorkingCopy());
    // The working copy took the newly stored gain of 1.0 and not the 0.25 the slot was running
    // with.
    EXPECT_EQ(c->WorkingCopy()->graph.nodes.at(1).params.at("gain"), 1.0);
    EXPECT_EQ(c->WorkingCopyJson(), PresetDocumentToJson(*c->WorkingCopy()));
    EXPECT_EQ(c->ActivePresetJson("user-b"), c->WorkingCopyJson());
    EXPECT_EQ(c->Mixer().instanceList.FindLive("user-a"), aInstance) << "the other preset keeps its running instance";
    const auto slots = c->GetMixerSlotStates();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_DOUBLE_EQ(slots[0].mix, 1.0);
    EXPECT_DOUBLE_EQ(slots[1].mix, 0.5) << "the reloaded slot keeps its balance";
    EXPECT_DOUBLE_EQ(slots[1].pan, -0.5);
    c->RunMixerHousekeeping();
    // The level is dropped on purpose. The call is here to render audio between the two
    // housekeeping passes, so that the measurement below hears the settled result of the swap.
    BlockLevel(*c);
    c->RunMixerHousekeeping();
    // Bee's gain went from 0.25 to 1.0 while its mix and pan stayed, so its share grows fourfold
    // and Ay's does not. With Ay at 0.20 and both at 0.25, Bee adds 0.05, and the expected level
    // is 0.20 + 4 * 0.05 = 0.40.
    EXPECT_NEAR(BlockLevel(*c), aAlone + 4.0f * (both - aAlone), 1e-4f)
        << "Ay as before plus the louder Bee in its slot";
}

// Outside a mix of several presets, or for a preset that is not in the mix, loading
// applies the preset alone with a fresh balance.
TEST_F(ControllerPresets, LoadPresetReplacesTheWholeMixUnlessThePresetIsMixed) {
    FakePluginHost host;
    auto c = Start(host);
    for (const char* id : {"user-a", "user-b", "user-c"})
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset(id, id, 0.5)));
    // The order of cases matters. The one that ends with two presets mixed comes last: a case
    // after it that began by loading "user-a" would only rebuild that slot and keep "user-b" in
    // the mix.
    struct Case {
        const char* name;
        std::vector<std::string> slots;
        const char* load;
        std::vector<std::string> ids;
        // Every slot is set to 0.25 before the load, so 1.0 here means the slot was made anew and
        // 0.25 means it kept its balance.
        double mix; // of the loaded preset's slot
    } const cases[] = {
        {"SinglePresetLoadedAgain", {"user-a"}, "user-a", {"user-a"}, 1.0},
        {"SinglePresetReplaced", {"user-a"}, "user-b", {"user-b"}, 1.0},
        {"PresetNotInTheMix", {"user-a", "user-b"}, "user-c", {"user-c"}, 1.0},
        {"PresetInTheMix", {"user-a", "user-b"}, "user-a", {"user-a", "user-b"}, 0.25},
    };
    for (const Case& k : cases) {
        c->HandleUIMessage(json({{"type", "loadPreset"}, {"presetId", k.slots[0]}}).dump());
        // Starts at 1 because the first slot came from loadPreset above, which clears the previous
        // case's mix; the others are added beside it.
        for (std::size_t i = 1; i < k.slots.size(); ++i)
            c->HandleUIMessage(json({{"type", "addActivePreset"}, {"presetId", k.slots[i]}}).dump());
        for (const std::string& id : k.slots)
            c->HandleUIMessage(json({{"type", "setPresetMix"}, {"presetId", id}, {"value", 0.25}}).dump());
        c->RunMixerHousekeeping();
        host.TakeSent();
        c->HandleUIMessage(json({{"type", "loadPreset"}, {"presetId", k.load}}).dump());
        const auto loaded = OfType(host.TakeSent(), "presetLoaded");
        ASSERT_EQ(loaded.size(), 1u) << k.name;
        // A swapped-in instance joins the end of the list: the order may change.
        std::vector<std::string> sent = loaded[0]["activePresetIds"].get<std::vector<std::string>>();
        std::vector<std::string> running = c->GetActivePresetIds();
        // Both lists are sorted before the comparison, so the expected ids in the table must be
        // written in sorted order.
        std::sort(sent.begin(), sent.end());
        std::sort(running.begin(), running.end());
        EXPECT_EQ(sent, k.ids) << k.name;
        EXPECT_EQ(running, k.ids) << k.name;
        EXPECT_EQ(c->ActivePresetId(), k.load) << k.name;
        const auto slot = c->Mixer().GetSlotState(k.load);
        ASSERT_TRUE(slot) << k.name;
        EXPECT_DOUBLE_EQ(slot->mix, k.mix) << k.name;
        c->RunMixerHousekeeping();
    }
}

// The standalone program remembers the preset the guitarist loaded (by request or by
// setlist step) and reopens it on the next start.
TEST_F(ControllerPresets, TheStandaloneProgramReopensThePresetLastLoaded) {
    FakePluginHost host;
    // Set before the controller is built, so that it counts from start-up on.
    host.standalone = true;
    auto c = Start(host);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "Ay", 1.0)));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Bee", 1.0)));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-c", "Sea", 1.0)));
    // A stored id is JSON text and carries quotes, so the bare word "absent" cannot be mistaken
    // for one.
    const auto storedLastId = [&] { return c->GetJsonStore().Get("setting", "lastPresetId").value_or("absent"); };
    // Replaces the captured controller and returns the preset the new one opened with. References
    // taken from the old controller are dead after this call.
    const auto restart = [&] {
        // The old controller must go first. A plain assignment would build the new one while the
        // old one still had the same store and host in use.
        c.reset();
        c = Start(host);
        return c->ActivePresetId();
    };

    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-b"})");
    EXPECT_EQ(storedLastId(), R"("user-b")");
    EXPECT_EQ(restart(), "user-b");
    EXPECT_EQ(c->WorkingCopy()->name, "Bee");

    c->HandleUIMessage(R"({"type":"setSetlists","setlists":[{"id":"gig","name":"Gig",
                           "slots":[{"presetId":"user-a"},{"presetId":"user-c"}]}]})");
    // The cursor counts from 0, so 1 is the second slot, "user-c".
    c->HandleUIMessage(R"({"type":"setSetlistCursor","cursorIndex":1})");
    ASSERT_EQ(c->ActivePresetId(), "user-c");
    EXPECT_EQ(storedLastId(), R"("user-c")") << "a setlist step counts as a load";
    EXPECT_EQ(restart(), "user-c");
}

// A save that makes a preset current is remembered as a load is: the first start after
// saving a new preset reopens it. An import stores a preset without making it current, and
// a plug-in follows its host's project.
TEST_F(ControllerPresets, TheStandaloneProgramReopensThePresetLastSaved) {
    // Every case starts on "user-a" and saves something named "Fresh Rig". The following start
    // then opens either the saved preset or "user-a" again.
    struct Case {
        const char* name;
        bool standalone;
        json request;
        bool remembered; // the saved preset is the one the next start opens
    } const cases[] = {
        {"NewPreset", true, {{"type", "savePreset"}, {"name", "Fresh Rig"}}, true},
        {"SaveAs", true, {{"type", "savePreset"}, {"name", "Fresh Rig"}, {"presetId", "user-own"}}, true},
        {"Import", true,
         {{"type", "savePreset"}, {"name", "Fresh Rig"}, {"saveMode", "import"},
          {"preset", PresetDocumentToJsonObject(GainPreset("user-imported", "Fresh Rig", 0.5))}},
         false},
        {"PlugIn", false, {{"type", "savePreset"}, {"name", "Fresh Rig"}}, false},
    };
    for (const Case& k : cases) {
        FakePluginHost host;
        host.standalone = k.standalone;
        {
            auto first = MakeController(host);
            StorePreset(first->GetJsonStore(), GainPreset("user-a", "Ay", 1.0));
            first->GetJsonStore().Put("setting", "lastPresetId", R"("user-a")");
        }
        // Declared outside the block because the id is compared after the saving controller has
        // been destroyed.
        std::string savedId;
        {
            auto c = Start(host);
            ASSERT_EQ(c->ActivePresetId(), "user-a") << k.name;
            // Leaves "user-a" first, so the save stores a different preset and does not overwrite
            // the one the case falls back to.
            c->HandleUIMessage(R"({"type":"newPreset","configuration":"basic"})");
            c->HandleUIMessage(k.request.dump());
            // The test does not assume which id a save uses, so it finds the stored preset by its
            // name.
            for (const PresetDocument& stored : c->ListPresetDocuments())
                if (stored.name == "Fresh Rig") savedId = stored.id;
            // Without this, a save that stored nothing would pass the cases that expect "user-a".
            ASSERT_FALSE(savedId.empty()) << k.name << ": the preset is stored";
        }
        auto c = Start(host);
        if (k.remembered) {
            EXPECT_EQ(c->ActivePresetId(), savedId) << k.name;
            ASSERT_TRUE(c->WorkingCopy()) << k.name;
            EXPECT_EQ(c->WorkingCopy()->name, "Fresh Rig") << k.name;
        } else {
            EXPECT_EQ(c->ActivePresetId(), "user-a") << k.name;
        }
        // Also keeps the search by name honest: a "Fresh Rig" left over from one case could be
        // picked up as the saved preset of the next.
        c->GetJsonStore().RemoveAllOfType(kPresetItemType);
    }
}

// Plug-ins follow their host's project; preview presets vanish: neither is remembered.
TEST_F(ControllerPresets, OnlyTheStandaloneProgramRemembersLibraryPresets) {
    // All cases begin with "user-a" remembered. Only the first may change that; the others load a
    // preset just as successfully and must leave the setting as it was.
    struct Case {
        const char* name;
        bool standalone;
        json request;
        const char* lastId; // stored afterwards
    } const cases[] = {
        {"StandaloneLibraryPreset", true, {{"type", "loadPreset"}, {"presetId", "user-b"}}, R"("user-b")"},
        {"PlugIn", false, {{"type", "loadPreset"}, {"presetId", "user-b"}}, R"("user-a")"},
        {"PreviewPayload", true,
         {{"type", "loadPreset"}, {"preset", PresetDocumentToJsonObject(GainPreset("preview-tone", "Tone", 1.0))}},
         R"("user-a")"},
        {"PreviewById", true, {{"type", "loadPreset"}, {"presetId", "preview-stored"}}, R"("user-a")"},
    };
    for (const Case& k : cases) {
        FakePluginHost host;
        host.standalone = k.standalone;
        {
            auto first = MakeController(host);
            StorePreset(first->GetJsonStore(), GainPreset("user-a", "Ay", 1.0));
            StorePreset(first->GetJsonStore(), GainPreset("user-b", "Bee", 1.0));
            StorePreset(first->GetJsonStore(), GainPreset("preview-stored", "Stored preview", 1.0));
            first->GetJsonStore().Put("setting", "lastPresetId", R"("user-a")");
        }
        auto c = Start(host);
        ASSERT_EQ(c->ActivePresetId(), "user-a") << k.name;
        host.TakeSent();
        c->HandleUIMessage(k.request.dump());
        // Shows that the load itself worked, so an unchanged setting below means "not remembered"
        // and not "not loaded".
        ASSERT_EQ(OfType(host.TakeSent(), "presetLoaded").size(), 1u) << k.name;
        EXPECT_EQ(c->GetJsonStore().Get("setting", "lastPresetId").value_or("absent"), k.lastId) << k.name;
        c->GetJsonStore().RemoveAllOfType(kPresetItemType);
    }
}

// An archive session's presets are never remembered, so ending the session brings back the
// library preset loaded before it.
TEST_F(ControllerPresets, EndingAnArchiveSessionReopensThePresetLoadedBeforeIt) {
    FakePluginHost host;
    host.standalone = true;
    auto c = Start(host);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    // "user-a" sorts first: it is what the fallback would pick.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "Ay", 1.0)));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-own", "Own", 1.0)));
    c->HandleUIMessage(R"({"type":"loadPreset","presetId":"user-own"})");
    host.TakeSent();

    // Two presets in the archive, so the test can switch to the second and make a load happen
    // inside the session.
    const std::string data =
        ArchiveBase64({ArchiveGainPreset("a", "Arch A", 0.2), ArchiveGainPreset("b", "Arch B", 0.9)});
    c->HandleUIMessage(
        json({{"type", "startPresetArchiveSession"}, {"data", data}, {"fileName", "Set.quillvane.presets"}}).dump());
    const auto started = OfType(host.TakeSent(), "presetArchiveSessionStarted");
    ASSERT_EQ(started.size(), 1u);
    // Session presets get ids built from a fixed prefix, the archive key and their own id. With
    // key "k", preset "b" becomes "preset-archive-session__k__b". The key is only known from the
    // reply.
    const std::string second = "preset-archive-session__" + started[0]["archiveKey"].get<std::string>() + "__b";
    c->HandleUIMessage(json({{"type", "loadPreset"}, {"presetId", second}}).dump());
    ASSERT_EQ(c->ActivePresetId(), second);
    // The current preset and the remembered one differ here, and ending the session relies on
    // that.
    EXPECT_EQ(c->GetJsonStore().Get("setting", "lastPresetId").value_or("absent"), R"("user-own")");

    c->HandleUIMessage(R"({"type":"endPresetArchiveSession"})");
    EXPECT_EQ(c->ActivePresetId(), "user-own");
    EXPECT_EQ(c->WorkingCopy()->name, "Own");
}

// Adds nothing to the fixture; it only groups the tests of saved and restored host state under a
// suite name of their own.
class HostStateSlots : public ControllerPresets {};

// Saves a two-slot mix, restores it in a second controller and compares the two by saved text and
// by sound.
TEST_F(HostStateSlots, SlotsAndPresetDataRoundTripByteForByteInAFreshInstance) {
    FakePluginHost host;
    auto c = Start(host);
    MemoryPresetSource source;
    source.presets["main"] = GainPreset("main", "Main", 0.5);
    c->SetPresetSource(&source);
    ASSERT_TRUE(c->LoadPresetById("main"));
    // Passed in as an object and unknown to the source, so the saved state itself has to carry
    // this preset's data.
    ASSERT_TRUE(c->AddActivePreset(GainPreset("side", "Side", 2.0), "side", "Side slot"));
    c->SetPresetMix("side", 0.25);
    c->SetPresetPan("side", -0.5);
    c->SetPresetMute("side", true);
    c->SetMasterGain(0.8);
    const std::string first = c->SerializeState();
    const json doc = json::parse(first);
    EXPECT_EQ(doc["presetId"], "main");
    // Parsing and dumping again brings the text to one layout, so spacing or key order cannot
    // cause a difference.
    EXPECT_EQ(doc["preset"].dump(), json::parse(PresetDocumentToJson(*c->WorkingCopy())).dump());
    EXPECT_EQ(doc["mixer"]["activePresetIds"].dump(), R"(["main","side"])");
    EXPECT_EQ(doc["mixer"]["presets"]["side"].dump(), R"({"mix":0.25,"mute":true,"name":"Side slot","pan":-0.5,"solo":false})");
    EXPECT_FALSE(doc["mixer"]["presetData"].contains("main")) << "the working copy carries the active slot";
    EXPECT_EQ(doc["mixer"]["presetData"]["side"].dump(),
              json::parse(PresetDocumentToJson(GainPreset("side", "Side", 2.0))).dump());

    FakePluginHost otherHost;
    auto fresh = Start(otherHost); // an empty library: everything comes from the state
    ASSERT_TRUE(fresh->DeserializeState(first));
    // Runs the work posted to the host during the restore, before anything about the result is
    // checked.
    otherHost.RunPosted();
    // Serializing the restored state must give the same bytes, so slot order, number formatting
    // and every slot value have to survive the trip.
    EXPECT_EQ(fresh->SerializeState(), first);
    EXPECT_EQ(fresh->GetActivePresetIds(), (std::vector<std::string>{"main", "side"}));
    EXPECT_FALSE(LogLinesContaining("Mixer slot restored from host state id=side").empty());
    c->RunMixerHousekeeping();
    fresh->RunMixerHousekeeping();
    const float original = BlockLevel(*c);
    // Rules out silence on both sides, which would make the comparison below pass. "side" is
    // muted, so this is the sound of "main".
    EXPECT_GT(original, 0.0f);
    EXPECT_NEAR(BlockLevel(*fresh), original, 1e-5f) << "the restored instance sounds like the saved one";
}

// Feeds hand-written states to one controller: first slot lists with gaps or odd entries, then
// numbers far outside their ranges.
TEST_F(HostStateSlots, SlotOrderAndValuesAreCleanedOnRestore) {
    FakePluginHost host;
    auto c = Start(host);
    MemoryPresetSource source;
    source.presets["a"] = GainPreset("a", "A", 1.0);
    source.presets["b"] = GainPreset("b", "B", 1.0);
    c->SetPresetSource(&source);
    // In the first case the id list is empty, so the slots come from the keys of "presets". Those
    // are read in sorted order, giving a before b although the text has b first.
    struct Case {
        const char* name;
        const char* mixer;
        std::vector<std::string> ids;
    } const cases[] = {
        {"NamesOfPresetsInTheirOrder", R"({"activePresetIds":[],"presets":{"b":{},"a":{}}})", {"a", "b"}},
        {"NonStringIdsSkipped", R"({"activePresetIds":["a",3,"b"]})", {"a", "b"}},
        // An id no source knows takes the working copy (the fresh new preset).
        {"UnknownIdTakesTheWorkingCopy", R"({"activePresetIds":["a","zz"]})", {"a", "zz"}},
    };
    // One controller serves all cases, so each restore must also clear away the slots of the one
    // before.
    for (const Case& cs : cases) {
        c->DeserializeState(std::string(R"({"mixer":)") + cs.mixer + "}");
        host.RunPosted();
        EXPECT_EQ(c->GetActivePresetIds(), cs.ids) << cs.name;
    }
    // Out-of-range numbers are pulled to the nearest limit and not rejected: mix 7 becomes 1, pan
    // -9 becomes -1, and 30 dB becomes 24.
    c->DeserializeState(R"({"mixer":{"activePresetIds":["a"],"presets":{"a":{"mix":7,"pan":-9,"mute":1}},
                        "mixGainDb":30,"masterGain":1e300},
                        "globalSignalChain":{"inputGain":500,"outputGain":-1e9}})");
    host.RunPosted();
    const json doc = json::parse(c->SerializeState());
    EXPECT_EQ(doc["mixer"]["presets"]["a"]["mix"], 1.0);
    EXPECT_EQ(doc["mixer"]["presets"]["a"]["pan"], -1.0);
    EXPECT_EQ(doc["mixer"]["presets"]["a"]["mute"], false) << "a non-boolean mute is skipped";
    EXPECT_EQ(doc["mixer"]["mixGainDb"], 24.0);
    const double master = doc["mixer"]["masterGain"].get<double>();
    EXPECT_TRUE(std::isfinite(master));
    // The limit is 24 dB as a linear factor, 10^(24/20), about 15.85. The small margin absorbs
    // rounding.
    EXPECT_LE(master, std::pow(10.0, 24.0 / 20.0) + 1e-9);
    EXPECT_EQ(doc["globalSignalChain"]["inputGain"], 20.0) << "the global trims stay within -40..+20 dB";
    EXPECT_EQ(doc["globalSignalChain"]["outputGain"], -40.0);
}

TEST_F(HostStateSlots, AnUnreadablePresetLeavesTheWorkingCopyAlone) {
    FakePluginHost host;
    auto c = Start(host);
    MemoryPresetSource source;
    source.presets["a"] = GainPreset("a", "A", 1.0);
    c->SetPresetSource(&source);
    ASSERT_TRUE(c->LoadPresetById("a"));
    // The node list holds a number where an object belongs, so the preset cannot be read. The slot
    // list is valid and names a preset the source knows, so that part can still be restored.
    c->DeserializeState(R"({"preset":{"id":"bad","graph":{"nodes":[1]}},"presetId":"bad","mixer":{"activePresetIds":["a"]}})");
    host.RunPosted();
    EXPECT_EQ(c->ActivePresetId(), "a");
    EXPECT_EQ(c->WorkingCopy()->name, "A");
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"a"});
}


// A store that fails its check is moved aside and what can be read is kept: the page is
// told how much, once it is ready, and the kept presets are listed again.
TEST_F(ControllerPresets, AStoreThatCannotBeOpenedIsReportedToThePage) {
    // A folder where the database file should be: no store opens, and the page is told that
    // nothing will be saved rather than finding out one failed save at a time.
    std::filesystem::create_directories(GetDataRoot() / "quillvane.db");
    FakePluginHost host;
    auto c = MakeController(host);
    c->HandleUIMessage(R"({"type":"uiReady"})");
    // Read only after uiReady: the report is meant for a page that can show it.
    const auto errors = OfType(host.TakeSent(), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "The library database could not be opened");
    const std::string detail = errors[0]["detail"].get<std::string>();
    EXPECT_NE(detail.find("Nothing is saved until it can be opened."), std::string::npos) << detail;
    EXPECT_TRUE(std::filesystem::is_directory(GetDataRoot() / "quillvane.db")) << "nothing there is moved or removed";
}

// Fills a store, overwrites one page of its SQLite file while nothing has it open, and checks that
// the next start keeps the rest and reports the loss.
TEST_F(ControllerPresets, ADamagedStoreIsReportedToThePageWithWhatWasKept) {
    {
        FakePluginHost host;
        auto c = MakeController(host);
        // The 600-character names make the table spread over many pages: 300 of them are 180,000
        // bytes, or about 44 pages of 4096. One ruined page then costs only a few presets.
        for (int i = 0; i < 300; ++i) {
            char id[16];
            // Three padded digits keep the ids in numeric order, and "user-299" with its
            // terminator fits easily in 16 bytes.
            std::snprintf(id, sizeof id, "user-%03d", i);
            StorePreset(c->GetJsonStore(), GainPreset(id, std::string(600, static_cast<char>('a' + i % 26)), 1.0));
        }
    }
    const std::filesystem::path db = GetDataRoot() / "quillvane.db";
    // Asks SQLite's dbstat table for the sixth leaf page of the items table. A leaf holds rows, so
    // ruining it loses data without breaking the upper levels of the tree. Fewer than six leaves
    // would give an empty answer, which the next check catches.
    const std::string page = Sqlite(db, "SELECT pageno FROM dbstat WHERE name='items' AND pagetype='leaf' "
                                        "ORDER BY pageno LIMIT 1 OFFSET 5;");
    ASSERT_FALSE(page.empty());
    {
        // Opening for both reading and writing keeps the existing content; std::ios::out alone
        // would truncate the database.
        std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
        const std::string garbage(4096, '\x5A');
        // SQLite numbers pages from 1, so page 7 starts at byte 6 * 4096 = 24576. This and the
        // size of the garbage rely on 4096-byte pages.
        f.seekp((std::stol(page) - 1) * 4096);
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    FakePluginHost host;
    auto c = MakeController(host);
    EXPECT_TRUE(OfType(host.TakeSent(), "error").empty()) << "nothing goes to the page before it is ready";
    c->HandleUIMessage(R"({"type":"uiReady"})");
    const auto errors = OfType(host.TakeSent(), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "The library database was damaged and has been rebuilt");
    const std::string detail = errors[0]["detail"].get<std::string>();
    int kept = 0, lost = 0;
    // A result of 2 means both numbers were found, so the opening words of the detail text are
    // checked along with them.
    ASSERT_EQ(std::sscanf(detail.c_str(), "Kept %d saved items, lost %d", &kept, &lost), 2) << detail;
    // The exact figure depends on how rows fall on pages, so the bound is loose. A 4096-byte page
    // has room for about six names of this length, far fewer than the 50 presets allowed to go
    // missing.
    EXPECT_GT(kept, 250);
    EXPECT_GT(lost, 0);
    // The text names the copy the damaged file was moved to. Only the fixed start of that name is
    // checked, because the ending varies.
    EXPECT_NE(detail.find("quillvane.db.damaged-"), std::string::npos) << detail;
    c->HandleUIMessage(R"({"type":"getPresetList"})");
    const auto lists = OfType(host.TakeSent(), "presetList");
    ASSERT_EQ(lists.size(), 1u);
    int user = 0;
    // Adds 1 for each entry whose source is "user", so factory presets would not inflate the
    // count.
    for (const auto& p : lists[0]["presets"]) user += p["source"] == "user";
    const auto stored = c->GetJsonStore().List(kPresetItemType);
    EXPECT_EQ(user, static_cast<int>(stored.size())) << "every kept preset is listed";
    EXPECT_GT(user, 250);
    EXPECT_LE(user, kept) << "the kept count also holds the other documents of the store";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
