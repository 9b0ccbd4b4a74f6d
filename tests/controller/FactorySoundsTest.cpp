// What a fresh install plays and measures with the sounds shipped in ui/: the factory set
// (every preset built from this program's own effects, with values in their ranges), the
// first factory preset on a fresh start (no latency, near the guitar's level, and audibly
// not the dry input), the demo clips (listed, at a DI level) and every factory preset's
// loudness through the level measurement, and the metronome's shipped click kits.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/presets/PresetArchive.h"
#include "controller/presets/ZipArchiveReader.h"
#include "controller/services/AudioFile.h"
#include "controller/services/DemoClips.h"
#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kSourceRoot = QUILLVANE_SOURCE_ROOT;
constexpr double kRate = 48000.0;
// PrepareToPlay and the processing loops share this size, so change it here and not in one of
// them.
constexpr int kBlock = 512;

// A file that cannot be opened reads as an empty buffer; the callers see it through the checks on
// what they decode from it.
ByteBuffer ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteBuffer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

PresetArchive ShippedArchive() {
    std::string error;
    PresetArchive archive = ReadPresetArchive(
        "Quillvane.quillvane.presets", ReadAll(kSourceRoot / "ui" / "presets" / "factory" / "Quillvane.quillvane.presets"),
        error);
    // An EXPECT, since ASSERT cannot return from a function with a result. A failed read is
    // recorded here, and the archive is returned all the same.
    EXPECT_TRUE(archive.ok) << error;
    return archive;
}

// The mono clip as the level measurement reads it.
std::vector<float> ClipSamples(const std::string& clipId) {
    std::string error;
    // Brought to kRate, so that sample i of the clip can be compared with sample i of the
    // controller's output.
    const auto clip = DecodeAndResampleClip(ReadDemoClipFile(kSourceRoot, clipId), kRate, clipId, clipId, error);
    EXPECT_TRUE(clip) << clipId << ": " << error;
    // A failed decode is recorded above and gives an empty vector, so callers that go on must cope
    // with a clip of no samples.
    return clip ? clip->channels.at(0) : std::vector<float>();
}

double RmsDb(const std::vector<float>& x) {
    double sum = 0.0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(1, x.size())));
}

// ---------------------------------------------------------------------------------------
// The factory set as shipped

TEST(FactorySet, CoversTheFirstSoundsAGuitaristReachesForWithBuiltInEffectsInRange) {
    RegisterAllEffects();
    const PresetArchive archive = ShippedArchive();
    ASSERT_GE(archive.presets.size(), 8u);
    // Gathered over the whole set, because the wanted tags may be spread over different presets.
    std::vector<std::string> tags;
    for (const Preset& preset : archive.presets) {
        // Failures further down name the preset and the scene, since many of the messages give
        // only the node or its type.
        SCOPED_TRACE(preset.id);
        EXPECT_FALSE(preset.name.empty());
        EXPECT_FALSE(preset.description.empty());
        EXPECT_FALSE(preset.tags.empty());
        tags.insert(tags.end(), preset.tags.begin(), preset.tags.end());
        ASSERT_FALSE(preset.scenes.empty());
        for (const PresetScene& scene : preset.scenes) {
            SCOPED_TRACE(scene.title);
            EXPECT_FALSE(scene.title.empty());
            for (const GraphNode& node : scene.graph.nodes) {
                if (node.type == "input" || node.type == "output") continue;
                // A node that refers to a resource would depend on something the archive's graph
                // does not carry by itself.
                EXPECT_TRUE(node.resources.empty()) << node.id << " names a file no install has";
                EffectRegistry& registry = EffectRegistry::Instance();
                ASSERT_TRUE(registry.FindDescriptor(node.type)) << node.type << " is no effect of this program";
                EXPECT_TRUE(registry.Create(registry.ResolveAlias(node.type))) << node.type;
                for (const auto& [key, value] : node.params) {
                    // Each stored value needs a descriptor of the same key, and it may lie on the
                    // limits. The pointer is asserted first because the range checks read through
                    // it.
                    const EffectParameterDescriptor* row = registry.FindParameterDescriptor(node.type, key);
                    ASSERT_NE(row, nullptr) << node.type << " has no parameter " << key;
                    EXPECT_GE(value, row->min) << node.id << "." << key;
                    EXPECT_LE(value, row->max) << node.id << "." << key;
                }
            }
        }
    }
    // What a guitarist reaches for first, each somewhere in the set.
    for (const char* wanted : {"clean", "edge of breakup", "crunch", "high gain", "lead", "delay", "ambient", "reverb",
                               "fuzz", "bass"})
        EXPECT_NE(std::find(tags.begin(), tags.end(), wanted), tags.end()) << "no preset tagged " << wanted;

    // Every preset sits in a folder.
    std::vector<std::string> filed;
    // Only the top level is read: a preset listed solely in a child folder would count as unfiled.
    // A folder without presetIds adds nothing.
    for (const json& folder : archive.presetFolders)
        for (const json& id : folder.value("presetIds", json::array())) filed.push_back(id.get<std::string>());
    for (const Preset& preset : archive.presets)
        EXPECT_NE(std::find(filed.begin(), filed.end(), preset.id), filed.end()) << preset.id << " is in no folder";
}

