// The composite definition requests through HandleUIMessage: what the page gets back and
// in which order, what the library, the user folder and the log hold afterwards, and the
// sound of composite nodes (blocks under the allocation guard) before and after an edit.

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "storage/FileUtilities.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ResourceTestFiles.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;
using Strings = std::vector<std::string>;

// The controller is started with this block size and the audio road is built with it too, so what
// Gain() plays always fits the size the controller was told of.
constexpr int kBlock = 256;
// Only the resource usage test needs this type: its node names a "nam" model in its "resources",
// which the gain nodes used elsewhere do not.
constexpr const char* kAmpType = "49ea214c-91e6-41f9-bd27-ad6eec0ae90a";
// What a request that changes the library sends after its own reply; the catalogue comes
// with it only when it changed (a definition added or removed), the page keeps the last one.
const Strings kFullState = {"state", "compositeLibrary", "effectCatalog"};
// Covers a delete of an unknown id, any exit without a new definition, and a save over a type
// already listed. Saving "boost" while the library holds it ends in this list, while saving "cut"
// after it was deleted ends in kFullState, because its type comes back into the catalogue.
const Strings kFullStateSameCatalogue = {"state", "compositeLibrary"};

// The gain is a linear factor: a node with 0.25 brings the measured level to a quarter of what the
// empty chain gives, which is what the sound checks below rely on.
json GainNode(const std::string& id, double gain) {
    return {{"id", id}, {"type", kMixerGainType}, {"params", {{"gain", gain}}}};
}

// A definition as the page builds it: the graph it shows, input to output.
json Definition(const std::string& id, const std::string& name, const std::vector<json>& nodes) {
    // The inner graph is borrowed from a preset chain, so it carries the input and output nodes as
    // well: one gain node makes three nodes, with the gain at index 1. Nothing is checked here,
    // which lets the table build bad definitions such as an empty name or the id "../evil". A test
    // that needs exposed parameters or resources sets those members on the result.
    return {{"id", id}, {"name", name}, {"category", "utility"},
            {"innerGraph", ChainPresetObject(id, nodes)["graph"]}, {"exposedParams", json::array()}};
}

// The first list is taken by value, so appending to it leaves shared constants such as kFullState
// as they are. The order matters, because the result is compared with the replies in the order
// they were sent.
Strings Concat(Strings a, const Strings& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for requests against a library read from folders the test owns. A test writes its
// definition files first, then calls Start, then sends requests; files written later are not in
// the library it starts with. Sound is judged as a ratio of two Gain() calls, the first with an
// empty chain loaded.
class CompositeDefinitionRequests : public StartedControllerFixture<> {
protected:
    void SetUp() override {
        RegisterMixerTestEffects();
        // Set before any Start, since the factory definitions are looked up below this folder.
        // Pointing it into the test's own root keeps the library down to what the test wrote, so
        // whole id lists can be compared.
        host.resourceRoot = Root() / "resources";
        // The registry outlives each test: a definition an earlier test renamed would
        // otherwise still be registered under its old name when this one starts.
        for (const char* type : {"composite:boost", "composite:quiet", "composite:loop"})
            EffectRegistry::Instance().Unregister(type);
    }
    // A second call within one test stands for a restart: the library is then built again from the
    // factory and user folders, and what was only held in memory is gone.
    void Start() { StartController({AudioRoad::kRate, kBlock, true}); }
    // A reply without a "type" is kept as an empty string rather than skipped, so the list has one
    // entry per reply and a comparison with the expected types still notices it.
    static Strings Types(const std::vector<json>& replies) {
        Strings out;
        for (const json& r : replies) out.push_back(r.value("type", ""));
        return out;
    }
    fs::path UserFolder() const { return GetDataRoot() / "composites" / "user"; }
    // Factory definitions live under the resource root and user ones under the data root. Where
    // both hold the same id, the user's file wins.
    fs::path FactoryFolder() const { return host.resourceRoot / "ui" / "assets" / "composites" / "factory"; }
    static void WriteDefinition(const fs::path& folder, const json& definition) {
        // The folder is made first because an ofstream does not create missing directories. The
        // stream is a temporary that closes at the end of its statement, so the whole file is on
        // disk when the function returns. The file is named after the id, and an earlier one of
        // that name is overwritten.
        fs::create_directories(folder);
        std::ofstream(folder / (definition["id"].get<std::string>() + ".json")) << definition.dump(2);
    }
    // A regular file where the user folder should be: every write into it fails, also as root.
    void BlockUserFolder() const {
        // The folder has to go first, with everything in it, since a file cannot take the path of
        // an existing directory. User definitions on disk are therefore lost too, and a test that
        // calls this cannot compare them afterwards; the library in memory is not touched.
        fs::remove_all(UserFolder());
        fs::create_directories(UserFolder().parent_path());
        std::ofstream(UserFolder()) << "not a folder";
    }
    // Ids come in the library's own order, so comparing the list also checks positions: a
    // definition replaced in place must keep its slot rather than move to the end.
    Strings LibraryIds() const {
        Strings ids;
        for (const CompositeEffectDefinition& d : c->Composites().Definitions()) ids.push_back(d.id);
        return ids;
    }
    // The gain parameter of an inner node of a held definition.
    std::optional<double> InnerGain(const std::string& id, const std::string& node) const {
        // Reads the library entry, neither the user file nor the copy open in edit mode. An
        // unknown definition, an unknown node and a node without a gain all give an empty
        // optional, which compares unequal to any number, so the check fails with a message
        // instead of following a null pointer.
        const CompositeEffectDefinition* d = c->Composites().FindDefinition(id);
        if (d == nullptr) return std::nullopt;
        for (const GraphNode& n : d->innerGraph.nodes)
            if (n.id == node && n.params.count("gain")) return n.params.at("gain");
        return std::nullopt;
    }
    // Loads a preset and leaves the outbox empty, so a later look at the replies does not find
    // those of the load. The housekeeping runs before anything is measured on the new chain.
    void LoadChain(const std::string& id, const std::vector<json>& nodes) {
        Send({{"type", "loadPreset"}, {"preset", ChainPresetObject(id, nodes)}});
        c->RunMixerHousekeeping();
        host.TakeSent();
    }
    // The engine's gain on a sine, after the hand-over fade has settled.
    double Gain() {
        // A fresh road for each measurement keeps one reading from leaning on the last. The result
        // is only meaningful against another reading: tests divide by the empty chain's value, so
        // any constant level of the road itself cancels out.
        AudioRoad road(*c, kBlock);
        // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value
        // and cannot stand in a function that returns a double.
        EXPECT_TRUE(road.Run(30, 0.1f));
        return road.Gain();
    }
    static bool CatalogueLists(const std::vector<json>& replies, const std::string& type) {
        const json* catalog = Find(replies, "effectCatalog");
        // No catalogue among the replies also counts as not listed. A test that expects false
        // should therefore check in the same replies that some other type is listed, as the
        // factory test does with "cut" and "boost".
        if (catalog == nullptr) return false;
        for (const json& entry : (*catalog)["catalog"])
            if (entry.value("type", "") == type) return true;
        return false;
    }
};

// ---------------------------------------------------------------------------------------
// The table: one request (after a few set-up requests) and everything it leaves behind.

struct RequestCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits only.
    const char* name;
    std::vector<json> before; // sent first, replies dropped
    json request;
    Strings replies;          // types, in order
    // Null means that no error is expected; the message and the detail are then not looked at, and
    // an unexpected "error" shows up in the list of types instead.
    const char* errorMessage; // of the "error" reply, when one is expected
    // Read only together with errorMessage, so rows without an error give an empty string here.
    const char* errorDetail;  // its exact detail, or a part of it when detailIsPart
    bool detailIsPart;
    const char* logLine;      // one session-log line starting so, when not null
    // Compared as a whole and in order, so a request that should change nothing must leave exactly
    // "boost".
    Strings libraryIds;       // the library afterwards (started holding "boost")
    bool editModeAfter = false;
    // Also switches off the checks on user files, since blocking the folder deletes them.
    bool blockUserFolder = false; // writes into the user folder fail
};

