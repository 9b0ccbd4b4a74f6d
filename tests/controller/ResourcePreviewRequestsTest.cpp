// Resource and preset previews through HandleUIMessage: what the engine plays during and
// after a preview (blocks under the allocation guard), the temporary files, the session
// log and the page's errors.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "controller/presets/PresetDocumentJson.h"
#include "controller/resources/ResourcePreview.h"
#include "storage/FileUtilities.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/PresetGraphs.h"
#include "tests/controller/ResourceTestFiles.h"
#include "tests/controller/ZipFixtures.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kBlock = 256;

std::string ModelText(float tap) { return OneTapModelText(tap); }

std::string B64(const std::string& bytes) { return Base64Encode(AsBytes(bytes)); }

json CabNode(const std::string& id, const fs::path& wav) {
    return {{"id", id}, {"type", "cab_ir"}, {"params", json::object()},
            {"resources", json::array({{{"resourceType", "ir"}, {"filePath", wav.string()}}})}};
}

json Preview(const std::string& type, const std::string& tempId, const std::string& node, const std::string& bytes,
             json extra = json::object()) {
    json m = {{"type", "previewRemoteResource"}, {"resourceType", type}, {"tempResourceId", tempId},
              {"nodeId", node}, {"resourceIndex", 0}, {"data", B64(bytes)}};
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m;
}

class ResourcePreviewRequests : public ControllerFixtureBase {
protected:
    void SetUp() override {
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(AudioRoad::kRate, kBlock);
        RemoveAllActivePresets(*c);
        Send({{"type", "uiReady"}});
        Send({{"type", "setSetting"}, {"key", "audio.nam.autoInputCalibration"}, {"value", false}});
        c->OnEditorTick();
        host.TakeSent();
        full = WriteOneTapModel(Root() / "models", "full", 1.0f);
        half = WriteOneTapModel(Root() / "models", "half", 0.5f);
    }
    void Send(const json& message) { c->HandleUIMessage(message.dump()); }
    std::vector<json> Request(const json& message) {
        Send(message);
        c->RunMixerHousekeeping();
        std::vector<json> out;
        for (const std::string& text : host.TakeSent()) out.push_back(json::parse(text));
        return out;
    }
    void LoadChain(const std::string& id, const std::vector<json>& nodes) {
        Send({{"type", "loadPreset"}, {"preset", ChainPresetObject(id, nodes)}});
        c->RunMixerHousekeeping();
        host.TakeSent();
    }
    double Gain() {
        c->RunMixerHousekeeping();
        AudioRoad road(*c, kBlock);
        // Long enough for a preset crossfade to finish before the last block is measured.
        EXPECT_TRUE(road.Run(60, 0.01f));
        return road.Gain();
    }
    // The impulse response of the engine: a unit click, then silence.
    std::vector<float> Impulse(int blocks = 8) {
        c->RunMixerHousekeeping();
        AudioRoad settle(*c, kBlock);
        EXPECT_TRUE(settle.RunSilence(60));
        return tonewell::test::ImpulseAnswer(*c, blocks, kBlock);
    }
    fs::path Temp() const { return GetDataRoot() / "temp"; }
    fs::path PreviewFile(const std::string& tempId, const std::string& type) const {
        return Temp() / ResourcePreviewFileName(tempId, type);
    }
    // The edited preset's slot 0 of node.
    ResourceRef Slot(const std::string& node) const {
        const std::optional<ResourceRef> slot = GraphNodeSlot(c->WorkingCopy()->graph, node, 0);
        return slot.value_or(ResourceRef{});
    }
    static std::optional<ResourceRef> CachedSlot(const std::string& text, const std::string& node) {
        std::optional<Preset> preset = PresetDocumentFromJson(text);
        return preset ? GraphNodeSlot(preset->graph, node, 0) : std::nullopt;
    }

    FakePluginHost host;
    std::unique_ptr<PluginController> c;
    fs::path full, half;
};

