// The practice tool as the page and the host meet it: page messages in, audio blocks out of
// the controller, page events back. The worker renders asynchronously, so every listen
// first waits (bounded) until enough frames are ready; every block runs under the
// allocation guard.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/resources/WavEncoder.h"
#include "controller/services/PracticeToolService.h"
#include "storage/FileUtilities.h"
#include "tests/controller/ControllerTestSupport.h"
#include "tests/controller/FakePluginHost.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kBlock = 512;
constexpr float kAmplitude = 0.5f;
const double kSineRms = kAmplitude / std::numbers::sqrt2;

// Answers the file chooser with `answer` (cancelled when empty) and remembers the question.
class ChooserHost : public FakePluginHost {
public:
    void BrowseFileAsync(BrowseFileType type, const std::string& title, BrowseCallback callback) override {
        lastType = type;
        lastTitle = title;
        BrowseFileResult result;
        if (answer) result = {true, *answer};
        if (callback) callback(result);
    }
    std::optional<fs::path> answer;
    std::optional<BrowseFileType> lastType;
    std::string lastTitle;
};

std::vector<float> Sine(double hz, double seconds, int rate, float amplitude = kAmplitude) {
    std::vector<float> x(static_cast<std::size_t>(std::lround(seconds * rate)));
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    return x;
}

std::vector<std::uint8_t> Wav(const std::vector<std::vector<float>>& channels, int rate) {
    std::vector<const std::vector<float>*> pointers;
    for (const std::vector<float>& c : channels) pointers.push_back(&c);
    return EncodeWav16(pointers, rate);
}

std::vector<std::uint8_t> SineWav(double hz, double seconds, int rate = kRate) {
    return Wav({Sine(hz, seconds, rate)}, rate);
}

// Sixteen-bit mono AIFF whose rate field is all ones in the exponent: an infinite rate.
std::vector<std::uint8_t> AiffWithInfiniteRate() {
    std::vector<std::uint8_t> b = {'F', 'O', 'R', 'M', 0, 0, 0, 46, 'A', 'I', 'F', 'F'};
    const std::uint8_t comm[] = {'C', 'O', 'M', 'M', 0, 0, 0, 18, 0, 1, 0, 0, 0, 4, 0, 16,
                                 0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0};
    const std::uint8_t ssnd[] = {'S', 'S', 'N', 'D', 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0,
                                 0x10, 0, 0x20, 0, 0x10, 0, 0, 0};
    b.insert(b.end(), std::begin(comm), std::end(comm));
    b.insert(b.end(), std::begin(ssnd), std::end(ssnd));
    return b;
}

double Rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// Frequency from the rising zero crossings (linearly interpolated) between from and to.
double Frequency(const std::vector<float>& x, std::size_t from, std::size_t to, int rate) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            const double t = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++crossings;
        }
    }
    return crossings > 1 ? (crossings - 1) * rate / (last - first) : 0.0;
}

std::size_t LoudSamples(const std::vector<float>& x, float threshold = 0.05f) {
    return static_cast<std::size_t>(std::count_if(x.begin(), x.end(), [&](float v) { return std::abs(v) > threshold; }));
}

// The largest sample-to-sample change in [from, to).
double MaxStep(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double step = 0.0;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < std::min(to, x.size()); ++i)
        step = std::max(step, std::abs(double{x[i]} - x[i - 1]));
    return step;
}

// A track that says where it is: its frequency rises 100 Hz a second from 600 Hz, so the
// frequency heard (divided by the pitch factor) is the track position.
constexpr double kChirpStartHz = 600.0, kChirpRiseHz = 100.0;
std::vector<float> Chirp(double seconds, int rate) {
    std::vector<float> x(static_cast<std::size_t>(std::lround(seconds * rate)));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        const double phase = 2.0 * std::numbers::pi * (kChirpStartHz + 0.5 * kChirpRiseHz * t) * t;
        x[i] = kAmplitude * static_cast<float>(std::sin(phase));
    }
    return x;
}

// The amplitude of a sine at bin k of x[from, from + n), by the plain sum under a four-term
// Blackman-Harris window (side lobes below -92 dB, so a tone a hair off its bin does not
// hide what lies a few bins away).
double DftAmplitude(const std::vector<float>& x, std::size_t from, std::size_t n, std::size_t k) {
    double re = 0.0, im = 0.0, gain = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double u = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        const double w = 0.35875 - 0.48829 * std::cos(u) + 0.14128 * std::cos(2.0 * u) - 0.01168 * std::cos(3.0 * u);
        const double phase = 2.0 * std::numbers::pi * static_cast<double>((k * i) % n) / static_cast<double>(n);
        re += w * x[from + i] * std::cos(phase);
        im -= w * x[from + i] * std::sin(phase);
        gain += w;
    }
    return std::hypot(re, im) * 2.0 / gain;
}

std::vector<json> OfType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> out;
    for (const json& e : events)
        if (e.value("type", "") == type) out.push_back(e);
    return out;
}

// Only the practice tool's events, in order.
std::vector<json> ToolEvents(const std::vector<json>& events) {
    std::vector<json> out;
    for (const json& e : events) {
        const std::string type = e.value("type", "");
        if (type.rfind("practiceTool", 0) == 0 || type == "error") out.push_back(e);
    }
    return out;
}

json State(const std::string& state, double position) {
    return {{"type", "practiceToolTransportState"}, {"state", state}, {"positionSec", position}};
}

class PracticeTool : public StartedControllerFixture<ChooserHost> {
protected:
    void SetUp() override { StartController({.emptyMixer = true}); }

    PracticeToolService& Tool() { return c->PracticeTool(); }

    static json DropMessage(const std::vector<std::uint8_t>& bytes, const std::string& name) {
        return {{"type", "loadPracticeToolFileData"}, {"fileName", name}, {"data", Base64Encode(bytes)}};
    }
    std::vector<json> Drop(const std::vector<std::uint8_t>& bytes, const std::string& name = "tracks/sine.wav") {
        return Request(DropMessage(bytes, name));
    }
    std::vector<json> Transport(const std::string& action) {
        return Request({{"type", "setPracticeToolTransport"}, {"action", action}});
    }

