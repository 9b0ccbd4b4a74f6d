/*
 * Drives a PluginController with the JSON messages the page sends and checks three things: the
 * replies, what the store keeps and what the mixer plays. Send hands over one message and returns
 * what the fake host collected, OfType picks replies by type, Stored reads the library directly
 * and BlockLevel measures the sound. Tests that compare sound first load a known gain preset, and
 * mixer housekeeping has to run after a load before levels are compared. Three parameterised
 * suites run one body over tables of organisation documents, refused saves and refused loads.
 */
#include <fstream>
#include <ostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/ControllerHelpers.h"
#include "engine/graph/DefaultChains.h"
#include "engine/graph/GraphEdits.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/PlannedUiMessages.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// Builds input -> g -> output, where the gain sets the loudness, so doubling it doubles the
// measured level. Several tests reach the gain node as nodes[1], so the order of the nodes matters
// to them.
Preset GainPreset(const std::string& id, const std::string& name, double gain) {
    Preset p;
    p.id = id;
    p.name = name;
    GraphNode g = MakeNode("g", kMixerGainType);
    g.params["gain"] = gain;
    p.graph.nodes = {MakeNode(kGraphInputNodeId, kGraphInputNodeType), g,
                     MakeNode(kGraphOutputNodeId, kGraphOutputNodeType)};
    p.graph.edges = {MakeEdge(kGraphInputNodeId, "g"), MakeEdge("g", kGraphOutputNodeId)};
    return p;
}

// A library whose writes always fail, as a full disk or a locked store would.
class RefusingPresetSource final : public IPresetSource {
public:
    // Reading works from the map below. The class overrides nothing for writing, so a save through
    // it gets whatever IPresetSource does by default, which the StoreRefuses case expects to fail.
    std::optional<Preset> LoadPresetDocument(const std::string& id) override {
        auto it = presets.find(id);
        return it == presets.end() ? std::nullopt : std::optional<Preset>(it->second);
    }
    std::vector<Preset> ListPresetDocuments() override {
        std::vector<Preset> out;
        for (const auto& [id, p] : presets) out.push_back(p);
        return out;
    }
    // Keyed by id, so the listing comes out in id order. It stays empty in the save test, which
    // needs just the refused write.
    std::map<std::string, Preset> presets;
};

// Replies stay in the order they were sent. Tests use back() for the final state and size() where
// an extra reply would be an error.
std::vector<json> OfType(const std::vector<std::string>& sent, const std::string& type) {
    std::vector<json> out;
    for (const std::string& text : sent)
        if (TypeOf(text) == type) out.push_back(json::parse(text));
    return out;
}

class PresetRequests : public ControllerFixtureBase {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        c = Start();
    }
    // Also used to restart on the same store in the middle of a test. Messages sent while starting
    // are thrown away, so they cannot be taken for answers to the first request.
    std::unique_ptr<PluginController> Start() {
        auto controller = MakeController(host);
        controller->Mixer().SetMultiCoreEnabled(false);
        controller->PrepareToPlay(48000.0, 512);
        host.TakeSent();
        return controller;
    }
    // Returns everything collected since the queue was last emptied, not just the answer. After
    // calling the controller directly, a test must empty the queue first or allow for the earlier
    // messages.
    std::vector<std::string> Send(const json& message) {
        c->HandleUIMessage(message.dump());
        return host.TakeSent();
    }
    // Loads a stored gain preset and lets the hand-over finish.
    void LoadStored(const std::string& id, const std::string& name, double gain) {
        // A failed ASSERT in this helper ends the helper and not the test that called it, so the
        // test's later checks would fail as well.
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset(id, name, gain)));
        ASSERT_TRUE(c->LoadPresetById(id));
        // Lets the mixer complete the switch to the new preset, so a level measured next belongs
        // to this preset alone.
        c->RunMixerHousekeeping();
        host.TakeSent();
    }
    // Output of a constant 0.5 after enough blocks for any fade to finish.
    float BlockLevel() { return SettledLevel(*c); }
    // Asks the store and not the controller's preset lookup. A shipped preset without a user copy
    // therefore gives nullopt here, although getPresetById can still find it.
    std::optional<Preset> Stored(const std::string& id) { return LoadStoredPreset(c->GetJsonStore(), id); }

    // Declared before the controller, so it is destroyed after it. The controller is made with
    // this host and must not outlive it.
    FakePluginHost host;
    std::unique_ptr<PluginController> c;
};

// ---------------------------------------------------------------------------------------
// Organisation documents

struct OrganisationCase {
    const char* name;
    // Sent in order before the final request. Their own replies are thrown away.
    std::vector<json> requests;
    // Sent once to the first controller and once to the restarted one, so it has to be a request
    // that reads and changes nothing.
    json finalRequest;
    json expectedReply; // the last reply of finalRequest's type
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const OrganisationCase& k, std::ostream* out) { *out << k.name; }

class PresetOrganisation : public PresetRequests, public ::testing::WithParamInterface<OrganisationCase> {};

TEST_P(PresetOrganisation, StoresTheDocumentAndSendsItBack) {
    const OrganisationCase& k = GetParam();
    for (const json& r : k.requests) Send(r);
    const std::vector<std::string> sent = Send(k.finalRequest);
    const auto replies = OfType(sent, k.expectedReply["type"].get<std::string>());
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(replies.empty()) << k.name;
    EXPECT_EQ(replies.back(), k.expectedReply) << k.name;

    // The same answer from a fresh instance on the same store: the documents are kept.
    c.reset();
    // The old controller was destroyed first. Assigning straight away would have let both run on
    // one store for a moment, and the answer would say less about what was written.
    c = Start();
    const auto again = OfType(Send(k.finalRequest), k.expectedReply["type"].get<std::string>());
    ASSERT_FALSE(again.empty()) << k.name;
    EXPECT_EQ(again.back(), k.expectedReply) << k.name;
}

// Shared by requests and expected replies, so the folder cases check that the list comes back
// member for member, including the empty children array.
const json kFolders = json::parse(R"([{"id":"live","name":"Live","presetIds":["user-a"],"children":[]}])");

