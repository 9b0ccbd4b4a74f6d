// Files a preset's pedals name that have gone, through the page's road: the load says which
// capture is missing by its name and file (and nothing that did load), every state names it
// for the pedal, a relink or a re-import is heard at once without loading the preset again,
// refused imports name their file, a cut impulse response is kept with a warning, and a
// blend that plays nothing says why.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "engine/graph/GraphEdits.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ResourceLoadSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

json LibraryAmp(const std::string& id, const std::string& modelId) {
    return {{"id", id}, {"type", kAmpType}, {"params", json::object()},
            {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", modelId}}})}};
}

json LibraryCab(const std::string& id, const std::string& irId) {
    return {{"id", id}, {"type", kCabType}, {"params", {{"mix", 1.0}, {"outputGain", 0.0}}},
            {"resources", json::array({{{"resourceType", "ir"}, {"resourceId", irId}}})}};
}

std::vector<json> Errors(const std::vector<json>& replies) {
    std::vector<json> out;
    for (const json& r : replies)
        if (r.value("type", "") == "error") out.push_back(r);
    return out;
}

class MissingResources : public ResourceLoadFixture {
protected:
    // A model or IR saved from bytes under the file name the player picked: its record.
    ResourceRecord Save(const std::string& type, const std::string& fileName, const std::string& bytes) {
        const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", type},
                                                   {"fileName", fileName}, {"name", fs::path(fileName).stem().string()},
                                                   {"data", Base64Encode(AsBytes(bytes))}});
        const std::vector<json> imported = OfType(replies, "resourceImported");
        EXPECT_EQ(imported.size(), 1u) << json(replies).dump();
        if (imported.empty()) return {};
        return c->GetResourceLibrary().Find(type, imported[0]["id"]).value_or(ResourceRecord{});
    }
    // "blend-good" plays a capture at a quarter of the level; "blend-gone" ("Gone Duo") names
    // one whose file is gone.
    void SaveGoodAndGoneBlends() {
        const ResourceRecord quiet = Save("nam", "Quiet.nam", OneTapModelText(0.25f));
        const ResourceRecord gone = Save("nam", "Gone.nam", OneTapModelText(0.5f));
        fs::remove(gone.filePath);
        Send({{"type", "saveBlendDefinition"},
              {"blend", {{"id", "blend-good"}, {"name", "Good"}, {"modelMappings", json::array({{{"id", quiet.id}}})}}}});
        Send({{"type", "saveBlendDefinition"},
              {"blend", {{"id", "blend-gone"}, {"name", "Gone Duo"}, {"modelMappings", json::array({{{"id", gone.id}}})}}}});
    }
    // A stored preset the next start reopens, on this chain.
    void StoreAndRemember(const std::string& presetId, const std::string& name, const std::vector<json>& nodes) {
        json object = ChainPresetObject(presetId, nodes);
        object["name"] = name;
        std::optional<Preset> preset = PresetDocumentFromJson(object.dump());
        ASSERT_TRUE(preset);
        ASSERT_TRUE(StorePreset(c->GetJsonStore(), *preset));
        c->GetJsonStore().Put("setting", "lastPresetId", json(presetId).dump());
    }
    // The gain of a chain with nothing on it, the reference of "dry".
    double DryGain() {
        LoadChain("dry", {});
        return Gain();
    }
    json MissingInState(const std::vector<json>& replies) {
        const std::vector<json> states = OfType(replies, "state");
        EXPECT_FALSE(states.empty());
        return states.empty() ? json() : states.back().value("missingResources", json());
    }
};

