// Installing archives into the library, removing packs and imported pack files.

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetArchiveRequests.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetArchiveTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;


// The store's presets, except that the save numbered failAt (from 1) is refused.
class FailingPresetSource final : public IPresetSource {
public:
    // The lambda captures the controller by reference, so the controller must outlive this source.
    explicit FailingPresetSource(PluginController& c) : store_([&c]() -> storage::JsonStore& { return c.GetJsonStore(); }) {}
    std::optional<Preset> LoadPresetDocument(const std::string& id) override { return store_.LoadPresetDocument(id); }
    std::vector<Preset> ListPresetDocuments() override { return store_.ListPresetDocuments(); }
    bool SavePresetDocument(const Preset& preset) override {
        // The counter goes up before the comparison, so a refused save is counted too. With failAt
        // = 2 the first save makes saves 1 and reaches the store, the second makes it 2 and
        // returns false without touching the store, and a third would go through again.
        if (++saves == failAt) return false;
        return store_.SavePresetDocument(preset);
    }
    bool RemovePresetDocument(const std::string& id) override { return store_.RemovePresetDocument(id); }
    int saves = 0;
    // Zero refuses nothing, because saves is already 1 when the first comparison is made.
    int failAt = 0;

private:
    StorePresetSource store_;
};

// Builds an install message whose entry fields all derive from one id: "e1" gives the title "Pack
// e1" and the packId "pk-e1". The tests rely on these derived values when they check names,
// records and folder ids. An empty id leaves "entry" out altogether, while "archives" is written
// even when the list is empty.
json Install(const std::string& entryId, const std::vector<json>& archives, const json& extra = json::object()) {
    // Starting from a copy of the extra fields lets the fixed ones below win if a key appears in
    // both.
    json m = extra;
    m["type"] = "installPresetArchives";
    m["requestId"] = "req-1";
    if (!entryId.empty()) m["entry"] = {{"id", entryId}, {"title", "Pack " + entryId}, {"packId", "pk-" + entryId}};
    m["archives"] = archives;
    return m;
}

class PresetArchiveInstall : public PreparedControllerFixture<> {
protected:
    // Goes through the controller's own listing, so it also reflects whatever preset source is set
    // at that moment. The tests compare exact counts and expect an empty list where nothing was
    // installed.
    std::vector<std::string> StoredIds() {
        std::vector<std::string> ids;
        for (const Preset& p : c->ListPresetDocuments()) ids.push_back(p.id);
        return ids;
    }
    // A fresh instance reads the stored setting: what was saved, not only what is held.
    json PacksSetting() {
        // The second host shares the first one's data folder, so the second controller sees a
        // setting only if it was written there. On the way the helper checks that the live
        // controller holds the same value. A setting that was never written reads as an empty
        // array on both sides, so they agree before the first install too.
        FakePluginHost otherHost;
        otherHost.userDataFolder = host.userDataFolder;
        PluginController other(otherHost);
        other.Initialize();
        const json& settings = other.AppSettings();
        EXPECT_EQ(c->AppSettings().value(kInstalledPacksSetting, json::array()),
                  settings.value(kInstalledPacksSetting, json::array()));
        // value() returns a copy, which is needed because settings refers into the local
        // controller that is destroyed on return.
        return settings.value(kInstalledPacksSetting, json::array());
    }
    // Archive resources are recognised by the "archiveProvider" metadata key, so library records
    // without that key do not affect the count.
    std::size_t ImportedResourceCount() {
        std::size_t n = 0;
        for (const ResourceRecord& r : c->GetResourceLibrary().ListAll())
            if (r.metadata.count("archiveProvider") != 0) ++n;
        return n;
    }
    std::filesystem::path ContentFolder() const { return c->DataRoot() / "resources" / "content"; }
    // Loads the preset into the live controller and measures what it plays; the preset stays
    // loaded afterwards. The load is checked with EXPECT because the ASSERT macros cannot be used
    // in a function that returns a value.
    float LevelOf(const std::string& presetId) {
        EXPECT_TRUE(c->LoadPresetById(presetId));
        c->RunMixerHousekeeping();
        const float level = SettledLevel(*c, 12);
        c->RunMixerHousekeeping();
        return level;
    }
};