// Joins the fixture with GoogleTest's parameter interface, so each table row runs as a test of its
// own with a new fixture and its own SetUp.
class CompositeDefinitionRequestTable : public CompositeDefinitionRequests,
                                        public ::testing::WithParamInterface<RequestCase> {};

// Runs one row: bring the library to its starting point, send the set-up requests, then send the
// request under test and check its replies, log, library, edit mode and files. A row has to
// describe all of these, also when it is about only one.
TEST_P(CompositeDefinitionRequestTable, RepliesLogsAndLeavesTheLibrary) {
    const RequestCase& cs = GetParam();
    WriteDefinition(UserFolder(), Definition("boost", "Boost", {GainNode("g", 2.0)}));
    Start();
    for (const json& m : cs.before) Request(m);
    // Done after the start and the set-up requests, so those still find a usable folder. In
    // ExitSavedWhenTheWriteFails the definition is loaded and entered normally, and only the write
    // at the exit fails.
    if (cs.blockUserFolder) BlockUserFolder();
    const std::string boostFile = ReadText(UserFolder() / "boost.json");
    // Cleared right before the request under test, because the log check wants exactly one
    // matching line and set-up requests may log as well.
    ClearSessionLog();

    const std::vector<json> replies = Request(cs.request);

    // The full list is compared, so a missing, extra or reordered reply fails the row. An empty
    // list means that the request was dropped without any answer.
    EXPECT_EQ(Types(replies), cs.replies) << json(replies).dump();
    if (cs.errorMessage != nullptr) {
        const json* error = Find(replies, "error");
        // Fatal, since the next lines dereference the pointer.
        ASSERT_NE(error, nullptr);
        EXPECT_EQ((*error)["message"], cs.errorMessage);
        const std::string detail = error->value("detail", "");
        // Used where the detail goes on with text not worth pinning down. For a name given as the
        // number 3, the JSON library reports type error 302 followed by its own wording, and only
        // the part up to the bracket is held.
        if (cs.detailIsPart) {
            EXPECT_NE(detail.find(cs.errorDetail), std::string::npos) << detail;
        } else {
            EXPECT_EQ(detail, cs.errorDetail);
        }
    }
    if (cs.logLine != nullptr) {
        EXPECT_EQ(LogLinesContaining(cs.logLine).size(), 1u) << cs.logLine;
    }
    EXPECT_EQ(LibraryIds(), cs.libraryIds);
    EXPECT_EQ(c->IsCompositeEditMode(), cs.editModeAfter);
    const Strings& sent = cs.replies;
    // A definition that was added may have been written over boost.json, as in ExitSaved, so the
    // file is compared only when the replies report no addition.
    const bool added = std::find(sent.begin(), sent.end(), "compositeDefinitionAdded") != sent.end();
    if (!cs.blockUserFolder && !added) {
        EXPECT_EQ(ReadText(UserFolder() / "boost.json"), boostFile) << "the held user file is untouched";
    }
    if (!cs.blockUserFolder) {
        // Checks both directions: after SaveNew the library holds "quiet" and its file must exist,
        // after DeleteSaved neither may remain, and a refused save must not leave a file behind.
        const bool holdsQuiet = std::find(cs.libraryIds.begin(), cs.libraryIds.end(), "quiet") != cs.libraryIds.end();
        EXPECT_EQ(fs::exists(UserFolder() / "quiet.json"), holdsQuiet) << "the user file follows the library";
    }
    // The id "../evil" joined to the user folder would give composites/user/../evil.json, which is
    // this path. Checked in every row, at no cost to the others.
    EXPECT_FALSE(fs::exists(GetDataRoot() / "composites" / "evil.json")) << "nothing is written beside the folder";
}