// ---------------------------------------------------------------------------------------
// A fresh install: the controller as the standalone program and a new plug-in start it

class FreshInstall : public ControllerFixtureBase {
protected:
    // The host's root, rate and standalone flag are set before the controller is made from it. The
    // last call drops the messages of the start, so a test begins with an empty list, while the
    // latencies the host recorded stay available.
    void SetUp() override {
        host.resourceRoot = kSourceRoot;
        host.sampleRate = kRate;
        host.standalone = true;
        c = MakeController(host);
        c->Mixer().SetMultiCoreEnabled(false);
        c->PrepareToPlay(kRate, kBlock);
        c->HandleUIMessage(R"({"type":"uiReady"})");
        c->RunMixerHousekeeping();
        host.TakeSent();
    }
    // The page's "measurePresetLevel", answered on this (message) thread.
    json Measure(json request) {
        request["type"] = "measurePresetLevel";
        c->HandleUIMessage(request.dump());
        // Each turn runs the work posted to the host and then looks through what was sent; other
        // messages are dropped on the way. 6000 turns with a sleep of 5 ms give the measurement at
        // least 30 s before the test fails.
        for (int i = 0; i < 6000; ++i) {
            host.RunPosted();
            for (const std::string& text : host.TakeSent()) {
                const std::string type = TypeOf(text);
                // A failed measurement is returned as well, so callers check the type before they
                // read the levels.
                if (type == "presetLevelMeasured" || type == "presetLevelMeasureFailed") return json::parse(text);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no reply to " << request.dump();
        return json();
    }
    // A preset without effects, sent in the request itself instead of by id. It puts the dry clip
    // through the same measurement and so gives the level to compare with.
    static json Passthrough() {
        return {{"id", "dry"},
                {"name", "Dry"},
                {"graph",
                 {{"nodes", {{{"id", "__input__"}, {"type", "input"}}, {{"id", "__output__"}, {"type", "output"}}}},
                  {"edges", {{{"from", "__input__"}, {"to", "__output__"}}}}}}};
    }

    // Declared before the controller, which is made on it and must be destroyed first.
    SaveDialogHost host;
    std::unique_ptr<PluginController> c;
};

TEST_F(FreshInstall, PlaysTheFirstFactoryPresetWithoutLatencyAndNotTheDryGuitar) {
    ASSERT_TRUE(c->WorkingCopy());
    EXPECT_EQ(c->ActivePresetId(), "Quillvane__clean-glass");
    EXPECT_EQ(c->WorkingCopy()->category, "Factory");
    EXPECT_EQ(c->Mixer().GetLatencySamples(), 0);
    ASSERT_FALSE(host.latencies.empty()) << "the host was never told the latency";
    // Looks at every latency the host was told, not just the last. all_of is true for an empty
    // list, which is why the list is first asserted to hold something.
    EXPECT_TRUE(std::all_of(host.latencies.begin(), host.latencies.end(), [](int l) { return l == 0; }));
    EXPECT_FALSE(LogLinesContaining("Loaded first available preset: Clean Glass").empty());

    // The demo riff through the live road, as a guitar on both inputs.
    const std::vector<float> clip = ClipSamples("di-riff-03");
    ASSERT_GT(clip.size(), static_cast<std::size_t>(kRate));
    std::vector<float> left(kBlock), right(kBlock), outLeft;
    // About 0.707, the gain at which each side would carry an unprocessed input placed at the
    // centre.
    const float side = static_cast<float>(std::cos(std::numbers::pi / 4.0));
    double residual = 0.0, dry = 0.0;
    // Whole blocks only: a rest of fewer than 512 samples at the end of the clip is not played.
    for (std::size_t at = 0; at + kBlock <= clip.size(); at += kBlock) {
        std::copy(clip.begin() + static_cast<std::ptrdiff_t>(at), clip.begin() + static_cast<std::ptrdiff_t>(at + kBlock),
                  left.begin());
        // ProcessBlock writes into its input buffers, so both sides are filled again for each
        // block.
        right = left;
        {
            AllocationGuard guard;
            ASSERT_TRUE(c->ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock));
        }
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_TRUE(std::isfinite(left[i]) && std::isfinite(right[i]));
            // Adds up the difference from the dry signal. A mere trim by a factor g would give a
            // ratio of (1 - g) squared: 0.8 gives 0.04, and halving gives 0.25, which still does
            // not pass the limit below.
            const double d = left[i] - side * clip[at + i];
            residual += d * d;
            dry += static_cast<double>(side * clip[at + i]) * (side * clip[at + i]);
        }
        outLeft.insert(outLeft.end(), left.begin(), left.end());
    }
    // A new preset would give the input back at the centre of the mix; the factory preset
    // changes it by far more than a trim would.
    EXPECT_GT(residual / dry, 0.25) << "the output is the dry input";
    EXPECT_GT(RmsDb(outLeft), -40.0) << "the factory preset is silent";