// One install is followed through everything it leaves behind: the reply, the message order, the
// stored presets, the library record, the saved pack record, the folder and finally the sound.
TEST_F(PresetArchiveInstall, InstallsPresetsResourcesFolderAndRecordAndTheyPlay) {
    const json archive = {{"title", "Two Tones"},
                          {"data", ArchiveBase64({ArchiveGainPreset("a", "Clean", 0.2, "cab"), ArchiveGainPreset("b", "", 0.8)},
                                                 {{"cab", "Cab One.wav", CabWav()}})}};
    // Emptied first so that the log line found below can only come from this install.
    ClearSessionLog();
    const auto sent = Send(Install("e1", {archive}, {{"folder", "Shared pack"}}));
    const auto installed = OfType(sent, "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(installed[0]["requestId"], "req-1");
    EXPECT_EQ(installed[0]["entryId"], "e1");
    EXPECT_EQ(installed[0]["resourceCount"], 1);
    const std::vector<std::string> ids = installed[0]["presetIds"];
    ASSERT_EQ(ids.size(), 2u);
    // rfind with position 0 matches at the start of the string or not at all, which makes it a
    // prefix test.
    for (const std::string& id : ids) EXPECT_EQ(id.rfind("user-", 0), 0u) << id;
    const auto types = TypesOf(sent);
    // Compares positions in the list of sent messages. A missing "presetFolders" would get the
    // position past the end and fail the comparison; a missing "appSettingChanged" would pass here
    // but throw at the at(0) further down.
    EXPECT_LT(std::find(types.begin(), types.end(), "presetFolders") - types.begin(),
              std::find(types.begin(), types.end(), "appSettingChanged") - types.begin());
    EXPECT_EQ(types.back(), "presetArchivesInstalled");
    EXPECT_FALSE(LogLinesContaining("Installed e1: 2 preset(s), 1 resource(s)").empty());

    const auto a = c->LoadPresetDocumentById(ids[0]);
    const auto b = c->LoadPresetDocumentById(ids[1]);
    ASSERT_TRUE(a && b);
    // The archive's own title, "Two Tones", is used for neither preset: it would apply to an
    // archive with a single preset.
    EXPECT_EQ(a->name, "Clean") << "two presets keep their names";
    EXPECT_EQ(b->name, "Pack e1") << "an empty name takes the entry title";
    EXPECT_EQ(b->category, "User");
    // The preset names the library's new id for the archive's resource.
    const auto record = c->GetResourceLibrary().Find("ir", a->graph.nodes[1].resources.at(0).resourceId);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->metadata.at("archiveProvider"), "presetArchive");
    EXPECT_EQ(record->metadata.at("sourceFile"), "Cab One.wav");
    // The archive's id "cab" is valid inside the archive only, so the installed preset must have
    // been rewritten to the new id.
    EXPECT_NE(record->id, "cab");

    const json packs = OfType(sent, "appSettingChanged").at(0)["value"];
    ASSERT_EQ(packs.size(), 1u);
    EXPECT_EQ(packs[0]["id"], "e1");
    EXPECT_EQ(packs[0]["packId"], "pk-e1");
    EXPECT_EQ(packs[0]["source"], "toneSharingApi");
    // JSON arrays compare in order, so the record must list the presets in the same order as the
    // reply does.
    EXPECT_EQ(packs[0]["presetIds"], json(ids));
    EXPECT_EQ(packs[0]["resources"], json::array({{{"id", record->id}, {"type", "ir"}}}));
    const json folders = OfType(sent, "presetFolders").back()["folders"];
    ASSERT_EQ(folders.size(), 1u);
    // The folder id is built from the packId "pk-e1", not from the entry id or from the requested
    // folder name.
    EXPECT_EQ(folders[0]["id"], "tone-sharing::pk-e1");
    EXPECT_EQ(folders[0]["presetIds"], json(ids));

    // The expected level is half the preset's gain times the centre pan factor, so the gain of 0.8
    // gives 0.4 * kCentrePan.
    EXPECT_NEAR(LevelOf(ids[1]), 0.4 * kCentrePan, 1e-4);
}

TEST_F(PresetArchiveInstall, ASingleTitledPresetTakesTheTitleAndAKnownFileIsNotAddedAgain) {
    // Both installs below send these same bytes, so the second one meets a file the library
    // already has.
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "Stored name", 0.2, "cab")}, {{"cab", "c.wav", CabWav()}});
    ASSERT_EQ(OfType(Send(Install("e1", {{{"title", "Crunch"}, {"data", data}}})), "presetArchivesInstalled").size(), 1u);
    const auto second = OfType(Send(Install("e2", {{{"title", "Crunch 2"}, {"data", data}}})), "presetArchivesInstalled");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["resourceCount"], 0) << "the same file is already in the library";
    EXPECT_EQ(ImportedResourceCount(), 1u);
    const auto preset = c->LoadPresetDocumentById(second[0]["presetIds"][0]);
    ASSERT_TRUE(preset);
    // The title replaces "Stored name" since the archive holds one preset; each install makes its
    // own preset even though the resource is shared.
    EXPECT_EQ(preset->name, "Crunch 2");
}