// Serves both as a request under test and as a set-up step: SaveNew sends it, and DeleteSaved
// sends it first to have something to delete.
const json kSaveQuiet = {{"type", "saveCompositeDefinition"}, {"definition", Definition("quiet", "Quiet", {GainNode("g", 0.5)})}};
const json kEnterBoost = {{"type", "enterCompositeEditMode"}, {"compositeId", "boost"}};

// Rows fill RequestCase by position; the last two flags may be left out, so a closing "false,
// true" means edit mode off and the user folder blocked. Bad input ends in one of two ways: a
// missing or unusable value is answered with "error", while an id or flag of the wrong JSON type
// drops the message, with no reply and one "Dropped UI message" line. Compare DeleteWithoutId with
// DeleteIdNotText. A dropped exit leaves edit mode on, as ExitSaveNotABoolean shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompositeDefinitionRequestTable,
    ::testing::Values(
        RequestCase{"SaveWithoutDefinition", {}, {{"type", "saveCompositeDefinition"}}, {"error"},
                    "Composite save failed", "Missing definition payload", false, nullptr, {"boost"}},
        RequestCase{"SaveEmptyObject", {}, {{"type", "saveCompositeDefinition"}, {"definition", json::object()}},
                    {"error"}, "Composite save failed", "Missing definition payload", false, nullptr, {"boost"}},
        RequestCase{"SaveText", {}, {{"type", "saveCompositeDefinition"}, {"definition", "x"}}, {"error"},
                    "Composite save failed", "Missing definition payload", false, nullptr, {"boost"}},
        RequestCase{"SaveNameIsANumber", {},
                    {{"type", "saveCompositeDefinition"},
                     {"definition", {{"id", "n"}, {"name", 3}, {"innerGraph", Definition("n", "n", {GainNode("g", 1)})["innerGraph"]}}}},
                    {"error"}, "Composite save failed",
                    "Invalid definition: [json.exception.type_error.302] ", true,
                    nullptr, {"boost"}},
        RequestCase{"SaveNoInnerNode", {},
                    {{"type", "saveCompositeDefinition"},
                     {"definition", {{"id", "e"}, {"name", "Empty"}, {"innerGraph", {{"nodes", json::array()}}}}}},
                    {"error"}, "Composite save failed", "Definition is invalid (missing id/name/innerGraph)", false,
                    nullptr, {"boost"}},
        RequestCase{"SaveNoName", {},
                    {{"type", "saveCompositeDefinition"}, {"definition", Definition("n", "", {GainNode("g", 1)})}},
                    {"error"}, "Composite save failed", "Definition is invalid (missing id/name/innerGraph)", false,
                    nullptr, {"boost"}},
        RequestCase{"SaveIdThatLeavesTheFolder", {},
                    {{"type", "saveCompositeDefinition"}, {"definition", Definition("../evil", "Evil", {GainNode("g", 1)})}},
                    {"error"}, "Composite save failed", "Could not write definition file", false, nullptr, {"boost"}},
        RequestCase{"SaveWhenTheFolderCannotBeWritten", {}, kSaveQuiet, {"error"}, "Composite save failed",
                    "Could not write definition file", false, nullptr, {"boost"}, false, true},
        RequestCase{"SaveACompositeHoldingItself", {},
                    {{"type", "saveCompositeDefinition"},
                     {"definition", Definition("loop", "Loop", {{{"id", "self"}, {"type", "composite:loop"}}})}},
                    {"error"}, "Composite save failed", "would contain itself", true, nullptr, {"boost"}},
        RequestCase{"SaveNew", {}, kSaveQuiet, Concat({"compositeDefinitionAdded"}, kFullState), nullptr, "", false,
                    nullptr, {"boost", "quiet"}},
        RequestCase{"DeleteWithoutId", {}, {{"type", "deleteCompositeDefinition"}}, {"error"}, "Composite delete failed",
                    "Missing definition id", false, nullptr, {"boost"}},
        RequestCase{"DeleteUnknownIdStillReplies", {}, {{"type", "deleteCompositeDefinition"}, {"id", "nope"}},
                    Concat({"compositeDefinitionRemoved"}, kFullStateSameCatalogue), nullptr, "", false, nullptr, {"boost"}},
        RequestCase{"DeleteIdNotText", {}, {{"type", "deleteCompositeDefinition"}, {"id", 5}}, {}, nullptr, "", false,
                    "Dropped UI message type=deleteCompositeDefinition: ", {"boost"}},
        RequestCase{"DeleteSaved", {kSaveQuiet}, {{"type", "deleteCompositeDefinition"}, {"id", "quiet"}},
                    Concat({"compositeDefinitionRemoved"}, kFullState), nullptr, "", false, nullptr, {"boost"}},
        RequestCase{"EnterWithoutId", {}, {{"type", "enterCompositeEditMode"}}, {"error"}, "Enter composite edit failed",
                    "Missing compositeId", false, nullptr, {"boost"}},
        RequestCase{"EnterUnknown", {}, {{"type", "enterCompositeEditMode"}, {"compositeId", "nope"}}, {"error"},
                    "Enter composite edit failed", "Composite not found: nope", false, nullptr, {"boost"}},
        RequestCase{"EnterIdNotText", {}, {{"type", "enterCompositeEditMode"}, {"compositeId", true}}, {}, nullptr, "",
                    false, "Dropped UI message type=enterCompositeEditMode: ", {"boost"}},
        RequestCase{"Enter", {}, kEnterBoost, {"compositeEditState"}, nullptr, "", false,
                    "Entered composite edit mode: boost (Boost)", {"boost"}, true},
        RequestCase{"ExitWithoutEditMode", {}, {{"type", "exitCompositeEditMode"}, {"save", true}},
                    Concat({"compositeEditModeExited"}, kFullStateSameCatalogue), nullptr, "", false,
                    "Exited composite edit mode (saved)", {"boost"}},
        RequestCase{"ExitCancelled", {kEnterBoost}, {{"type", "exitCompositeEditMode"}},
                    Concat({"compositeEditModeExited"}, kFullStateSameCatalogue), nullptr, "", false,
                    "Exited composite edit mode (cancelled)", {"boost"}},
        RequestCase{"ExitSaveNotABoolean", {kEnterBoost}, {{"type", "exitCompositeEditMode"}, {"save", "yes"}}, {},
                    nullptr, "", false, "Dropped UI message type=exitCompositeEditMode: ", {"boost"}, true},
        RequestCase{"ExitSavedWhenTheWriteFails", {kEnterBoost}, {{"type", "exitCompositeEditMode"}, {"save", true}},
                    Concat({"error", "compositeEditModeExited"}, kFullStateSameCatalogue), "Composite save failed",
                    "Could not write definition file on exit", false, "Exited composite edit mode (saved)", {"boost"},
                    false, true},
        RequestCase{"ExitSaved", {kEnterBoost}, {{"type", "exitCompositeEditMode"}, {"save", true}},
                    Concat({"compositeDefinitionAdded", "compositeEditModeExited"}, kFullStateSameCatalogue), nullptr, "", false,
                    "Saved composite from edit mode: boost", {"boost"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// The replies' contents and the state machine

TEST_F(CompositeDefinitionRequests, ExitRepliesWithTheEditedIdAndTheRequestsFlag) {
    WriteDefinition(UserFolder(), Definition("boost", "Boost", {GainNode("g", 2.0)}));
    Start();
    // Leaving without having entered is answered like any exit, with an empty id. The whole object
    // is compared, so an additional member in the reply would fail too.
    std::vector<json> replies = Request({{"type", "exitCompositeEditMode"}});
    ASSERT_NE(Find(replies, "compositeEditModeExited"), nullptr);
    EXPECT_EQ(*Find(replies, "compositeEditModeExited"),
              (json{{"type", "compositeEditModeExited"}, {"compositeId", ""}, {"saved", false}}));

    // Blocked only after the start, so "boost" is still in the library and can be entered; the
    // save at the exit is what fails.
    BlockUserFolder();
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "boost"}});
    replies = Request({{"type", "exitCompositeEditMode"}, {"save", true}});
    ASSERT_EQ(Types(replies).front(), "error") << "the error comes first";
    // "saved" repeats the flag of the request and does not report the outcome: it is true here
    // although the write failed. The page learns of the failure from the error sent before it.
    EXPECT_EQ(*Find(replies, "compositeEditModeExited"),
              (json{{"type", "compositeEditModeExited"}, {"compositeId", "boost"}, {"saved", true}}));
    // A failed write does not hold the page in edit mode.
    EXPECT_FALSE(c->IsCompositeEditMode());
}