    // And it plays near the level of the guitar: within 3 LU of the dry clip, as measured.
    const json wet = Measure({{"presetId", "Quillvane__clean-glass"}});
    // Measured on the same route as the preset, so the gain of the mix is in both figures and
    // drops out of the comparison.
    const json reference = Measure({{"preset", Passthrough()}});
    ASSERT_EQ(wet.value("type", ""), "presetLevelMeasured") << wet.dump();
    ASSERT_EQ(reference.value("type", ""), "presetLevelMeasured") << reference.dump();
    EXPECT_EQ(wet["latencySamples"], 0);
    EXPECT_NEAR(wet["integratedLufs"].get<double>(), reference["integratedLufs"].get<double>(), 3.0);
    EXPECT_LT(wet["peakDbfs"].get<double>(), -1.0);
}

TEST_F(FreshInstall, ListsTheDemoClipsAtADiLevel) {
    const json clips = DemoClipListJson(kSourceRoot);
    ASSERT_GE(clips.size(), 3u);
    bool riff = false;
    for (const json& clip : clips) {
        const std::string id = clip["id"];
        SCOPED_TRACE(id);
        riff = riff || id == "di-riff-03";
        EXPECT_NE(clip["title"].get<std::string>().find("synthesised"), std::string::npos);
        // Decoded without resampling first, so that the channel count and rate checked here are
        // the file's own.
        const auto decoded = DecodeAudioBytes(ReadDemoClipFile(kSourceRoot, id));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->channelCount, 1u);
        EXPECT_EQ(decoded->sampleRate, kRate);
        const std::vector<float> x = ClipSamples(id);
        const double seconds = static_cast<double>(x.size()) / kRate;
        EXPECT_GE(seconds, 4.0);
        EXPECT_LE(seconds, 12.0);
        // Between -19 and -17 dB RMS, so a clip can be exchanged without shifting the levels
        // measured through it by much.
        EXPECT_NEAR(RmsDb(x), -18.0, 1.0);
        float peak = 0.0f;
        for (float v : x) peak = std::max(peak, std::fabs(v));
        // -0.5 dB is a sample value of about 0.944.
        EXPECT_LT(20.0 * std::log10(peak), -0.5) << "a pick attack clips";
    }
    EXPECT_TRUE(riff) << "the level measurement's clip is missing";

    // The page's state lists them too.
    c->HandleUIMessage(R"({"type":"requestState"})");
    c->OnEditorTick();
    bool listed = false;
    // If several state messages arrive, the last one decides. The whole array is compared, so the
    // order and every field must match the list read from disk.
    for (const json& m : TakeParsed(host))
        if (m.value("type", "") == "state") listed = m["demoClips"] == clips;
    EXPECT_TRUE(listed);
}

