// Custom effect entries made from a node, through the page's road: a started controller
// plays a preset with a "wasm_host" node and gets "saveCurrentCustomEffect" or
// "importGeneratedCustomEffect". Checked where the results live: the messages the page
// gets (the full state, then "customEffectSaved", or the error), the library and its store
// items, the resource library and its files, the edited node, and what the engine plays.
// The modules are the text-form fixtures of tests/controller/wasm: "Fixture Gain" and
// "Fixture Level" both scale the signal by their "gain" parameter.

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/customeffects/CustomEffectLibrary.h"
#include "controller/graph/CustomEffectNodes.h"
#include "controller/resources/ResourceLibraryService.h"
#include "storage/FileUtilities.h"
#include "storage/JsonStore.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// Nodes are built here with the type "wasm_host", while a saved entry's baseEffectType is checked
// against this id. The two spellings are not interchangeable in the assertions.
const std::string kCustom = "b96693c3-b1f4-44f8-99b4-016620f89d95";
// Errors() joins an error's message and detail with ": ", so both prefixes end in that separator.
// Message "Custom Effect save failed" with detail "Missing node id" compares as "Custom Effect
// save failed: Missing node id".
constexpr const char* kSaveFailed = "Custom Effect save failed: ";
constexpr const char* kImportFailed = "Generated Custom Effect import failed: ";

fs::path Module(const char* stem) { return fs::path(TONEWELL_TEST_WASM_DIR) / (std::string(stem) + ".wasm"); }
// An import carries the module's bytes inside its JSON message, so the fixture file is read whole
// and encoded. A save needs no such thing, since it takes the module from the node's slot.
std::string ModuleBase64(const char* stem) { return Base64Encode(ReadFileToString(Module(stem))); }

// Chains the nodes in series between input and output. Nodes a and b give the edges __input__ to
// a, a to b and b to __output__. An empty list leaves the single edge __input__ to __output__,
// which the sound tests use as their dry reference.
json WithNodes(const std::vector<json>& inner) {
    json nodes = json::array({NodeJson("__input__", "input")});
    json edges = json::array();
    std::string previous = "__input__";
    for (const json& node : inner) {
        nodes.push_back(node);
        edges.push_back(EdgeJson(previous, node["id"]));
        // Moved on after the edge is made; done earlier, the edge would join the node to itself.
        previous = node["id"];
    }
    nodes.push_back(NodeJson("__output__", "output"));
    edges.push_back(EdgeJson(previous, "__output__"));
    return {{"nodes", nodes}, {"edges", edges}};
}

// A custom effect node whose module slot is the given resource object (none when null).
json CustomNode(const std::string& id, const json& slot, json extra = json::object()) {
    json node = {{"id", id}, {"type", "wasm_host"}};
    if (!slot.is_null()) node["resources"] = json::array({slot});
    // The merge is shallow: a member of extra replaces the whole member of the same name. An extra
    // holding "resources" would therefore discard the slot set just above.
    node.update(extra);
    return node;
}
// Type and id are filled in and the rest stays at its default. Tests compare a node's slot with
// this as a whole, so a file path left behind in the slot makes the comparison fail.
ResourceRef LibrarySlot(const std::string& id) {
    ResourceRef r;
    r.resourceType = "wasm";
    r.resourceId = id;
    return r;
}

// A slot with a path but no resourceId, so a save has to find or make a library record for the
// file.
json FileSlot(const fs::path& file) { return {{"resourceType", "wasm"}, {"filePath", file.string()}}; }

// Used with regex_match, which must cover the whole string: "2020-01-02 03:04:05" passes, while
// fractions of a second or a zone suffix fail. It checks the digits' layout, not that the date
// exists.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");