    struct Stereo {
        std::vector<float> left, right;
    };
    // Blocks of silent input through the controller; a mono output has no right side.
    Stereo Render(int frames, bool monoOutput = false) {
        Stereo out;
        std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
        for (int done = 0; done < frames; done += kBlock) {
            std::fill(inL.begin(), inL.end(), 0.0f);
            std::fill(inR.begin(), inR.end(), 0.0f);
            std::fill(outL.begin(), outL.end(), 0.0f);
            std::fill(outR.begin(), outR.end(), 0.0f);
            StereoBlock in{inL.data(), inR.data()};
            StereoBlock o{outL.data(), monoOutput ? nullptr : outR.data()};
            {
                AllocationGuard guard;
                EXPECT_TRUE(c->ProcessBlock(in, o, kBlock));
            }
            out.left.insert(out.left.end(), outL.begin(), outL.end());
            out.right.insert(out.right.end(), outR.begin(), outR.end());
        }
        return out;
    }
    // Waits (at most five seconds of wall time) until the worker has `frames` ready.
    void WaitReady(std::uint64_t frames) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Tool().ReadyFrames() < frames && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_GE(Tool().ReadyFrames(), frames) << "the worker did not fill the ring in time";
    }
    // Waits (bounded) until the worker has carried out every change sent so far.
    void Settle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Tool().ChangePending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(Tool().ChangePending()) << "the worker did not take the change in time";
    }
    Stereo Listen(int frames, bool monoOutput = false) {
        WaitReady(static_cast<std::uint64_t>((frames + kBlock - 1) / kBlock * kBlock));
        return Render(frames, monoOutput);
    }
    // Editor ticks; the practice tool polls on every fifth.
    std::vector<json> Ticks(int count) {
        for (int i = 0; i < count; ++i) c->OnEditorTick();
        return ToolEvents(TakeParsed(host));
    }
    double ReportedPosition() {
        const std::vector<json> states = OfType(Ticks(5), "practiceToolTransportState");
        EXPECT_EQ(states.size(), 1u);
        return states.empty() ? -1.0 : states.back()["positionSec"].get<double>();
    }
};

// ---- loading and the first sound ----

TEST_F(PracticeTool, DroppedTrackIsAnnouncedStoppedThenPlaysItsSine) {
    const std::vector<json> loaded = Drop(SineWav(440.0, 1.0));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["type"], "practiceToolFileLoaded");
    EXPECT_EQ(loaded[0]["path"], "tracks/sine.wav");
    EXPECT_EQ(loaded[0]["title"], "sine.wav");
    EXPECT_DOUBLE_EQ(loaded[0]["durationSec"].get<double>(), 1.0);
    for (const char* key : {"waveformPeaksL", "waveformPeaksR"}) {
        ASSERT_TRUE(loaded[0][key].is_array()) << key;
        ASSERT_EQ(loaded[0][key].size(), 256u) << key;
        // Every bucket of a steady 440 Hz sine holds a crest of about the amplitude.
        for (const json& peak : loaded[0][key]) EXPECT_NEAR(peak.get<double>(), kAmplitude, 0.01) << key;
    }
    EXPECT_EQ(loaded[1], State("stopped", 0.0));

    EXPECT_EQ(Transport("play"), (std::vector<json>{State("playing", 0.0)}));
    const Stereo out = Listen(kRate / 2);
    // Past the fade-in: the track's frequency and level, the same on both sides.
    EXPECT_NEAR(Frequency(out.left, 2048, out.left.size(), kRate), 440.0, 440.0 * 0.01);
    EXPECT_NEAR(Rms(out.left, 2048, out.left.size()), kSineRms, kSineRms * 0.15);
    // One mono track on both sides (the engine may round the two channels differently).
    for (std::size_t i = 0; i < out.left.size(); ++i) ASSERT_NEAR(out.left[i], out.right[i], 1e-6) << i;

    // The position goes out on every fifth tick: find the phase, then count.
    for (int i = 0; i < 5 && OfType(Ticks(1), "practiceToolTransportState").empty(); ++i) {
    }
    EXPECT_TRUE(OfType(Ticks(4), "practiceToolTransportState").empty());
    EXPECT_EQ(OfType(Ticks(1), "practiceToolTransportState").size(), 1u);
}

TEST_F(PracticeTool, TitleIsTheLastPathComponentWhateverTheSeparator) {
    const struct {
        std::string name, path, title;
    } cases[] = {
        {"C:\\Music\\Backing Track.wav", "C:\\Music\\Backing Track.wav", "Backing Track.wav"},
        {"/home/me/jam.wav", "/home/me/jam.wav", "jam.wav"},
        {"", "Dropped file", "Dropped file"},
    };
    for (const auto& k : cases) {
        const std::vector<json> loaded = Drop(SineWav(440.0, 0.1), k.name);
        ASSERT_FALSE(loaded.empty()) << k.name;
        EXPECT_EQ(loaded[0]["path"], k.path) << k.name;
        EXPECT_EQ(loaded[0]["title"], k.title) << k.name;
    }
}

// ---- gain, balance, mono output, equaliser ----

TEST_F(PracticeTool, GainAndBalanceScaleEachSideAtTheNextBlock) {
    Drop(SineWav(440.0, 2.0));
    Transport("play");
    const struct {
        double gain, balance, left, right;
    } cases[] = {
        {1.0, 0.0, 1.0, 1.0},  {0.5, 0.5, 0.25, 0.5}, {1.0, 1.0, 0.0, 1.0},
        {1.0, -1.0, 1.0, 0.0}, {2.0, -0.25, 2.0, 1.5}, {-3.0, 0.0, 0.0, 0.0},
    };
    constexpr int kFrames = 4096;
    WaitReady(kFrames * (std::size(cases) + 1));
    Render(kFrames); // past the fade-in
    for (const auto& k : cases) {
        Request({{"type", "setPracticeToolGain"}, {"gain", k.gain}});
        Request({{"type", "setPracticeToolBalance"}, {"balance", k.balance}});
        const Stereo out = Render(kFrames);
        EXPECT_NEAR(Rms(out.left, 0, kFrames), k.left * kSineRms, k.left * kSineRms * 0.15 + 1e-9) << k.gain << " " << k.balance;
        EXPECT_NEAR(Rms(out.right, 0, kFrames), k.right * kSineRms, k.right * kSineRms * 0.15 + 1e-9) << k.gain << " " << k.balance;
        // Both sides carry the same mono track: only the factors differ, sample by sample.
        for (int i = 0; i < kFrames; ++i)
            ASSERT_NEAR(out.left[i] * k.right, out.right[i] * k.left, 1e-6) << k.gain << " " << k.balance << " @" << i;
    }
}