struct InstallFailureCase {
    // Also serves as the test's name suffix, so it must be unique in the table and hold only
    // letters, digits or underscores.
    const char* name;
    // A function rather than a ready message, so the archive is built when the test runs and not
    // while the case table is being registered.
    std::function<json()> request;
    const char* message;
    const char* detail;
};
// GoogleTest finds this overload through the parameter's namespace and prints the case name;
// without it a failing case would be shown as raw bytes.
void PrintTo(const InstallFailureCase& k, std::ostream* out) { *out << k.name; }

// A complete archive with one preset and one cab file. Cases use it where the archive must not be
// the reason for the failure, and where something could have been left behind by a partial
// install.
std::string Valid(const char* id) { return ArchiveBase64({ArchiveGainPreset(id, id, 0.5, "cab")}, {{"cab", "c.wav", CabWav()}}); }

// Adds the parameter to the plain fixture, so the same helpers serve both the single tests above
// and the table-driven ones.
class InstallFailures : public PresetArchiveInstall, public ::testing::WithParamInterface<InstallFailureCase> {};

// Nothing of a failed install stays: no preset, no resource, no file, no record, no folder.
TEST_P(InstallFailures, ReportAndInstallNothing) {
    const InstallFailureCase& k = GetParam();
    const auto sent = Send(k.request());
    const auto failed = OfType(sent, "presetArchivesInstallFailed");
    ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(failed[0]["message"], k.message);
    EXPECT_EQ(failed[0]["detail"], k.detail);
    // A failed install is reported twice, once as its own reply with the detail and once as a
    // general "error" with the same message.
    const auto errors = OfType(sent, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], k.message);
    EXPECT_TRUE(OfType(sent, "presetArchivesInstalled").empty());
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_EQ(ImportedResourceCount(), 0u);
    EXPECT_TRUE(FilesUnder(ContentFolder() / "presetArchive").empty());
    // Reading the setting back also checks the saved copy, so a record written and then dropped
    // only in memory would be caught.
    EXPECT_EQ(PacksSetting(), json::array());
}

// Messages and details are compared as whole strings, so rewording one in the controller means
// changing it here. The first two cases show that a missing entry id and an empty archive list get
// the same answer. The lambda at the end turns the case name into the test name, as in
// Install/InstallFailures.ReportAndInstallNothing/NoArchives.
INSTANTIATE_TEST_SUITE_P(
    Install, InstallFailures,
    ::testing::Values(
        InstallFailureCase{"NoEntryId", [] { return Install("", {{{"data", Valid("a")}}}); }, "Install failed", "Nothing to install"},
        InstallFailureCase{"NoArchives", [] { return Install("e", {}); }, "Install failed", "Nothing to install"},
        InstallFailureCase{"SecondOfThreeNotBase64",
                           [] {
                               // The bad archive sits between two good ones, so the first could
                               // have been installed before the problem was met; the shared checks
                               // demand that nothing of it remains. The detail quotes the title of
                               // the archive that failed, while an untitled one is called "A
                               // download", as the next case shows.
                               return Install("e", {{{"title", "One"}, {"data", Valid("a")}},
                                                    {{"title", "Two"}, {"data", "%%%%"}},
                                                    {{"title", "Three"}, {"data", Valid("c")}}});
                           },
                           "Install failed", "\"Two\" could not be read: not a preset archive"},
        InstallFailureCase{"UntitledNotAZip",
                           [] { return Install("e", {{{"data", Valid("a")}}, {{"data", Base64Encode(AsBytes("junk"))}}}); },
                           "Install failed", "A download could not be read: Invalid zip archive"},
        InstallFailureCase{"MissingTone3000Models",
                           [] {
                               // The archive lists a remote model without carrying its file, and
                               // the library does not have it either. With "tone3000" as the sole
                               // provider the message uses the Tone3000 wording, and the model is
                               // shown by its name.
                               return Install("e", {{{"data", ArchiveBase64({ArchiveGainPreset("a", "a", 0.5)}, {},
                                                                            {{"remoteResources", {{{"id", "r1"}, {"name", "Plexi"}, {"provider", "tone3000"}}}}})}}});
                           },
                           "Needs Tone3000 models",
                           "This tone uses Tone3000 models that are not in your library (Plexi). Install it in Quillvane "
                           "Guitar, which can download them."},
        InstallFailureCase{"MissingModelsOfTheLegacyToneList",
                           [] {
                               // Entries in this older list have no "provider" field, yet they
                               // must lead to exactly the same message as the case above.
                               return Install("e", {{{"data", ArchiveBase64({ArchiveGainPreset("a", "a", 0.5)}, {},
                                                                            {{"tone3000Resources", {{{"id", "r1"}, {"name", "Plexi"}, {"toneId", "77"}}}}})}}});
                           },
                           "Needs Tone3000 models",
                           "This tone uses Tone3000 models that are not in your library (Plexi). Install it in Quillvane "
                           "Guitar, which can download them."},
        InstallFailureCase{"MissingModelsOfTwoProviders",
                           [] {
                               // With two providers the wording turns general and lists both in
                               // archive order. The first model has no name, so its id stands in
                               // for it, which gives "(r1, Amp)".
                               return Install("e", {{{"data", ArchiveBase64({ArchiveGainPreset("a", "a", 0.5)}, {},
                                                                            {{"remoteResources", {{{"id", "r1"}, {"provider", "tone3000"}},
                                                                                                  {{"id", "r2"}, {"name", "Amp"}, {"provider", "other"}}}}})}}});
                           },
                           "Needs remote models",
                           "This tone uses models from tone3000, other that are not in your library (r1, Amp). Install it "
                           "in Quillvane Guitar, which can download them."}),
    [](const auto& info) { return std::string(info.param.name); });