TEST(ResourcePreviewNames, FileNameIsTheDecimalFnvHashOfTheTemporaryId) {
    // An empty id hashes to the FNV-1a 64-bit offset basis.
    EXPECT_EQ(ResourcePreviewFileName("", "ir"), "preview_14695981039346656037.wav");
    EXPECT_EQ(ResourcePreviewFileName("", "nam"), "preview_14695981039346656037.nam");
    // FNV-1a 64 of "a" is 0xaf63dc4c8601ec8c.
    EXPECT_EQ(ResourcePreviewFileName("a", "anything"), "preview_12638187200555641996.nam");
}

TEST(ResourcePreviewNames, StagedNamesAreCleanedBoundedAndMadeUnique) {
    std::vector<std::string> used;
    auto claim = [&](const std::string& name, const std::string& type) {
        std::string chosen = StagedPreviewFileName(name, type, [&](const std::string& n) {
            return std::find(used.begin(), used.end(), n) != used.end();
        });
        used.push_back(chosen);
        return chosen;
    };
    EXPECT_EQ(claim("My Cab", "ir"), "My_Cab.wav");
    EXPECT_EQ(claim("My Cab", "ir"), "My_Cab-2.wav");
    EXPECT_EQ(claim("My Cab", "ir"), "My_Cab-3.wav");
    EXPECT_EQ(claim("room.wav", "ir"), "room.wav.wav") << "a name ending in .wav keeps it";
    const std::string longName = claim(std::string(100, 'x'), "nam");
    EXPECT_EQ(longName.size(), 72u);
    EXPECT_EQ(longName.substr(68), ".nam");
}

TEST_F(ResourcePreviewRequests, APreviewIsHeardAndCancelGivesTheNodeItsResourceBack) {
    LoadChain("alpha", {AmpNode("amp", full.string())});
    const double reference = Gain();
    ASSERT_GT(reference, 0.001);

    Request(Preview("nam", "first", "amp", ModelText(0.25f)));
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3) << "the previewed model plays";
    const fs::path first = PreviewFile("first", "nam");
    EXPECT_EQ(Slot("amp").filePath, first);
    EXPECT_EQ(ReadText(first), ModelText(0.25f));
    EXPECT_EQ(LogLinesContaining("Preview started: ").back(), "Preview started: nam at " + PathToGenericUtf8(first));

    // A second preview of the same slot replaces the file but keeps the first saved resource.
    Request(Preview("nam", "second", "amp", ModelText(0.5f)));
    EXPECT_NEAR(Gain() / reference, 0.5, 1e-3);
    EXPECT_FALSE(fs::exists(first)) << "the replaced preview file is removed";

    const std::vector<json> replies = Request({{"type", "cancelPreviewResource"}});
    for (const json& r : replies) EXPECT_NE(r.value("type", ""), "error") << r.dump();
    EXPECT_NEAR(Gain() / reference, 1.0, 1e-3) << "the model the node had before plays again";
    EXPECT_EQ(Slot("amp").filePath, full);
    EXPECT_FALSE(fs::exists(PreviewFile("second", "nam")));
    EXPECT_EQ(LogLinesContaining("Preview cancelled").size(), 1u);

    // Nothing previewed: a cancel changes nothing and logs nothing.
    Request({{"type", "cancelPreviewResource"}});
    EXPECT_EQ(LogLinesContaining("Preview cancelled").size(), 1u);
}