TEST_F(PracticeTool, MonoOutputGetsHalfOfEachSideAfterBalance) {
    host.channels = {2, 1};
    StartController({.emptyMixer = true});
    // Left and right of the track are told apart by their frequencies.
    Drop(Wav({Sine(440.0, 2.0, kRate), Sine(660.0, 2.0, kRate)}, kRate));
    Transport("play");
    const struct {
        double balance, hz, rms;
    } cases[] = {
        {-1.0, 440.0, 0.5 * kSineRms},
        {1.0, 660.0, 0.5 * kSineRms},
        {0.0, 0.0, 0.5 * kAmplitude}, // half the sum of two unrelated sines
    };
    constexpr int kFrames = 8192;
    WaitReady(kFrames * (std::size(cases) + 1));
    Render(kFrames, true);
    for (const auto& k : cases) {
        Request({{"type", "setPracticeToolBalance"}, {"balance", k.balance}});
        const Stereo out = Render(kFrames, true);
        EXPECT_NEAR(Rms(out.left, 0, kFrames), k.rms, k.rms * 0.15) << k.balance;
        if (k.hz > 0.0) {
            EXPECT_NEAR(Frequency(out.left, 0, kFrames, kRate), k.hz, k.hz * 0.01) << k.balance;
        }
    }
}

TEST_F(PracticeTool, EqualiserLowShelfLiftsALowTrackAndSwitchesOff) {
    Drop(SineWav(110.0, 2.0));
    Transport("play");
    constexpr int kFrames = 14336;
    WaitReady(kFrames * 3);
    const double flat = Rms(Render(kFrames).left, 4096, kFrames);
    // Unknown ids and values of another kind are passed over; the shelf is the default shape.
    Request({{"type", "setPracticeToolEq"},
             {"params", {{"lowGain", 12.0}, {"lowFreq", 500.0}, {"bogus", 3.0}, {"highGain", "loud"}}},
             {"enabled", true}});
    const double lifted = Rms(Render(kFrames).left, 4096, kFrames);
    Request({{"type", "setPracticeToolEq"}, {"enabled", false}});
    const double off = Rms(Render(kFrames).left, 4096, kFrames);
    // +12 dB well below the corner is a factor of 3.98.
    EXPECT_NEAR(lifted / flat, 3.98, 0.4);
    EXPECT_NEAR(off / flat, 1.0, 0.05);
}

// ---- speed, pitch and position ----

TEST_F(PracticeTool, SpeedKeepsThePitchPitchMovesItAndPositionFollowsTheTrack) {
    const struct {
        double speed, semitones, hz;
    } cases[] = {
        {1.0, 0.0, 440.0},
        {2.0, 0.0, 440.0},
        {1.0, 12.0, 880.0},
        {0.5, -12.0, 220.0},
    };
    constexpr int kFrames = 28672; // about 0.6 s heard
    for (const auto& k : cases) {
        Request({{"type", "setPracticeToolSpeed"}, {"ratio", k.speed}});
        Request({{"type", "setPracticeToolPitch"}, {"semitones", k.semitones}});
        Drop(SineWav(440.0, 2.0));
        Transport("play");
        const Stereo out = Listen(kFrames);
        EXPECT_NEAR(Frequency(out.left, 4096, kFrames, kRate), k.hz, k.hz * 0.01) << k.speed << " " << k.semitones;
        // What was heard, in track time: the worker's read position minus all it holds.
        EXPECT_NEAR(ReportedPosition(), k.speed * kFrames / kRate, 0.06) << k.speed << " " << k.semitones;
        Transport("stop");
    }
}

TEST_F(PracticeTool, SettersClampAndTakeTheFirstNumberMember) {
    const struct {
        json message;
        std::function<double(PracticeToolService&)> read;
        double expected;
    } cases[] = {
        {{{"type", "setPracticeToolSpeed"}, {"ratio", 5}}, &PracticeToolService::Speed, 2.0},
        {{{"type", "setPracticeToolSpeed"}, {"ratio", 0.1}}, &PracticeToolService::Speed, 0.25},
        {{{"type", "setPracticeToolSpeed"}, {"value", 0.5}}, &PracticeToolService::Speed, 0.5},
        {{{"type", "setPracticeToolSpeed"}, {"ratio", "fast"}}, &PracticeToolService::Speed, 1.0},
        {{{"type", "setPracticeToolSpeed"}, {"ratio", true}, {"value", 1.5}}, &PracticeToolService::Speed, 1.5},
        {{{"type", "setPracticeToolSpeed"}}, &PracticeToolService::Speed, 1.0},
        {{{"type", "setPracticeToolPitch"}, {"semitones", 20}}, &PracticeToolService::Pitch, 12.0},
        {{{"type", "setPracticeToolPitch"}, {"value", -3}}, &PracticeToolService::Pitch, -3.0},
        {{{"type", "setPracticeToolPitch"}, {"semitones", -40}}, &PracticeToolService::Pitch, -12.0},
        {{{"type", "setPracticeToolGain"}, {"gain", -3}}, &PracticeToolService::Gain, 0.0},
        {{{"type", "setPracticeToolGain"}, {"gain", false}}, &PracticeToolService::Gain, 1.0},
        {{{"type", "setPracticeToolGain"}, {"value", 0.25}}, &PracticeToolService::Gain, 0.25},
        {{{"type", "setPracticeToolBalance"}, {"balance", -2}}, &PracticeToolService::Balance, -1.0},
        {{{"type", "setPracticeToolBalance"}, {"value", 0.5}}, &PracticeToolService::Balance, 0.5},
        {{{"type", "setPracticeToolBalance"}, {"balance", "left"}}, &PracticeToolService::Balance, 0.0},
    };
    for (const auto& k : cases) {
        EXPECT_TRUE(Request(k.message).empty()) << k.message.dump();
        EXPECT_DOUBLE_EQ(k.read(Tool()), k.expected) << k.message.dump();
    }
}