// At start-up the restored preset is built before the audio device runs: the cabinet whose
// impulse is there is not reported, only the capture whose file went, in a player's words.
TEST_F(MissingResources, TheRestoredPresetNamesOnlyTheCaptureThatIsMissing) {
    host.standalone = true;
    const ResourceRecord model = Save("nam", "Crunch Stack.nam", OneTapModelText(0.25f));
    const ResourceRecord ir = Save("ir", "Closed 4x12.wav", DecayWav(0.05, 0.1));
    ASSERT_FALSE(model.id.empty());
    ASSERT_FALSE(ir.id.empty());
    StoreAndRemember("user-crunch", "Crunch Rig", {LibraryAmp("amp", model.id), LibraryCab("cab", ir.id)});
    fs::remove(model.filePath);

    c.reset();
    c = MakeController(host); // restores "Crunch Rig", not yet prepared
    ASSERT_EQ(c->ActivePresetId(), "user-crunch");
    Send({{"type", "uiReady"}});
    Send({{"type", "requestState"}});
    c->OnEditorTick();
    const std::vector<json> replies = Replies();
    const std::vector<json> errors = Errors(replies);
    ASSERT_EQ(errors.size(), 1u) << json(errors).dump();
    const std::string file = model.filePath.filename().string();
    EXPECT_EQ(errors[0]["message"], "Parts of the preset could not be loaded");
    EXPECT_EQ(errors[0]["detail"], "Preset \"Crunch Rig\": the capture \"Crunch Stack\" (" + file +
                                       ") is missing, so the Neural Amp (NAM) pedal passes the sound through until it is relinked");
    EXPECT_EQ(MissingInState(replies), json::array({{{"nodeId", "amp"}, {"nodeType", kAmpType}, {"resourceIndex", 0},
                                                     {"resourceType", "nam"}, {"resourceId", model.id},
                                                     {"name", "Crunch Stack"}, {"fileName", file}}}));
}