// Without an active folder the reply says "__all__", and a folder list of the wrong type leaves
// the earlier one in place. In the favorites case user-a is added twice but kept once, while
// user-b is added and removed, leaving ["user-a"]. In the ratings case 9 is stored as 5, user-b
// goes from 2 to 0 and disappears, and the empty id stores nothing. The case names become test
// names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Documents, PresetOrganisation,
    ::testing::Values(
        OrganisationCase{"FoldersDefault", {}, {{"type", "getPresetFolders"}},
                         {{"type", "presetFolders"}, {"folders", json::array()}, {"activeFolderId", "__all__"}}},
        OrganisationCase{"FoldersRoundTrip",
                         {{{"type", "setPresetFolders"}, {"folders", kFolders}, {"activeFolderId", "live"}}},
                         {{"type", "getPresetFolders"}},
                         {{"type", "presetFolders"}, {"folders", kFolders}, {"activeFolderId", "live"}}},
        OrganisationCase{"FoldersActiveDefaultsToAll",
                         {{{"type", "setPresetFolders"}, {"folders", kFolders}}},
                         {{"type", "getPresetFolders"}},
                         {{"type", "presetFolders"}, {"folders", kFolders}, {"activeFolderId", "__all__"}}},
        OrganisationCase{"FoldersOfWrongTypeStoreNothing",
                         {{{"type", "setPresetFolders"}, {"folders", kFolders}},
                          {{"type", "setPresetFolders"}, {"folders", "not a list"}}},
                         {{"type", "getPresetFolders"}},
                         {{"type", "presetFolders"}, {"folders", kFolders}, {"activeFolderId", "__all__"}}},
        OrganisationCase{"FavoritesRoundTrip",
                         {{{"type", "setPresetFavorites"}, {"favorites", {"user-a", "user-b"}}}},
                         {{"type", "getPresetFavorites"}},
                         {{"type", "presetFavorites"}, {"favorites", {"user-a", "user-b"}}}},
        OrganisationCase{"FavoriteAddedOnceAndRemoved",
                         {{{"type", "setPresetFavorite"}, {"presetId", "user-a"}},
                          {{"type", "setPresetFavorite"}, {"presetId", "user-b"}, {"favorite", true}},
                          {{"type", "setPresetFavorite"}, {"presetId", "user-a"}},
                          {{"type", "setPresetFavorite"}, {"presetId", "user-b"}, {"favorite", false}}},
                         {{"type", "getPresetFavorites"}},
                         {{"type", "presetFavorites"}, {"favorites", {"user-a"}}}},
        OrganisationCase{"RatingsRoundTrip",
                         {{{"type", "setPresetRatings"}, {"ratings", {{"user-a", 4}}}}},
                         {{"type", "getPresetRatings"}},
                         {{"type", "presetRatings"}, {"ratings", {{"user-a", 4}}}}},
        OrganisationCase{"RatingClampedAndZeroRemoves",
                         {{{"type", "setPresetRating"}, {"presetId", "user-a"}, {"rating", 9}},
                          {{"type", "setPresetRating"}, {"presetId", "user-b"}, {"rating", 2}},
                          {{"type", "setPresetRating"}, {"presetId", "user-b"}, {"rating", 0}},
                          {{"type", "setPresetRating"}, {"presetId", ""}, {"rating", 3}}},
                         {{"type", "getPresetRatings"}},
                         {{"type", "presetRatings"}, {"ratings", {{"user-a", 5}}}}}),
    [](const ::testing::TestParamInfo<OrganisationCase>& info) { return info.param.name; });

// Adding user-a the first time changes the list and is answered. Adding it again, or removing
// user-z which was not in it, changes nothing and gets no reply.
TEST_F(PresetRequests, SingleFavoriteAnswersOnlyWhenTheListChanged) {
    EXPECT_EQ(OfType(Send({{"type", "setPresetFavorite"}, {"presetId", "user-a"}}), "presetFavorites").size(), 1u);
    EXPECT_TRUE(OfType(Send({{"type", "setPresetFavorite"}, {"presetId", "user-a"}}), "presetFavorites").empty());
    EXPECT_TRUE(OfType(Send({{"type", "setPresetFavorite"}, {"presetId", "user-z"}, {"favorite", false}}),
                       "presetFavorites")
                    .empty());
    // A favorite value that is not a boolean drops the whole message with a log line. It is not
    // read as true.
    Send({{"type", "setPresetFavorite"}, {"presetId", "user-a"}, {"favorite", "yes"}});
    EXPECT_FALSE(LogLinesContaining("Dropped UI message type=setPresetFavorite").empty());
}

TEST_F(PresetRequests, FactoryFoldersAreHiddenWhileFactoryArchivesAreOff) {
    // The list mixes a factory folder, a user folder and an entry that is not an object. The
    // filtered reply leaves out the first and the last.
    const json folders = json::parse(R"([{"id":"factory-archive::core"},{"id":"mine"},"junk"])");
    // The active folder belongs to a factory archive too. While those are hidden it would point at
    // nothing the page can show, so the reply falls back to "__all__".
    Send({{"type", "setPresetFolders"}, {"folders", folders}, {"activeFolderId", "factory-archive-folder::core::a"}});
    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", false}});
    const auto hidden = OfType(Send({{"type", "getPresetFolders"}}), "presetFolders");
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(hidden[0]["folders"], json::parse(R"([{"id":"mine"}])"));
    EXPECT_EQ(hidden[0]["activeFolderId"], "__all__");
    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", true}});
    const auto shown = OfType(Send({{"type", "getPresetFolders"}}), "presetFolders");
    ASSERT_EQ(shown.size(), 1u);
    // Filtering touches the reply and not the document, so switching archives on again brings back
    // the full list, even the "junk" entry.
    EXPECT_EQ(shown[0]["folders"], folders) << "the stored document kept the factory folders";
}

// ---------------------------------------------------------------------------------------
// Save, save as, import, delete, fetch