TEST_F(CompositeDefinitionRequests, ASecondEnterDropsTheFirstEditsAndDeletingTheEditedOneKeepsEditing) {
    WriteDefinition(UserFolder(), Definition("boost", "Boost", {GainNode("g", 2.0)}));
    WriteDefinition(UserFolder(), Definition("cut", "Cut", {GainNode("g", 0.5)}));
    Start();
    // Boost is changed from 2.0 to 3.0 and left by entering "cut", with no exit between. Entering
    // it again starts from the library's 2.0, so the save that follows must store 2.0; a 3.0 would
    // mean that the abandoned edit survived.
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "boost"}});
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 3.0}});
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "cut"}});
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "boost"}});
    std::vector<json> replies = Request({{"type", "exitCompositeEditMode"}, {"save", true}});
    ASSERT_NE(Find(replies, "compositeDefinitionAdded"), nullptr);
    EXPECT_EQ(InnerGain("boost", "g"), 2.0) << "the first edit was dropped by entering another definition";

    // The edited one deleted meanwhile: edit mode stays, and a save brings it back.
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "cut"}});
    // A value other than the 0.5 in the file, so the check after the save can tell the edited copy
    // from the definition first loaded.
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 0.25}});
    Request({{"type", "deleteCompositeDefinition"}, {"id", "cut"}});
    EXPECT_FALSE(fs::exists(UserFolder() / "cut.json"));
    EXPECT_EQ(LibraryIds(), Strings{"boost"});
    EXPECT_TRUE(c->IsCompositeEditMode());
    replies = Request({{"type", "exitCompositeEditMode"}, {"save", true}});
    // Here the catalogue is sent as well, unlike for a save over a listed type: the delete took
    // "composite:cut" out, and the save adds it again.
    EXPECT_EQ(Types(replies), Concat({"compositeDefinitionAdded", "compositeEditModeExited"}, kFullState));
    EXPECT_EQ(LibraryIds(), (Strings{"boost", "cut"}));
    EXPECT_EQ(InnerGain("cut", "g"), 0.25);
    // The name was never sent again by the page, so it can only come from the copy held in edit
    // mode, which keeps the whole definition and not just the graph.
    EXPECT_EQ(json::parse(ReadText(UserFolder() / "cut.json"))["name"], "Cut");
}

