#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/amp/AmpTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

struct RateCase {
    const char* name;
    double rate;
    int factor;  // expected oversampling factor
    int latency; // expected delay in samples at the rate
};

std::ostream& operator<<(std::ostream& os, const RateCase& c) { return os << c.name; }

class AmpLatency : public ::testing::TestWithParam<RateCase> {};

// The delay is measured, not read: the same amplifier core runs at the oversampled rate
// in both amps (same filter designs, same curves), once behind the resampler (base rate
// fs, factor 2 or 4) and once without it (base rate = oversampled rate, factor 1). A
// low-level sine through both, cross-correlated at the base rate, shows the resampler's
// delay alone.
TEST_P(AmpLatency, MatchesTheResamplersMeasuredDelay) {
    const RateCase& c = GetParam();
    const double core = c.rate * c.factor;
    const double f = 150.0; // period of 320 samples at 48 kHz: no lag ambiguity below it
    auto amp = MakeAmp(c.rate);
    auto direct = MakeAmp(core);
    ASSERT_EQ(amp->OversamplingFactor(), c.factor);
    ASSERT_EQ(direct->OversamplingFactor(), 1);

    const std::size_t n = static_cast<std::size_t>(c.rate / 2);
    const Signal y = RunStereo(*amp, Sine(f, c.rate, n, 0.01));
    const Signal yCore = RunStereo(*direct, Sine(f, core, n * c.factor, 0.01));
    Signal reference(n);
    for (std::size_t i = 0; i < n; ++i) reference[i] = yCore[i * static_cast<std::size_t>(c.factor)];

    // Whole periods of the sine, after the filters have settled.
    const std::size_t period = static_cast<std::size_t>(std::lround(c.rate / f));
    const double lag = CrossCorrelationLag(reference, y, n / 2, 20 * period, -60, 120);
    EXPECT_NEAR(lag, c.latency, 0.01);
    EXPECT_EQ(amp->GetLatencySamples(), c.latency);
    EXPECT_EQ(direct->GetLatencySamples(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, AmpLatency,
                         ::testing::Values(RateCase{"At44100", 44100.0, 4, 48}, RateCase{"At48000", 48000.0, 4, 48},
                                           RateCase{"At88200", 88200.0, 2, 32}, RateCase{"At96000", 96000.0, 2, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AmpLatency, HighRatesRunWithoutResamplingAndAnswerAtOnce) {
    for (const double rate : {176400.0, 192000.0}) {
        auto amp = MakeAmp(rate);
        EXPECT_EQ(amp->OversamplingFactor(), 1) << rate;
        EXPECT_EQ(amp->GetLatencySamples(), 0) << rate;
        // No look-ahead: the very first output sample already answers an impulse.
        Signal x(64, 0.0f);
        x[0] = 0.5f;
        EXPECT_NE(RunStereo(*amp, x)[0], 0.0f) << rate;
    }
    BuiltinAmpEffect unprepared;
    EXPECT_EQ(unprepared.GetLatencySamples(), 0);
}

TEST(AmpLatency, RateAtTheFactorBoundariesAndNotANumber) {
    struct Case {
        double rate;
        int factor;
    } const cases[] = {{88199.0, 4}, {88200.0, 2}, {176399.0, 2}, {176400.0, 1},
                       {std::numeric_limits<double>::quiet_NaN(), 4}};
    for (const Case c : cases) {
        BuiltinAmpEffect amp;
        amp.Prepare(c.rate, 128);
        EXPECT_EQ(amp.OversamplingFactor(), c.factor) << c.rate;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