TEST_F(PresetRequests, SaveStoresTheWorkingCopyAndKeepsItPlaying) {
    LoadStored("user-a", "Half", 0.5);
    // Measured before the save and compared afterwards. The tight tolerance would show a rebuilt
    // gain or a fade still under way.
    const float before = BlockLevel();
    // Changes the document but not the sound, so the preset can be dirty while the level stays
    // comparable.
    c->EditWorkingCopy([](PresetDocument& d) { d.description = "edited"; });
    c->RefreshPresetDirty();
    ASSERT_TRUE(c->IsPresetDirty());
    // The request carries its own name and description. These win over the working copy, so "kept"
    // is stored and not "edited".
    const auto sent =
        Send({{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "Half Gain"}, {"description", "kept"}});
    const auto saved = OfType(sent, "presetSaved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["preset"]["id"], "user-a");
    EXPECT_EQ(saved[0]["preset"]["name"], "Half Gain");
    // The test preset defines no scenes, yet the reply still names one.
    EXPECT_EQ(saved[0]["sceneId"], "scene-1");
    EXPECT_FALSE(c->IsPresetDirty());
    ASSERT_FALSE(OfType(sent, "presetDirtyChanged").empty());
    // The refresh above may have queued a notice with dirty true, and this Send would return it as
    // well. The last notice is the one that counts.
    EXPECT_EQ(OfType(sent, "presetDirtyChanged").back()["dirty"], false);
    const std::optional<Preset> stored = Stored("user-a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->name, "Half Gain");
    EXPECT_EQ(stored->description, "kept");
    EXPECT_EQ(stored->category, "User");
    // The search text stops at "re-key", so it also matches the "re-keyed" line that the save-as
    // test expects.
    EXPECT_TRUE(LogLinesContaining("Mixer slot re-key").empty()) << "same id: no re-key";
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"user-a"});
    EXPECT_NEAR(BlockLevel(), before, 1e-6f) << "saving does not rebuild or interrupt the running preset";
    // Without this check two silent blocks would pass the comparison above.
    EXPECT_GT(before, 0.05f) << "the loaded preset sounds";
}

TEST_F(PresetRequests, SaveAsStoresANewPresetAndReKeysTheRunningSlot) {
    LoadStored("user-a", "Half", 0.5);
    const float before = BlockLevel();
    // The presetId is still the source's. In save-as mode the controller makes a new id unless the
    // request says otherwise, so the source is not overwritten.
    const auto saved = OfType(Send({{"type", "savePreset"},
                                    {"presetId", "user-a"},
                                    {"sourcePresetId", "user-a"},
                                    {"saveMode", "save-as"},
                                    {"name", "Copy"}}),
                              "presetSaved");
    ASSERT_EQ(saved.size(), 1u);
    const std::string newId = saved[0]["preset"]["id"].get<std::string>();
    // rfind from position 0 equals 0 exactly when the id starts with "user-".
    EXPECT_EQ(newId.rfind("user-", 0), 0u);
    EXPECT_NE(newId, "user-a");
    EXPECT_EQ(c->ActivePresetId(), newId);
    // One id, not two: the running slot was renamed and no second copy was added beside it.
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{newId});
    EXPECT_EQ(LogLinesContaining("Mixer slot re-keyed after save from user-a to " + newId).size(), 1u);
    ASSERT_TRUE(Stored("user-a"));
    EXPECT_EQ(Stored("user-a")->name, "Half") << "the original stays as it was";
    ASSERT_TRUE(Stored(newId));
    EXPECT_EQ(Stored(newId)->name, "Copy");
    // The slot keeps its processing under the new id, so the level does not move.
    EXPECT_NEAR(BlockLevel(), before, 1e-6f);

    // Save as with the new id kept when the page asks for it.
    const auto kept = OfType(Send({{"type", "savePreset"},
                                   {"presetId", "user-chosen"},
                                   {"saveMode", "save-as"},
                                   {"requireNewPresetId", false},
                                   {"name", "Chosen"}}),
                             "presetSaved");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["preset"]["id"], "user-chosen");
}

TEST_F(PresetRequests, SaveStampsTheGlobalTransposeThePlayerHears) {
    LoadStored("user-a", "Half", 0.5);
    // The steps build on each other. The last one switches transpose off while the semitones are
    // still 7 from the step before, and the stamp must then be 0, because that is what is heard.
    struct Step {
        json change;
        int expected;
    } const steps[] = {
        {{{"type", "setGlobalChainParam"}, {"path", "transpose.semitones"}, {"value", -5}}, -5},
        {{{"type", "setGlobalChainParam"}, {"path", "transpose.semitones"}, {"value", 7}}, 7},
        {{{"type", "setGlobalChainParam"}, {"path", "transpose.enabled"}, {"value", false}}, 0},
    };
    for (const Step& step : steps) {
        Send(step.change);
        ASSERT_EQ(OfType(Send({{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "Half"}}), "presetSaved").size(),
                  1u);
        ASSERT_TRUE(c->WorkingCopy());
        EXPECT_EQ(c->WorkingCopy()->globalTranspose, step.expected) << step.change.dump();
    }
}

// The page's control stops at an octave, but a chain restored from a host's project may
// transpose further down (the effect goes to -36): the stamp still keeps to an octave.
TEST_F(PresetRequests, SaveStampsAtMostAnOctaveOfGlobalTranspose) {
    LoadStored("user-a", "Half", 0.5);
    // -30 is cut to -12 by the limit. 11.6 becomes 12, which shows that the value is rounded and
    // not truncated to 11. -12.4 gives -12 as well.
    for (const auto& [semitones, expected] : {std::pair{-30.0, -12}, std::pair{-12.4, -12}, std::pair{11.6, 12}}) {
        GlobalSignalChain chain = MakeDefaultGlobalSignalChain();
        bool found = false;
        for (GraphNode& node : chain.preChainGraph.nodes)
            if (node.id == "global_transpose") {
                // Needed because a transpose that is switched off is stamped as 0, whatever its
                // semitones say.
                node.enabled = true;
                node.params["semitones"] = semitones;
                found = true;
            }
        // Guards the node id used above. If the default chain had no such node, the loop would
        // change nothing and the later failure would be misleading.
        ASSERT_TRUE(found);
        // Goes in through the restored state and not through setGlobalChainParam, so the values do
        // not pass the page's control.
        ASSERT_TRUE(c->DeserializeState(json{{"globalSignalChain", GlobalSignalChainToJson(chain)}}.dump()));
        ASSERT_EQ(OfType(Send({{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "Half"}}), "presetSaved").size(),
                  1u);
        ASSERT_TRUE(c->WorkingCopy());
        EXPECT_EQ(c->WorkingCopy()->globalTranspose, expected) << semitones;
    }
}

