// Decay, damping, stereo spread and pre-delay of every reverb, measured on impulse
// responses: T60 by Schroeder backward integration in a band, against the time the
// parameters ask for by the formulas each reverb is built on.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/ReverbEffect.h"
#include "effects/fx/reverb/SpringReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

EffectFactoryFn Algorithmic(int variant) {
    return [variant] { return std::make_unique<ReverbEffect>(variant); };
}
EffectFactoryFn Ambient() {
    return [] { return std::make_unique<AmbientReverbEffect>(); };
}
EffectFactoryFn Spring() {
    return [] { return std::make_unique<SpringReverbEffect>(); };
}
EffectFactoryFn Verbal() {
    return [] { return std::make_unique<VerbalEffect>(); };
}

double Sum(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s;
}

// ---- expected decay times --------------------------------------------------------------

struct Range {
    double low;
    double high;
};

// Algorithmic reverb: the comb feedback g makes the mean comb loop (length s·mean ms) lose
// 60 dB in RT60 = T0·(m·T1/T0)^(d^(1/e)). Every pass also mixes 12 % of the other
// side's loop into each line: once the two sides have drifted apart (their comb lengths
// differ) a pass keeps (0.88² + 0.12²) = 0.7888 of the energy on top of g². The
// measured time must come within 15 % of that.
Range AlgorithmicExpected(const std::vector<double>& combsMs, double t0, double t1, double exponent, double m,
                          double sizeBase, double sizeSpan, double decay, double size) {
    const double rt = t0 * std::pow(m * t1 / t0, std::pow(decay, 1.0 / exponent));
    const double s = sizeBase + sizeSpan * size;
    const double g = std::clamp(std::pow(10.0, -0.0001875 * s * Sum(combsMs) / rt), 0.3, 0.985);
    const double loopSeconds = s * Sum(combsMs) / combsMs.size() / 1000.0;
    const double dbPerPass = 20.0 * std::log10(g) + 10.0 * std::log10(0.88 * 0.88 + 0.12 * 0.12);
    const double t60 = -60.0 * loopSeconds / dbPerPass;
    return {0.85 * t60, 1.15 * t60};
}

const std::vector<double> kRoomCombs = {19.7, 22.1, 24.9, 27.8, 30.5, 33.2, 35.7, 38.1,
                                        20.3, 22.8, 25.4, 28.5, 31.3, 33.9, 36.4, 39.2};
const std::vector<double> kChamberCombs = {26.7, 29.8, 33.4, 36.9, 39.8, 43.6, 47.5, 50.9,
                                           27.4, 30.6, 34.1, 37.6, 40.7, 44.4, 48.3, 51.8};
const std::vector<double> kSpringCombs = {18.2, 20.7, 24.3, 27.0, 30.1, 32.8, 35.5, 38.4,
                                          18.7, 21.4, 24.8, 27.7, 30.7, 33.2, 36.1, 39.1};

// Ambient reverb: six independent combs per side with one feedback, set so that the mean
// line follows RT60 = 0.8·25^decay s. Each comb decays in RT60·L/mean; the sum of their
// tails starts at the mean's slope and flattens towards the longest line's.
Range AmbientExpected(double decay, double space) {
    const std::vector<double> combs = {41.2, 48.9, 56.7, 64.1, 72.4, 81.8, 42.8, 50.4, 58.1, 65.8, 74.0, 83.1};
    const double rt = 0.8 * std::pow(25.0, decay);
    const double s = 0.95 + 1.55 * space;
    const double g = std::clamp(std::pow(10.0, -0.0003125 * s * 739.3 * std::pow(25.0, -decay)), 0.3, 0.96);
    const double mean = s * Sum(combs) / 12.0 / 1000.0;
    const double t60 = -3.0 * mean / std::log10(g); // RT60 unless the feedback limit applies
    EXPECT_NEAR(t60, rt, 0.02 * rt);
    return {0.95 * t60, t60 * 83.1 / (Sum(combs) / 12.0)};
}

// Spring: three lines per side; line k passes its chirped output back with c_k·g and
// cross-feeds b_k of the other side, so each line's loop gain lies between c_k·g − b_k
// and c_k·g + b_k; its loop is the line (s·L_k) plus the chirp chains' low-frequency
// group delay (16 stages of N·(1 − 0.6)/(1 + 0.6) samples).
Range SpringExpected(double decay, double tone, double drive, double fs) {
    const double lines[2][3] = {{26.8, 38.7, 52.1}, {28.3, 40.4, 54.2}};
    const double s = std::clamp(0.88 + 0.3 * tone - 0.05 * drive, 0.82, 1.35);
    const double g = std::clamp((std::pow(10.0, -0.2405 * s * std::pow(6.0, -decay)) - 0.038) / 0.86, 0.2, 1.02);
    const double slots = std::clamp(std::round(fs / 12000.0), 1.0, 16.0);
    const double chirp = 16.0 * slots * 0.25 / fs;
    Range r{1e9, 0.0};
    for (int k = 0; k < 3; ++k) {
        const double c = 0.9 - 0.04 * k, b = 0.03 + 0.008 * k;
        for (int side = 0; side < 2; ++side) {
            const double loop = s * lines[side][k] / 1000.0 + chirp;
            r.low = std::min(r.low, -3.0 * loop / std::log10(c * g - b));
            r.high = std::max(r.high, -3.0 * loop / std::log10(c * g + b));
        }
    }
    return r;
}

