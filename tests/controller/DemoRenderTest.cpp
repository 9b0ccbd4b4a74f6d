/*
 * Checks how a demo clip, a recorded take or audio sent in a message becomes a 16-bit WAV file
 * rendered through the current preset. The first tests call the clip manifest, sample rate and
 * file name helpers directly. The rest send JSON requests to a started controller, let a fake host
 * answer the save dialog, then read the written file back and compare it with values worked out
 * from the input. Each fixture test gets its preset and live engine state through shared helpers,
 * and several run live blocks before or after a render to show that preview and engine are not
 * disturbed by it.
 */
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PlannedUiMessages.h"
#include "controller/resources/WavEncoder.h"
#include "controller/services/AudioFile.h"
#include "controller/services/DemoClips.h"
#include "controller/services/DemoRender.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/controller/RiffTestSupport.h"
#include "tests/mixer/MixerTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// The clip manifest

void WriteManifest(const fs::path& root, const std::string& text) {
    // The folders must exist first, since an output stream creates a file but not its parent
    // directories.
    fs::create_directories(root / "ui" / "demo");
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // the next lookup reads the full text. Opening it truncates, so a second call replaces the
    // earlier manifest.
    std::ofstream(root / "ui" / "demo" / "clips.json") << text;
}

// Only the last part of a listed file name is used: "../../etc/passwd" ends up as "passwd" inside
// the demo folder. A name of ".." has no usable last part and is refused. An empty id, an unknown
// id and a manifest that does not parse all give an empty path, and the broken manifest also gives
// an empty list, not an error.
TEST(DemoClips, AManifestNeverPointsOutsideItsFolder) {
    TempFolder temp;
    WriteManifest(temp.path(),
                  R"({"clips":[{"id":"up","file":"../../etc/passwd"},{"id":"dots","file":".."},{"id":""},{"id":"ok","file":"a.wav"}]})");
    EXPECT_EQ(FindDemoClip(temp.path(), "up"), temp.path() / "ui" / "demo" / "passwd");
    EXPECT_TRUE(FindDemoClip(temp.path(), "dots").empty());
    EXPECT_TRUE(FindDemoClip(temp.path(), "").empty());
    EXPECT_TRUE(FindDemoClip(temp.path(), "none").empty());
    EXPECT_EQ(FindDemoClip(temp.path(), "ok"), temp.path() / "ui" / "demo" / "a.wav");
    WriteManifest(temp.path(), "not json");
    EXPECT_TRUE(FindDemoClip(temp.path(), "ok").empty());
    EXPECT_EQ(DemoClipListJson(temp.path()), json::array());
}

// The list shows a missing title empty; the lookup names the clip by its id instead.
TEST(DemoClips, ListAndLookupTitles) {
    TempFolder temp;
    EXPECT_EQ(DemoClipListJson(temp.path()), json::array()) << "no manifest";
    EXPECT_EQ(DemoClipListJson(fs::path()), json::array()) << "no resource root";
    // Entries without an id and entries that are not objects, such as the 7, are skipped without
    // losing their neighbours. Unknown keys beside "clips" are ignored.
    WriteManifest(temp.path(), R"({"clips":[{"id":"lick","title":"Blues Lick","file":"lick.wav"},
                                            {"title":"no id"}, 7, {"id":"bare","file":"bare.mp3"}],
                                   "other":1})");
    EXPECT_EQ(DemoClipListJson(temp.path()),
              (json{{{"id", "lick"}, {"title", "Blues Lick"}}, {{"id", "bare"}, {"title", ""}}}));
    std::string title = "unchanged";
    EXPECT_EQ(FindDemoClip(temp.path(), "bare", &title), temp.path() / "ui" / "demo" / "bare.mp3");
    EXPECT_EQ(title, "bare");
    EXPECT_EQ(FindDemoClip(temp.path(), "lick", &title), temp.path() / "ui" / "demo" / "lick.wav");
    EXPECT_EQ(title, "Blues Lick");
    // Reset to a marker so that the failed lookup below can be seen to leave the caller's title
    // alone.
    title = "unchanged";
    EXPECT_TRUE(FindDemoClip(temp.path(), "missing", &title).empty());
    EXPECT_EQ(title, "unchanged");
}

// ---------------------------------------------------------------------------------------
// Rate and name