// The input mode stamped into a loaded preset's working copy is the one that plays: the app
// settings' in the standalone program, the chain's own in a plug-in.
TEST_F(PresetRequests, ActivationStampsTheInputModeThatPlays) {
    // The plug-in case expects these defaults back unchanged. Reading them here keeps the test
    // right if the defaults change.
    const GlobalSignalChain initial = MakeDefaultGlobalSignalChain();
    struct Case {
        const char* name;
        bool standalone;
        bool monoMode;
        int inputChannel;
    } const cases[] = {{"StandaloneTakesTheSettings", true, true, 1},
                       {"PluginKeepsTheChain", false, initial.monoMode, initial.inputChannel}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The flag belongs to the host, so the controller is taken down before it changes and a
        // new one is started for each case.
        c.reset();
        host.standalone = k.standalone;
        c = Start();
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-mode", "Mode", 0.5)));
        // Both cases get the same message. Standalone it gives mono with channel index 1, while
        // the plug-in's chain must show no trace of it.
        Send({{"type", "setInputMode"}, {"mode", "mono2"}});
        ASSERT_EQ(OfType(Send({{"type", "loadPreset"}, {"presetId", "user-mode"}}), "presetLoaded").size(), 1u);
        ASSERT_TRUE(c->WorkingCopy());
        // The chain in the document is optional, so it has to be checked before it is read.
        ASSERT_TRUE(c->WorkingCopy()->globalChain);
        EXPECT_EQ(c->WorkingCopy()->globalChain->monoMode, k.monoMode);
        EXPECT_EQ(c->WorkingCopy()->globalChain->inputChannel, k.inputChannel);
        EXPECT_FALSE(c->WorkingCopy()->globalChain->dualMono);
    }
}

TEST_F(PresetRequests, LoadingByAnEmptyIdLoadsNothing) {
    LoadStored("user-a", "Half", 0.5);
    // Leaves an unsaved edit behind. If an empty id were taken to mean the current preset, the
    // reload would wipe it out.
    c->EditWorkingCopy([](PresetDocument& d) { d.description = "edited"; });
    // The edit may have sent messages of its own. They must go before the check that nothing was
    // sent.
    host.TakeSent();
    EXPECT_FALSE(c->LoadPresetById(""));
    EXPECT_TRUE(host.TakeSent().empty()) << "no reload, no error";
    ASSERT_TRUE(c->WorkingCopy());
    EXPECT_EQ(c->WorkingCopy()->description, "edited") << "the working copy is not applied again";
    EXPECT_EQ(c->ActivePresetId(), "user-a");
}

TEST_F(PresetRequests, SavingAFactoryPresetWritesAUserCopyAndLeavesTheFileAlone) {
    // Set after the controller has started, so this test relies on the shipped folder being looked
    // up when a preset is loaded.
    host.resourceRoot = Root() / "resources";
    const std::filesystem::path file = host.resourceRoot / "ui" / "presets" / "factory" / "factory-1.json";
    ASSERT_TRUE(WritePresetDocumentFile(GainPreset("factory-1", "Shipped", 0.5), file));
    // Reads raw bytes in binary mode, so even a rewrite with the same content but other line
    // endings or spacing would show.
    auto readFile = [&] {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    const std::string original = readFile();
    ASSERT_TRUE(c->LoadPresetById("factory-1"));
    host.TakeSent();
    // Index 1 is the gain node of the test preset.
    c->EditWorkingCopy([](PresetDocument& d) { d.graph.nodes[1].params["gain"] = 1.0; });
    ASSERT_EQ(OfType(Send({{"type", "savePreset"}, {"presetId", "factory-1"}, {"name", "Mine"}}), "presetSaved").size(), 1u);
    EXPECT_EQ(readFile(), original) << "the shipped file is never written";
    // The user copy is kept under the shipped preset's own id and hides the file until it is
    // deleted.
    ASSERT_TRUE(Stored("factory-1"));
    EXPECT_EQ(Stored("factory-1")->name, "Mine");

    // Deleting the user copy brings the shipped preset back.
    Send({{"type", "deletePreset"}, {"presetId", "factory-1"}});
    EXPECT_FALSE(Stored("factory-1"));
    const auto data = OfType(Send({{"type", "getPresetById"}, {"presetId", "factory-1"}}), "presetData");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["preset"]["name"], "Shipped");
    // The first delete removed the user copy. Now the library has nothing under this id, and the
    // shipped file does not count as something to delete.
    const auto gone = OfType(Send({{"type", "deletePreset"}, {"presetId", "factory-1"}}), "error");
    ASSERT_EQ(gone.size(), 1u) << "a shipped preset is not the library's to delete";
    EXPECT_EQ(gone[0]["message"], "Preset not found");
}

TEST_F(PresetRequests, ImportStoresThePayloadOnly) {
    LoadStored("user-a", "Half", 0.5);
    // The payload's own name is "ignored" because the name in the request wins. Its gain also
    // differs from the running preset's.
    const json payload = PresetObject(GainPreset("user-imp", "ignored", 2.0));
    const auto imported =
        OfType(Send({{"type", "savePreset"}, {"saveMode", "import"}, {"presetId", "user-imp"}, {"name", "Imported"},
                     {"preset", payload}}),
               "presetImported");
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0]["preset"]["name"], "Imported");
    ASSERT_TRUE(Stored("user-imp"));
    // An import goes into the library and nowhere else: the running preset and its working copy
    // are left as they were.
    EXPECT_EQ(c->ActivePresetId(), "user-a");
    EXPECT_EQ(c->WorkingCopy()->name, "Half");
}

struct SaveErrorCase {
    const char* name;
    json request;
    // Tells two kinds of failure apart: "Cannot save preset" for a request that is not acceptable,
    // "Failed to save preset" for a good request that the library did not write.
    const char* message;
    const char* detail;
};

void PrintTo(const SaveErrorCase& k, std::ostream* out) { *out << k.name; }

class SaveErrors : public PresetRequests, public ::testing::WithParamInterface<SaveErrorCase> {};

TEST_P(SaveErrors, ReportTheReasonAndChangeNothing) {
    const SaveErrorCase& k = GetParam();
    LoadStored("user-a", "Half", 0.5);
    RefusingPresetSource refusing;
    // Chosen by case name, so renaming that case means changing this text too. The preset is
    // loaded before the switch because the refusing library is empty.
    if (std::string(k.name) == "StoreRefuses") c->SetPresetSource(&refusing);
    // Keeps the raw stored text, so any rewrite that changes it shows, even one that would parse
    // to the same preset.
    const std::string storedBefore = *c->GetJsonStore().Get(kPresetItemType, "user-a");
    const auto errors = OfType(Send(k.request), "error");
    ASSERT_EQ(errors.size(), 1u) << k.name;
    EXPECT_EQ(errors[0], json({{"type", "error"}, {"message", k.message}, {"detail", k.detail}})) << k.name;
    EXPECT_EQ(c->ActivePresetId(), "user-a") << k.name;
    EXPECT_EQ(c->WorkingCopy()->name, "Half") << k.name;
    EXPECT_EQ(*c->GetJsonStore().Get(kPresetItemType, "user-a"), storedBefore) << k.name;
    // The source is a local that is destroyed before the controller, so the pointer has to be
    // taken back here.
    c->SetPresetSource(nullptr);
}