// Older archives list their TONE3000 models as "tone3000Resources": a model the page
// downloaded before, under the same tone and model ids, is the one the preset gets.
TEST_F(PresetArchiveInstall, ALegacyToneListWhoseModelsTheLibraryHoldsInstallsOntoThem) {
    // Puts a model into the library under the id "t3k-plexi". The tone id 77 and model id 501 in
    // its metadata are what the archive's entry has to match later.
    const auto imported = Send({{"type", "importRemoteResource"},
                                {"resourceType", "nam"},
                                {"resourceId", "t3k-plexi"},
                                {"requestId", "r1"},
                                {"data", Base64Encode(AsBytes(OneTapModelText(0.5f)))},
                                {"provider", "tone3000"},
                                {"metadata", {{"provider", "tone3000"}, {"toneId", "77"}, {"modelId", "501"}}}});
    ASSERT_EQ(OfType(imported, "resourceImported").size(), 1u) << ::testing::PrintToString(imported);

    Preset preset = ArchiveGainPreset("a", "Plexi", 0.5);
    ResourceRef model;
    model.resourceType = "nam";
    // This id exists only in the archive; the library knows the same model as "t3k-plexi", so the
    // install has to translate it.
    model.resourceId = "legacy-plexi";
    preset.graph.nodes[1].resources.push_back(model);
    // Both entries carry the same tone and model ids and differ in type: the first names none and
    // is matched to the "nam" model, the second says "ir".
    const json legacy = {{"tone3000Resources",
                          {{{"id", "legacy-plexi"}, {"name", "Plexi 1959"}, {"toneId", "77"}, {"modelId", "501"}},
                           {{"id", "legacy-cab"}, {"type", "ir"}, {"toneId", "77"}, {"modelId", "501"}}}}};
    const std::string withCab = ArchiveBase64({preset}, {}, legacy);
    const auto refused = OfType(Send(Install("e1", {{{"title", "T"}, {"data", withCab}}})), "presetArchivesInstallFailed");
    ASSERT_EQ(refused.size(), 1u) << "an impulse response never maps to the model";
    // The text lists legacy-cab alone, which shows that legacy-plexi was matched even though the
    // install as a whole was refused.
    EXPECT_EQ(refused[0]["detail"],
              "This tone uses Tone3000 models that are not in your library (legacy-cab). Install it in Quillvane "
              "Guitar, which can download them.");

    json modelOnly = legacy;
    // Index 1 is the impulse response entry; without it the same preset and entry id install.
    modelOnly["tone3000Resources"].erase(1);
    const auto sent = Send(Install("e1", {{{"title", "T"}, {"data", ArchiveBase64({preset}, {}, modelOnly)}}}));
    const auto installed = OfType(sent, "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(installed[0]["resourceCount"], 0) << "nothing new joins the library";
    const auto stored = c->LoadPresetDocumentById(installed[0]["presetIds"].at(0));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->graph.nodes.at(1).resources.size(), 1u);
    // The stored preset now refers to the library's id in place of the archive's.
    EXPECT_EQ(stored->graph.nodes[1].resources[0].resourceId, "t3k-plexi");
    EXPECT_EQ(c->GetResourceLibrary().ListByType("nam").size(), 1u);
}

