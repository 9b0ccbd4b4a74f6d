// The model and impulse load requests, the browse requests behind the host's chooser and
// the favourite mark, through HandleUIMessage: replies, the library, the app settings and
// what the engine plays afterwards (blocks under the allocation guard).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/controller/ResourceLoadSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the suite its name and serves as the base of the two parameterised suites below. The tests
// share one pattern: load a chain, send a request as JSON, then compare the replies with the
// chain's nodes, the library, the settings and, where sound matters, the measured output.
class ResourceLoadRequests : public ResourceLoadFixture {};

TEST_F(ResourceLoadRequests, AModelLoadsIntoTheAmpThroughTheLibraryAndIsHeardAtItsGain) {
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    const fs::path unity = WriteOneTapModel(Root() / "models" / "Lead Amps", "unity", 1.0f);
    // The chain starts with the quiet model, so a load that changes nothing would leave the gain
    // where it was.
    LoadChain("amp", {AmpNode("amp", quarter.string())});
    const double before = Gain();
    // The gain is a divisor below, so a silent chain has to stop the test here.
    ASSERT_GT(before, 0.01);

    // "path" wins over "filePath".
    std::vector<json> replies = Request({{"type", "loadModel"}, {"path", unity.string()}, {"filePath", quarter.string()}});
    const std::vector<json> loaded = OfType(replies, "modelLoaded");
    ASSERT_EQ(loaded.size(), 1u) << json(replies).dump();
    EXPECT_EQ(loaded[0]["path"], unity.generic_string());
    // 1.0 / 0.25 gives 4. Taking the ratio cancels whatever fixed gain the rest of the chain adds.
    EXPECT_NEAR(Gain() / before, 4.0, 0.02) << "the unity model plays in place of the quarter one";

    const json library = Library()["resourceLibrary"];
    // Must hold before the next line reads element 0, since indexing a constant JSON array past
    // its end is undefined.
    ASSERT_EQ(library["totalCount"], 1);
    const json& record = library["nam"][0];
    EXPECT_EQ(record["filePath"], unity.generic_string()) << "the file stays where it is";
    EXPECT_EQ(record["name"], "unity");
    EXPECT_EQ(record["metadata"]["provider"], "local");
    const GraphNode* amp = Node("amp");
    ASSERT_NE(amp, nullptr);
    ASSERT_EQ(amp->resources.size(), 1u);
    // After a load the node refers to the model by library id and its own path is empty, so the
    // library record is where the file is found.
    EXPECT_EQ(amp->resources[0].resourceId, record["id"]) << "the node names the library record";
    EXPECT_TRUE(amp->resources[0].filePath.empty());
    EXPECT_EQ(amp->params.at("useCalibration"), 1.0);
    // The setting holds the folder of the file, not the file itself.
    EXPECT_EQ(c->AppSettings()["lastModelPath"], (Root() / "models" / "Lead Amps").generic_string());

    // The same file again: one record, one more reply. An empty "path" falls back.
    replies = Request({{"type", "loadModel"}, {"path", ""}, {"filePath", unity.string()}});
    EXPECT_EQ(OfType(replies, "modelLoaded").size(), 1u);
    // Loading the same file twice must not add a second record.
    EXPECT_EQ(Library()["resourceLibrary"]["totalCount"], 1);
}

TEST_F(ResourceLoadRequests, WithoutANeuralNodeAModelOnlyJoinsTheLibrary) {
    const fs::path unity = WriteOneTapModel(Root() / "models", "unity", 1.0f);
    LoadChain("empty", {});
    const std::vector<json> replies = Request({{"type", "loadModel"}, {"path", unity.string()}});
    // The page gets neither a success nor an error here; the new library record is the effect to
    // look for.
    EXPECT_TRUE(OfType(replies, "modelLoaded").empty());
    EXPECT_TRUE(OfType(replies, "error").empty());
    EXPECT_EQ(Library()["resourceLibrary"]["totalCount"], 1);
    // Without a node to take the model the last folder is not remembered. The key is looked up
    // with contains because it may be absent.
    EXPECT_FALSE(c->AppSettings().contains("lastModelPath"));
}

