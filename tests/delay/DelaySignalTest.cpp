// The delays measured from their output: the delay time by cross-correlation, echoes
// that decay by the feedback, loops that stay bounded at their largest feedback,
// ping-pong sides, reversed grains, the ducker, the bucket-brigade clock filters and the
// tape's wow as pitch deviation.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/delay/AnalogDelayEffect.h"
#include "effects/fx/delay/TapeDelayEffect.h"
#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Feeds noise, bursts, clicks and tones through single delays at 48 kHz and measures what comes
// out: lag, level, spectrum or frequency. Most tests begin with a plain setting list that turns
// colouring, modulation and the dry signal off, then add the one thing under test, so the measured
// figure can be worked out from the settings. Positions and lengths are counted in samples, 48 to
// the millisecond. A few tests also read the analog clock, the cut-off and the tape's loop gain
// straight from the effect.
constexpr double kRate = 48000.0;

// Settings that leave a delay's repeats as close to a plain copy as it goes.
const std::vector<Setting> kPlainDigital = {{"highCut", 20000}, {"lowCut", 20}, {"mix", 1}, {"feedback", 0}};
// Full mix leaves the dry signal out, and the compander, saturation, noise and modulation are off.
// The stage setting is not given, so the default of 3 holds unless a test adds its own.
const std::vector<Setting> kPlainAnalog = {{"glide", 0}, {"modDepth", 0}, {"noise", 0}, {"compander", 0},
                                           {"saturation", 0}, {"tone", 1}, {"mix", 1}, {"feedback", 0}};
// Age, wow and flutter are off so that the level and the timing hold still. The head mode keeps
// its default 0, the last head, which reads at the full delay time.
const std::vector<Setting> kPlainTape = {{"glide", 0}, {"wow", 0}, {"flutter", 0}, {"age", 0}, {"saturation", 0},
                                         {"headBump", 0}, {"highCut", 16000}, {"lowCut", 20}, {"mix", 1}, {"feedback", 0}};

