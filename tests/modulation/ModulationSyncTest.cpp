// Tempo sync of the modulation effects: every division at 120 and 97 bpm gives the rate
// of the division's length, limited to each effect's range; the rate in use is also
// measured from the output.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Beats of the fifteen divisions, in index order, written out independently of the
// code under test.
constexpr double kBeats[15] = {4, 2, 3, 4.0 / 3, 1, 1.5, 2.0 / 3, 0.5, 0.75, 1.0 / 3, 0.25, 0.375, 1.0 / 6, 0.125, 1.0 / 12};

struct SyncedType {
    const char* type;
    double lo;
    double hi;
    double ownRate;            // the free rate set first, to see it is not used
    std::vector<Setting> extra; // settings that choose a mode with another range
    bool singlePrecision;
};

class SyncedModulation : public ::testing::TestWithParam<SyncedType> {};

TEST_P(SyncedModulation, EveryDivisionAt120And97BpmGivesItsRate) {
    const SyncedType& c = GetParam();
    auto fx = MakeEffect(c.type, c.extra);
    const std::string rateKey = std::string(c.type) == "ring_mod" ? "lfoRate" : (std::string(c.type) == "spatial_3d" ? "motionRate" : "rate");
    fx->SetParameter(rateKey, c.ownRate);
    EXPECT_NEAR(fx->GetParameter("effectiveRate"), c.ownRate, 1e-6) << "free rate while not synced";
    fx->SetParameter("syncMode", 1);
    for (const double bpm : {120.0, 97.0}) {
        fx->SetParameter("bpm", bpm);
        EXPECT_EQ(fx->GetParameter("bpm"), bpm);
        for (int d = 0; d < 15; ++d) {
            fx->SetParameter("syncDivision", d);
            const double expected = std::clamp(bpm / 60.0 / kBeats[d], c.lo, c.hi);
            const double tolerance = c.singlePrecision ? 1e-6 * expected : 1e-12;
            EXPECT_NEAR(fx->GetParameter("effectiveRate"), expected, tolerance) << bpm << " bpm, division " << d;
        }
    }
    fx->SetParameter("syncMode", 0);
    EXPECT_NEAR(fx->GetParameter("effectiveRate"), c.ownRate, 1e-6) << "free again";
}

INSTANTIATE_TEST_SUITE_P(
    Types, SyncedModulation,
    ::testing::Values(SyncedType{"chorus", 0.1, 10, 0.7, {}, true}, SyncedType{"flanger", 0.05, 5, 0.3, {}, true},
                      SyncedType{"phaser", 0.05, 8, 0.9, {}, true}, SyncedType{"tremolo", 0.1, 12, 3, {}, true},
                      SyncedType{"tremolo", 0.1, 40, 3, {{"mode", 3}}, true},
                      SyncedType{"vibe", 0.3, 12, 2.5, {}, false}, SyncedType{"ring_mod", 0.05, 20, 2, {}, false},
                      SyncedType{"spatial_3d", 0.01, 4, 0.2, {}, false}),
    [](const auto& info) {
        std::string name = info.param.type;
        if (!info.param.extra.empty()) name += "_slicer";
        return name;
    });

TEST(SyncedModulation, TempoOutsideTheRangeIsLimited) {
    auto fx = MakeEffect("tremolo", {{"syncMode", 1}, {"syncDivision", 14}, {"mode", 3}});
    fx->SetParameter("bpm", 120);
    EXPECT_NEAR(fx->GetParameter("effectiveRate"), 24.0, 1e-5);
    fx->SetParameter("mode", 0);
    EXPECT_NEAR(fx->GetParameter("effectiveRate"), 12.0, 1e-5);
    fx->SetParameter("bpm", 20);
    EXPECT_EQ(fx->GetParameter("bpm"), 30.0);
    fx->SetParameter("bpm", 400);
    EXPECT_EQ(fx->GetParameter("bpm"), 300.0);
}

// The chorus's LFO sweeps the delay; with the dry part muted the output is the input
// read at a moving delay, so a sine's frequency swings at the LFO rate. Measured from
// the output at a synced "1/8" and "1/4D" at 97 bpm.
struct MeasuredRate {
    const char* name;
    double bpm;
    int division;
};

class ChorusSyncedRate : public ::testing::TestWithParam<MeasuredRate> {};

TEST_P(ChorusSyncedRate, TheOutputSwingsAtTheDivisionRate) {
    const MeasuredRate& c = GetParam();
    const double rate = 48000.0;
    auto fx = MakeEffect("chorus", {{"mix", 1}, {"feedback", 0}, {"depth", 3}, {"delay", 10}, {"syncMode", 1},
                                    {"syncDivision", c.division}, {"bpm", c.bpm}});
    const Signal in = Sine(1000.0, rate, 6 * 48000, 0.5);
    const Stereo out = RunBoth(*fx, in, 512);
    const Deviation d = MeasureDeviation(ZeroCrossingFrequency(out.left, 48000, out.left.size(), rate), rate);
    const double expected = c.bpm / 60.0 / kBeats[c.division];
    EXPECT_NEAR(d.cyclesPerSecond, expected, 0.03 * expected);
}

INSTANTIATE_TEST_SUITE_P(Divisions, ChorusSyncedRate,
                         ::testing::Values(MeasuredRate{"EighthAt97", 97, 7}, MeasuredRate{"DottedQuarterAt97", 97, 5},
                                           MeasuredRate{"QuarterAt120", 120, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
