// Effect presets through the page's road: what each request stores and sends back, the
// sound of a node after a preset is applied (heard on a sine under the allocation guard),
// the refusals, and a store that will not take the write.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "controller/PlannedUiMessages.h"
#include "controller/presets/EffectPresetRequests.h"
#include "controller/presets/EffectPresets.h"
#include "tests/controller/GraphEditSupport.h"
#include "tests/controller/ZipFixtures.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

// The page's "effectPresets" messages among what was sent.
std::vector<json> EffectPresetMessages(const std::vector<std::string>& sent) {
    std::vector<json> out;
    for (const std::string& text : sent)
        if (TypeOf(text) == "effectPresets") out.push_back(json::parse(text));
    return out;
}

// A document with its random ids replaced by "id-N" in order of appearance, so a table
// can hold the expected text.
json WithStableIds(json byType) {
    // The counter runs across all types, not per type. nlohmann json iterates object keys in
    // sorted order, so numbering follows the type names first and the list order within a type
    // second.
    int n = 0;
    for (auto& [type, list] : byType.items()) {
        (void)type;
        // byType was taken by value, so rewriting the entries here leaves the caller's document
        // with its real ids.
        for (json& entry : list)
            if (entry.contains("id")) {
                const std::string id = entry["id"].get<std::string>();
                // rfind with position 0 gives 0 exactly when the id starts with the prefix. The id
                // is checked before it is overwritten, so a malformed one fails here even though
                // the compared tables later see just "id-N".
                EXPECT_EQ(id.rfind(kEffectPresetIdPrefix, 0), 0u) << id;
                EXPECT_EQ(id.size(), std::string(kEffectPresetIdPrefix).size() + 36) << id;
                entry["id"] = "id-" + std::to_string(++n);
            }
    }
    return byType;
}

// Requests go in as page messages, and the outcome is read back from four places: the messages
// sent, the stored document, the edited graph and the audio.
class EffectPresetRoad : public GraphEditFixture {
protected:
    // input -> a (gain at dB) -> output, with a text config on a.
    void LoadGain(double db, json config = json::object()) {
        json graph = GainChain({{"a", db}});
        // Index 1 is "a", because the chain starts with its input node.
        graph["nodes"][1]["config"] = std::move(config);
        Load(graph);
    }
    std::vector<std::string> Request(const json& message) {
        Send(message);
        return host.TakeSent();
    }
    json Stored() {
        // A null json means no document was ever written, which the tests tell apart from a
        // document whose lists are empty.
        const auto text = controller->GetJsonStore().Get("document", "effect-presets");
        return text ? json::parse(*text) : json();
    }
    void StoreDocument(const json& document) {
        // A fatal assertion in a helper ends the helper alone; the calling test carries on, with
        // the failure recorded.
        ASSERT_TRUE(controller->GetJsonStore().PutJson("document", "effect-presets", document));
    }
    // The node's gain in dB as heard on the left output over 0.2 s of a 0.5 sine, after
    // the fade settled; the mixer slot's centre pan (-3.01 dB) is taken back out.
    double OutputDb() {
        // The first 0.3 s is played and thrown away, so a fade after an edit does not enter the
        // measurement. The level is then taken against the sine's own RMS, 0.5 / sqrt(2). With a
        // at -6 dB the ratio reads about -9.01 dB, and adding 3.0103 gives back -6.
        Play(kRate * 0.3 / kBlock, 0.5f);
        return Db(Rms(Play(kRate * 0.2 / kBlock, 0.5f)) / (0.5 / std::sqrt(2.0))) + 3.0103;
    }
    // The id the page would send back: the first entry of that type in the last reply.
    std::string FirstId(const std::vector<std::string>& sent, const std::string& type) {
        const auto replies = EffectPresetMessages(sent);
        // The guards matter: back() needs a non-empty list, and operator[] on a const json needs
        // the key to exist. An empty string tells the caller that no such entry was sent.
        if (replies.empty() || !replies.back()["byEffectType"].contains(type)) return {};
        return replies.back()["byEffectType"][type][0]["id"].get<std::string>();
    }
};

// ---------------------------------------------------------------------------------------
// Requests that store and answer

struct StoreCase {
    // Doubles as the suffix of the test's name, so it must be unique in the suite and consist of
    // letters, digits or underscores.
    const char* name;
    std::vector<json> requests; // sent in order after loading a -6 dB gain node "a"
    json lastReply;             // "byEffectType" of the last "effectPresets" (ids made stable); null: none sent
    json stored;                // "byEffectType" of the stored document afterwards (ids made stable); null: none
};

