// Model blends that come with preset archives: a factory archive's blends join the library
// as factory blends under archive-scoped ids; an archive session's blends play from the
// session's own models and go when the session ends; a preset preview plays the blends
// it is sent.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/blends/BlendLibrary.h"
#include "controller/presets/PresetDocumentJson.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetArchiveTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// The controller is started with the same block size that AudioRoad later feeds it.
constexpr int kBlock = 512;

// The order of the models matters: the first is heard at blend position 0 and the second at
// position 1, which is what FirstOverSecond compares.
json Warm(const std::string& first, const std::string& second) {
    return {{"id", "warm"}, {"name", "Warm"}, {"modelMappings", json::array({{{"id", first}}, {{"id", second}}})}};
}

// The preset takes the road through JSON text, as a stored one would. The parsed result is
// dereferenced unchecked, so the chain object must be a valid preset.
Preset BlendPreset(const std::string& id) { return *PresetDocumentFromJson(ChainPresetObject(id, {BlendNode("warm", 0.0)}).dump()); }

class BlendArchives : public StartedControllerFixture<> {
protected:
    // Tests call this themselves instead of having it in SetUp, because the factory archive must
    // be on disk before the controller starts.
    void Start() { StartController({AudioRoad::kRate, kBlock, false, false}); }
    // Housekeeping runs before the audio, and a new AudioRoad is made for each measurement, so two
    // readings have just the controller's state in common.
    double Gain() {
        c->RunMixerHousekeeping();
        AudioRoad road(*c, kBlock);
        EXPECT_TRUE(road.Run(30, 0.01f));
        return road.Gain();
    }
    // Gain at blend position 0 over the gain at position 1 of the running blend node.
    double FirstOverSecond() {
        // Dividing the two gains cancels whatever level the rest of the chain adds to both. With
        // models of gain 0.25 and 1.0 the result is 0.25.
        Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 0.0}});
        const double first = Gain();
        Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "blend"}, {"paramKey", "blend"}, {"value", 1.0}});
        const double second = Gain();
        // A silent chain must fail here rather than pass as a ratio. EXPECT does not stop the
        // method, so the return still has to avoid dividing by zero.
        EXPECT_GT(second, 0.01);
        return second > 0.0 ? first / second : 0.0;
    }
};