// The unreadable preset has a number where a scene id should be text. An import without a payload
// is refused and does not fall back to the working copy. The refused write uses user-b, so the
// stored user-a can be compared afterwards.
INSTANTIATE_TEST_SUITE_P(
    Requests, SaveErrors,
    ::testing::Values(
        SaveErrorCase{"EmptyName", {{"type", "savePreset"}, {"presetId", "user-a"}, {"name", ""}},
                      "Cannot save preset", "Preset name is required"},
        SaveErrorCase{"UnreadablePreset",
                      {{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "x"}, {"preset", {{"scenes", {{{"id", 3}}}}}}},
                      "Cannot save preset", "The preset could not be read"},
        SaveErrorCase{"ImportWithoutPayload",
                      {{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "x"}, {"saveMode", "import"}},
                      "Cannot save preset", "An import must carry the preset to store"},
        SaveErrorCase{"StoreRefuses", {{"type", "savePreset"}, {"presetId", "user-b"}, {"name", "x"}},
                      "Failed to save preset", "Could not write the preset to the library"}),
    [](const ::testing::TestParamInfo<SaveErrorCase>& info) { return info.param.name; });

TEST_F(PresetRequests, DeleteForgetsTheStoredPresetButTheRunningOneKeepsPlaying) {
    LoadStored("user-a", "Half", 0.5);
    // A second preset, so the list after the delete can show that one entry went and the other
    // stayed.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Other", 1.0)));
    const float before = BlockLevel();
    const auto lists = OfType(Send({{"type", "deletePreset"}, {"presetId", "user-a"}}), "presetList");
    ASSERT_EQ(lists.size(), 1u);
    // Searches the list as text, so the id may not turn up in any member of any entry.
    EXPECT_EQ(lists[0]["presets"].dump().find("user-a"), std::string::npos);
    EXPECT_NE(lists[0]["presets"].dump().find("user-b"), std::string::npos);
    EXPECT_FALSE(Stored("user-a"));
    // Deleting affects the library alone. The running preset plays from what was already loaded
    // and keeps its id.
    EXPECT_EQ(c->ActivePresetId(), "user-a");
    EXPECT_NEAR(BlockLevel(), before, 1e-6f);

    const auto missing = OfType(Send({{"type", "deletePreset"}, {"presetId", "user-a"}}), "error");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], json({{"type", "error"}, {"message", "Preset not found"}, {"detail", "user-a"}}));
    // An empty id is ignored without even an error, unlike an unknown one.
    EXPECT_TRUE(Send({{"type", "deletePreset"}, {"presetId", ""}}).empty());
    // An id with a path in it is answered with an error and does not reach the preset it seems to
    // point to.
    const auto traversal = OfType(Send({{"type", "deletePreset"}, {"presetId", "../user-b"}}), "error");
    ASSERT_EQ(traversal.size(), 1u);
    EXPECT_TRUE(Stored("user-b"));
}

// Revert is loading the stored preset again: the edit is gone from the output and the
// preset is clean.
TEST_F(PresetRequests, LoadingTheEditedPresetAgainRevertsTheEdit) {
    LoadStored("user-a", "Half", 0.5);
    Send({{"type", "uiReady"}});
    const float stored = BlockLevel();
    Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 1.0}});
    // The stored gain is 0.5 and the edit sets 1.0, so the level doubles. This proves the edit was
    // audible before it is reverted.
    EXPECT_NEAR(BlockLevel(), 2.0f * stored, 1e-4f);
    // The dirty notice comes with the editor tick. What the edit itself sent was already taken by
    // Send.
    c->OnEditorTick();
    const auto dirty = OfType(host.TakeSent(), "presetDirtyChanged");
    ASSERT_EQ(dirty.size(), 1u);
    EXPECT_EQ(dirty[0]["dirty"], true);

    const auto sent = Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
    const auto clean = OfType(sent, "presetDirtyChanged");
    // Exactly one notice: the load goes from dirty to clean once, without repeating the old state.
    ASSERT_EQ(clean.size(), 1u);
    EXPECT_EQ(clean[0]["dirty"], false);
    // As in LoadStored, the switch to the reloaded preset has to finish before the level is
    // measured.
    c->RunMixerHousekeeping();
    EXPECT_NEAR(BlockLevel(), stored, 1e-4f);
    EXPECT_NEAR(Stored("user-a")->graph.nodes[1].params.at("gain"), 0.5, 1e-12) << "the store was never touched";
}

// A deleted preset takes its own automation slots with it, from the table and the stored
// document; another preset's slot and the global ones stay.
TEST_F(PresetRequests, DeleteDropsThePresetsOwnAutomationSlots) {
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "A", 1.0)));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "B", 1.0)));
    // Both slots use the same address on purpose. What sets them apart is the preset they belong
    // to, so a delete that went by address would remove both.
    auto presetSlot = [](const char* slotId, const char* presetId) {
        return json{{"type", "setAutomationSlot"}, {"slotId", slotId}, {"presetId", presetId},
                    {"label", slotId}, {"address", "global.inputTrim"}};
    };
    Send(presetSlot("preset.a", "user-a"));
    Send(presetSlot("preset.b", "user-b"));
    // Skips slots without a presetId, so the test does not depend on which global slots exist.
    auto slotIds = [](const json& slots) {
        std::vector<std::string> ids;
        for (const json& slot : slots)
            if (!slot.value("presetId", "").empty()) ids.push_back(slot.value("slotId", ""));
        return ids;
    };
    const auto sent = Send({{"type", "deletePreset"}, {"presetId", "user-a"}});
    const auto automation = OfType(sent, "automation");
    ASSERT_EQ(automation.size(), 1u);
    EXPECT_EQ(slotIds(automation[0]["slots"]), std::vector<std::string>{"preset.b"});
    EXPECT_EQ(OfType(sent, "presetList").size(), 1u);
    // If there were no such document this would be null, whose text does not contain "preset.b",
    // so the second check below would fail.
    const json stored = c->GetJsonStore().GetJson("document", "automation").value_or(json());
    EXPECT_EQ(stored.dump().find("preset.a"), std::string::npos) << stored.dump();
    EXPECT_NE(stored.dump().find("preset.b"), std::string::npos) << stored.dump();

    // No slot of its own: nothing is rewritten or sent about automation.
    EXPECT_TRUE(OfType(Send({{"type", "deletePreset"}, {"presetId", "user-b"}}), "automation").size() == 1u);
    // Unlike the two before it, user-c had no slot. Deleting user-b still sent a notice because
    // its slot went with it.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-c", "C", 1.0)));
    EXPECT_TRUE(OfType(Send({{"type", "deletePreset"}, {"presetId", "user-c"}}), "automation").empty());
}

