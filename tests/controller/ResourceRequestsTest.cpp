// The resource library requests through HandleUIMessage: what the page gets back, what
// the library and its folder hold afterwards, and the sound of presets that name library
// resources (blocks under the allocation guard).

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "storage/FileUtilities.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBlock = 256;

std::string ModelText(float tap) { return OneTapModelText(tap); }

std::string B64(const std::string& bytes) { return Base64Encode(AsBytes(bytes)); }

json LibraryNode(const std::string& id, const std::string& type, const std::string& resourceType,
                 const std::string& resourceId) {
    return {{"id", id},
            {"type", type},
            {"params", json::object()},
            {"resources", json::array({{{"resourceType", resourceType}, {"resourceId", resourceId}}})}};
}

class ResourceRequests : public StartedControllerFixture<> {
protected:
    void SetUp() override { Start(); }
    void Start() { StartController({AudioRoad::kRate, kBlock, true}); }
    json SaveData(const std::string& type, const std::string& fileName, const std::string& bytes, json extra = {}) {
        json m = {{"type", "saveLocalLibraryResource"}, {"resourceType", type}, {"fileName", fileName}, {"data", B64(bytes)}};
        for (auto& [k, v] : extra.items()) m[k] = v;
        const std::vector<json> replies = Request(m);
        const json* imported = Find(replies, "resourceImported");
        EXPECT_NE(imported, nullptr) << json(replies).dump();
        return imported ? *imported : json();
    }
    json Library() {
        Send({{"type", "requestResourceLibrary"}});
        for (const std::string& text : host.TakeSent())
            if (TypeOf(text) == "resourceLibrary") return json::parse(text)["resourceLibrary"];
        return json();
    }
    fs::path Content() const { return GetDataRoot() / "resources" / "content"; }
    void LoadChain(const std::string& id, const std::vector<json>& nodes) {
        Send({{"type", "loadPreset"}, {"preset", ChainPresetObject(id, nodes)}});
        c->RunMixerHousekeeping();
    }
    // The last block's gain once a switch from another preset with a neural amp is over: the
    // new amp warms up unheard for 170 ms, then the crossfade takes 21 ms.
    double Gain() {
        AudioRoad road(*c, kBlock);
        EXPECT_TRUE(road.Run(48, 0.01f));
        return road.Gain();
    }
    std::vector<float> Blocks(int count) {
        return ImpulseAnswer(*c, count, kBlock);
    }
};

TEST_F(ResourceRequests, AModelSavedFromDataIsIndexedOnceAndPlaysInAnAmpNode) {
    const json first = SaveData("nam", "Lead Model.nam", ModelText(0.25f), {{"hash", "0"}});
    const std::string id = first["id"];
    EXPECT_EQ(id.rfind("local:Lead_Model:", 0), 0u) << id;
    const fs::path file = fs::path(first["filePath"].get<std::string>());
    EXPECT_EQ(file, Content() / "local" / "Lead_Model.nam");
    EXPECT_EQ(ReadText(file), ModelText(0.25f));

    const json second = SaveData("nam", "Lead Model.nam", ModelText(0.25f));
    EXPECT_EQ(second["id"], id) << "the same bytes again are the same record";
    const json library = Library();
    ASSERT_EQ(library["totalCount"], 1);
    const json& entry = library["nam"][0];
    EXPECT_EQ(entry["category"], "amp");
    EXPECT_EQ(entry["fileMissing"], false);
    EXPECT_EQ(entry["hash"], HashStringFnv1a(AsBytes(ModelText(0.25f)))) << "computed here, never the page's";
    EXPECT_EQ(entry["metadata"]["provider"], "local");

    // Other bytes under the same file name go beside the first file, under their own hash.
    const json other = SaveData("nam", "Lead Model.nam", ModelText(1.0f));
    EXPECT_NE(other["id"], id);
    EXPECT_EQ(fs::path(other["filePath"].get<std::string>()).parent_path(), Content() / "local");
    EXPECT_EQ(ReadText(file), ModelText(0.25f)) << "the first file is kept";

    const std::string unity = WriteOneTapModel(Root() / "direct", "unity", 1.0f).string();
    Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
    LoadChain("direct", {AmpNode("amp", unity)});
    const double reference = Gain();
    ASSERT_GT(reference, 0.01);
    LoadChain("library", {LibraryNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "nam", id)});
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3) << "the library's quarter-gain model plays";

    // After a restart the store brings the record back and the preset still finds it.
    Start();
    EXPECT_EQ(Library()["totalCount"], 2);
    Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
    LoadChain("library", {LibraryNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "nam", id)});
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3);
}