// A file-system error while deleting ends the request: logged, nothing sent, the library kept.
TEST_F(CompositeDefinitionRequests, ADeleteTheFolderRefusesIsDroppedAndChangesNothing) {
    WriteDefinition(UserFolder(), Definition("boost", "Boost", {GainNode("g", 2.0)}));
    Start();
    fs::remove(UserFolder() / "boost.json");
    // A directory that is not empty takes the file's place. The file system refuses to remove it
    // with a plain delete, whatever the rights of the user running the test.
    fs::create_directories(UserFolder() / "boost.json" / "inside");
    ClearSessionLog();
    EXPECT_EQ(Types(Request({{"type", "deleteCompositeDefinition"}, {"id", "boost"}})), Strings{});
    EXPECT_EQ(LogLinesContaining("Dropped UI message type=deleteCompositeDefinition: ").size(), 1u);
    EXPECT_EQ(LibraryIds(), Strings{"boost"});
    // Together with the library check this shows that the delete did not stop halfway, with the
    // type gone from one place and still present in the other.
    EXPECT_TRUE(EffectRegistry::Instance().IsRegistered("composite:boost"));
}

// ---------------------------------------------------------------------------------------
// The road a guitarist takes: save the chain as a composite, pick it, hear it, edit it.

TEST_F(CompositeDefinitionRequests, ASavedDefinitionIsOfferedAndPlays) {
    Start();
    // An empty chain gives the reference level that the later reading is divided by.
    LoadChain("Plain", {});
    const double unity = Gain();
    // Stops the test when nothing comes through, since the ratio below would otherwise divide by
    // zero or by noise.
    ASSERT_GT(unity, 0.01);

    const json definition = Definition("quarter", "Quarter", {GainNode("g", 0.25)});
    std::vector<json> replies = Request({{"type", "saveCompositeDefinition"}, {"definition", definition}});
    ASSERT_NE(Find(replies, "compositeDefinitionAdded"), nullptr) << json(replies).dump();
    EXPECT_EQ((*Find(replies, "compositeDefinitionAdded"))["definition"]["id"], "quarter");
    // Input, the gain node and output: the definition comes back with its end nodes.
    EXPECT_EQ((*Find(replies, "compositeDefinitionAdded"))["definition"]["innerGraph"]["nodes"].size(), 3u);
    EXPECT_TRUE(CatalogueLists(replies, "composite:quarter"));
    const json* library = Find(replies, "compositeLibrary");
    ASSERT_NE(library, nullptr);
    // A new definition joins at the end of the library.
    EXPECT_EQ((*library)["definitions"].back()["name"], "Quarter");
    EXPECT_EQ((*library)["userIds"], json::array({"quarter"}));
    EXPECT_TRUE(fs::exists(UserFolder() / "quarter.json"));

    // Added to the pedalboard as the page does it.
    Send({{"type", "addSignalPathNode"}, {"effectType", "composite:quarter"}, {"insertAfter", "__input__"}});
    c->RunMixerHousekeeping();
    host.TakeSent();
    EXPECT_NEAR(Gain() / unity, 0.25, 0.01);
}

