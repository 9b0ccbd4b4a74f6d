// Model blend requests through the page road: saving and deleting blends (errors, the
// library in the full state, the store), blends heard on the engine's output, blend uses
// in the resource library, another instance's edits, and the blend archive export.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/blends/BlendLibrary.h"
#include "controller/presets/ZipArchiveReader.h"
#include "controller/presets/ZipArchiveWriter.h"
#include "storage/FileUtilities.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Used both to start the controller and to build the AudioRoad in Gain, so the measured blocks
// have the size the controller was started with.
constexpr int kBlock = 512;

// The id is fixed, so saving a second Duo with the models exchanged edits the same blend. The
// mappings carry no parameter value, so by the position rule the first model sits at 0 and the
// second at 1.
json Duo(const std::string& first, const std::string& second, const std::string& name = "Duo") {
    return {{"id", "duo"}, {"name", name}, {"category", "amp"},
            {"modelMappings", json::array({{{"id", first}}, {{"id", second}}})}};
}

// Drives the controller through the same JSON messages the page sends and checks replies, library,
// store and sound. The helpers keep each test to the requests that matter to it.
class BlendRequests : public StartedControllerFixture<SaveDialogHost> {
protected:
    void SetUp() override { Start(); }
    // Kept apart from SetUp so that a test can call it again and get a newly started controller
    // over the store the earlier one wrote.
    void Start() { StartController({AudioRoad::kRate, kBlock, false, false}); }
    static std::vector<std::string> Ids(const json& library) {
        std::vector<std::string> ids;
        for (const json& b : library) ids.push_back(b.value("id", ""));
        return ids;
    }
    std::vector<json> SaveBlend(const json& blend) { return Request({{"type", "saveBlendDefinition"}, {"blend", blend}}); }
    // Imports a small model whose output level follows tap, so two models can be told apart by
    // gain alone. The returned id is the one the controller assigned, not the file name. A failed
    // import is reported with EXPECT and gives an empty id, because ASSERT cannot be used in a
    // function that returns a value.
    std::string ImportModel(const std::string& name, float tap) {
        const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"},
                                                {"fileName", name + ".nam"},
                                                {"data", Base64Encode(AsBytes(OneTapModelText(tap)))}});
        const json* imported = Find(replies, "resourceImported");
        EXPECT_NE(imported, nullptr) << json(replies).dump();
        return imported ? (*imported)["id"].get<std::string>() : std::string();
    }
    // Loads an unsaved preset made of the given nodes. The housekeeping call belongs to the step:
    // the tests run it by hand here and in Gain before they rely on the new chain.
    void LoadChain(const std::string& name, const std::vector<json>& nodes) {
        Request({{"type", "loadPreset"}, {"preset", ChainPresetObject(name, nodes)}});
        c->RunMixerHousekeeping();
    }
    // Measures how loud the running mix is at this moment. Housekeeping comes first so that
    // changes made by the last request are in place, and a new AudioRoad is built per call so that
    // no measurement carries over into the next. The value has meaning only relative to another
    // Gain from the same test.
    double Gain() {
        c->RunMixerHousekeeping();
        AudioRoad road(*c, kBlock);
        EXPECT_TRUE(road.Run(30, 0.01f));
        return road.Gain();
    }
    // Reads the store and not the library, because the library also lists factory and archive
    // blends, which must not be stored.
    std::vector<std::string> StoredBlendIds() { return c->GetJsonStore().ListIds(kBlendStoreType); }
};

struct RefusalCase {
    const char* name;
    json request;
    const char* message;
    const char* detail;
};

// BlendRequests already derives from testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class BlendRequestRefusals : public BlendRequests, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(BlendRequestRefusals, AnswerOneErrorAndChangeNothing) {
    // A known blend is put in place first, so that a refused request which stored, removed or
    // reordered something would show up in the two id lists below.
    ASSERT_TRUE(SaveBlend({{"id", "kept"}, {"name", "Kept"}}).size() > 0);
    const std::vector<json> replies = Request(GetParam().request);
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    // The whole reply is compared, so an added or missing member fails the test as surely as a
    // wrong text.
    EXPECT_EQ(replies[0], (json{{"type", "error"}, {"message", GetParam().message}, {"detail", GetParam().detail}}));
    EXPECT_EQ(StoredBlendIds(), std::vector<std::string>{"kept"});
    EXPECT_EQ(Ids(c->BlendLibraryJson()), std::vector<std::string>{"kept"});
}