// Page changes while a track plays. Each must go on from the position being heard (the
// chirp's frequency tells it) and fade the old rendering into the new one: no step larger
// than the sound's own.
TEST_F(PracticeTool, ChangesWhilePlayingKeepThePositionWithoutAStep) {
    const json region = {{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.2}, {"endSec", 6.0}};
    const json loopOn = {{"type", "setPracticeToolLooping"}, {"enabled", true}};
    const json loopOff = {{"type", "setPracticeToolLooping"}, {"enabled", false}};
    const auto speed = [](double r) { return json{{"type", "setPracticeToolSpeed"}, {"ratio", r}}; };
    const auto pitch = [](double st) { return json{{"type", "setPracticeToolPitch"}, {"semitones", st}}; };
    const struct {
        const char* name;
        std::vector<json> before;
        json change;
        double speedAfter, semitonesAfter;
        std::optional<double> seekTo;
    } cases[] = {
        {"slower", {}, speed(0.6), 0.6, 0.0, std::nullopt},
        {"faster", {}, speed(1.5), 1.5, 0.0, std::nullopt},
        {"pitch up", {}, pitch(5), 1.0, 5.0, std::nullopt},
        {"pitch down", {}, pitch(-7), 1.0, -7.0, std::nullopt},
        {"looping on inside the region", {region}, loopOn, 1.0, 0.0, std::nullopt},
        {"looping off", {region, loopOn}, loopOff, 1.0, 0.0, std::nullopt},
        {"region moved around the position",
         {region, loopOn},
         {{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.3}, {"endSec", 5.0}},
         1.0,
         0.0,
         std::nullopt},
        {"seek", {}, {{"type", "seekPracticeToolFile"}, {"seconds", 3.0}}, 1.0, 0.0, 3.0},
    };
    constexpr int kBefore = 56 * kBlock, kAfter = 72 * kBlock, kWindow = 2048;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Speed and pitch outlast a track.
        Request(speed(1.0));
        Request(pitch(0.0));
        Drop(Wav({Chirp(8.0, kRate)}, kRate));
        for (const json& m : k.before) Request(m);
        Settle();
        Transport("play");
        Stereo out = Listen(kBefore);
        // As in real time, the worker is well ahead when the page changes something.
        WaitReady(kRate * 2);
        Request(k.change);
        const Stereo after = Listen(kAfter);
        out.left.insert(out.left.end(), after.left.begin(), after.left.end());
        Transport("stop");

        // Heard position against output time: 1:1 up to the change, then at the new speed
        // (the change is heard a few tens of milliseconds later: the speed step over that
        // time, and for a seek the time itself, is in the tolerance).
        const double changeAt = static_cast<double>(kBefore) / kRate;
        const double factor = std::exp2(k.semitonesAfter / 12.0);
        const double tolerance = 0.05 + 0.1 * std::abs(k.speedAfter - 1.0) + (k.seekTo ? 0.06 : 0.0);
        for (std::size_t i = kRate / 10; i + kWindow <= out.left.size(); i += kWindow / 2) {
            const double t = (static_cast<double>(i) + kWindow / 2.0) / kRate;
            const bool settled = t > changeAt + 0.15;
            if (!settled && t + static_cast<double>(kWindow) / kRate > changeAt) continue; // the splice
            const double hz = Frequency(out.left, i, i + kWindow, kRate) / (settled ? factor : 1.0);
            const double heard = (hz - kChirpStartHz) / kChirpRiseHz;
            const double wanted = settled ? k.seekTo.value_or(changeAt) + (t - changeAt) * k.speedAfter : t;
            ASSERT_NEAR(heard, wanted, tolerance) << "at " << t << " s";
        }

        const std::size_t change = kBefore, quiet = kRate / 4;
        const double own = std::max(MaxStep(out.left, kRate / 10, change - kRate / 20),
                                    MaxStep(out.left, change + quiet, out.left.size()));
        EXPECT_LE(MaxStep(out.left, change - kRate / 20, change + quiet), own * 1.1);
        EXPECT_GT(Rms(out.left, change, change + quiet), kSineRms * 0.7) << "no gap either";
    }
}

// A value sent again (a slider let go where it was, a page re-sending its state) is no
// change: the sound goes on sample for sample as if nothing had been sent.
TEST_F(PracticeTool, TheSameValueSentAgainChangesNothing) {
    const json region = {{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.2}, {"endSec", 6.0}};
    const json loopOn = {{"type", "setPracticeToolLooping"}, {"enabled", true}};
    const auto speed = [](double r) { return json{{"type", "setPracticeToolSpeed"}, {"ratio", r}}; };
    const auto pitch = [](double st) { return json{{"type", "setPracticeToolPitch"}, {"semitones", st}}; };
    const struct {
        const char* name;
        std::vector<json> setup;
        json again;
    } cases[] = {
        {"speed", {speed(0.8)}, speed(0.8)},
        {"speed at its default", {}, speed(1.0)},
        {"pitch", {pitch(3)}, pitch(3)},
        {"looping", {region, loopOn}, loopOn},
        {"the same loop region", {region, loopOn}, region},
        {"no loop region cleared", {}, {{"type", "setPracticeToolLoopRegion"}}},
        {"a region moved while not looping",
         {region},
         {{"type", "setPracticeToolLoopRegion"}, {"startSec", 1.0}, {"endSec", 2.0}}},
    };
    constexpr int kFirst = 24 * kBlock, kRest = 64 * kBlock;
    const auto run = [&](const std::vector<json>& setup, const json* again) {
        // Speed and pitch outlast a track.
        Request(speed(1.0));
        Request(pitch(0.0));
        Drop(Wav({Chirp(8.0, kRate)}, kRate));
        for (const json& m : setup) Request(m);
        // Set while stopped, so both runs start from the same restart.
        Settle();
        Transport("play");
        Listen(kFirst);
        if (again != nullptr) Request(*again);
        const Stereo rest = Listen(kRest);
        Transport("stop");
        return rest.left;
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::vector<float> untouched = run(k.setup, nullptr);
        const std::vector<float> resent = run(k.setup, &k.again);
        ASSERT_EQ(resent.size(), untouched.size());
        for (std::size_t i = 0; i < resent.size(); ++i) ASSERT_NEAR(resent[i], untouched[i], 1e-6) << i;
    }
}

