/*
 * Drives the output stage one sample at a time, after setting its cutoff and amount and then
 * calling Prepare. Constant inputs run until the internal states settle, so the output can be
 * compared with a closed formula. Other tests run two stages side by side and demand equal output,
 * or read the per-channel states directly.
 */
#include "engine/dsp/CabinetOutputStage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Returns only the last output, which is the settled value if the run is long enough. The guard
// spans the whole loop.
double RunConstant(CabinetOutputStage& s, double x, int channel, int samples) {
    double y = 0.0;
    test::AllocationGuard guard;
    for (int n = 0; n < samples; ++n) y = s.ProcessSample(x, channel);
    return y;
}

TEST(CabinetOutputStage, AmountZeroPassesInputAndKeepsStatesAtZero) {
    CabinetOutputStage s;
    s.SetCutoffHz(180.0);
    s.SetAmount(0.0);
    s.Prepare(48000.0);
    test::AllocationGuard guard;
    for (int n = 0; n < 1000; ++n) {
        const double x = std::sin(0.013 * n) * 0.9;
        // n & 1 alternates between the two channels, and the comparison is exact: with amount 0
        // the sample must come through untouched.
        ASSERT_EQ(s.ProcessSample(x, n & 1), x);
    }
    EXPECT_EQ(s.LowState(0), 0.0);
    EXPECT_EQ(s.LevelState(1), 0.0);
}

TEST(CabinetOutputStage, LoudSustainedInputSettlesAtHalfGainOnSaturatedLowBand) {
    // DC of 1.0: the low band reaches 1, the drive (10^0.9) pins the saturator at 1.5 where
    // the cubic gives exactly 1, so the pre-gain output is 10^−0.9; the level sits at its cap,
    // where the gain is (0.0158/0.2504)^(1/4) = 10^−0.3.
    CabinetOutputStage s;
    s.SetCutoffHz(180.0);
    s.SetAmount(1.0);
    s.Prepare(48000.0);
    // Three seconds let both the low band and the level settle. The expected output is 10^-1.2,
    // about 0.063.
    const double y = RunConstant(s, 1.0, 0, 48000 * 3);
    EXPECT_NEAR(y, std::pow(10.0, -0.9) * std::pow(10.0, -0.3), 1e-6);
    EXPECT_NEAR(s.LevelState(0), 0.2504131244088605, 1e-12);
}

TEST(CabinetOutputStage, QuietInputKeepsUnityGainAndOnlyAddsSaturationResidual) {
    struct Case {
        const char* name;
        double x, amount;
    } cases[] = {{"full amount", 0.1, 1.0}, {"half amount", 0.1, 0.5}, {"negative", -0.05, 0.8}};
    for (const auto& c : cases) {
        CabinetOutputStage s;
        s.SetCutoffHz(200.0);
        s.SetAmount(c.amount);
        s.Prepare(48000.0);
        const double y = RunConstant(s, c.x, 0, 48000 * 2);
        // Settled: low band = x, e = x·G below the clamp, level = x² below the knee (gain 1).
        const double g = std::pow(10.0, 0.9 * c.amount);
        // For the full amount g is about 7.94, so e is about 0.794, below the clamp of 1.5. The
        // cubic then gives about 0.720, or 0.0907 after dividing by g, and that is the expected
        // output. The level of 0.01 stays below the knee at 0.0158.
        const double e = c.x * g;
        const double d = (e - 4.0 / 27.0 * e * e * e) / g - c.x;
        EXPECT_NEAR(y, c.x + c.amount * d, 1e-9) << c.name;
    }
}

TEST(CabinetOutputStage, NonFiniteSamplesCountAsZero) {
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        CabinetOutputStage a, b;
        for (auto* s : {&a, &b}) {
            s->SetAmount(0.7);
            s->SetCutoffHz(150.0);
            s->Prepare(44100.0);
        }
        for (int n = 0; n < 500; ++n) {
            const double x = 0.6 * std::sin(0.02 * n);
            // Ten samples of the 500 are replaced. Exact equality with the stage fed zeros shows
            // that a bad sample leaves nothing behind in the states either.
            const bool hole = n % 50 == 7;
            const double ya = a.ProcessSample(hole ? bad : x, 0);
            const double yb = b.ProcessSample(hole ? 0.0 : x, 0);
            ASSERT_TRUE(std::isfinite(ya));
            ASSERT_EQ(ya, yb) << n;
        }
    }
}

TEST(CabinetOutputStage, CutoffIsLimitedToAQuarterOfTheRate) {
    CabinetOutputStage limited, quarter;
    limited.SetCutoffHz(1e9);
    // 12000 Hz is a quarter of 48000, so both stages must run with the same cutoff and agree bit
    // for bit.
    quarter.SetCutoffHz(12000.0);
    for (auto* s : {&limited, &quarter}) {
        s->SetAmount(1.0);
        s->Prepare(48000.0);
    }
    for (int n = 0; n < 2000; ++n) {
        const double x = 0.8 * std::sin(0.3 * n);
        ASSERT_EQ(limited.ProcessSample(x, 1), quarter.ProcessSample(x, 1));
    }
}

TEST(CabinetOutputStage, ChannelsKeepSeparateStates) {
    CabinetOutputStage s;
    s.SetAmount(1.0);
    s.SetCutoffHz(180.0);
    s.Prepare(48000.0);
    // Only channel 0 is fed, so channel 1 must still hold its starting zeros.
    RunConstant(s, 0.9, 0, 5000);
    EXPECT_GT(s.LowState(0), 0.5);
    EXPECT_EQ(s.LowState(1), 0.0);
    EXPECT_EQ(s.LevelState(1), 0.0);
    // The expected value depends only on the rate: about 0.00104 at 48 kHz.
    EXPECT_DOUBLE_EQ(s.SmoothingCoefficient(), 1.0 - std::exp(-50.0 / 48000.0));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