// GoogleTest finds this by argument lookup and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const StoreCase& k, std::ostream* out) { *out << k.name; }

// Adding WithParamInterface to the fixture lets TEST_P use the helpers of EffectPresetRoad as they
// are.
class EffectPresetStore : public EffectPresetRoad, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(EffectPresetStore, StoresAndAnswers) {
    const StoreCase& k = GetParam();
    // The node starts with one lasting config key, "mode", and one transient key, "lastErrorCode".
    // Expected entries saved from the node hold the first and not the second.
    LoadGain(-6.0, {{"mode", "clean"}, {"lastErrorCode", "e1"}});
    std::vector<std::string> sent;
    // Messages of all requests are pooled, so back() below is the latest list sent, even if a
    // later request in the case was answered with none.
    for (const json& r : k.requests) {
        auto more = Request(r);
        sent.insert(sent.end(), more.begin(), more.end());
    }
    const auto replies = EffectPresetMessages(sent);
    // A null expectation means no list may be sent at all, which differs from an empty object. The
    // streamed text is evaluated on failure alone, so back() is not called on an empty vector.
    if (k.lastReply.is_null()) {
        EXPECT_TRUE(replies.empty()) << k.name << ": " << replies.back().dump();
    } else {
        ASSERT_FALSE(replies.empty()) << k.name;
        EXPECT_EQ(WithStableIds(replies.back()["byEffectType"]), k.lastReply) << k.name;
        // This fixture installs no factory archive, so the factory part is present as an empty
        // object rather than left out.
        EXPECT_EQ(replies.back()["factoryByEffectType"], json::object()) << k.name;
    }
    // The store is read separately from the reply, so a list that was sent but not written, or
    // written but not sent, fails the case.
    const json stored = Stored();
    if (k.stored.is_null())
        EXPECT_TRUE(stored.is_null()) << k.name << ": " << stored.dump();
    else
        EXPECT_EQ(WithStableIds(stored["byEffectType"]), k.stored) << k.name;
}

// The message carries no "parameters", so the saved values have to come from node "a" as it stands
// when the request arrives.
json SaveFromA(const char* name, const char* type = "gain") {
    return {{"type", "saveEffectPreset"}, {"effectType", type}, {"name", name}, {"nodeId", "a"}};
}

// The entry is a copy, so the shared kFromA keeps its own id.
json WithId(json entry, const char* id) {
    entry["id"] = id;
    return entry;
}

// Ids are numbered in the order of the type names: the type id "0bcd…" comes before "gain".
const json kFromA = json::parse(
    R"({"config":{"mode":"clean"},"id":"id-1","name":"Low","parameters":{"gainDb":-6.0},"resources":[]})");

