// "updateNodeResource" and "browseNodeResource" through HandleUIMessage: the slot rules,
// the host's chooser and the library behind it, what the engine plays afterwards (blocks
// under the allocation guard) and what the saved state keeps.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/graph/NodeResourceRequests.h"
#include "tests/controller/ResourceLoadSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests load a small chain, send one JSON request and look at the outcome from two sides: the
// resource list stored on the node, read through Node(), and the sound, measured as a gain ratio
// or an impulse answer. Browsing takes two steps: the request only opens the fake host's chooser,
// and the replies appear once host.Answer() or host.Cancel() is called, so that order matters. The
// parameterised suites derive from this fixture and hold their cases as JSON text, which is
// compared with the node's list or parameters after the request. Node() returns a pointer into the
// loaded preset, so fetch it again after a request or a load.
class NodeResourceRequests : public ResourceLoadFixture {};

// The node starts on a model file and is switched to a library id. The same gain ratio is then
// measured twice, once live and once after the saved text has been applied following a second
// Start().
TEST_F(NodeResourceRequests, ALibraryModelPickedForANodeIsHeardAndKeptInTheSavedState) {
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    const fs::path unity = WriteOneTapModel(Root() / "models", "unity", 1.0f);
    Send({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"filePath", unity.string()}});
    // The id is read back from the library's first "nam" record because the update request names
    // the model by id, not by path.
    const std::string id = Library()["resourceLibrary"]["nam"][0]["id"];
    LoadChain("amp", {AmpNode("amp", quarter.string())});
    const double before = Gain();
    // This gain is the divisor of both ratios below, so a silent chain has to stop the test here
    // rather than give a meaningless quotient.
    ASSERT_GT(before, 0.01);

    // Without a resourceIndex, an id goes into the first slot. That slot held a file path, which
    // has to be emptied so that the slot names one source only.
    Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceType", "nam"}, {"resourceId", id}});
    ASSERT_EQ(Node("amp")->resources.size(), 1u);
    EXPECT_EQ(Node("amp")->resources[0].resourceId, id);
    EXPECT_TRUE(Node("amp")->resources[0].filePath.empty());
    // The one-tap models scale the signal by 0.25 and 1.0, so the switch must raise the gain by
    // 1.0 / 0.25 = 4.
    EXPECT_NEAR(Gain() / before, 4.0, 0.02);

    const std::string saved = c->BuildHostStateJson(false);
    Start();
    c->ApplyHostStateJson(saved);
    c->RunMixerHousekeeping();
    ASSERT_NE(Node("amp"), nullptr);
    EXPECT_EQ(Node("amp")->resources.at(0).resourceId, id);
    EXPECT_NEAR(Gain() / before, 4.0, 0.02) << "the restored preset plays the library model";
}

struct SlotCase {
    const char* name;
    const char* resources;  // the node's list before
    const char* request;    // members besides type and node id
    const char* expected;   // the list after, as the preset stores it
};

// GoogleTest prints a parameter through this operator. Without it a failing case would be shown as
// raw bytes instead of by its name.
std::ostream& operator<<(std::ostream& os, const SlotCase& s) { return os << s.name; }

// WithParamInterface adds only the parameter access. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's own.
class NodeResourceSlots : public NodeResourceRequests, public ::testing::WithParamInterface<SlotCase> {};

// Empty members are left out, so a slot that was only added as padding comes out as {}. The
// parameter value is tested for presence, not for zero, so a stored 0 would still be written.
// Paths use generic_string() to keep forward slashes on any platform.
json ResourcesJson(const GraphNode& node) {
    json out = json::array();
    for (const ResourceRef& r : node.resources) {
        json j = json::object();
        if (!r.resourceType.empty()) j["resourceType"] = r.resourceType;
        if (!r.resourceId.empty()) j["resourceId"] = r.resourceId;
        if (!r.filePath.empty()) j["filePath"] = r.filePath.generic_string();
        if (!r.parameterId.empty()) j["parameterId"] = r.parameterId;
        if (r.parameterValue) j["parameterValue"] = *r.parameterValue;
        // Subscripting creates "parameters" with the first entry, so a slot with an empty map has
        // no such key and matches expectations that leave it out.
        for (const auto& [k, v] : r.parameters) j["parameters"][k] = v;
        out.push_back(j);
    }
    return out;
}