TEST_F(CompositeDefinitionRequests, EditModeChangesTheDefinitionNotThePresetUntilSaved) {
    // Three places hold the gain during this test: the running preset, the library entry and the
    // copy being edited. Each step changes one of them, and the checks show that the others stay
    // put until the save, and the running node until the preset is loaded again.
    WriteDefinition(UserFolder(), Definition("quarter", "Quarter", {GainNode("g", 0.25)}));
    Start();
    LoadChain("Plain", {});
    const double unity = Gain();
    // The preset's own node "g" shares its id with the composite's inner node.
    LoadChain("Boxed", {GainNode("g", 1.0), {{"id", "box"}, {"type", "composite:quarter"}}});
    // The outer gain of 1.0 times the inner 0.25.
    ASSERT_NEAR(Gain() / unity, 0.25, 0.01);

    std::vector<json> replies = Request({{"type", "enterCompositeEditMode"}, {"compositeId", "quarter"}});
    ASSERT_NE(Find(replies, "compositeEditState"), nullptr);
    EXPECT_EQ((*Find(replies, "compositeEditState"))["graph"]["nodes"][1]["params"]["gain"], 0.25);
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 0.5}});
    // The number tells the possible mix-ups apart. If the edit had reached the preset's own "g",
    // the ratio would be 0.5 * 0.25 = 0.125; if it had reached the running composite, it would be
    // 0.5.
    EXPECT_NEAR(Gain() / unity, 0.25, 0.01) << "the running preset is not edited";
    EXPECT_EQ(InnerGain("quarter", "g"), 0.25) << "the library entry waits for the save";
    replies = Request({{"type", "addSignalPathNode"}, {"effectType", kMixerGainType}, {"insertAfter", "g"}});
    ASSERT_NE(Find(replies, "compositeEditState"), nullptr) << "a structural edit answers with the edit state";
    // Input, "g", the node just added and output. The page is editing the definition's graph, so
    // no "state" of the preset may come with it.
    EXPECT_EQ((*Find(replies, "compositeEditState"))["graph"]["nodes"].size(), 4u);
    EXPECT_EQ(Find(replies, "state"), nullptr);

    replies = Request({{"type", "exitCompositeEditMode"}, {"save", true}});
    ASSERT_NE(Find(replies, "compositeDefinitionAdded"), nullptr);
    EXPECT_EQ(InnerGain("quarter", "g"), 0.5);
    const json file = json::parse(ReadText(UserFolder() / "quarter.json"));
    EXPECT_EQ(file["innerGraph"]["nodes"].size(), 4u);
    EXPECT_NEAR(Gain() / unity, 0.25, 0.01) << "a running composite keeps the definition it was built from";
    // Loading builds the composite node anew, now from the saved definition: 1.0 * 0.5. The added
    // gain node was given no value, so the result also shows that it passes the signal at unity.
    LoadChain("Boxed again", {GainNode("g", 1.0), {{"id", "box"}, {"type", "composite:quarter"}}});
    EXPECT_NEAR(Gain() / unity, 0.5, 0.01) << "a composite built now plays the saved edit";
}

TEST_F(CompositeDefinitionRequests, SavedUserDefinitionsOutliveARestartAndReplaceFactoryOnesInPlace) {
    WriteDefinition(FactoryFolder(), Definition("boost", "Boost", {GainNode("g", 2.0)}));
    WriteDefinition(FactoryFolder(), Definition("cut", "Cut", {GainNode("g", 0.5)}));
    // Kept as text to show later that the delete left the factory file exactly as it was.
    const std::string factoryCut = ReadText(FactoryFolder() / "cut.json");
    Start();
    std::vector<json> replies =
        Request({{"type", "saveCompositeDefinition"}, {"definition", Definition("boost", "My Boost", {GainNode("g", 3.0)})}});
    ASSERT_NE(Find(replies, "compositeDefinitionAdded"), nullptr);
    EXPECT_EQ(LibraryIds(), (Strings{"boost", "cut"})) << "replaced in place";
    EXPECT_EQ(c->Composites().FindDefinition("boost")->name, "My Boost");
    EXPECT_TRUE(fs::exists(UserFolder() / "boost.json"));
    ASSERT_NE(Find(replies, "compositeLibrary"), nullptr);
    EXPECT_EQ((*Find(replies, "compositeLibrary"))["userIds"], json::array({"boost"})) << "cut is the factory's";

    // A factory definition without a user file leaves the library, never its folder.
    replies = Request({{"type", "deleteCompositeDefinition"}, {"id", "cut"}});
    // The pair belongs together: the second line proves that a catalogue was sent, without which
    // the first would pass for the wrong reason.
    EXPECT_FALSE(CatalogueLists(replies, "composite:cut"));
    EXPECT_TRUE(CatalogueLists(replies, "composite:boost"));
    EXPECT_EQ(LibraryIds(), Strings{"boost"});
    EXPECT_EQ(ReadText(FactoryFolder() / "cut.json"), factoryCut);

    // The restart reads both folders again. The delete of "cut" was only held in memory, so it
    // returns, while the user's boost.json replaces the factory entry of that id.
    Start();
    EXPECT_EQ(LibraryIds(), (Strings{"boost", "cut"})) << "the factory definition is back after a restart";
    EXPECT_EQ(c->Composites().FindDefinition("boost")->name, "My Boost") << "and the user's file wins again";
    EXPECT_EQ(InnerGain("boost", "g"), 3.0);
    EXPECT_TRUE(EffectRegistry::Instance().IsRegistered("composite:boost"));
}

TEST_F(CompositeDefinitionRequests, EveryChangeTellsOtherInstances) {
    Start();
    // Declared before the second controller, so it is destroyed after it.
    FakePluginHost otherHost;
    otherHost.resourceRoot = host.resourceRoot;
    auto other = MakeController(otherHost);
    other->HandleUIMessage(R"({"type":"uiReady"})");
    otherHost.TakeSent();
    Request({{"type", "saveCompositeDefinition"}, {"definition", Definition("shared", "Shared", {GainNode("g", 1.0)})}});
    // Drops whatever the save already pushed to the other instance, so the ids collected below can
    // only come from the answer to its own request.
    otherHost.TakeSent();
    other->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    Strings ids;
    for (const std::string& text : otherHost.TakeSent()) {
        if (TypeOf(text) != "compositeLibrary") continue;
        const json library = json::parse(text);
        // Ids pile up over all library replies, so a library sent twice would give "shared" twice
        // and fail the comparison.
        for (const json& d : library["definitions"]) ids.push_back(d["id"]);
    }
    EXPECT_EQ(ids, Strings{"shared"}) << "the other instance reloaded the composites";
}