// The base is taken by value, so the shared lists stay unchanged. An id may then stand twice, as
// when feedback 0.6 follows the plain list's 0; the tests count on the later entry winning.
std::vector<Setting> With(std::vector<Setting> base, const std::vector<Setting>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

struct TimeCase {
    const char* name;
    const char* type;
    std::vector<Setting> settings;
    // The set time in samples, 250 ms being 12000. It may be fractional: 10.01 ms is 480.48.
    double expectedSamples;
    double tolerance;
    bool rightChannel;
};

class DelayTime : public ::testing::TestWithParam<TimeCase> {};

// Noise resembles itself only at lag zero, so the best match between input and output marks the
// delay. The lag has to be found between samples as well: for 480.48 a whole-number answer of 480
// would miss the 0.2 tolerance.
TEST_P(DelayTime, CrossCorrelationFindsTheSetTime) {
    const TimeCase& c = GetParam();
    auto fx = MakeEffect(c.type, c.settings);
    // The extra half second leaves room for the 12000 samples that are compared at the largest lag
    // searched.
    const std::size_t length = static_cast<std::size_t>(c.expectedSamples) + 24000;
    const Signal in = Noise(length, 0.3);
    const Stereo out = RunBoth(*fx, in, 480);
    Signal wet = c.rightChannel ? out.right : out.left;
    if (std::string(c.type) == "delay_doubler") // the right channel is x − mix·delayed: take the copy alone
        for (std::size_t i = 0; i < wet.size(); ++i) wet[i] = in[i] - wet[i];
    const int centre = static_cast<int>(c.expectedSamples);
    // The search covers 60 samples on each side of the expected lag and does not go below 0.
    const double lag = CrossCorrelationLag(in, wet, 0, 12000, std::max(0, centre - 60), centre + 60);
    EXPECT_NEAR(lag, c.expectedSamples, c.tolerance);
}

// A spread of 12.5 ms adds to the right channel's 100 ms, giving 112.5 ms or 5400 samples. The
// tape heads sit at 0.317, 0.633 and 1 of the set time; the first one at 400 ms reads after about
// 6086 samples.
INSTANTIATE_TEST_SUITE_P(
    Cases, DelayTime,
    ::testing::Values(
        TimeCase{"Digital250ms", "delay_digital", With(kPlainDigital, {{"time", 250}}), 12000, 0.5, false},
        TimeCase{"DigitalFractional", "delay_digital", With(kPlainDigital, {{"time", 10.01}}), 480.48, 0.2, false},
        TimeCase{"DigitalSpreadOnTheRight", "delay_digital", With(kPlainDigital, {{"time", 100}, {"spread", 12.5}}),
                 5400, 0.5, true},
        TimeCase{"Analog300ms", "delay_analog", With(kPlainAnalog, {{"time", 300}}), 14400, 16, false},
        TimeCase{"AnalogShortestWithFewStages", "delay_analog", With(kPlainAnalog, {{"time", 20}, {"stages", 0}}), 960,
                 16, false},
        TimeCase{"TapeLastHead", "delay_tape", With(kPlainTape, {{"time", 400}, {"headMode", 0}}), 19200, 3, false},
        TimeCase{"TapeFirstHead", "delay_tape", With(kPlainTape, {{"time", 400}, {"headMode", 2}}), 0.317 * 19200, 3, false},
        TimeCase{"TapeMiddleHead", "delay_tape", With(kPlainTape, {{"time", 400}, {"headMode", 1}}), 0.633 * 19200, 3, false},
        TimeCase{"Doubler", "delay_doubler", {{"time", 6}, {"mix", 0.3}}, 288, 0.5, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- feedback -------------------------------------------------------------------------------

struct FeedbackCase {
    const char* name;
    const char* type;
    std::vector<Setting> settings;
    double feedback;
};

class DelayFeedback : public ::testing::TestWithParam<FeedbackCase> {};

// A short 200 Hz burst, where every filter of the loop passes it unchanged: each echo is
// the one before times the feedback.
TEST_P(DelayFeedback, EchoesDecayByTheFeedback) {
    const FeedbackCase& c = GetParam();
    const double timeMs = 100.0;
    std::vector<Setting> settings = c.settings;
    // These go after the plain settings, whose feedback is 0, so that the case's own feedback is
    // the one left standing.
    settings.push_back({"time", timeMs});
    settings.push_back({"feedback", c.feedback});
    auto fx = MakeEffect(c.type, settings);
    const std::size_t period = static_cast<std::size_t>(timeMs * 0.001 * kRate);
    Signal in(8 * period, 0.0f);
    // Four full cycles in 20 ms, short enough that the echoes 100 ms apart do not overlap.
    const Signal burst = Sine(200.0, kRate, 960, 0.2);
    std::copy(burst.begin(), burst.end(), in.begin());
    const Stereo out = RunBoth(*fx, in, 256);
    std::vector<double> echoes;
    // Each window opens 100 samples before the echo is due and closes 140 after the 960-sample
    // burst would end, so a small error in the delay time does not cut the echo short.
    for (int k = 1; k <= 5; ++k) echoes.push_back(Rms(out.left, k * period - 100, 1200));
    // Ratios start with the second echo over the first, as the first has not been round the loop
    // yet. For a feedback of 0.5 the allowed error is 0.018.
    for (std::size_t k = 1; k < echoes.size(); ++k)
        EXPECT_NEAR(echoes[k] / echoes[k - 1], c.feedback, 0.03 * c.feedback + 0.003) << "echo " << k + 1;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayFeedback,
    ::testing::Values(FeedbackCase{"DigitalLow", "delay_digital", kPlainDigital, 0.3},
                      FeedbackCase{"DigitalHigh", "delay_digital", kPlainDigital, 0.9},
                      FeedbackCase{"AnalogHalf", "delay_analog", kPlainAnalog, 0.5},
                      FeedbackCase{"TapeHalf", "delay_tape", kPlainTape, 0.5},
                      FeedbackCase{"TapeHigh", "delay_tape", kPlainTape, 0.8}),
    [](const auto& info) { return std::string(info.param.name); });

struct BoundCase {
    const char* name;
    const char* type;
    std::vector<Setting> settings;
    bool selfOscillates;
};

class DelayAtMaximumFeedback : public ::testing::TestWithParam<BoundCase> {};

// Two seconds of loud noise, then six of silence, at the largest feedback: the loop's soft
// clip and clamp keep the output bounded; below unity the repeats die away.
TEST_P(DelayAtMaximumFeedback, StaysBounded) {
    const BoundCase& c = GetParam();
    auto fx = MakeEffect(c.type, c.settings);
    Signal in = Noise(8 * 48000, 1.0);
    std::fill(in.begin() + 2 * 48000, in.end(), 0.0f);
    const Stereo out = RunBoth(*fx, in, 512);
    for (const float v : out.left) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(PeakAbs(out.left, 2 * 48000), 4.0);
    // The first second after the noise stops is compared with the last second of the run, five
    // seconds later.
    const double early = Rms(out.left, 2 * 48000, 48000);
    const double late = Rms(out.left, 7 * 48000, 48000);
    if (c.selfOscillates) {
        EXPECT_GT(late, 0.2 * early) << "feedback above one keeps the repeats going";
    } else {
        // At feedback 0.95 and 80 ms there are 62.5 trips round the loop in five seconds, and
        // 0.95^62.5 is about 0.04, well under the limit.
        EXPECT_LT(late, 0.1 * early);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DelayAtMaximumFeedback,
    ::testing::Values(BoundCase{"Digital", "delay_digital", {{"time", 80}, {"feedback", 0.95}, {"mix", 1}}, false},
                      BoundCase{"DigitalDriven", "delay_digital", {{"time", 80}, {"feedback", 0.95}, {"drive", 1}, {"mix", 1}}, false},
                      BoundCase{"Analog", "delay_analog", {{"time", 120}, {"feedback", 1.15}, {"mix", 1}}, true},
                      BoundCase{"Tape", "delay_tape", {{"time", 120}, {"feedback", 1.1}, {"mix", 1}, {"age", 0}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- digital delay routing and playback -------------------------------------------------

TEST(DigitalDelay, PingPongRepeatsAlternateSides) {
    auto fx = MakeEffect("delay_digital", With(kPlainDigital, {{"time", 100}, {"feedback", 0.6}, {"stereoMode", 1}}));
    Signal in(6 * 4800, 0.0f);
    const Signal burst = Sine(300.0, kRate, 480, 0.3);
    std::copy(burst.begin(), burst.end(), in.begin());
    const Stereo out = RunEffect(*fx, in, nullptr, 256); // a mono source
    // Odd echoes belong on the left and even ones on the right. Each window starts 50 samples
    // early and is long enough to hold the whole 480-sample burst.
    for (int k = 1; k <= 5; ++k) {
        const double left = Rms(out.left, k * 4800 - 50, 700), right = Rms(out.right, k * 4800 - 50, 700);
        if (k % 2 == 1) EXPECT_GT(left, 2.0 * right) << "echo " << k;
        else EXPECT_GT(right, 2.0 * left) << "echo " << k;
    }
    // The first echo: 0.8 of the source on the left, 0.2 on the right.
    EXPECT_NEAR(Rms(out.right, 4800 - 50, 700) / Rms(out.left, 4800 - 50, 700), 0.25, 0.02);
}

TEST(DigitalDelay, DualMonoTurnsPingPongOff) {
    auto fx = MakeEffect("delay_digital", With(kPlainDigital, {{"time", 100}, {"stereoMode", 1}}));
    // The mode is set before any audio runs. With ping-pong still active the first echo would be
    // about four times louder on the left than on the right.
    fx->SetDualMono(true);
    fx->Reset();
    Signal in(9600, 0.0f);
    in[10] = 1.0f;
    const Stereo out = RunEffect(*fx, in, nullptr, 256);
    // The click at sample 10 returns at 4810, inside this window of 400 samples from 4700.
    EXPECT_NEAR(Rms(out.left, 4700, 400), Rms(out.right, 4700, 400), 1e-6);
}

// A rising chirp (1 to 6 kHz in 10 ms, Hann window): played forward its repeat rises in
// pitch, played back in reverse grains it falls. Normalised correlation against both
// shapes tells which.
TEST(DigitalDelay, ReversePlaysTheRecordingBackwards) {
    const int length = 480;
    Signal chirp(length);
    for (int i = 0; i < length; ++i) {
        const double t = i / kRate, duration = length / kRate;
        // The phase is the integral of the frequency, which climbs from 1000 Hz by 5000 Hz over
        // the chirp's duration; hence the factor 0.5 before the squared time.
        const double phase = 2 * std::numbers::pi * (1000.0 * t + 0.5 * 5000.0 / duration * t * t);
        chirp[static_cast<std::size_t>(i)] =
            static_cast<float>(0.5 * std::sin(phase) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / length)));
    }
    Signal reversed(chirp.rbegin(), chirp.rend());
    // Slides the shape along the output and returns the best normalised match. A scaled copy gives
    // 1 whatever its level, and since the search starts from 0, an inverted copy does not count.
    const auto bestMatch = [&](const Signal& out, const Signal& shape) {
        double best = 0.0;
        double shapeEnergy = 0.0;
        for (const float v : shape) shapeEnergy += static_cast<double>(v) * v;
        for (std::size_t at = 0; at + shape.size() < out.size(); ++at) {
            double dot = 0.0, energy = 0.0;
            for (std::size_t i = 0; i < shape.size(); ++i) {
                dot += static_cast<double>(out[at + i]) * shape[i];
                energy += static_cast<double>(out[at + i]) * out[at + i];
            }
            // Windows that are almost silent are passed over, as dividing by a tiny energy would
            // make chance matches out of rounding noise.
            if (energy > 1e-9) best = std::max(best, dot / std::sqrt(energy * shapeEnergy));
        }
        return best;
    };
    for (const double direction : {0.0, 1.0}) {
        // The plain list's full mix matters here: a dry chirp in the output would match the
        // forward shape in both directions.
        auto fx = MakeEffect("delay_digital", With(kPlainDigital, {{"time", 200}, {"direction", direction}}));
        Signal in(4 * 9600, 0.0f);
        std::copy(chirp.begin(), chirp.end(), in.begin() + 100);
        const Stereo out = RunBoth(*fx, in, 256);
        const double forward = bestMatch(out.left, chirp), backward = bestMatch(out.left, reversed);
        if (direction == 0.0) {
            EXPECT_GT(forward, 0.99);
            EXPECT_LT(backward, 0.5);
        } else {
            EXPECT_GT(backward, 0.97) << "forward " << forward;
            EXPECT_LT(forward, 0.5);
        }
    }
}

TEST(DigitalDelay, DuckerLowersTheRepeatsWhilePlaying) {
    // A loud tone for half a second, then silence: while it sounds the repeats are
    // ducked; once the ducker's envelope has let go they come back.
    const auto run = [](double ducking, double& whilePlaying) {
        auto fx = MakeEffect("delay_digital", With(kPlainDigital, {{"time", 150}, {"feedback", 0.8}, {"ducking", ducking}}));
        Signal in = Sine(440.0, kRate, 72000, 0.6);
        std::fill(in.begin() + 24000, in.end(), 0.0f);
        const Stereo out = RunBoth(*fx, in, 256);
        // The second quarter second of the tone. The 150 ms delay has filled by then, so there are
        // repeats to duck.
        whilePlaying = Rms(out.left, 12000, 12000);
        // Listening starts 0.6 s after the tone ends, which is four trips round the loop. At
        // feedback 0.8 about 0.41 of the repeats' level is still there to be heard returning.
        return Rms(out.left, 24000 + 28800, 9600);
    };
    // The lambda returns the level of the tail and writes the level during the tone through its
    // reference argument.
    double duckedPlaying = 0.0, plainPlaying = 0.0;
    const double duckedTail = run(1.0, duckedPlaying);
    const double plainTail = run(0.0, plainPlaying);
    // An envelope of 0.25 or more silences the repeats while the tone plays.
    EXPECT_LT(duckedPlaying, 0.02 * plainPlaying);
    EXPECT_GT(duckedTail, 0.7 * plainTail) << "the repeats return when the playing stops";
}

// ---- analog delay clock ----------------------------------------------------------------

struct ClockCase {
    const char* name;
    double timeMs;
    // A setting from 0 to 3, not a number of stages; by the cases below they stand for 1024, 2048,
    // 3328 and 4096 stages.
    double stages;
    double clockHz;
};

class AnalogClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(AnalogClock, ClockIsStagesOverTwiceTheDelay) {
    const ClockCase& c = GetParam();
    auto fx = MakeEffect("delay_analog", {{"time", c.timeMs}, {"stages", c.stages}});
    EXPECT_NEAR(fx->GetParameter("clockHz"), c.clockHz, 1e-6);
    // The static function must agree with the value the running effect reports, so the formula is
    // checked from both sides.
    EXPECT_NEAR(AnalogDelayEffect::BbdClockHz(c.timeMs, c.stages), c.clockHz, 1e-6);
}

// The default case, worked through: 4096 stages over twice 0.32 s is 6400 Hz. Setting 0 at 80 ms
// gives the same clock, as both the stages and the time are a quarter.
INSTANTIATE_TEST_SUITE_P(Cases, AnalogClock,
                         ::testing::Values(ClockCase{"Defaults", 320, 3, 6400}, ClockCase{"ShortFewStages", 80, 0, 6400},
                                           ClockCase{"ShortestMostStages", 20, 3, 102400},
                                           ClockCase{"LongestMN3008", 800, 1, 1280}, ClockCase{"MN3011", 250, 2, 6656}),
                         [](const auto& info) { return std::string(info.param.name); });

// The anti-aliasing cut-off is 0.2·N/T (200..9000 Hz): a long delay keeps only the lows.
// Measured on the repeats of white noise: the share of 3 kHz against 300 Hz.
TEST(AnalogClock, RepeatsLoseBandwidthAsTheDelayLengthens) {
    const auto highShare = [](double timeMs) {
        auto fx = MakeEffect("delay_analog", With(kPlainAnalog, {{"time", timeMs}}));
        const std::size_t delay = static_cast<std::size_t>(timeMs * 48.0);
        const Signal in = Noise(delay + 48000, 0.3);
        const Stereo out = RunBoth(*fx, in, 512);
        double high = 0.0, low = 0.0;
        // Starts 2000 samples after the first repeat arrives and takes whole windows of 4096, so
        // neither the silence before it nor a partial window is counted.
        for (std::size_t k = delay + 2000; k + 4096 < out.left.size(); k += 4096) {
            high += BinPower(out.left, k, 4096, 3000.0, kRate);
            low += BinPower(out.left, k, 4096, 300.0, kRate);
        }
        // The ratio takes the overall level out, so the two delay times can be compared by their
        // spectrum alone.
        return high / low;
    };
    const double shortShare = highShare(100);  // fa = 8192 Hz
    const double longShare = highShare(700);   // fa = 1170 Hz
    EXPECT_GT(shortShare, 0.2);
    EXPECT_LT(longShare, 0.01 * shortShare);
    auto fx = MakeEffect("delay_analog", {{"time", 320}});
    EXPECT_NEAR(static_cast<AnalogDelayEffect&>(*fx).AntiAliasHz(), 2560.0, 1e-6);
    fx->SetParameter("time", 800);
    // The time glides by default, so without this reset the cut-off would not yet stand at the new
    // value: 0.2 * 4096 / 0.8 = 1024 Hz.
    fx->Reset();
    EXPECT_NEAR(static_cast<AnalogDelayEffect&>(*fx).AntiAliasHz(), 1024.0, 1e-6);
}

TEST(AnalogClock, FiltersFollowAGlidingTime) {
    auto fx = MakeEffect("delay_analog", {{"time", 100}, {"glide", 40}});
    auto& analog = static_cast<AnalogDelayEffect&>(*fx);
    RunBoth(*fx, Signal(4800, 0.0f), 256);
    const double before = analog.AntiAliasHz();
    fx->SetParameter("time", 400);
    // Only 10 ms of audio in small blocks, so the glide is caught on its way from 100 to 400 ms.
    // The cut-off must then lie between 8192 and 2048 Hz; the two seconds that follow let it
    // arrive.
    RunBoth(*fx, Signal(480, 0.0f), 48);
    const double during = analog.AntiAliasHz();
    RunBoth(*fx, Signal(96000, 0.0f), 256);
    EXPECT_NEAR(before, 8192.0, 1.0);
    EXPECT_LT(during, before) << "the cut-off moves with the delay";
    EXPECT_GT(during, 2048.0 + 1.0) << "but has not arrived yet";
    EXPECT_NEAR(analog.AntiAliasHz(), 2048.0, 0.01 * 2048.0);
}

// ---- tape wow and flutter ---------------------------------------------------------------

// The repeat of a 1 kHz sine read through heads that move by o(t) samples has the
// frequency f0·(1 − o'(t)). Wow is two sines, 0.63 Hz of 3.0315 ms and 1.17 Hz of
// 0.8162 ms (at wow 1): the frequency deviation's RMS is f0·wow·√((2π·0.63·0.0030315)² +
// (2π·1.17·0.00081618)²)/√2.
struct WowCase {
    const char* name;
    double wow;
    double flutter;
};

class TapeWow : public ::testing::TestWithParam<WowCase> {};

TEST_P(TapeWow, PitchDeviationMatchesTheWowDepth) {
    const WowCase& c = GetParam();
    auto fx = MakeEffect("delay_tape", With(kPlainTape, {{"time", 200}, {"wow", c.wow}, {"flutter", c.flutter}}));
    const double f0 = 1000.0;
    const Signal in = Sine(f0, kRate, 20 * 48000, 0.3);
    const Stereo out = RunBoth(*fx, in, 512);
    // The first second is left out, so the empty delay line and the first repeat's onset do not
    // enter the measured pitch.
    const Deviation d = MeasureDeviation(ZeroCrossingFrequency(out.left, 48000, out.left.size(), kRate), kRate);
    // At full wow this comes to 0.012 and the next line to 0.006. Two sines of different frequency
    // add by their squares, so the expected deviation is 1000 * 0.01342 / 1.414 = 9.49 Hz, and
    // half of that at wow 0.5.
    const double a = 2 * std::numbers::pi * 0.63 * 0.0030315227255599112;
    const double b = 2 * std::numbers::pi * 1.17 * 0.0008161791953430531;
    const double expected = f0 * c.wow * std::sqrt(a * a + b * b) / std::sqrt(2.0);
    EXPECT_NEAR(d.mean, f0, 0.5);
    if (c.wow == 0.0 && c.flutter == 0.0) {
        EXPECT_LT(d.rms, 0.01) << "heads that do not move keep the pitch";
    } else if (c.flutter == 0.0) {
        EXPECT_NEAR(d.rms, expected, 0.1 * expected);
    } else {
        // For flutter the test asks only that the pitch moves by more than 1 Hz; no figure is
        // worked out for it.
        EXPECT_GT(d.rms, 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TapeWow,
                         ::testing::Values(WowCase{"FullWow", 1.0, 0.0}, WowCase{"HalfWow", 0.5, 0.0},
                                           WowCase{"Still", 0.0, 0.0}, WowCase{"FlutterOnly", 0.0, 1.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TapeDelay, LoopFiltersNeverLiftTheLoopAboveTheFeedback) {
    auto fx = MakeEffect("delay_tape", {{"headBump", 1}, {"age", 0}});
    auto& tape = static_cast<TapeDelayEffect&>(*fx);
    EXPECT_GT(tape.PeakLoopGain(), 1.0) << "a full head bump peaks above unity";
    // When the filters peak above one, the normalisation is exactly the inverse of that peak, so
    // the loop's largest gain is the feedback alone. With no head bump it may lower the loop but
    // never raise it.
    EXPECT_NEAR(tape.LoopNormalisation() * tape.PeakLoopGain(), 1.0, 1e-9);
    fx->SetParameter("headBump", 0);
    EXPECT_LE(tape.LoopNormalisation(), 1.0);
    // One bit per head: 7 is all three, and 4 is the third bit, the last head, which is also where
    // mode 0 reads in the delay time cases above.
    EXPECT_EQ(TapeDelayEffect::HeadMask(6), 7u);
    EXPECT_EQ(TapeDelayEffect::HeadMask(0), 4u);
}

TEST(TapeDelay, NoAgeMeansNoDropouts) {
    // Heads at the full delay only, plain tape: a steady tone's repeat keeps its level.
    auto fx = MakeEffect("delay_tape", With(kPlainTape, {{"time", 50}}));
    const Signal in = Sine(500.0, kRate, 4 * 48000, 0.3);
    const Stereo out = RunBoth(*fx, in, 256);
    // Each window of 50 ms holds 25 whole cycles, so its RMS should be 0.3 / √2 = 0.212 wherever
    // it starts. The tolerance is about 2.4 % of that, so even a shallow dip in one window fails.
    // The first second is skipped to let the output settle.
    for (std::size_t k = 48000; k + 2400 < out.left.size(); k += 2400)
        EXPECT_NEAR(Rms(out.left, k, 2400), 0.3 / std::sqrt(2.0), 0.005) << k;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