// The whole list is compared, not just the addressed slot, so a request that disturbs a
// neighbouring slot or adds a stray member fails as well.
TEST_P(NodeResourceSlots, FollowTheSlotRules) {
    const SlotCase& p = GetParam();
    json node = {{"id", "cab"}, {"type", kCabType}, {"params", json::object()}, {"resources", json::parse(p.resources)}};
    LoadChain("slots", {node});
    json request = json::parse(p.request);
    request["type"] = "updateNodeResource";
    // Only a missing node id is filled in. The case with an empty id must reach the controller
    // with that empty string intact.
    if (!request.contains("nodeId")) request["nodeId"] = "cab";
    Send(request);
    ASSERT_NE(Node("cab"), nullptr);
    EXPECT_EQ(ResourcesJson(*Node("cab")), json::parse(p.expected));
}

// With a resourceIndex the request rewrites that slot: index 2 on an empty list adds two {} slots
// and then the resource, three in all. Without one, a file replaces the whole list while an id
// replaces just the first entry. A wrong kind of resourceType, filePath or parameterValue counts
// as absent; in that case no id or file remains, so the slot is cleared to its type as with a type
// alone. A resourceId of the wrong kind, an empty node id or a far index leaves the list as it
// was.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeResourceSlots,
    ::testing::Values(
        SlotCase{"IndexPastTheEndGrowsTheList", "[]", R"({"resourceIndex":2,"resourceType":"ir","resourceId":"x"})",
                 R"([{},{},{"resourceType":"ir","resourceId":"x"}])"},
        SlotCase{"ATypeAloneClearsTheSlot",
                 R"([{"resourceType":"ir","resourceId":"x","parameterId":"mix","parameterValue":0.5}])",
                 R"({"resourceIndex":0,"resourceType":"ir"})", R"([{"resourceType":"ir","parameterId":"mix"}])"},
        SlotCase{"AFileWinsOverAnId", R"([{"resourceType":"ir","resourceId":"x"}])",
                 R"({"resourceIndex":0,"resourceId":"y","filePath":"/irs/a.wav"})",
                 R"([{"resourceType":"ir","filePath":"/irs/a.wav"}])"},
        SlotCase{"AFileReplacesTheWholeList",
                 R"([{"resourceType":"ir","resourceId":"x"},{"resourceType":"ir","resourceId":"y"}])",
                 R"({"resourceType":"ir","filePath":"/irs/a.wav"})", R"([{"resourceType":"ir","filePath":"/irs/a.wav"}])"},
        SlotCase{"AnIdReplacesOnlyTheFirst",
                 R"([{"resourceType":"ir","resourceId":"x"},{"resourceType":"ir","resourceId":"y"}])",
                 R"({"resourceType":"ir","resourceId":"z"})",
                 R"([{"resourceType":"ir","resourceId":"z"},{"resourceType":"ir","resourceId":"y"}])"},
        SlotCase{"AParameterGoesIntoTheParameters", "[]",
                 R"({"resourceIndex":0,"resourceType":"ir","resourceId":"x","parameterId":"mix","parameterValue":0.25})",
                 R"([{"resourceType":"ir","resourceId":"x","parameterId":"mix","parameterValue":0.25,"parameters":{"mix":0.25}}])"},
        SlotCase{"MembersOfTheWrongKindAreIgnored", R"([{"resourceType":"ir","resourceId":"x"}])",
                 R"({"resourceIndex":0,"resourceType":7,"filePath":{"a":1},"parameterValue":"1"})",
                 R"([{"resourceType":"ir"}])"},
        SlotCase{"AFarIndexChangesNothing", R"([{"resourceType":"ir","resourceId":"x"}])",
                 R"({"resourceIndex":100000,"resourceType":"ir","resourceId":"y"})", R"([{"resourceType":"ir","resourceId":"x"}])"},
        SlotCase{"AnEmptyNodeIdChangesNothing", R"([{"resourceType":"ir","resourceId":"x"}])",
                 R"({"nodeId":"","resourceType":"ir","resourceId":"y"})", R"([{"resourceType":"ir","resourceId":"x"}])"},
        SlotCase{"AnIdOfTheWrongKindDropsTheRequest", R"([{"resourceType":"ir","resourceId":"x"}])",
                 R"({"resourceType":"ir","resourceId":5})", R"([{"resourceType":"ir","resourceId":"x"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

// The slot table shows that a far index changes nothing; this shows that the page also gets
// exactly one error for it. Index 2 is accepted there and 64 is refused here, so the limit lies
// somewhere between them.
TEST_F(NodeResourceRequests, AFarIndexIsReported) {
    LoadChain("slots", {CabNode("cab", Root() / "none.wav")});
    const std::vector<json> errors = OfType(
        Request({{"type", "updateNodeResource"}, {"nodeId", "cab"}, {"resourceIndex", 64}, {"resourceId", "y"}}), "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Resource update failed");
}

// Pairs the resourceType text of a request with the kind of chooser the host must be asked to
// open.
struct BrowseKind {
    const char* resourceType;
    BrowseFileType kind;
};

class NodeResourceBrowseKinds : public NodeResourceRequests, public ::testing::WithParamInterface<BrowseKind> {};

// The replies are checked as empty while the chooser is open, which proves that the cancel message
// comes from the host's answer and not from the request itself.
TEST_P(NodeResourceBrowseKinds, OpenTheChooserOfTheirKindAndACancelIsReported) {
    LoadChain("cab", {CabNode("cab", Root() / "none.wav")});
    Send({{"type", "browseNodeResource"}, {"nodeId", "cab"}, {"resourceType", GetParam().resourceType}});
    ASSERT_EQ(host.opened.size(), 1u);
    EXPECT_EQ(host.opened[0].kind, GetParam().kind);
    EXPECT_EQ(host.opened[0].title, "Select Resource");
    EXPECT_TRUE(Replies().empty());
    host.Cancel();
    // Comparing the full vector demands one message with exactly these members, so a request
    // without a slot index or exposed id must not get those keys back.
    EXPECT_EQ(Replies(), std::vector<json>({{{"type", "nodeResourceBrowseCancelled"},
                                             {"nodeId", "cab"},
                                             {"resourceType", GetParam().resourceType}}}));
}

// "wasm" stands for a type without a file filter of its own and falls back to any file. The type
// text also serves as the test name, so a new entry must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, NodeResourceBrowseKinds,
                         ::testing::Values(BrowseKind{"nam", BrowseFileType::NamModel},
                                           BrowseKind{"ir", BrowseFileType::ImpulseResponse},
                                           BrowseKind{"plugin", BrowseFileType::Plugin},
                                           BrowseKind{"wasm", BrowseFileType::AnyFile}),
                         [](const auto& info) { return std::string(info.param.resourceType); });

// The request gives no resourceType, and the reply names "nam", the default for browsing. The test
// loads no chain with a node "n", so the cancel only echoes what the request said.
TEST_F(NodeResourceRequests, ACancelKeepsTheSlotAndExposedIdOfTheRequest) {
    Send({{"type", "browseNodeResource"}, {"nodeId", "n"}, {"resourceIndex", 1}, {"exposedResourceId", "room"}});
    host.Cancel();
    EXPECT_EQ(Replies(), std::vector<json>({{{"type", "nodeResourceBrowseCancelled"},
                                             {"nodeId", "n"},
                                             {"resourceType", "nam"},
                                             {"resourceIndex", 1},
                                             {"exposedResourceId", "room"}}}));
}

// The impulse is first played from a node that names the file directly, which gives the reference.
// The same file then arrives through the chooser and the library and must produce the same
// samples.
TEST_F(NodeResourceRequests, AChosenImpulseJoinsTheLibraryAndPlaysInTheNode) {
    const fs::path wav = Root() / "irs" / "Lead.Room.wav";
    WriteFile(wav, DecayWav(0.05, 0.1));
    LoadChain("reference", {CabNode("cab", wav)});
    const std::vector<float> expected = ImpulseAnswer(8);

    // This path is never written, so the node has no impulse of its own and a later match with the
    // reference can only come from the chosen file.
    LoadChain("cab", {CabNode("cab", Root() / "irs" / "none.wav")});
    Send({{"type", "browseNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"}});
    host.Answer(wav);
    const std::vector<json> imported = OfType(Replies(), "resourceImported");
    ASSERT_EQ(imported.size(), 1u);
    EXPECT_EQ(imported[0]["name"], "Lead.Room") << "the name drops only the last extension";
    const json record = Library()["resourceLibrary"]["ir"][0];
    EXPECT_EQ(record["category"], "cab");
    EXPECT_EQ(record["filePath"], wav.generic_string());
    ASSERT_NE(Node("cab"), nullptr);
    EXPECT_EQ(Node("cab")->resources.at(0).resourceId, record["id"]);

    const std::vector<float> heard = ImpulseAnswer(8);
    ASSERT_EQ(heard.size(), expected.size());
    // Two silent answers would agree sample for sample. Summing the reference's energy and
    // requiring more than 1e-6 rules out that empty match.
    double energy = 0.0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
        energy += double(expected[i]) * expected[i];
        ASSERT_NEAR(heard[i], expected[i], 1e-5) << i;
    }
    EXPECT_GT(energy, 1e-6);
}