// The bomb's detail is the reader's own limit text; only its start is fixed here.
TEST_F(PresetArchiveInstall, AZipBombIsRefusedByTheReader) {
    // The document is written by hand because the zip is put together entry by entry below; the
    // resource's fileName has to agree with the entry under "resources/".
    std::string preset = json{{"presets", {PresetDocumentToJsonObject(ArchiveGainPreset("a", "a", 0.5))}},
                              {"resources", {{{"id", "big"}, {"type", "ir"}, {"fileName", "big.wav"}}}}}
                             .dump();
    // 100u << 20 is 104,857,600 zero bytes, that is 100 MiB for a single entry.
    const ByteBuffer zip = BuildZip({{"presets.json", preset}, {"resources/big.wav", std::string(100u << 20, '\0')}});
    const auto failed = OfType(Send(Install("e", {{{"title", "Bomb"}, {"data", Base64Encode(zip)}}})), "presetArchivesInstallFailed");
    ASSERT_EQ(failed.size(), 1u);
    // Matches the fixed start, including the quoted title, and prints the whole detail if it
    // differs.
    EXPECT_EQ(failed[0]["detail"].get<std::string>().rfind("\"Bomb\" could not be read: ", 0), 0u) << failed[0]["detail"];
    EXPECT_TRUE(StoredIds().empty());
}

// The store refusing the second preset takes back the first preset and the resources.
TEST_F(PresetArchiveInstall, AStoreFailureMidInstallTakesEverythingBack) {
    FailingPresetSource source(*c);
    source.failAt = 2;
    // The controller is given a pointer to a local object, so the pointer has to be cleared again
    // before this test ends.
    c->SetPresetSource(&source);
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "First", 0.2, "cab"), ArchiveGainPreset("b", "Second", 0.4)},
                                           {{"cab", "c.wav", CabWav()}});
    const auto sent = Send(Install("e", {{{"title", "T"}, {"data", data}}}, {{"folder", "F"}}));
    const auto failed = OfType(sent, "presetArchivesInstallFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["detail"], "Could not save \"Second\"");
    // One save went through and one was refused; a higher count would mean the install went on
    // after the failure.
    EXPECT_EQ(source.saves, 2);
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_EQ(ImportedResourceCount(), 0u);
    EXPECT_TRUE(FilesUnder(ContentFolder() / "presetArchive").empty());
    // Although a folder was asked for, no folder message may be sent for an install that was taken
    // back.
    EXPECT_TRUE(OfType(sent, "presetFolders").empty());
    EXPECT_EQ(PacksSetting(), json::array());
    // The fixture's controller lives longer than the local source, so it must not keep pointing to
    // it.
    c->SetPresetSource(nullptr);
}

