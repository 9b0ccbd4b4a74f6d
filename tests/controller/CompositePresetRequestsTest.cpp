/*
 * Drives the controller through UI messages that save, list, load and remove Multi-Rigs, then
 * checks the replies, the stored records, the mixer and the rendered audio. The fixture stores
 * three presets of known gain and empties the mixer. Its clock reads a member, so made ids and
 * timestamps can be compared as fixed text. LineUp fills the mixer, Send delivers a request and
 * Replies reduces the answers to short strings. SettledOutput renders a constant signal whose
 * level follows from gain, mix, pan and mix gain. Replies queued by set-up steps must be taken
 * away before the request under test.
 */
#include "controller/presets/CompositePresetRequests.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PlannedUiMessages.h"
#include "controller/presets/CompositePreset.h"
#include "storage/AppDataPaths.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Strings = std::vector<std::string>;

constexpr std::int64_t kSaveTime = 1714588200; // 2024-05-01T18:30:00Z
constexpr const char* kSaveStamp = "2024-05-01T18:30:00Z";
// Frames per block. Tests that make their own controller also pass it to PrepareToPlay, so
// SettledOutput can render them with blocks of the prepared size.
constexpr int kBlock = 512;
// Equals cos(pi/4). The "boost" preset alone at the centre, fed 0.5, gives 0.5 * 2.0 * 0.7071 =
// 0.7071 on each side, while a hard-panned slot reaches its own side at full gain.
constexpr double kCentre = 0.70710678118654752; // constant-power pan at the centre

// A stored preset: one test gain node between input and output.
PresetDocument StoredGainPreset(const std::string& id, const std::string& name, double gain) {
    // The id is replaced before storing, because the tests add, focus and delete presets by id.
    // The name differs from the id only in its capital, which lets a test tell which of the two a
    // reply shows.
    PresetDocument preset = GainPreset(gain);
    preset.id = id;
    preset.name = name;
    return preset;
}

// A started controller with three stored presets of known gain ("clean" 0.5, "lead" 0.25,
// "boost" 2.0), an empty mixer and a clock the test sets.
class MultiRigRequests : public PreparedControllerFixture<> {
protected:
    // The base set-up comes first, since the lines after it use the controller and host. The mixer
    // is emptied after the presets are stored, and the message queue and log are cleared last, so
    // a test sees nothing left from this set-up.
    void SetUp() override {
        PreparedControllerFixture::SetUp();
        // Captures the fixture and reads "now" on each call, so assigning that member moves the
        // controller's time at once. Without it, the ids and stamps compared below would follow
        // the real clock.
        c->SetMultiRigClock([this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); });
        ASSERT_TRUE(c->SavePresetDocument(StoredGainPreset("clean", "Clean", 0.5)));
        ASSERT_TRUE(c->SavePresetDocument(StoredGainPreset("lead", "Lead", 0.25)));
        ASSERT_TRUE(c->SavePresetDocument(StoredGainPreset("boost", "Boost", 2.0)));
        RemoveAllActivePresets(*c);
        host.TakeSent();
        ClearSessionLog();
    }

    storage::JsonStore& Store() { return c->GetJsonStore(); }

    // Goes through the listing, so the ids come in id order and an item whose text does not read
    // is absent even while it is still in the store.
    std::vector<std::string> StoredIds() {
        std::vector<std::string> ids;
        for (const CompositePreset& rig : ListCompositePresets(Store())) ids.push_back(rig.id);
        return ids;
    }

    // Puts the presets in the mixer, then sets each slot's values.
    void LineUp(const std::vector<std::tuple<const char*, double, double, bool, bool>>& slots, double mixGainDb) {
        // The values are set after the add because the setters find a slot by its preset id, so
        // the slot has to exist first. The order of the list becomes the mixer order.
        for (const auto& [id, mix, pan, mute, solo] : slots) {
            ASSERT_TRUE(c->AddActivePresetById(id)) << id;
            c->SetPresetMix(id, mix);
            c->SetPresetPan(id, pan);
            c->SetPresetMute(id, mute);
            c->SetPresetSolo(id, solo);
        }
        c->SetMixGain(mixGainDb);
        // Drops the messages the set-up caused, so the next Send returns the answers to its own
        // request.
        host.TakeSent();
    }

    // The settled output for a constant 0.5 on both channels (left, right), each block
    // under the allocation guard.
    std::pair<double, double> SettledOutput(PluginController* controller = nullptr) {
        // Null stands for the fixture's own controller; a test that restores state elsewhere
        // passes the other one.
        PluginController& played = controller != nullptr ? *controller : *c;
        std::vector<float> left(kBlock), right(kBlock);
        // Ten blocks are 5120 frames, a little over 100 ms at 48 kHz, which gives level changes
        // time to settle before a sample is read.
        for (int b = 0; b < 10; ++b) {
            // The block is processed in place, with the same buffers as input and output. They are
            // refilled on each pass, or the second block would be fed the first one's result.
            std::fill(left.begin(), left.end(), 0.5f);
            std::fill(right.begin(), right.end(), 0.5f);
            StereoBlock io{left.data(), right.data()};
            // Lives to the end of the loop body, so it covers the ProcessBlock call, while the
            // vectors are allocated before the loop.
            AllocationGuard guard;
            EXPECT_TRUE(played.ProcessBlock(io, io, kBlock));
        }
        // The last frame of the last block is the one furthest from any ramp at the start.
        return {left[kBlock - 1], right[kBlock - 1]};
    }

    // Seconds since 1970, read by the clock given to the controller. It stays at kSaveTime until a
    // test assigns it, so two saves without a change fall in the same second.
    std::int64_t now = kSaveTime;
};