TEST(DemoRenderRate, RequestedRatesResolve) {
    // Absent, null, zero and negative requests fall back to the engine's rate. Fractions are
    // rounded, so 44100.4 resolves to 44100, while 44099.4 is refused. The upper limit applies
    // before rounding: 192000.4 is refused although it would round to the accepted 192000. The
    // last row shows that an engine rate of zero is an error even when the request itself is good.
    // Every error comes with a rate of 0.
    struct Case {
        json request;
        double engine;
        double rate;
        const char* error;
    } cases[] = {
        {json::object(), 48000.0, 48000.0, ""},
        {{{"renderSampleRate", nullptr}}, 44100.0, 44100.0, ""},
        {{{"renderSampleRate", 44100.4}}, 48000.0, 44100.0, ""},
        {{{"renderSampleRate", 96000.0}}, 48000.0, 96000.0, ""},
        {{{"renderSampleRate", 192000}}, 48000.0, 192000.0, ""},
        {{{"renderSampleRate", 0}}, 48000.0, 48000.0, ""},
        {{{"renderSampleRate", -1}}, 88200.0, 88200.0, ""},
        {{{"renderSampleRate", 32000}}, 48000.0, 0.0, "Unsupported render sample rate"},
        {{{"renderSampleRate", 200000}}, 48000.0, 0.0, "Unsupported render sample rate"},
        {{{"renderSampleRate", 192000.4}}, 48000.0, 0.0, "Unsupported render sample rate"},
        {{{"renderSampleRate", 44099.4}}, 48000.0, 0.0, "Unsupported render sample rate"},
        {{{"renderSampleRate", "48000"}}, 48000.0, 0.0, "Render sample rate is invalid"},
        {{{"renderSampleRate", true}}, 48000.0, 0.0, "Render sample rate is invalid"},
        {{{"renderSampleRate", 48000}}, 0.0, 0.0, "Audio device sample rate is unavailable"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ResolveRenderSampleRate(c.request, c.engine, error), c.rate) << c.request.dump();
        EXPECT_EQ(error, c.error) << c.request.dump();
    }
    // The plain predicate has no fallback: 0 is unsupported here, though the resolver above turns
    // a requested 0 into the engine's rate.
    EXPECT_TRUE(IsSupportedRenderSampleRate(176400.0));
    EXPECT_FALSE(IsSupportedRenderSampleRate(0.0));
    EXPECT_FALSE(IsSupportedRenderSampleRate(-44100.0));
}