TEST_F(ResourceLoadRequests, AnImpulseLoadsIntoTheCabinetWithoutALibraryRecord) {
    const fs::path first = Root() / "irs" / "first.wav";
    const fs::path second = Root() / "irs" / "second.wav";
    // The two impulses decay differently, so the comparison below can tell which one is playing.
    WriteFile(first, DecayWav(0.01, 0.03));
    WriteFile(second, DecayWav(0.08, 0.2));
    LoadChain("reference", {CabNode("cab", second)});
    // The reference answer comes from a chain built with the second file directly; the load
    // request must lead to the same sound.
    const std::vector<float> expected = ImpulseAnswer(8);

    LoadChain("cab", {CabNode("cab", first)});
    const std::vector<json> replies = Request({{"type", "loadIR"}, {"path", second.string()}});
    ASSERT_EQ(OfType(replies, "irLoaded").size(), 1u) << json(replies).dump();
    EXPECT_EQ(OfType(replies, "irLoaded")[0]["path"], second.generic_string());
    const std::vector<float> heard = ImpulseAnswer(8);
    double energy = 0.0;
    for (float v : expected) energy += double(v) * v;
    // Two silent answers would also be equal, so the reference must carry some energy.
    ASSERT_GT(energy, 1e-6);
    // Equal lengths are needed before the loop indexes both vectors.
    ASSERT_EQ(heard.size(), expected.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], expected[i], 1e-5) << i;
    EXPECT_EQ(Library()["resourceLibrary"]["totalCount"], 0) << "an impulse load adds no record";
    EXPECT_EQ(c->AppSettings()["lastIRPath"], (Root() / "irs").generic_string());
    ASSERT_NE(Node("cab"), nullptr);
    // Unlike a model, an impulse that the library does not hold is named in the node by its path.
    EXPECT_EQ(Node("cab")->resources.at(0).filePath, second);
}

TEST_F(ResourceLoadRequests, AnImpulseTheLibraryHoldsIsNamedByItsRecord) {
    const fs::path wav = Root() / "irs" / "Room.wav";
    WriteFile(wav, DecayWav(0.02, 0.05));
    // Puts the file into the library first, so that the load below has a record to find.
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", wav.string()}});
    const json record = Library()["resourceLibrary"]["ir"][0];
    // The node starts with a file this test does not write, so the record id below can come from
    // the load request alone.
    LoadChain("cab", {CabNode("cab", Root() / "irs" / "none.wav")});
    // Another spelling of the same file still finds the record.
    const std::string spelled = (Root() / "irs" / "." / "Room.wav").string();
    Request({{"type", "loadIR"}, {"path", spelled}});
    ASSERT_NE(Node("cab"), nullptr);
    // Once a record is found the node keeps its id in place of the path, as it does for a model.
    EXPECT_EQ(Node("cab")->resources.at(0).resourceId, record["id"]);
    EXPECT_TRUE(Node("cab")->resources.at(0).filePath.empty());
}

// Null contents mean two things: the file is not written, and an error must then give the
// requested path as its detail.
struct RefusedLoad {
    const char* name;
    const char* type;      // "loadModel" or "loadIR"
    const char* file;      // under the fixture's folder; "" = the path is empty
    const char* contents;  // written when not null
    const char* message;   // the error's message; "" = no reply at all
};

// The test framework prints parameters with this operator; without it a failing case would show up
// as raw bytes.
std::ostream& operator<<(std::ostream& os, const RefusedLoad& r) { return os << r.name; }

// The base is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in the framework's Test class a second time.
class RefusedLoads : public ResourceLoadRequests, public ::testing::WithParamInterface<RefusedLoad> {};

