#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp/ChunkGlide.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// A control dragged once per block (a new target every `blockChunks` chunks, each step
// `rise` up): once the glide has caught on, the value moves by the same amount every
// chunk (a steady slope), which a one-pole following the same targets never does.
struct Drag {
    const char* name;
    int blockChunks;
    double seconds;
};

std::ostream& operator<<(std::ostream& os, const Drag& d) { return os << d.name; }

class ChunkGlideDrag : public ::testing::TestWithParam<Drag> {};

TEST_P(ChunkGlideDrag, ADragOncePerBlockComesOutAsASteadySlope) {
    const Drag& drag = GetParam();
    ChunkGlide g;
    g.SetTime(drag.seconds, 48000.0);
    g.Jump(0.0);
    constexpr double kRise = 0.01;
    std::vector<double> values;
    double target = 0.0;
    for (int block = 0; block < 400; ++block) {
        target += kRise;
        g.Aim(target);
        for (int c = 0; c < drag.blockChunks; ++c) {
            EXPECT_TRUE(g.Step());
            values.push_back(g.value);
        }
    }
    // The last quarter: every chunk's step the block's rise shared evenly.
    const double perChunk = kRise / drag.blockChunks;
    for (std::size_t i = values.size() * 3 / 4; i < values.size(); ++i)
        ASSERT_NEAR(values[i] - values[i - 1], perChunk, perChunk * 1e-6) << i;
    EXPECT_LE(target - values.back(), kRise * g.Chunks() / drag.blockChunks * (1.0 + 1e-6)) << "it lags by one glide";
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkGlideDrag,
                         ::testing::Values(Drag{"Blocks128Glide20ms", 8, 0.02}, Drag{"Blocks64Glide20ms", 4, 0.02},
                                           Drag{"Blocks512Glide20ms", 32, 0.02}, Drag{"Blocks128Glide10ms", 8, 0.01}),
                         [](const ::testing::TestParamInfo<Drag>& info) { return std::string(info.param.name); });

TEST(ChunkGlide, ASingleMoveTakesItsTimeInEqualStepsAndLandsExactly) {
    ChunkGlide g;
    g.SetTime(0.02, 48000.0); // 60 chunks of 16
    ASSERT_EQ(g.Chunks(), 60);
    g.Jump(-3.0);
    g.Aim(9.0);
    for (int c = 1; c < 60; ++c) {
        ASSERT_TRUE(g.Step());
        ASSERT_NEAR(g.value, -3.0 + 12.0 * c / 60.0, 1e-12) << c;
    }
    ASSERT_TRUE(g.Step());
    EXPECT_EQ(g.value, 9.0);
    EXPECT_FALSE(g.Gliding());
    EXPECT_FALSE(g.Step()) << "a landed glide reports no movement";
    g.Aim(9.0);
    EXPECT_FALSE(g.Gliding()) << "aiming at the target it has changes nothing";
}

TEST(ChunkGlide, TimesTooShortOrNotFiniteMoveInOneChunk) {
    for (const double seconds : {0.0, -1.0, 1e-9, std::nan(""), HUGE_VAL}) {
        ChunkGlide g;
        g.SetTime(seconds, 48000.0);
        g.Jump(0.0);
        g.Aim(1.0);
        EXPECT_TRUE(g.Step()) << seconds;
        EXPECT_EQ(g.value, 1.0) << seconds;
    }
    ChunkGlide g;
    g.SetTime(0.01, 48000.0, 64); // an owner stepping every 64 samples
    EXPECT_EQ(g.Chunks(), 8);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