// Two nullptr values mean neither a reply nor a stored document. Saving "Low" at -6, moving gainDb
// to -3 and saving "Low" again must leave one entry with -3. A save without a node replaces an
// entry of the same name outright: its config and resources go, and the parameters are those of
// the message, such as gainDb 1. In the last case the "gain" entry is saved first but becomes
// "id-2", because numbering follows the sorted type names.
INSTANTIATE_TEST_SUITE_P(
    Requests, EffectPresetStore,
    ::testing::Values(
        StoreCase{"ListWithNothingStored", {{{"type", "getEffectPresets"}}}, json::object(), nullptr},
        StoreCase{"SaveFromNodeLeavesTransientKeysOut", {SaveFromA("Low")}, {{"gain", {kFromA}}}, {{"gain", {kFromA}}}},
        StoreCase{"SaveTwiceUnderOneNameKeepsOneEntry",
                  {SaveFromA("Low"),
                   {{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "gainDb"}, {"value", -3.0}},
                   SaveFromA("Low")},
                  {{"gain", {json::parse(R"({"config":{"mode":"clean"},"id":"id-1","name":"Low",
                                            "parameters":{"gainDb":-3.0},"resources":[]})")}}},
                  {{"gain", {json::parse(R"({"config":{"mode":"clean"},"id":"id-1","name":"Low",
                                            "parameters":{"gainDb":-3.0},"resources":[]})")}}}},
        StoreCase{"SaveWithoutNodeKeepsOnlyTheNumbersGiven",
                  {{{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Loud"}, {"parameters", {{"gainDb", 6}}}}},
                  {{"gain", {{{"id", "id-1"}, {"name", "Loud"}, {"parameters", {{"gainDb", 6}}}}}}},
                  {{"gain", {{{"id", "id-1"}, {"name", "Loud"}, {"parameters", {{"gainDb", 6}}}}}}}},
        StoreCase{"SaveOverANodeEntryWithoutNodeDropsItsResourcesAndConfig",
                  {SaveFromA("Low"),
                   {{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "Low"}, {"parameters", {{"gainDb", 1}}}}},
                  {{"gain", {{{"id", "id-1"}, {"name", "Low"}, {"parameters", {{"gainDb", 1}}}}}}},
                  {{"gain", {{{"id", "id-1"}, {"name", "Low"}, {"parameters", {{"gainDb", 1}}}}}}}},
        StoreCase{"SaveForAMissingNodeWithoutParametersStoresNothing",
                  {{{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"name", "X"}, {"nodeId", "gone"},
                    {"parameters", "loud"}}},
                  nullptr, nullptr},
        StoreCase{"SaveWithoutNameOrTypeStoresNothing",
                  {{{"type", "saveEffectPreset"}, {"effectType", "gain"}, {"nodeId", "a"}},
                   {{"type", "saveEffectPreset"}, {"name", "X"}, {"nodeId", "a"}}},
                  nullptr, nullptr},
        StoreCase{"TypesAreKeptAsThePageSentThem",
                  {SaveFromA("Low"), SaveFromA("Low", kGainTypeKey)},
                  {{"gain", {WithId(kFromA, "id-2")}}, {kGainTypeKey, {kFromA}}},
                  {{"gain", {WithId(kFromA, "id-2")}}, {kGainTypeKey, {kFromA}}}}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return info.param.name; });

TEST_F(EffectPresetRoad, DeletingTheLastEntryOfATypeRemovesTheType) {
    LoadGain(-6.0);
    const std::string low = FirstId(Request(SaveFromA("Low")), "gain");
    // A second type is stored so the test can show that emptying "gain" leaves the other type in
    // place.
    Request(SaveFromA("High", kGainTypeKey));
    ASSERT_FALSE(low.empty());

    // An unknown id, and then a real id under the wrong type, both change nothing and send
    // nothing, not even an error. The type and the id must match together.
    EXPECT_TRUE(Request({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", "efp-none"}}).empty());
    EXPECT_TRUE(Request({{"type", "deleteEffectPreset"}, {"effectType", "fuzz"}, {"presetId", low}}).empty());
    const auto replies = EffectPresetMessages(Request({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", low}}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0]["byEffectType"].contains("gain"));
    EXPECT_TRUE(replies[0]["byEffectType"].contains(kGainTypeKey));
    // The empty type must be gone from the stored document too, not just from the copy sent to the
    // page.
    EXPECT_FALSE(Stored()["byEffectType"].contains("gain"));
}

// ---------------------------------------------------------------------------------------
// Applying

TEST_F(EffectPresetRoad, ApplyingParametersChangesTheSoundWithoutARebuild) {
    LoadGain(-12.0);
    const std::string quiet = FirstId(Request(SaveFromA("Quiet")), "gain");
    // The node is moved away from the saved -12 dB first. Otherwise applying the preset would
    // change nothing and the sound check would prove nothing.
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "gainDb"}, {"value", 0.0}});
    EXPECT_NEAR(OutputDb(), 0.0, 0.05);
    // The pointer is kept for an identity check: an equal address after applying means the running
    // instance was not replaced.
    const PresetInstance* before = LiveInstance();

    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}, {"presetId", quiet}});
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_NEAR(OutputDb(), -12.0, 0.05);
    EXPECT_EQ(LiveInstance(), before) << "a parameter-only preset reaches the running node directly";
    EXPECT_DOUBLE_EQ(EditedNode("a")->params.at("gainDb"), -12.0);
    controller->OnEditorTick();
    EXPECT_FALSE(host.TakeSent().empty()) << "the page gets the new state on the next tick";
}

TEST_F(EffectPresetRoad, ApplyingNewConfigRebuildsTheNodeAndKeepsItsTransientKeys) {
    LoadGain(0.0, {{"mode", "clean"}, {"lastErrorCode", "e1"}});
    // The entry is written straight to the store because a save request could not produce it: it
    // holds a boolean parameter, a numeric config value and a transient key.
    StoreDocument({{"byEffectType",
                    {{"gain",
                      {{{"id", "efp-1"},
                        {"name", "Dark"},
                        {"parameters", {{"gainDb", -6.0}, {"bypassAll", true}}},
                        {"config", {{"tone", "dark"}, {"lastErrorCode", "stale"}, {"n", 3}}}}}}}}});
    const PresetInstance* before = LiveInstance();
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}, {"presetId", "efp-1"}});
    EXPECT_TRUE(TakeErrors().empty());
    const GraphNode* node = EditedNode("a");
    ASSERT_NE(node, nullptr);
    // The preset's config replaces the node's instead of merging with it, so "mode" disappears.
    // The preset's "stale" error code is dropped in favour of the node's own "e1", and n is
    // dropped because its value 3 is not a string.
    EXPECT_EQ(node->config, (std::map<std::string, std::string>{{"lastErrorCode", "e1"}, {"tone", "dark"}}));
    EXPECT_EQ(node->params.count("bypassAll"), 0u) << "a boolean is no parameter value";
    EXPECT_NEAR(OutputDb(), -6.0, 0.05);
    EXPECT_NE(LiveInstance(), before) << "new config is pushed to the engine as a rebuilt instance";
    // The edited graph and the engine's graph are checked separately, since a config that stayed
    // in the edited graph would pass the checks above without reaching the engine.
    ASSERT_NE(EngineGraph(), nullptr);
    for (const GraphNode& n : EngineGraph()->nodes)
        if (n.id == "a") {
            EXPECT_EQ(n.config.at("tone"), "dark");
        }
}

TEST_F(EffectPresetRoad, AnUnknownPresetIsReportedAndAnotherTypeOnlyLogged) {
    LoadGain(-6.0);
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}, {"presetId", "efp-x"}});
    EXPECT_EQ(TakeErrors(), Strings({"Effect preset not found: No saved preset with id efp-x for this effect"}));

    // This preset exists under its own type, so the lookup succeeds and what stops it is the
    // mismatch with the type of node "a".
    StoreDocument({{"byEffectType", {{"reverb_room", {{{"id", "efp-r"}, {"name", "Hall"}, {"parameters", {{"gainDb", 6}}}}}}}}});
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "reverb_room"}, {"presetId", "efp-r"}});
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_EQ(LogLinesContaining("Effect preset efp-r"),
              Strings({std::string("Effect preset efp-r is for reverb_room, not node a (") + kGainTypeKey + ")"}));
    // The refused preset carries gainDb 6 while the node sits at -6, so a wrongly applied preset
    // would show up as a 12 dB jump both here and in the sound.
    EXPECT_DOUBLE_EQ(EditedNode("a")->params.at("gainDb"), -6.0);
    EXPECT_NEAR(OutputDb(), -6.0, 0.05);

    // A missing node or member is ignored without a word.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "zz"}, {"effectType", "reverb_room"}, {"presetId", "efp-r"}});
    // The message before names a stored preset, so the absent node "zz" is the sole reason to
    // ignore it; this one names a real node but has no presetId.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}});
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(EffectPresetRoad, CalibrationIsNeverSaved) {
    LoadGain(-6.0);
    // The calibration value is set on the node before saving, so the save has something to leave
    // out.
    Request({{"type", "updateSignalPathNodeParam"}, {"nodeId", "a"}, {"paramKey", "calibrationInputLevel"}, {"value", 12.0}});
    Request(SaveFromA("Low"));
    // The whole parameters object is compared, so an extra key of any kind fails the test.
    EXPECT_EQ(Stored()["byEffectType"]["gain"][0]["parameters"], json({{"gainDb", -6.0}}));
}