// Types of the replies, up to and including the first "state" (what follows is the rest of
// the full state; the resource library it resends when its usage changed, and the recently
// played list that the slot a load leaves the Rig editing joins, are left out); "error"
// replies as "message: detail".
Strings Replies(const std::vector<std::string>& sent) {
    // Keeps the order of sending, which the tests compare as well as the types. An error sent
    // during a load therefore has to come before the loaded reply.
    Strings out;
    for (const std::string& text : sent) {
        const json m = json::parse(text);
        const std::string type = m.value("type", "");
        // Skipped before anything is added, so these two types may come at any place without
        // changing the result.
        if (type == "resourceLibrary" || type == "presetRecents") continue;
        out.push_back(type == "error" ? m.value("message", "") + ": " + m.value("detail", "") : type);
        // Checked after the push, so the state itself is in the list and what follows it is not.
        if (type == "state") break;
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// The four requests, one case each for what the page can send

struct Step {
    // Taking the json by value lets a table row write the message as a brace list, which
    // nlohmann::json turns into an object when each element is a pair starting with a string.
    Step(std::int64_t when, json m) : at(when), message(std::move(m)) {}
    std::int64_t at; // the clock, in seconds since 1970
    json message;
};

// One row of the request table: what is set up, the request with its time, and what has to come
// back and be stored. An empty reply list means that the request gets no answer at all.
struct RequestCase {
    const char* name;
    std::vector<const char*> mixer;                    // presets playing first
    std::vector<std::pair<const char*, const char*>> rawItems; // texts put in the store first
    std::vector<Step> before;                          // earlier requests, replies not checked
    Step request;
    Strings replies;
    Strings storedIds;                                 // the Multi-Rigs stored afterwards
    // Called with the record under the first of storedIds, or with nothing when that list is
    // empty. Left empty, no record is examined.
    std::function<void(const std::optional<CompositePreset>& first)> check = {}; // the first stored one
    // The whole log line expected for a dropped message. Null leaves the log unchecked.
    const char* logLine = nullptr;
};

// GoogleTest finds this by argument type and prints the case name in failures, in place of the raw
// bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

// Builds a save request. The members of "extra" are merged last, so they add an id, a description
// or tags, and would replace a member of the same name.
json Save(const char* name, json extra = json::object()) {
    json m = {{"type", "saveCompositePreset"}, {"name", name}};
    m.update(extra);
    return m;
}

class MultiRigRequestTable : public MultiRigRequests, public ::testing::WithParamInterface<RequestCase> {};

// The order matters: mixer and raw items first, then the earlier requests at their own times, and
// last the checked one. Each Send returns the messages it caused, so the replies of the earlier
// steps are simply discarded.
TEST_P(MultiRigRequestTable, AnswersAndStores) {
    const RequestCase& t = GetParam();
    for (const char* id : t.mixer) ASSERT_TRUE(c->AddActivePresetById(id)) << id;
    // Written straight into the store, past the save request, since a save cannot produce a text
    // that does not read.
    for (const auto& [id, text] : t.rawItems) ASSERT_TRUE(Store().Put("composite", id, text));
    for (const Step& step : t.before) {
        now = step.at;
        Send(step.message);
    }
    now = t.request.at;
    // Cleared after the earlier steps, so a log line found below comes from the checked request.
    ClearSessionLog();
    EXPECT_EQ(Replies(Send(t.request.message)), t.replies);
    EXPECT_EQ(StoredIds(), t.storedIds);
    if (t.check) {
        // The value is loaded from the store again and not taken from a reply, so the check sees
        // what was really kept.
        t.check(t.storedIds.empty() ? std::nullopt : LoadCompositePreset(Store(), t.storedIds.front()));
    }
    if (t.logLine) {
        EXPECT_EQ(LogLinesContaining("Dropped UI message"), Strings{t.logLine});
    }
}

// The two answers to a save that worked, in this order: first the confirmation, then the refreshed
// list.
const Strings kSaved = {"compositePresetSaved", "compositePresetList"};

// A save without an id makes one from the cleaned name, an underscore and the clock's seconds:
// "Live Set" at 1714588200 gives Live_Set_1714588200. A name with no usable character falls back
// to "resource". Refusals answer with one error and store nothing. A member of the wrong type
// makes the json library throw, so that message is dropped with a log line and gets no reply.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiRigRequestTable,
    ::testing::Values(
        RequestCase{"SaveWithAnEmptyMixerIsRefused", {}, {}, {}, {kSaveTime, Save("Rig")},
                    {"Save Multi-Rig failed: No active presets in mixer"}, {}},
        RequestCase{"SaveWithoutANameIsRefused", {"clean"}, {}, {}, {kSaveTime, Save("")},
                    {"Save Multi-Rig failed: A name is required"}, {}},
        RequestCase{"SaveMakesTheIdFromTheNameAndTheSecond", {"clean", "lead"}, {}, {},
                    {kSaveTime, Save("Live Set", {{"description", "two amps"}})}, kSaved, {"Live_Set_1714588200"},
                    [](const std::optional<CompositePreset>& rig) {
                        // A first save sets both stamps to the same moment. Asserted first,
                        // because the lines after it dereference the optional.
                        ASSERT_TRUE(rig);
                        EXPECT_EQ(rig->name, "Live Set");
                        EXPECT_EQ(rig->description, "two amps");
                        EXPECT_EQ(rig->createdAt, kSaveStamp);
                        EXPECT_EQ(rig->modifiedAt, kSaveStamp);
                        // The slot id is the preset id here, and the other values are those a
                        // preset has when it is added to the mixer: full mix, centred, neither
                        // muted nor soloed.
                        EXPECT_EQ(rig->slots, (std::vector<CompositePresetSlot>{
                                                  {"clean", "clean", 1.0, 0.0, false, false},
                                                  {"lead", "lead", 1.0, 0.0, false, false}}));
                    }},
        RequestCase{"TwoSavesInDifferentSecondsStoreTwo", {"clean"}, {}, {{kSaveTime, Save("Live Set")}},
                    {kSaveTime + 1, Save("Live Set")}, kSaved, {"Live_Set_1714588200", "Live_Set_1714588201"}},
        RequestCase{"TwoSavesInOneSecondStoreOneKeepingItsBirth", {"clean"}, {},
                    {{kSaveTime, Save("Live Set", {{"description", "first"}})}},
                    {kSaveTime, Save("Live Set", {{"description", "second"}})}, kSaved, {"Live_Set_1714588200"},
                    [](const std::optional<CompositePreset>& rig) {
                        // Both saves make the same id from the same name and second, so the second
                        // replaces the first. Its description wins. One second later the id would
                        // differ and two records would be stored, as the case before shows.
                        ASSERT_TRUE(rig);
                        EXPECT_EQ(rig->description, "second");
                        EXPECT_EQ(rig->createdAt, kSaveStamp);
                    }},
        RequestCase{"SaveWithAStoredIdReplacesItKeepingCreatedAt", {"clean"}, {},
                    {{kSaveTime, Save("Old name", {{"id", "rig"}})}},
                    {kSaveTime + 3600, Save("New name", {{"id", "rig"}})}, kSaved, {"rig"},
                    [](const std::optional<CompositePreset>& rig) {
                        // The id is sent, so it is used as it is, and the record found under it
                        // hands on its createdAt. The second save comes 3600 seconds later, which
                        // moves modifiedAt from 18:30 to 19:30.
                        ASSERT_TRUE(rig);
                        EXPECT_EQ(rig->name, "New name");
                        EXPECT_EQ(rig->createdAt, kSaveStamp);
                        EXPECT_EQ(rig->modifiedAt, "2024-05-01T19:30:00Z");
                    }},
        RequestCase{"ANameOfDroppedCharactersGivesAResourceId", {"clean"}, {}, {},
                    {kSaveTime, Save("\xE2\x98\x83!?*")}, kSaved, {"resource_1714588200"}},
        RequestCase{"DotsStayInAMadeId", {"clean"}, {}, {}, {kSaveTime, Save(" v1.2 rig")}, kSaved,
                    {"_v1.2_rig_1714588200"},
                    [](const std::optional<CompositePreset>& rig) {
                        // The leading space becomes an underscore in the id, while the dot is
                        // kept.
                        ASSERT_TRUE(rig);
                        EXPECT_EQ(rig->name, " v1.2 rig") << "the name is kept as sent";
                    }},
        RequestCase{"TagsAreTrimmedAndOnlyTextKept", {"clean"}, {}, {},
                    {kSaveTime, Save("Rig", {{"id", "rig"}, {"tags", json::array({" live\t", "", " \n ", 7, nullptr,
                                                                                   "stereo", "live"})}})},
                    kSaved, {"rig"},
                    [](const std::optional<CompositePreset>& rig) {
                        // " live\t" is trimmed to "live", the empty and the blank text are dropped
                        // after trimming, and 7 and null are dropped as they are no text. The
                        // repeated "live" stays, since duplicates are not merged.
                        ASSERT_TRUE(rig);
                        EXPECT_EQ(rig->tags, (Strings{"live", "stereo", "live"}));
                    }},
        RequestCase{"TagsThatAreNoArrayAreIgnored", {"clean"}, {}, {},
                    {kSaveTime, Save("Rig", {{"id", "rig"}, {"tags", "live"}})}, kSaved, {"rig"},
                    [](const std::optional<CompositePreset>& rig) {
                        // A plain text in place of the array does not refuse the save; the record
                        // is stored without tags. This is milder than a name of the wrong type,
                        // which drops the whole request.
                        ASSERT_TRUE(rig);
                        EXPECT_TRUE(rig->tags.empty());
                    }},
        RequestCase{"ANameOfTheWrongTypeDropsTheRequest", {"clean"}, {}, {},
                    {kSaveTime, {{"type", "saveCompositePreset"}, {"name", 5}}}, {}, {}, nullptr,
                    "Dropped UI message type=saveCompositePreset: [json.exception.type_error.302] type must be string, "
                    "but is number"},
        RequestCase{"TheListIsSentOnRequestInIdOrderWithoutUnreadableItems", {}, 
                    {{"b", R"({"id":"b"})"}, {"a", R"({"id":"a"})"}, {"broken", R"({"slots":7})"}}, {},
                    {kSaveTime, {{"type", "getCompositePresetList"}}}, {"compositePresetList"}, {"a", "b"}},
        RequestCase{"RemoveTakesTheStoredOneAway", {"clean"}, {}, {{kSaveTime, Save("Rig", {{"id", "rig"}})}},
                    {kSaveTime, {{"type", "removeCompositePreset"}, {"id", "rig"}}}, {"compositePresetList"}, {}},
        RequestCase{"RemoveTakesAnUnreadableItemAwayToo", {}, {{"broken", R"({"slots":7})"}}, {},
                    {kSaveTime, {{"type", "removeCompositePreset"}, {"id", "broken"}}}, {"compositePresetList"}, {}},
        RequestCase{"RemoveOfAnIdNotStoredIsRefused", {}, {{"a", R"({"id":"a"})"}}, {},
                    {kSaveTime, {{"type", "removeCompositePreset"}, {"id", "ghost"}}},
                    {"Remove Multi-Rig failed: Preset not found: ghost"}, {"a"}},
        RequestCase{"RemoveWithoutAnIdIsRefused", {}, {}, {}, {kSaveTime, {{"type", "removeCompositePreset"}}},
                    {"Remove Multi-Rig failed: Missing preset id"}, {}},
        RequestCase{"LoadWithoutAnIdIsRefused", {"clean"}, {}, {}, {kSaveTime, {{"type", "loadCompositePreset"}}},
                    {"Load Multi-Rig failed: Missing preset id"}, {}},
        RequestCase{"LoadOfAnIdNotStoredIsRefused", {"clean"}, {}, {},
                    {kSaveTime, {{"type", "loadCompositePreset"}, {"id", "ghost"}}},
                    {"Load Multi-Rig failed: Preset not found: ghost"}, {}},
        RequestCase{"LoadOfAnUnreadableItemIsRefused", {"clean"}, {{"broken", R"({"mixGainDb":"0"})"}}, {},
                    {kSaveTime, {{"type", "loadCompositePreset"}, {"id", "broken"}}},
                    {"Load Multi-Rig failed: Preset not found: broken"}, {}},
        RequestCase{"LoadAnswersLoadedThenTheFullState", {"clean"}, {}, {{kSaveTime, Save("Rig", {{"id", "rig"}})}},
                    {kSaveTime, {{"type", "loadCompositePreset"}, {"id", "rig"}}},
                    {"compositePresetLoaded", "state"}, {"rig"}}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// A refused load or remove leaves the mixer as it played.
TEST_F(MultiRigRequests, RefusedRequestsLeaveTheMixerAlone) {
    // The values differ from those of a freshly added preset, so a mixer that had been emptied or
    // reset would show.
    LineUp({{"clean", 0.5, -1.0, false, false}}, -3.0);
    // The mixer is checked after each of the three, so a load of an unknown id has to be refused
    // before the playing presets are taken out.
    for (const json& m : {json{{"type", "loadCompositePreset"}, {"id", "ghost"}},
                          json{{"type", "removeCompositePreset"}, {"id", "ghost"}}, Save("")}) {
        Send(m);
        EXPECT_EQ(c->GetActivePresetIds(), Strings{"clean"}) << m.dump();
        EXPECT_DOUBLE_EQ(c->Mixer().mixGainDb, -3.0);
    }
}

// ---------------------------------------------------------------------------------------
// Saving reads the mixer as it plays

TEST_F(MultiRigRequests, SaveKeepsTheLineUpInMixerOrderWithItsBalanceAndMixGain) {
    // Lead stands before clean, against id order, and each value differs from its default, so
    // sorted or defaulted slots would fail the comparison. The muted slot is saved like the other
    // one.
    LineUp({{"lead", 0.8, -1.0, true, false}, {"clean", 0.3, 1.0, false, true}}, -7.5);
    EXPECT_EQ(Replies(Send(Save("Stage", {{"id", "stage"}}))), kSaved);
    const std::optional<CompositePreset> rig = LoadCompositePreset(Store(), "stage");
    ASSERT_TRUE(rig);
    EXPECT_EQ(rig->slots, (std::vector<CompositePresetSlot>{{"lead", "lead", 0.8, -1.0, true, false},
                                                            {"clean", "clean", 0.3, 1.0, false, true}}));
    EXPECT_DOUBLE_EQ(rig->mixGainDb, -7.5);
}

TEST_F(MultiRigRequests, SavedAndListRepliesCarryTheStoredRecord) {
    LineUp({{"clean", 1.0, 0.0, false, false}}, 0.0);
    // The messages are kept whole here, since Replies would reduce them to their types.
    const std::vector<std::string> sent = Send(Save("Rig", {{"id", "rig"}, {"description", "d"}, {"tags", {"t"}}}));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json::parse(sent[0]), (json{{"type", "compositePresetSaved"}, {"id", "rig"}, {"name", "Rig"}}));
    const json list = json::parse(sent[1]);
    ASSERT_EQ(list["compositePresets"].size(), 1u);
    // The list carries the record in the same JSON form that the store uses, so both come from one
    // writer.
    EXPECT_EQ(list["compositePresets"][0], CompositePresetToJson(*LoadCompositePreset(Store(), "rig")));
    // A brace list with a single text becomes a one-element array in nlohmann::json, so the
    // request did send an array.
    EXPECT_EQ(list["compositePresets"][0]["tags"], json::array({"t"}));
}

TEST_F(MultiRigRequests, AStoreThatRefusesTheWriteIsReportedAndStoresNothing) {
    LineUp({{"clean", 1.0, 0.0, false, false}}, 0.0);
    // Saved while writing still works, so that the later refusals have an existing record to leave
    // untouched.
    ASSERT_EQ(Replies(Send(Save("Rig", {{"id", "rig"}}))), kSaved);
    // The raw text is kept, so even a changed timestamp would show as a difference at the end.
    const std::optional<std::string> before = Store().Get("composite", "rig");
    // One trigger aborts inserts and the other updates, so a new record and a replaced one are
    // both refused. The WHEN clause limits them to composite items; other types can still be
    // written.
    Sqlite(GetDataRoot() / "quillvane.db",
           "CREATE TRIGGER refuse_insert BEFORE INSERT ON items WHEN NEW.type = 'composite' "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"
           "CREATE TRIGGER refuse_update BEFORE UPDATE ON items WHEN NEW.type = 'composite' "
           "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
    const Strings refused = {"Save Multi-Rig failed: Could not write the Multi-Rig to the library"};
    EXPECT_EQ(Replies(Send(Save("Other"))), refused) << "no saved reply and no list for what was not kept";
    // This one carries the id of the stored record, so it tries to replace, where the save before
    // it tries to add.
    EXPECT_EQ(Replies(Send(Save("Renamed", {{"id", "rig"}}))), refused);
    EXPECT_EQ(StoredIds(), Strings{"rig"});
    EXPECT_EQ(Store().Get("composite", "rig"), before);
}

// ---------------------------------------------------------------------------------------
// Loading rebuilds the line-up, and the engine plays it

TEST_F(MultiRigRequests, LoadReplacesWhatPlaysWithTheStoredLineUpAndItsSound) {
    // Stored: clean hard left at mix 0.8, lead hard right, boost muted; mix gain -6 dB.
    LineUp({{"clean", 0.8, -1.0, false, false}, {"lead", 1.0, 1.0, false, false}, {"boost", 1.0, 0.0, true, false}},
           -6.0);
    // Saving comes before the line-up is changed, because the record is read from the mixer at
    // that moment.
    ASSERT_EQ(Replies(Send(Save("Stage", {{"id", "stage"}}))), kSaved);
    // Decibels to a linear factor: 10^(-6/20) is about 0.501.
    const double g = std::pow(10.0, -6.0 / 20.0);
    const auto stored = SettledOutput();
    // Left holds clean alone: 0.5 input * 0.5 gain * 0.8 mix * 0.501 = about 0.100. Right holds
    // lead alone: 0.5 * 0.25 * 0.501 = about 0.063. Boost is muted and adds to neither side.
    EXPECT_NEAR(stored.first, 0.5 * 0.5 * 0.8 * g, 1e-5);
    EXPECT_NEAR(stored.second, 0.5 * 0.25 * g, 1e-5);

    // Another line-up plays now: boost alone at the centre, mix gain 0 dB.
    RemoveAllActivePresets(*c);
    // Differs from the stored line-up in presets, pan and mix gain, so values left over from it
    // could not pass for loaded ones.
    LineUp({{"boost", 1.0, 0.0, false, false}}, 0.0);
    const auto other = SettledOutput();
    EXPECT_NEAR(other.first, 0.5 * 2.0 * kCentre, 1e-5);

    EXPECT_EQ(Replies(Send({{"type", "loadCompositePreset"}, {"id", "stage"}})), (Strings{"compositePresetLoaded", "state"}));
    EXPECT_EQ(c->GetActivePresetIds(), (Strings{"clean", "lead", "boost"}));
    const auto slots = c->GetMixerSlotStates();
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_DOUBLE_EQ(slots[0].mix, 0.8);
    EXPECT_DOUBLE_EQ(slots[0].pan, -1.0);
    // A muted slot is brought back as a muted slot and not left out, which keeps its place in the
    // line-up.
    EXPECT_TRUE(slots[2].muted);
    EXPECT_DOUBLE_EQ(c->Mixer().mixGainDb, -6.0);
    const auto loaded = SettledOutput();
    // Compared with the level measured before, so the load has to give the same sound as well as
    // the same settings.
    EXPECT_NEAR(loaded.first, stored.first, 1e-5);
    EXPECT_NEAR(loaded.second, stored.second, 1e-5);
}

TEST_F(MultiRigRequests, SoloInTheStoredLineUpComesBack) {
    // Clean is there to be silenced by the solo. If both were heard, each side would give 0.5 *
    // (0.5 + 0.25) * 0.7071 = 0.265 and not the expected 0.088.
    LineUp({{"clean", 1.0, 0.0, false, false}, {"lead", 1.0, 0.0, false, true}}, 0.0);
    ASSERT_EQ(Replies(Send(Save("Solo", {{"id", "solo"}}))), kSaved);
    RemoveAllActivePresets(*c);
    LineUp({{"clean", 1.0, 0.0, false, false}}, 0.0);
    Send({{"type", "loadCompositePreset"}, {"id", "solo"}});
    const auto out = SettledOutput();
    EXPECT_NEAR(out.first, 0.5 * 0.25 * kCentre, 1e-5) << "only the soloed lead is heard";
}

TEST_F(MultiRigRequests, ARigNamingADeletedPresetLoadsTheOthersAndStillAnswers) {
    LineUp({{"clean", 0.5, 0.0, false, false}, {"lead", 1.0, 0.0, false, false}}, 6.0);
    ASSERT_EQ(Replies(Send(Save("Stage", {{"id", "stage"}}))), kSaved);
    RemoveAllActivePresets(*c);
    // Deleted after the save, so the record still names it. The mixer is emptied first, and boost
    // is then put in to be replaced.
    ASSERT_TRUE(c->RemovePresetDocument("lead"));
    LineUp({{"boost", 1.0, 0.0, false, false}}, 0.0);

    // The error for the absent preset does not stop the load; it is sent while the slots are
    // added, before the loaded reply.
    EXPECT_EQ(Replies(Send({{"type", "loadCompositePreset"}, {"id", "stage"}})),
              (Strings{"Cannot add preset to mixer: Preset 'lead' not found", "compositePresetLoaded", "state"}));
    EXPECT_EQ(c->GetActivePresetIds(), Strings{"clean"});
    EXPECT_DOUBLE_EQ(c->Mixer().mixGainDb, 6.0);
    const auto out = SettledOutput();
    // Clean alone at the centre: 0.5 * 0.5 gain * 0.5 mix * 0.7071 * 1.995 for +6 dB gives about
    // 0.176, so the stored mix gain is applied although one slot is gone.
    EXPECT_NEAR(out.first, 0.5 * 0.5 * 0.5 * kCentre * std::pow(10.0, 6.0 / 20.0), 1e-5);
}

TEST_F(MultiRigRequests, APresetNamedByTwoSlotsPlaysOnceWithTheFirstSlotsSettings) {
    // Written directly to the store, because a save reads the mixer, and the mixer holds a preset
    // once.
    CompositePreset rig;
    rig.id = "twice";
    rig.name = "Twice";
    // The members are slot id, preset id, mix, pan, mute and solo. The slot ids differ while both
    // name "clean", and the second slot's values differ from the first one's in mix, pan and mute,
    // so it would show if it overwrote them.
    rig.slots = {{"a", "clean", 0.25, -1.0, false, false}, {"b", "clean", 1.0, 1.0, true, false}};
    rig.mixGainDb = 100.0; // beyond the mixer's range
    ASSERT_TRUE(StoreCompositePreset(Store(), rig));
    EXPECT_EQ(Replies(Send({{"type", "loadCompositePreset"}, {"id", "twice"}})), (Strings{"compositePresetLoaded", "state"}))
        << "no error for the repeat";
    EXPECT_EQ(c->GetActivePresetIds(), Strings{"clean"});
    const auto slots = c->GetMixerSlotStates();
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_DOUBLE_EQ(slots[0].mix, 0.25);
    EXPECT_DOUBLE_EQ(slots[0].pan, -1.0);
    EXPECT_FALSE(slots[0].muted);
    EXPECT_DOUBLE_EQ(c->Mixer().mixGainDb, 24.0) << "the mix gain is limited as the mixer limits it";
}

TEST_F(MultiRigRequests, TheLoadedReplyAndTheStateShowTheNewLineUp) {
    LineUp({{"lead", 0.4, 0.0, false, false}}, -2.0);
    ASSERT_EQ(Replies(Send(Save("Lead only", {{"id", "lead-only"}}))), kSaved);
    RemoveAllActivePresets(*c);
    LineUp({{"clean", 1.0, 0.0, false, false}}, 0.0);
    const std::vector<std::string> sent = Send({{"type", "loadCompositePreset"}, {"id", "lead-only"}});
    // At least the loaded reply and the state; further messages may accompany them, so each one is
    // searched for by its type below.
    ASSERT_GE(sent.size(), 2u);
    json loaded;
    for (const std::string& text : sent)
        if (TypeOf(text) == "compositePresetLoaded") loaded = json::parse(text);
    EXPECT_EQ(loaded, (json{{"type", "compositePresetLoaded"}, {"id", "lead-only"}, {"name", "Lead only"}}));
    json state;
    // When several states were sent, the last one is kept, which is what the page would end up
    // showing.
    for (const std::string& text : sent)
        if (TypeOf(text) == "state") state = json::parse(text);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["activePresetIds"], json::array({"lead"}));
    // An exact comparison works here, since the json library writes a double with enough digits to
    // read the same value back.
    EXPECT_EQ(state["mixer"]["presets"]["lead"]["mix"], 0.4);
    EXPECT_EQ(state["mixer"]["mixGainDb"], -2.0);
    EXPECT_TRUE(state.contains("environment")) << "the full state, not the short one";
}

// After a load the Rig edits a slot of the new line-up: the preset it was editing, with its
// unsaved edit and mark, when the line-up holds it, else the line-up's first slot; never a
// preset that left the mixer with the old line-up (the page would list it as not saved and
// mark no slot as edited).
struct EditedAfterLoadCase {
    const char* name;
    const char* editing; // the slot the Rig edits before the load, of "boost" and "lead"
    bool edit;           // its gain moved first
    const char* edited;  // the slot the Rig edits after it, of "clean" and "lead"
    // The preset name that the full state has to carry, which follows the edited slot.
    const char* shownName;
};

void PrintTo(const EditedAfterLoadCase& c, std::ostream* out) { *out << c.name; }

class MultiRigEditedSlot : public MultiRigRequests, public ::testing::WithParamInterface<EditedAfterLoadCase> {};

TEST_P(MultiRigEditedSlot, IsOneOfTheLineUpLoaded) {
    const EditedAfterLoadCase& p = GetParam();
    // The stored line-up and the one playing before the load share "lead". "clean" is only in the
    // stored one and "boost" only in the other, which gives one case where the edited preset stays
    // and one where it leaves.
    LineUp({{"clean", 1.0, 0.0, false, false}, {"lead", 1.0, 0.0, false, false}}, 0.0);
    ASSERT_EQ(Replies(Send(Save("Stage", {{"id", "stage"}}))), kSaved);
    RemoveAllActivePresets(*c);
    LineUp({{"boost", 1.0, 0.0, false, false}, {"lead", 1.0, 0.0, false, false}}, 0.0);
    ASSERT_TRUE(c->FocusMixerPreset(p.editing));
    // "g" is the id of the gain node in the test preset. The value 0.7 matches none of the stored
    // gains, so it is found again only if the unsaved edit survived.
    if (p.edit) Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "g"}, {"paramKey", "gain"}, {"value", 0.7}});
    // Lets waiting work of the editor run before the load, and the messages are then discarded, so
    // the state examined below belongs to the load.
    c->OnEditorTick();
    host.TakeSent();

    std::vector<std::string> sent = Send({{"type", "loadCompositePreset"}, {"id", "stage"}});
    // The tick can send more messages; they are added behind the direct replies, so the last state
    // found is the final one.
    c->OnEditorTick();
    for (std::string& text : host.TakeSent()) sent.push_back(std::move(text));
    json state;
    for (const std::string& text : sent)
        if (TypeOf(text) == "state") state = json::parse(text);
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["activePresetIds"], json::array({"clean", "lead"}));
    EXPECT_EQ(c->ActivePresetId(), p.edited);
    EXPECT_EQ(state["activePresetId"], p.edited);
    EXPECT_EQ(state["preset"]["name"], p.shownName);
    EXPECT_EQ(state["activePresetDirty"], p.edit) << "the mark goes with the edits";
    EXPECT_EQ(state["mixer"]["unsavedPresetIds"], p.edit ? json::array({p.edited}) : json::array());
    // Node 1 is the gain node, between input and output. It holds 0.7 when the edit was carried
    // over, and clean's stored 0.5 when the first slot took over.
    EXPECT_EQ(state["preset"]["scenes"][0]["graph"]["nodes"][1]["params"]["gain"], p.edit ? 0.7 : 0.5);
}