// The chosen file's name reaches the page, the library and the node as the same UTF-8
// text, in any script.
TEST_F(NodeResourceRequests, AChosenFileKeepsItsNameInAnyScript) {
    // The file name is a char8_t literal because std::filesystem::path reads char8_t as UTF-8 on
    // every platform, while plain char follows the native narrow encoding. The second name also
    // has an inner dot: "Hall.v2.wav" must keep ".v2".
    struct Case {
        const char8_t* file;
        const char* name;
    } const cases[] = {
        {u8"\u00DCberdrive Room.wav", "\u00DCberdrive Room"},
        {u8"\u65E5\u672C Hall.v2.wav", "\u65E5\u672C Hall.v2"},
    };
    LoadChain("cab", {CabNode("cab", Root() / "irs" / "none.wav")});
    // The second round starts from a node that already holds the first round's import, so it also
    // covers replacing one library resource with another.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const fs::path wav = Root() / "irs" / fs::path(k.file);
        WriteFile(wav, DecayWav(0.05, 0.1));
        Send({{"type", "browseNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"}});
        host.Answer(wav);
        const std::vector<json> imported = OfType(Replies(), "resourceImported");
        ASSERT_EQ(imported.size(), 1u);
        EXPECT_EQ(imported[0]["name"], k.name);
        ASSERT_NE(Node("cab"), nullptr);
        const std::string id = Node("cab")->resources.at(0).resourceId;
        // The named local keeps the JSON alive for the loop below. Ranging over a subscript of a
        // temporary would leave the loop with a dangling reference.
        const json library = Library();
        // This marker tells a record that was not found from one that was found without a name,
        // which would give an empty string.
        std::string listed = "<not listed>";
        for (const json& record : library["resourceLibrary"]["ir"])
            if (record.value("id", "") == id) listed = record.value("name", "");
        EXPECT_EQ(listed, k.name);
    }
}