// Fixture for both requests. Save and Import build a message, Request sends it, and SavedReply or
// Errors judges the answer. The accessors below read the library, the store, the edited graph and
// the engine's graph separately, so a change that reached one of them but not another shows up.
class CustomEffectSaves : public GraphEditFixture {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        // The starting state for the tests. The refusal cases and the unreadable cache test set
        // the switch again themselves, before they load their preset.
        SetCustomEffects(true);
    }

    // Sends the request; what the page got, parsed, in order.
    std::vector<json> Request(const json& message) {
        // Throws away what Load or an earlier request left in the queue. Without this, SavedReply
        // could take an old state for the one that belongs to this request, and checks of the
        // exact message list would fail.
        host.TakeSent();
        Send(message);
        std::vector<json> out;
        for (const std::string& text : host.TakeSent()) out.push_back(json::parse(text));
        return out;
    }

    // The defaults are an empty entry and no change to the node, so a test spells out just the
    // members it is about.
    static json Save(const std::string& nodeId, json entry = json::object(), bool apply = false) {
        return {{"type", "saveCurrentCustomEffect"}, {"nodeId", nodeId}, {"applyToNode", apply}, {"entry", entry}};
    }
    // The module has no default because the request is built around it. "sessionId" is a member of
    // the message itself, not of the entry, so the test that needs it adds it to the result.
    static json Import(const std::string& nodeId, json entry, json module, bool apply = false) {
        return {{"type", "importGeneratedCustomEffect"}, {"nodeId", nodeId}, {"applyToNode", apply},
                {"entry", entry}, {"module", module}};
    }
    // The extra members go over a complete, valid module. LevelModule({{"fileName", 7}}) keeps the
    // good data and spoils the file name alone, so the outcome can be put down to that one member.
    static json LevelModule(json extra = json::object()) {
        json module = {{"data", ModuleBase64("level_module")}, {"fileName", "level.wasm"}};
        module.update(extra);
        return module;
    }

    // The "customEffectSaved" reply, checked to come after a full state that already lists
    // the entry.
    static json SavedReply(const std::vector<json>& sent) {
        // Index of the latest full state seen so far; -1 means none has come yet. For the messages
        // [state, customEffectSaved] it is 0 when the reply is met at index 1.
        int state = -1;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            const std::string type = sent[i].value("type", "");
            if (type == "state") state = static_cast<int>(i);
            // An error is reported but the search goes on, so a reply that follows it is still
            // examined.
            if (type == "error") ADD_FAILURE() << "error: " << sent[i].dump();
            if (type != "customEffectSaved") continue;
            EXPECT_GE(state, 0) << "the reply comes after the full state";
            // Without a state there is no library to look in, and -1 must not be turned into an
            // index below.
            if (state < 0) return json::object();
            const json& library = sent[static_cast<std::size_t>(state)]["customEffectLibrary"];
            bool listed = false;
            for (const json& e : library) listed = listed || e.value("id", "") == sent[i].value("id", "");
            EXPECT_TRUE(listed) << "the state before the reply lists the entry: " << library.dump();
            // With two messages the reply sits at index 1, and 1 + 1 equals the size. A message
            // sent after the reply breaks this.
            EXPECT_EQ(i + 1, sent.size()) << "the reply is the last message";
            return sent[i];
        }
        // Reached when no reply was found, for example after a refusal; an error message seen on
        // the way has already been reported in the loop.
        ADD_FAILURE() << "no customEffectSaved";
        return json::object();
    }

    static Strings Errors(const std::vector<json>& sent) {
        Strings out;
        for (const json& m : sent)
            if (m.value("type", "") == "error") out.push_back(m.value("message", "") + ": " + m.value("detail", ""));
        return out;
    }
    // A message without a type gives an empty string instead of being skipped, so comparing the
    // result with an exact list still notices it.
    static Strings Types(const std::vector<json>& sent) {
        Strings out;
        for (const json& m : sent) out.push_back(m.value("type", ""));
        return out;
    }

    // A missing entry is reported and a default one returned, so the caller's next checks fail as
    // ordinary expectations and no null pointer is followed. The reference is to what Find points
    // at: take a copy if the value must outlast a change of the library.
    const CustomEffectEntry& Entry(const std::string& id) {
        static const CustomEffectEntry none;
        const CustomEffectEntry* e = controller->CustomEffects().Find(id);
        if (e == nullptr) ADD_FAILURE() << "the library holds no entry " << id;
        return e != nullptr ? *e : none;
    }
    // Keeps the library's own order, which is how tests tell an entry replaced in place from one
    // removed and added at the end.
    Strings EntryIds() {
        Strings ids;
        for (const CustomEffectEntry& e : controller->CustomEffects().Entries()) ids.push_back(e.id);
        return ids;
    }
    // Read from the store and not from the library in memory. A refusal has to leave both without
    // an entry, so the refusal test asks both.
    Strings StoredEntryIds() { return controller->GetJsonStore().ListIds(kCustomEffectStoreType); }

    std::vector<ResourceRecord> WasmRecords() { return controller->GetResourceLibrary().ListByType("wasm"); }
    // Returns a copy, and a default record after reporting the failure when the id is unknown.
    ResourceRecord Record(const std::string& id) {
        std::optional<ResourceRecord> r = controller->GetResourceLibrary().Find("wasm", id);
        if (!r) ADD_FAILURE() << "no wasm resource " << id;
        return r.value_or(ResourceRecord{});
    }
    // The record as the store holds it (what a restart reads).
    json StoredRecord(const std::string& id) {
        // Records are stored under the type "resource" with the resource type in front of the id,
        // as in "wasm:" + id. A missing record gives an empty object, so the caller's lookups fall
        // to their defaults.
        return controller->GetJsonStore().GetJson("resource", "wasm:" + id).value_or(json::object());
    }

    // Looks in the graph being edited, which is the composite's inner graph while a composite is
    // edited. The result is a reference into that graph, so a test comparing before and after must
    // copy the node first.
    const GraphNode& Node(const std::string& id) {
        static const GraphNode none;
        const GraphNode* n = EditedNode(id);
        if (n == nullptr) ADD_FAILURE() << "no node " << id << " in the edited graph";
        return n != nullptr ? *n : none;
    }
    // Looks in the graph the engine was built from. It is kept apart from Node because an edit
    // that changed the preset without rebuilding the engine would pass Node's checks and fail
    // here.
    const GraphNode& EngineNode(const std::string& id) {
        static const GraphNode none;
        // With no engine graph the search is skipped and control falls to the failure below, as it
        // does for an unknown id.
        if (const SignalGraph* graph = EngineGraph())
            for (const GraphNode& node : graph->nodes)
                if (node.id == id) return node;
        ADD_FAILURE() << "the engine runs no node " << id;
        return none;
    }

    double SettledRms() {
        // The first 0.3 s are played and discarded so that the change made before the call has
        // settled; the 0.1 s after it are measured. The result is used as a ratio to another run:
        // half the amplitude is Db(0.5), about -6.02 dB, checked to within 0.05 dB.
        Play(kRate * 0.3 / kBlock, 0.5f);
        return Rms(Play(kRate * 0.1 / kBlock, 0.5f));
    }
};

// ---------------------------------------------------------------------------------------
// Refusals: each leaves the library, the resource library and the node as they were.

struct RefusalCase {
    const char* name;
    // Picks both the request that is sent and the prefix expected before the error text.
    bool import;
    bool customEffectsOn;
    json node;    // the preset's one node
    json request; // members over the request's defaults (node "fx", an empty entry, a module)
    const char* error;
};

// GoogleTest prints a parameter through this operator, so a failing case is reported by its name
// and not as a dump of its bytes. The other case types below have one for the same reason.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class CustomEffectRefusals : public CustomEffectSaves, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CustomEffectRefusals, AnswerTheirErrorAndChangeNothing) {
    const RefusalCase& c = GetParam();
    // Set before the preset is loaded, replacing the state SetUp left, so the node is loaded and
    // the request answered under the same setting.
    SetCustomEffects(c.customEffectsOn);
    Load(WithNodes({c.node}));
    // A copy on purpose: a reference would follow the node's changes and the final comparison
    // would compare the node with itself.
    const GraphNode before = Node(c.node["id"]);
    const std::size_t resources = controller->GetResourceLibrary().Size();
    // The request starts out valid, so a refusal comes from what the case changes. The merge
    // replaces whole members: a case's module of {"fileName": "a.wasm"} drops the level module's
    // data, which is how "Generated module data is missing" is reached.
    json request = c.import ? Import("fx", json::object(), LevelModule()) : Save("fx");
    // A case written with {} holds a null value, and update() throws on null; such a case sends
    // the defaults unchanged and relies on its node to cause the refusal.
    if (c.request.is_object()) request.update(c.request);

    const std::vector<json> sent = Request(request);
    EXPECT_EQ(Errors(sent), Strings{std::string(c.import ? kImportFailed : kSaveFailed) + c.error});
    EXPECT_EQ(Types(sent), Strings{"error"}) << "no state, no reply";
    EXPECT_EQ(EntryIds(), Strings{});
    EXPECT_EQ(StoredEntryIds(), Strings{});
    // For a refused import this shows that the module was not stored before the check that failed.
    EXPECT_EQ(controller->GetResourceLibrary().Size(), resources);
    EXPECT_EQ(Node(c.node["id"]), before);
}

