// The wah measured from its output: the band-pass peak follows the pedal (808 Hz at the
// middle of the default sweep), the auto mode follows the playing, and auto-engage
// fades the effect out at the heel.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Sample rate for both the test signals and the block lengths below, so 4800 samples are 0.1 s.
constexpr double kRate = 48000.0;

// Frequency of the largest steady response to quiet sines on a log grid (1/200 octave).
double PeakFrequency(EffectProcessor& fx, double lo, double hi) {
    // A response that is silent throughout never beats 0, so lo comes back; at 0.7 of the centre
    // that fails the caller's 2 % check instead of passing by luck.
    double best = 0.0, where = lo;
    // One step is about 0.35 %, well inside that 2 %. The caller's range from 0.7 to 1.4 times the
    // centre is one octave, about 200 steps.
    for (double f = lo; f <= hi; f *= std::pow(2.0, 1.0 / 200.0)) {
        // Without the reset the ringing from the previous sine would add to this one's level.
        fx.Reset();
        const Signal in = Sine(f, kRate, 9600, 0.01);
        const Stereo out = RunBoth(fx, in, 256);
        // The level is taken from sample 4800 on, so the filter's first 0.1 s of settling does not
        // count.
        const double level = Rms(out.left, 4800, 4800);
        if (level > best) best = level, where = f;
    }
    return where;
}

struct PedalCase {
    const char* name;
    double position;
    double centreHz; // 440·(2000/440)^(position^(3^0.25))
};

class WahPedal : public ::testing::TestWithParam<PedalCase> {};

TEST_P(WahPedal, PeakSitsWhereThePedalPutsIt) {
    const PedalCase& c = GetParam();
    // No low-end blend or saturation: the band-pass alone.
    auto fx = MakeEffect("wah", {{"position", c.position}, {"lowEnd", 0}, {"saturation", 0}});
    // The reported frequency and the measured peak are checked separately: a correct readout alone
    // would not show that the filter is really tuned there.
    EXPECT_NEAR(fx->GetParameter("currentFrequency"), c.centreHz, 0.01 * c.centreHz);
    EXPECT_NEAR(PeakFrequency(*fx, 0.7 * c.centreHz, 1.4 * c.centreHz), c.centreHz, 0.02 * c.centreHz);
}

INSTANTIATE_TEST_SUITE_P(Positions, WahPedal,
                         ::testing::Values(PedalCase{"Heel", 0.0, 440.0},
                                           PedalCase{"Middle", 0.5, 440.0 * std::pow(2000.0 / 440.0, std::pow(0.5, std::pow(3.0, 0.25)))},
                                           PedalCase{"Toe", 1.0, 2000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Wah, MiddleOfTheDefaultSweepIsNear808Hz) {
    auto fx = MakeEffect("wah");
    EXPECT_NEAR(fx->GetParameter("currentFrequency"), 808.0, 2.0);
    // The Q runs from 8 at the heel to 2 at the toe on the same curve as the frequency: 0.5^1.316
    // is about 0.40, and 8·0.25^0.40 gives about 4.6.
    EXPECT_NEAR(fx->GetParameter("currentQ"), 8.0 * std::pow(0.25, std::pow(0.5, std::pow(3.0, 0.25))), 1e-6);
}

TEST(Wah, PedalMovesGlideWithTheResponseTime) {
    auto fx = MakeEffect("wah", {{"position", 0}, {"response", 12}});
    // Settles the glide at the heel first, so the move below starts from 440 Hz.
    RunBoth(*fx, Signal(4800, 0.0f), 256);
    fx->SetParameter("position", 1);
    RunBoth(*fx, Signal(static_cast<std::size_t>(0.012 * kRate), 0.0f), 48);
    // One time constant: log2 frequency covers 1 − 1/e of the way from heel to toe.
    const double expected = 440.0 * std::pow(2000.0 / 440.0, 1.0 - std::exp(-1.0));
    // With 63 % of the way covered in log2 frequency the expected value is about 1146 Hz; a glide
    // linear in Hz would be near 1426 and fail.
    EXPECT_NEAR(fx->GetParameter("currentFrequency"), expected, 0.03 * expected);
    RunBoth(*fx, Signal(9600, 0.0f), 256);
    EXPECT_NEAR(fx->GetParameter("currentFrequency"), 2000.0, 1.0);
}

TEST(Wah, AutoModeSweepsUpWithThePlayingAndRestsAtThePosition) {
    auto fx = MakeEffect("wah", {{"control", 1}, {"position", 0}, {"sensitivity", 0.5}});
    RunBoth(*fx, Sine(300.0, kRate, 9600, 0.5), 256);
    EXPECT_GT(fx->GetParameter("envelope"), 0.9);
    EXPECT_GT(fx->GetParameter("currentFrequency"), 1500.0);
    RunBoth(*fx, Signal(48000, 0.0f), 256); // the release lets go
    EXPECT_LT(fx->GetParameter("envelope"), 0.01);
    EXPECT_NEAR(fx->GetParameter("currentFrequency"), 440.0, 5.0);
}

TEST(Wah, AutoEngageFadesOutAtTheHeelAndBackWhenThePedalMoves) {
    auto fx = MakeEffect("wah", {{"autoEngage", 1}, {"position", 0.02}});
    EXPECT_EQ(fx->GetParameter("engaged"), 0.0) << "parked at the heel from the start";
    const Signal in = Noise(4800, 0.3);
    const Stereo bypassed = RunBoth(*fx, in, 256);
    // The comparison starts at sample 0, so an effect that begins engaged and then fades out would
    // fail here.
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(bypassed.left[i], in[i], 1e-6);
    fx->SetParameter("position", 0.3);
    RunBoth(*fx, Signal(9600, 0.0f), 256);
    EXPECT_GT(fx->GetParameter("engaged"), 0.99);
    fx->SetParameter("position", 0.0);
    RunBoth(*fx, Signal(static_cast<std::size_t>(0.3 * kRate), 0.0f), 256);
    EXPECT_GT(fx->GetParameter("engaged"), 0.99) << "0.3 s at the heel is not yet a rest";
    // The silence adds up over both runs: about 0.6 s at the heel in total, by when the fade must
    // have finished.
    RunBoth(*fx, Signal(static_cast<std::size_t>(0.3 * kRate), 0.0f), 256);
    EXPECT_LT(fx->GetParameter("engaged"), 0.01);
}

TEST(Wah, StoredAliasesCreateTheWah) {
    RegisterAllEffects();
    // The two long ids differ only in 04 against 40 at the start of the last group; both must keep
    // resolving to the same effect.
    for (const char* alias : {"wah", "auto_wah", "b06c6d84-01b3-4d0a-ad98-04eecb64438e", "b06c6d84-01b3-4d0a-ad98-40eecb64438e"}) {
        EXPECT_EQ(EffectRegistry::Instance().ResolveAlias(alias), "8ae7a185-8075-466f-a83b-72f8dfa50af0") << alias;
        EXPECT_EQ(EffectRegistry::Instance().Create(alias)->GetTypeId(), "wah") << alias;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