// The rate is added as whole kilohertz without the fraction, so 44100 gives 44 and 176400 gives
// 176. One trailing ".wav" is dropped in either case, which is why "x.wav.wav" keeps its inner
// one. Spaces become underscores, and path separators and leading dots vanish, so
// "../../etc/take.wav" becomes "etctake", while the dot within "2.0" stays.
TEST(DemoRenderName, ProposedNamesCarryTheRateInKilohertz) {
    struct Case {
        const char* suggested;
        double rate;
        const char* name;
    } cases[] = {
        {"", 48000.0, "demo-audio-48.wav"},
        {"", 44100.0, "demo-audio-44.wav"},
        {"", 176400.0, "demo-audio-176.wav"},
        {"demo-audio.wav", 88200.0, "demo-audio-88.wav"},
        {"My Take.WAV", 48000.0, "My_Take-48.wav"},
        {"../../etc/take.wav", 48000.0, "etctake-48.wav"},
        {"Lick 2.0", 96000.0, "Lick_2.0-96.wav"},
        {"x.wav.wav", 48000.0, "x.wav-48.wav"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeRenderFileName(c.suggested, c.rate), c.name) << c.suggested;
}

// ---------------------------------------------------------------------------------------
// Through the controller

// A preset alone in the mixer sits in the centre: equal-power panning gives each side cos(pi/4).
const float kCentre = static_cast<float>(std::cos(std::numbers::pi / 4.0));

// The codes a 16-bit WAV stores for x, as the reader gives them back.
double Stored(float x) { return std::lround(std::clamp(x, -1.0f, 1.0f) * 32767.0f) / 32768.0; }

// The encoder takes pointers to the channels, so the loop must bind by reference: a copy would
// leave each pointer dangling after its pass. The caller's vectors only need to live until the
// call returns.
std::vector<std::uint8_t> Wav16(const std::vector<std::vector<float>>& channels, int rate) {
    std::vector<const std::vector<float>*> pointers;
    for (const std::vector<float>& c : channels) pointers.push_back(&c);
    return EncodeWav16(pointers, rate);
}

// Starts a controller with an empty mixer and 512-frame blocks, and a host whose save dialog
// returns host.answer. Tests change that answer to pick the target file or to cancel.
class DemoRenderRequests : public StartedControllerFixture<SaveDialogHost> {
protected:
    static constexpr int kBlock = 512;
    void SetUp() override {
        RegisterMixerTestEffects();
        StartController({.blockSize = kBlock, .emptyMixer = true});
        // Refusal tests rely on nothing being at this path until a render writes it.
        host.answer = Root() / "out" / "render.wav";
    }
    // A failed ASSERT here leaves only this helper, not the calling test. The 60 blocks come to
    // 30720 frames, 0.64 s at 48 kHz.
    void UsePreset(PresetDocument preset) {
        ASSERT_TRUE(c->ApplyPreset(preset, "render", "Render"));
        Play(60); // the preset's hand-over fade
    }
    // Live blocks of silence through the block entry, under the guard; the largest output.
    float Play(int blocks, float input = 0.0f) {
        std::vector<float> l(kBlock), r(kBlock);
        float peak = 0.0f;
        for (int b = 0; b < blocks; ++b) {
            // The block is processed in place, so the buffers hold the previous output by now.
            // Without the refill each pass would feed the chain its own result.
            std::fill(l.begin(), l.end(), input);
            std::fill(r.begin(), r.end(), input);
            StereoBlock io{l.data(), r.data()};
            {
                // The inner braces end the guard's life right after the block call, so the peak
                // scan below is not covered by it.
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            // Absolute values are taken so that a negative swing counts as much as a positive one.
            for (int i = 0; i < kBlock; ++i) peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
        }
        return peak;
    }
    // Returns the first reply that reports an outcome, saved or failed, and passes over others
    // such as the notice that a preview stopped. The request is taken by value, so setting its
    // type leaves the caller's object alone. With no outcome among the replies it records a
    // failure and returns a null value.
    json Render(json request) {
        request["type"] = "renderDemoAudio";
        const std::vector<json> replies = Request(request);
        for (const json& reply : replies) {
            const std::string type = reply.value("type", "");
            if (type == "demoAudioRenderSaved" || type == "demoAudioRenderFailed") return reply;
        }
        ADD_FAILURE() << "no render reply in " << json(replies).dump();
        return {};
    }
    static json Payload(const std::vector<std::uint8_t>& wav, const char* title = "Dropped") {
        return {{"audio", {{"id", "drop-1"}, {"title", title}, {"data", Base64Encode(wav)}}}};
    }
    // Reads the rendered file back. host.answer must hold a path, so this must not be called after
    // a test has reset it to cancel the dialog. Unreadable audio records a failure and yields an
    // empty result.
    DecodedAudio Written() const {
        const ByteBuffer bytes = ReadFileToString(*host.answer);
        std::optional<DecodedAudio> audio = ReadWavBytes(bytes);
        EXPECT_TRUE(audio.has_value()) << host.answer->string();
        return audio.value_or(DecodedAudio{});
    }
};

// A null area means that the planned table has no entry for this message.
TEST_F(DemoRenderRequests, LeavesThePlannedTable) { EXPECT_EQ(FindPlannedUiMessageArea("renderDemoAudio"), nullptr); }

// Dropped stereo audio goes through the preset (half gain, 300 samples late) into the chosen
// file, sample for sample, and the quiet tail after the last echo is cut.
TEST_F(DemoRenderRequests, DroppedAudioIsRenderedThroughThePresetIntoTheChosenFile) {
    constexpr int kDelay = 300;
    UsePreset(GainPreset(0.5, kDelay, kMixerDelayType));
    const std::vector<float> left = DistinctSignal(5000, 3), right = DistinctSignal(5000, 4);
    // Cleared here so that the exact one-line comparison at the end sees only what this render
    // logs.
    ClearSessionLog();

    json request = Payload(Wav16({left, right}, 48000));
    request["suggestedName"] = "My Take.WAV";
    const json saved = Render(request);
    EXPECT_EQ(saved, (json{{"type", "demoAudioRenderSaved"}, {"path", host.answer->string()}, {"sampleRate", 48000.0}}));
    EXPECT_EQ(host.lastTitle, "Render Demo Audio");
    EXPECT_EQ(host.lastName, "My_Take-48.wav");
    EXPECT_EQ(host.lastType, BrowseFileType::Audio);

    const DecodedAudio out = Written();
    EXPECT_EQ(out.sampleRate, 48000.0);
    EXPECT_EQ(out.bitsPerSample, 16u);
    ASSERT_EQ(out.channelCount, 2u);
    // 5000 frames of clip plus 300 of delay make 5300. The quiet frames rendered while waiting for
    // the tail to end must not reach the file.
    ASSERT_EQ(out.channels[0].size(), 5000u + kDelay) << "the echo's end, nothing after it";
    // The signal is quantised twice, once in the sent WAV and once in the rendered file, so the
    // expected value nests Stored. A sample of 0.5 is sent as code 16384 and reads back as 0.5.
    // Centre panning and the half gain make it 0.17678, which is stored as code 5792. The
    // tolerance is one 16-bit step, with a little room for floating point error. The first 300
    // frames must be silent.
    for (std::size_t i = 0; i < out.channels[0].size(); ++i) {
        const float inL = i < kDelay ? 0.0f : static_cast<float>(Stored(left[i - kDelay]));
        const float inR = i < kDelay ? 0.0f : static_cast<float>(Stored(right[i - kDelay]));
        ASSERT_NEAR(out.channels[0][i], Stored(kCentre * 0.5f * inL), 1.0 / 32768.0 + 1e-9) << i;
        ASSERT_NEAR(out.channels[1][i], Stored(kCentre * 0.5f * inR), 1.0 / 32768.0 + 1e-9) << i;
    }
    EXPECT_EQ(LogLinesContaining("Demo audio rendered"),
              std::vector<std::string>{"Demo audio rendered (48000 Hz): " + host.answer->string()});
}

// One channel is played on both inputs; a render at 96 kHz is converted first and its file
// says so.
TEST_F(DemoRenderRequests, OneChannelFeedsBothSidesAndAnotherRateIsConvertedFirst) {
    UsePreset(GainPreset(1.0));
    const std::vector<float> mono = DistinctSignal(4800, 9);
    const json saved = Render(Payload(Wav16({mono}, 48000)));
    ASSERT_EQ(saved.value("type", ""), "demoAudioRenderSaved") << saved.dump();
    DecodedAudio out = Written();
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.channels[0].size(), mono.size());
    // Exact equality is right here: both sides get the same input and the same centre gain, so
    // even rounding must agree.
    EXPECT_EQ(out.channels[0], out.channels[1]);
    for (std::size_t i = 0; i < mono.size(); ++i) ASSERT_NEAR(out.channels[0][i], Stored(kCentre * static_cast<float>(Stored(mono[i]))), 1.0 / 32768.0) << i;

    // The same 48 kHz clip again, now with a requested rate. With no suggested name, the default
    // "demo-audio" is used and carries the new rate.
    json request = Payload(Wav16({mono}, 48000));
    request["renderSampleRate"] = 96000;
    EXPECT_EQ(Render(request)["sampleRate"], 96000.0);
    EXPECT_EQ(host.lastName, "demo-audio-96.wav");
    out = Written();
    EXPECT_EQ(out.sampleRate, 96000.0);
    // 0.1 s of audio stays 0.1 s (the converter may leave a sample of either edge quiet).
    EXPECT_NEAR(static_cast<double>(out.channels[0].size()), 9600.0, 2.0);
}

// The tail: a chain that rings on is cut off after eight seconds; one whose output stays
// under the quiet level from the start is kept whole, its quiet tail included.
TEST_F(DemoRenderRequests, TheTailEndsAfterAQuarterSecondOfQuietOrEightSeconds) {
    // A 48 kHz render in blocks of 512: quiet after 24 blocks, at most 750 blocks of tail.
    constexpr std::size_t kQuiet = 24 * kBlock, kTail = 750 * kBlock;
    UsePreset(GainPreset(1.0));
    // 0.0005 is stored as code 16, about 0.00049, and centre panning takes it down to about
    // 0.00035.
    const std::vector<float> whisper(4800, 0.0005f); // above the reader's trim, below the render's
    ASSERT_EQ(Render(Payload(Wav16({whisper}, 48000))).value("type", ""), "demoAudioRenderSaved");
    // 4800 frames of clip and 24 blocks of 512 make 17088. The 24 blocks are 12288 frames, the
    // first whole number of blocks to reach a quarter second (12000 frames).
    EXPECT_EQ(Written().channels[0].size(), whisper.size() + kQuiet);

    // Nine seconds of echo after a ten-second clip: still loud when the tail runs out.
    UsePreset(GainPreset(1.0, 9 * 48000, kMixerDelayType));
    // The clip ends at frame 480000, but its echo starts at frame 432000, so the tail is loud from
    // its first block and the quiet rule cannot end it. The echo would last until frame 912000.
    // The limit of 384000 tail frames stops it at 864000, which is why the last sample is still at
    // full echo level.
    const std::vector<float> loud(10 * 48000, 0.25f);
    ASSERT_EQ(Render(Payload(Wav16({loud}, 48000))).value("type", ""), "demoAudioRenderSaved");
    const DecodedAudio out = Written();
    ASSERT_EQ(out.channels[0].size(), loud.size() + kTail);
    EXPECT_NEAR(out.channels[0].back(), Stored(kCentre * static_cast<float>(Stored(0.25f))), 1.0 / 32768.0);
}

// The render is what the guitarist hears when the same clip is played through the rig live.
TEST_F(DemoRenderRequests, TheRenderSoundsAsThePreviewDoes) {
    UsePreset(GainPreset(0.8, 100, kMixerDelayType));
    const std::vector<float> left = DistinctSignal(kBlock * 6, 11), right = DistinctSignal(kBlock * 6, 12);
    for (const bool stereo : {false, true}) {
        const std::vector<std::uint8_t> wav = stereo ? Wav16({left, right}, 48000) : Wav16({left}, 48000);
        // The live input below is silence, so what comes out of the blocks is the preview heard
        // through the chain, starting at its first frame.
        Request({{"type", "previewDemoAudio"}, {"audio", {{"id", "p"}, {"data", Base64Encode(wav)}}}});
        std::vector<float> liveL, liveR;
        std::vector<float> l(kBlock), r(kBlock);
        // Seven blocks give 3584 live frames, enough for the 3072 frames of clip and the 100 of
        // delay that the comparison reads.
        for (int b = 0; b < 7; ++b) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            StereoBlock io{l.data(), r.data()};
            {
                // The guard ends with this scope, before the inserts below grow their vectors.
                AllocationGuard guard;
                ASSERT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            liveL.insert(liveL.end(), l.begin(), l.end());
            liveR.insert(liveR.end(), r.begin(), r.end());
        }
        ASSERT_EQ(Render(Payload(wav)).value("type", ""), "demoAudioRenderSaved");
        const DecodedAudio out = Written();
        ASSERT_EQ(out.channels[0].size(), left.size() + 100) << stereo;
        // The live samples are floats, so they are put through Stored to match the 16-bit file
        // they are compared with.
        for (std::size_t i = 0; i < out.channels[0].size(); ++i) {
            ASSERT_NEAR(out.channels[0][i], Stored(liveL[i]), 1.0 / 32768.0 + 1e-9) << stereo << " " << i;
            ASSERT_NEAR(out.channels[1][i], Stored(liveR[i]), 1.0 / 32768.0 + 1e-9) << stereo << " " << i;
        }
        // 30720 frames of silence part the one-channel pass from the stereo one, far more than the
        // 100-frame delay can hold.
        Play(60);
    }
}

// A render leaves the live engine as it found it: prepared for the device again, its
// master gain kept, and its echo state cleared.
TEST_F(DemoRenderRequests, TheLiveEnginePlaysOnAsBeforeAfterARender) {
    UsePreset(GainPreset(1.0));
    Request({{"type", "setMasterGain"}, {"gain", 0.5}});
    Play(8);
    const double masterBefore = c->Mixer().outputGain.load();
    // Guards against an empty test: had the gain message done nothing, finding the same gain after
    // the render would prove little.
    ASSERT_NE(masterBefore, 1.0);
    // The output level for a steady input of 0.5 is the reference for the last check, so it must
    // not be zero.
    const float before = Play(4, 0.5f);
    ASSERT_GT(before, 0.0f);

    // The host now plays smaller blocks than the largest it announced; the mixer must come
    // back prepared for the largest.
    host.blockSize = 128;
    ASSERT_EQ(Render(Payload(Wav16({DistinctSignal(2000)}, 44100))).value("type", ""), "demoAudioRenderSaved");
    EXPECT_EQ(c->Mixer().outputGain.load(), masterBefore);
    // The value must be 512, the announced maximum, and not the 128 the host now reports. A mixer
    // prepared for 128 could not be relied on for the 512-frame blocks played next.
    EXPECT_EQ(c->Mixer().maxBlockSize, kBlock);
    EXPECT_EQ(c->Mixer().sampleRate, 48000.0);
    // Silent blocks first, as after a preset change, so that the level is measured on a settled
    // chain.
    Play(60);
    EXPECT_NEAR(Play(4, 0.5f), before, 1e-6) << "the live chain after the render";
}

// The rows also fix the order of the checks. The two rate rows carry no audio, yet the reply names
// the rate, so the rate is judged before the source. A takeId that is text wins over other
// sources, while a number is treated as absent and the clipId is used. In the length row, 2000
// frames at 1 Hz last 2000 s, well over the limit of 600 s.
TEST_F(DemoRenderRequests, RefusalsSayWhy) {
    struct Case {
        const char* name;
        json request;
        const char* message;
    } cases[] = {
        {"rate as text", {{"renderSampleRate", "48000"}}, "Render sample rate is invalid"},
        {"rate not offered", {{"renderSampleRate", 32000}}, "Unsupported render sample rate"},
        {"no audio", json::object(), "Audio payload is missing"},
        {"audio not an object", {{"audio", "x"}}, "Audio payload is missing"},
        {"no data", {{"audio", {{"id", "a"}}}}, "Audio payload did not include data"},
        {"data that decodes to nothing", {{"audio", {{"data", "===="}}}}, "Unable to decode audio data"},
        {"data that is no audio", {{"audio", {{"data", Base64Encode(AsBytes(std::string("hello there")))}}}},
         "Unsupported audio format (expected WAV, AIFF, or MP3)"},
        // 2000 frames that claim 1 Hz would be 2000 s at 48 kHz.
        {"a file far longer than a render takes", {{"audio", {{"data", Base64Encode(Wav16({std::vector<float>(2000, 0.5f)}, 1))}}}},
         "Audio clip is too long to render (at most 10 minutes)"},
        {"unknown take", {{"takeId", "take-none"}}, "Take not found"},
        {"unknown clip", {{"clipId", "di-riff-03"}}, "Unknown demo clip: di-riff-03"},
        {"a take id that is no text gives way to the clip", {{"takeId", 7}, {"clipId", "x"}}, "Unknown demo clip: x"},
    };
    // The whole reply is compared, so an extra field would fail too. No row may leave a file
    // behind, and since the rows share one target path, a file written by one would also fail
    // those after it.
    for (const Case& k : cases) {
        EXPECT_EQ(Render(k.request), (json{{"type", "demoAudioRenderFailed"}, {"message", k.message}})) << k.name;
        EXPECT_FALSE(fs::exists(*host.answer)) << k.name;
    }
}

// A cancelled dialog or a running signal path test stops nothing: the preview plays on.
TEST_F(DemoRenderRequests, ARefusedRenderLeavesThePreviewPlaying) {
    // The clip lasts one second at 48 kHz, and the test plays no live blocks itself, so a preview
    // found stopped points to the render request.
    const std::vector<std::uint8_t> wav = Wav16({std::vector<float>(48000, 0.25f)}, 48000);
    Request({{"type", "previewDemoAudio"}, {"audio", {{"id", "p"}, {"data", Base64Encode(wav)}}}});
    ASSERT_TRUE(c->DemoPreview().IsPlaying());

    // An empty answer stands for a cancelled dialog.
    host.answer.reset();
    EXPECT_EQ(Render(Payload(wav)), (json{{"type", "demoAudioRenderFailed"}, {"message", "Save cancelled"}}));
    EXPECT_TRUE(c->DemoPreview().IsPlaying());

    // The path is put back so that the next refusal can only come from the running path test and
    // not from a cancelled dialog. The file check at the end needs it as well.
    host.answer = Root() / "out" / "render.wav";
    ASSERT_TRUE(c->PathTest().Start(1000.0, 1.0, 48000.0));
    EXPECT_EQ(Render(Payload(wav)),
              (json{{"type", "demoAudioRenderFailed"}, {"message", "Signal path test is currently running"}}));
    EXPECT_TRUE(c->DemoPreview().IsPlaying());
    EXPECT_FALSE(fs::exists(*host.answer));
}

// A render stops the preview first; the page hears that before the file is reported.
TEST_F(DemoRenderRequests, ARenderStopsThePreview) {
    const std::vector<std::uint8_t> wav = Wav16({std::vector<float>(48000, 0.25f)}, 48000);
    Request({{"type", "previewDemoAudio"}, {"audio", {{"id", "p"}, {"data", Base64Encode(wav)}}}});
    ASSERT_TRUE(c->DemoPreview().IsPlaying());
    // Sent with Request directly, because the Render helper returns only the outcome and would
    // hide the preview notice and its place in the order.
    json request = Payload(wav);
    request["type"] = "renderDemoAudio";
    const std::vector<json> replies = Request(request);
    std::vector<std::string> types;
    for (const json& r : replies) types.push_back(r.value("type", ""));
    // Comparing the full list checks the order and also that no further message is sent.
    EXPECT_EQ(types, (std::vector<std::string>{"previewStopped", "demoAudioRenderSaved"}));
    EXPECT_FALSE(c->DemoPreview().IsPlaying());
}

// A saved riff take and a listed demo clip render under their own titles' rules.
TEST_F(DemoRenderRequests, ATakeAndADemoClipRenderFromTheirFiles) {
    UsePreset(GainPreset(1.0));
    const std::vector<float> take = DistinctSignal(3000, 5);
    // Importing makes a take that still has to be saved. The reply to the import carries the id by
    // which the render finds it later. The replies are kept in a variable because the pointer
    // found in them is read afterwards.
    const std::vector<json> imported = Request({{"type", "importRiffWav"}, {"data", Base64Encode(Wav16({take}, 48000))}});
    const json* stopped = Find(imported, "riffCaptureStopped");
    ASSERT_NE(stopped, nullptr);
    const std::string takeId = (*stopped)["takeId"];
    ASSERT_NE(Find(Request({{"type", "saveRiffTake"}, {"title", "Lick"}}), "riffSaved"), nullptr);

    ASSERT_EQ(Render({{"takeId", takeId}}).value("type", ""), "demoAudioRenderSaved");
    DecodedAudio out = Written();
    ASSERT_EQ(out.channels[0].size(), take.size());
    for (std::size_t i = 0; i < take.size(); ++i) ASSERT_NEAR(out.channels[0][i], Stored(kCentre * static_cast<float>(Stored(take[i]))), 1.0 / 32768.0) << i;

    const fs::path resources = Root() / "resources";
    // Creates the demo folder too, so the clip can be written beside the manifest before the host
    // is pointed at this resource root.
    WriteManifest(resources, R"({"clips":[{"id":"lick","title":"Lick","file":"lick.wav"}]})");
    const std::vector<float> clip = DistinctSignal(2400, 6);
    WriteFileAtomically(resources / "ui" / "demo" / "lick.wav", Wav16({clip}, 44100));
    host.resourceRoot = resources;
    // The requested rate equals the clip's own 44100 Hz rather than the engine's 48000, so no
    // conversion is needed and the samples can be compared one by one.
    ASSERT_EQ(Render({{"clipId", "lick"}, {"renderSampleRate", 44100}}).value("type", ""), "demoAudioRenderSaved");
    out = Written();
    EXPECT_EQ(out.sampleRate, 44100.0);
    ASSERT_EQ(out.channels[0].size(), clip.size());
    for (std::size_t i = 0; i < clip.size(); ++i) ASSERT_NEAR(out.channels[0][i], Stored(kCentre * static_cast<float>(Stored(clip[i]))), 1.0 / 32768.0) << i;

    // The take's file gone: the render says which.
    const std::vector<json> replies = Request({{"type", "getRiffLibrary"}});
    const json* state = Find(replies, "riffLibraryState");
    ASSERT_NE(state, nullptr);
    const fs::path folder = std::string((*state)["library"]["path"]);
    // Only the WAV files go and the library's other files stay. The take is therefore still known,
    // and the reply must say that its file is missing, not that the take was not found.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().extension() == ".wav") fs::remove(entry.path());
    EXPECT_EQ(Render({{"takeId", takeId}}),
              (json{{"type", "demoAudioRenderFailed"}, {"message", "Take WAV file is missing"}}));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