TEST_F(ResourceRequests, AnotherInstanceSeesTheLibraryAfterTheSharedSync) {
    FakePluginHost otherHost;
    otherHost.resourceRoot = host.resourceRoot;
    auto other = MakeController(otherHost);
    other->HandleUIMessage(R"({"type":"uiReady"})");
    otherHost.TakeSent();
    auto otherLibrary = [&] {
        other->HandleUIMessage(R"({"type":"getSharedSyncState"})");
        json library;
        for (const std::string& text : otherHost.TakeSent())
            if (TypeOf(text) == "resourceLibrary") library = json::parse(text)["resourceLibrary"];
        return library;
    };

    const json imported = SaveData("nam", "Shared.nam", ModelText(0.5f));
    json library = otherLibrary();
    ASSERT_TRUE(library.is_object()) << "the other instance resends its library after the change";
    ASSERT_EQ(library["totalCount"], 1);
    EXPECT_EQ(library["nam"][0]["id"], imported["id"]);

    // Its own later edit of the record starts from what the store now holds.
    Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", imported["id"]}});
    library = otherLibrary();
    ASSERT_TRUE(library.is_object());
    EXPECT_EQ(library["totalCount"], 0);
}

TEST_F(ResourceRequests, AnImpulseFromTheLibraryPlaysInACabinetLikeItsFile) {
    const std::string wav = DecayWav(0.02, 0.05);
    const json saved = SaveData("ir", "my cab.wav", wav);
    EXPECT_EQ(Library()["ir"][0]["category"], "cab") << "a short decay is a cabinet";

    const fs::path direct = Root() / "direct.wav";
    std::ofstream(direct, std::ios::binary) << wav;
    json byFile = {{"id", "cab"}, {"type", "cab_ir"}, {"params", json::object()},
                   {"resources", json::array({{{"resourceType", "ir"}, {"filePath", direct.string()}}})}};
    LoadChain("file", {byFile});
    const std::vector<float> expected = Blocks(8);
    Start();
    LoadChain("library", {LibraryNode("cab", "cab_ir", "ir", saved["id"])});
    const std::vector<float> heard = Blocks(8);
    double energy = 0.0;
    for (float v : expected) energy += double(v) * v;
    ASSERT_GT(energy, 1e-6);
    ASSERT_EQ(heard.size(), expected.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], expected[i], 1e-6) << i;
}

struct FailureCase {
    const char* name;
    json request;
    const char* replyType;  // the area's own reply
    const char* message;    // its "message" ("" = no such member checked)
    const char* detail;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class ResourceRequestFailures : public ResourceRequests, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ResourceRequestFailures, AreReportedAndStoreNothing) {
    const FailureCase& c = GetParam();
    const std::vector<json> replies = Request(c.request);
    const json* reply = Find(replies, c.replyType);
    ASSERT_NE(reply, nullptr) << json(replies).dump();
    if (std::string(c.message).size()) {
        EXPECT_EQ(reply->value("message", ""), c.message);
    }
    EXPECT_EQ(reply->value("detail", ""), c.detail);
    EXPECT_EQ(Library()["totalCount"], 0);
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(Content(), ec) || fs::is_empty(Content() / "local", ec) || !fs::exists(Content() / "local"));
}

const std::string kModel = ModelText(1.0f);