// The demo riff previews and renders by its id through the factory preset.
TEST_F(FreshInstall, PreviewsAndRendersTheDemoRiffThroughTheFactoryPreset) {
    c->HandleUIMessage(R"({"type":"previewDemoAudio","clipId":"di-riff-03"})");
    EXPECT_TRUE(c->DemoPreview().IsPlaying());
    c->HandleUIMessage(R"({"type":"stopDemoAudio"})");
    // Clears the messages of the preview, so that the single save counted below comes from the
    // render.
    host.TakeSent();

    const fs::path out = Root() / "render.wav";
    // The host's save dialog answers with this path, and the rendered file is read back from
    // there.
    host.answer = out;
    c->HandleUIMessage(R"({"type":"renderDemoAudio","clipId":"di-riff-03"})");
    const auto saved = OfType(host.TakeSent(), "demoAudioRenderSaved");
    ASSERT_EQ(saved.size(), 1u);
    const auto rendered = DecodeAudioBytes(ReadAll(out));
    ASSERT_TRUE(rendered);
    const std::vector<float> clip = ClipSamples("di-riff-03");
    // Ensures that at least half of the clip is compared, since the loop below stops at the
    // shorter of the two signals.
    ASSERT_GE(rendered->channels[0].size(), clip.size() / 2);
    double residual = 0.0, dry = 0.0;
    const double side = std::cos(std::numbers::pi / 4.0);
    for (std::size_t i = 0; i < std::min(clip.size(), rendered->channels[0].size()); ++i) {
        // The same measure as in the live test: the distance from the dry clip at centre gain,
        // relative to the dry clip's energy.
        const double d = rendered->channels[0][i] - side * clip[i];
        residual += d * d;
        dry += side * clip[i] * side * clip[i];
    }
    EXPECT_GT(residual / dry, 0.25) << "the render is the dry clip";
}

// Each factory preset, every scene, through the page's level measurement on the demo riff.
// Every factory graph is one serial chain, so a node that went silent would silence it.
TEST_F(FreshInstall, EveryFactoryPresetMeasuresWithinThreeLuOfTheSetsMedian) {
    const PresetArchive archive = ShippedArchive();
    struct Row {
        std::string id;
        std::string scene;
        double lufs;
        double peak;
        int latency;
    };
    std::vector<Row> rows;
    // The median is taken over first scenes only, so a preset with many scenes does not weigh more
    // than the others.
    std::vector<double> firstScenes;
    for (const Preset& preset : archive.presets)
        for (const PresetScene& scene : preset.scenes) {
            const json reply = Measure({{"presetId", preset.id}, {"sceneId", scene.id}});
            ASSERT_EQ(reply.value("type", ""), "presetLevelMeasured") << preset.id << ": " << reply.dump();
            EXPECT_EQ(reply["clipId"], "di-riff-03");
            // Asserted before the value is read, because get<double> throws on anything that is
            // not a number.
            ASSERT_TRUE(reply["integratedLufs"].is_number()) << preset.id << " is silent";
            rows.push_back({preset.id, scene.title, reply["integratedLufs"].get<double>(),
                            reply["peakDbfs"].get<double>(), reply["latencySamples"].get<int>()});
            // Compares addresses, not contents, so a later scene with the same title or id is not
            // taken for the first one.
            if (&scene == &preset.scenes.front()) firstScenes.push_back(rows.back().lufs);
        }
    std::vector<double> sorted = firstScenes;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    // With an odd count this is the middle value, with an even one the mean of the two in the
    // middle: for 8 presets, entries 3 and 4 of the sorted list.
    const double median = n % 2 == 1 ? sorted[n / 2] : 0.5 * (sorted[n / 2 - 1] + sorted[n / 2]);
    const json dry = Measure({{"preset", Passthrough()}});
    ASSERT_EQ(dry.value("type", ""), "presetLevelMeasured") << dry.dump();
    // The table is printed on a pass too. The dry clip's line is there for orientation; nothing is
    // asserted about its distance from the median.
    std::printf("%-20s %-20s %9s %9s %8s %8s\n", "preset", "scene", "LUFS", "vs median", "peak", "latency");
    std::printf("%-20s %-20s %9.2f %+9.2f %8.2f %8d\n", "(the dry clip)", "", dry["integratedLufs"].get<double>(),
                dry["integratedLufs"].get<double>() - median, dry["peakDbfs"].get<double>(), 0);
    for (const Row& r : rows) {
        std::printf("%-20s %-20s %9.2f %+9.2f %8.2f %8d\n", r.id.c_str(), r.scene.c_str(), r.lufs, r.lufs - median, r.peak,
                    r.latency);
        // Every scene is held to the median, including those that did not go into it. A deviation
        // is reported for each row, because EXPECT lets the loop go on.
        EXPECT_NEAR(r.lufs, median, 3.0) << r.id << " / " << r.scene;
        EXPECT_LT(r.peak, 0.0) << r.id << " / " << r.scene;
    }
}

