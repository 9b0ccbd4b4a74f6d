// Tempo sync of the delays: every division at 120 and 97 bpm gives the time of the
// division's length, limited to each delay's range; the time in use is also measured
// from the output by cross-correlation.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/modulation/TimeEffectTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks tempo-synced delay times in two ways: by reading back effectiveTimeMs, and by finding the
// lag of the repeat in the rendered output. Both take the expected time from this table, which
// holds lengths in quarter notes and is indexed by the syncDivision value, so its order must match
// the effects' own. The time in milliseconds is beats * 60000 / bpm: entry 8 is 0.75, which gives
// 375 ms at 120 bpm. The measured cases stay inside each delay's range, so they compare with the
// unlimited time.
constexpr double kBeats[15] = {4, 2, 3, 4.0 / 3, 1, 1.5, 2.0 / 3, 0.5, 0.75, 1.0 / 3, 0.25, 0.375, 1.0 / 6, 0.125, 1.0 / 12};

struct SyncedDelay {
    const char* type;
    double lo;
    double hi;
};

class SyncedDelayTime : public ::testing::TestWithParam<SyncedDelay> {};

TEST_P(SyncedDelayTime, EveryDivisionAt120And97BpmGivesItsTime) {
    const SyncedDelay& c = GetParam();
    // 250 ms lies inside all three ranges, so the unsynced time must come back exactly.
    auto fx = MakeEffect(c.type, {{"time", 250}});
    EXPECT_EQ(fx->GetParameter("effectiveTimeMs"), 250.0);
    fx->SetParameter("syncMode", 1);
    for (const double bpm : {120.0, 97.0}) {
        fx->SetParameter("bpm", bpm);
        EXPECT_EQ(fx->GetParameter("bpm"), bpm);
        for (int d = 0; d < 15; ++d) {
            fx->SetParameter("syncDivision", d);
            // Only the upper limits act here: the shortest time is 500 / 12 = 41.7 ms, above each
            // lower limit, while four beats at 97 bpm are 2474 ms, beyond all three upper ones.
            const double expected = std::clamp(kBeats[d] * 60000.0 / bpm, c.lo, c.hi);
            EXPECT_NEAR(fx->GetParameter("effectiveTimeMs"), expected, 1e-9) << bpm << " bpm, division " << d;
        }
    }
    // A time change while synced is kept for later but does not move the delay.
    fx->SetParameter("syncDivision", 4);
    fx->SetParameter("time", 300);
    // The loop above leaves the tempo at 97 bpm, so one beat is 618.6 ms, whatever the new time
    // says.
    EXPECT_NEAR(fx->GetParameter("effectiveTimeMs"), std::clamp(60000.0 / 97.0, c.lo, c.hi), 1e-9);
    fx->SetParameter("syncMode", 0);
    EXPECT_EQ(fx->GetParameter("effectiveTimeMs"), 300.0);
}

INSTANTIATE_TEST_SUITE_P(Types, SyncedDelayTime,
                         ::testing::Values(SyncedDelay{"delay_digital", 1, 2000}, SyncedDelay{"delay_analog", 20, 800},
                                           SyncedDelay{"delay_tape", 20, 1500}),
                         [](const auto& info) { return std::string(info.param.type); });

TEST(SyncedDelayTime, DottedEighthPresetFollowsTheTempo) {
    auto fx = MakeEffect("delay_digital", {{"time", 375}, {"syncMode", 1}, {"syncDivision", 8}});
    EXPECT_EQ(fx->GetParameter("effectiveTimeMs"), 375.0);
    // At the 120 bpm in use so far, the synced time equals the 375 set by hand; 100 bpm tells them
    // apart, as 0.75 * 600 = 450 ms.
    fx->SetParameter("bpm", 100);
    EXPECT_EQ(fx->GetParameter("effectiveTimeMs"), 450.0);
    auto tape = MakeEffect("delay_tape", {{"syncMode", 1}, {"syncDivision", 0}});
    EXPECT_EQ(tape->GetParameter("effectiveTimeMs"), 1500.0) << "2000 ms limited";
    // Four beats are now 4 * 300 = 1200 ms, under the limit, so the earlier limiting must not
    // stick.
    tape->SetParameter("bpm", 200);
    EXPECT_EQ(tape->GetParameter("effectiveTimeMs"), 1200.0);
}

struct MeasuredSync {
    const char* name;
    const char* type;
    double bpm;
    int division;
    std::vector<Setting> settings;
    double toleranceSamples; // the analog and tape filters add a little group delay
};

class SyncedDelayMeasured : public ::testing::TestWithParam<MeasuredSync> {};

TEST_P(SyncedDelayMeasured, TheRepeatArrivesAfterTheDivision) {
    const MeasuredSync& c = GetParam();
    std::vector<Setting> settings = c.settings;
    settings.push_back({"syncMode", 1});
    settings.push_back({"syncDivision", c.division});
    settings.push_back({"bpm", c.bpm});
    settings.push_back({"mix", 1});
    // Full mix without feedback leaves a single repeat and no dry signal to compete for the
    // correlation peak.
    settings.push_back({"feedback", 0});
    auto fx = MakeEffect(c.type, settings);
    const double rate = 48000.0;
    const double expected = kBeats[c.division] * 60000.0 / c.bpm * 0.001 * rate;
    // Noise correlates sharply at one lag, where a tone would match again at each period. The
    // extra 20000 samples leave delayed noise in the output after the silent start.
    const Signal in = Noise(static_cast<std::size_t>(expected) + 20000, 0.3);
    const Stereo out = RunBoth(*fx, in, 512);
    // The search spans 40 samples to each side, wider than the largest tolerance of 20, so a
    // slightly late repeat is still measured rather than cut off.
    const double lag = CrossCorrelationLag(in, out.left, 0, 12000, static_cast<int>(expected) - 40,
                                           static_cast<int>(expected) + 40);
    EXPECT_NEAR(lag, expected, c.toleranceSamples);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncedDelayMeasured,
    ::testing::Values(MeasuredSync{"DigitalEighthAt97", "delay_digital", 97, 7, {{"highCut", 20000}}, 1.0},
                      MeasuredSync{"DigitalDottedEighthAt120", "delay_digital", 120, 8, {{"highCut", 20000}}, 1.0},
                      MeasuredSync{"AnalogQuarterTripletAt97", "delay_analog", 97, 6,
                                   {{"glide", 0}, {"modDepth", 0}, {"noise", 0}, {"compander", 0}, {"saturation", 0}, {"tone", 1}},
                                   20.0},
                      MeasuredSync{"TapeQuarterAt97", "delay_tape", 97, 4,
                                   {{"glide", 0}, {"wow", 0}, {"flutter", 0}, {"age", 0}, {"saturation", 0},
                                    {"headBump", 0}, {"highCut", 16000}, {"lowCut", 20}},
                                   4.0}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