TEST_F(ResourcePreviewRequests, ACancelRestoresOnlyThePresetThePreviewBelongsTo) {
    // Two presets in the mixer, each with a node called "amp".
    LoadChain("alpha", {AmpNode("amp", full.string())});
    Request({{"type", "addActivePreset"}, {"preset", ChainPresetObject("beta", {AmpNode("amp", half.string())})}});
    ASSERT_EQ(c->GetActivePresetIds().size(), 2u);
    Send({{"type", "setPresetMute"}, {"presetId", "beta"}, {"mute", true}});
    const double alphaAlone = Gain();
    ASSERT_GT(alphaAlone, 0.001);

    Request(Preview("nam", "t", "amp", ModelText(0.25f)));
    EXPECT_NEAR(Gain() / alphaAlone, 0.25, 1e-3) << "the preview plays in the edited preset, alpha";

    // The page now edits beta; the preview stays with alpha.
    Request({{"type", "focusMixerPreset"}, {"presetId", "beta"}});
    ASSERT_EQ(c->ActivePresetId(), "beta");
    Request({{"type", "cancelPreviewResource"}});

    EXPECT_EQ(Slot("amp").filePath, half) << "beta's node is not touched";
    const std::optional<ResourceRef> alphaSlot = CachedSlot(c->ActivePresetJson("alpha"), "amp");
    ASSERT_TRUE(alphaSlot.has_value());
    EXPECT_EQ(alphaSlot->filePath, full) << "alpha's node has its own model back";
    EXPECT_NEAR(Gain() / alphaAlone, 1.0, 1e-3) << "and alpha sounds as before the preview";
    Send({{"type", "setPresetMute"}, {"presetId", "beta"}, {"mute", false}});
    Send({{"type", "setPresetMute"}, {"presetId", "alpha"}, {"mute", true}});
    EXPECT_NEAR(Gain() / alphaAlone, 0.5, 1e-3) << "beta still plays its half-gain model";
}

TEST_F(ResourcePreviewRequests, AnImpulseFromAZipIsHeardInACabinetAndCancelBringsTheOldOneBack) {
    const std::string ownWav = DecayWav(0.02, 0.05);
    const std::string previewWav = DecayWav(0.005, 0.03, 48000);
    const fs::path own = Root() / "own.wav";
    const fs::path direct = Root() / "direct.wav";
    std::ofstream(own, std::ios::binary) << ownWav;
    std::ofstream(direct, std::ios::binary) << previewWav;

    LoadChain("direct", {CabNode("cab", direct)});
    const std::vector<float> previewSound = Impulse();
    LoadChain("own", {CabNode("cab", own)});
    const std::vector<float> ownSound = Impulse();
    ASSERT_NE(previewSound, ownSound);

    const ByteBuffer zipBytes = BuildZip({{"notes.txt", "read me"}, {"cabs/Tight.WAV", previewWav}});
    Request({{"type", "previewRemoteResource"}, {"resourceType", "ir"}, {"tempResourceId", "zip"},
             {"nodeId", "cab"}, {"isZip", true}, {"data", Base64Encode(ByteView(zipBytes.data(), zipBytes.size()))}});
    EXPECT_EQ(LogLinesContaining("Preview from zip: using ").back(), "Preview from zip: using cabs/Tight.WAV");
    std::vector<float> heard = Impulse();
    ASSERT_EQ(heard.size(), previewSound.size());
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], previewSound[i], 1e-6) << i;

    Request({{"type", "cancelPreviewResource"}});
    heard = Impulse();
    for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_NEAR(heard[i], ownSound[i], 1e-6) << i;
}

TEST_F(ResourcePreviewRequests, CancelWithoutRestoringKeepsThePreviewPlayingButRemovesTheFile) {
    LoadChain("alpha", {AmpNode("amp", full.string())});
    Request(Preview("nam", "t", "amp", ModelText(0.25f)));
    Request({{"type", "cancelPreviewResource"}, {"restoreOriginal", false}});
    EXPECT_EQ(Slot("amp").filePath, PreviewFile("t", "nam"));
    EXPECT_FALSE(fs::exists(PreviewFile("t", "nam")));
    // The state is idle: a later cancel has nothing to restore.
    Request({{"type", "cancelPreviewResource"}});
    EXPECT_EQ(Slot("amp").filePath, PreviewFile("t", "nam"));
}

struct PreviewFailure {
    const char* name;
    json request;
    const char* logLine;
    const char* detail; // of the "error" sent to the page
};

std::ostream& operator<<(std::ostream& os, const PreviewFailure& f) { return os << f.name; }

class ResourcePreviewFailures : public ResourcePreviewRequests, public ::testing::WithParamInterface<PreviewFailure> {};