// ---------------------------------------------------------------------------------------
// Resources used inside composites

TEST_F(CompositeDefinitionRequests, AModelUsedOnlyInsideACompositeIsInUse) {
    Start();
    // The model is put in the library through the page's own request, and its id is taken from the
    // reply, since the later requests have to name it.
    std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"},
                                         {"fileName", "inner.nam"}, {"data", Base64Encode(AsBytes(OneTapModelText(0.5f)))}});
    ASSERT_NE(Find(replies, "resourceImported"), nullptr) << json(replies).dump();
    const std::string id = (*Find(replies, "resourceImported"))["id"];
    const json ampNode = {{"id", "amp"}, {"type", kAmpType}, {"params", json::object()},
                          {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", id}}})}};
    Request({{"type", "saveCompositeDefinition"}, {"definition", Definition("ampbox", "Amp Box", {ampNode})}});
    // The three requests are built once and sent at each stage, so only the state of the library
    // and of edit mode differs between the answers.
    const json usage = {{"type", "queryResourceUsage"}, {"resourceType", "nam"}, {"resourceId", id}};
    const json remove = {{"type", "deleteLibraryResource"}, {"resourceType", "nam"}, {"resourceId", id}};
    const json cleanup = {{"type", "cleanupResourceLibrary"},
                          {"resources", json::array({{{"type", "nam"}, {"id", id}}})}, {"scope", "nam"}};

    replies = Request(usage);
    ASSERT_NE(Find(replies, "resourceUsageInfo"), nullptr);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["inUse"], true);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["usageKind"], "composite");
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["detail"], "Used by composite: Amp Box");
    replies = Request(remove);
    ASSERT_NE(Find(replies, "resourceDeleteFailed"), nullptr) << json(replies).dump();
    EXPECT_EQ((*Find(replies, "resourceDeleteFailed"))["message"], "Resource is in use");
    replies = Request(cleanup);
    ASSERT_NE(Find(replies, "resourceCleanupResult"), nullptr);
    // The cleanup names the model outright and still has to pass over it, counting it as used.
    EXPECT_EQ((*Find(replies, "resourceCleanupResult"))["skippedUsed"], 1);

    // Deleted from the library while open in edit mode: the edited copy still uses it.
    Request({{"type", "enterCompositeEditMode"}, {"compositeId", "ampbox"}});
    Request({{"type", "deleteCompositeDefinition"}, {"id", "ampbox"}});
    replies = Request(usage);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["detail"], "Used by composite: Amp Box");
    replies = Request(remove);
    EXPECT_NE(Find(replies, "resourceDeleteFailed"), nullptr);

    // Leaving without saving drops the edited copy, the last thing that used the model. The same
    // usage query now answers false, and the same delete goes through.
    Request({{"type", "exitCompositeEditMode"}, {"save", false}});
    replies = Request(usage);
    EXPECT_EQ((*Find(replies, "resourceUsageInfo"))["inUse"], false);
    replies = Request(remove);
    EXPECT_NE(Find(replies, "resourceRemoved"), nullptr) << json(replies).dump();
}

// A parameter the definition exposes, as the page picks it: a control of the composite type
// in the catalogue, kept in the file, and moved on the composite node it sets the inner node
// within the exposed range.
TEST_F(CompositeDefinitionRequests, AnExposedParameterOnTheNodeMovesTheInnerNode) {
    Start();
    // A failed ASSERT returns from the test body, but the destructor still runs, while the
    // fixture's controller is alive. "level" is not among the types that SetUp takes out, so it
    // has to be removed here or later tests would find it registered.
    struct Unregister {
        PluginController& c;
        ~Unregister() { c.Composites().RemoveDefinition("level"); }
    } unregister{*c};
    LoadChain("Plain", {});
    const double unity = Gain();
    ASSERT_GT(unity, 0.01);
    json definition = Definition("level", "Level Box", {GainNode("g", 1.0)});
    // "paramId" is the key the composite node shows to the outside; "nodeId" and "nodeParamKey"
    // say which inner value it drives. The range of 0 to 1 is what the moves below run against.
    definition["exposedParams"] = json::array({{{"paramId", "g_gain"}, {"displayName", "Level"}, {"nodeId", "g"},
                                                {"nodeParamKey", "gain"}, {"minValue", 0.0}, {"maxValue", 1.0},
                                                {"defaultValue", 1.0}, {"unit", "x"}, {"curve", "linear"}}});
    std::vector<json> replies = Request({{"type", "saveCompositeDefinition"}, {"definition", definition}});
    ASSERT_NE(Find(replies, "compositeDefinitionAdded"), nullptr) << json(replies).dump();
    const json* catalog = Find(replies, "effectCatalog");
    ASSERT_NE(catalog, nullptr);
    // Stays null when the type is not listed, so the check for an object after the loop fails
    // clearly.
    json entry;
    for (const json& e : (*catalog)["catalog"])
        if (e.value("type", "") == "composite:level") entry = e;
    ASSERT_TRUE(entry.is_object());
    // Compared as a whole: the catalogue gives the control's key, name, range, default and unit,
    // but not the inner node it drives or its curve.
    EXPECT_EQ(entry["parameters"], json::parse(R"([{"key":"g_gain","name":"Level","min":0.0,"max":1.0,
        "default":1.0,"unit":"x"}])"));
    std::ifstream file(UserFolder() / "level.json");
    const json stored = json::parse(file);
    ASSERT_EQ(stored["exposedParams"].size(), 1u);
    EXPECT_EQ(stored["exposedParams"][0]["nodeParamKey"], "gain");
    EXPECT_EQ(stored["exposedParams"][0]["displayName"], "Level");

    Send({{"type", "addSignalPathNode"}, {"effectType", "composite:level"}, {"insertAfter", "__input__"}});
    c->RunMixerHousekeeping();
    host.TakeSent();
    // The request that adds the node does not name it, so its id is looked up in the working copy
    // by type before the parameter can be moved.
    std::string nodeId;
    ASSERT_TRUE(c->WorkingCopy().has_value());
    for (const GraphNode& n : c->WorkingCopy()->graph.nodes)
        if (n.type == "composite:level") nodeId = n.id;
    ASSERT_FALSE(nodeId.empty()) << "the composite node is in the preset";
    EXPECT_NEAR(Gain() / unity, 1.0, 0.01);
    // Values inside the range arrive as sent; 3.0 is held at the maximum of 1.0 and -1.0 at the
    // minimum of 0.0. The last move to 0.25 shows that the node plays again after having been
    // silent.
    struct Move {
        double sent, heard;
    } moves[] = {{0.5, 0.5}, {3.0, 1.0}, {-1.0, 0.0}, {0.25, 0.25}};
    for (const Move& move : moves) {
        SCOPED_TRACE(move.sent);
        Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", nodeId}, {"paramKey", "g_gain"}, {"value", move.sent}});
        c->RunMixerHousekeeping();
        EXPECT_NEAR(Gain() / unity, move.heard, 0.01);
    }
}

