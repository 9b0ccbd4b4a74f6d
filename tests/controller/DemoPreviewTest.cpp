/*
 * Exercises clip preview playback from two sides: a service driven directly with a fake host, and
 * a started controller driven by UI requests. The first half builds WAV bytes whose decoded
 * samples are known exactly, starts them, pulls audio block by block and compares it with a
 * computed expectation. Mixing, messages and completion are separate steps: a mix call moves
 * playback on, while the report of a clip's end waits for a later poll or editor tick. The second
 * half sends JSON requests, runs audio through an applied preset and checks both the replies and
 * the output. Seam lengths, play positions and refusal texts are pinned to exact values, so
 * changing any of them means changing the expectations here.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/resources/WavEncoder.h"
#include "controller/services/DemoPreviewService.h"
#include "storage/FileUtilities.h"
#include "tests/controller/AudioRoad.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/controller/GraphBuilders.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
using Region = DemoPreviewService::PreviewRegion;

// A clip as 16-bit codes, one vector per channel. The writer stores q / 32767 as q and the
// reader gives back q / 32768, so every decoded sample is known exactly.
using Codes = std::vector<std::vector<int>>;

// Each channel is given as codes and scaled to float for the encoder. A code of 16384 goes in as
// 16384 / 32767 and is read back as 16384 / 32768 = 0.5, which is what Decoded returns.
std::vector<std::uint8_t> Wav(const Codes& codes, int rate) {
    std::vector<std::vector<float>> channels;
    for (const std::vector<int>& c : codes) {
        std::vector<float>& x = channels.emplace_back();
        for (int q : c) x.push_back(static_cast<float>(q) / 32767.0f);
    }
    // The pointers are taken in a second loop, once all channels exist: growing the outer vector
    // can move its elements and would leave earlier pointers dangling.
    std::vector<const std::vector<float>*> pointers;
    for (const std::vector<float>& c : channels) pointers.push_back(&c);
    return EncodeWav16(pointers, rate);
}

float Decoded(int q) { return static_cast<float>(q / 32768.0); }

// A ramp that never repeats within four seconds at 48 kHz, and a second channel of its own.
int RampCode(int i) { return (i * 7) % 60001 - 30000; }
// Codes stay within -30000 to 30000, so they fit in 16 bits. Frame 0 is -30000 and each following
// frame is 7 higher until the modulo wraps; the second channel starts at 15000 and falls at half
// the slope, so swapped channels show up. Only one or two channels are filled.
Codes Ramp(int frames, int channels = 1) {
    Codes codes(static_cast<std::size_t>(channels));
    for (int i = 0; i < frames; ++i) {
        codes[0].push_back(RampCode(i));
        if (channels > 1) codes[1].push_back(-RampCode(i) / 2);
    }
    return codes;
}

// Without a region the key is left out altogether, which differs from sending an unusable one. The
// region is any JSON value, so a test can also pass something that is not an object.
json Payload(const std::vector<std::uint8_t>& wav, std::optional<json> region = std::nullopt) {
    json payload = {{"audio", {{"id", "take-1"}, {"title", "Take 1"}, {"data", Base64Encode(wav)}}}};
    if (region) payload["region"] = *region;
    return payload;
}

class DemoPreview : public ::testing::Test {
protected:
    void SetUp() override {
        DemoPreviewService::Environment env;
        env.host = &host;
        env.engineLock = &lock;
        // The flag is read through the fixture at each call, so a test can switch it after the
        // service has been built.
        env.signalPathTestRunning = [this] { return testRunning; };
        env.postError = [this](const std::string& title, const std::string& detail) { errors.emplace_back(title, detail); };
        env.sendToUi = [this](const std::string& text) { sent.push_back(json::parse(text)); };
        preview = std::make_unique<DemoPreviewService>(std::move(env));
    }
    // Returns the messages gathered since the last call and empties the list, so each check sees
    // only what its own step sent.
    std::vector<json> TakeSent() { return std::exchange(sent, {}); }

    struct Mixed {
        std::vector<float> left, right;
    };
    // `frames` samples of the preview added to an input that holds `live`, in blocks of
    // `block`, each with the lock held as the block entry holds it and under the guard.
    Mixed Mix(int frames, int block = 512, bool stereo = true, float live = 0.0f) {
        Mixed out;
        std::vector<float> l(static_cast<std::size_t>(block)), r(static_cast<std::size_t>(block));
        // The last block is cut to what remains: 1000 frames in blocks of 512 are mixed as 512 and
        // 488. Both buffers are refilled with the live value first, because the preview is added
        // to them in place and the previous block's sum would otherwise be carried over.
        for (int done = 0; done < frames; done += block) {
            const int n = std::min(block, frames - done);
            std::fill(l.begin(), l.end(), live);
            std::fill(r.begin(), r.end(), live);
            {
                std::lock_guard<std::mutex> held(lock);
                AllocationGuard guard;
                preview->MixIntoInput(l.data(), stereo ? r.data() : nullptr, n);
            }
            // Growing the output allocates, so it happens after the scope above has ended the
            // guard and released the lock. With a mono input the right side returned is just the
            // live value, since that buffer was never handed over.
            out.left.insert(out.left.end(), l.begin(), l.begin() + n);
            out.right.insert(out.right.end(), r.begin(), r.begin() + n);
        }
        return out;
    }

    FakePluginHost host;
    std::mutex lock;
    bool testRunning = false;
    std::vector<std::pair<std::string, std::string>> errors;
    std::vector<json> sent;
    // Declared last and so destroyed first, while the host, the mutex and the vectors its
    // callbacks write to still exist.
    std::unique_ptr<DemoPreviewService> preview;
};

TEST_F(DemoPreview, ClipChannelsMeetInputChannels) {
    struct Case {
        const char* name;
        Codes clip;
        bool stereoInput;
        std::vector<float> left, right; // added to the live input of 0.25
    } cases[] = {
        {"mono clip, stereo input: the same on both", {{1000, -2000, 3000}}, true,
         {Decoded(1000), Decoded(-2000), Decoded(3000)}, {Decoded(1000), Decoded(-2000), Decoded(3000)}},
        {"stereo clip, stereo input: each its own", {{1000, -2000, 3000}, {-500, 0, 700}}, true,
         {Decoded(1000), Decoded(-2000), Decoded(3000)}, {Decoded(-500), Decoded(0), Decoded(700)}},
        {"stereo clip, one input: the average", {{1000, -2000, 3000}, {-500, 0, 700}}, false,
         {0.5f * (Decoded(1000) + Decoded(-500)), 0.5f * Decoded(-2000), 0.5f * (Decoded(3000) + Decoded(700))}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        preview->Start(Wav(c.clip, 48000), "clip", "", false);
        // One block of 8 holds the whole three-sample clip and five samples beyond it, so the end
        // of the clip falls inside a single mix call. In the averaged case the first sample gains
        // 0.5 * (1000 - 500) / 32768 = 250 / 32768.
        const Mixed mixed = Mix(8, 8, c.stereoInput, 0.25f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(mixed.left[i], 0.25f + c.left[i]) << i;
            if (c.stereoInput) {
                EXPECT_FLOAT_EQ(mixed.right[i], 0.25f + c.right[i]) << i;
            }
        }
        // The live input stays under the clip and after it; the clip is over.
        for (int i = 3; i < 8; ++i) EXPECT_EQ(mixed.left[i], 0.25f) << i;
        if (!c.stereoInput) {
            EXPECT_EQ(mixed.right, std::vector<float>(8, 0.25f)) << "a null second channel is left alone";
        }
        // Playing ends in the mix call itself; no completion poll is needed for the state to
        // change.
        EXPECT_FALSE(preview->IsPlaying());
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(DemoPreview, LoopedRegionCrossfadesIntoItsStartAndGoesOnAfterTheSeam) {
    // One to two seconds of a four-second clip at 48 kHz: an 8 ms (384-sample) seam.
    constexpr int kStart = 48000, kEnd = 96000, kSeam = 384;
    const Codes clip = Ramp(4 * 48000, 2);
    const auto x = [&](int channel, int i) { return Decoded(clip[static_cast<std::size_t>(channel)][static_cast<std::size_t>(i)]); };
    // The seam fades what follows the region's end into its start with equal power.
    const auto seam = [&](int channel, int i) {
        // The half-sample offset centres the angles between 0 and a quarter turn: i = 0 gives
        // about 0.002 and i = 383 about 0.002 short of pi / 2. Since sin² + cos² = 1, the summed
        // power of the two sides stays level.
        const double theta = (i + 0.5) / kSeam * std::numbers::pi / 2.0;
        return static_cast<float>(std::sin(theta) * x(channel, kStart + i) + std::cos(theta) * x(channel, kEnd + i));
    };
    // First pass: the region itself. Every later pass: the seam, then the region from
    // 48000 + 384 to its end; each pass is 48000 samples.
    const auto expected = [&](int channel, int t) {
        if (t < kEnd - kStart) return x(channel, kStart + t);
        // Output 48000 gives u = 0, the first seam sample; 48384 gives u = 384, the first plain
        // sample after the seam; 95999 gives the region's last sample, and 96000 starts the next
        // seam.
        const int u = (t - (kEnd - kStart)) % (kEnd - kStart);
        return u < kSeam ? seam(channel, u) : x(channel, kStart + u);
    };
    // At either end of the seam the fading side still has a weight of about 0.002, which the
    // tolerance of 0.003 has to cover.
    EXPECT_NEAR(seam(0, 0), x(0, kEnd), 0.003) << "the seam starts as the audio after the end";
    EXPECT_NEAR(seam(0, kSeam - 1), x(0, kStart + kSeam - 1), 0.003) << "and ends as the region's start";

    // Blocks of 7 split the seam across many calls, 512 is an ordinary size, and 48394 is longer
    // than a pass and a seam together, so a single call has to run through the wrap and on into
    // the region.
    for (int block : {7, 512, kEnd - kStart + kSeam + 10}) {
        SCOPED_TRACE("block " + std::to_string(block));
        preview->StartFromPayload(Payload(Wav(clip, 48000), json{{"startSec", 1}, {"endSec", 2}, {"looping", true}}));
        // 144100 samples cover the first pass and three wraps, at 48000, 96000 and 144000, ending
        // 100 samples into the last seam.
        const Mixed mixed = Mix(3 * (kEnd - kStart) + 100, block);
        for (int t = 0; t < static_cast<int>(mixed.left.size()); ++t) {
            ASSERT_NEAR(mixed.left[t], expected(0, t), 1e-6) << t;
            ASSERT_NEAR(mixed.right[t], expected(1, t), 1e-6) << t;
        }
        EXPECT_TRUE(preview->IsPlaying()) << "a loop never ends by itself";
    }
    const std::vector<json> started = TakeSent();
    // Each round replaces a loop that is still playing, so three starts leave exactly three
    // messages and no stop among them.
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0], (json{{"type", "previewStarted"}, {"id", "take-1"}, {"title", "Take 1"}}));
}

// A clip's end and start a quarter cycle apart: a hard wrap would step by the amplitude.
std::vector<float> QuarterOffSine(int frames) {
    std::vector<float> x(static_cast<std::size_t>(frames));
    // For 4800 frames this gives 100.25 cycles, 1002.5 Hz: the clip starts at 0 and ends close to
    // its peak of 0.5, while neighbouring samples differ by at most about 0.066.
    const double hz = 48000.0 * (std::floor(frames / 48.0) + 0.25) / frames; // about 1 kHz
    for (int i = 0; i < frames; ++i)
        x[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
    return x;
}

// The largest jump between neighbours at indices from `from` up to but not including `to`. The
// start is raised to 1 because each sample is compared with the one before it, and the end is held
// to the vector's size; an empty range gives 0.
double MaxStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double step = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, std::abs(double{x[i]} - x[i - 1]));
    return step;
}

// A loop that ends with the clip has nothing after its end to fade out: its last 8 ms fade
// into the 8 ms before its start and playback goes on at the start; looping the whole clip,
// into its own first 8 ms, and playback goes on after them (each pass 8 ms shorter).
TEST_F(DemoPreview, ALoopEndingWithTheClipFadesItsTailIn) {
    constexpr int kFrames = 4800, kSeam = 384, kSeamAt = kFrames - kSeam;
    const std::vector<float> clip = QuarterOffSine(kFrames);
    std::vector<float> x(kFrames);
    const std::vector<std::uint8_t> wav = EncodeWav16(std::vector<const std::vector<float>*>{&clip}, 48000);
    // Repeats the trip through 16-bit codes, so the plain parts of the loop can be compared for
    // equality and not just closeness.
    for (int i = 0; i < kFrames; ++i) x[i] = Decoded(static_cast<int>(std::lround(clip[i] * 32767.0f)));
    const double own = MaxStep(x, 0, kFrames);
    const struct {
        const char* name;
        int start, resume; // where the first pass starts and where every later one goes on
    } cases[] = {{"the whole clip", 0, kSeam}, {"from 25 ms to the clip's end", 1200, 1200}};
    for (const auto& c : cases) {
        // Guards the test's own premise: if the clip's end already met its start smoothly, the
        // step check below would pass even without a seam.
        ASSERT_GT(std::abs(x.back() - x[c.start]), 4.0 * own) << c.name << ": a hard wrap steps";
        for (int block : {7, 512, kFrames + 10}) {
            SCOPED_TRACE(std::string(c.name) + ", block " + std::to_string(block));
            // The two cases also take different ways in: the looping flag of a plain start, and a
            // payload region that names a start but no end, which is expected to run to the clip's
            // end.
            if (c.start == 0) preview->Start(wav, "clip", "Clip", true);
            else preview->StartFromPayload(Payload(wav, json{{"startSec", c.start / 48000.0}, {"looping", true}}));
            // The whole clip plays 4416 samples before its first seam, and each later pass is 384
            // + 4416 - 384 = 4416. From sample 1200 the first stretch is 3216 and each later pass
            // 384 + 4416 - 1200 = 3600.
            const int first = kSeamAt - c.start, period = kSeam + kSeamAt - c.resume;
            const Mixed mixed = Mix(first + 3 * period, block);
            for (int t = 0; t < first; ++t) ASSERT_EQ(mixed.left[t], x[c.start + t]) << t;
            for (int pass = 0; pass < 3; ++pass)
                for (int u = 0; u < kSeamAt - c.resume; ++u)
                    ASSERT_EQ(mixed.left[first + pass * period + kSeam + u], x[c.resume + u]) << pass << " " << u;
            // The seam samples are not compared by value; it is enough that no step anywhere,
            // seams included, exceeds the clip's own largest one by more than a tenth.
            EXPECT_LE(MaxStep(mixed.left, 0, mixed.left.size()), own * 1.1);
            EXPECT_TRUE(preview->IsPlaying());
        }
    }
}

// Calls MakeRegion directly, with no playback. Seconds become samples by the buffer's rate, and
// the seam is 8 ms cut down to a whole sample and bounded by the region, the clip and a fixed
// maximum: 44100 * 0.008 = 352.8 gives 352, while 2.1 MHz would give 16800 and is held to 16384.
// Times that leave no samples yield a null region, not an empty one.
TEST_F(DemoPreview, RegionsFromSeconds) {
    // Four seconds at 48 kHz unless a case says otherwise.
    struct Case {
        const char* name;
        double rate;
        std::size_t frames;
        double startSec, endSec;
        bool looping;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> samples; // none: no region
        std::size_t seam;
    } cases[] = {
        {"a looped second in the middle", 48000, 192000, 1, 2, true, {{48000, 96000}}, 384},
        {"the seam is 8 ms of the rate", 44100, 176400, 1, 2, true, {{44100, 88200}}, 352},
        {"a region shorter than 8 ms bounds it", 48000, 192000, 0, 0.004, true, {{0, 192}}, 192},
        {"at most 16384 samples", 2.1e6, 100000, 0, 0.02, true, {{0, 42000}}, 16384},
        {"a loop to the clip's end fades in what precedes its start", 48000, 192000, 1, 4, true, {{48000, 192000}}, 384},
        {"a loop of the whole clip fades in its own head", 48000, 192000, 0, 4, true, {{0, 192000}}, 384},
        {"a whole clip shorter than 16 ms shares half of it", 48000, 600, 0, 0, true, {{0, 600}}, 300},
        {"no seam without looping", 48000, 192000, 1, 2, false, {{48000, 96000}}, 0},
        {"end 0 is the clip's end", 48000, 192000, 0.5, 0, false, {{24000, 192000}}, 0},
        {"an end past the clip is its end", 48000, 192000, 1, 10, false, {{48000, 192000}}, 0},
        {"a negative start is 0", 48000, 192000, -1, 1, false, {{0, 48000}}, 0},
        {"start after end", 48000, 192000, 2, 1, true, std::nullopt, 0},
        {"start equal to end", 48000, 192000, 1, 1, false, std::nullopt, 0},
        {"start at the duration, end 0", 48000, 192000, 4, 0, false, std::nullopt, 0},
        {"start past the duration, end 0", 48000, 192000, 5, 0, false, std::nullopt, 0},
        {"a start that is no number", 48000, 192000, std::nan(""), 1, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DemoPreviewService::DemoAudioBuffer buffer;
        buffer.sampleRate = c.rate;
        buffer.channelCount = 2;
        buffer.channels = {std::vector<float>(c.frames, 0.25f), std::vector<float>(c.frames, -0.5f)};
        const std::shared_ptr<const Region> region = DemoPreviewService::MakeRegion(buffer, c.startSec, c.endSec, c.looping);
        // Null must match the expectation in both directions before anything is read through the
        // pointer; a case that expects no region is done here.
        ASSERT_EQ(region != nullptr, c.samples.has_value());
        if (!region) continue;
        EXPECT_EQ(region->startSample, c.samples->first);
        EXPECT_EQ(region->endSample, c.samples->second);
        EXPECT_EQ(region->looping, c.looping);
        ASSERT_EQ(region->crossfadeLeft.size(), c.seam);
        ASSERT_EQ(region->crossfadeRight.size(), c.seam);
        // Constant channels are the same signal on both sides of the seam: it keeps their
        // value all through (plain sin + cos would lift it by up to 3 dB).
        for (std::size_t i = 0; i < c.seam; ++i) {
            ASSERT_FLOAT_EQ(region->crossfadeLeft[i], 0.25f) << i;
            ASSERT_FLOAT_EQ(region->crossfadeRight[i], -0.5f) << i;
        }
    }
    // A buffer without channels yields no region even though the times are usable.
    DemoPreviewService::DemoAudioBuffer empty;
    empty.sampleRate = 48000;
    EXPECT_EQ(DemoPreviewService::MakeRegion(empty, 0, 1, true), nullptr);
}

TEST_F(DemoPreview, AnUnusableRegionPlaysTheClipOnceFromItsStart) {
    const Codes clip = Ramp(600);
    const json regions[] = {
        {{"startSec", 0.01}, {"endSec", 0.005}, {"looping", true}}, // start after end
        {{"startSec", 1.0}, {"endSec", 0}, {"looping", true}},      // start past the clip
        json("not an object"),
    };
    // At 48 kHz the first region runs from sample 480 back to 240, and the second starts at 48000
    // in a clip of 600. Both ask for looping, but that request falls away with the region, so the
    // clip still ends after one pass. No error is posted either.
    for (const json& region : regions) {
        SCOPED_TRACE(region.dump());
        preview->StartFromPayload(Payload(Wav(clip, 48000), region));
        const Mixed mixed = Mix(1024, 256);
        for (int t = 0; t < 600; ++t) ASSERT_EQ(mixed.left[t], Decoded(clip[0][t])) << t;
        for (int t = 600; t < 1024; ++t) ASSERT_EQ(mixed.left[t], 0.0f) << t;
        EXPECT_FALSE(preview->IsPlaying());
    }
    EXPECT_TRUE(errors.empty());
}

TEST_F(DemoPreview, StartReplacesStopAlwaysAnswersAndAnEndIsReportedOnce) {
    const Codes first = Ramp(2000), second = {{1111, 2222, 3333}};
    preview->Start(Wav(first, 48000), "a", "", false);
    // Moves the first clip 500 samples in, so that a replacement inheriting the old position would
    // fail the first-sample check below.
    Mix(500);
    preview->Start(Wav(second, 48000), "b", "Bee", false);
    EXPECT_EQ(TakeSent(), (std::vector<json>{{{"type", "previewStarted"}, {"id", "a"}, {"title", "a"}},
                                             {{"type", "previewStarted"}, {"id", "b"}, {"title", "Bee"}}}))
        << "an empty title is the id; the replaced clip gets no stop";
    EXPECT_EQ(Mix(1, 1).left[0], Decoded(1111)) << "the new clip starts at its first sample";

    preview->Stop();
    EXPECT_FALSE(preview->IsPlaying());
    EXPECT_EQ(Mix(4, 4).left, std::vector<float>(4, 0.0f));
    preview->PollCompletion();
    EXPECT_EQ(TakeSent(), (std::vector<json>{{{"type", "previewStopped"}, {"id", "b"}, {"title", "Bee"}}}))
        << "a stopped clip is not complete";

    // With nothing playing, a stop is still answered, but the message has no id or title because
    // there is no clip to name.
    preview->Stop();
    EXPECT_EQ(TakeSent(), (std::vector<json>{{{"type", "previewStopped"}}}));
    preview->SetRegion(0, 1, true); // no clip: nothing
    EXPECT_EQ(Mix(4, 4).left, std::vector<float>(4, 0.0f));

    // A one-sample clip: heard once, reported at the next tick and only there.
    preview->Start(Wav({{4000}}, 48000), "one", "One", false);
    TakeSent();
    preview->PollCompletion();
    EXPECT_TRUE(TakeSent().empty()) << "still playing";
    const Mixed mixed = Mix(64, 64);
    EXPECT_EQ(mixed.left[0], Decoded(4000));
    EXPECT_EQ(mixed.left[1], 0.0f);
    EXPECT_FALSE(preview->IsPlaying());
    // The first poll reports the end and the second must stay silent, so the expected list holds a
    // single message.
    preview->PollCompletion();
    preview->PollCompletion();
    EXPECT_EQ(TakeSent(), (std::vector<json>{{{"type", "previewComplete"}, {"id", "one"}, {"title", "One"}}}));
}

TEST_F(DemoPreview, MovingTheRegionKeepsThePlayPosition) {
    const Codes clip = Ramp(4 * 48000);
    const auto x = [&](int i) { return Decoded(clip[0][static_cast<std::size_t>(i)]); };
    preview->Start(Wav(clip, 48000), "clip", "", false);
    // Leaves the position at sample 120000, beyond the end of 96000 that the next region brings.
    Mix(120000);
    // Already past the new end: the loop wraps at once, through its seam.
    preview->SetRegion(1, 2, true);
    const Mixed wrapped = Mix(1000, 100);
    for (int i = 0; i < 384; ++i) {
        const double theta = (i + 0.5) / 384.0 * std::numbers::pi / 2.0;
        ASSERT_NEAR(wrapped.left[i], std::sin(theta) * x(48000 + i) + std::cos(theta) * x(96000 + i), 1e-6) << i;
    }
    for (int i = 384; i < 1000; ++i) ASSERT_EQ(wrapped.left[i], x(48000 + i)) << i;
    // Inside a new, later region playback just goes on; past the end of a one-shot region
    // the clip ends at the next block, silently.
    preview->SetRegion(0, 3, false);
    EXPECT_EQ(Mix(10, 10).left[0], x(48000 + 1000));
    preview->SetRegion(0.5, 1, false);
    EXPECT_EQ(Mix(10, 10).left, std::vector<float>(10, 0.0f));
    EXPECT_FALSE(preview->IsPlaying());
}

// A host rate of 0 counts as unknown and the clip's samples pass one for one. At 44100 a 22050 Hz
// clip advances half a sample per output: the sixth value lies midway between 16000 and 4000,
// which is 10000, and the eighth, at position 3.5, has no right neighbour and holds 4000. Four
// samples thus fill eight outputs.
TEST_F(DemoPreview, PlaybackRateIsTheHostsOrElseTheFilesOwn) {
    const Codes clip = {{0, 8000, 16000, 4000}};
    struct Case {
        double hostRate;
        std::vector<float> heard; // then silence
    } cases[] = {
        {0.0, {Decoded(0), Decoded(8000), Decoded(16000), Decoded(4000)}},
        // Twice the file's rate: linear interpolation halfway between the samples; the last
        // one is held.
        {44100.0,
         {Decoded(0), Decoded(4000), Decoded(8000), Decoded(12000), Decoded(16000), Decoded(10000), Decoded(4000),
          Decoded(4000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hostRate);
        host.sampleRate = c.hostRate;
        preview->Start(Wav(clip, 22050), "clip", "", false);
        const Mixed mixed = Mix(12, 12);
        for (std::size_t i = 0; i < c.heard.size(); ++i) EXPECT_NEAR(mixed.left[i], c.heard[i], 1e-7) << i;
        for (std::size_t i = c.heard.size(); i < 12; ++i) EXPECT_EQ(mixed.left[i], 0.0f) << i;
    }
}

TEST_F(DemoPreview, RefusalsSayWhyAndLeaveThePlayingClipAlone) {
    const Codes clip = Ramp(48000);
    preview->Start(Wav(clip, 48000), "playing", "", false);
    // Puts the playing clip at sample 100, the position the last check of this test looks for
    // after all the refusals.
    Mix(100);
    TakeSent();
    // 1000 frames claimed at 1 Hz would become 48 million samples a channel at 48 kHz.
    const std::vector<std::uint8_t> slow = Wav(Ramp(1000, 2), 1);
    // An encoder that turned down the 1 Hz rate would leave no bytes, and the last case would then
    // be refused for a different reason.
    ASSERT_FALSE(slow.empty());
    struct Case {
        const char* name;
        json payload;
        bool testRuns;
        const char* detail;
    } cases[] = {
        {"signal path test", Payload(Wav(clip, 48000)), true, "Signal path test is currently running"},
        {"no audio", json::object(), false, "Audio payload is missing"},
        {"audio not an object", {{"audio", "abc"}}, false, "Audio payload is missing"},
        {"payload not an object", json::array(), false, "Audio payload is missing"},
        {"no data", {{"audio", {{"id", "x"}}}}, false, "Audio payload did not include data"},
        {"empty data", {{"audio", {{"data", ""}}}}, false, "Audio payload did not include data"},
        {"not base64", {{"audio", {{"data", "@@@@"}}}}, false, "Unable to decode audio data"},
        {"not audio", {{"audio", {{"data", Base64Encode(AsBytes("just some text"))}}}}, false,
         "Unsupported audio format (expected WAV, AIFF, or MP3)"},
        {"too long once converted", Payload(slow), false, "Audio clip is too long to preview"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testRunning = c.testRuns;
        preview->StartFromPayload(c.payload);
        // The flag is dropped straight after the call so that it affects only its own case.
        testRunning = false;
        // Exactly one error per refusal; the assertion also keeps the access to the first element
        // valid. A refused start must not announce itself to the UI, hence the empty list after
        // it.
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], std::make_pair(std::string("Demo preview unavailable"), std::string(c.detail)));
        errors.clear();
        EXPECT_TRUE(TakeSent().empty());
    }
    testRunning = true;
    preview->Start(Wav(clip, 48000), "other", "", false);
    testRunning = false;
    EXPECT_EQ(errors.size(), 1u) << "a start with bytes waits for the test too";
    // A member of the wrong kind is the dispatcher's to report.
    const json numberData = {{"audio", {{"data", 5}}}};
    // A number where the base64 string belongs leaves the service as a JSON exception instead of a
    // posted error, and like the other refusals it must not disturb the playing clip.
    EXPECT_THROW(preview->StartFromPayload(numberData), json::type_error);
    EXPECT_TRUE(TakeSent().empty());

    EXPECT_TRUE(preview->IsPlaying());
    EXPECT_EQ(Mix(1, 1).left[0], Decoded(clip[0][100])) << "the clip playing goes on where it was";
}

// ---------------------------------------------------------------------------------------
// Through the controller

class DemoPreviewRequests : public StartedControllerFixture<> {
protected:
    static constexpr int kBlock = 256;
    void SetUp() override {
        StartController({.emptyMixer = true});
        PresetDocument through;
        // A single edge joins the graph's input to its output, so what is mixed into the input can
        // be heard at the output.
        through.graph.edges = {MakeEdge(kGraphInputNodeId, kGraphOutputNodeId)};
        ASSERT_TRUE(c->ApplyPreset(through, "through", "Through"));
        Play(std::vector<float>(kBlock * 40, 0.0f)); // the preset's hand-over fade
    }
    // The left output for this left and right input, block by block under the guard.
    std::vector<float> Play(const std::vector<float>& input) {
        std::vector<float> out;
        std::vector<float> l(kBlock), r(kBlock);
        // Whole blocks are copied each time, so the input's length must be a multiple of kBlock;
        // any other length would read past its end.
        for (std::size_t done = 0; done < input.size(); done += kBlock) {
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(done), kBlock, l.begin());
            r = l;
            StereoBlock io{l.data(), r.data()};
            {
                AllocationGuard guard;
                // The block is processed in place, the same buffers serving as input and output,
                // so the left buffer holds the result afterwards.
                EXPECT_TRUE(c->ProcessBlock(io, io, kBlock));
            }
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
};

TEST_F(DemoPreviewRequests, APageClipIsHeardThroughThePresetUntilItStops) {
    constexpr int kFrames = kBlock * 8;
    std::vector<float> clip(kFrames);
    for (int i = 0; i < kFrames; ++i) clip[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 440.0 * i / 48000.0));
    const std::vector<std::uint8_t> wav = EncodeWav16(std::vector<const std::vector<float>*>{&clip}, 48000);
    // What the chain makes of the clip when it is played on the guitar.
    std::vector<float> decoded(kFrames);
    // The reference is made from the samples as the WAV file will give them back, so that playing
    // them live and previewing the file feed the chain the same values.
    for (int i = 0; i < kFrames; ++i) decoded[i] = Decoded(static_cast<int>(std::lround(clip[i] * 32767.0f)));
    const std::vector<float> played = Play(decoded);
    ASSERT_GT(AudioRoad::Peak(played), 0.1);
    // Four silent blocks separate the reference run from the preview, which has to start from a
    // quiet chain.
    Play(std::vector<float>(kBlock * 4, 0.0f));

    const std::vector<json> replies = Request(
        {{"type", "previewDemoAudio"}, {"audio", {{"id", "take-9"}, {"title", "Nine"}, {"data", Base64Encode(wav)}}}});
    EXPECT_EQ(replies, (std::vector<json>{{{"type", "previewStarted"}, {"id", "take-9"}, {"title", "Nine"}}}));
    // The live input is silent here, so everything heard comes from the preview. Only four of the
    // clip's eight blocks are played, which leaves it unfinished for the stop request that
    // follows.
    const std::vector<float> previewed = Play(std::vector<float>(kBlock * 4, 0.0f));
    for (int i = 0; i < kBlock * 4; ++i) ASSERT_NEAR(previewed[i], played[i], 1e-6) << i;

    EXPECT_EQ(Request({{"type", "stopDemoAudio"}}),
              (std::vector<json>{{{"type", "previewStopped"}, {"id", "take-9"}, {"title", "Nine"}}}));
    EXPECT_EQ(AudioRoad::Peak(Play(std::vector<float>(kBlock * 2, 0.0f))), 0.0);
    // A tick after a stop must not report completion: the clip was cut off at half its length.
    c->OnEditorTick();
    EXPECT_EQ(FindReply(TakeParsed(host), "previewComplete"), nullptr);

    // Played to its end, it is reported complete on the editor tick.
    Request({{"type", "previewDemoAudio"}, {"audio", {{"id", "take-9"}, {"data", Base64Encode(wav)}}}});
    Play(std::vector<float>(kFrames, 0.0f));
    c->OnEditorTick();
    const std::vector<json> ticked = TakeParsed(host);
    const json* complete = FindReply(ticked, "previewComplete");
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(*complete, (json{{"type", "previewComplete"}, {"id", "take-9"}, {"title", "take-9"}}));
}

// A demo clip the manifest lists plays by its id, and loops when asked; one listed without
// its file is unknown.
TEST_F(DemoPreviewRequests, AListedDemoClipPlaysByItsId) {
    const std::filesystem::path demo = Root() / "resources" / "ui" / "demo";
    std::filesystem::create_directories(demo);
    // The stream is a temporary and closes at the end of the statement, so the manifest is fully
    // written before a request can read it. The second entry names a file that is never created.
    std::ofstream(demo / "clips.json") << R"({"clips":[{"id":"lick","title":"Lick","file":"lick.wav"},
                                                        {"id":"gone","file":"gone.wav"}]})";
    const std::vector<float> clip(kBlock, 0.25f);
    const std::vector<std::uint8_t> wav = EncodeWav16(std::vector<const std::vector<float>*>{&clip}, 48000);
    std::ofstream(demo / "lick.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                             static_cast<std::streamsize>(wav.size()));
    host.resourceRoot = Root() / "resources";

    EXPECT_EQ(Request({{"type", "previewDemoAudio"}, {"clipId", "lick"}, {"repeat", true}}),
              (std::vector<json>{{{"type", "previewStarted"}, {"id", "lick"}, {"title", "Lick"}}}));
    // Looping: three passes of the one-block clip all sound.
    const std::vector<float> out = Play(std::vector<float>(kBlock * 3, 0.0f));
    // Looks at samples 128, 384 and 640. Without looping the clip would be over after sample 255
    // and the last two would be silent.
    for (int pass = 0; pass < 3; ++pass) EXPECT_GT(std::fabs(out[static_cast<std::size_t>(pass * kBlock + kBlock / 2)]), 0.1f) << pass;
    EXPECT_EQ(Request({{"type", "previewDemoAudio"}, {"clipId", "gone"}}),
              (std::vector<json>{{{"type", "error"}, {"message", "Demo preview unavailable"}, {"detail", "Unknown demo clip: gone"}}}));
    EXPECT_TRUE(c->DemoPreview().IsPlaying()) << "a refused start leaves the clip playing";
}

// "repeat" loops the whole clip: through the preset, every wrap is as smooth as the clip.
TEST_F(DemoPreviewRequests, ARepeatedDemoClipWrapsWithoutAStep) {
    const std::filesystem::path demo = Root() / "resources" / "ui" / "demo";
    std::filesystem::create_directories(demo);
    std::ofstream(demo / "clips.json") << R"({"clips":[{"id":"tone","title":"Tone","file":"tone.wav"}]})";
    // 4864 samples make 101.25 cycles, so here too the clip ends a quarter cycle away from its
    // start.
    const std::vector<float> clip = QuarterOffSine(kBlock * 19);
    const std::vector<std::uint8_t> wav = EncodeWav16(std::vector<const std::vector<float>*>{&clip}, 48000);
    std::ofstream(demo / "tone.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                             static_cast<std::streamsize>(wav.size()));
    host.resourceRoot = Root() / "resources";
    ASSERT_GT(std::abs(clip.back() - clip.front()), 4.0 * MaxStep(clip, 0, clip.size()));

    Request({{"type", "previewDemoAudio"}, {"clipId", "tone"}, {"repeat", true}});
    // Each pass is the clip less its 384-sample seam, 4480 samples at 48 kHz, so the 25600 samples
    // played here contain wraps at 4480, 8960, 13440, 17920 and 22400.
    const std::vector<float> out = Play(std::vector<float>(kBlock * 100, 0.0f)); // five wraps
    // The clip as the chain plays it, before its first seam.
    const double own = MaxStep(out, 0, clip.size() - 480);
    // Silence would pass the comparison below with 0 against 0, so the tone must first be shown to
    // sound.
    EXPECT_GT(own, 0.02);
    EXPECT_LE(MaxStep(out, 0, out.size()), own * 1.1);
}

// Through the controller a refusal comes back as the reply to the request itself, with the error's
// title as the message and the reason as the detail. A request with neither a clip id nor audio is
// refused for the missing audio.
TEST_F(DemoPreviewRequests, RefusedPreviewsAnswerWithTheError) {
    const auto error = [](const char* detail) {
        return std::vector<json>{{{"type", "error"}, {"message", "Demo preview unavailable"}, {"detail", detail}}};
    };
    EXPECT_EQ(Request({{"type", "previewDemoAudio"}, {"clipId", "di-riff-03"}, {"repeat", true}}),
              error("Unknown demo clip: di-riff-03"));
    EXPECT_EQ(Request({{"type", "previewDemoAudio"}}), error("Audio payload is missing"));
    const std::vector<std::uint8_t> wav = Wav({{100, 200}}, 48000);
    // The path test has to be running before the last request, whose payload is otherwise
    // playable, so that the test is the only reason left to refuse it.
    ASSERT_TRUE(c->PathTest().Start(1000.0, 1.0, 48000.0));
    EXPECT_EQ(Request({{"type", "previewDemoAudio"}, {"audio", {{"data", Base64Encode(wav)}}}}),
              error("Signal path test is currently running"));
    EXPECT_FALSE(c->DemoPreview().IsPlaying());
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