TEST_P(ResourcePreviewFailures, ChangeNothingAndAreReported) {
    LoadChain("alpha", {AmpNode("amp", full.string())});
    const double reference = Gain();
    // A preview in place: a refused request must not end it either.
    Request(Preview("nam", "kept", "amp", ModelText(0.25f)));
    ClearSessionLog();

    const std::vector<json> replies = Request(GetParam().request);
    EXPECT_EQ(LogLinesContaining("Preview failed").size(), 1u);
    EXPECT_EQ(LogLinesContaining("Preview failed").front(), GetParam().logLine);
    bool shown = false;
    for (const json& r : replies)
        shown = shown || (r.value("type", "") == "error" && r.value("message", "") == "Preview failed" &&
                          r.value("detail", "") == GetParam().detail);
    EXPECT_TRUE(shown) << json(replies).dump();
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3) << "the preview in place still plays";
    EXPECT_FALSE(fs::exists(PreviewFile("bad", "ir")));
    EXPECT_FALSE(fs::exists(PreviewFile("bad", "nam")));

    Request({{"type", "cancelPreviewResource"}});
    EXPECT_NEAR(Gain() / reference, 1.0, 1e-3) << "the first saved resource is still the one restored";
}

json BadPreview(json members) {
    json m = {{"type", "previewRemoteResource"}, {"tempResourceId", "bad"}, {"nodeId", "amp"}};
    for (auto& [k, v] : members.items()) m[k] = v;
    return m;
}

std::string ZipB64(const std::vector<ZipFixtureEntry>& entries) {
    const ByteBuffer bytes = BuildZip(entries);
    return Base64Encode(ByteView(bytes.data(), bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ResourcePreviewFailures,
    ::testing::Values(
        PreviewFailure{"NoData", BadPreview({{"resourceType", "nam"}}),
                       "Preview failed: missing resource type or data", "Missing resource type or data"},
        PreviewFailure{"NoType", BadPreview({{"data", B64(ModelText(1.0f))}}),
                       "Preview failed: missing resource type or data", "Missing resource type or data"},
        PreviewFailure{"NotBase64", BadPreview({{"resourceType", "nam"}, {"data", "***"}}),
                       "Preview failed: invalid base64 payload", "Invalid base64 payload"},
        PreviewFailure{"NotAWave", BadPreview({{"resourceType", "ir"}, {"data", B64("<html>not a file</html>")}}),
                       "Preview failed: The data is not a WAV or AIFF file", "The data is not a WAV or AIFF file"},
        PreviewFailure{"NotAModel", BadPreview({{"resourceType", "nam"}, {"data", B64("RIFF....WAVE")}}),
                       "Preview failed: The data is not a NAM model file", "The data is not a NAM model file"},
        PreviewFailure{"ZipWithoutAnImpulse",
                       BadPreview({{"resourceType", "ir"}, {"isZip", true},
                                   {"data", ZipB64({{"model.nam", ModelText(1.0f)}})}}),
                       "Preview failed: no matching resource in zip", "No IR in the archive"},
        PreviewFailure{"ZipWithoutAModel",
                       BadPreview({{"resourceType", "nam"}, {"isZip", true}, {"data", ZipB64({{"cab.wav", DecayWav(0.02, 0.05)}})}}),
                       "Preview failed: no matching resource in zip", "No NAM model in the archive"},
        PreviewFailure{"ZipEntryThatIsNoModel",
                       BadPreview({{"resourceType", "nam"}, {"isZip", true}, {"data", ZipB64({{"amp.nam", "junk"}})}}),
                       "Preview failed: no matching resource in zip",
                       "No NAM model in the archive: The data is not a NAM model file"},
        PreviewFailure{"SlotFarBeyondAnyNode",
                       BadPreview({{"resourceType", "nam"}, {"resourceIndex", 1000000000}, {"data", B64(ModelText(1.0f))}}),
                       "Preview failed: no resource slot 1000000000", "No such resource slot"},
        PreviewFailure{"NotAZip", BadPreview({{"resourceType", "ir"}, {"isZip", true}, {"data", B64("plain bytes")}}),
                       "Preview failed: no matching resource in zip", "No IR in the archive"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Preset preview

json RemoteAmpNode() {
    return {{"id", "amp"},
            {"type", "49ea214c-91e6-41f9-bd27-ad6eec0ae90a"},
            {"params", {{"useCalibration", 1.0}}},
            {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "tone-42"}}})}};
}

TEST_F(ResourcePreviewRequests, APresetPreviewPlaysItsInlineModelWithoutAddingItToTheLibrary) {
    LoadChain("direct", {AmpNode("amp", full.string())});
    const double reference = Gain();

    json preset = ChainPresetObject("shared", {RemoteAmpNode()});
    preset["name"] = "Shared Tone";
    const std::vector<json> replies = Request(
        {{"type", "previewPreset"},
         {"preset", preset},
         {"presetId", "preview-shared"},
         {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "tone-42"}, {"name", "Lead Amp"},
                                     {"data", B64(ModelText(0.25f))}},
                                    {{"resourceType", "nam"}, {"resourceId", "tone-42"}, {"name", "Again"},
                                     {"data", B64(ModelText(0.5f))}},
                                    {{"resourceType", "wasm"}, {"resourceId", "m"}, {"data", B64("\0asm")}}})}});
    bool loaded = false;
    for (const json& r : replies) loaded = loaded || r.value("type", "") == "presetLoaded";
    EXPECT_TRUE(loaded) << json(replies).dump();
    EXPECT_EQ(c->ActivePresetId(), "preview-shared");
    EXPECT_NEAR(Gain() / reference, 0.25, 1e-3) << "the first element of a (type, id) pair is the one staged";
    EXPECT_EQ(LogLinesContaining("Tone preview: ").back(), "Tone preview: 1 file(s) staged for Shared Tone");
    const fs::path staged = Slot("amp").filePath;
    EXPECT_EQ(staged.filename(), "Lead_Amp.nam");
    EXPECT_EQ(staged.parent_path().parent_path(), GetDataRoot() / "temp" / "tone-preview");
    EXPECT_EQ(c->GetResourceLibrary().Size(), 0u) << "nothing is added to the library";

    // The next preview removes the first one's folder; one without files stages nothing.
    Request({{"type", "previewPreset"}, {"preset", ChainPresetObject("other", {AmpNode("amp", full.string())})}});
    EXPECT_FALSE(fs::exists(staged.parent_path()));
    EXPECT_EQ(LogLinesContaining("Tone preview: ").back(), "Tone preview: 0 file(s) staged for other");
    EXPECT_TRUE(Slot("amp").filePath.empty()) << "file paths from outside are dropped";
}