TEST_F(BlendArchives, FactoryArchiveBlendsJoinTheLibraryUnderScopedIds) {
    host.resourceRoot = Root() / "shipped";
    // The file name's part before the first dot, "Studio", becomes the scope: blend "warm" turns
    // into "Studio__warm" and preset "p" into "Studio__p".
    const fs::path archive = host.resourceRoot / "presets" / "factory" / "Studio.quillvane.presets";
    fs::create_directories(archive.parent_path());
    json document = {{"presets", json::array({PresetDocumentToJsonObject(BlendPreset("p"))})},
                     {"blends", json::array({Warm("m1", "m2"), {{"name", "no id"}}})},
                     {"effectPresets",
                      {{"amp_nam_blend",
                        {{{"id", "tone"}, {"name", "Tone"}, {"config", {{"blendId", "warm"}}}},
                         {{"id", "lost"}, {"name", "Lost"}, {"config", {{"blendId", "nobody"}}}}}}}}};
    const ByteBuffer zip = BuildZip({{"presets.json", document.dump()}});
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the controller reads it.
    std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    Start();

    const json library = c->BlendLibraryJson();
    ASSERT_EQ(library.size(), 1u) << library.dump();
    EXPECT_EQ(library[0]["id"], "Studio__warm");
    EXPECT_EQ(library[0]["factory"], true);
    EXPECT_EQ(library[0]["modelMappings"][0]["id"], "m1") << "the archive's models are not installed";
    std::optional<PresetDocument> preset = c->LoadPresetDocumentById("Studio__p");
    ASSERT_TRUE(preset);
    EXPECT_TRUE(PresetUsesBlend(*preset, "Studio__warm")) << "the preset names the blend's library id";

    std::vector<json> replies = Request({{"type", "deleteBlendDefinition"}, {"blendId", "Studio__warm"}});
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0]["detail"], "Factory blends come with their preset archive and cannot be deleted");
    // The archive's preset is what a fresh start plays; edited, it would be the first user.
    Request({{"type", "newPreset"}});
    // m2 is not installed, yet the query still finds it in use, through the factory blend that
    // names it.
    replies = Request({{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", "m2"}});
    ASSERT_NE(Find(replies, "resourceUsageInfo"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["blendName"], "Warm");
    EXPECT_TRUE(c->GetJsonStore().ListIds(kBlendStoreType).empty()) << "factory blends are never stored";
    const json& effectPresets = c->FactoryArchives().effectPresets;
    ASSERT_TRUE(effectPresets.contains(kBlendAmpTypeId)) << effectPresets.dump();
    ASSERT_EQ(effectPresets[kBlendAmpTypeId].size(), 1u) << "the one naming a blend the archive lacks is refused";
    // The blend id inside an effect preset's config is rewritten to the scoped id too; left as
    // "warm" it would match no blend in the library.
    EXPECT_EQ(effectPresets[kBlendAmpTypeId][0]["config"]["blendId"], "Studio__warm");
}

TEST_F(BlendArchives, SessionBlendsPlayTheSessionsModelsUntilTheSessionEnds) {
    Start();
    // The two models differ only in gain, 0.25 and 1.0, so the measured ratio tells which model
    // plays at which end of the blend.
    const std::string data =
        ArchiveBase64({BlendPreset("p")},
                      {FixtureResource{"q", "q.nam", OneTapModelText(0.25f), "nam"},
                       FixtureResource{"l", "l.nam", OneTapModelText(1.0f), "nam"}},
                      {{"blends", json::array({Warm("q", "l")})}});
    const std::vector<json> replies =
        Request({{"type", "startPresetArchiveSession"}, {"data", data}, {"fileName", "Shared.quillvane.presets"}});
    ASSERT_NE(Find(replies, "presetArchiveSessionStarted"), nullptr) << json(replies).dump();
    const json library = c->BlendLibraryJson();
    ASSERT_EQ(library.size(), 1u);
    const std::string id = library[0]["id"];
    // rfind with position 0 can match at the start only, which makes this a prefix test.
    EXPECT_EQ(id.rfind("preset-archive-session__", 0), 0u) << id;
    // The archive's id "q" is replaced in the mapping by the id the session gave the model, and
    // that id has to resolve in the resource library.
    const std::string model = library[0]["modelMappings"][0]["id"];
    EXPECT_NE(model, "q");
    EXPECT_TRUE(c->GetResourceLibrary().Find("nam", model).has_value()) << "pointed at the session's model";
    EXPECT_NEAR(FirstOverSecond(), 0.25, 0.01) << "the session preset plays the session blend";

    std::vector<json> refused = Request({{"type", "deleteBlendDefinition"}, {"blendId", id}});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["detail"], "This blend belongs to the open preset archive");
    // Deleting a session blend is refused, but saving under its id changes the entry in the
    // library without writing it to the store.
    Request({{"type", "saveBlendDefinition"}, {"blend", {{"id", id}, {"name", "Edited"}, {"models", json::array()}}}});
    EXPECT_EQ(c->BlendLibraryJson()[0]["name"], "Edited");
    EXPECT_TRUE(c->GetJsonStore().ListIds(kBlendStoreType).empty()) << "archive blends are never stored";

    // Ending the session takes the edited blend away as well; being unsaved, it has nothing to
    // come back from.
    Request({{"type", "endPresetArchiveSession"}});
    EXPECT_TRUE(c->BlendLibraryJson().empty());
}

TEST_F(BlendArchives, APresetPreviewPlaysTheBlendsItIsSent) {
    Start();
    json preset = ChainPresetObject("shared", {BlendNode("sent", 0.0)});
    // The request brings everything the preview needs: the preset, the blend its node names and
    // the data of both models. The library has no blend called "sent", so the sound can only come
    // from what is sent.
    const json request = {
        {"type", "previewPreset"},
        {"preset", preset},
        {"presetId", "preview-shared"},
        {"blends", json::array({{{"id", "sent"}, {"modelMappings", json::array({{{"id", "tone-q"}}, {{"id", "tone-l"}}})}}})},
        {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "tone-q"}, {"data", Base64Encode(AsBytes(OneTapModelText(0.25f)))}},
                                   {{"resourceType", "nam"}, {"resourceId", "tone-l"}, {"data", Base64Encode(AsBytes(OneTapModelText(1.0f)))}}})}};
    const std::vector<json> replies = Request(request);
    ASSERT_NE(Find(replies, "presetLoaded"), nullptr) << json(replies).dump();
    EXPECT_NEAR(FirstOverSecond(), 0.25, 0.01);
    ASSERT_TRUE(c->WorkingCopy());
    for (const GraphNode& node : c->WorkingCopy()->graph.nodes)
        if (node.id == "blend") {
            EXPECT_EQ(node.config.count("blendId"), 0u) << "the node carries the sent blend itself";
            // One resource for each of the blend's two models.
            EXPECT_EQ(node.resources.size(), 2u);
        }
    EXPECT_TRUE(c->BlendLibraryJson().empty()) << "nothing joins the library";
}