TEST_F(PresetRequests, GetPresetByIdAnswersTheRequest) {
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Bee", 1.0)));
    // The requestId comes back unchanged, so the page can match an answer to its question.
    const auto found = OfType(Send({{"type", "getPresetById"}, {"presetId", "user-b"}, {"requestId", "r1"}}), "presetData");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["preset"]["name"], "Bee");
    EXPECT_EQ(found[0]["requestedPresetId"], "user-b");
    EXPECT_EQ(found[0]["requestId"], "r1");
    const auto missing = OfType(Send({{"type", "getPresetById"}, {"presetId", "nobody"}}), "error");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], json({{"type", "error"}, {"message", "Preset not found"}, {"detail", "nobody"},
                                {"presetId", "nobody"}}))
        << "no requestId member when none was given";
    // An empty id gets no answer at all, even when the request carries a requestId.
    EXPECT_TRUE(Send({{"type", "getPresetById"}, {"presetId", ""}, {"requestId", "r2"}}).empty());
}

// A save in store mode writes the app settings too: a setting changed only in memory is
// kept with it.
TEST_F(PresetRequests, SaveAlsoSavesTheAppSettings) {
    LoadStored("user-a", "Half", 0.5);
    // Changes the document in memory directly, without the setSetting message, so nothing has been
    // written yet.
    c->Settings().Document()["theme"] = "light";
    // Makes sure the setting is really unsaved. Otherwise the check after the save would prove
    // nothing.
    ASSERT_NE(c->Settings().PersistedSnapshot().value("theme", ""), "light");
    ASSERT_EQ(OfType(Send({{"type", "savePreset"}, {"presetId", "user-a"}, {"name", "Half"}}), "presetSaved").size(), 1u);
    EXPECT_EQ(c->Settings().PersistedSnapshot().value("theme", ""), "light");
    // Read back from the store itself, where the setting is an item of its own under its key, and
    // not from the settings object's view of it.
    const std::optional<nlohmann::json> stored = c->GetJsonStore().GetJson(AppSettingsStore::kItemType, "theme");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, "light");
}

// A stored preset that is kept but does not read tells the page why; only a missing one is
// "not found". The running preset keeps playing.
TEST_F(PresetRequests, AStoredPresetThatDoesNotReadSaysWhy) {
    LoadStored("user-a", "Half", 0.5);
    const float before = BlockLevel();
    // In the first text the value is absent after "name": on the third line, which is the line the
    // reason must give. The second is valid JSON with a number as scene id. Its null reason means
    // that the exact wording is left open.
    struct Case {
        const char* name;
        const char* text;
        const char* reason;
    } const cases[] = {
        {"BrokenJson", "{\n  \"id\": \"user-bad\",\n  \"name\": ,\n  \"graph\": {}\n}",
         "Preset 'user-bad' cannot be read: not valid JSON at line 3"},
        {"WrongMemberType", R"({"id":"user-bad","name":"Bad","scenes":[{"id":3}]})", nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Puts raw text into the store. StorePreset takes a Preset and could not write broken
        // JSON.
        ASSERT_TRUE(c->GetJsonStore().Put(kPresetItemType, "user-bad", k.text));
        const auto errors = OfType(Send({{"type", "loadPreset"}, {"presetId", "user-bad"}}), "error");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0]["message"], "Failed to load preset");
        const std::string detail = errors[0]["detail"].get<std::string>();
        if (k.reason != nullptr) {
            EXPECT_EQ(detail, k.reason);
        } else {
            // Checks the start of the text, and that the JSON library's own exception tag does not
            // reach the page.
            EXPECT_EQ(detail.rfind("Preset 'user-bad' cannot be read: ", 0), 0u) << detail;
            EXPECT_EQ(detail.find("[json.exception"), std::string::npos) << detail;
        }
        EXPECT_EQ(c->ActivePresetId(), "user-a");
        EXPECT_NEAR(BlockLevel(), before, 1e-6f);
        // Setlist navigation says the same.
        EXPECT_FALSE(c->LoadPresetById("user-bad"));
        const auto navigated = OfType(host.TakeSent(), "error");
        ASSERT_EQ(navigated.size(), 1u);
        EXPECT_EQ(navigated[0]["message"], "Cannot load preset");
        EXPECT_EQ(navigated[0]["detail"], detail);
    }
}

// A stored graph with a cycle builds nothing: the preset is silent and the page is told why.
TEST_F(PresetRequests, AStoredGraphWithACycleIsSilentAndSaysSo) {
    // Problem reports wait until the page is ready, so without this the error would not be among
    // the messages below.
    Send({{"type", "uiReady"}});
    LoadStored("user-a", "Half", 0.5);
    // Shows that something was playing, so the silence at the end comes from the new preset.
    ASSERT_GT(BlockLevel(), 0.05f);
    Preset looped = GainPreset("user-loop", "Loop", 1.0);
    // Goes in at index 2, between the gain node and the output node.
    looped.graph.nodes.insert(looped.graph.nodes.begin() + 2, MakeNode("h", kMixerGainType));
    // Input still reaches output through g and h, and the edge h -> g adds the loop. The silence
    // is therefore due to the cycle and not to a broken path.
    looped.graph.edges = {MakeEdge(kGraphInputNodeId, "g"), MakeEdge("g", "h"), MakeEdge("h", "g"),
                          MakeEdge("h", kGraphOutputNodeId)};
    ASSERT_TRUE(GraphHasCycle(looped.graph));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), looped));
    const auto sent = Send({{"type", "loadPreset"}, {"presetId", "user-loop"}});
    ASSERT_EQ(OfType(sent, "presetLoaded").size(), 1u) << "the document itself reads";
    const auto errors = OfType(sent, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Parts of the preset could not be loaded");
    EXPECT_NE(errors[0]["detail"].get<std::string>().find("cycle"), std::string::npos) << errors[0].dump();
    // The earlier preset has to be gone before the level is measured, or its fade could still be
    // heard.
    c->RunMixerHousekeeping();
    EXPECT_EQ(BlockLevel(), 0.0f) << "nothing of the graph plays";
    ASSERT_TRUE(c->WorkingCopy());
    // The working copy keeps the faulty graph, so the user can repair it and a save does not lose
    // nodes or edges.
    EXPECT_TRUE(GraphHasCycle(c->WorkingCopy()->graph)) << "the stored graph is kept as it is";
}