const json kGainFile = FileSlot(Module("gain_module"));

// The expected texts fix the order of the checks. SaveWithoutNodeId also sends a bad entry, yet
// must answer "Missing node id"; SaveEntryNotAnObject uses a node without a module, yet must
// answer about the entry. An import asks about the setting before it looks at the node id. The
// name function needs unique names of letters and digits, since GoogleTest builds the test names
// from them.
INSTANTIATE_TEST_SUITE_P(
    Requests, CustomEffectRefusals,
    ::testing::Values(
        // Each case that can also break a later check does, so the order shows.
        RefusalCase{"SaveWithoutNodeId", false, true, CustomNode("fx", kGainFile), {{"nodeId", ""}, {"entry", "x"}},
                    "Missing node id"},
        RefusalCase{"SaveUnknownNode", false, true, CustomNode("fx", kGainFile), {{"nodeId", "nope"}},
                    "Selected node was not found"},
        RefusalCase{"SaveOtherEffect", false, true, NodeJson("fx", kGainTypeKey), {{"entry", "x"}},
                    "Selected node is not a Custom Effect"},
        RefusalCase{"SaveEntryNotAnObject", false, true, CustomNode("fx", nullptr), {{"entry", json::array()}},
                    "Missing entry payload"},
        RefusalCase{"SaveImpulseSlot", false, true, CustomNode("fx", {{"resourceType", "ir"}, {"filePath", "x.wav"}}),
                    {}, "The selected node is missing a WASM module resource"},
        RefusalCase{"SaveEmbeddedOnly", false, true, CustomNode("fx", {{"resourceType", "wasm"}, {"embeddedId", "e1"}}),
                    {}, "Embedded module resources are not supported by this save flow yet"},
        RefusalCase{"SaveNoModule", false, true, CustomNode("fx", nullptr), {},
                    "Select a WASM module before saving this Custom Effect"},
        RefusalCase{"SaveMissingFile", false, true, CustomNode("fx", FileSlot("/no/such/module.wasm")), {},
                    "Selected file does not exist"},
        RefusalCase{"ImportTurnedOffBeforeAnyCheck", true, false, CustomNode("fx", kGainFile), {{"nodeId", "nope"}},
                    "Custom Effects are turned off in Settings"},
        RefusalCase{"ImportWithoutNodeId", true, true, CustomNode("fx", kGainFile), {{"nodeId", ""}},
                    "Missing node id"},
        RefusalCase{"ImportUnknownNode", true, true, CustomNode("fx", kGainFile), {{"nodeId", "nope"}},
                    "Selected node was not found"},
        RefusalCase{"ImportOtherEffect", true, true, NodeJson("fx", kGainTypeKey), {{"module", "x"}},
                    "Selected node is not a Custom Effect"},
        RefusalCase{"ImportEntryString", true, true, CustomNode("fx", kGainFile), {{"entry", "x"}},
                    "Missing entry or module payload"},
        RefusalCase{"ImportModuleArray", true, true, CustomNode("fx", kGainFile), {{"module", json::array()}},
                    "Missing entry or module payload"},
        RefusalCase{"ImportWithoutData", true, true, CustomNode("fx", kGainFile), {{"module", {{"fileName", "a.wasm"}}}},
                    "Generated module data is missing"},
        RefusalCase{"ImportNotBase64", true, true, CustomNode("fx", kGainFile), {{"module", {{"data", "%%%"}}}},
                    "Invalid file data"},
        RefusalCase{"ImportNotWebAssembly", true, true, CustomNode("fx", kGainFile),
                    {{"module", {{"data", Base64Encode(ByteBuffer{'h', 'e', 'l', 'l', 'o'})}}}},
                    "The data is not a WebAssembly module"}),
    [](const auto& info) { return std::string(info.param.name); });

// Members of the wrong JSON type drop the whole message before anything is stored.
TEST_F(CustomEffectSaves, WrongMemberTypesDropTheRequest) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    // The wrong members are, in turn, a number as node id, a string as applyToNode, a number as
    // file name and a string as manifest. An "entry" or "module" of the wrong type is treated
    // differently: the refusal cases above get an error message for it, while these requests get
    // no answer at all.
    for (const json& request : {json{{"type", "saveCurrentCustomEffect"}, {"nodeId", 5}},
                                json{{"type", "saveCurrentCustomEffect"}, {"nodeId", "fx"}, {"applyToNode", "yes"}},
                                Import("fx", json::object(), LevelModule({{"fileName", 7}})),
                                Import("fx", json::object(), LevelModule({{"manifest", "text"}}))}) {
        // Cleared in each round so that the count of one below belongs to this request; request
        // types repeat in the list and their lines would add up.
        ClearSessionLog();
        EXPECT_EQ(Types(Request(request)), Strings{}) << request.dump();
        EXPECT_EQ(LogLinesContaining("Dropped UI message type=" + request["type"].get<std::string>()).size(), 1u)
            << request.dump();
    }
    EXPECT_EQ(EntryIds(), Strings{});
    // Both imports carry valid module data, so an empty list shows that the data was not stored
    // before the bad member was noticed.
    EXPECT_TRUE(WasmRecords().empty());
}

// ---------------------------------------------------------------------------------------
// Saving a node's module