// Multi-machine reverb: every line of the network has per-band gains
// 10^(−3·t/T) for its own delay t, so with the low and high multipliers at 1 (lowEnd
// 0.7287, tone 1) the whole tail loses 60 dB in T = clamp(decay, min, max)·scale. Line
// modulation and interpolation cost a little: within 10 %.
Range VerbalExpected(double t) { return {0.9 * t, 1.1 * t}; }

struct DecayCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings;
    double bandHz;
    std::function<Range()> expected;
    double fitFromDb = -5.0; // the fit runs over 20 dB from here
};

void PrintTo(const DecayCase& c, std::ostream* os) { *os << c.name; }

class ReverbDecay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(ReverbDecay, SchroederT60MatchesTheDecayTheParametersAskFor) {
    const DecayCase& c = GetParam();
    const Range expected = c.expected();
    auto fx = Prepared(c.make, c.settings);
    const auto n = static_cast<std::size_t>((1.3 * expected.high + 0.3) * kRate);
    const Stereo out = RunMono(*fx, Impulse(n));
    for (const std::vector<float>* side : {&out.left, &out.right}) {
        const double t60 = SchroederT60(BandPassed(*side, kRate, c.bandHz, 1.4), kRate, c.fitFromDb, c.fitFromDb - 20.0);
        EXPECT_GE(t60, expected.low) << c.name;
        EXPECT_LE(t60, expected.high) << c.name;
    }
}

const Settings kAlgorithmicClean = {{"damping", 0}, {"tone", 1}, {"mix", 1}, {"ducking", 0}};

Settings With(Settings base, const Settings& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReverbDecay,
    ::testing::Values(
        DecayCase{"room_half_decay", Algorithmic(0), With(kAlgorithmicClean, {{"decay", 0.5}, {"size", 0.5}}), 500,
                  [] { return AlgorithmicExpected(kRoomCombs, 0.25, 2.2, 0.95, 1.0, 0.58, 0.96, 0.5, 0.5); }},
        DecayCase{"room_long_decay_small_size", Algorithmic(0), With(kAlgorithmicClean, {{"decay", 0.9}, {"size", 0.1}}),
                  500, [] { return AlgorithmicExpected(kRoomCombs, 0.25, 2.2, 0.95, 1.0, 0.58, 0.96, 0.9, 0.1); }},
        DecayCase{"chamber", Algorithmic(1), With(kAlgorithmicClean, {{"decay", 0.7}, {"size", 0.6}}), 500,
                  [] { return AlgorithmicExpected(kChamberCombs, 0.5, 3.5, 1.1, 1.0, 0.5, 0.86, 0.7, 0.6); }},
        DecayCase{"advanced_chamber_character", Algorithmic(3),
                  With(kAlgorithmicClean, {{"character", 1}, {"decay", 0.6}, {"size", 0.5}}), 500,
                  [] { return AlgorithmicExpected(kChamberCombs, 0.5, 3.5, 1.1, 2.5, 0.5, 0.86, 0.6, 0.5); }},
        DecayCase{"advanced_spring_character", Algorithmic(3),
                  With(kAlgorithmicClean, {{"character", 2}, {"decay", 0.4}, {"size", 0.8}}), 500,
                  [] { return AlgorithmicExpected(kSpringCombs, 0.4, 2.5, 0.9, 2.5, 0.46, 0.7, 0.4, 0.8); }},
        DecayCase{"ambient_short", Ambient(), {{"decay", 0.3}, {"tone", 1}, {"mix", 1}}, 500,
                  [] { return AmbientExpected(0.3, 0.72); }},
        DecayCase{"ambient_long_small_space", Ambient(), {{"decay", 0.6}, {"space", 0.2}, {"tone", 1}, {"mix", 1}}, 500,
                  [] { return AmbientExpected(0.6, 0.2); }},
        DecayCase{"spring_default", Spring(), {{"mix", 1}}, 400, [] { return SpringExpected(0.42, 0.52, 0.18, kRate); }},
        DecayCase{"spring_long_clean", Spring(), {{"decay", 0.9}, {"drive", 0}, {"mix", 1}}, 400,
                  [] { return SpringExpected(0.9, 0.52, 0.0, kRate); }},
        DecayCase{"verbal_hall", Verbal(), {{"decay", 1.5}, {"tone", 1}, {"lowEnd", 0.7287}, {"mix", 1}}, 1000,
                  [] { return VerbalExpected(1.5 * 1.09); }},
        DecayCase{"verbal_arena", Verbal(), {{"hallSize", 1}, {"decay", 2.5}, {"tone", 1}, {"lowEnd", 0.7287}, {"mix", 1}},
                  1000, [] { return VerbalExpected(2.5 * 1.09); }},
        DecayCase{"verbal_plate_small", Verbal(),
                  {{"machine", 2}, {"plateSize", 0}, {"decay", 1.2}, {"tone", 1}, {"lowEnd", 0.7287}, {"mix", 1}}, 1000,
                  [] { return VerbalExpected(1.2 * 1.09); }},
        DecayCase{"verbal_cloud", Verbal(), {{"machine", 6}, {"decay", 0.5}, {"tone", 1}, {"lowEnd", 0.7287}, {"mix", 1}},
                  1000, [] { return VerbalExpected(1.0 * 2.0); }}, // decay below the row's minimum of 1 s
        // Reflections: the room's image sources carry the first 15 dB of the energy; the
        // network's tail (0.3 + 0.35·size seconds) follows them.
        DecayCase{"verbal_reflections", Verbal(), {{"machine", 11}, {"size", 1}, {"tone", 1}, {"lowEnd", 0.7287}, {"mix", 1}},
                  1000, [] { return VerbalExpected(0.3 + 0.35); }, -15.0},
        // The spring machine sets each line's loop gain so that the tail lasts "decay"
        // seconds where its damping filter costs what the gain factor A gives back
        // (near 700 Hz at any tone).
        DecayCase{"verbal_spring", Verbal(), {{"machine", 3}, {"decay", 2.0}, {"mix", 1}}, 700,
                  [] { return Range{0.85 * 2.0, 1.15 * 2.0}; }}),
    [](const auto& info) { return info.param.name; });