TEST_F(EffectPresetRoad, AResourceHeldByAnEffectPresetIsInUse) {
    LoadGain(0.0);
    // Checked before the document is stored, to show that the use found later comes from the
    // preset and not from the loaded graph.
    EXPECT_FALSE(controller->FindFirstResourceUse("ir", "i7"));
    StoreDocument({{"byEffectType",
                    {{"cab_ir", {{{"id", "efp-c"}, {"name", "Room"}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "i7"}}}}}}}}}});
    // The entry has neither parameters nor config; its resource reference is enough to count as a
    // use, and the entry's name is what gets reported.
    const auto use = controller->FindFirstResourceUse("ir", "i7");
    ASSERT_TRUE(use);
    EXPECT_EQ(use->usageKind, "effectPreset");
    EXPECT_EQ(use->usageName, "Room");
}

// ---------------------------------------------------------------------------------------
// Factory effect presets, brought by a factory archive

class FactoryEffectPresetRoad : public EffectPresetRoad {
protected:
    // The archive is written and resourceRoot is set before the base SetUp runs, so whatever that
    // starts finds the factory folder already in place.
    void SetUp() override {
        const std::filesystem::path folder = Root() / "resources" / "ui" / "presets" / "factory";
        std::filesystem::create_directories(folder);
        const json document = {
            {"presets", {{{"id", "clean"}, {"name", "Clean"}, {"graph", GainChain({{"g", 0.0}})}}}},
            {"effectPresets",
             {{"gain",
               {{{"id", "warm"}, {"name", "Warm"}, {"parameters", {{"gainDb", -9.0}}}},
                {{"id", "cab"}, {"name", "Needs an IR"}, {"resources", {{{"resourceType", "ir"}, {"resourceId", "r1"}}}}}}}}}};
        // The zip contains presets.json and no audio file, so the entry "cab", which names IR
        // "r1", has nothing to refer to.
        const ByteBuffer bytes = BuildZip({{"presets.json", document.dump()}});
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before the base SetUp. The file name's first part, "Studio", returns as the
        // prefix of the preset ids, as in "Studio__warm".
        std::ofstream(folder / "Studio.quillvane.presets", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        host.resourceRoot = Root() / "resources";
        EffectPresetRoad::SetUp();
    }
};

TEST_F(FactoryEffectPresetRoad, AreListedAppliedAndHiddenWithTheArchives) {
    LoadGain(0.0);
    const auto lists = EffectPresetMessages(Request({{"type", "getEffectPresets"}}));
    ASSERT_EQ(lists.size(), 1u);
    // Factory entries arrive under their own key and stay out of the user's list.
    EXPECT_EQ(lists[0]["byEffectType"], json::object());
    const json factory = lists[0]["factoryByEffectType"];
    ASSERT_TRUE(factory.contains(kGainTypeKey)) << factory.dump();
    ASSERT_EQ(factory[kGainTypeKey].size(), 1u) << "the one naming an IR the archive lacks is refused";
    EXPECT_EQ(factory[kGainTypeKey][0]["id"], "Studio__warm");

    // The request says "gain" while the factory list is keyed by kGainTypeKey, so the lookup has
    // to treat both spellings as the same type.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}, {"presetId", "Studio__warm"}});
    EXPECT_TRUE(TakeErrors().empty());
    EXPECT_NEAR(OutputDb(), -9.0, 0.05);

    Send({{"type", "setSetting"}, {"key", "factoryPresets.archiveLoadingEnabled"}, {"value", false}});
    // Drops whatever the setting change sent, so the next list examined is the answer to the new
    // request.
    host.TakeSent();
    EXPECT_EQ(EffectPresetMessages(Request({{"type", "getEffectPresets"}}))[0]["factoryByEffectType"], json::object());
    // The id that worked above must now fail: turning archives off takes their presets out of the
    // lookup as well as out of the list.
    Send({{"type", "applyEffectPreset"}, {"nodeId", "a"}, {"effectType", "gain"}, {"presetId", "Studio__warm"}});
    EXPECT_EQ(TakeErrors(), Strings({"Effect preset not found: No saved preset with id Studio__warm for this effect"}));
}

// ---------------------------------------------------------------------------------------
// A store that refuses the write

TEST_F(EffectPresetRoad, AStoreThatRefusesTheWriteIsReportedAndKeepsThePreviousDocument) {
    LoadGain(-6.0);
    // This save must come before the triggers, so that there is an earlier document for the failed
    // writes to leave untouched.
    Request(SaveFromA("Low"));
    const json before = Stored();
    // RAISE(ABORT) undoes the statement that fired the trigger. Both insert and update are
    // covered, so the write fails whichever way the store replaces a row, and the WHEN clause lets
    // other items through.
    Sqlite(GetDataRoot() / "quillvane.db",
           "CREATE TRIGGER refuse_insert BEFORE INSERT ON items WHEN NEW.id = 'effect-presets' "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
           "CREATE TRIGGER refuse_update BEFORE UPDATE ON items WHEN NEW.id = 'effect-presets' "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const Strings refused = {"Effect presets not saved: Could not write the effect presets to the library"};
    Strings others;
    Send(SaveFromA("Other"));
    EXPECT_EQ(TakeErrors(&others), refused);
    // The id is a real one, so the delete gets as far as the write instead of stopping at an
    // unknown preset.
    Send({{"type", "deleteEffectPreset"}, {"effectType", "gain"}, {"presetId", before["byEffectType"]["gain"][0]["id"]}});
    EXPECT_EQ(TakeErrors(&others), refused);
    EXPECT_EQ(std::count(others.begin(), others.end(), "effectPresets"), 0) << "nothing claims a change that was not kept";
    EXPECT_EQ(Stored(), before);
}

// A null area means the planned table has no entry for the type. A type with a working request
// must not be listed there as well.
TEST(EffectPresetTypes, LeaveThePlannedTable) {
    for (const char* type : {"getEffectPresets", "saveEffectPreset", "applyEffectPreset", "deleteEffectPreset"})
        EXPECT_EQ(FindPlannedUiMessageArea(type), nullptr) << type;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