// The track is converted to the device rate with the windowed sinc: a 15 kHz tone of a
// 44.1 kHz file keeps its level at 48 kHz, and nothing else comes up near it (linear
// interpolation gives -3.4 dB and an image at 18.9 kHz 15 dB under the tone).
TEST_F(PracticeTool, ATrackAtAnotherRateKeepsItsTopOctaveClean) {
    Drop(SineWav(15000.0, 2.0, 44100));
    const auto track = Tool().Track();
    ASSERT_TRUE(track);
    ASSERT_EQ(track->sampleRate, 48000.0);
    ASSERT_NEAR(static_cast<double>(track->frameCount), 96000.0, 1.0);
    // 4800 samples hold 1500 cycles of 15 kHz: every frequency of interest sits on a bin.
    // (The resampler's step follows the lengths, so the tone comes out 1e-5 off: 0.02 cent.)
    constexpr std::size_t kN = 4800, kFrom = 48000;
    const std::vector<float>& x = track->channels[0];
    const double tone = DftAmplitude(x, kFrom, kN, 1500);
    const double gainDb = 20.0 * std::log10(tone / kAmplitude);
    double worst = 0.0;
    std::size_t worstBin = 0;
    for (std::size_t k = 1; k < kN / 2; ++k) {
        if (k + 4 >= 1500 && k <= 1500 + 4) continue; // the tone's own window lobe
        const double a = DftAmplitude(x, kFrom, kN, k);
        if (a > worst) worst = a, worstBin = k;
    }
    const double imageDb = 20.0 * std::log10(DftAmplitude(x, kFrom, kN, 1890) / tone);
    const double worstDb = 20.0 * std::log10(worst / tone);
    RecordProperty("gain_15k_db", std::to_string(gainDb));
    RecordProperty("image_18k9_db", std::to_string(imageDb));
    RecordProperty("worst_other_db", std::to_string(worstDb));
    EXPECT_NEAR(gainDb, 0.0, 0.05);
    EXPECT_LT(imageDb, -100.0);
    // The sinc's kernel table has 1024 phases: the step between them leaves side lines of a
    // 15 kHz tone about 70 dB down (20 dB further down for a tone a decade lower).
    EXPECT_LT(worstDb, -65.0) << "at " << worstBin * 10 << " Hz";
}

// ---- loop region ----

TEST_F(PracticeTool, LoopRegionWrapsForeverWithoutAnEndEvent) {
    const struct {
        const char* name;
        std::optional<std::pair<double, double>> region;
        double low, high;
    } cases[] = {
        {"inside the track", std::pair{0.2, 0.5}, 0.2, 0.5},
        // Chosen so: a region that ends with the track wraps too instead of going silent.
        {"ending with the track", std::pair{0.5, 1.0}, 0.5, 1.0},
        {"no region: the whole track", std::nullopt, 0.0, 1.0},
    };
    for (const auto& k : cases) {
        Drop(SineWav(440.0, 1.0));
        if (k.region)
            Request({{"type", "setPracticeToolLoopRegion"},
                     {"startSec", k.region->first},
                     {"endSec", k.region->second},
                     {"restart", true}});
        else
            Request({{"type", "setPracticeToolLooping"}, {"enabled", true}});
        EXPECT_TRUE(Tool().Looping()) << k.name;
        Transport("play");
        WaitReady(kRate * 3 / 2);
        std::vector<json> events;
        Stereo last;
        for (int chunk = 0; chunk < 28; ++chunk) { // 28 x 5 blocks: 1.5 s, past the track's end
            last = Render(5 * kBlock);
            for (const json& e : Ticks(5)) events.push_back(e);
        }
        EXPECT_TRUE(OfType(events, "practiceToolPlaybackEnded").empty()) << k.name;
        const std::vector<json> states = OfType(events, "practiceToolTransportState");
        ASSERT_EQ(states.size(), 28u) << k.name;
        for (const json& s : states) {
            EXPECT_EQ(s["state"], "playing") << k.name;
            EXPECT_GE(s["positionSec"].get<double>(), k.low - 1e-9) << k.name;
            EXPECT_LE(s["positionSec"].get<double>(), k.high + 1e-9) << k.name;
        }
        EXPECT_NEAR(Rms(last.left, 0, last.left.size()), kSineRms, kSineRms * 0.2) << k.name << ": still sounding";
        Transport("stop");
    }
}

// A loop that wraps where the track ends has nothing after its end to fade out: it fades
// its own last frames into what precedes its start (or, looping the whole track, into its
// first frames). The track's end and its start are a quarter cycle apart, a plain step.
TEST_F(PracticeTool, ALoopThatWrapsAtTheTrackEndHasNoStep) {
    // A quarter cycle at the end, five eighths at 0.5 s.
    constexpr double kHz = 1001.25;
    const std::vector<float> track = Sine(kHz, 1.0, kRate);
    const double own = 2.0 * kAmplitude * std::sin(std::numbers::pi * kHz / kRate);
    const struct {
        const char* name;
        json loop;
        std::size_t startFrame;
    } cases[] = {
        {"region ending with the track",
         {{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.5}, {"endSec", 1.0}, {"restart", true}},
         24000},
        {"the whole track", {{"type", "setPracticeToolLooping"}, {"enabled", true}}, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // What a hard wrap would do: jump from the last frame to the start.
        ASSERT_GT(std::abs(track.back() - track[k.startFrame]), 4.0 * own);
        Drop(Wav({track}, kRate));
        Request(k.loop);
        Transport("play");
        std::vector<float> heard;
        for (int chunk = 0; chunk < 5; ++chunk) { // 2.5 s: at least four wraps
            const Stereo out = Listen(kRate / 2);
            heard.insert(heard.end(), out.left.begin(), out.left.end());
        }
        Transport("stop");
        // The engine's output of the sine alone, before the first wrap.
        const double played = MaxStep(heard, kRate / 10, kRate * 4 / 10);
        EXPECT_NEAR(played, own, own * 0.1);
        EXPECT_LE(MaxStep(heard, kRate / 10, heard.size()), std::max(played, own) * 1.1);
        EXPECT_NEAR(Rms(heard, kRate / 10, heard.size()), kSineRms, kSineRms * 0.1) << "no dip either";
    }
}

TEST_F(PracticeTool, LoopRegionEdgeCasesChangeNothingOrClear) {
    Drop(SineWav(440.0, 1.0));
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.25}, {"endSec", 0.75}});
    ASSERT_TRUE(Tool().LoopBounds());
    EXPECT_EQ(Tool().LoopBounds()->startFrame, 12000u);
    EXPECT_EQ(Tool().LoopBounds()->endFrame, 36000u);
    EXPECT_FALSE(Tool().Looping()) << "without restart looping keeps its value";

    // An end at or before the start (after rounding) changes nothing, restart included.
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.5}, {"endSec", 0.5 + 1e-6}, {"restart", true}});
    EXPECT_EQ(Tool().LoopBounds()->startFrame, 12000u);
    EXPECT_FALSE(Tool().Looping());
    // An end past the track is cut to it.
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.5}, {"endSec", 9.0}});
    EXPECT_EQ(Tool().LoopBounds()->endFrame, 48000u);
    // Only one bound: the region goes.
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.5}});
    EXPECT_FALSE(Tool().LoopBounds());
}