TEST_F(CustomEffectSaves, ANodeNamingAFileGetsANewLocalResourceAndAnEntryFromItsModule) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    const GraphNode before = Node("fx");
    const std::vector<json> sent = Request(Save("fx"));
    const json reply = SavedReply(sent);
    // The id is made from the name, with the space turned into an underscore: "Fixture Gain"
    // becomes "Fixture_Gain". The node id and the apply flag come back as they were sent.
    EXPECT_EQ(reply, (json{{"type", "customEffectSaved"}, {"id", "Fixture_Gain"}, {"name", "Fixture Gain"},
                           {"applyToNode", false}, {"nodeId", "fx"}}));

    const std::vector<ResourceRecord> records = WasmRecords();
    ASSERT_EQ(records.size(), 1u);
    const ResourceRecord& module = records[0];
    EXPECT_EQ(module.name, "gain_module") << "the file's name without extension";
    EXPECT_EQ(module.category, "Local");
    EXPECT_EQ(module.metadata.at("provider"), "local");
    // The record points at the file where it already lies; saving a node's file does not copy it
    // into the library's folder.
    EXPECT_EQ(module.filePath, Module("gain_module"));

    const CustomEffectEntry& e = Entry("Fixture_Gain");
    EXPECT_EQ(e.name, "Fixture Gain") << "the descriptor's name";
    EXPECT_EQ(e.category, "dynamics");
    EXPECT_EQ(e.description, "");
    EXPECT_EQ(e.baseEffectType, kCustom);
    EXPECT_EQ(e.moduleResourceType, "wasm");
    EXPECT_EQ(e.moduleResourceId, module.id);
    // A save without an origin gives "imported"; an import without one gives "generated", as the
    // origin cases further down show.
    EXPECT_EQ(e.origin, "imported");
    // The node was loaded without parameters, so these are the values its module declares as
    // defaults.
    EXPECT_EQ(e.defaultParams, (std::map<std::string, double>{{"gain", 1.0}, {"tone", 0.25}}));
    EXPECT_EQ(e.descriptorSummary, (json{{"category", "dynamics"}, {"displayName", "Fixture Gain"},
                                         {"parameterCount", 2}, {"resourceCount", 0}}));
    EXPECT_TRUE(std::regex_match(e.createdAt, kTimestamp)) << e.createdAt;
    // A new entry gets one time for both. They part when the entry is saved again, as the linked
    // node test shows.
    EXPECT_EQ(e.updatedAt, e.createdAt);
    // The store holds what the page is sent.
    EXPECT_EQ(controller->GetJsonStore().GetJson(kCustomEffectStoreType, "Fixture_Gain"),
              std::optional<json>(CustomEffectEntryToJson(e)));
    // Not applied: the node is exactly as it was.
    EXPECT_EQ(Node("fx"), before);
}

// The first node names a record the library holds. The second names an id it does not hold but
// also a file, and the file is then what gets saved.
TEST_F(CustomEffectSaves, ANodeNamingALibraryResourceUsesItAndANodeWithAMissingIdSavesItsFile) {
    const fs::path copy = Root() / "Copied Gain.wasm";
    // The copy gives the second node a file the library does not know yet. Its stem, "Copied
    // Gain", differs from the name the page sends, so the record's name below can be traced to the
    // page.
    fs::copy_file(Module("gain_module"), copy);
    // Goes to the resource service directly, so the library holds exactly one wasm record before
    // the first save.
    const ResourceOutcome added = controller->Resources().SaveLocalResource(
        {{"resourceType", "wasm"}, {"filePath", Module("level_module").string()}, {"name", "Level"}});
    ASSERT_TRUE(added.record);
    Load(WithNodes({CustomNode("lib", {{"resourceType", "wasm"}, {"resourceId", added.record->id}}),
                    CustomNode("gone", {{"resourceType", "wasm"}, {"resourceId", "gone"}, {"filePath", copy.string()}})}));

    SavedReply(Request(Save("lib", {{"name", "From Library"}})));
    EXPECT_EQ(WasmRecords().size(), 1u) << "no new resource";
    EXPECT_EQ(Entry("From_Library").moduleResourceId, added.record->id);

    SavedReply(Request(Save("gone", {{"name", "Saved File"}})));
    ASSERT_EQ(WasmRecords().size(), 2u);
    const std::string made = Entry("Saved_File").moduleResourceId;
    EXPECT_NE(made, added.record->id);
    EXPECT_EQ(Record(made).name, "Saved File") << "named by the page";
    EXPECT_EQ(Record(made).filePath, copy);
}

// A taken id gets "-2", then "-3". The 2 that ends the name "My Fuzz 2" belongs to the base and is
// not counted up: the second id is "My_Fuzz_2-2", not "My_Fuzz_3".
TEST_F(CustomEffectSaves, UnlinkedSavesOfOneNameTakeTheNextFreeSuffix) {
    Load(WithNodes({CustomNode("a", kGainFile), CustomNode("b", kGainFile)}));
    Strings ids;
    // Node a is saved twice. As nothing is applied, it gets no link to its first entry, so its
    // second save makes a third entry where a linked node would replace the one it has.
    for (const char* node : {"a", "b", "a"}) ids.push_back(SavedReply(Request(Save(node, {{"name", "My Fuzz 2"}})))["id"]);
    EXPECT_EQ(ids, (Strings{"My_Fuzz_2", "My_Fuzz_2-2", "My_Fuzz_2-3"}));
    EXPECT_EQ(EntryIds(), ids);
    EXPECT_EQ(Node("a").config.count(kCustomEffectIdConfigKey), 0u);
    EXPECT_EQ(WasmRecords().size(), 1u) << "the same file is the same resource";
}

TEST_F(CustomEffectSaves, ThePagesMembersWinAndTheOthersAreNeverRead) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    // The members up to "tags" are the page's to set. From "baseEffectType" on, the values differ
    // from what the node and its module give, so one that was taken over would fail a check below:
    // gain 2 against the node's 1, for example.
    const json entry = {{"id", "mine"}, {"name", "Mine"}, {"category", "  drive  "}, {"description", "Loud"},
                        {"origin", "generated"}, {"thumbnailDataUrl", "data:image/png;base64,AAAA"},
                        {"latestRevisionId", "r7"}, {"tags", json::array({"a", 1, "b"})},
                        {"baseEffectType", "gain"}, {"moduleResourceId", "other"}, {"defaultParams", {{"gain", 2}}},
                        {"createdAt", "1999-01-01 00:00:00"}, {"descriptorSummary", {{"x", 1}}}};
    SavedReply(Request(Save("fx", entry)));
    const CustomEffectEntry& e = Entry("mine");
    EXPECT_EQ(e.name, "Mine");
    EXPECT_EQ(e.category, "drive") << "normalised by the library";
    EXPECT_EQ(e.description, "Loud");
    EXPECT_EQ(e.origin, "generated");
    EXPECT_EQ(e.thumbnailDataUrl, "data:image/png;base64,AAAA");
    EXPECT_EQ(e.latestRevisionId, "r7");
    // The number between the two strings is dropped; the request itself is not refused for it.
    EXPECT_EQ(e.tags, (Strings{"a", "b"}));
    EXPECT_EQ(e.baseEffectType, kCustom);
    EXPECT_EQ(e.moduleResourceId, WasmRecords().at(0).id);
    EXPECT_EQ(e.defaultParams.at("gain"), 1.0) << "the node's parameters, not the page's";
    EXPECT_NE(e.createdAt, "1999-01-01 00:00:00");
    EXPECT_EQ(e.descriptorSummary.value("displayName", ""), "Fixture Gain");
}