// In the first case lead is in both line-ups, so it stays edited with its 0.7. In the second,
// boost is not in the stored line-up, so the editing moves to clean, its first slot.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiRigEditedSlot,
    ::testing::Values(EditedAfterLoadCase{"TheEditedPresetComesBackWithItsEdit", "lead", true, "lead", "Lead"},
                      EditedAfterLoadCase{"TheEditedPresetLeftSoTheFirstSlotIsEdited", "boost", false, "clean", "Clean"}),
    [](const auto& info) { return std::string(info.param.name); });

// The host saves the plug-in's state after a load; a fresh instance plays the same line-up.
TEST_F(MultiRigRequests, TheHostStateAfterALoadRestoresTheLineUpInAFreshController) {
    // Hard left and hard right keep the two presets on separate sides, so a swapped or lost slot
    // changes one output by itself.
    LineUp({{"clean", 0.6, -1.0, false, false}, {"lead", 1.0, 1.0, false, false}}, -4.0);
    ASSERT_EQ(Replies(Send(Save("Stage", {{"id", "stage"}}))), kSaved);
    RemoveAllActivePresets(*c);
    LineUp({{"boost", 1.0, 0.0, false, false}}, 0.0);
    Send({{"type", "loadCompositePreset"}, {"id", "stage"}});
    const auto played = SettledOutput();
    // Taken after the load, so the state has to hold the loaded line-up and not the boost that
    // played before.
    const std::string saved = c->SerializeState();

    // Declared before the controller that is made with it, so it is destroyed after that
    // controller.
    FakePluginHost otherHost;
    auto other = MakeController(otherHost);
    other->Mixer().SetMultiCoreEnabled(false);
    // Comes before any rendering; SettledOutput then plays this controller with the same block
    // size.
    other->PrepareToPlay(48000.0, kBlock);
    ASSERT_TRUE(other->DeserializeState(saved));
    EXPECT_EQ(other->GetActivePresetIds(), (Strings{"clean", "lead"}));
    const auto slots = other->GetMixerSlotStates();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_DOUBLE_EQ(slots[0].mix, 0.6);
    EXPECT_DOUBLE_EQ(slots[0].pan, -1.0);
    EXPECT_DOUBLE_EQ(other->Mixer().mixGainDb, -4.0);
    // Renders the second controller with the same input. Equal levels show that mix, pan and mix
    // gain reach the sound as well as the slot list.
    const auto restored = SettledOutput(other.get());
    EXPECT_NEAR(restored.first, played.first, 1e-5);
    EXPECT_NEAR(restored.second, played.second, 1e-5);
}