TEST_F(PracticeTool, StopWhileLoopingReportsTheLoopStart) {
    Drop(SineWav(440.0, 1.0));
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.25}, {"endSec", 0.75}, {"restart", true}});
    Transport("play");
    Listen(kRate / 4);
    const std::vector<json> stopped = Transport("stop");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["state"], "stopped");
    EXPECT_NEAR(stopped[0]["positionSec"].get<double>(), 0.25, 1e-3);
    // Looping off: back to the start.
    Request({{"type", "setPracticeToolLooping"}, {"enabled", false}});
    EXPECT_EQ(Transport("stop"), (std::vector<json>{State("stopped", 0.0)}));
}

// ---- the end of the track, seeks ----

TEST_F(PracticeTool, TrackThatEndsSendsTheEndEventThenStoppedAtZero) {
    Drop(SineWav(440.0, 0.3));
    Transport("play");
    std::vector<json> events;
    Stereo heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OfType(events, "practiceToolPlaybackEnded").empty() && std::chrono::steady_clock::now() < deadline) {
        const Stereo out = Render(kBlock);
        heard.left.insert(heard.left.end(), out.left.begin(), out.left.end());
        for (const json& e : Ticks(1)) events.push_back(e);
    }
    const auto ended = std::find_if(events.begin(), events.end(),
                                    [](const json& e) { return e["type"] == "practiceToolPlaybackEnded"; });
    ASSERT_NE(ended, events.end()) << "no end event";
    EXPECT_EQ(*ended, json({{"type", "practiceToolPlaybackEnded"}}));
    ASSERT_NE(ended + 1, events.end());
    EXPECT_EQ(*(ended + 1), State("stopped", 0.0));
    EXPECT_EQ(Tool().State(), PracticeToolService::kStopped);
    // The whole track was heard, once: the engine's delayed output came out before the stop.
    const double loudSeconds = static_cast<double>(LoudSamples(heard.left)) / kRate;
    EXPECT_GT(loudSeconds, 0.25);
    EXPECT_LT(loudSeconds, 0.36);
    EXPECT_EQ(LoudSamples(Render(4 * kBlock).left), 0u) << "silent once stopped";
    EXPECT_TRUE(Ticks(10).empty()) << "nothing more while stopped";
}

// The worker renders a short track to its end (and the engine's tail) long before it is
// heard; the position still follows what is heard.
TEST_F(PracticeTool, PositionOfATrackRenderedToItsEndIsWhatWasHeard) {
    Drop(SineWav(440.0, 1.0));
    Transport("play");
    WaitReady(kRate); // the whole track: the engine's tail only makes up for its latency
    Render(kRate / 4);
    EXPECT_NEAR(ReportedPosition(), static_cast<double>(kRate / 4 / kBlock * kBlock + kBlock) / kRate, 0.03);
}

TEST_F(PracticeTool, SeekPastTheEndEndsAtOnceAndANegativeSeekIsZero) {
    Drop(SineWav(440.0, 0.5));
    Request({{"type", "seekPracticeToolFile"}, {"seconds", -4}});
    EXPECT_EQ(Transport("pause"), (std::vector<json>{State("paused", 0.0)}));

    Request({{"type", "seekPracticeToolFile"}, {"seconds", 10}});
    const std::vector<json> paused = Transport("pause");
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_LE(paused[0]["positionSec"].get<double>(), 0.5);
    Transport("play");
    std::vector<json> events;
    std::size_t loud = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (OfType(events, "practiceToolPlaybackEnded").empty() && std::chrono::steady_clock::now() < deadline) {
        loud += LoudSamples(Render(kBlock).left);
        for (const json& e : Ticks(1)) events.push_back(e);
    }
    EXPECT_EQ(OfType(events, "practiceToolPlaybackEnded").size(), 1u);
    EXPECT_LT(static_cast<double>(loud) / kRate, 0.02) << "only the last frame is left to play";
}

// ---- transport without a track, a new track while playing ----

TEST_F(PracticeTool, PlayWithoutATrackSendsNothingPauseReportsPausedAtZero) {
    EXPECT_TRUE(Transport("play").empty());
    EXPECT_EQ(Tool().State(), PracticeToolService::kStopped);
    EXPECT_EQ(Transport("pause"), (std::vector<json>{State("paused", 0.0)}));
    EXPECT_TRUE(Transport("rewind").empty());
    EXPECT_EQ(LoudSamples(Render(4 * kBlock).left), 0u);
}

TEST_F(PracticeTool, NewTrackWhilePlayingArrivesStoppedWithoutLoop) {
    Drop(SineWav(440.0, 1.0), "first.wav");
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.2}, {"endSec", 0.6}, {"restart", true}});
    Transport("play");
    Listen(kRate / 8);
    const std::vector<json> loaded = Drop(SineWav(220.0, 1.0), "second.wav");
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["type"], "practiceToolFileLoaded");
    EXPECT_EQ(loaded[0]["path"], "second.wav");
    EXPECT_EQ(loaded[1], State("stopped", 0.0));
    EXPECT_FALSE(Tool().Looping());
    EXPECT_FALSE(Tool().LoopBounds());
    EXPECT_EQ(LoudSamples(Render(4 * kBlock).left), 0u);
    // And it plays from its own start.
    Transport("play");
    const Stereo out = Listen(kRate / 4);
    EXPECT_NEAR(Frequency(out.left, 2048, out.left.size(), kRate), 220.0, 2.2);
}

// ---- a page opened again ----