TEST_F(CustomEffectSaves, AppliedToTheNodeTheNodeRunsTheEntrysModuleWithItsOwnParameters) {
    Load(WithNodes({}));
    // Measured with nothing between input and output, as the level that both later measurements
    // are divided by.
    const double dry = SettledRms();
    Load(WithNodes({CustomNode("fx", kGainFile, {{"params", {{"gain", 0.5}}}})}));
    ASSERT_NEAR(Db(SettledRms() / dry), Db(0.5), 0.05);

    // The category "eq" differs from the module's own "dynamics", so the check on the node below
    // shows that it took the entry's value.
    const json reply = SavedReply(Request(Save("fx", {{"name", "Half"}, {"category", "eq"}}, true)));
    EXPECT_EQ(reply["applyToNode"], true);
    const std::string id = reply["id"];
    const CustomEffectEntry& e = Entry(id);
    const GraphNode& node = Node("fx");
    ASSERT_EQ(node.resources.size(), 1u);
    // The whole slot is compared: the file path the node was loaded with has to be gone, not
    // merely joined by the new id.
    EXPECT_EQ(node.resources[0], LibrarySlot(e.moduleResourceId));
    EXPECT_EQ(node.config.at(kCustomEffectIdConfigKey), id);
    EXPECT_EQ(node.label, "Half");
    EXPECT_EQ(node.category, "eq");
    EXPECT_EQ(node.params.at("gain"), 0.5) << "saving never copies the entry's parameters into the node";
    // The engine was rebuilt from the changed node and plays the library's module.
    const GraphNode& running = EngineNode("fx");
    EXPECT_EQ(running.resources.at(0).resourceId, e.moduleResourceId);
    EXPECT_EQ(running.config.at(kCustomEffectIdConfigKey), id);
    // The slot now names the library record instead of the file, but the module and gain 0.5 are
    // the same, so the level must not move.
    EXPECT_NEAR(Db(SettledRms() / dry), Db(0.5), 0.05);
}

// The first save is applied and so writes the link into the node. The last one sends no id and
// finds its entry through that link.
TEST_F(CustomEffectSaves, ALinkedNodeSavedAgainReplacesItsEntryInPlace) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    const std::string id = SavedReply(Request(Save("fx", {{"name", "Linked"}, {"tags", {"t"}}}, true)))["id"];
    // An id given by the page goes before the node's link, so this makes a second entry. With two
    // in the library, the order checked below shows whether the linked one kept its place.
    SavedReply(Request(Save("fx", {{"id", "Other"}, {"name", "Other"}})));
    // An older creation time shows which one is kept.
    CustomEffectEntry old = Entry(id);
    // Times have a resolution of one second, and the saves in this test can fall within the same
    // one. A creation time from years ago tells a kept value from a fresh one without waiting.
    old.createdAt = "2020-01-02 03:04:05";
    old.updatedAt = old.createdAt;
    old.description = "Kept";
    controller->CustomEffects().Upsert(old);

    const json reply = SavedReply(Request(Save("fx", {{"name", "Linked Again"}})));
    EXPECT_EQ(reply["id"], id) << "the id comes from the node's link";
    EXPECT_EQ(EntryIds(), (Strings{id, "Other"})) << "replaced where it was";
    const CustomEffectEntry& e = Entry(id);
    EXPECT_EQ(e.name, "Linked Again");
    EXPECT_EQ(e.createdAt, "2020-01-02 03:04:05");
    EXPECT_NE(e.updatedAt, "2020-01-02 03:04:05");
    EXPECT_TRUE(std::regex_match(e.updatedAt, kTimestamp));
    EXPECT_EQ(e.description, "Kept") << "no page description: the linked one";
    EXPECT_EQ(e.tags, Strings{"t"}) << "no page tags: the linked ones";
}

// The link supplies the id even though no entry answers to it. With nothing to inherit from, the
// name comes from the module's descriptor and the origin is the default for a save.
TEST_F(CustomEffectSaves, ALinkToAMissingEntryStillGivesTheIdButNothingElse) {
    Load(WithNodes({CustomNode("fx", kGainFile, {{"config", {{kCustomEffectIdConfigKey, "gone"}}}})}));
    const json reply = SavedReply(Request(Save("fx")));
    EXPECT_EQ(reply["id"], "gone");
    EXPECT_EQ(Entry("gone").name, "Fixture Gain");
    EXPECT_EQ(Entry("gone").origin, "imported");
}

// The description row is where the two requests differ most.
struct DescriptionCase {
    const char* name;
    bool import;
    // Null and "" have to stay apart: null means that the request has no description member, ""
    // that the page sent an empty one. The expected results differ between the two for a save.
    json page; // the page's description member; null: left out
    const char* expected;
};

std::ostream& operator<<(std::ostream& os, const DescriptionCase& c) { return os << c.name; }

class CustomEffectDescriptions : public CustomEffectSaves, public ::testing::WithParamInterface<DescriptionCase> {};