// Multi-Rigs kept from before the shipped factory presets took their library ids name them
// by the old id: each slot's balance still reaches the preset that plays.
class MultiRigFactoryAliases : public ControllerFixtureBase {};

TEST_F(MultiRigFactoryAliases, ASlotNamingAnOldFactoryIdKeepsItsBalance) {
    FakePluginHost host;
    // Set before the controller is made, so that the shipped presets can be found from the start.
    // This is why the test builds its own host and controller.
    host.resourceRoot = QUILLVANE_SOURCE_ROOT;
    auto c = MakeController(host);
    c->Mixer().SetMultiCoreEnabled(false);
    c->PrepareToPlay(48000.0, kBlock);
    RemoveAllActivePresets(*c);
    CompositePreset rig;
    rig.id = "old";
    rig.name = "Old";
    // The second slot names the first one's preset by its library id: it plays once.
    rig.slots = {{"a", "high-gain-rhythm", 0.3, -0.5, true, true},
                 {"b", "Quillvane__high-gain-rhythm", 1.0, 1.0, false, false},
                 {"c", "fuzz-lead", 0.6, 0.25, false, false}};
    ASSERT_TRUE(StoreCompositePreset(c->GetJsonStore(), rig));
    // Announces the page first; the answers to it are thrown away on the next line and do not mix
    // with those of the load.
    c->HandleUIMessage(R"({"type":"uiReady"})");
    host.TakeSent();

    c->HandleUIMessage(json{{"type", "loadCompositePreset"}, {"id", "old"}}.dump());
    EXPECT_EQ(Replies(host.TakeSent()), (Strings{"compositePresetLoaded", "state"}));
    // The old ids come back as library ids: "fuzz-lead" plays as "Quillvane__fuzz-lead". Three
    // stored slots give two playing ones, because the first two mean the same preset.
    EXPECT_EQ(c->GetActivePresetIds(), (Strings{"Quillvane__high-gain-rhythm", "Quillvane__fuzz-lead"}));
    const auto slots = c->GetMixerSlotStates();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].presetId, "Quillvane__high-gain-rhythm");
    // 0.3 comes from the slot with the old id. The values have to be applied to the preset the
    // alias leads to; set under the old id alone, they would leave the defaults in place.
    EXPECT_DOUBLE_EQ(slots[0].mix, 0.3);
    EXPECT_DOUBLE_EQ(slots[0].pan, -0.5);
    EXPECT_TRUE(slots[0].muted);
    EXPECT_TRUE(slots[0].solo);
    EXPECT_EQ(slots[1].presetId, "Quillvane__fuzz-lead");
    EXPECT_DOUBLE_EQ(slots[1].mix, 0.6);
    EXPECT_DOUBLE_EQ(slots[1].pan, 0.25);
    EXPECT_FALSE(slots[1].muted);
    EXPECT_FALSE(slots[1].solo);
}

// The four types must not be in the planned table any more, as they now have real handlers. A null
// area means that the table does not know the type.
TEST(MultiRigTypes, LeaveThePlannedTableAndAreRegisteredOnce) {
    for (const char* type : {"saveCompositePreset", "loadCompositePreset", "getCompositePresetList",
                             "removeCompositePreset"})
        EXPECT_EQ(FindPlannedUiMessageArea(type), nullptr) << type;
    MessageHandlerRegistry registry;
    // A default context is enough, since the handlers are registered here but no message is sent
    // to them.
    CompositePresetRequestContext context;
    EXPECT_TRUE(RegisterCompositePresetRequests(registry, context));
    EXPECT_FALSE(RegisterCompositePresetRequests(registry, context)) << "a second registration is refused";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