// Entry names inside an install never become paths: every file lands in the import folder.
TEST_F(PresetArchiveInstall, HostileResourceNamesStayInsideTheContentFolder) {
    // Distinct bytes, so none is taken for another already installed.
    std::vector<FixtureResource> resources;
    int n = 0;
    for (const char* name : {"../../x.nam", "C:\\x.nam", "/abs/x.nam"}) {
        // Yields the ids r0, r1 and r2 with bodies such as {"architecture":"Linear","n":0}; the
        // number alone keeps the bytes apart.
        resources.push_back({"r" + std::to_string(n), name, R"({"architecture":"Linear","n":)" + std::to_string(n) + "}", "nam"});
        ++n;
    }
    // The preset refers to none of the three resources, yet all of them are expected in the
    // library.
    Preset p = ArchiveGainPreset("a", "a", 0.5);
    const auto installed = OfType(Send(Install("e", {{{"data", ArchiveBase64({p}, resources)}}})), "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0]["resourceCount"], 3);
    const auto folder = ContentFolder() / "presetArchive" / "preset-imports";
    const auto files = FilesUnder(ContentFolder());
    EXPECT_EQ(files.size(), 3u);
    // Comparing the direct parent is stricter than looking for a common prefix: a file in a
    // subfolder would fail as well.
    for (const auto& f : files) EXPECT_EQ(f.parent_path(), folder) << f;
    // These are the places where "../../x.nam" would end up, depending on the folder it was joined
    // to: from the content folder it is the data root, from "presetArchive" it is "resources", and
    // from "preset-imports" it is the content folder itself. The last check covers the absolute
    // name.
    EXPECT_FALSE(std::filesystem::exists(c->DataRoot() / "x.nam"));
    EXPECT_FALSE(std::filesystem::exists(c->DataRoot() / "resources" / "x.nam"));
    EXPECT_FALSE(std::filesystem::exists(ContentFolder() / "x.nam"));
    EXPECT_FALSE(std::filesystem::exists("/abs/x.nam"));
}

// Reinstalling a pack only replaces its record: the earlier presets stay with what the
// user gave them, and files the library already holds are not listed again.
TEST_F(PresetArchiveInstall, AReinstallKeepsTheEarlierPresetsAndReplacesTheRecord) {
    // The two files have different content, so the first install adds two resources.
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2, "cab"), ArchiveGainPreset("b", "B", 0.3, "old")},
                                           {{"cab", "c.wav", CabWav()}, {"old", "old.wav", DecayWav(0.2, 0.05)}});
    const auto first = OfType(Send(Install("e", {{{"data", data}}}, {{"folder", "Pack"}})), "presetArchivesInstalled");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["resourceCount"], 2);
    const std::vector<std::string> earlier = first[0]["presetIds"];
    Send({{"type", "setPresetFavorite"}, {"presetId", earlier[0]}, {"favorite", true}});
    Send({{"type", "setPresetRating"}, {"presetId", earlier[0]}, {"rating", 4}});
    // Another pack goes in between, so at the reinstall "e" is no longer the newest record and its
    // move to the front can be seen.
    const std::string other = ArchiveBase64({ArchiveGainPreset("x", "X", 0.4)});
    ASSERT_EQ(OfType(Send(Install("f", {{{"data", other}}})), "presetArchivesInstalled").size(), 1u);

    const auto second = OfType(Send(Install("e", {{{"data", data}}}, {{"folder", "Pack"}})), "presetArchivesInstalled");
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]["resourceCount"], 0) << "both files were already in the library";
    const std::vector<std::string> later = second[0]["presetIds"];
    ASSERT_EQ(later.size(), 2u);
    const std::vector<std::string> stored = StoredIds();
    // Two earlier presets, one from "f" and two from the reinstall make five.
    EXPECT_EQ(stored.size(), 5u);
    for (const std::string& id : earlier) EXPECT_NE(std::find(stored.begin(), stored.end(), id), stored.end()) << id;
    EXPECT_EQ(ImportedResourceCount(), 2u);
    EXPECT_EQ(FilesUnder(ContentFolder()).size(), 2u);
    EXPECT_EQ(OfType(Send({{"type", "getPresetFavorites"}}), "presetFavorites").at(0)["favorites"], json::array({earlier[0]}));
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // A braced pair that starts with a string becomes an object, here the preset id mapped to 4.
    EXPECT_EQ(OfType(Send({{"type", "getPresetRatings"}}), "presetRatings").at(0)["ratings"], (json{{earlier[0], 4}}));

    const json packs = PacksSetting();
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0]["id"], "e") << "the new record goes to the front";
    EXPECT_EQ(packs[0]["presetIds"], json(later));
    // The reinstall added no file, so the new record owns none; this is why the removal below
    // leaves both files in place.
    EXPECT_EQ(packs[0]["resources"], json::array());
    EXPECT_EQ(packs[1]["id"], "f");

    // Removing the pack now takes only what the new record lists.
    const auto deleted = OfType(Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}}), "installedPresetArchiveDeleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["presetIds"], json(later));
    const std::vector<std::string> left = StoredIds();
    // Five presets less the two of the new record leave the two earlier ones and the one from "f".
    EXPECT_EQ(left.size(), 3u);
    for (const std::string& id : earlier) EXPECT_NE(std::find(left.begin(), left.end(), id), left.end()) << id;
    EXPECT_EQ(ImportedResourceCount(), 2u);
    // The gain of 0.2 gives a level of 0.1 * kCentrePan.
    EXPECT_NEAR(LevelOf(earlier[0]), 0.1 * kCentrePan, 1e-4) << "the earlier preset still plays";
}

// Removal decides preset by preset: an untouched one goes together with its favourite and rating,
// while one the user has saved since the install stays. The reply lists the two groups separately.
TEST_F(PresetArchiveInstall, DeletingAPackKeepsEditedPresetsAndDropsItsFolderFavouritesAndRatings) {
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2), ArchiveGainPreset("b", "B", 0.3)});
    const auto installed = OfType(Send(Install("e", {{{"data", data}}}, {{"folder", "Pack"}})), "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u);
    const std::string a = installed[0]["presetIds"][0], b = installed[0]["presetIds"][1];
    Send({{"type", "setPresetFavorite"}, {"presetId", a}, {"favorite", true}});
    Send({{"type", "setPresetRating"}, {"presetId", a}, {"rating", 4}});
    // The user changes b and saves it.
    Preset edited = *c->LoadPresetDocumentById(b);
    // A changed name is enough for the preset to count as edited; the sound is left as it was.
    edited.name = "B, my version";
    ASSERT_TRUE(c->SavePresetDocument(edited));

    ClearSessionLog();
    const auto sent = Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}});
    const auto deleted = OfType(sent, "installedPresetArchiveDeleted");
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["presetIds"], json::array({a}));
    EXPECT_EQ(deleted[0]["keptPresetIds"], json::array({b}));
    EXPECT_EQ(StoredIds(), std::vector<std::string>{b});
    // back() takes the last message of its kind, which is the state the page ends up with after
    // the removal.
    EXPECT_EQ(OfType(sent, "presetFavorites").back()["favorites"], json::array());
    EXPECT_EQ(OfType(sent, "presetRatings").back()["ratings"], json::object());
    // The folder still holds the kept preset.
    EXPECT_EQ(OfType(sent, "presetFolders").back()["folders"][0]["presetIds"], json::array({b}));
    EXPECT_EQ(OfType(sent, "appSettingChanged").back()["value"], json::array());
    EXPECT_FALSE(LogLinesContaining("Removed e: 1 preset(s)").empty());

    // The record went with the first removal even though one preset was kept, so a second request
    // finds no pack and is answered with an error.
    const auto again = Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}});
    ASSERT_EQ(OfType(again, "error").size(), 1u);
    EXPECT_EQ(OfType(again, "error")[0], (json{{"type", "error"}, {"message", "Not installed"}, {"detail", "e"}}));
}