// ---------------------------------------------------------------------------------------
// Load requests: where the preset comes from

TEST_F(PresetRequests, APresetSentAtTheTopLevelIsLoadedInsteadOfTheStoredOne) {
    LoadStored("user-a", "Stored", 0.5);
    const float stored = BlockLevel();
    // "presetId" with a graph: the whole message is the preset; the library is not asked.
    json message = PresetObject(GainPreset("user-a", "Sent", 1.0));
    // Turns the preset object itself into the request, next to its own id, name and graph.
    message["type"] = "loadPreset";
    message["presetId"] = "user-a";
    const auto loaded = OfType(Send(message), "presetLoaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0]["preset"]["name"], "Sent");
    EXPECT_EQ(c->ActivePresetId(), "user-a");
    c->RunMixerHousekeeping();
    // Sent with gain 1.0 against the stored 0.5, so twice the level proves which of the two plays.
    EXPECT_NEAR(BlockLevel(), 2.0f * stored, 1e-4f) << "the sent graph plays";
    // Playing a sent preset does not write it to the library, even under an id that exists there.
    EXPECT_EQ(Stored("user-a")->name, "Stored");

    // Without "presetId" the document's own id becomes the current preset.
    json top = PresetObject(GainPreset("user-top", "Top", 0.5));
    // No presetId is added this time, so the id can come from the document alone.
    top["type"] = "loadPreset";
    ASSERT_EQ(OfType(Send(top), "presetLoaded").size(), 1u);
    EXPECT_EQ(c->ActivePresetId(), "user-top");
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"user-top"});
}

TEST_F(PresetRequests, ALoadLogsTheRequestAndWhatIsApplied) {
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", "A", 0.5)));
    // Leaves the log empty, so the exact comparison below sees the lines of this one load.
    ClearSessionLog();
    Send({{"type", "loadPreset"}, {"presetId", "user-a"}});
    EXPECT_EQ(LogLinesContaining("Hosted plugin load request"),
              std::vector<std::string>{
                  "Hosted plugin load request presetId=user-a, scrubbed=false, payload=no hosted plugin nodes"});
    EXPECT_EQ(LogLinesContaining("Hosted plugin load applying"),
              std::vector<std::string>{"Hosted plugin load applying presetId=user-a, final=no hosted plugin nodes"});
    ClearSessionLog();
    json anonymous = PresetObject(GainPreset("", "Nameless", 0.5));
    Send({{"type", "loadPreset"}, {"preset", anonymous}});
    EXPECT_EQ(LogLinesContaining("Hosted plugin load request"),
              std::vector<std::string>{
                  "Hosted plugin load request presetId=<none>, scrubbed=false, payload=no hosted plugin nodes"});
    EXPECT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"p1"}) << "a preset without an id still plays";
}

// The id user-a is stored and playing before the request is sent, so a case can fail either in
// finding a preset or in reading the rest of the request.
struct LoadErrorCase {
    const char* name;
    json request;
    const char* message;
    const char* detail; // null: only the message is checked (an exception's own text)
};

void PrintTo(const LoadErrorCase& k, std::ostream* out) { *out << k.name; }

class LoadErrors : public PresetRequests, public ::testing::WithParamInterface<LoadErrorCase> {};

// A refused load must leave the id, the working copy and the sound as they were, so the request
// has to be checked in full before the running preset is replaced.
TEST_P(LoadErrors, ReportTheReasonAndKeepThePresetPlaying) {
    const LoadErrorCase& k = GetParam();
    LoadStored("user-a", "Half", 0.5);
    const float before = BlockLevel();
    const auto sent = Send(k.request);
    const auto errors = OfType(sent, "error");
    ASSERT_EQ(errors.size(), 1u) << k.name;
    EXPECT_EQ(errors[0]["message"], k.message) << k.name;
    if (k.detail != nullptr) {
        EXPECT_EQ(errors[0]["detail"], k.detail) << k.name;
    }
    // An error together with presetLoaded would tell the page two different things.
    EXPECT_TRUE(OfType(sent, "presetLoaded").empty()) << k.name;
    EXPECT_EQ(c->ActivePresetId(), "user-a") << k.name;
    EXPECT_EQ(c->WorkingCopy()->name, "Half") << k.name;
    EXPECT_NEAR(BlockLevel(), before, 1e-6f) << k.name;
}