// A save takes a description that was sent even when it is empty, and turns to the linked entry
// when the member is missing. An import treats an empty description like a missing one and keeps
// the linked text.
TEST_P(CustomEffectDescriptions, FollowThePageTheLinkedEntryThenTheDescriptor) {
    const DescriptionCase& c = GetParam();
    // The node's link makes the request target the entry "linked", put into the library below.
    // That entry's module id "x" has no record behind it; the description is the part of the entry
    // this test reads.
    Load(WithNodes({CustomNode("fx", kGainFile, {{"config", {{kCustomEffectIdConfigKey, "linked"}}}})}));
    CustomEffectEntry linked;
    linked.id = "linked";
    linked.name = "Linked";
    linked.description = "Linked text";
    linked.baseEffectType = kCustom;
    linked.moduleResourceType = "wasm";
    linked.moduleResourceId = "x";
    controller->CustomEffects().Upsert(linked);
    json entry = json::object();
    if (!c.page.is_null()) entry["description"] = c.page;
    SavedReply(Request(c.import ? Import("fx", entry, LevelModule()) : Save("fx", entry)));
    EXPECT_EQ(Entry("linked").description, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CustomEffectDescriptions,
    ::testing::Values(DescriptionCase{"SaveEmptyWins", false, "", ""},
                      DescriptionCase{"SaveLeftOutTakesLinked", false, nullptr, "Linked text"},
                      DescriptionCase{"SaveGiven", false, "Page text", "Page text"},
                      DescriptionCase{"ImportEmptyTakesLinked", true, "", "Linked text"},
                      DescriptionCase{"ImportGiven", true, "Page text", "Page text"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CustomEffectSaves, ACacheThatCannotBeReadIsLoggedAndTheEntryIsMadeWithoutIt) {
    // With custom effects off the refresh leaves the node's cache as it is: the request
    // (allowed while off) reads it itself.
    SetCustomEffects(false);
    // The cache "{}" is valid JSON but an object where an array is needed, which is the reason the
    // logged line gives. The label is set because it is where the entry's name comes from when
    // there is no descriptor.
    Load(WithNodes({CustomNode("fx", kGainFile, {{"label", "Node Label"}, {"config", {{"wasmGuestDescriptor", "{}"}}}})}));
    // The filter below would also count earlier lines with the same text, and the expected list
    // holds exactly one line.
    ClearSessionLog();
    SavedReply(Request(Save("fx")));
    EXPECT_EQ(LogLinesContaining("WASM descriptor cache parse failed while saving"),
              Strings{"WASM descriptor cache parse failed while saving current Custom Effect fx: "
                      "WASM descriptor config must be a JSON array of { key, value } entries."});
    const CustomEffectEntry& e = Entry("Node_Label");
    EXPECT_EQ(e.name, "Node Label") << "no descriptor: the node's label";
    EXPECT_EQ(e.descriptorSummary, json::object());
}

// While a composite is edited, the node "fx" is looked up in the composite's inner graph. The save
// must change that node, tell the page through "compositeEditState" and leave the preset's own
// graph alone.
TEST_F(CustomEffectSaves, InCompositeEditModeTheCompositesNodeIsChangedAndItsStateSent) {
    Load(WithNodes({}));
    CompositeEffectDefinition definition;
    definition.id = "comp";
    definition.name = "Comp";
    GraphNode inner;
    inner.id = "fx";
    inner.type = "wasm_host";
    ResourceRef slot;
    slot.resourceType = "wasm";
    slot.filePath = Module("gain_module");
    inner.resources = {slot};
    definition.innerGraph.nodes = {inner};
    controller->BeginCompositeEdit(definition);
    // The working copy may be absent, so the pointer is tested here and again before the last
    // check. The graph is copied on the next line because a pointer alone would show the later
    // state on both sides.
    const SignalGraph* preset = controller->WorkingCopy() ? &controller->WorkingCopy()->graph : nullptr;
    const SignalGraph presetBefore = preset != nullptr ? *preset : SignalGraph{};

    const std::vector<json> sent = Request(Save("fx", {{"name", "Inner"}}, true));
    SavedReply(sent);
    const Strings types = Types(sent);
    const auto edit = std::find(types.begin(), types.end(), "compositeEditState");
    // If there were no "state", find would give the end and the comparison would still hold;
    // SavedReply has already made sure that a state came before the reply.
    EXPECT_TRUE(edit != types.end() && edit < std::find(types.begin(), types.end(), "state"))
        << "the composite's state, then the full state";
    const GraphNode& node = Node("fx");
    EXPECT_EQ(node.config.at(kCustomEffectIdConfigKey), "Inner");
    EXPECT_EQ(node.resources.at(0).resourceId, Entry("Inner").moduleResourceId);
    if (preset != nullptr) {
        EXPECT_EQ(controller->WorkingCopy()->graph, presetBefore) << "the preset is not touched";
    }
}

// ---------------------------------------------------------------------------------------
// Importing a generated module

TEST_F(CustomEffectSaves, AnImportStoresTheModuleWithItsMetadataAndTextsAndMakesTheEntry) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    // Used in two places: it stays inside the manifest, and it is also expected on its own in
    // validation-report.json.
    const json validation = {{"passed", true}, {"checks", json::array({"load", "process"})}};
    const json manifest = {{"generator", "page"}, {"validation", validation}};
    json request = Import("fx", {{"name", "Gen Level"}, {"latestRevisionId", "rev-1"}},
                          LevelModule({{"metadata", {{"model", "m1"}}},
                                       {"subfolder", "gen"},
                                       {"descriptorText", "effect.name=Gen\n"},
                                       {"specText", "Scale by gain."},
                                       {"manifest", manifest}}));
    // The session id sits beside "entry" and "module" in the message and ends up in the record's
    // metadata. The revision id takes another way there, from the entry's latestRevisionId.
    request["sessionId"] = "s-9";
    const json reply = SavedReply(Request(request));
    EXPECT_EQ(reply["name"], "Gen Level");

    const CustomEffectEntry& e = Entry(reply["id"]);
    const ResourceRecord module = Record(e.moduleResourceId);
    EXPECT_EQ(module.name, "Gen Level") << "no module name: the entry's";
    EXPECT_EQ(module.category, "Custom Effects");
    // The page's subfolder is placed under "local" in the library's content folder, and the texts
    // are written next to the module.
    const fs::path folder = controller->Resources().ContentFolder() / "local" / "gen";
    EXPECT_EQ(module.filePath, folder / "level.wasm");
    EXPECT_EQ(ReadFileToString(module.filePath), ReadFileToString(Module("level_module")));
    EXPECT_EQ(ReadText(folder / "descriptor.txt"), "effect.name=Gen\n");
    EXPECT_EQ(ReadText(folder / "spec.txt"), "Scale by gain.");
    // The text is compared exactly, so the JSON must be written with an indent of two and without
    // a newline at the end.
    EXPECT_EQ(ReadText(folder / "manifest.json"), manifest.dump(2));
    EXPECT_EQ(ReadText(folder / "validation-report.json"), validation.dump(2));
    // The map is compared as a whole, so an extra key fails as surely as a missing one. The page's
    // own "model" has to stand beside the keys the import adds.
    const std::map<std::string, std::string> expected = {
        {"customEffectDescriptorPath", PathToGenericUtf8(folder / "descriptor.txt")},
        {"customEffectManifestPath", PathToGenericUtf8(folder / "manifest.json")},
        {"customEffectOrigin", "generated"},
        {"customEffectRevisionId", "rev-1"},
        {"customEffectSessionId", "s-9"},
        {"customEffectSpecPath", PathToGenericUtf8(folder / "spec.txt")},
        {"customEffectValidationPath", PathToGenericUtf8(folder / "validation-report.json")},
        {"model", "m1"},
        {"provider", "local"},
        {"sourceFileName", "level.wasm"}};
    EXPECT_EQ(module.metadata, expected);
    // The store has the record with its paths, as a restart would read it.
    EXPECT_EQ(StoredRecord(module.id).value("metadata", json::object()).value("customEffectSpecPath", ""),
              PathToGenericUtf8(folder / "spec.txt"));

    EXPECT_EQ(e.name, "Gen Level");
    EXPECT_EQ(e.category, "eq") << "the module's descriptor";
    EXPECT_EQ(e.origin, "generated");
    EXPECT_EQ(e.latestRevisionId, "rev-1");
    EXPECT_EQ(e.descriptorSummary, (json{{"category", "eq"}, {"displayName", "Fixture Level"},
                                         {"parameterCount", 2}, {"resourceCount", 0}}));
    // The node's own values where the new module lists the same ids; its defaults elsewhere.
    EXPECT_EQ(e.defaultParams, (std::map<std::string, double>{{"gain", 1.0}, {"level", 0.5}}));
    EXPECT_EQ(Node("fx").resources.at(0).filePath, Module("gain_module")) << "not applied";
}

// One row: what is sent over the level module, which text files must then exist, and how the
// import must end. A failing row can still list files, written before the step that failed.
struct ArtifactCase {
    const char* name;
    bool blockDescriptor; // a folder stands where descriptor.txt would go
    json module;          // over the level module
    Strings written;  // artifact files in the module's folder
    const char* error; // empty: the entry is made
};

std::ostream& operator<<(std::ostream& os, const ArtifactCase& c) { return os << c.name; }

class CustomEffectArtifacts : public CustomEffectSaves, public ::testing::WithParamInterface<ArtifactCase> {};

TEST_P(CustomEffectArtifacts, AreWrittenWhenTheyHoldSomethingAndAFailedOneStopsTheImport) {
    const ArtifactCase& c = GetParam();
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    // Worked out before the import because a case may need to block a path in it; the name "art"
    // has to match the subfolder sent below.
    const fs::path folder = controller->Resources().ContentFolder() / "local" / "art";
    // A folder where the descriptor text would go makes its write fail.
    if (c.blockDescriptor) fs::create_directories(folder / "descriptor.txt" / "x");
    json module = LevelModule({{"subfolder", "art"}});
    module.update(c.module);
    const std::vector<json> sent = Request(Import("fx", {{"name", "Art"}}, module));

    ASSERT_EQ(WasmRecords().size(), 1u) << "the module is stored either way";
    const ResourceRecord record = WasmRecords()[0];
    // This matters most where the file name is "manifest.json": writing the manifest there would
    // replace the module's bytes with JSON text.
    EXPECT_EQ(ReadFileToString(record.filePath), ReadFileToString(Module("level_module"))) << "the module is intact";
    // Collects the text files that were really written. A blocked descriptor.txt is a folder and
    // so not a regular file, and a module that is itself called manifest.json is left out by
    // comparing paths.
    Strings files;
    for (const char* name : {"descriptor.txt", "spec.txt", "manifest.json", "validation-report.json"})
        if (fs::is_regular_file(folder / name) && folder / name != record.filePath) files.push_back(name);
    EXPECT_EQ(files, c.written);
    // Picks the metadata keys that end in "Path": "customEffectSpecPath" counts, "sourceFileName"
    // does not. The length test comes first because size() - 4 would wrap around for shorter keys.
    Strings pathKeys;
    for (const auto& [key, value] : record.metadata)
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "Path") == 0) pathKeys.push_back(key);
    if (std::string(c.error).empty()) {
        SavedReply(sent);
        EXPECT_EQ(EntryIds(), Strings{"Art"});
        // One path key for each file written; a key for a text that was empty or left out would
        // make the counts differ.
        EXPECT_EQ(pathKeys.size(), c.written.size());
    } else {
        EXPECT_EQ(Errors(sent), Strings{std::string(kImportFailed) + c.error});
        EXPECT_EQ(EntryIds(), Strings{});
        EXPECT_EQ(pathKeys, Strings{}) << "the record keeps no path keys";
    }
}