// A save is refused for a blend that is not an object, for a missing id, and for a category that
// does not match exactly: "Amp" fails where "amp" would pass. A delete tells a missing id from an
// id the library does not hold.
INSTANTIATE_TEST_SUITE_P(
    Blends, BlendRequestRefusals,
    ::testing::Values(
        RefusalCase{"SaveWithoutObject", {{"type", "saveBlendDefinition"}, {"blend", "duo"}}, "Blend save failed",
                    "Missing blend payload"},
        RefusalCase{"SaveWithoutId", {{"type", "saveBlendDefinition"}, {"blend", {{"name", "x"}}}}, "Blend save failed",
                    "Missing blend id"},
        RefusalCase{"SaveCategoryInOtherCase",
                    {{"type", "saveBlendDefinition"}, {"blend", {{"id", "kept"}, {"category", "Amp"}}}},
                    "Blend save failed", "Invalid category"},
        RefusalCase{"DeleteWithoutId", {{"type", "deleteBlendDefinition"}}, "Blend delete failed", "Missing blend id"},
        RefusalCase{"DeleteUnknown", {{"type", "deleteBlendDefinition"}, {"blendId", "nobody"}}, "Blend delete failed",
                    "Blend not found"}),
    [](const auto& info) { return std::string(info.param.name); });

// Saving an existing id removes the old entry and appends the new one, so after a, b, a the order
// is b, a. The new definition replaces the old one entirely; nothing is merged from it.
TEST_F(BlendRequests, SavesGoToTheEndOfTheLibraryAndIntoTheStore) {
    std::vector<json> replies = SaveBlend({{"id", "a"}, {"name", "A"}, {"category", ""}, {"extra", {1, 2}}});
    ASSERT_NE(Find(replies, "state"), nullptr) << "an empty category passes";
    SaveBlend({{"id", "b"}, {"name", "B"}});
    replies = SaveBlend({{"id", "a"}, {"name", "A2"}, {"category", "full-rig"}});
    const json* state = Find(replies, "state");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(Ids((*state)["blendLibrary"]), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ((*state)["blendLibrary"][1]["name"], "A2");
    // The member "extra" from the first save is gone from the stored text, which shows the
    // replacement is complete.
    EXPECT_EQ(c->GetJsonStore().Get(kBlendStoreType, "a"), R"({"category":"full-rig","id":"a","name":"A2"})");

    replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "b"}});
    ASSERT_NE(Find(replies, "state"), nullptr);
    EXPECT_EQ(Ids((*Find(replies, "state"))["blendLibrary"]), std::vector<std::string>{"a"});
    // A new controller has only the store to read from, so this checks that both the save and the
    // delete were written and not just held in memory.
    Start();
    EXPECT_EQ(Ids(c->BlendLibraryJson()), std::vector<std::string>{"a"}) << "the store brings the blend back";
    // Both texts are valid JSON, so parsing them succeeds; it is their type that must rule them
    // out when the library is loaded.
    c->GetJsonStore().Put(kBlendStoreType, "zz", "[1,2]");
    c->GetJsonStore().Put(kBlendStoreType, "zzz", "7");
    c->LoadBlendLibrary();
    EXPECT_EQ(Ids(c->BlendLibraryJson()), std::vector<std::string>{"a"}) << "items that are not objects are skipped";
}

TEST_F(BlendRequests, AFactoryBlendSavedBecomesTheUsersAndItsDeleteBringsTheFactoryOneBack) {
    // The factory blend is placed straight into the state and the library parsed again, which
    // spares the test a real preset archive.
    c->Blends().factoryBlends = json::array({{{"id", "f"}, {"name", "Factory"}, {"factory", true}}});
    c->ParseBlendLibrary();
    std::vector<json> replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "f"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["detail"], "Factory blends come with their preset archive and cannot be deleted");

    LoadChain("Uses F", {BlendNode("f", 0.0)});
    // The page may send back the factory flag it was given. It has to be removed on saving, or the
    // user's copy would still be taken for a factory blend; the stored text shows it gone.
    SaveBlend({{"id", "f"}, {"name", "Mine"}, {"factory", true}});
    EXPECT_EQ(c->GetJsonStore().Get(kBlendStoreType, "f"), R"({"id":"f","name":"Mine"})");
    // The use check that protects other blends does not apply here: the factory blend with the
    // same id returns at once, so the preset still finds a definition under "f".
    replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "f"}});
    const json* state = Find(replies, "state");
    ASSERT_NE(state, nullptr) << "a user blend hiding a factory one goes even while a preset uses it";
    ASSERT_EQ((*state)["blendLibrary"].size(), 1u);
    EXPECT_EQ((*state)["blendLibrary"][0]["name"], "Factory");
    EXPECT_TRUE(StoredBlendIds().empty());
}