// ---------------------------------------------------------------------------------------
// The catalogue shows a composite type's resource slots, taken from its definition.

TEST_F(CompositeDefinitionRequests, CatalogueEntriesOfCompositeTypesCarryTheDefinitionsResourceSlots) {
    Start();
    // The registry outlives the controller: take the types out again, also when a check fails.
    struct Unregister {
        PluginController& c;
        ~Unregister() {
            for (const char* id : {"cabbox", "bare"}) c.Composites().RemoveDefinition(id);
            // The ghost type has no definition in the library, so it is taken from the registry
            // directly.
            EffectRegistry::Instance().Unregister("composite:ghost");
        }
    } unregister{*c};
    json slotted = Definition("cabbox", "Cab Box", {GainNode("g", 1.0)});
    // The first slot sets every optional member. The second leaves them out, to show what the
    // catalogue fills in: index 0, browsing allowed, and no parameter members at all.
    slotted["exposedResources"] = json::parse(R"([
        {"resourceId":"ir","displayName":"Cabinet","nodeId":"g","resourceType":"ir","resourceIndex":1,
         "allowBrowseFile":false,"parameterId":"mix","parameterValue":0.5},
        {"resourceId":"model","displayName":"Amp","nodeId":"g","resourceType":"nam"}])");
    ASSERT_NE(Find(Request({{"type", "saveCompositeDefinition"}, {"definition", slotted}}), "compositeDefinitionAdded"),
              nullptr);
    ASSERT_NE(Find(Request({{"type", "saveCompositeDefinition"},
                            {"definition", Definition("bare", "Bare", {GainNode("g", 1.0)})}}),
                   "compositeDefinitionAdded"),
              nullptr);
    // A composite type whose definition the library does not hold.
    EffectTypeDescriptor ghost;
    ghost.uuid = "composite:ghost";
    ghost.name = "Ghost";
    // The factory makes no processor, which is enough here because the type is only looked up in
    // the catalogue and never put in a graph.
    EffectRegistry::Instance().Register(ghost.uuid, ghost, [] { return std::unique_ptr<EffectProcessor>(); });

    const std::vector<json> replies = Request({{"type", "getEffectCatalog"}});
    const json* catalog = Find(replies, "effectCatalog");
    ASSERT_NE(catalog, nullptr);
    std::map<std::string, json> byType;
    for (const json& entry : (*catalog)["catalog"]) byType[entry["type"]] = entry;
    // Counted before it is read, since operator[] on a map adds an empty entry for a missing key.
    ASSERT_EQ(byType.count("composite:cabbox"), 1u);
    EXPECT_EQ(byType["composite:cabbox"]["exposedResources"], json::parse(R"([
        {"allowBrowseFile":false,"displayName":"Cabinet","nodeId":"g","parameterId":"mix","parameterValue":0.5,
         "resourceId":"ir","resourceIndex":1,"resourceType":"ir"},
        {"allowBrowseFile":true,"displayName":"Amp","nodeId":"g","resourceId":"model","resourceIndex":0,
         "resourceType":"nam"}])"));
    EXPECT_EQ(byType["composite:bare"]["exposedResources"], json::array()) << "a definition without slots lists none";
    ASSERT_EQ(byType.count("composite:ghost"), 1u);
    // With no definition to take slots from, the member is absent. That differs from "bare", whose
    // definition is known and has none, and which therefore shows an empty array.
    EXPECT_FALSE(byType["composite:ghost"].contains("exposedResources"));
    ASSERT_EQ(byType.count(kMixerGainType), 1u);
    EXPECT_FALSE(byType[kMixerGainType].contains("exposedResources")) << "other types without slots have no member";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