TEST_F(PracticeTool, PageOpenedAgainLearnsTheTrackItsSettingsAndWhereItPlays) {
    EXPECT_TRUE(ToolEvents(Request({{"type", "uiReady"}})).empty()) << "no track: nothing to announce";

    const std::vector<json> loaded = Drop(SineWav(440.0, 2.0), "songs/jam.wav");
    ASSERT_FALSE(loaded.empty());
    Request({{"type", "setPracticeToolSpeed"}, {"ratio", 1.5}});
    Request({{"type", "setPracticeToolPitch"}, {"semitones", 3}});
    Request({{"type", "setPracticeToolGain"}, {"gain", 0.5}});
    Request({{"type", "setPracticeToolBalance"}, {"balance", -0.4}});
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.25}, {"endSec", 1.5}});
    Request({{"type", "setPracticeToolLooping"}, {"enabled", true}});
    Request({{"type", "setPracticeToolEq"},
             {"params", {{"lowGain", 6}, {"lowQ", 2}, {"highShape", 1}}},
             {"enabled", true}});
    Transport("play");

    const std::vector<json> events = ToolEvents(Request({{"type", "uiReady"}}));
    ASSERT_EQ(events.size(), 2u);
    json announced = events[0];
    ASSERT_TRUE(announced.contains("settings"));
    const json settings = announced["settings"];
    announced.erase("settings");
    // The track as it was announced when it loaded, peaks included.
    EXPECT_EQ(announced, loaded[0]);
    EXPECT_DOUBLE_EQ(settings["speed"].get<double>(), 1.5);
    EXPECT_DOUBLE_EQ(settings["pitchSemitones"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(settings["gain"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(settings["balance"].get<double>(), -0.4);
    EXPECT_EQ(settings["looping"], true);
    EXPECT_DOUBLE_EQ(settings["loopStartSec"].get<double>(), 0.25);
    EXPECT_DOUBLE_EQ(settings["loopEndSec"].get<double>(), 1.5);
    EXPECT_EQ(settings["eqEnabled"], true);
    EXPECT_DOUBLE_EQ(settings["eq"]["lowGain"].get<double>(), 6.0);
    EXPECT_DOUBLE_EQ(settings["eq"]["lowQ"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(settings["eq"]["highShape"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(settings["eq"]["highGain"].get<double>(), 0.0) << "a band the page left keeps its default";
    EXPECT_EQ(events[1]["type"], "practiceToolTransportState");
    EXPECT_EQ(events[1]["state"], "playing");

    // A later track is announced as it loaded: fresh, without the old loop.
    Drop(SineWav(220.0, 1.0), "second.wav");
    const std::vector<json> again = ToolEvents(Request({{"type", "uiReady"}}));
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0]["path"], "second.wav");
    EXPECT_EQ(again[0]["settings"]["looping"], false);
    EXPECT_FALSE(again[0]["settings"].contains("loopStartSec"));
    EXPECT_EQ(again[1], State("stopped", 0.0));
}

// ---- rate changes ----

TEST_F(PracticeTool, PrepareAtANewRateConvertsTheTrackAndItsLoopAndPlaysOn) {
    // Long enough that the worker, rendering well ahead, is still inside it.
    Drop(SineWav(441.0, 10.0));
    Request({{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.25}, {"endSec", 0.75}});
    Transport("play");
    Listen(kRate / 5);
    c->PrepareToPlay(44100.0, kBlock);
    const auto track = Tool().Track();
    ASSERT_TRUE(track);
    EXPECT_EQ(track->sampleRate, 44100.0);
    EXPECT_EQ(track->frameCount, 441000u);
    ASSERT_TRUE(Tool().LoopBounds());
    EXPECT_EQ(Tool().LoopBounds()->startFrame, 11025u);
    EXPECT_EQ(Tool().LoopBounds()->endFrame, 33075u);
    EXPECT_EQ(Tool().State(), PracticeToolService::kPlaying);

    // Once the worker has restarted at the new rate, the reader skips what the old rate left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Tool().SeekPending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(Tool().SeekPending());
    Render(kBlock);
    const Stereo out = Listen(44100 / 4);
    EXPECT_NEAR(Frequency(out.left, 2048, out.left.size(), 44100), 441.0, 4.41);
    // It goes on from where the worker had read to, ahead of what was heard.
    const double position = ReportedPosition();
    EXPECT_GT(position, 0.2);
    EXPECT_LT(position, 4.0);
}

TEST_F(PracticeTool, TrackLoadedBeforeTheFirstPrepareKeepsItsRateUntilThen) {
    c.reset();
    c = MakeController(host);
    c->Mixer().SetMultiCoreEnabled(false);
    RemoveAllActivePresets(*c);
    // Neither device nor file has a usable rate.
    Send({{"type", "loadPracticeToolFileData"}, {"fileName", "odd.aiff"}, {"data", Base64Encode(AiffWithInfiniteRate())}});
    const std::vector<json> refused = ToolEvents(TakeParsed(host));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["detail"], "Target sample rate is invalid");

    Send({{"type", "loadPracticeToolFileData"}, {"fileName", "early.wav"}, {"data", Base64Encode(SineWav(441.0, 0.5, 44100))}});
    ASSERT_TRUE(Tool().Track());
    EXPECT_EQ(Tool().Track()->sampleRate, 44100.0);
    c->PrepareToPlay(48000.0, kBlock);
    EXPECT_EQ(Tool().Track()->sampleRate, 48000.0);
    EXPECT_NEAR(static_cast<double>(Tool().Track()->frameCount), 24000.0, 1.0);
    TakeParsed(host);
    Transport("play");
    const Stereo out = Listen(kRate / 4);
    EXPECT_NEAR(Frequency(out.left, 2048, out.left.size(), kRate), 441.0, 4.41);
}

// ---- failures ----

TEST_F(PracticeTool, LoadFailuresArePostedAndKeepThePlayingTrack) {
    const fs::path dir = Root() / "tracks";
    fs::create_directories(dir / "folder.wav");
    std::ofstream(dir / "empty.wav", std::ios::binary).flush();
    std::ofstream(dir / "notes.txt", std::ios::binary) << "hello, not audio";
    std::ofstream(dir / "take.flac", std::ios::binary) << "fLaC\0\0\0\x22 not decoded here";
    {
        std::ofstream(dir / "huge.wav", std::ios::binary).flush();
        fs::resize_file(dir / "huge.wav", (512ull << 20) + 1); // sparse: nothing is written
    }
    const std::string d = dir.generic_string();

    Drop(SineWav(440.0, 2.0), "keep.wav");
    Transport("play");
    const auto kept = Tool().Track();

    const std::string unsupported = "Unsupported audio format (expected WAV, AIFF, or MP3): ";
    const struct {
        const char* name;
        std::function<void()> act;
        std::string detail;
    } cases[] = {
        {"no path member", [&] { Send({{"type", "loadPracticeToolFile"}}); }, "No file path provided"},
        {"empty path", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", ""}}); }, "No file path provided"},
        {"missing file", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/gone.wav"}}); },
         "File is empty or could not be opened: " + d + "/gone.wav"},
        {"empty file", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/empty.wav"}}); },
         "File is empty or could not be opened: " + d + "/empty.wav"},
        {"a folder", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/folder.wav"}}); },
         "File is empty or could not be opened: " + d + "/folder.wav"},
        {"past the file bound", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/huge.wav"}}); },
         "File is too large: " + d + "/huge.wav"},
        {"text file", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/notes.txt"}}); },
         unsupported + d + "/notes.txt"},
        {"FLAC file", [&] { Send({{"type", "loadPracticeToolFile"}, {"path", d + "/take.flac"}}); },
         unsupported + d + "/take.flac"},
        {"drop without data", [&] { Send({{"type", "loadPracticeToolFileData"}, {"fileName", "a.wav"}}); },
         "Dropped file payload did not include data"},
        {"drop with empty data", [&] { Send({{"type", "loadPracticeToolFileData"}, {"data", ""}}); },
         "Dropped file payload did not include data"},
        {"drop not base64", [&] { Send({{"type", "loadPracticeToolFileData"}, {"data", "@@@@"}}); },
         "Unable to decode dropped file data"},
        {"drop past the text bound",
         [&] { Send({{"type", "loadPracticeToolFileData"}, {"data", std::string((64u << 20) + 4, 'A')}}); },
         "Dropped audio file is too large (at most 48 MB)"},
        {"drop of text", [&] { Send(DropMessage({'h', 'e', 'l', 'l', 'o', '!'}, "notes.txt")); },
         unsupported + "notes.txt"},
        {"unnamed drop of text", [&] { Send(DropMessage({'h', 'e', 'l', 'l', 'o', '!'}, "")); },
         unsupported + "Dropped file"},
        {"empty dropped bytes", [&] { Tool().LoadDroppedFile({}, "a.wav"); }, "Dropped file was empty: a.wav"},
        // 2000 frames at a claimed 1 Hz: over half an hour at the device rate.
        {"longer than the bound", [&] { Send(DropMessage(Wav({std::vector<float>(2000, 0.1f)}, 1), "slow.wav")); },
         "Audio file is too long (at most 30 minutes)"},
    };
    for (const auto& k : cases) {
        k.act();
        EXPECT_EQ(ToolEvents(TakeParsed(host)),
                  (std::vector<json>{{{"type", "error"}, {"message", "Unable to load audio file"}, {"detail", k.detail}}}))
            << k.name;
        EXPECT_EQ(Tool().Track(), kept) << k.name;
        EXPECT_EQ(Tool().State(), PracticeToolService::kPlaying) << k.name;
    }
}

TEST_F(PracticeTool, MembersOfTheWrongTypeDropTheMessage) {
    Drop(SineWav(440.0, 1.0));
    const auto kept = Tool().Track();
    const json cases[] = {
        {{"type", "loadPracticeToolFile"}, {"path", 5}},
        {{"type", "loadPracticeToolFileData"}, {"data", true}},
        {{"type", "loadPracticeToolFileData"}, {"fileName", 3}, {"data", Base64Encode(SineWav(220.0, 0.1))}},
        {{"type", "setPracticeToolTransport"}, {"action", 1}},
        {{"type", "seekPracticeToolFile"}, {"seconds", true}},
        {{"type", "seekPracticeToolFile"}, {"seconds", "0.5"}},
        {{"type", "setPracticeToolLoopRegion"}, {"startSec", "0.1"}, {"endSec", 0.5}},
        {{"type", "setPracticeToolLoopRegion"}, {"startSec", 0.1}, {"endSec", 0.5}, {"restart", 1}},
        {{"type", "setPracticeToolLooping"}, {"enabled", 1}},
    };
    for (const json& m : cases) {
        ClearSessionLog();
        EXPECT_TRUE(ToolEvents(Request(m)).empty()) << m.dump();
        EXPECT_EQ(LogLinesContaining("Dropped UI message type=" + m["type"].get<std::string>()).size(), 1u) << m.dump();
        EXPECT_EQ(Tool().Track(), kept) << m.dump();
        EXPECT_FALSE(Tool().Looping()) << m.dump();
        EXPECT_FALSE(Tool().LoopBounds()) << m.dump();
        EXPECT_EQ(Tool().State(), PracticeToolService::kStopped) << m.dump();
    }
}

TEST_F(PracticeTool, ChooserOffersAudioAndLoadsOrRefusesWhatIsChosen) {
    const fs::path dir = Root() / "chosen";
    fs::create_directories(dir);
    std::ofstream(dir / "take.flac", std::ios::binary) << "fLaC\0\0\0\x22 not decoded here";
    {
        const std::vector<std::uint8_t> wav = SineWav(440.0, 0.2);
        std::ofstream(dir / "jam.wav", std::ios::binary).write(reinterpret_cast<const char*>(wav.data()),
                                                              static_cast<std::streamsize>(wav.size()));
    }
    const json browse = {{"type", "browsePracticeToolFile"}};

    EXPECT_TRUE(ToolEvents(Request(browse)).empty()) << "a cancelled chooser does nothing";
    EXPECT_EQ(host.lastType, BrowseFileType::Audio);
    EXPECT_EQ(host.lastTitle, "Select Backing Track");

    host.answer = dir / "take.flac";
    const std::vector<json> refused = ToolEvents(Request(browse));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["detail"],
              "Unsupported audio format (expected WAV, AIFF, or MP3): " + (dir / "take.flac").generic_string());

    host.answer = dir / "jam.wav";
    const std::vector<json> loaded = ToolEvents(Request(browse));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0]["path"], (dir / "jam.wav").generic_string());
    EXPECT_EQ(loaded[0]["title"], "jam.wav");
    EXPECT_NEAR(loaded[0]["durationSec"].get<double>(), 0.2, 1e-9);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