// Two separate grounds for refusal. An archive blend is refused for where it comes from, with no
// preset using it, and a user's blend is refused because a loaded preset plays it, with that
// preset named in the detail.
TEST_F(BlendRequests, DeletesOfArchiveBlendsAndOfUsedBlendsAreRefused) {
    c->Blends().archiveBlends = json::array({{{"id", "arch"}, {"name", "From archive"}}});
    c->ParseBlendLibrary();
    std::vector<json> replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "arch"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["detail"], "This blend belongs to the open preset archive");

    SaveBlend({{"id", "used"}, {"name", "Used"}});
    LoadChain("Lead", {BlendNode("used", 0.0)});
    replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "used"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["detail"], "Used by preset: Lead");
    EXPECT_EQ(StoredBlendIds(), std::vector<std::string>{"used"});
}

// A preset that played a blend and was dropped unsaved (another preset loaded over it, its
// changes discarded) no longer holds the blend: its delete goes through. One still in the
// mix still holds it.
TEST_F(BlendRequests, ADroppedUnsavedPresetNoLongerHoldsItsBlend) {
    SaveBlend({{"id", "duo"}, {"name", "Duo"}});
    LoadChain("New Preset", {BlendNode("duo", 0.0)});
    // A second slot is needed so that the focus can move away from "New Preset" while that preset
    // stays in the mix.
    Request({{"type", "addActivePreset"}, {"preset", ChainPresetObject("Side", {})}});
    std::vector<json> replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "duo"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["detail"], "Used by preset: New Preset");
    // Moving the focus changes which preset is edited, not which ones are in the mix, so the
    // refusal must stay the same.
    Request({{"type", "focusMixerPreset"}, {"presetId", "Side"}});
    replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "duo"}});
    ASSERT_EQ(replies.size(), 1u) << "a slot not being edited holds its blend too";
    EXPECT_EQ(replies[0]["detail"], "Used by preset: New Preset");

    // After this load no preset in the mix names "duo", and the request refused twice above goes
    // through. The use check must therefore look at the current mix and not at what was loaded
    // earlier.
    LoadChain("Clean Glass", {});
    replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "duo"}});
    EXPECT_EQ(Find(replies, "error"), nullptr) << json(replies).dump();
    ASSERT_NE(Find(replies, "state"), nullptr);
    EXPECT_TRUE(Ids((*Find(replies, "state"))["blendLibrary"]).empty());
    EXPECT_TRUE(StoredBlendIds().empty());
}

// The blend node's own output stage is the same for every model, so gains are compared
// with the louder model's.
TEST_F(BlendRequests, ABlendNodePlaysTheBlendsModelsAndFollowsItsEdits) {
    const std::string quiet = ImportModel("quiet", 0.25f);
    const std::string loud = ImportModel("loud", 1.0f);
    SaveBlend(Duo(quiet, loud));
    LoadChain("Blend preset", {BlendNode("duo", 0.0)});
    const double first = Gain();
    // The node parameter "blend" is the position between the models: 0 selects the mapping at the
    // start and 1 the one at the end.
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 1.0}});
    const double second = Gain();
    ASSERT_GT(second, 0.1);
    EXPECT_NEAR(first / second, 0.25, 0.01) << "position 0 plays the first model, 1 the second";
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 0.5}});
    // With levels 0.25 and 1.0, the half-way position gives 0.5 * 0.25 + 0.5 * 1.0 = 0.625 of the
    // louder model.
    EXPECT_NEAR(Gain() / second, 0.625, 0.02) << "half way: the two models interpolate";

    // Saving the blend with its models swapped rebuilds the running preset at once.
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 1.0}});
    // The position stays at 1.0, where the quiet model now sits, so the gain falls to a quarter
    // without any request to the preset itself.
    const std::vector<json> replies = SaveBlend(Duo(loud, quiet));
    ASSERT_NE(Find(replies, "state"), nullptr);
    EXPECT_NEAR(Gain() / second, 0.25, 0.01);
    ASSERT_TRUE(c->WorkingCopy().has_value());
    const GraphNode* node = nullptr;
    for (const GraphNode& n : c->WorkingCopy()->graph.nodes)
        if (n.id == "blend") node = &n;
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->resources.size(), 2u);
    // The node in the working copy carries the resolved models in their new order, so it was
    // rebuilt from the edited definition.
    EXPECT_EQ(node->resources[0].resourceId, loud);
    EXPECT_EQ(node->config.at("blendMode"), "interpolate");
    EXPECT_EQ(c->WorkingCopyJson().find(quiet), std::string::npos) << "the stored form keeps only the blend id";
}

