/*
 * Checks how a tempo and a note division become a delay time in milliseconds or a rate in hertz.
 * The expected lengths are parsed from the division labels, so label order and conversion table
 * are tested against each other. Further cases cover out-of-range tempos and divisions, the choice
 * between an effect's own value and the synced one, and the holder that stores the incoming tempo.
 */
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/TempoSync.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Length in quarter-note beats read off the label itself: "1/n" is 4/n beats, a
// trailing "D" adds half, a trailing "T" takes two thirds.
double BeatsFromLabel(const std::string& label) {
    // A digit must follow the slash, since std::stod throws on an empty string. "1/8D" gives 4 / 8
    // * 1.5 = 0.75 beats and "1/32T" gives 4 / 32 * 2 / 3 = 1/12 beat.
    const std::size_t slash = label.find('/');
    std::size_t end = slash + 1;
    while (end < label.size() && std::isdigit(static_cast<unsigned char>(label[end]))) ++end;
    const double denominator = std::stod(label.substr(slash + 1, end - slash - 1));
    double beats = 4.0 / denominator;
    if (end < label.size() && label[end] == 'D') beats *= 1.5;
    if (end < label.size() && label[end] == 'T') beats *= 2.0 / 3.0;
    return beats;
}

class DivisionAtTempo : public ::testing::TestWithParam<double> {};

TEST_P(DivisionAtTempo, EveryDivisionGivesItsTimeAndRate) {
    const double bpm = GetParam();
    const std::vector<std::string> labels = SyncDivisionLabels();
    // Stops the test here on a wrong count, because the loop indexes 15 labels.
    ASSERT_EQ(labels.size(), 15u);
    for (int i = 0; i < 15; ++i) {
        SCOPED_TRACE(labels[static_cast<std::size_t>(i)]);
        const double beats = BeatsFromLabel(labels[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(SyncDivisionToMs(bpm, i), beats * 60000.0 / bpm, 1e-9);
        EXPECT_NEAR(SyncDivisionToHz(bpm, i), bpm / 60.0 / beats, 1e-9);
        // One cycle of the rate lasts exactly one division.
        EXPECT_NEAR(SyncDivisionToMs(bpm, i) * SyncDivisionToHz(bpm, i), 1000.0, 1e-9);
    }
}

// The name keeps only the whole part of the tempo, so adding 97.5 beside 97 would give two tests
// the same name.
INSTANTIATE_TEST_SUITE_P(Tempi, DivisionAtTempo, ::testing::Values(120.0, 97.0),
                         [](const auto& info) { return "Bpm" + std::to_string(static_cast<int>(info.param)); });

TEST(TempoSync, LabelsRunFromWholeToThirtySecondTriplet) {
    const std::vector<std::string> labels = SyncDivisionLabels();
    EXPECT_EQ(labels.front(), "1/1");
    EXPECT_EQ(labels[8], "1/8D");
    EXPECT_EQ(labels.back(), "1/32T");
}

struct EdgeCase {
    // Becomes part of the test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    double tempo;
    // A double, so that a fractional index can reach the conversion.
    double division;
    double ms;
};

class TempoSyncEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(TempoSyncEdges, TempoAndDivisionAreLimitedBeforeConverting) {
    const EdgeCase& c = GetParam();
    EXPECT_NEAR(SyncDivisionToMs(c.tempo, c.division), c.ms, 1e-9);
}

// Division 4 is one beat: 60000 / 30 = 2000 ms and 60000 / 300 = 200 ms at the tempo limits. Index
// 4.7 must stay 4, where rounding would pick 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, TempoSyncEdges,
    ::testing::Values(EdgeCase{"Tempo20CountsAs30", 20.0, 4, 2000.0}, EdgeCase{"Tempo400CountsAs300", 400.0, 4, 200.0},
                      EdgeCase{"TempoNaNCountsAs30", std::numeric_limits<double>::quiet_NaN(), 4, 2000.0},
                      EdgeCase{"DivisionBelowZeroIsWhole", 120.0, -3, 2000.0},
                      EdgeCase{"DivisionAboveRangeIsLast", 120.0, 99, 500.0 / 12.0},
                      EdgeCase{"FractionalDivisionTruncates", 120.0, 4.7, 500.0},
                      EdgeCase{"DottedEighthAt120", 120.0, 8, 375.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TempoSync, EffectiveValuesUseTheOwnValueUnlessSynced) {
    // With sync at 0 the own 300 ms comes back, whatever the division and tempo say.
    EXPECT_EQ(EffectiveSyncedTime(300.0, 0.0, 0, 30.0, 1.0, 2000.0), 300.0);
    // "1/1" at 30 bpm is 8000 ms; the digital delay's range keeps 2000.
    EXPECT_EQ(EffectiveSyncedTime(300.0, 1.0, 0, 30.0, 1.0, 2000.0), 2000.0);
    // "1/32T" at 300 bpm is 16.7 ms; the analog delay's range keeps 20.
    EXPECT_EQ(EffectiveSyncedTime(300.0, 1.0, 14, 300.0, 20.0, 800.0), 20.0);
    // "1/32T" at 300 bpm is 60 Hz: 12 Hz for the tremolo, 40 Hz in its Slicer mode.
    EXPECT_NEAR(SyncDivisionToHz(300.0, 14), 60.0, 1e-9);
    // The own 4 Hz plays no part once synced; the 60 Hz is cut to the upper limit passed last.
    EXPECT_EQ(EffectiveSyncedRate(4.0, 1.0, 14, 300.0, 0.1, 12.0), 12.0);
    EXPECT_EQ(EffectiveSyncedRate(4.0, 1.0, 14, 300.0, 0.1, 40.0), 40.0);
}

TEST(TempoSync, TempoInputIgnoresValuesThatAreNotNumbers) {
    TempoInput t;
    EXPECT_EQ(t.bpm, 120.0);
    EXPECT_FALSE(t.Set(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(t.Set(std::numeric_limits<double>::infinity()));
    EXPECT_EQ(t.bpm, 120.0);
    EXPECT_TRUE(t.Set(400.0));
    EXPECT_EQ(t.bpm, 300.0);
    // Set reports whether the stored tempo changed: 400 was stored as 300, so 300 is nothing new.
    EXPECT_FALSE(t.Set(300.0));
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