TEST_F(BlendArchives, APacksBlendsAreInstalledUnderNewIdsAndGoWithThePackUnlessStillUsed) {
    Start();
    // The archive contains model "q" but not "elsewhere", so one install covers both a mapping
    // that is redirected and one that is left alone.
    const std::string data = ArchiveBase64({BlendPreset("p")}, {FixtureResource{"q", "q.nam", OneTapModelText(0.25f), "nam"}},
                                           {{"blends", json::array({Warm("q", "elsewhere")})}});
    // Returns the settings record of the pack, which lists the blend and preset ids the install
    // created. If there is no such record the result is null, and looking up "blends" in it
    // throws, failing the test.
    auto install = [&](const std::string& pack) {
        const std::vector<json> replies =
            Request({{"type", "installPresetArchives"}, {"requestId", "r-" + pack},
                  {"entry", {{"id", pack}, {"title", pack}}}, {"archives", json::array({{{"data", data}, {"title", "Tone"}}})}});
        EXPECT_NE(Find(replies, "presetArchivesInstalled"), nullptr) << json(replies).dump();
        for (const json& record : c->AppSettings()["toneSharing.installedPacks"])
            if (record["id"] == pack) return record;
        return json();
    };
    const json first = install("pack-1");
    ASSERT_EQ(first["blends"].size(), 1u) << first.dump();
    const std::string blendId = first["blends"][0];
    // FindBlendById returns a pointer into the json it is given, so the library is kept in a local
    // for as long as blend is used.
    const json library = c->BlendLibraryJson();
    const json* blend = FindBlendById(library, blendId);
    ASSERT_NE(blend, nullptr);
    EXPECT_FALSE(blend->contains("factory"));
    EXPECT_NE((*blend)["modelMappings"][0]["id"], "q") << "pointed at the installed model";
    EXPECT_TRUE(c->GetResourceLibrary().Find("nam", (*blend)["modelMappings"][0]["id"]).has_value());
    EXPECT_EQ((*blend)["modelMappings"][1]["id"], "elsewhere") << "a model the pack lacks keeps its id";
    // Unlike factory and session blends, a pack's blend is written to the store, under the same id
    // the library uses.
    EXPECT_EQ(c->GetJsonStore().ListIds(kBlendStoreType), std::vector<std::string>{blendId});
    std::optional<PresetDocument> installed = c->LoadPresetDocumentById(first["presetIds"][0]);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(PresetUsesBlend(*installed, blendId));

    // Another stored preset names the blend: removing the pack keeps it.
    PresetDocument mine = BlendPreset("user-mine");
    mine.graph.nodes[1].config["blendId"] = blendId;
    // Each scene has a graph of its own, so the blend id is set in every one of them as well as in
    // the main graph; node 1 is the blend node.
    for (PresetScene& scene : mine.scenes) scene.graph.nodes[1].config["blendId"] = blendId;
    ASSERT_TRUE(c->SavePresetDocument(mine));
    Request({{"type", "deleteInstalledPresetArchive"}, {"id", "pack-1"}});
    EXPECT_NE(FindBlendById(c->Blends().library, blendId), nullptr);

    // The same archive data goes in again while the first blend is still there, so the new copy
    // must get an id of its own.
    const json second = install("pack-2");
    ASSERT_EQ(second["blends"].size(), 1u);
    const std::string secondId = second["blends"][0];
    EXPECT_NE(secondId, blendId);
    // No preset outside the pack names this blend, so it leaves both the library and the store.
    // The blend kept for "user-mine" must survive this removal too.
    Request({{"type", "deleteInstalledPresetArchive"}, {"id", "pack-2"}});
    EXPECT_EQ(FindBlendById(c->Blends().library, secondId), nullptr);
    EXPECT_EQ(c->GetJsonStore().ListIds(kBlendStoreType), std::vector<std::string>{blendId});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
