// Noise reduction and its hum canceller on a fixture of plucked notes over mains hum
// with harmonics and white noise: the hum falls while the notes are kept; the phasor
// bank follows a drifting mains frequency; the automatic mains choice; the harmonic
// counts per pickup and rate; the expander's limits and the read-only values.

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/dynamics/HarmonicBank.h"
#include "effects/amp/dynamics/NoiseReductionEffect.h"
#include "tests/dynamics/DynamicsTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kHumHarmonics = 12;

// Hum with twelve harmonics (1/h amplitudes, fixed phases), its fundamental moving
// linearly from startHz to endHz over rampSeconds and then held.
Signal Hum(double startHz, double endHz, double rampSeconds, std::size_t count, double amplitude = 0.01) {
    Signal s(count);
    double phase = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double f = t < rampSeconds ? startHz + (endHz - startHz) * t / rampSeconds : endHz;
        double v = 0.0;
        for (int h = 1; h <= kHumHarmonics; ++h) v += amplitude / h * std::cos(h * phase + 0.7 * h);
        s[i] = static_cast<float>(v);
        phase += 2.0 * std::numbers::pi * f / kRate;
    }
    return s;
}

// Plucked notes at 370 Hz (four partials, each at least 10 Hz from every harmonic of 50
// and of 60 Hz), each starting at 0.3 and decaying with a 0.4 s time constant.
constexpr double kNoteHz = 370.0;
Signal Plucks(std::size_t count, const std::vector<double>& onsets) {
    Signal s(count, 0.0f);
    for (const double onset : onsets) {
        const auto first = static_cast<std::size_t>(onset * kRate);
        for (std::size_t i = first; i < count; ++i) {
            const double t = static_cast<double>(i - first) / kRate;
            double v = 0.0;
            for (int k = 1; k <= 4; ++k) v += 0.3 / k * std::sin(2.0 * std::numbers::pi * kNoteHz * k * t);
            s[i] += static_cast<float>(v * std::exp(-t / 0.4));
        }
    }
    return s;
}

Signal Sum(const Signal& a, const Signal& b) {
    Signal s(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) s[i] = a[i] + b[i];
    return s;
}

// Amplitude at f of samples [first, first + count) under a Hann window: a window that
// holds no note onset then sees the smooth decay of a note, whose spectrum stays near
// its own harmonics, so each mains harmonic is read on its own.
double HannAmplitude(const Signal& x, std::size_t first, std::size_t count, double f) {
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (count - 1));
        const double a = 2.0 * std::numbers::pi * f * (first + i) / kRate;
        re += w * x[first + i] * std::cos(a);
        im -= w * x[first + i] * std::sin(a);
    }
    return 4.0 * std::sqrt(re * re + im * im) / static_cast<double>(count);
}

// Total power at the hum's harmonics of fundamental f in a window, dB.
double HumPowerDb(const Signal& x, double fromSeconds, double seconds, double f) {
    const auto first = static_cast<std::size_t>(fromSeconds * kRate);
    const auto count = static_cast<std::size_t>(seconds * kRate);
    double p = 0.0;
    for (int h = 1; h <= kHumHarmonics; ++h) {
        const double a = HannAmplitude(x, first, count, h * f);
        p += a * a;
    }
    return 10.0 * std::log10(p + 1e-30);
}

struct HumCase {
    const char* name;
    double mainsSetting;
    double humHz;
    int expectedMode;
};

class HumFixture : public ::testing::TestWithParam<HumCase> {};

