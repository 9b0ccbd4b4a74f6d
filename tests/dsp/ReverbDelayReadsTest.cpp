// The two fractional reads of the reverbs: linear from a ring of any length and linear
// from a power-of-two FractionalDelayLine.

#include <gtest/gtest.h>

#include <vector>

#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/InterpolatedDelayRead.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

TEST(ReadInterpolatedDelay, DelayOneIsTheNewestSampleAndFractionsInterpolate) {
    // Written 1, 2, 3, 4, 5 into a ring of 7; the next write goes to index 5.
    std::vector<float> ring = {1, 2, 3, 4, 5, 0, 0};
    const std::size_t w = 5;
    EXPECT_EQ(ReadInterpolatedDelay(ring, w, 1.0f), 5.0f);
    EXPECT_EQ(ReadInterpolatedDelay(ring, w, 3.0f), 3.0f);
    EXPECT_FLOAT_EQ(ReadInterpolatedDelay(ring, w, 2.25f), 3.75f); // a quarter of the way from 4 to 3
    // Wrapping: the write index at 1 means index 0 holds the newest sample.
    std::vector<float> wrapped = {9, 0, 0, 0, 0, 0, 8};
    EXPECT_FLOAT_EQ(ReadInterpolatedDelay(wrapped, 1, 1.5f), 8.5f);
    EXPECT_EQ(ReadInterpolatedDelay(std::vector<float>{}, 0, 3.0f), 0.0f);
}

TEST(FractionalDelayLineReadLinear, MatchesTheWrittenSamplesAndInterpolatesBetweenThem) {
    FractionalDelayLine line;
    line.Resize(16);
    for (int i = 1; i <= 10; ++i) line.Write(static_cast<float>(i * i));
    EXPECT_EQ(line.ReadLinear(2.0), 81.0f);            // two writes ago
    EXPECT_FLOAT_EQ(line.ReadLinear(3.5), 0.5f * (64.0f + 49.0f));
    EXPECT_EQ(line.ReadLinear(0.0), 81.0f);            // limited to 2
    EXPECT_EQ(line.ReadLinear(1e9), line.ReadLinear(12.0)); // limited to length − 4
    // The cubic read agrees on whole delays.
    EXPECT_EQ(line.ReadCubic(5.0), line.ReadLinear(5.0));
    FractionalDelayLine empty;
    EXPECT_EQ(empty.ReadLinear(4.0), 0.0f);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