// ---- damping ---------------------------------------------------------------------------

struct DampingCase {
    std::string name;
    EffectFactoryFn make;
    Settings bright;
    Settings dark;
    double seconds;
};

void PrintTo(const DampingCase& c, std::ostream* os) { *os << c.name; }

class ReverbDamping : public ::testing::TestWithParam<DampingCase> {};

// More damping shortens the high band's decay and leaves the tail longer in the lows.
TEST_P(ReverbDamping, DampingShortensTheHighFrequencyDecay) {
    const DampingCase& c = GetParam();
    const auto n = static_cast<std::size_t>(c.seconds * kRate);
    const auto t60 = [&](const Settings& s, double hz) {
        auto fx = Prepared(c.make, s);
        const Stereo out = RunMono(*fx, Impulse(n));
        return SchroederT60(BandPassed(out.left, kRate, hz, 1.4), kRate);
    };
    const double brightHigh = t60(c.bright, 5000), darkHigh = t60(c.dark, 5000), darkLow = t60(c.dark, 400);
    ASSERT_GT(darkHigh, 0.0);
    EXPECT_LT(darkHigh, 0.8 * brightHigh) << c.name;
    EXPECT_LT(darkHigh, 0.8 * darkLow) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReverbDamping,
    ::testing::Values(
        DampingCase{"room", Algorithmic(0), {{"damping", 0}, {"tone", 1}, {"mix", 1}, {"decay", 0.8}},
                    {{"damping", 1}, {"tone", 1}, {"mix", 1}, {"decay", 0.8}}, 3},
        DampingCase{"advanced", Algorithmic(3), {{"damping", 0}, {"tone", 1}, {"mix", 1}}, {{"damping", 0.9}, {"tone", 0}, {"mix", 1}}, 4},
        DampingCase{"ambient", Ambient(), {{"tone", 1}, {"mix", 1}, {"decay", 0.3}}, {{"tone", 0}, {"mix", 1}, {"decay", 0.3}}, 5},
        DampingCase{"spring", Spring(), {{"tone", 1}, {"mix", 1}, {"decay", 0.7}}, {{"tone", 0}, {"mix", 1}, {"decay", 0.7}}, 3},
        DampingCase{"verbal_hall", Verbal(), {{"tone", 1}, {"mix", 1}, {"decay", 1.5}}, {{"tone", 0}, {"mix", 1}, {"decay", 1.5}}, 4},
        DampingCase{"verbal_spring", Verbal(), {{"machine", 3}, {"tone", 1}, {"mix", 1}, {"decay", 2}},
                    {{"machine", 3}, {"tone", 0}, {"mix", 1}, {"decay", 2}}, 4}),
    [](const auto& info) { return info.param.name; });