// A relinked file (new bytes for the record, as the page's relink sends them) and the same
// file imported again both reach the running amp at once: no preset is loaded again.
TEST_F(MissingResources, ARelinkOrAReImportIsHeardAtOnce) {
    const double dry = DryGain();
    ASSERT_GT(dry, 0.001);
    const std::string quarter = OneTapModelText(0.25f);
    const ResourceRecord model = Save("nam", "Crunch Stack.nam", quarter);
    ASSERT_FALSE(model.id.empty());
    LoadChain("rig", {LibraryAmp("amp", model.id)});
    EXPECT_NEAR(Gain() / dry, 0.25, 0.01);
    fs::remove(model.filePath);
    LoadChain("rig", {LibraryAmp("amp", model.id)});
    EXPECT_NEAR(Gain() / dry, 1.0, 0.01) << "an amp without its capture passes the sound";

    struct Case {
        const char* name;
        json request;
        double gain;
    } const cases[] = {
        {"ImportedAgain",
         {{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"}, {"fileName", "Crunch Stack copy.nam"},
          {"name", "Crunch Stack copy"}, {"data", Base64Encode(AsBytes(quarter))}},
         0.25},
        {"RelinkedFromThePage",
         {{"type", "updateLibraryResource"}, {"resourceType", "nam"}, {"resourceId", model.id},
          {"fileName", "Crunch Stack found.nam"}, {"data", Base64Encode(AsBytes(OneTapModelText(0.5f)))}},
         0.5},
    };
    for (const Case& k : cases) {
        fs::remove(c->GetResourceLibrary().Find("nam", model.id)->filePath);
        LoadChain("rig", {LibraryAmp("amp", model.id)});
        ASSERT_NEAR(Gain() / dry, 1.0, 0.01) << k.name;
        const std::vector<json> replies = Request(k.request);
        ASSERT_EQ(OfType(replies, "resourceImported").size(), 1u) << k.name << ": " << json(replies).dump();
        EXPECT_EQ(OfType(replies, "resourceImported")[0]["id"], model.id) << k.name << ": the record keeps its id";
        EXPECT_TRUE(OfType(replies, "presetLoaded").empty()) << k.name;
        EXPECT_NEAR(Gain() / dry, k.gain, 0.01) << k.name;
        EXPECT_EQ(MissingInState(replies), json::array()) << k.name;
    }
}

// The missing list is found when a pedal's files or the library change, not at every state:
// a file put back behind the library's back is still listed after a knob move, as the
// pedal still passes the sound through, and a bypassed pedal is no longer listed.
TEST_F(MissingResources, TheListChangesWithThePedalsNotWithEveryState) {
    const double dry = DryGain();
    ASSERT_GT(dry, 0.001);
    const std::string bytes = DecayWav(0.05, 0.1);
    const ResourceRecord ir = Save("ir", "Room.wav", bytes);
    ASSERT_FALSE(ir.id.empty());
    fs::remove(ir.filePath);
    LoadChain("rig", {LibraryCab("cab", ir.id)});
    std::ofstream(ir.filePath, std::ios::binary) << bytes;
    ASSERT_TRUE(fs::exists(ir.filePath));

    struct Step {
        const char* name;
        json request;
        bool listed;
    } const steps[] = {
        {"KnobMove", {{"type", "updateSignalPathNodeParam"}, {"nodeId", "cab"}, {"paramKey", "outputGain"}, {"value", 0.0}},
         true},
        {"Bypassed", {{"type", "updateSignalPathNodeBypass"}, {"nodeId", "cab"}, {"bypassed", true}}, false},
    };
    for (const Step& k : steps) {
        Send(k.request);
        Send({{"type", "requestState"}});
        c->OnEditorTick();
        const json missing = MissingInState(Replies());
        ASSERT_TRUE(missing.is_array()) << k.name;
        EXPECT_EQ(missing.size(), k.listed ? 1u : 0u) << k.name << ": " << missing.dump();
        if (k.listed) {
            EXPECT_EQ(missing[0]["nodeId"], "cab") << k.name;
            EXPECT_NEAR(Gain() / dry, 1.0, 0.01) << k.name << ": the pedal still passes the sound through";
        }
    }
}

// A relink reaches every node that plays the file, the global chain's too: a cabinet in the
// post-chain of a restored host state plays the new impulse at once, as a fresh instance
// restored from that state plays it.
TEST_F(MissingResources, ARelinkReachesAPostChainCabinetRestoredFromAHostState) {
    const ResourceRecord ir = Save("ir", "Room.wav", DecayWav(0.02, 0.1));
    ASSERT_FALSE(ir.id.empty());
    json chain = c->GlobalChainJson();
    json& post = chain["postChainGraph"];
    const json cab = LibraryCab("post-cab", ir.id);
    // The cabinet goes between the chain's input and the first node it fed.
    for (json& edge : post["edges"])
        if (edge["from"] == "__input__") edge["from"] = "post-cab";
    post["nodes"].push_back(cab);
    post["edges"].push_back({{"from", "__input__"}, {"to", "post-cab"}});
    const std::string state = json{{"globalSignalChain", chain}}.dump();
    const auto restore = [&] {
        LoadChain("dry", {});
        ASSERT_TRUE(c->DeserializeState(state));
        c->RunMixerHousekeeping();
        host.TakeSent();
    };
    const auto energy = [](const std::vector<float>& v) {
        double e = 0.0;
        for (float x : v) e += double(x) * x;
        return e;
    };
    restore();
    const std::vector<float> before = ImpulseAnswer(8);

    const std::vector<json> replies =
        Request({{"type", "updateLibraryResource"}, {"resourceType", "ir"}, {"resourceId", ir.id},
                 {"fileName", "Hall.wav"}, {"data", Base64Encode(AsBytes(DecayWav(0.4, 0.1)))}});
    ASSERT_EQ(OfType(replies, "resourceImported").size(), 1u) << json(replies).dump();
    const std::vector<float> relinked = ImpulseAnswer(8);

    Start();
    restore();
    const std::vector<float> fresh = ImpulseAnswer(8);
    ASSERT_EQ(relinked.size(), fresh.size());
    ASSERT_EQ(before.size(), fresh.size());
    double change = 0.0;
    for (std::size_t i = 0; i < fresh.size(); ++i) change += (double(fresh[i]) - before[i]) * (fresh[i] - before[i]);
    ASSERT_GT(change, 0.01 * energy(fresh)) << "the two impulses must sound apart";
    for (std::size_t i = 0; i < fresh.size(); ++i) ASSERT_NEAR(relinked[i], fresh[i], 1e-5) << i;
}

// A library edit that rebuilds nothing (a missing record renamed) is in the next list.
TEST_F(MissingResources, ARenamedMissingRecordIsListedUnderItsNewName) {
    const ResourceRecord ir = Save("ir", "Room.wav", DecayWav(0.05, 0.1));
    ASSERT_FALSE(ir.id.empty());
    fs::remove(ir.filePath);
    LoadChain("rig", {LibraryCab("cab", ir.id)});
    for (const char* name : {"Room", "Big Room"}) {
        if (std::string(name) != "Room")
            Send({{"type", "updateLibraryResource"}, {"resourceType", "ir"}, {"resourceId", ir.id}, {"name", name}});
        Send({{"type", "requestState"}});
        c->OnEditorTick();
        const json missing = MissingInState(Replies());
        ASSERT_TRUE(missing.is_array() && missing.size() == 1u) << name << ": " << missing.dump();
        EXPECT_EQ(missing[0]["name"], name);
    }
}

// Among files picked together, each refused one is named by its file.
TEST_F(MissingResources, ARefusedImportNamesItsFile) {
    const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "nam"},
                                               {"fileName", "Notes.nam"}, {"name", "Notes"},
                                               {"data", Base64Encode(AsBytes(std::string("just some words")))}});
    const std::vector<json> failed = OfType(replies, "resourceImportFailed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fileName"], "Notes.nam");
    EXPECT_EQ(failed[0]["detail"], "The data is not a NAM model file");
    const std::vector<json> errors = Errors(replies);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["fileName"], "Notes.nam");
    EXPECT_EQ(errors[0]["message"], "Local resource save failed");
}