// The answered file does not exist, so the import fails after the chooser has closed. The node
// must keep its old path, which shows that it is changed only once the library has accepted the
// file.
TEST_F(NodeResourceRequests, AChosenFileTheLibraryRefusesLeavesTheNode) {
    LoadChain("cab", {CabNode("cab", Root() / "irs" / "none.wav")});
    Send({{"type", "browseNodeResource"}, {"nodeId", "cab"}, {"resourceType", "ir"}});
    host.Answer(Root() / "irs" / "gone.wav");
    const std::vector<json> replies = Replies();
    ASSERT_EQ(OfType(replies, "resourceImportFailed").size(), 1u) << json(replies).dump();
    EXPECT_EQ(Node("cab")->resources.at(0).filePath, Root() / "irs" / "none.wav");
}

// Here the save request itself carries a node id, so one message both adds the model to the
// library and assigns it, without a separate updateNodeResource.
TEST_F(NodeResourceRequests, AFileThePageSavesForANodeGoesIntoThatNode) {
    const fs::path quarter = WriteOneTapModel(Root() / "models", "quarter", 0.25f);
    const fs::path unity = WriteOneTapModel(Root() / "models", "unity", 1.0f);
    LoadChain("amp", {AmpNode("amp", quarter.string()), AmpNode("other", quarter.string())});
    const double before = Gain();
    const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"},
                                               {"resourceType", "nam"},
                                               {"filePath", unity.string()},
                                               {"nodeId", "amp"}});
    ASSERT_EQ(OfType(replies, "resourceImported").size(), 1u) << json(replies).dump();
    const std::string id = OfType(replies, "resourceImported")[0]["id"];
    EXPECT_EQ(Node("amp")->resources.at(0).resourceId, id);
    EXPECT_EQ(Node("other")->resources.at(0).filePath, quarter) << "only the named node";
    // The two amps play in series, so the gain goes from 0.25 * 0.25 = 0.0625 to 1.0 * 0.25 =
    // 0.25, a factor of 4. Changing both nodes would have given 16.
    EXPECT_NEAR(Gain() / before, 4.0, 0.02);
}

struct CalibrationCase {
    const char* name;
    const char* params;   // the amp node's before
    const char* expected; // after its model changed
};

std::ostream& operator<<(std::ostream& os, const CalibrationCase& k) { return os << k.name; }

class NodeResourceCalibration : public NodeResourceRequests, public ::testing::WithParamInterface<CalibrationCase> {};