TEST_P(RefusedLoads, KeepThePreviousResourcePlayingAndStoreNothing) {
    const RefusedLoad& p = GetParam();
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    const fs::path wav = Root() / "irs" / "cab.wav";
    WriteFile(wav, DecayWav(0.01, 0.03));
    // Both kinds are loaded, so every case can show that a refused model leaves the impulse alone
    // and the other way round.
    LoadChain("chain", {AmpNode("amp", quarter.string()), CabNode("cab", wav)});
    const double before = Gain();
    ASSERT_GT(before, 0.001);

    // An empty name needs its own branch: joined to the folder it would give the folder's path and
    // not an empty one.
    const fs::path file = std::string(p.file).empty() ? fs::path() : Root() / "bad" / p.file;
    if (p.contents != nullptr) WriteFile(file, p.contents);
    const std::vector<json> replies = Request({{"type", p.type}, {"path", file.string()}});
    const std::vector<json> errors = OfType(replies, "error");
    if (std::string(p.message).empty()) {
        // Checks all replies and not just errors, since an empty path must be answered with
        // nothing at all.
        EXPECT_TRUE(replies.empty()) << json(replies).dump();
    } else {
        ASSERT_EQ(errors.size(), 1u) << json(replies).dump();
        EXPECT_EQ(errors[0]["message"], p.message);
        // For a missing file the detail is exact. For a file that cannot be read its wording is
        // left open and it must merely not be empty.
        if (p.contents == nullptr) EXPECT_EQ(errors[0]["detail"], file.string()) << "the path as received";
        else EXPECT_FALSE(errors[0]["detail"].get<std::string>().empty());
    }
    EXPECT_TRUE(OfType(replies, "modelLoaded").empty());
    EXPECT_TRUE(OfType(replies, "irLoaded").empty());
    EXPECT_NEAR(Gain(), before, 1e-6) << "the previous model and impulse keep playing";
    // The nodes must still name the old files by path, so a refused load has not half replaced
    // them.
    EXPECT_EQ(Node("amp")->resources.at(0).filePath, quarter);
    EXPECT_EQ(Node("cab")->resources.at(0).filePath, wav);
    // A model that loads joins the library, so this shows that a refused one is not recorded on
    // the way.
    EXPECT_EQ(Library()["resourceLibrary"]["totalCount"], 0);
    EXPECT_FALSE(c->AppSettings().contains("lastModelPath"));
    EXPECT_FALSE(c->AppSettings().contains("lastIRPath"));
}

// The cases cover missing files, contents that cannot be read, and a well-formed model description
// with an unknown architecture. The junk impulse has "RIFF" and "WAVE" at bytes 0 and 8, so
// checking those two marks alone would not refuse it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLoads,
    ::testing::Values(RefusedLoad{"MissingModel", "loadModel", "gone.nam", nullptr, "Model file not found"},
                      RefusedLoad{"JunkModel", "loadModel", "junk.nam", "not a model {", "Model load failed"},
                      RefusedLoad{"ModelOfNoKnownArchitecture", "loadModel", "odd.nam",
                                  R"({"version":"0.5.0","architecture":"Nope","config":{},"weights":[]})",
                                  "Model load failed"},
                      RefusedLoad{"MissingImpulse", "loadIR", "gone.wav", nullptr, "IR file not found"},
                      RefusedLoad{"JunkImpulse", "loadIR", "junk.wav", "RIFF....WAVEjunk", "IR load failed"},
                      RefusedLoad{"NoPathAtAll", "loadModel", "", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceLoadRequests, APathOfTheWrongKindIsDroppedBeforeAnythingChanges) {
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    LoadChain("amp", {AmpNode("amp", quarter.string())});
    // A number as path brings no error reply either; the request has no effect on the node or the
    // library.
    EXPECT_TRUE(Request({{"type", "loadModel"}, {"path", 42}}).empty());
    EXPECT_EQ(Node("amp")->resources.at(0).filePath, quarter);
    EXPECT_EQ(Library()["resourceLibrary"]["totalCount"], 0);
}

// The request is JSON text to which the test adds a resource id; kind and title are what the
// chooser must be opened with.
struct BrowseCase {
    const char* name;
    const char* request;
    BrowseFileType kind;
    const char* title;
};

std::ostream& operator<<(std::ostream& os, const BrowseCase& b) { return os << b.name; }

class BrowseKinds : public ResourceLoadRequests, public ::testing::WithParamInterface<BrowseCase> {};

TEST_P(BrowseKinds, OpenTheChooserOfTheirKindAndACancelChangesNothing) {
    const BrowseCase& p = GetParam();
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    LoadChain("amp", {AmpNode("amp", quarter.string())});
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", quarter.string()}});
    const std::string id = Library()["resourceLibrary"]["nam"][0]["id"];
    // Forgets earlier choosers, so the size checked below counts this request alone.
    host.opened.clear();
    json request = json::parse(p.request);
    // A library request with an empty id opens no chooser, so those rows need a real one. The
    // other rows carry it too and must open their chooser all the same.
    request["resourceId"] = id;
    Send(request);
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].kind, p.kind);
    EXPECT_EQ(host.opened[0].title, p.title);
    // Opening the chooser is no answer yet; replies may come once it has been closed.
    EXPECT_TRUE(Replies().empty()) << "the handler itself sends nothing";
    host.Cancel();
    const std::vector<json> replies = Replies();
    // The folder request is the one kind that reports a cancel to the page; the others stay
    // silent.
    if (std::string(p.request).find("browseResourceFolder") != std::string::npos) {
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], json({{"type", "resourceFolderPicked"}, {"success", false}}));
    } else {
        EXPECT_TRUE(replies.empty()) << json(replies).dump();
    }
    EXPECT_EQ(Node("amp")->resources.at(0).filePath, quarter);
}