TEST_F(BlendRequests, NamingABlendOnTheNodeMakesItPlay) {
    const std::string quiet = ImportModel("quiet", 0.25f);
    const std::string loud = ImportModel("loud", 1.0f);
    SaveBlend(Duo(quiet, loud));
    // The node starts with an empty blend id and so has no models. Setting the id through a config
    // request must fill in the resources just as loading a preset does.
    LoadChain("Picker", {BlendNode("", 0.0)});
    Request({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "blend"}, {"key", "blendId"}, {"value", "duo"}});
    const double first = Gain();
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 1.0}});
    const double second = Gain();
    ASSERT_GT(second, 0.1);
    EXPECT_NEAR(first / second, 0.25, 0.01) << "the node took the blend's two models";
    // The use check must see the id set by the config request, though the preset was loaded
    // without it. The reply is not examined; the library still holding "duo" is the proof.
    Request({{"type", "deleteBlendDefinition"}, {"blendId", "duo"}});
    EXPECT_EQ(Ids(c->BlendLibraryJson()), std::vector<std::string>{"duo"}) << "the preset uses it";
}

TEST_F(BlendRequests, AMixerSlotThatIsNotEditedIsRebuiltWhenItsBlendChanges) {
    const std::string quiet = ImportModel("quiet", 0.25f);
    const std::string loud = ImportModel("loud", 1.0f);
    SaveBlend(Duo(quiet, loud));
    Request({{"type", "addActivePreset"}, {"preset", ChainPresetObject("Side", {BlendNode("duo", 0.0)})}});
    ASSERT_EQ(c->GetActivePresetIds().size(), 2u);
    // Removes the preset being edited, so that "Side" alone is heard and the gain is that of the
    // slot the edit has to reach.
    c->RemoveActivePreset(c->ActivePresetId());
    ASSERT_EQ(c->GetActivePresetIds(), std::vector<std::string>{"Side"});
    const double before = Gain();
    ASSERT_GT(before, 0.01);
    SaveBlend(Duo(loud, quiet));
    // The node stays at position 0, which changes from the quiet model to the loud one: 1.0 / 0.25
    // = 4.
    EXPECT_NEAR(Gain() / before, 4.0, 0.1) << "the slot plays the edited blend";

    // A blend member of the wrong type is dropped with a log line; nothing is stored or sent.
    EXPECT_TRUE(SaveBlend({{"id", 7}}).empty());
    EXPECT_EQ(StoredBlendIds(), std::vector<std::string>{"duo"});
}