// An impulse response holding no sound the cabinet can play is refused on every road the
// library takes a file by (the page's import, a shared file, a relink, a picked path), with
// the file's name and why; the library is left as it was.
TEST_F(MissingResources, AnImpulseWithNoSoundIsRefusedOnEveryRoadIn) {
    const std::string headerOnly = DecayWav(0.05, 0.1).substr(0, 44);
    const ResourceRecord room = Save("ir", "Room.wav", DecayWav(0.05, 0.1));
    ASSERT_FALSE(room.id.empty());
    const fs::path picked = Root() / "picked" / "Cut Cab.wav";
    WriteFile(picked, headerOnly);
    const std::string why = "The file holds no sound that can play (the data chunk holds less than one frame)";
    struct Case {
        const char* name;
        json request;
        const char* replyType;
    } const cases[] = {
        {"PageImport",
         {{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"fileName", "Cut Cab.wav"}, {"name", "Cut Cab"},
          {"data", Base64Encode(AsBytes(headerOnly))}},
         "resourceImportFailed"},
        {"PickedPath",
         {{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"}, {"filePath", picked.string()}},
         "resourceImportFailed"},
        {"SharedFile",
         {{"type", "importRemoteResource"}, {"resourceType", "ir"}, {"resourceId", "shared-cut"}, {"requestId", "r1"},
          {"fileName", "Cut Cab.wav"}, {"data", Base64Encode(AsBytes(headerOnly))}},
         "resourceImportFailed"},
        {"Relink",
         {{"type", "updateLibraryResource"}, {"resourceType", "ir"}, {"resourceId", room.id}, {"fileName", "Cut Cab.wav"},
          {"data", Base64Encode(AsBytes(headerOnly))}},
         "error"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::size_t before = c->GetResourceLibrary().Size();
        const std::vector<json> replies = Request(k.request);
        EXPECT_TRUE(OfType(replies, "resourceImported").empty()) << json(replies).dump();
        const std::vector<json> refused = OfType(replies, k.replyType);
        ASSERT_EQ(refused.size(), 1u) << json(replies).dump();
        EXPECT_EQ(refused[0]["detail"], why);
        if (std::string(k.replyType) == "resourceImportFailed") {
            EXPECT_EQ(refused[0]["fileName"], "Cut Cab.wav");
        }
        EXPECT_EQ(c->GetResourceLibrary().Size(), before);
    }
    EXPECT_EQ(c->GetResourceLibrary().Find("ir", room.id)->filePath, room.filePath) << "the relink changed nothing";
}

// A pedal whose file is there but plays nothing (its impulse emptied behind the library's
// back) says so in every state, as a missing one does, and the load's message names the
// pedal and the file it is about; relinked, the pedal plays and the list is empty.
TEST_F(MissingResources, APedalWhoseFileCannotPlayIsListedAndItsMessageNamesIt) {
    const ResourceRecord ir = Save("ir", "Room.wav", DecayWav(0.05, 0.1));
    ASSERT_FALSE(ir.id.empty());
    WriteFile(ir.filePath, DecayWav(0.05, 0.1).substr(0, 44));
    Send({{"type", "loadPreset"}, {"preset", ChainPresetObject("rig", {LibraryCab("cab", ir.id)})}});
    Send({{"type", "requestState"}});
    c->OnEditorTick();
    std::vector<json> replies = Replies();
    const std::vector<json> errors = Errors(replies);
    ASSERT_EQ(errors.size(), 1u) << json(replies).dump();
    EXPECT_EQ(errors[0]["presetId"], "rig");
    EXPECT_EQ(errors[0]["parts"], json::array({{{"text", "the IR Cabinet pedal could not load \"Room\" and passes the sound through"},
                                                {"nodeId", "cab"}, {"resourceIndex", 0}, {"resourceType", "ir"},
                                                {"resourceId", ir.id}, {"filePath", ""}}}))
        << errors[0].dump();
    const std::vector<json> states = OfType(replies, "state");
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back()["missingResources"], json::array());
    EXPECT_EQ(states.back()["unplayableResources"],
              json::array({{{"nodeId", "cab"}, {"nodeType", kCabType}, {"resourceIndex", 0}, {"resourceType", "ir"},
                            {"resourceId", ir.id}, {"name", "Room"}, {"fileName", ir.filePath.filename().string()}}}));

    replies = Request({{"type", "updateLibraryResource"}, {"resourceType", "ir"}, {"resourceId", ir.id},
                       {"fileName", "Room found.wav"}, {"data", Base64Encode(AsBytes(DecayWav(0.05, 0.1)))}});
    ASSERT_EQ(OfType(replies, "resourceImported").size(), 1u) << json(replies).dump();
    Send({{"type", "requestState"}});
    c->OnEditorTick();
    const std::vector<json> after = OfType(Replies(), "state");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back()["unplayableResources"], json::array());
}

// What the library keeps of an impulse: its rate, channels and length as the cabinet plays
// it. A WAV whose data ends before its header says is kept (its reader plays what it holds),
// and the import says so; a streaming writer's open size is no cut.
TEST_F(MissingResources, AnImpulseResponseIsDescribedAndACutOneIsKeptWithAWarning) {
    std::string streaming = DecayWav(0.05, 0.01);
    streaming.replace(40, 4, std::string(4, '\xFF'));
    struct Case {
        const char* name;
        std::string bytes;
        const char* frames;
        const char* declared; // null: not cut
    } const cases[] = {
        {"Whole", DecayWav(0.05, 0.5), "24000", nullptr},
        {"CutTo100Bytes", DecayWav(0.05, 0.5).substr(0, 100), "28", "24000"},
        {"StreamingSize", streaming, "480", nullptr},
    };
    for (const Case& k : cases) {
        const std::vector<json> replies = Request({{"type", "saveLocalLibraryResource"}, {"resourceType", "ir"},
                                                   {"fileName", std::string(k.name) + ".wav"}, {"name", k.name},
                                                   {"data", Base64Encode(AsBytes(k.bytes))}});
        const std::vector<json> imported = OfType(replies, "resourceImported");
        ASSERT_EQ(imported.size(), 1u) << k.name << ": " << json(replies).dump();
        const ResourceRecord record = *c->GetResourceLibrary().Find("ir", imported[0]["id"]);
        EXPECT_EQ(record.metadata.at("sampleRate"), "48000") << k.name;
        EXPECT_EQ(record.metadata.at("channels"), "1") << k.name;
        EXPECT_EQ(record.metadata.at("frames"), k.frames) << k.name;
        if (k.declared == nullptr) {
            EXPECT_FALSE(record.metadata.count("declaredFrames")) << k.name;
            EXPECT_FALSE(imported[0].contains("warning")) << k.name;
            continue;
        }
        EXPECT_EQ(record.metadata.at("declaredFrames"), k.declared) << k.name;
        EXPECT_EQ(imported[0]["warning"], "its sound data ends after " + std::string(k.frames) + " of the " +
                                              k.declared + " samples its header gives; it is kept and plays what it holds")
            << k.name;
    }
}

// A blend picked on its pedal plays or says why it does not: one whose captures are gone,
// one that is no longer in the library; a good one says nothing and plays.
TEST_F(MissingResources, ABlendPickThatPlaysNothingSaysWhy) {
    SaveGoodAndGoneBlends();
    struct Case {
        const char* name;
        const char* blendId;
        const char* detail; // null: taken
    } const cases[] = {
        {"Playable", "blend-good", nullptr},
        // Right after a blend that plays: the outgoing pedal's models do not count.
        {"CapturesGone", "blend-gone", "None of the captures of \"Gone Duo\" could be loaded: missing \"Gone\""},
        {"NotInTheLibrary", "blend-deleted", "No blend of that name is in the library any more"},
    };
    for (const Case& k : cases) {
        LoadChain("blend-rig", {BlendNode("", 0.0)});
        const std::vector<json> replies =
            Request({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "blend"}, {"key", "blendId"}, {"value", k.blendId}});
        std::vector<json> refusals;
        for (const json& e : Errors(replies))
            if (e["message"] == "The blend was not taken") refusals.push_back(e);
        if (k.detail == nullptr) {
            EXPECT_TRUE(refusals.empty()) << k.name << ": " << json(refusals).dump();
            continue;
        }
        ASSERT_EQ(refusals.size(), 1u) << k.name << ": " << json(Errors(replies)).dump();
        EXPECT_EQ(refusals[0]["detail"], k.detail) << k.name;
    }
}