// A resource type decides the kind of chooser: "nam" gets the model filter, while "wasm" falls to
// any file. Both library rows share one title.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowseKinds,
    ::testing::Values(
        BrowseCase{"Model", R"({"type":"browseModel"})", BrowseFileType::NamModel, "Select NAM Model"},
        BrowseCase{"Impulse", R"({"type":"browseIR"})", BrowseFileType::ImpulseResponse, "Select IR File"},
        BrowseCase{"Folder", R"({"type":"browseResourceFolder"})", BrowseFileType::Folder, "Select Resource Folder"},
        BrowseCase{"LibraryModelFile", R"({"type":"browseLibraryResourcePath","resourceType":"nam"})",
                   BrowseFileType::NamModel, "Select Local Resource"},
        BrowseCase{"LibraryModuleFile", R"({"type":"browseLibraryResourcePath","resourceType":"wasm"})",
                   BrowseFileType::AnyFile, "Select Local Resource"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResourceLoadRequests, ChosenFilesLoadAsIfThePageHadSentTheirPaths) {
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    const fs::path unity = WriteOneTapModel(Root() / "models", "unity", 1.0f);
    const fs::path wav = Root() / "irs" / "cab.wav";
    WriteFile(wav, DecayWav(0.01, 0.03));
    // The cabinet starts with a file that is not written here, so the path checked later must come
    // from the chooser.
    LoadChain("chain", {AmpNode("amp", quarter.string()), CabNode("cab", Root() / "irs" / "none.wav")});

    Send({{"type", "browseModel"}});
    host.Answer(unity);
    EXPECT_EQ(OfType(Replies(), "modelLoaded").at(0)["path"], unity.generic_string());
    // The chosen model takes the same way as one sent by path: it joins the library and the node
    // names its record.
    EXPECT_EQ(Node("amp")->resources.at(0).resourceId, Library()["resourceLibrary"]["nam"][0]["id"]);

    Send({{"type", "browseIR"}});
    host.Answer(wav);
    EXPECT_EQ(OfType(Replies(), "irLoaded").at(0)["path"], wav.generic_string());
    // The impulse is not in the library, so the node holds the path.
    EXPECT_EQ(Node("cab")->resources.at(0).filePath, wav);

    // A second request while the chooser is open is answered as cancelled at once.
    Send({{"type", "browseModel"}});
    // A cancelled model request sends nothing, so no reply is expected for this one.
    Send({{"type", "browseModel"}});
    EXPECT_TRUE(Replies().empty());
    // The answer still belongs to the first request, which must load the model exactly once.
    host.Answer(quarter);
    EXPECT_EQ(OfType(Replies(), "modelLoaded").size(), 1u);
}

TEST_F(ResourceLoadRequests, APickedFolderIsReportedWithItsName) {
    const fs::path folder = Root() / "Cab Packs";
    fs::create_directories(folder);
    Send({{"type", "browseResourceFolder"}});
    host.Answer(folder);
    std::vector<json> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    // The name is the last part of the path, with its space kept.
    EXPECT_EQ(replies[0], json({{"type", "resourceFolderPicked"},
                                {"success", true},
                                {"path", folder.generic_string()},
                                {"name", "Cab Packs"}}));

    const fs::path file = folder / "cab.wav";
    WriteFile(file, DecayWav(0.01, 0.03));
    Send({{"type", "browseResourceFolder"}});
    // The chooser can hand back something that is not a folder; the page then gets the same reply
    // as for a cancel.
    host.Answer(file);
    replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], json({{"type", "resourceFolderPicked"}, {"success", false}})) << "a file is no folder";

    Send({{"type", "browseResourceFolder"}});
    // A root path has no last part to take a name from, so the path itself is used.
    host.Answer("/");
    EXPECT_EQ(Replies().at(0)["name"], "/") << "a root is its own name";
}