INSTANTIATE_TEST_SUITE_P(
    Requests, ResourceRequestFailures,
    ::testing::Values(
        FailureCase{"SaveWithoutType", {{"type", "saveLocalLibraryResource"}, {"data", "eA=="}}, "resourceImportFailed",
                    "Local resource save failed", "Missing resource type"},
        FailureCase{"SaveWithoutData", {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}}, "resourceImportFailed",
                    "Local resource save failed", "Missing local file path or file data"},
        FailureCase{"SaveMissingFile",
                    {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", "/no/such/file.nam"}},
                    "resourceImportFailed", "Local resource save failed", "Selected file does not exist"},
        FailureCase{"SaveJunkAsModel",
                    {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"data", B64("MZ\x90 not a model")}},
                    "resourceImportFailed", "Local resource save failed", "The data is not a NAM model file"},
        FailureCase{"SaveModelAsIr", {{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"data", B64(kModel)}},
                    "resourceImportFailed", "Local resource save failed", "The data is not a WAV or AIFF file"},
        FailureCase{"ImportWithoutId", {{"type", "importRemoteResource"}, {"resourceType", "nam"}, {"data", B64(kModel)}},
                    "resourceImportFailed", "Import failed", "Missing resource metadata"},
        FailureCase{"ImportModule",
                    {{"type", "importRemoteResource"}, {"resourceType", "wasm"}, {"resourceId", "w"}, {"data", "AGFzbQ=="}},
                    "resourceImportFailed", "Import failed",
                    "Only models and IRs can be imported from a shared file; \"wasm\" was skipped"},
        FailureCase{"ImportBadBase64",
                    {{"type", "importRemoteResource"}, {"resourceType", "nam"}, {"resourceId", "x"}, {"data", "***"}},
                    "resourceImportFailed", "Import failed", "Invalid base64 payload"},
        FailureCase{"UpdateUnknown", {{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", "x"}}, "error",
                    "Resource update failed", "Resource not found"},
        FailureCase{"DeleteWithoutId", {{"type", "deleteLibraryResource"}, {"resourceType", "nam"}}, "resourceDeleteFailed",
                    "Resource delete failed", "Missing resource id"},
        FailureCase{"DeleteUnknown", {{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", "x"}},
                    "resourceDeleteFailed", "Resource delete failed", "Resource not found"},
        FailureCase{"CleanupWithoutList", {{"type", "cleanupResourceLibrary"}, {"resources", "all"}}, "error", "Cleanup failed",
                    "Missing resource list"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceRequests, DeleteIsRefusedWhileUsedAndNeverTouchesAUsersFile) {
    const json saved = SaveData("nam", "used.nam", kModel);
    const std::string id = saved["id"];
    const fs::path managed = saved["filePath"].get<std::string>();
    LoadChain("Lead", {LibraryNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "nam", id)});

    std::vector<json> replies = Request({{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", id}});
    ASSERT_NE(Find(replies, "resourceUsageInfo"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["inUse"], true);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["detail"], "Used by preset: Lead");

    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}});
    ASSERT_NE(Find(replies, "resourceDeleteFailed"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceDeleteFailed"))["message"], "Resource is in use");
    EXPECT_TRUE(fs::exists(managed));

    // A look-up through the "__" fallback is another record and is never deleted for it.
    LoadChain("Other", {});
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", "session__" + id}});
    ASSERT_NE(Find(replies, "resourceDeleteFailed"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceDeleteFailed"))["detail"], "Resource not found");

    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}});
    ASSERT_NE(Find(replies, "resourceRemoved"), nullptr) << json(replies).dump();
    EXPECT_FALSE(fs::exists(managed)) << "the library's own file goes";

    // A file the user picked stays where it is, whatever happens to its record.
    const fs::path own = WriteOneTapModel(Root() / "mine", "own", 1.0f);
    replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", own.string()}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr);
    const std::string ownId = (*Find(replies, "resourceImported"))["id"];
    replies = Request({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", ownId},
                       {"data", B64(ModelText(0.5f))}, {"fileName", "replaced"}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const fs::path written = (*Find(replies, "resourceImported"))["filePath"].get<std::string>();
    EXPECT_EQ(written, Content() / "local" / "replaced.nam") << "new content is written inside the library";
    EXPECT_EQ(ReadText(own), ModelText(1.0f)) << "the user's file keeps its bytes";
    replies = Request({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", ownId},
                       {"filePath", own.string()}});
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", ownId}});
    ASSERT_NE(Find(replies, "resourceRemoved"), nullptr);
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(Library()["totalCount"], 0);
}

// New content for a record that points at the user's own file goes into the library's
// folder; a library file already there under that name belongs to someone else.
TEST_F(ResourceRequests, NewContentForAUsersFileNeverOverwritesAnotherRecordsFile) {
    const json other = SaveData("nam", "Lead.nam", ModelText(0.5f));
    const fs::path otherFile = other["filePath"].get<std::string>();
    ASSERT_EQ(otherFile, Content() / "local" / "Lead.nam");

    const fs::path own = WriteOneTapModel(Root() / "mine", "Lead", 1.0f);
    std::vector<json> replies =
        Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", own.string()}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const std::string ownId = (*Find(replies, "resourceImported"))["id"];

    replies = Request({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", ownId},
                       {"data", B64(ModelText(0.25f))}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const fs::path written = (*Find(replies, "resourceImported"))["filePath"].get<std::string>();
    EXPECT_NE(written, otherFile);
    EXPECT_EQ(written.parent_path(), Content() / "local");
    EXPECT_EQ(ReadText(written), ModelText(0.25f));
    EXPECT_EQ(ReadText(otherFile), ModelText(0.5f)) << "the other record's file keeps its bytes";
    EXPECT_EQ(ReadText(own), ModelText(1.0f));

    const json library = Library();
    for (const json& entry : library["nam"]) {
        const fs::path file = entry["filePath"].get<std::string>();
        EXPECT_EQ(entry["hash"], HashStringFnv1a(AsBytes(ReadText(file)))) << entry["id"] << " matches its file";
        EXPECT_EQ(file, entry["id"] == ownId ? written : otherFile) << entry["id"];
    }
    Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
    const std::string unity = WriteOneTapModel(Root() / "direct", "unity", 1.0f).string();
    LoadChain("direct", {AmpNode("amp", unity)});
    const double reference = Gain();
    ASSERT_GT(reference, 0.01);
    LoadChain("other", {LibraryNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "nam", other["id"])});
    EXPECT_NEAR(Gain() / reference, 0.5, 1e-3) << "a preset of the other record still plays its own model";
}

// The page's relink sends a file name; a library file of that name that another record
// plays is never written over, and the relinked record plays its new bytes from its own file.
TEST_F(ResourceRequests, ARelinkNamedLikeAnotherRecordsFileLeavesThatFileAlone) {
    const json a = SaveData("nam", "Clean.nam", ModelText(0.5f));
    const json b = SaveData("nam", "Lead.nam", ModelText(1.0f));
    const fs::path aFile = a["filePath"].get<std::string>();
    const fs::path bFile = b["filePath"].get<std::string>();
    ASSERT_EQ(bFile, Content() / "local" / "Lead.nam");

    const std::vector<json> replies =
        Request({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", a["id"]},
                 {"fileName", "Lead.nam"}, {"data", B64(ModelText(0.25f))}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const fs::path written = (*Find(replies, "resourceImported"))["filePath"].get<std::string>();
    EXPECT_NE(written, bFile);
    EXPECT_EQ(ReadText(bFile), ModelText(1.0f)) << "the other record's file keeps its bytes";
    EXPECT_EQ(ReadText(written), ModelText(0.25f));
    EXPECT_EQ(c->GetResourceLibrary().Find("nam", b["id"])->filePath, bFile);
    EXPECT_FALSE(fs::exists(aFile)) << "the relinked record's old library file goes";

    Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
    const std::string unity = WriteOneTapModel(Root() / "direct", "unity", 1.0f).string();
    LoadChain("direct", {AmpNode("amp", unity)});
    const double reference = Gain();
    ASSERT_GT(reference, 0.01);
    const char* const amp = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
    LoadChain("a", {LibraryNode("amp", amp, "nam", a["id"])});
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3) << "the relinked record plays its new bytes";
    LoadChain("b", {LibraryNode("amp", amp, "nam", b["id"])});
    EXPECT_NEAR(Gain() / reference, 1.0, 1e-3) << "the other record still plays its own model";
}

// Another record's path stays its own even where a relink's bytes could go there: while
// that record's file is missing (it would play the relinked bytes), and when the bytes equal
// its file's (deleting that record would take the relinked one's file with it).
struct TakenNameCase {
    const char* name;
    bool otherFileMissing;
    bool sameBytes;
};

std::ostream& operator<<(std::ostream& os, const TakenNameCase& c) { return os << c.name; }

class RelinkOntoAnotherRecordsPath : public ResourceRequests,
                                     public ::testing::WithParamInterface<TakenNameCase> {};

TEST_P(RelinkOntoAnotherRecordsPath, TakesAFreeNameAndLosesNothing) {
    const TakenNameCase& row = GetParam();
    const json a = SaveData("nam", "Clean.nam", ModelText(0.5f));
    const json b = SaveData("nam", "Lead.nam", ModelText(1.0f));
    const fs::path bFile = b["filePath"].get<std::string>();
    if (row.otherFileMissing) fs::remove(bFile);
    const std::string bytes = row.sameBytes ? ModelText(1.0f) : ModelText(0.25f);

    const std::vector<json> replies =
        Request({{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", a["id"]},
                 {"fileName", "Lead.nam"}, {"data", B64(bytes)}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const fs::path written = (*Find(replies, "resourceImported"))["filePath"].get<std::string>();
    EXPECT_NE(written, bFile);
    EXPECT_EQ(ReadText(written), bytes);
    EXPECT_EQ(c->GetResourceLibrary().Find("nam", b["id"])->filePath, bFile);
    if (row.otherFileMissing) EXPECT_FALSE(fs::exists(bFile)) << "the missing record stays missing";
    else EXPECT_EQ(ReadText(bFile), ModelText(1.0f));

    Request({{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", b["id"]}});
    ASSERT_FALSE(c->GetResourceLibrary().Find("nam", b["id"]).has_value());
    EXPECT_EQ(ReadText(written), bytes) << "the relinked record keeps its file";
}

INSTANTIATE_TEST_SUITE_P(Relinks, RelinkOntoAnotherRecordsPath,
                         ::testing::Values(TakenNameCase{"WhileTheOtherFileIsMissing", true, false},
                                           TakenNameCase{"WithTheOtherFilesBytes", false, true}),
                         [](const ::testing::TestParamInfo<TakenNameCase>& info) { return info.param.name; });

// A model file that names its maker; what the page sent for a key wins over the file, and
// the file only fills keys the record lacks.
std::string MadeModelText(const std::string& make) {
    json j = json::parse(ModelText(1.0f));
    j["metadata"] = {{"gear_make", make}, {"gear_model", "Twin"}};
    return j.dump();
}

struct MetadataCase {
    const char* name;
    json request; // "data" and the ids are filled in
    bool update;  // sent as an edit of a record saved first
};

std::ostream& operator<<(std::ostream& os, const MetadataCase& c) { return os << c.name; }

class ModelMetadataKept : public ResourceRequests, public ::testing::WithParamInterface<MetadataCase> {};

TEST_P(ModelMetadataKept, OverWhatTheModelFileSays) {
    const MetadataCase& c = GetParam();
    json request = c.request;
    request["metadata"] = {{"gearMake", "Mesa"}};
    if (c.update) {
        const json saved = SaveData("nam", "made.nam", MadeModelText("Fender"));
        ASSERT_EQ(Library()["nam"][0]["metadata"]["gearMake"], "Fender") << "a plain save reads the file";
        request["resourceId"] = saved["id"];
    } else {
        request["data"] = B64(MadeModelText("Fender"));
    }
    const std::vector<json> replies = Request(request);
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const json library = Library();
    ASSERT_EQ(library["totalCount"], 1);
    const json& metadata = library["nam"][0]["metadata"];
    EXPECT_EQ(metadata["gearMake"], "Mesa");
    EXPECT_EQ(metadata["gearModel"], "Twin") << "a key the record lacks comes from the file";

    Start();
    EXPECT_EQ(Library()["nam"][0]["metadata"]["gearMake"], "Mesa") << "as stored";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ModelMetadataKept,
    ::testing::Values(
        MetadataCase{"SaveFromData",
                     {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "made.nam"}}, false},
        MetadataCase{"Import",
                     {{"type", "importRemoteResource"}, {"resourceType", "nam"}, {"resourceId", "remote-made"}},
                     false},
        MetadataCase{"Update", {{"type", "updateLibraryResource"}, {"resourceType", "nam"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

void PutFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// A plug-in bundle laid out as the installers leave it, with a small module file inside.
fs::path WritePluginBundle(const fs::path& bundle, const std::string& module) {
    PutFile(bundle / "Contents" / "x86_64-linux" / module, "module");
    return bundle;
}

TEST_F(ResourceRequests, APluginIsItsBundleFolderWhicheverFileWasPicked) {
    const fs::path bundle = WritePluginBundle(Root() / "plugins" / "Foo.vst3", "Foo.so");
    const fs::path picks[] = {bundle / "Contents" / "x86_64-linux" / "Foo.so", bundle, bundle / "Contents"};
    for (const fs::path& pick : picks) {
        const std::vector<json> replies =
            Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "plugin"}, {"filePath", pick.string()}});
        const json* imported = Find(replies, "resourceImported");
        ASSERT_NE(imported, nullptr) << json(replies).dump();
        EXPECT_EQ((*imported)["id"], "local:plugin:foo") << pick;
        EXPECT_EQ((*imported)["filePath"], bundle.generic_string()) << pick;
    }
    json library = Library();
    ASSERT_EQ(library["totalCount"], 1) << library.dump();
    const json entry = library["plugin"][0];
    EXPECT_EQ(entry["hash"], "") << "a folder has no content hash";
    EXPECT_EQ(entry["fileMissing"], false);
    EXPECT_EQ(entry["name"], "Foo");
    EXPECT_EQ(entry["metadata"]["pluginName"], "Foo");
    EXPECT_EQ(entry["metadata"]["pluginStableId"], "foo");
    EXPECT_EQ(entry["metadata"]["pluginFormat"], "vst3");
    EXPECT_FALSE(entry["metadata"].contains("pluginManufacturer"));

    // The same plug-in installed elsewhere is the same record, found by its identity.
    const fs::path moved = WritePluginBundle(Root() / "moved" / "Foo.vst3", "Foo.so");
    std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "plugin"},
                                         {"filePath", (moved / "Contents").string()}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    EXPECT_EQ((*Find(replies, "resourceImported"))["id"], "local:plugin:foo");
    EXPECT_EQ((*Find(replies, "resourceImported"))["filePath"], moved.generic_string());

    // Pointing the record at a file inside another bundle takes that bundle's folder.
    replies = Request({{"type", "updateLibraryResource"}, {"resourceType", "plugin"}, {"resourceId", "local:plugin:foo"},
                       {"filePath", (bundle / "Contents" / "x86_64-linux" / "Foo.so").string()}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    EXPECT_EQ((*Find(replies, "resourceImported"))["filePath"], bundle.generic_string());

    Start();
    library = Library();
    ASSERT_EQ(library["totalCount"], 1);
    EXPECT_EQ(library["plugin"][0]["filePath"], bundle.generic_string());
    EXPECT_EQ(library["plugin"][0]["metadata"]["sourceFileName"], "Foo.vst3");
}

struct PluginCase {
    const char* name;
    const char* file;  // written below the test folder; a bundle when it has a module inside
    bool bundle;
    json request;      // identity members sent with the path
    const char* id;
    const char* pluginName;
    const char* manufacturer; // "" = none stored
    const char* stableId;
    const char* format;
};

std::ostream& operator<<(std::ostream& os, const PluginCase& c) { return os << c.name; }

class PluginIdentities : public ResourceRequests, public ::testing::WithParamInterface<PluginCase> {};

TEST_P(PluginIdentities, GiveTheRecordItsIdAndMetadata) {
    const PluginCase& c = GetParam();
    const fs::path path = Root() / "plugins" / c.file;
    if (c.bundle) WritePluginBundle(path, "module.so");
    else PutFile(path, "plugin bytes");
    json request = c.request;
    request["type"] = "saveLocalLibraryResource";
    request["resourceType"] = "plugin";
    request["filePath"] = path.string();
    const std::vector<json> replies = Request(request);
    const json* imported = Find(replies, "resourceImported");
    ASSERT_NE(imported, nullptr) << json(replies).dump();
    EXPECT_EQ((*imported)["id"], c.id);
    const json entry = Library()["plugin"][0];
    EXPECT_EQ(entry["metadata"]["pluginName"], c.pluginName);
    if (std::string(c.manufacturer).empty()) EXPECT_FALSE(entry["metadata"].contains("pluginManufacturer"));
    else EXPECT_EQ(entry["metadata"]["pluginManufacturer"], c.manufacturer);
    EXPECT_EQ(entry["metadata"]["pluginStableId"], c.stableId);
    EXPECT_EQ(entry["metadata"]["pluginFormat"], c.format);
    EXPECT_EQ(entry["hash"] == "", c.bundle) << "only a plug-in that is one file has a content hash";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, PluginIdentities,
    ::testing::Values(
        PluginCase{"NamedByTheRequest", "Verb.vst3", true,
                   {{"pluginName", "Foo Verb"}, {"pluginManufacturer", "Acme Audio"}},
                   "local:plugin:acme-audio-foo-verb", "Foo Verb", "Acme Audio", "acme-audio-foo-verb", "vst3"},
        PluginCase{"StableIdInTheMetadata", "Delay.lv2", true, {{"metadata", {{"pluginStableId", "urn:Acme.Delay"}}}},
                   "local:plugin:urn-acme-delay", "Delay", "", "urn-acme-delay", "lv2"},
        PluginCase{"OneFile", "Chorus.clap", false, json::object(), "local:plugin:chorus", "Chorus", "", "chorus",
                   "clap"},
        PluginCase{"AFormatSentIsKept", "Old.dll", false, {{"metadata", {{"pluginFormat", "vst3"}}}},
                   "local:plugin:old", "Old", "", "old", "vst3"}),
    [](const auto& info) { return std::string(info.param.name); });

// A module a saved custom effect runs is in use while the entry exists, even with no node
// naming it, and free to delete once the entry is gone.
TEST_F(ResourceRequests, AModuleOfACustomEffectEntryIsInUseUntilTheEntryGoes) {
    const json saved = SaveData("wasm", "fuzz.wasm", std::string("\0asm\1\0\0\0", 8));
    const std::string id = saved["id"];
    Request({{"type", "saveCustomEffectEntry"},
             {"entry", {{"id", "fz"}, {"name", "Fuzz Face"}, {"baseEffectType", "wasm_host"},
                        {"moduleResourceType", "wasm"}, {"moduleResourceId", id}}}});
    std::vector<json> replies = Request({{"type", "queryResourceUsage"}, {"resourceType", "wasm"}, {"resourceId", id}});
    ASSERT_NE(Find(replies, "resourceUsageInfo"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["inUse"], true);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["detail"], "Used by custom effect: Fuzz Face");
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "wasm"}, {"resourceId", id}});
    ASSERT_NE(Find(replies, "resourceDeleteFailed"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceDeleteFailed"))["message"], "Resource is in use");

    Request({{"type", "deleteCustomEffectEntry"}, {"id", "fz"}});
    replies = Request({{"type", "deleteLibraryResource"}, {"resourceType", "wasm"}, {"resourceId", id}});
    EXPECT_NE(Find(replies, "resourceRemoved"), nullptr) << json(replies).dump();
}

TEST_F(ResourceRequests, ImportsStayInTheirProviderFolderAndCleanupSkipsWhatIsUsed) {
    auto import = [&](const std::string& id, const std::string& provider, const std::string& subfolder) {
        const std::vector<json> replies = Request({{"type", "importRemoteResource"}, {"resourceType", "nam"},
                                                   {"resourceId", id}, {"requestId", "r-" + id}, {"data", B64(ModelText(0.5f))},
                                                   {"provider", provider}, {"subfolder", subfolder}, {"fileName", "../../x"}});
        const json* imported = Find(replies, "resourceImported");
        EXPECT_NE(imported, nullptr) << json(replies).dump();
        if (!imported) return fs::path();
        EXPECT_EQ((*imported)["requestId"], "r-" + id);
        return fs::path((*imported)["filePath"].get<std::string>());
    };
    EXPECT_EQ(import("a", "tone3000", "../../../etc"), Content() / "tone3000" / "etc" / "x.nam");
    EXPECT_EQ(import("b", "local", ""), Content() / "remote" / "x.nam") << "the local folder belongs to local saves";
    EXPECT_EQ(import("c", "../factory-archives", "").parent_path(), Content() / "remote");
    EXPECT_TRUE(LogLinesContaining("Imported resource nam:a (").size() == 1);

    LoadChain("Uses b", {LibraryNode("amp", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a", "nam", "b")});
    const std::vector<json> replies =
        Request({{"type", "cleanupResourceLibrary"},
                 {"resources", json::array({{{"type", "nam"}, {"id", "a"}}, {{"type", "nam"}, {"id", "b"}},
                                            {{"type", "ir"}, {"id", "a"}}, 7, {{"type", "nam"}, {"id", "zz"}}})},
                 {"scope", "nam"}});
    const json* result = Find(replies, "resourceCleanupResult");
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, (json{{"type", "resourceCleanupResult"}, {"requested", 5}, {"removed", 1}, {"skipped", 2},
                             {"skippedUsed", 1}}));
    EXPECT_FALSE(fs::exists(Content() / "tone3000" / "etc" / "x.nam"));
    EXPECT_EQ(Library()["totalCount"], 2);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Records written straight into the store, as an earlier version left them; the next
// start repairs them.
TEST_F(ResourceRequests, StartUpRepairsDoubledHashNamesAndCategoriesAndNeverTouchesUsersFiles) {
    const std::string h(64, 'c');
    const std::string doubled = h + "-" + h + "-" + h + "-amp.nam";
    const fs::path remote = Content() / "remote";
    fs::create_directories(remote);
    auto write = [](const fs::path& p, const std::string& bytes) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    write(remote / doubled, ModelText(1.0f));
    const fs::path users = write(Root() / "mine" / doubled, ModelText(1.0f));
    // Collapsed name taken by other content: both files stay as they are.
    const std::string clash = h + "-" + h + "-clash.nam";
    write(remote / clash, ModelText(1.0f));
    write(remote / (h + "-clash.nam"), ModelText(0.5f));
    // The file already moved to its collapsed name: the record follows it.
    const std::string moved = h + "-" + h + "-moved.nam";
    write(remote / (h + "-moved.nam"), ModelText(1.0f));
    const fs::path reverb = write(remote / "hall.wav", DecayWav(1.5, 2.0));

    storage::JsonStore& store = c->GetJsonStore();
    auto put = [&](const std::string& type, const std::string& id, const fs::path& file, const std::string& category) {
        ASSERT_TRUE(store.PutJson("resource", type + ":" + id,
                                  {{"type", type}, {"id", id}, {"name", id}, {"category", category}, {"filePath", file.string()}}));
    };
    put("nam", "one", remote / doubled, "amp");
    put("nam", "two", remote / doubled, "amp");
    put("nam", "user", users, "amp");
    put("nam", "clash", remote / clash, "amp");
    put("nam", "moved", remote / moved, "amp");
    put("ir", "hall", reverb, "My Rooms");
    ASSERT_TRUE(store.SetMeta("nam_metadata_revision", "1")) << "written by older model metadata rules";
    ClearSessionLog();
    Start();

    const ResourceLibrary& library = c->GetResourceLibrary();
    EXPECT_EQ(library.Find("nam", "one")->filePath, remote / (h + "-amp.nam"));
    EXPECT_EQ(library.Find("nam", "two")->filePath, remote / (h + "-amp.nam"));
    EXPECT_FALSE(fs::exists(remote / doubled));
    EXPECT_EQ(library.Find("nam", "user")->filePath, users) << "a file outside the library is never renamed";
    EXPECT_TRUE(fs::exists(users));
    EXPECT_EQ(library.Find("nam", "clash")->filePath, remote / clash);
    EXPECT_EQ(ReadText(remote / (h + "-clash.nam")), ModelText(0.5f));
    EXPECT_TRUE(fs::exists(remote / clash));
    EXPECT_EQ(library.Find("nam", "moved")->filePath, remote / (h + "-moved.nam"));
    const ResourceRecord hall = *library.Find("ir", "hall");
    EXPECT_EQ(hall.category, "reverb");
    EXPECT_EQ(hall.tags, std::vector<std::string>{"My Rooms"});
    EXPECT_EQ(LogLinesContaining("Renamed library files that carried their hash twice: ").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Renamed library files that carried their hash twice: 3 entries").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Re-read NAM model metadata (revision 2)").size(), 1u);
    EXPECT_EQ(library.Find("nam", "one")->metadata.at("architecture"), "Linear") << "models re-read";

    // The repairs were stored: the next start finds nothing to do.
    ClearSessionLog();
    Start();
    EXPECT_EQ(c->GetResourceLibrary().Find("nam", "one")->filePath, remote / (h + "-amp.nam"));
    EXPECT_EQ(c->GetResourceLibrary().Find("ir", "hall")->category, "reverb");
    EXPECT_TRUE(LogLinesContaining("Renamed library files").empty());
    EXPECT_TRUE(LogLinesContaining("Re-read NAM model metadata").empty());
    EXPECT_TRUE(LogLinesContaining("Normalized resource categories").empty());
    EXPECT_EQ(LogLinesContaining("Loaded 6 resources from ").size(), 1u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// A store that refuses the write: the resource is usable in this session and the page is
// told it will not survive a restart.
TEST_F(ResourceRequests, ARecordTheStoreRefusesIsReported) {
    c->GetJsonStore().Close();
    const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"},
                                               {"fileName", "kept.nam"}, {"data", B64(kModel)}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const json* error = Find(replies, "error");
    ASSERT_NE(error, nullptr) << json(replies).dump();
    EXPECT_EQ((*error)["message"], "The resource library could not be saved");
    EXPECT_EQ((*error)["detail"], "\"kept\" stays in the library until the program ends");
    EXPECT_EQ(LogLinesContaining("[ResourceLibrary] the store refused the record nam:local:kept:").size(), 1u);
    EXPECT_EQ(Library()["totalCount"], 1);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The page gets the bytes of library files and of resource files the user added where
// they lie; a record pointing at any other file never hands it over.
TEST_F(ResourceRequests, ResourceDataServesOnlyLibraryAndResourceFiles) {
    auto data = [&](const std::string& requestId, const std::string& type, const std::string& id) {
        const std::vector<json> replies =
            Request({{"type", "requestResourceData"}, {"requestId", requestId}, {"resourceType", type}, {"resourceId", id}});
        EXPECT_EQ(replies.size(), 1u) << json(replies).dump();
        return replies.empty() ? json() : replies[0];
    };
    const json managed = SaveData("nam", "lib.nam", ModelText(0.5f));
    json reply = data("r1", "nam", managed["id"]);
    EXPECT_EQ(reply["type"], "resourceData");
    EXPECT_EQ(reply["requestId"], "r1");
    EXPECT_EQ(reply["fileName"], "lib.nam");
    const ByteBuffer bytes = Base64Decode(reply["data"].get<std::string>());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ModelText(0.5f));

    const fs::path own = WriteOneTapModel(Root() / "mine", "own", 1.0f);
    std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", own.string()}});
    reply = data("r2", "nam", (*Find(replies, "resourceImported"))["id"]);
    EXPECT_EQ(reply["type"], "resourceData");
    EXPECT_EQ(reply["fileName"], "own.nam");

    // Records the page pointed at files that are no resources of their type.
    const fs::path secret = Root() / "mine" / "secret.txt";
    std::ofstream(secret) << "{\"password\": 1}";
    const fs::path disguised = Root() / "mine" / "keys.nam";
    std::ofstream(disguised) << "-----BEGIN PRIVATE KEY-----";
    for (const fs::path& file : {secret, disguised}) {
        replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", file.string()}});
        ASSERT_NE(Find(replies, "resourceImported"), nullptr);
        reply = data("r3", "nam", (*Find(replies, "resourceImported"))["id"]);
        EXPECT_EQ(reply, (json{{"type", "resourceDataFailed"}, {"requestId", "r3"},
                               {"message", "The file is not a library resource"}}))
            << file;
    }
    EXPECT_EQ(data("", "nam", managed["id"])["message"], "Missing resource request info");
    EXPECT_EQ(data("r4", "nam", "nobody")["message"], "Resource not found");
    fs::remove(own);
    EXPECT_EQ(data("r5", "nam", "local:own:" + HashStringFnv1a(AsBytes(ModelText(1.0f))).substr(0, 12))["message"],
              "Failed to read resource file");
}

// A FLAC impulse response the user added from a folder of their own is a library file
// like a WAV one: the library export takes it.
TEST_F(ResourceRequests, ResourceDataServesAFlacImpulseResponseFromTheUsersFolder) {
    const fs::path own = Root() / "mine" / "room.flac";
    fs::create_directories(own.parent_path());
    const std::string bytes = std::string("fLaC\0\0\0\x22", 8) + std::string(34, '\x01');
    std::ofstream(own, std::ios::binary) << bytes;
    std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", own.string()}});
    const json* imported = Find(replies, "resourceImported");
    ASSERT_NE(imported, nullptr) << json(replies).dump();
    replies = Request({{"type", "requestResourceData"}, {"requestId", "f1"}, {"resourceType", "ir"}, {"resourceId", (*imported)["id"]}});
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0]["type"], "resourceData") << replies[0].dump();
    EXPECT_EQ(replies[0]["fileName"], "room.flac");
    const ByteBuffer sent = Base64Decode(replies[0].value("data", ""));
    EXPECT_EQ(std::string(sent.begin(), sent.end()), bytes);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