// ---------------------------------------------------------------------------------------
// The metronome's shipped kits

TEST_F(FreshInstall, TheMetronomeOffersTheShippedKitsAndPlaysTheirSamples) {
    c->HandleUIMessage(R"({"type":"requestState"})");
    c->OnEditorTick();
    json metronome;
    for (const json& m : TakeParsed(host))
        if (m.value("type", "") == "state" && m.contains("metronome")) metronome = m["metronome"];
    // Arrays compare in order, so this also fixes the order in which the kits are offered.
    EXPECT_EQ(metronome["clickTypes"], (json::array({{{"id", "kit1"}, {"label", "Woodblock"}},
                                                     {{"id", "beep"}, {"label", "Beep"}}})));
    EXPECT_EQ(metronome["clickType"], "kit1");

    // The accent of the first beat is the kit's high sample, at the centre of the mix.
    RemoveAllActivePresets(*c);
    // With the presets removed and silent input, the click is all that should be heard. 0 dB
    // leaves the sample's level alone, and at 120 bpm a beat lasts 24000 samples, so the 512
    // played here hold the first beat only.
    c->HandleUIMessage(json({{"type", "setMetronome"}, {"bpm", 120}, {"volumeDb", 0.0}, {"enabled", true}}).dump());
    // Asserted first, since a click made without samples could not match the file below.
    ASSERT_TRUE(c->Metronome().UsesSamples());
    const auto high = DecodeAudioBytes(ReadAll(kSourceRoot / "ui" / "metronome" / "kit1" / "High.wav"));
    ASSERT_TRUE(high);
    std::vector<float> left(kBlock, 0.0f), right(kBlock, 0.0f);
    {
        AllocationGuard guard;
        ASSERT_TRUE(c->ProcessBlock({left.data(), right.data()}, {left.data(), right.data()}, kBlock));
    }
    const double side = std::cos(std::numbers::pi / 4.0);
    double error = 0.0, energy = 0.0;
    for (int i = 0; i < kBlock; ++i) {
        // Compared index by index from 0, so the sample has to start exactly at the beginning of
        // the block, not merely within it.
        const double want = high->channels[0][static_cast<std::size_t>(i)] * side;
        error = std::max(error, std::fabs(left[i] - want));
        energy += want * want;
    }
    // Without this, a silent output would match a file that begins with silence.
    EXPECT_GT(energy, 1.0) << "the high sample is loud in its first block";
    // The limit applies to the worst single sample. 2e-4 is between six and seven steps of a
    // 16-bit sample, which leaves room for rounding but not for another sound.
    EXPECT_LT(error, 2e-4) << "the accent is not the kit's sample";
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