// The top-level case has no "preset" member: a graph in the message is enough for it to be read as
// one, and its node list holds a number. In the last case the preset itself is good and the scene
// id has the wrong type, which must still stop the load.
INSTANTIATE_TEST_SUITE_P(
    Requests, LoadErrors,
    ::testing::Values(
        LoadErrorCase{"UnknownId", {{"type", "loadPreset"}, {"presetId", "user-none"}}, "Preset not found", "user-none"},
        LoadErrorCase{"PresetNotAnObject", {{"type", "loadPreset"}, {"preset", "junk"}}, "Failed to load preset",
                      "The preset could not be read"},
        LoadErrorCase{"UnreadablePreset", {{"type", "loadPreset"}, {"preset", {{"scenes", {{{"id", 3}}}}}}},
                      "Failed to load preset", "The preset could not be read"},
        LoadErrorCase{"UnreadableTopLevelPreset", {{"type", "loadPreset"}, {"graph", {{"nodes", {3}}}}},
                      "Failed to load preset", "The preset could not be read"},
        LoadErrorCase{"SceneIdOfWrongType", {{"type", "loadPreset"}, {"presetId", "user-a"}, {"sceneId", 5}},
                      "Failed to load preset", nullptr}),
    [](const ::testing::TestParamInfo<LoadErrorCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Lookup by title and the start-up fallback

TEST_F(PresetRequests, TitleLookupTakesTheFirstPresetInVisitingOrder) {
    host.resourceRoot = Root() / "resources";
    const std::filesystem::path factory = host.resourceRoot / "ui" / "presets" / "factory";
    // Three presets end up with this title: this file, user-b and user-a. The different gains are
    // not used for the choice.
    ASSERT_TRUE(WritePresetDocumentFile(GainPreset("factory-x", "Black Album (Full Rig)", 0.9), factory / "factory-x.json"));
    ASSERT_TRUE(WritePresetDocumentFile(GainPreset("factory-y", "Shipped Only", 0.9), factory / "factory-y.json"));
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-b", "Black Album (Full Rig)", 0.5)));
    // Stored after user-b but found before it, so the order is by id and not by time. The spaces,
    // tab, line break and lower case show that a title is trimmed and compared without regard to
    // case.
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), GainPreset("user-a", " \tblack album (full rig)\n", 0.25)));
    EXPECT_EQ(c->FindPresetIdByTitle("BLACK ALBUM (FULL RIG)"), std::optional<std::string>("user-a"))
        << "the library before the shipped files, in id order";
    EXPECT_EQ(c->FindPresetIdByTitle("shipped only "), std::optional<std::string>("factory-y"));
    // A blank title is empty once trimmed and must match nothing.
    EXPECT_FALSE(c->FindPresetIdByTitle(" \t "));
    EXPECT_FALSE(c->FindPresetIdByTitle("Nobody"));

    ClearSessionLog();
    // No preset was loaded by this test before, so user-a becoming active is the fallback's doing.
    // It picks the same preset as the title lookup above.
    c->LoadFallbackPreset();
    EXPECT_EQ(c->ActivePresetId(), "user-a");
    EXPECT_EQ(LogLinesContaining("Loaded configured default preset: ").size(), 1u);
}

// ---------------------------------------------------------------------------------------
// What activation does to a preset

TEST_F(PresetRequests, ActivationDropsLegacyNeuralLevelKeysAndDefaultsCalibrationOn) {
    Preset p = GainPreset("user-nam", "Amp", 0.5);
    GraphNode amp = MakeNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a");
    // Both neural nodes are switched off, which shows that the parameters are tidied whether or
    // not a node is enabled.
    amp.enabled = false;
    // Of these eight keys seven are dropped. inputGain alone stays, and useCalibration is added as
    // 1.0 because the node does not have it.
    amp.params = {{"autoLevelInput", 1.0}, {"autoLevelOutput", 1.0}, {"useNamInputMetadata", 1.0}, {"clampAutoGain", 1.0},
                  {"useAutoLevel", 1.0}, {"calibrationInputLevel", 12.0}, {"calibrationOutputLevel", 3.0},
                  {"inputGain", -2.0}};
    GraphNode off = MakeNode("fx", "c3263344-65e4-4b7e-b102-ea625700e12f");
    off.enabled = false;
    // An explicit 0 has to survive: the default is filled in where the key is absent, not where it
    // is off.
    off.params = {{"useCalibration", 0.0}};
    p.graph.nodes[1].params["autoLevelInput"] = 1.0; // not a neural node: kept
    // Both inserts go in at index 1, so the order becomes input, amp, fx, g, output. From here on
    // nodes[1] is no longer the gain node, which is why its parameter was set first.
    p.graph.nodes.insert(p.graph.nodes.begin() + 1, off);
    p.graph.nodes.insert(p.graph.nodes.begin() + 1, amp);
    ASSERT_TRUE(StorePreset(c->GetJsonStore(), p));
    // Sent before the load, because activation copies the gains of the running global chain into
    // the working copy.
    Send({{"type", "setGlobalChainParam"}, {"path", "input.gain"}, {"value", -3}});
    Send({{"type", "setGlobalChainParam"}, {"path", "output.gain"}, {"value", 4.5}});
    ASSERT_EQ(OfType(Send({{"type", "loadPreset"}, {"presetId", "user-nam"}}), "presetLoaded").size(), 1u);

    ASSERT_TRUE(c->WorkingCopy());
    const PresetDocument& working = *c->WorkingCopy();
    // Looks nodes up by id, since their positions have shifted. An unknown id gives an empty map,
    // which fails the comparisons below and does not crash.
    auto params = [&](const std::string& id) {
        for (const GraphNode& n : working.graph.nodes)
            if (n.id == id) return n.params;
        return std::map<std::string, double>{};
    };
    EXPECT_EQ(params("amp"), (std::map<std::string, double>{{"inputGain", -2.0}, {"useCalibration", 1.0}}));
    EXPECT_EQ(params("fx"), (std::map<std::string, double>{{"useCalibration", 0.0}})) << "a set value stays";
    EXPECT_EQ(params("g").count("autoLevelInput"), 1u);
    EXPECT_DOUBLE_EQ(working.globalInputGain, -3.0);
    EXPECT_DOUBLE_EQ(working.globalOutputGain, 4.5);
    ASSERT_TRUE(working.globalChain.has_value());
    // The input gain is stamped twice, as a plain field and inside the copied chain, and the two
    // must agree.
    EXPECT_DOUBLE_EQ(working.globalChain->inputGain, -3.0);
    const std::optional<Preset> stored = Stored("user-nam");
    ASSERT_TRUE(stored);
    const GraphNode* storedAmp = FindGraphNode(stored->graph, "amp");
    ASSERT_NE(storedAmp, nullptr);
    // The old keys are dropped from the working copy at activation. The library keeps them until
    // the preset is saved.
    EXPECT_EQ(storedAmp->params.count("autoLevelInput"), 1u) << "the store is not rewritten";
}

TEST_F(PresetRequests, PresetTypesOfTheLibraryAreBuiltNotPlanned) {
    for (const char* type : {"savePreset", "deletePreset", "getPresetById", "getPresetFolders", "setPresetFolders",
                             "getPresetFavorites", "setPresetFavorites", "getPresetRatings", "setPresetRatings",
                             "setPresetFavorite", "setPresetRating"}) {
        // A type still on the planned list would be answered as not built, so it has to leave that
        // list once a handler exists.
        EXPECT_EQ(FindPlannedUiMessageArea(type), nullptr) << type;
        // Sent with no members but the type. What the handler makes of that does not matter here,
        // as long as one takes the message.
        Send({{"type", type}});
        EXPECT_TRUE(LogLinesContaining(std::string("UI message type=") + type + " is not built yet").empty()) << type;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