TEST_F(ResourceLoadRequests, ANewFileForALibraryRecordGoesThroughTheUpdate) {
    const fs::path old = WriteOneTapModel(Root() / "models", "old", 0.25f);
    const fs::path moved = WriteOneTapModel(Root() / "elsewhere", "moved", 0.25f);
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", old.string()}});
    // The id is noted before the file changes, because the update must keep it.
    const std::string id = Library()["resourceLibrary"]["nam"][0]["id"];
    // Clears the save's replies, so the import found later can come only from the update.
    host.TakeSent();

    Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "nam"}, {"resourceId", ""}});
    EXPECT_TRUE(host.opened.empty()) << "no id, no chooser";
    // The name travels with the browse request and has to survive until the chooser is answered.
    Send({{"type", "browseLibraryResourcePath"}, {"resourceType", "nam"}, {"resourceId", id}, {"name", "Renamed"}});
    host.Answer(moved);
    const std::vector<json> imported = OfType(Replies(), "resourceImported");
    ASSERT_EQ(imported.size(), 1u);
    // The id stays while the path changes, so anything that refers to the record by id still finds
    // it.
    EXPECT_EQ(imported[0]["id"], id);
    EXPECT_EQ(imported[0]["filePath"], moved.generic_string());
    EXPECT_EQ(imported[0]["name"], "Renamed") << "members of the browse request take part in the update";
}

TEST_F(ResourceLoadRequests, FavouritesAreKeptInTheSettingsAndSurviveARestart) {
    // Sends an explicit flag; the requests written out below leave out a member or give it the
    // wrong kind.
    auto favorite = [&](const std::string& id, bool on) {
        return Request({{"type", "setResourceFavorite"}, {"resourceId", id}, {"favorite", on}});
    };
    std::vector<json> replies = favorite("local:a:1", true);
    ASSERT_EQ(replies.size(), 1u);
    // The reply carries the whole list of favourites, not just the id that changed.
    EXPECT_EQ(replies[0], json({{"type", "appSettingChanged"}, {"key", "resources.favorites"}, {"value", {"local:a:1"}}}));
    EXPECT_TRUE(favorite("local:a:1", true).empty()) << "no change, no reply";
    EXPECT_TRUE(favorite("local:none", false).empty());
    EXPECT_TRUE(Request({{"type", "setResourceFavorite"}, {"favorite", true}}).empty()) << "no id";
    // Without a flag the id is marked. The list keeps the order of marking: "local:a:1" first,
    // then "b".
    EXPECT_EQ(Request({{"type", "setResourceFavorite"}, {"resourceId", "b"}})[0]["value"], json({"local:a:1", "b"}))
        << "favourite is the default and a new id goes last";
    // Removing the first id leaves the rest in place, and the reply again shows the full list.
    EXPECT_EQ(favorite("local:a:1", false)[0]["value"], json({"b"}));
    // Text in place of a boolean does not fall back to the default: the whole request is ignored
    // and "c" is not added.
    EXPECT_TRUE(Request({{"type", "setResourceFavorite"}, {"resourceId", "c"}, {"favorite", "yes"}}).empty())
        << "a flag of the wrong kind is dropped";

    // After a new start the list must hold "b" alone: the removed id stays gone and the refused
    // "c" has not slipped in.
    Start();
    EXPECT_EQ(c->AppSettings()["resources.favorites"], json({"b"}));
    EXPECT_EQ(Library()["favorites"], json({"b"})) << "the library message carries them";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