TEST_P(HumFixture, HumFallsAndTheNotesAreKept) {
    const HumCase& c = GetParam();
    constexpr std::size_t kCount = static_cast<std::size_t>(8.0 * kRate);
    const Signal hum = Hum(c.humHz, c.humHz, 1.0, kCount);
    const Signal notes = Plucks(kCount, {0.5, 2.5, 4.5});
    const Signal noisy = Sum(Sum(hum, notes), WhiteNoise(kCount, 2e-4));
    NoiseReductionEffect fx;
    fx.SetParameter("mains", c.mainsSetting);
    fx.Prepare(kRate, 256);
    const Signal out = RunStereo(fx, noisy, 256).first;

    EXPECT_EQ(fx.Core(0).MainsMode(), c.expectedMode);
    // Hum under the loud start of the third note, under its decay, and between notes.
    struct Window { double from, length; };
    for (const Window w : {Window{4.52, 1.0}, Window{5.6, 1.0}, Window{7.0, 1.0}}) {
        const double before = HumPowerDb(hum, w.from, w.length, c.humHz);
        const double after = HumPowerDb(out, w.from, w.length, c.humHz);
        EXPECT_LT(after, before - 25.0) << "window at " << w.from << " s";
    }
    // The note's partials are kept to within half a decibel.
    const auto first = static_cast<std::size_t>(4.52 * kRate);
    const auto count = static_cast<std::size_t>(1.0 * kRate);
    for (int k = 1; k <= 4; ++k) {
        const double in = HannAmplitude(notes, first, count, kNoteHz * k);
        const double kept = HannAmplitude(out, first, count, kNoteHz * k);
        EXPECT_NEAR(Db(kept), Db(in), 0.5) << "partial " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(NoiseReduction, HumFixture,
                         ::testing::Values(HumCase{"Fixed50Hz", 1, 50.0, 1}, HumCase{"Fixed60Hz", 2, 60.0, 2},
                                           HumCase{"AutoFinds50Hz", 0, 50.0, 1},
                                           HumCase{"AutoFinds60Hz", 0, 60.0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct TrackingCase {
    const char* name;
    double mainsSetting;
    double humHz;
    double expectedHz;
};

class FundamentalTracking : public ::testing::TestWithParam<TrackingCase> {};

// A steady hum off the nominal frequency pulls the tracked fundamental to it, never
// further than half a hertz from nominal.
TEST_P(FundamentalTracking, SettlesOnTheHumWithinHalfAHertzOfNominal) {
    const TrackingCase& c = GetParam();
    constexpr std::size_t kCount = static_cast<std::size_t>(8.0 * kRate);
    const Signal in = Sum(Hum(c.humHz, c.humHz, 1.0, kCount), WhiteNoise(kCount, 2e-4));
    NoiseReductionEffect fx;
    fx.SetParameter("mains", c.mainsSetting);
    fx.Prepare(kRate, 480);
    const double nominal = c.mainsSetting == 2 ? 60.0 : 50.0;
    for (std::size_t k = 0; k < kCount; k += 480) {
        const float* ins[2] = {in.data() + k, in.data() + k};
        float l[480], r[480];
        float* outs[2] = {l, r};
        fx.Process(ins, outs, 480);
        const double f = fx.GetParameter("mainsHz");
        ASSERT_GE(f, nominal - 0.5);
        ASSERT_LE(f, nominal + 0.5);
    }
    EXPECT_NEAR(fx.GetParameter("mainsHz"), c.expectedHz, 0.03);
}

INSTANTIATE_TEST_SUITE_P(NoiseReduction, FundamentalTracking,
                         ::testing::Values(TrackingCase{"Above50", 1, 50.3, 50.3},
                                           TrackingCase{"Below50", 1, 49.75, 49.75},
                                           TrackingCase{"Below60", 2, 59.8, 59.8},
                                           TrackingCase{"FarAbove60StopsAtTheLimit", 2, 61.0, 60.5},
                                           TrackingCase{"FarBelow50StopsAtTheLimit", 1, 49.0, 49.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// Mains drifting by 0.5 Hz over four seconds: the phasor bank follows, and the hum
// stays cancelled at the drifted frequency.
TEST(NoiseReduction, PhasorBankFollowsAMainsFrequencyThatDrifts) {
    constexpr std::size_t kCount = static_cast<std::size_t>(9.0 * kRate);
    const Signal hum = Hum(50.0, 50.5, 4.0 + 1.0, kCount);
    const Signal in = Sum(hum, WhiteNoise(kCount, 2e-4));
    NoiseReductionEffect fx;
    fx.SetParameter("mains", 1);
    fx.Prepare(kRate, 256);
    const Signal out = RunStereo(fx, in, 256).first;
    EXPECT_NEAR(fx.GetParameter("mainsHz"), 50.5, 0.03);
    EXPECT_NEAR(fx.Core(0).MainBank().RotationCos()[0], std::cos(2.0 * std::numbers::pi * fx.GetParameter("mainsHz") / kRate),
                1e-7);
    EXPECT_LT(HumPowerDb(out, 8.0, 1.0, 50.5), HumPowerDb(hum, 8.0, 1.0, 50.5) - 25.0);
}

// While a note far above the floor sounds, the learned amplitudes and phases stay put.
TEST(NoiseReduction, WeightsHoldStillUnderALoudNote) {
    constexpr std::size_t kLearn = static_cast<std::size_t>(3.0 * kRate);
    const Signal learn = Sum(Hum(50.0, 50.0, 1.0, kLearn), WhiteNoise(kLearn, 2e-4));
    NoiseReductionEffect fx;
    fx.SetParameter("mains", 1);
    fx.Prepare(kRate, 256);
    RunStereo(fx, learn);
    const HarmonicBank<96>& bank = fx.Core(0).MainBank();
    const std::vector<float> before(bank.WeightRe(), bank.WeightRe() + bank.Count());
    // Loud steady note: the signal-to-floor ratio is far above the adaptation cut-off.
    const Signal note = Sine(kNoteHz, kRate, 256, 0.5);
    const float* ins[2] = {note.data(), note.data()};
    float l[256], r[256];
    float* outs[2] = {l, r};
    for (int b = 0; b < 8; ++b) fx.Process(ins, outs, 256);
    for (int b = 0; b < 4; ++b) {
        const std::vector<float> start(bank.WeightRe(), bank.WeightRe() + bank.Count());
        fx.Process(ins, outs, 256);
        for (std::size_t k = 0; k < bank.Count(); ++k) ASSERT_EQ(bank.WeightRe()[k], start[k]) << k;
    }
    EXPECT_GT(std::fabs(before[0]), 1e-3f) << "the hum was learned";
}

struct HarmonicCountCase {
    const char* name;
    double pickup;
    double mains;
    double rate;
    int expected;
};

class HarmonicCount : public ::testing::TestWithParam<HarmonicCountCase> {};

TEST_P(HarmonicCount, FollowsThePickupMainsAndRate) {
    const HarmonicCountCase& c = GetParam();
    NoiseReductionEffect fx;
    fx.SetParameter("pickup", c.pickup);
    fx.SetParameter("mains", c.mains);
    fx.Prepare(c.rate, 64);
    const float zero[64] = {};
    float out[64];
    fx.ProcessMono(zero, out, 64);
    EXPECT_EQ(fx.GetParameter("harmonics"), c.expected);
    const HarmonicBank<96>& bank = fx.Core(0).MainBank();
    for (std::size_t k = 0; k < bank.Count(); ++k)
        ASSERT_LT(bank.Harmonic()[k] * fx.Core(0).Fundamental(), 0.45 * c.rate);
}

INSTANTIATE_TEST_SUITE_P(NoiseReduction, HarmonicCount,
                         ::testing::Values(HarmonicCountCase{"SingleCoil50", 0, 1, 48000, 96},
                                           HarmonicCountCase{"SingleCoil60", 0, 2, 48000, 80},
                                           HarmonicCountCase{"Humbucker50", 1, 1, 48000, 24},
                                           HarmonicCountCase{"Humbucker60", 1, 2, 48000, 20},
                                           HarmonicCountCase{"Active50", 2, 1, 48000, 12},
                                           HarmonicCountCase{"Active60", 2, 2, 48000, 10},
                                           HarmonicCountCase{"Bass50At44k1", 3, 1, 44100, 48},
                                           HarmonicCountCase{"Bass60", 3, 2, 48000, 40},
                                           HarmonicCountCase{"SingleCoil50At8k", 0, 1, 8000, 71}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NoiseReduction, ListenWithNothingToRemoveIsSilence) {
    NoiseReductionEffect fx;
    fx.SetParameter("listen", 1);
    fx.SetParameter("hum", 0);
    fx.SetParameter("hiss", 0);
    fx.Prepare(kRate, 256);
    const Signal in = Sum(Plucks(48000, {0.0}), WhiteNoise(48000, 0.01));
    const Signal out = RunStereo(fx, in).first;
    EXPECT_EQ(PeakAbs(out), 0.0);
}

TEST(NoiseReduction, HissZeroNeverTurnsABandDown) {
    NoiseReductionEffect fx;
    fx.SetParameter("hiss", 0);
    fx.SetParameter("hum", 0);
    fx.Prepare(kRate, 256);
    const Signal in = Sum(Plucks(96000, {0.1}), WhiteNoise(96000, 2e-4));
    const Signal out = RunStereo(fx, in).first;
    EXPECT_EQ(fx.GetParameter("midGainDb"), 0.0);
    EXPECT_EQ(fx.GetParameter("highGainDb"), 0.0);
    // Without hum cancelling and band gains the output is the input.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], in[i]) << i;
}

// With hiss at 1 the expander holds the upper bands near −30 dB once only noise is left.
TEST(NoiseReduction, HissClosesTheUpperBandsBetweenNotes) {
    NoiseReductionEffect fx;
    fx.SetParameter("hiss", 1);
    fx.Prepare(kRate, 256);
    const std::size_t count = 6 * 48000;
    const Signal in = Sum(Plucks(count, {0.3}), WhiteNoise(count, 1e-3));
    const Signal out = RunStereo(fx, in).first;
    EXPECT_NEAR(fx.GetParameter("highGainDb"), -30.0, 0.5);
    EXPECT_NEAR(fx.GetParameter("midGainDb"), -30.0, 0.5);
    EXPECT_LT(Rms(out, count - 48000, 48000), 0.5 * Rms(in, count - 48000, 48000));
}

TEST(NoiseReduction, SettersSnapToTheTableAndReadOnlyValuesStartAtTheirCeilings) {
    NoiseReductionEffect fx;
    EXPECT_DOUBLE_EQ(fx.GetParameter("noiseFloorDb"), -40.0);
    fx.SetParameter("pickup", 7);
    EXPECT_EQ(fx.GetParameter("pickup"), 3.0);
    fx.SetParameter("pickup", 2.6);
    EXPECT_EQ(fx.GetParameter("pickup"), 3.0);
    fx.SetParameter("release", 5);
    EXPECT_EQ(fx.GetParameter("release"), 20.0);
    fx.SetParameter("hiss", std::numeric_limits<double>::infinity());
    EXPECT_EQ(fx.GetParameter("hiss"), 0.5);
    EXPECT_EQ(fx.GetParameter("noSuchId"), 0.0);
    EXPECT_EQ(fx.GetParameter("mainsHz"), 50.0);
}

// Mono playing, then stereo: the right channel starts with what the left one learned,
// so the same signal on both sides gives the same output at once.
TEST(NoiseReduction, StereoAfterMonoStartsTheRightChannelFromTheLeft) {
    constexpr std::size_t kCount = static_cast<std::size_t>(2.0 * kRate);
    const Signal in = Sum(Hum(60.0, 60.0, 1.0, kCount), WhiteNoise(kCount, 2e-4));
    NoiseReductionEffect fx;
    fx.Prepare(kRate, 256);
    fx.SetStereoInput(false);
    RunMono(fx, in);
    fx.SetStereoInput(true);
    const auto [l, r] = RunStereo(fx, Signal(in.begin(), in.begin() + 4800));
    for (std::size_t i = 0; i < l.size(); ++i) ASSERT_EQ(l[i], r[i]) << i;
    EXPECT_EQ(fx.Core(1).MainsMode(), fx.Core(0).MainsMode());
}

TEST(NoiseReduction, NonFiniteInputCountsAsSilenceAndKeepsWhatWasLearned) {
    constexpr std::size_t kCount = static_cast<std::size_t>(3.0 * kRate);
    const Signal hum = Hum(50.0, 50.0, 1.0, kCount);
    Signal in = Sum(hum, WhiteNoise(kCount, 2e-4));
    NoiseReductionEffect fx;
    fx.SetParameter("mains", 1);
    fx.Prepare(kRate, 256);
    RunStereo(fx, Signal(in.begin(), in.begin() + kCount / 2));
    const double learned = fx.GetParameter("humLevelDb");
    Signal bad(256, std::numeric_limits<float>::quiet_NaN());
    bad[10] = std::numeric_limits<float>::infinity();
    const Signal badOut = RunStereo(fx, bad).first;
    for (const float v : badOut) ASSERT_TRUE(std::isfinite(v));
    EXPECT_NEAR(fx.GetParameter("humLevelDb"), learned, 1.0);
    const Signal out = RunStereo(fx, Signal(in.begin() + kCount / 2, in.end())).first;
    for (const float v : out) ASSERT_TRUE(std::isfinite(v));
}

// The bank's synthesis against cosines computed in double: harmonics 1 to 3 of 50 Hz
// with unit weights on the real parts, over one second with renormalisation per block.
TEST(HarmonicBank, SynthesisFollowsTheHarmonicCosines) {
    HarmonicBank<96> bank;
    bank.Reset();
    bank.Retune(50.0, 3, kRate);
    ASSERT_EQ(bank.Count(), 3u);
    bank.Adapt(1.0f); // phasors at 1 + 0i: unit weight on each real part
    double worst = 0.0;
    for (int n = 1; n <= 48000; ++n) {
        const float y = bank.Synthesize();
        double expected = 0.0;
        for (int h = 1; h <= 3; ++h) expected += std::cos(2.0 * std::numbers::pi * h * 50.0 * n / kRate);
        worst = std::max(worst, std::fabs(y - expected));
        if (n % 256 == 0) bank.Renormalize();
    }
    EXPECT_LT(worst, 2e-4);
}

TEST(HarmonicBank, RetuningKeepsHarmonicsThatStayAndStartsNewOnesClean) {
    HarmonicBank<96> bank;
    bank.Reset();
    bank.Retune(50.0, 2, kRate);
    bank.Synthesize();
    bank.Adapt(0.5f);
    const float re0 = bank.Re()[0], w0 = bank.WeightRe()[0], w1 = bank.WeightRe()[1];
    bank.Retune(50.2, 4, kRate);
    EXPECT_EQ(bank.Count(), 4u);
    EXPECT_EQ(bank.Re()[0], re0);
    EXPECT_EQ(bank.WeightRe()[0], w0);
    EXPECT_EQ(bank.WeightRe()[1], w1);
    EXPECT_EQ(bank.Re()[2], 1.0f);
    EXPECT_EQ(bank.WeightRe()[2], 0.0f);
    EXPECT_EQ(bank.WeightIm()[3], 0.0f);
    EXPECT_NEAR(bank.RotationCos()[1], std::cos(2.0 * std::numbers::pi * 100.4 / kRate), 1e-7);
    bank.Retune(50.0, 0, kRate);
    EXPECT_EQ(bank.Count(), 0u);
    EXPECT_EQ(bank.Synthesize(), 0.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