// The two failing rows show the order of writing. With the descriptor blocked, the spec is not
// written either, so the descriptor comes first; with the manifest refused, spec.txt is already
// there. That file stays on disk although the record names no paths.
INSTANTIATE_TEST_SUITE_P(
    Texts, CustomEffectArtifacts,
    ::testing::Values(
        ArtifactCase{"NothingToWrite", false, {{"descriptorText", ""}, {"specText", ""}, {"manifest", json::object()}}, {}, ""},
        ArtifactCase{"ValidationNotAnObject", false,
                     {{"manifest", {{"validation", json::array({1})}}}}, {"manifest.json"}, ""},
        ArtifactCase{"ImplementationTextOnly", false, {{"specText", "s"}}, {"spec.txt"}, ""},
        ArtifactCase{"BlockedDescriptor", true, {{"descriptorText", "d"}, {"specText", "s"}}, {},
                     "Failed to write generated descriptor artifact"},
        // A module named like its own text would be overwritten by it.
        ArtifactCase{"ModuleNamedLikeItsText", false, {{"fileName", "manifest.json"}, {"specText", "s"}, {"manifest", {{"a", 1}}}},
                     {"spec.txt"}, "Failed to write generated manifest artifact"}),
    [](const auto& info) { return std::string(info.param.name); });