// ---- stereo spread and pre-delay --------------------------------------------------------

struct TypeCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings;
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

class ReverbStereo : public ::testing::TestWithParam<TypeCase> {};

// A mono impulse comes back as two different tails: the late parts of left and right
// are far from the correlation of 1 a mono reverb would have.
TEST_P(ReverbStereo, MonoInputGivesDecorrelatedTails) {
    const TypeCase& c = GetParam();
    auto fx = Prepared(c.make, c.settings);
    const std::size_t n = static_cast<std::size_t>(1.5 * kRate);
    const Stereo out = RunMono(*fx, Impulse(n));
    const std::size_t from = static_cast<std::size_t>(0.1 * kRate);
    ASSERT_GT(Rms(out.left, from, n), 1e-5) << "no tail";
    EXPECT_LT(std::fabs(Correlation(out.left, out.right, from, n)), 0.5) << c.name;
}

const TypeCase kAllTypes[] = {
    {"room", Algorithmic(0), {{"mix", 1}}},
    {"chamber", Algorithmic(1), {{"mix", 1}}},
    {"advanced", Algorithmic(3), {{"mix", 1}}},
    {"spring", Spring(), {{"mix", 1}}},
    {"ambient", Ambient(), {{"mix", 1}}},
    {"verbal_hall", Verbal(), {{"mix", 1}}},
    {"verbal_plate", Verbal(), {{"mix", 1}, {"machine", 2}}},
    {"verbal_spring", Verbal(), {{"mix", 1}, {"machine", 3}}},
    {"verbal_cloud", Verbal(), {{"mix", 1}, {"machine", 6}}},
    {"verbal_reflections", Verbal(), {{"mix", 1}, {"machine", 11}}},
};

INSTANTIATE_TEST_SUITE_P(Types, ReverbStereo, ::testing::ValuesIn(kAllTypes),
                         [](const auto& info) { return info.param.name; });

struct PreDelayCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings;
    double shortMs;
    double longMs;
};

void PrintTo(const PreDelayCase& c, std::ostream* os) { *os << c.name; }

class ReverbPreDelay : public ::testing::TestWithParam<PreDelayCase> {};

// The same impulse response with a longer pre-delay is the first one moved later by the
// difference: the cross-correlation of the two peaks at that lag. (The multi-machine
// reverb's line modulation runs on its own clock, not the signal's, so its cases turn
// it off to make the two responses exact shifts.)
TEST_P(ReverbPreDelay, CrossCorrelationFindsThePreDelayDifference) {
    const PreDelayCase& c = GetParam();
    const auto response = [&](double ms) {
        Settings s = c.settings;
        s.push_back({"preDelay", ms});
        auto fx = Prepared(c.make, s);
        return RunMono(*fx, Impulse(static_cast<std::size_t>(0.6 * kRate))).left;
    };
    const std::vector<float> early = response(c.shortMs), late = response(c.longMs);
    const int expected = static_cast<int>(std::round((c.longMs - c.shortMs) * kRate / 1000.0));
    EXPECT_NEAR(BestLag(early, late, static_cast<int>(0.25 * kRate)), expected, 1) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReverbPreDelay,
    ::testing::Values(PreDelayCase{"room", Algorithmic(0), {{"mix", 1}}, 10, 60},
                      PreDelayCase{"advanced", Algorithmic(3), {{"mix", 1}}, 0, 150},
                      PreDelayCase{"ambient", Ambient(), {{"mix", 1}}, 5, 105},
                      PreDelayCase{"verbal_hall", Verbal(), {{"mix", 1}, {"mod", 0}}, 20, 120},
                      PreDelayCase{"verbal_plate", Verbal(), {{"mix", 1}, {"mod", 0}, {"machine", 2}}, 1, 81},
                      PreDelayCase{"verbal_spring", Verbal(), {{"mix", 1}, {"mod", 0}, {"machine", 3}}, 10, 50}),
    [](const auto& info) { return info.param.name; });

// Where a reverb sends its pre-delayed signal straight to the output, the first sound
// arrives exactly after the pre-delay: trunc(fs·ms/1000) samples for the ambient reverb.
TEST(AmbientReverbPreDelay, FirstOutputArrivesAfterThePreDelay) {
    for (const double ms : {0.0, 26.0, 200.0}) {
        auto fx = Prepared(Ambient(), {{"mix", 1}, {"preDelay", ms}});
        const Stereo out = RunMono(*fx, Impulse(static_cast<std::size_t>(0.3 * kRate)));
        std::size_t first = 0;
        while (first < out.left.size() && std::fabs(out.left[first]) < 1e-7f) ++first;
        EXPECT_EQ(first, static_cast<std::size_t>(std::max(1.0, std::trunc(kRate * ms / 1000.0)))) << ms;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
