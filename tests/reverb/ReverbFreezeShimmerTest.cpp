// Freeze and hold keep a tail without growing it; the shimmer voices shift by their
// stated intervals.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/reverb/AmbientReverbEffect.h"
#include "effects/fx/reverb/VerbalEffect.h"
#include "tests/reverb/ReverbTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

struct FreezeCase {
    std::string name;
    EffectFactoryFn make;
    Settings settings; // before the freeze
    Settings freeze;   // turns it on
};

void PrintTo(const FreezeCase& c, std::ostream* os) { *os << c.name; }

class ReverbFreeze : public ::testing::TestWithParam<FreezeCase> {};

// A frozen tail stays: over twenty seconds of loud new input every second keeps between
// a third and twice the energy of the first frozen second (the output is one projection
// of a lossless network, so it wanders) and the new input does not get in.
TEST_P(ReverbFreeze, HoldsTheTailIndefinitelyWithoutGrowing) {
    const FreezeCase& c = GetParam();
    auto fx = Prepared(c.make, c.settings);
    RunMono(*fx, Noise(static_cast<std::size_t>(0.5 * kRate), 41, 0.3f));
    for (const auto& [id, value] : c.freeze) fx->SetParameter(id, value);
    RunMono(*fx, Noise(static_cast<std::size_t>(0.5 * kRate), 42, 0.3f)); // the input fades out meanwhile
    const std::size_t second = static_cast<std::size_t>(kRate);
    const auto windowEnergy = [&](float loudness, unsigned seed) {
        const Stereo out = RunMono(*fx, Noise(second, seed, loudness));
        EXPECT_TRUE(AllFinite(out.left) && AllFinite(out.right));
        return Rms(out.left, 0, second) * Rms(out.left, 0, second) + Rms(out.right, 0, second) * Rms(out.right, 0, second);
    };
    const double first = windowEnergy(0.0f, 0);
    ASSERT_GT(first, 1e-6) << "nothing was frozen";
    for (unsigned s = 0; s < 20; ++s) {
        const double e = windowEnergy(s % 2 == 0 ? 0.9f : 0.0f, 100 + s);
        EXPECT_GT(e, first / 3.0) << c.name << " second " << s;
        EXPECT_LT(e, 2.0 * first) << c.name << " second " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReverbFreeze,
    ::testing::Values(FreezeCase{"ambient", [] { return std::make_unique<AmbientReverbEffect>(); },
                                 {{"mix", 1}, {"decay", 0.4}}, {{"freeze", 1}}},
                      FreezeCase{"ambient_with_shimmer", [] { return std::make_unique<AmbientReverbEffect>(); },
                                 {{"mix", 1}, {"decay", 0.4}, {"shimmer", 1}}, {{"freeze", 1}}},
                      FreezeCase{"verbal_hall", [] { return std::make_unique<VerbalEffect>(); },
                                 {{"mix", 1}, {"decay", 1}, {"holdMode", 1}}, {{"hold", 1}}},
                      FreezeCase{"verbal_plate", [] { return std::make_unique<VerbalEffect>(); },
                                 {{"mix", 1}, {"machine", 2}, {"decay", 1}, {"holdMode", 1}}, {{"hold", 1}}},
                      FreezeCase{"verbal_cloud", [] { return std::make_unique<VerbalEffect>(); },
                                 {{"mix", 1}, {"machine", 6}, {"decay", 1}, {"holdMode", 1}}, {{"hold", 1}}},
                      FreezeCase{"verbal_spring", [] { return std::make_unique<VerbalEffect>(); },
                                 {{"mix", 1}, {"machine", 3}, {"decay", 1}, {"holdMode", 1}}, {{"hold", 1}}},
                      FreezeCase{"verbal_shimmer", [] { return std::make_unique<VerbalEffect>(); },
                                 {{"mix", 1}, {"machine", 8}, {"decay", 1}, {"holdMode", 1}}, {{"hold", 1}}}),
    [](const auto& info) { return info.param.name; });

TEST(AmbientFreeze, FreezingStopsAndClearsTheShimmerVoices) {
    AmbientReverbEffect fx;
    fx.SetParameter("shimmer", 1.0);
    fx.SetParameter("mix", 1.0);
    fx.Prepare(kRate, kBlock);
    RunMono(fx, Noise(kRate / 2, 43));
    EXPECT_GT(fx.ShimmerVoice(0).Phase(), 0.0);
    fx.SetParameter("freeze", 0.5); // on from one half
    RunMono(fx, std::vector<float>(kRate, 0.0f));
    EXPECT_FLOAT_EQ(fx.FreezeAmount(), 1.0f);
    EXPECT_EQ(fx.ShimmerVoice(0).Phase(), 0.0);
    EXPECT_EQ(fx.ShimmerVoice(1).Phase(), 0.0);
}

// Hold in Infinite mode keeps the tail and still takes new input in.
TEST(VerbalHold, InfiniteHoldStillTakesInput) {
    auto fx = Prepared([] { return std::make_unique<VerbalEffect>(); }, {{"mix", 1}, {"hold", 1}});
    RunMono(*fx, std::vector<float>(kRate / 2, 0.0f));
    const Stereo quiet = RunMono(*fx, std::vector<float>(kRate / 4, 0.0f));
    EXPECT_EQ(Peak(quiet.left), 0.0f);
    const Stereo played = RunMono(*fx, Noise(kRate / 2, 44));
    EXPECT_GT(Rms(played.left, kRate / 4, kRate / 2), 1e-3);
}

// ---- shimmer intervals --------------------------------------------------------------------

struct ShimmerCase {
    std::string name;
    EffectFactoryFn make;
    Settings on;  // shimmer at full
    Settings off; // the same without it
    double semitones;
};

void PrintTo(const ShimmerCase& c, std::ostream* os) { *os << c.name; }

class ReverbShimmer : public ::testing::TestWithParam<ShimmerCase> {};

// A steady 220 Hz note: with the shimmer on, the band around the shifted frequency
// carries several times the energy it has without the shimmer, and the band a minor
// third further gains much less. (The two taps of a voice beat against each other, so
// its line is measured as a band, not a single frequency.)
TEST_P(ReverbShimmer, VoicesShiftByTheirStatedInterval) {
    const ShimmerCase& c = GetParam();
    const double note = 220.0;
    const double shifted = note * std::exp2(c.semitones / 12.0);
    const std::size_t n = static_cast<std::size_t>(3.0 * kRate);
    const std::vector<float> x = Sine(n, kRate, note, 0.3f);
    const auto band = [&](const Settings& s, double hz) {
        auto fx = Prepared(c.make, s);
        const Stereo out = RunMono(*fx, x);
        const std::vector<double> l = BandPassed(out.left, kRate, hz, 12.0), r = BandPassed(out.right, kRate, hz, 12.0);
        double e = 0.0;
        for (std::size_t i = n / 2; i < n; ++i) e += l[i] * l[i] + r[i] * r[i];
        return e;
    };
    const double gain = band(c.on, shifted) / band(c.off, shifted);
    const double elsewhere = shifted * std::exp2(3.0 / 12.0);
    const double gainElsewhere = band(c.on, elsewhere) / band(c.off, elsewhere);
    EXPECT_GT(gain, 10.0) << c.name;
    EXPECT_GT(gain, 4.0 * gainElsewhere) << c.name;
}

Settings AmbientShimmer(double pitch, double amount) {
    return {{"mix", 1}, {"decay", 0.5}, {"shimmer", amount}, {"shimmerPitch", pitch}};
}
Settings VerbalShimmer(double shift1, double shift2, double amount) {
    return {{"mix", 1}, {"machine", 8}, {"decay", 2}, {"shimmerMode", 0}, {"shift1", shift1}, {"shift2", shift2},
            {"shimmerAmount", amount}};
}
EffectFactoryFn AmbientFx() { return [] { return std::make_unique<AmbientReverbEffect>(); }; }
EffectFactoryFn VerbalFx() { return [] { return std::make_unique<VerbalEffect>(); }; }

INSTANTIATE_TEST_SUITE_P(
    Intervals, ReverbShimmer,
    ::testing::Values(ShimmerCase{"ambient_octave_up", AmbientFx(), AmbientShimmer(0, 1), AmbientShimmer(0, 0), 12},
                      ShimmerCase{"ambient_fifth_up", AmbientFx(), AmbientShimmer(1, 1), AmbientShimmer(1, 0), 7},
                      ShimmerCase{"ambient_octave_and_fifth", AmbientFx(), AmbientShimmer(2, 1), AmbientShimmer(2, 0), 19},
                      ShimmerCase{"ambient_octave_down", AmbientFx(), AmbientShimmer(3, 1), AmbientShimmer(3, 0), -12},
                      ShimmerCase{"verbal_octave", VerbalFx(), VerbalShimmer(25, 0, 1), VerbalShimmer(25, 0, 0), 12},
                      ShimmerCase{"verbal_fifth", VerbalFx(), VerbalShimmer(20, 0, 1), VerbalShimmer(20, 0, 0), 7},
                      ShimmerCase{"verbal_fourth_down", VerbalFx(), VerbalShimmer(7, 0, 1), VerbalShimmer(7, 0, 0), -5},
                      ShimmerCase{"verbal_second_pair_two_octaves", VerbalFx(), VerbalShimmer(0, 28, 1),
                                  VerbalShimmer(0, 28, 0), 24}),
    [](const auto& info) { return info.param.name; });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