// Giving the node a model adds useCalibration as 1 when it is missing but leaves a stored 0 alone.
// The stored calibration levels and their enable flag are removed, while other parameters such as
// inputGain stay.
TEST_P(NodeResourceCalibration, KeepsOnlyTheStoredSwitchInTheDocument) {
    const fs::path unity = WriteOneTapModel(Root() / "models", "unity", 1.0f);
    json amp = AmpNode("amp", (Root() / "none.nam").string());
    amp["params"] = json::parse(GetParam().params);
    LoadChain("amp", {amp});
    Send({{"type", "updateNodeResource"}, {"nodeId", "amp"}, {"resourceType", "nam"}, {"filePath", unity.string()}});
    // The parameters are rebuilt as JSON so that the comparison covers the full set of keys. The
    // JSON library compares integers and floating-point numbers by value, so 1 in the expected
    // text equals a stored 1.0.
    json params = json::object();
    for (const auto& [k, v] : Node("amp")->params) params[k] = v;
    EXPECT_EQ(params, json::parse(GetParam().expected));
    // The working copy is searched as text, so the key is found at any depth. The search also
    // catches calibrationInputLevelEnabled, which begins with the same letters, but not
    // calibrationOutputLevel; that one is covered by the comparison above.
    EXPECT_EQ(json::parse(c->WorkingCopyJson()).dump().find("calibrationInputLevel"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NodeResourceCalibration,
    ::testing::Values(CalibrationCase{"MissingSwitchTurnsOn", R"({"inputGain":0})", R"({"inputGain":0,"useCalibration":1})"},
                      CalibrationCase{"AnOffSwitchStaysOff",
                                      R"({"useCalibration":0,"calibrationInputLevel":6,"calibrationInputLevelEnabled":1,"calibrationOutputLevel":3})",
                                      R"({"useCalibration":0})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The request names an exposed slot but gives no type or parameter. Those come from the
// composite's definition: "ir", "level" and 0.5, with the value also entered in the slot's
// parameters map.
TEST_F(NodeResourceRequests, AnExposedSlotOfACompositeFillsWhatTheRequestLeavesOut) {
    CompositeEffectDefinition room;
    room.id = "room-box";
    room.name = "Room Box";
    GraphNode inner;
    inner.id = "inner_cab";
    inner.type = kCabType;
    // The node is copied into the graph, so its id and type have to be set before this line.
    room.innerGraph.nodes = {inner};
    CompositeExposedResource exposed;
    // On an exposed slot this is the name that a request's exposedResourceId is matched against,
    // not the id of a library resource.
    exposed.resourceId = "room";
    exposed.nodeId = "inner_cab";
    exposed.resourceType = "ir";
    exposed.parameterId = "level";
    exposed.parameterValue = 0.5;
    room.exposedResources = {exposed};
    // The definition is registered before the chain is loaded because the node's type,
    // "composite:room-box", refers to it by id.
    ASSERT_TRUE(c->Composites().AddOrReplaceDefinition(room));
    LoadChain("composite", {json{{"id", "box"}, {"type", "composite:room-box"}, {"params", json::object()}}});
    ASSERT_NE(Node("box"), nullptr);
    Send({{"type", "updateNodeResource"}, {"nodeId", "box"}, {"resourceIndex", 0}, {"exposedResourceId", "room"},
          {"resourceId", "local:hall:1"}});
    EXPECT_EQ(ResourcesJson(*Node("box")), json::parse(R"([{"resourceType":"ir","resourceId":"local:hall:1",
        "parameterId":"level","parameterValue":0.5,"parameters":{"level":0.5}}])"));
    // An id no exposed slot has leaves the request as it is.
    Send({{"type", "updateNodeResource"}, {"nodeId", "box"}, {"resourceIndex", 1}, {"exposedResourceId", "hall"},
          {"resourceId", "x"}});
    // Index 1 extends the list by one slot holding only the id. No type is filled in, unlike a
    // browse request, which falls back to "nam".
    EXPECT_EQ(ResourcesJson(*Node("box"))[1], json::parse(R"({"resourceId":"x"})"));
}

// The key ignores letter case, treats a backslash like a slash and resolves "." and "..":
// "/irs/a/../Room.wav" and "/IRS/room.wav" meet. Names that differ only in case therefore share a
// key, while "room" and "room2" stay apart.
TEST(ResourcePathKey, TwoSpellingsOfOneFileMeetButOtherFilesDoNot) {
    EXPECT_EQ(ResourcePathKey("D:/IR/Room.WAV"), ResourcePathKey("d:\\ir\\.\\room.wav"));
    EXPECT_EQ(ResourcePathKey("/irs/a/../Room.wav"), ResourcePathKey("/IRS/room.wav"));
    EXPECT_NE(ResourcePathKey("/irs/room.wav"), ResourcePathKey("/irs/room2.wav"));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