TEST_F(PresetArchiveInstall, DeletingAPackWhosePresetsAreGoneDropsTheRecordAndItsFolder) {
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)});
    const auto installed = OfType(Send(Install("e", {{{"data", data}}}, {{"folder", "Pack"}})), "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u);
    // The preset is deleted on its own first, so the pack's record still names an id that is no
    // longer stored.
    Send({{"type", "deletePreset"}, {"presetId", installed[0]["presetIds"][0]}});
    const auto sent = Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}});
    ASSERT_EQ(OfType(sent, "installedPresetArchiveDeleted").size(), 1u);
    // The removal still succeeds, but reports no presets because it had none left to remove.
    EXPECT_EQ(OfType(sent, "installedPresetArchiveDeleted")[0]["presetIds"], json::array());
    EXPECT_EQ(PacksSetting(), json::array());
}

TEST_F(PresetArchiveInstall, IsRefusedWhileAnArchiveSessionIsOpen) {
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)});
    // A session holding the same valid archive is opened first, so the open session is what stands
    // in the way of the install, not the data.
    ASSERT_EQ(OfType(Send({{"type", "startPresetArchiveSession"}, {"data", data}}), "presetArchiveSessionStarted").size(), 1u);
    const auto failed = OfType(Send(Install("e", {{{"data", data}}})), "presetArchivesInstallFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["detail"], "Close the archive session first");
    // The session is ended before the library is read, so the checks also show that neither it nor
    // the refused install left a preset behind.
    Send({{"type", "endPresetArchiveSession"}});
    EXPECT_TRUE(StoredIds().empty());
    EXPECT_EQ(PacksSetting(), json::array());
}

TEST_F(PresetArchiveInstall, RemovalIsRefusedWhileAnArchiveSessionIsOpenAndKeepsThePack) {
    const std::string data = ArchiveBase64({ArchiveGainPreset("a", "A", 0.2)});
    const auto installed = OfType(Send(Install("e", {{{"data", data}}})), "presetArchivesInstalled");
    ASSERT_EQ(installed.size(), 1u);
    // The ids and the record are noted before the session opens and serve as the reference for the
    // checks after the refusal.
    const std::vector<std::string> before = StoredIds();
    const json packs = PacksSetting();
    ASSERT_EQ(OfType(Send({{"type", "startPresetArchiveSession"}, {"data", data}}), "presetArchiveSessionStarted").size(), 1u);

    const auto sent = Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}});
    EXPECT_TRUE(OfType(sent, "installedPresetArchiveDeleted").empty());
    ASSERT_EQ(OfType(sent, "error").size(), 1u);
    EXPECT_EQ(OfType(sent, "error")[0]["detail"], "Close the archive session first");
    // Compares the whole record, so a removal that dropped part of it before refusing would show.
    EXPECT_EQ(PacksSetting(), packs);

    Send({{"type", "endPresetArchiveSession"}});
    EXPECT_EQ(StoredIds(), before);
    // Once the session is closed the pack can go.
    EXPECT_EQ(OfType(Send({{"type", "deleteInstalledPresetArchive"}, {"id", "e"}}), "installedPresetArchiveDeleted").size(), 1u);
    EXPECT_EQ(PacksSetting(), json::array());
}