// The resource road cleans the page's names: nothing lands outside the library's folder.
TEST_F(CustomEffectSaves, HostileFileAndFolderNamesStayInsideTheLibrary) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    const fs::path content = controller->Resources().ContentFolder();
    // Climbs eight levels up. The subfolder below also goes on with an absolute path and mixes
    // both kinds of slash, so cleaning that handles one separator alone would not be enough.
    const std::string up = "../../../../../../../../";
    SavedReply(Request(Import("fx", {{"name", "Hostile"}},
                              LevelModule({{"fileName", up + "evil.wasm"},
                                           {"subfolder", up + (Root() / "escaped").string() + "/..\\.."},
                                           {"specText", "s"}}))));
    const ResourceRecord record = WasmRecords().at(0);
    EXPECT_TRUE(IsPathInsideFolder(record.filePath, content / "local")) << record.filePath;
    // Of the file name sent, the last part alone is kept: "../../evil.wasm" and the like end as
    // "evil.wasm".
    EXPECT_EQ(record.filePath.filename(), "evil.wasm");
    EXPECT_TRUE(IsPathInsideFolder(PathFromUtf8(record.metadata.at("customEffectSpecPath")), content / "local"));
    // The checks above cover the recorded paths. These two look at the disk itself, for a folder
    // or file made at the place the names pointed to.
    EXPECT_FALSE(fs::exists(Root() / "escaped"));
    EXPECT_FALSE(fs::exists(Root() / "evil.wasm"));
}

struct OriginCase {
    const char* name;
    // Null leaves the member out of the request. An empty string is sent as it is and has a row of
    // its own, because the record and the entry treat it differently.
    json page; // the entry's origin member; null: left out
    const char* metadata;
    const char* entry;
};

std::ostream& operator<<(std::ostream& os, const OriginCase& c) { return os << c.name; }

class CustomEffectOrigins : public CustomEffectSaves, public ::testing::WithParamInterface<OriginCase> {};

// For an empty origin the record keeps "" while the entry falls back to "generated"; a missing
// origin gives "generated" in both places.
TEST_P(CustomEffectOrigins, ReachTheRecordAsSentAndTheEntryWhenNotEmpty) {
    const OriginCase& c = GetParam();
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    json entry = {{"name", "O"}};
    if (!c.page.is_null()) entry["origin"] = c.page;
    // The module has a name and a category of its own here, and these go to the record. The entry
    // is called "O", so the record's "Stored" cannot have come from it.
    SavedReply(Request(Import("fx", entry, LevelModule({{"name", "Stored"}, {"category", "Gen"}}))));
    const ResourceRecord record = WasmRecords().at(0);
    EXPECT_EQ(record.metadata.at("customEffectOrigin"), c.metadata);
    EXPECT_EQ(record.name, "Stored");
    EXPECT_EQ(record.category, "Gen");
    // Neither id was sent, and the keys must then be missing altogether, not present with an empty
    // value.
    EXPECT_EQ(record.metadata.count("customEffectSessionId"), 0u);
    EXPECT_EQ(record.metadata.count("customEffectRevisionId"), 0u);
    EXPECT_EQ(Entry("O").origin, c.entry);
}

INSTANTIATE_TEST_SUITE_P(Rows, CustomEffectOrigins,
                         ::testing::Values(OriginCase{"LeftOut", nullptr, "generated", "generated"},
                                           OriginCase{"Empty", "", "", "generated"},
                                           OriginCase{"Given", "assistant", "assistant", "assistant"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The record and the entry fall back separately: the record to a fixed text, the entry to the name
// in the module's descriptor, which also gives its id.
TEST_F(CustomEffectSaves, AModuleWithoutNameOrEntryNameIsStoredAsGeneratedCustomEffect) {
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    SavedReply(Request(Import("fx", json::object(), LevelModule())));
    EXPECT_EQ(WasmRecords().at(0).name, "Generated Custom Effect");
    EXPECT_EQ(EntryIds(), Strings{"Fixture_Level"}) << "named by the module's descriptor";
}

TEST_F(CustomEffectSaves, AnImportAppliedToTheNodeRunsTheNewModuleWithThePagesParameters) {
    Load(WithNodes({}));
    const double dry = SettledRms();
    Load(WithNodes({CustomNode("fx", kGainFile)}));
    // The node first runs the gain module at its default of 1, so it plays at the dry level; the
    // drop measured later is the import's doing.
    ASSERT_NEAR(Db(SettledRms() / dry), 0.0, 0.05);

    // The page sends a number and a boolean as parameters. The boolean is left out of the entry
    // and the import goes on with gain 0.25.
    const json reply = SavedReply(Request(Import("fx", {{"name", "Quarter"}, {"defaultParams", {{"gain", 0.25}, {"on", true}}}},
                                                 LevelModule(), true)));
    const CustomEffectEntry& e = Entry(reply["id"]);
    EXPECT_EQ(e.defaultParams, (std::map<std::string, double>{{"gain", 0.25}})) << "only the page's numbers";
    const GraphNode& node = Node("fx");
    EXPECT_EQ(node.resources.at(0), LibrarySlot(e.moduleResourceId));
    EXPECT_EQ(node.label, "Quarter");
    EXPECT_EQ(node.category, "eq");
    // Replaced as a whole; the refresh then adds the new module's other parameter.
    EXPECT_EQ(node.params, (std::map<std::string, double>{{"gain", 0.25}, {"level", 0.5}}));
    const GraphNode& running = EngineNode("fx");
    EXPECT_EQ(running.resources.at(0).resourceId, e.moduleResourceId);
    EXPECT_EQ(running.params.at("gain"), 0.25);
    // The level module at gain 0.25 plays a quarter of the dry amplitude, Db(0.25) or about -12.04
    // dB. This holds only if the engine was rebuilt with both the new module and the page's value.
    EXPECT_NEAR(Db(SettledRms() / dry), Db(0.25), 0.05);

    // Imported again for the linked node without an id: the same entry, in place.
    const json again = SavedReply(Request(Import("fx", {{"name", "Quarter 2"}}, LevelModule({{"fileName", "l2.wasm"}}))));
    // The applied import linked the node to its entry, so this second one, sent without an id,
    // finds the same entry. Its id stays as it was although the name changes to "Quarter 2".
    EXPECT_EQ(again["id"], reply["id"]);
    EXPECT_EQ(EntryIds(), Strings{reply["id"]});
    EXPECT_EQ(Entry(reply["id"]).name, "Quarter 2");
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