// A refused pick changes nothing: the pedal keeps its blend in the document and in the
// engine, and sounds as it did; the preset stays clean and the refusal is the one error.
TEST_F(MissingResources, ARefusedBlendPickChangesNothing) {
    SaveGoodAndGoneBlends();
    const double dry = DryGain();
    struct Case {
        const char* name;
        const char* blendId;
    } const cases[] = {{"CapturesGone", "blend-gone"}, {"NotInTheLibrary", "blend-deleted"}};
    for (const Case& k : cases) {
        LoadChain("blend-rig", {BlendNode("blend-good", 0.0)});
        ASSERT_NEAR(Gain() / dry, 0.25, 0.01) << k.name;
        c->OnEditorTick();
        host.TakeSent();
        ASSERT_FALSE(c->IsPresetDirty()) << k.name;
        ASSERT_TRUE(c->WorkingCopy()) << k.name;
        const std::string document = PresetDocumentToJson(*c->WorkingCopy());
        const std::string preset = c->ActivePresetId();
        const PresetInstance* running = c->Mixer().instanceList.FindLive(preset);
        ASSERT_NE(running, nullptr) << k.name;
        const GraphNode* played = FindGraphNode(running->executor.graph, "blend");
        ASSERT_NE(played, nullptr) << k.name;
        ASSERT_EQ(played->config.at("blendId"), "blend-good") << k.name;

        Send({{"type", "updateSignalPathNodeConfig"}, {"nodeId", "blend"}, {"key", "blendId"}, {"value", k.blendId}});
        c->OnEditorTick();
        const std::vector<json> replies = Replies();
        const std::vector<json> errors = Errors(replies);
        ASSERT_EQ(errors.size(), 1u) << k.name << ": " << json(errors).dump();
        EXPECT_EQ(errors[0]["message"], "The blend was not taken") << k.name;
        EXPECT_EQ(PresetDocumentToJson(*c->WorkingCopy()), document) << k.name;
        EXPECT_FALSE(c->IsPresetDirty()) << k.name;
        EXPECT_TRUE(OfType(replies, "presetDirtyChanged").empty()) << k.name;
        const PresetInstance* after = c->Mixer().instanceList.FindLive(preset);
        EXPECT_EQ(after, running) << k.name << ": no instance is built for it";
        const GraphNode* playing = after != nullptr ? FindGraphNode(after->executor.graph, "blend") : nullptr;
        ASSERT_NE(playing, nullptr) << k.name;
        EXPECT_EQ(playing->config.at("blendId"), "blend-good") << k.name;
        EXPECT_NEAR(Gain() / dry, 0.25, 0.01) << k.name << ": the pedal plays the blend it had";
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