TEST_F(ResourcePreviewRequests, APresetPreviewSkipsFilesThatAreNotWhatTheySay) {
    LoadChain("direct", {AmpNode("amp", full.string())});
    Request({{"type", "previewPreset"},
             {"preset", ChainPresetObject("shared", {RemoteAmpNode()})},
             {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "tone-42"}, {"data", B64("MZ junk")}}})}});
    EXPECT_TRUE(Slot("amp").filePath.empty());
    EXPECT_EQ(LogLinesContaining("Tone preview: ").back(), "Tone preview: 0 file(s) staged for shared");
}

TEST_F(ResourcePreviewRequests, APresetPreviewWithoutAReadablePresetChangesNothing) {
    LoadChain("direct", {AmpNode("amp", full.string())});
    struct Case {
        json request;
        const char* detail;
    };
    const Case cases[] = {
        {{{"type", "previewPreset"}}, "No preset to preview"},
        {{{"type", "previewPreset"}, {"preset", "text"}}, "No preset to preview"},
        {{{"type", "previewPreset"}, {"preset", {{"name", "x"}, {"tags", {"ok", 7}}}}}, "The preset could not be read"},
    };
    for (const Case& k : cases) {
        const std::vector<json> replies = Request(k.request);
        ASSERT_EQ(replies.size(), 1u) << k.request.dump();
        EXPECT_EQ(replies[0]["message"], "Preview failed");
        EXPECT_EQ(replies[0]["detail"], k.detail);
        EXPECT_EQ(c->ActivePresetId(), "direct");
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