// The blend lists its model under "models" and no preset plays it, so the use can be found only by
// searching the blend library, including that older list. The model can be deleted once the blend
// is gone, which fixes the order of the two deletes.
TEST_F(BlendRequests, AModelUsedOnlyByABlendIsInUse) {
    const std::string quiet = ImportModel("quiet", 0.25f);
    SaveBlend({{"id", "solo"}, {"name", "Solo"}, {"models", {quiet}}});
    std::vector<json> replies =
        Request({{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", quiet}});
    const json* usage = Find(replies, "resourceUsageInfo");
    ASSERT_NE(usage, nullptr) << json(replies).dump();
    EXPECT_EQ((*usage)["inUse"], true);
    EXPECT_EQ((*usage)["usageKind"], "blend");
    EXPECT_EQ((*usage)["blendName"], "Solo");
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", quiet}});
    ASSERT_NE(Find(replies, "resourceDeleteFailed"), nullptr) << json(replies).dump();
    EXPECT_EQ((*Find(replies, "resourceDeleteFailed"))["message"], "Resource is in use");

    Request({{"type", "deleteBlendDefinition"}, {"blendId", "solo"}});
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", quiet}});
    EXPECT_NE(Find(replies, "resourceRemoved"), nullptr) << json(replies).dump();
}

TEST_F(BlendRequests, AnotherInstancesBlendEditReachesTheRunningPreset) {
    const std::string quiet = ImportModel("quiet", 0.25f);
    const std::string loud = ImportModel("loud", 1.0f);
    SaveBlend(Duo(quiet, loud));
    LoadChain("Shared", {BlendNode("duo", 0.0)});
    const double before = Gain();
    ASSERT_GT(before, 0.01);

    // Declared ahead of the controller that is given it, so it is destroyed after that controller.
    FakePluginHost otherHost;
    std::unique_ptr<PluginController> other = MakeController(otherHost);
    other->HandleUIMessage(json{{"type", "saveBlendDefinition"}, {"blend", Duo(loud, quiet)}}.dump());
    // The first controller learns of the edit through this call. It has to reload the library and
    // then also rebuild the running graph: the library check below would pass with the reload
    // alone, the gain would not.
    c->RefreshSharedDomainsIfChanged();
    EXPECT_NEAR(Gain() / before, 4.0, 0.1) << "the first instance reloaded the blend and rebuilt its preset";
    EXPECT_EQ(c->BlendLibraryJson()[0]["modelMappings"][0]["id"], loud);
}

// The data member has three states: no value leaves "data" out of the request, empty text stands
// for the real archive in Base64, and other text is sent as it is.
struct ExportCase {
    const char* name;
    std::optional<std::string> data; // Base64; the archive when empty text
    // When false, the host's answer is left untouched, and the export then reports that the user
    // cancelled.
    bool choosePlace;
    // Answers the dialog with an existing folder, which cannot be opened as a file for writing, so
    // the write itself fails.
    bool placeIsFolder;
    const char* failure; // nullptr: saved
};

class BlendArchiveExport : public BlendRequests, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(BlendArchiveExport, WritesExactlyThePagesBytesOrSaysWhyNot) {
    const json definition = Duo("a", "b");
    const std::string text = definition.dump();
    std::string error;
    // Built here with the same writer, so the test knows the exact bytes the page sends and can
    // compare them with the file.
    const std::optional<ByteBuffer> archive = WriteZipArchive({{"blend.json", AsBytes(text)}}, error);
    ASSERT_TRUE(archive) << error;
    const ExportCase& p = GetParam();
    const fs::path target = Root() / "out\\Duo.namz";
    if (p.choosePlace) host.answer = p.placeIsFolder ? Root() : target;
    json request = {{"type", "saveBlendArchive"}};
    if (p.data) request["data"] = p.data->empty() ? Base64Encode(*archive) : *p.data;
    const std::vector<json> replies = Request(request);
    ASSERT_EQ(replies.size(), 1u) << json(replies).dump();
    if (p.failure != nullptr) {
        EXPECT_EQ(replies[0], (json{{"type", "blendExportFailed"}, {"message", p.failure}}));
        EXPECT_FALSE(fs::exists(target));
        // Missing data is refused before the dialog opens. Text that is not Base64 is refused too,
        // but by then the user has already been asked for a place, so one dialog is counted.
        EXPECT_EQ(host.dialogs, p.data ? 1 : 0) << "the dialog opens only for data";
        return;
    }
    EXPECT_EQ(host.lastType, BrowseFileType::PresetArchive);
    EXPECT_EQ(host.lastTitle, "Save Blend Archive");
    EXPECT_EQ(host.lastName, "blend.namz");
    // The reply and the log line show the path with forward slashes, although the place chosen was
    // written with a backslash.
    const std::string shown = Root().string() + "/out/Duo.namz";
    EXPECT_EQ(replies[0], (json{{"type", "blendExportSaved"}, {"path", shown}}));
    EXPECT_EQ(LogLinesContaining("Blend export saved: "), std::vector<std::string>{"Blend export saved: " + shown});
    const std::string written = ReadText(target);
    EXPECT_EQ(written, std::string(archive->begin(), archive->end()));
    // The bytes already match; reading the entry back shows in addition that the saved file opens
    // as an archive and still holds the definition.
    const std::optional<ByteBuffer> back = ReadZipEntry(AsBytes(written), "blend.json");
    ASSERT_TRUE(back);
    EXPECT_EQ(json::parse(std::string(back->begin(), back->end())), definition);
}

// The cases follow an export from start to end: no data, no place chosen, data that cannot be
// decoded, a place that cannot be written, and success, marked by a null failure text.
INSTANTIATE_TEST_SUITE_P(Blends, BlendArchiveExport,
                         ::testing::Values(ExportCase{"MissingData", std::nullopt, true, false, "Missing export data"},
                                           ExportCase{"Cancelled", std::string(), false, false, "Save cancelled"},
                                           ExportCase{"NotBase64", std::string("@@@@"), true, false, "Invalid export data"},
                                           ExportCase{"UnwritablePlace", std::string(), true, true, "Failed to save file"},
                                           ExportCase{"Saved", std::string(), true, false, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