TEST(PresetFolderTree, RemovingIdsDropsFoldersLeftEmptyOnly) {
    // Folder "a" loses its one preset, "b" keeps "y", and "c" was empty to begin with. In "d" both
    // the folder and its child lose everything, in "f" the child was already empty, and 7 is not a
    // folder at all.
    json folders = json::parse(R"([
        {"id":"a","presetIds":["x"],"children":[]},
        {"id":"b","presetIds":["x","y"]},
        {"id":"c","presetIds":[]},
        {"id":"d","presetIds":["x"],"children":[{"id":"e","presetIds":["x"]}]},
        {"id":"f","presetIds":["x"],"children":[{"id":"g","presetIds":[]}]},
        7])");
    // Edits the tree in place. Children have to be settled before their parent: "e" is dropped
    // first, which leaves "d" without presets or children, so "d" goes as well.
    RemovePresetIdsFromFolderTree(folders, {"x"});
    // "c" and "g" stay because the removal did not empty them. "f" has lost its preset but stays
    // because it still has the child "g". The number is dropped from the list.
    EXPECT_EQ(folders, json::parse(R"([
        {"id":"b","presetIds":["y"]},
        {"id":"c","presetIds":[]},
        {"id":"f","presetIds":[],"children":[{"id":"g","presetIds":[]}]}])"));
}

// ---------------------------------------------------------------------------------------
// Imported pack files

struct PackFileCase {
    const char* name;
    // Takes the imports folder as an argument because the data root is known only once the fixture
    // exists.
    std::function<std::string(const std::filesystem::path& imports)> path;
    const char* reply;
    // Only the fields named here are compared, so a reply may carry others.
    json expect; // "message", or "removed"
    // Tells whether pack.quillvane.presets should be gone afterwards; it is true just for the case
    // that names that file.
    bool packFileGoes;
};
void PrintTo(const PackFileCase& k, std::ostream* out) { *out << k.name; }

class ImportedPackFiles : public PresetArchiveInstall, public ::testing::WithParamInterface<PackFileCase> {};

TEST_P(ImportedPackFiles, DeleteOnlyInsideTheImportsFolder) {
    const PackFileCase& k = GetParam();
    // The folder lies two levels below the data root, so "/../../keep.txt" from here leads exactly
    // to the file written next to it.
    const auto imports = c->DataRoot() / "imports" / "tone-sharing";
    std::filesystem::create_directories(imports);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the request is sent.
    std::ofstream(imports / "pack.quillvane.presets") << "pack";
    std::ofstream(c->DataRoot() / "keep.txt") << "keep";
    ClearSessionLog();
    const auto sent = Send({{"type", "deleteImportedToneSharingPack"}, {"path", k.path(imports)}});
    const auto replies = OfType(sent, k.reply);
    ASSERT_EQ(replies.size(), 1u) << ::testing::PrintToString(sent);
    for (auto it = k.expect.begin(); it != k.expect.end(); ++it) EXPECT_EQ(replies[0][it.key()], it.value()) << it.key();
    EXPECT_TRUE(std::filesystem::exists(c->DataRoot() / "keep.txt"));
    // Checked in the refused cases as well: a request that fails must leave the pack file alone.
    EXPECT_EQ(std::filesystem::exists(imports / "pack.quillvane.presets"), !k.packFileGoes);
    // The log line goes with the reply type and not with an actual deletion, so it is expected for
    // the missing file too, where "removed" is false.
    EXPECT_EQ(LogLinesContaining("Deleted imported tone sharing pack -> ").empty(),
              std::string(k.reply) != "toneSharingPackDeleted");
}

// The sibling case asks for a path that begins with the same characters as the imports folder but
// continues with "-x", so comparing the paths as plain text would let it through. The folder
// itself gets a different message from the outside paths, and the pack in it must survive.
INSTANTIATE_TEST_SUITE_P(
    Packs, ImportedPackFiles,
    ::testing::Values(
        PackFileCase{"APackFile", [](const auto& i) { return PathToGenericUtf8(i / "pack.quillvane.presets"); },
                     "toneSharingPackDeleted", {{"removed", true}}, true},
        PackFileCase{"AMissingFile", [](const auto& i) { return PathToGenericUtf8(i / "gone.quillvane.presets"); },
                     "toneSharingPackDeleted", {{"removed", false}}, false},
        PackFileCase{"NoPath", [](const auto&) { return std::string(); }, "toneSharingPackDeleteFailed",
                     {{"message", "Missing pack path"}}, false},
        PackFileCase{"TwoParentSteps", [](const auto& i) { return PathToGenericUtf8(i) + "/../../keep.txt"; },
                     "toneSharingPackDeleteFailed", {{"message", "Refusing to delete outside tone-sharing imports"}}, false},
        PackFileCase{"ASiblingWithTheSamePrefix", [](const auto& i) { return PathToGenericUtf8(i) + "-x/p"; },
                     "toneSharingPackDeleteFailed", {{"message", "Refusing to delete outside tone-sharing imports"}}, false},
        PackFileCase{"TheFolderWithContent", [](const auto& i) { return PathToGenericUtf8(i); },
                     "toneSharingPackDeleteFailed", {{"message", "Failed to delete imported pack"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
