/*
 * Compares ZeroLatencyConvolver with direct convolution for responses of 1 to 300000 taps and for
 * many call sizes. Configure splits a response into a directly computed head and partitioned
 * segments as PlanFor lays out, while ConfigureSegment builds one bare segment whose delay stays
 * visible. Process carries its history from call to call, and Feed drives it in a chosen call
 * pattern. Further tests cover refused input, bad samples, spread work, reset and move, and
 * compare the vector kernels with the scalar ones through a global switch.
 */
#include "engine/dsp/ConvolverKernels.h"
#include "engine/dsp/PartitionedConvolver.h"
#include "engine/dsp/ZeroLatencyConvolver.h"
#include "platform/CpuFeatures.h"
#include "tests/dsp/ConvolverTestSupport.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::DirectConvolve;
using test::RandomImpulse;
using test::RandomInput;
using test::RelativeError;

// How Feed cuts the input into calls. The output must not depend on it, so the patterns are chosen
// to meet block boundaries at many different positions.
enum class Calls { Random, Single, Thousand, Alternating, Whole };

// Feeds x through the convolver in calls of the given pattern, under the
// allocation guard, and returns the output.
std::vector<float> Feed(ZeroLatencyConvolver& conv, const std::vector<float>& x, Calls calls, std::uint32_t seed,
                       bool inPlace = false) {
    std::vector<float> y(x.size(), 0.0f);
    // The call sizes depend only on the seed, so two runs with the same seed and input length cut
    // the input identically. The reset test relies on this for its exact comparison.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> randomSize(1, 4096);
    std::size_t pos = 0;
    int call = 0;
    while (pos < x.size()) {
        int n = 0;
        switch (calls) {
        case Calls::Random: n = randomSize(rng); break;
        case Calls::Single: n = 1; break;
        case Calls::Thousand: n = 1000; break;
        case Calls::Alternating: n = (call % 2 == 0) ? 1 : 1000; break;
        case Calls::Whole: n = static_cast<int>(x.size()); break;
        }
        // The last call is cut down to the samples that remain, so the input is used up exactly
        // and nothing is read past its end.
        n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(n), x.size() - pos));
        if (inPlace) {
            std::copy(x.begin() + pos, x.begin() + pos + n, y.begin() + pos);
            test::AllocationGuard guard;
            conv.Process(y.data() + pos, y.data() + pos, n);
        } else {
            // The guard lives only around Process, since the buffers of the test itself may
            // allocate.
            test::AllocationGuard guard;
            conv.Process(x.data() + pos, y.data() + pos, n);
        }
        pos += static_cast<std::size_t>(n);
        ++call;
    }
    return y;
}

struct LengthCase {
    const char* name;
    std::size_t taps;
    std::size_t inputLength;
    std::size_t denseLength;
    Calls calls;
};

class ConvolverLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ConvolverLength, MatchesDirectConvolutionWithoutLatency) {
    const LengthCase& c = GetParam();
    // The seeds come from the tap count, so the rows use different data while each row stays
    // repeatable.
    const auto h = RandomImpulse(c.taps, static_cast<std::uint32_t>(c.taps));
    const auto x = RandomInput(c.inputLength, c.denseLength, 24, static_cast<std::uint32_t>(c.taps + 7));
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.Configure(h));
    const auto y = Feed(conv, x, c.calls, 99);
    const auto ref = DirectConvolve(x, h);
    EXPECT_LT(RelativeError(y, ref), 1e-5);
    // The very first output already carries tap 0: nothing is delayed.
    EXPECT_NEAR(y[0], ref[0], 1e-5);
}

// The lengths crowd around the points where the plan changes. Up to 256 taps there is only the
// direct head, 257 adds a first segment of a single tap, 16448 has a longer head, and 32832 uses
// two spread segments. Lengths one off a block size also exercise partly filled partitions.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ConvolverLength,
    ::testing::Values(LengthCase{"taps1", 1, 3000, 3000, Calls::Random},
                      LengthCase{"taps2", 2, 3000, 3000, Calls::Single},
                      LengthCase{"taps63", 63, 5000, 5000, Calls::Random},
                      LengthCase{"taps64", 64, 5000, 5000, Calls::Alternating},
                      LengthCase{"taps255", 255, 6000, 6000, Calls::Random},
                      LengthCase{"taps256", 256, 6000, 6000, Calls::Thousand},
                      LengthCase{"taps257", 257, 6000, 6000, Calls::Random},
                      LengthCase{"taps511", 511, 8000, 8000, Calls::Single},
                      LengthCase{"taps512", 512, 8000, 8000, Calls::Random},
                      LengthCase{"taps513", 513, 8000, 8000, Calls::Alternating},
                      LengthCase{"taps4096", 4096, 14000, 14000, Calls::Random},
                      LengthCase{"taps16448", 16448, 40000, 2000, Calls::Random},
                      LengthCase{"taps30000", 30000, 70000, 2000, Calls::Random},
                      LengthCase{"taps32832", 32832, 70000, 2000, Calls::Alternating},
                      LengthCase{"taps40000Whole", 40000, 50000, 1500, Calls::Whole},
                      LengthCase{"taps96000", 96000, 110000, 800, Calls::Random},
                      LengthCase{"taps300000", 300000, 310000, 400, Calls::Random}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroLatencyConvolver, StereoPairInPlaceMatchesDirectConvolution) {
    // Left and right own one convolver each with different responses; the right
    // channel is processed in place, as the effects do with their own buffers.
    const auto hl = RandomImpulse(3000, 11);
    const auto hr = RandomImpulse(40000, 12);
    const auto xl = RandomInput(60000, 3000, 20, 13);
    const auto xr = RandomInput(60000, 3000, 20, 14);
    ZeroLatencyConvolver left, right;
    ASSERT_TRUE(left.Configure(hl));
    ASSERT_TRUE(right.Configure(hr));
    // yr starts as a copy of the right input because it serves as both input and output. xr itself
    // stays untouched for the reference at the end.
    std::vector<float> yl(xl.size()), yr(xr);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> size(1, 4096);
    for (std::size_t pos = 0; pos < xl.size();) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(size(rng)), xl.size() - pos));
        {
            test::AllocationGuard guard;
            left.Process(xl.data() + pos, yl.data() + pos, n);
            right.Process(yr.data() + pos, yr.data() + pos, n);
        }
        pos += static_cast<std::size_t>(n);
    }
    EXPECT_LT(RelativeError(yl, DirectConvolve(xl, hl)), 1e-5);
    EXPECT_LT(RelativeError(yr, DirectConvolve(xr, hr)), 1e-5);
}

// One tap is handled by the direct head alone, and multiplying by 1 does not round, so the output
// must equal the input bit for bit and not just closely.
TEST(ZeroLatencyConvolver, SingleUnitTapReproducesInputExactly) {
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.Configure({1.0f}));
    const auto x = RandomInput(1000, 1000, 0, 3);
    const auto y = Feed(conv, x, Calls::Random, 4);
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(y[i], x[i]) << "sample " << i;
    }
}

// partitions is the length divided by the block size, rounded up: 91904 taps in blocks of 2048
// need 45, the last one partly filled.
struct ExpectedSegment {
    std::uint64_t offset, length, block, partitions;
    bool spread;
};

struct PlanCase {
    const char* name;
    std::uint64_t taps;
    std::uint64_t head;
    std::vector<ExpectedSegment> segments;
};

class ConvolverPlan : public ::testing::TestWithParam<PlanCase> {};

// Checks the plan as PlanFor returns it and again as a configured convolver reports it, so that
// the two cannot drift apart.
TEST_P(ConvolverPlan, SegmentsFollowTheLengthRule) {
    const PlanCase& c = GetParam();
    const auto plan = ZeroLatencyConvolver::PlanFor(c.taps);
    EXPECT_EQ(plan.headLength, c.head);
    ASSERT_EQ(plan.segments.size(), c.segments.size());
    ZeroLatencyConvolver conv;
    // The values of the taps do not matter here. Only their number decides the plan.
    ASSERT_TRUE(conv.Configure(std::vector<float>(c.taps, 0.001f)));
    EXPECT_EQ(conv.HeadLength(), c.head);
    EXPECT_EQ(conv.IsDirectOnly(), c.segments.empty());
    EXPECT_EQ(conv.IsSegmented(), !c.segments.empty());
    ASSERT_EQ(conv.SegmentCount(), c.segments.size());
    for (std::size_t i = 0; i < c.segments.size(); ++i) {
        const auto& e = c.segments[i];
        const auto& s = plan.segments[i];
        EXPECT_EQ(s.offset, e.offset) << i;
        EXPECT_EQ(s.length, e.length) << i;
        EXPECT_EQ(s.blockSize, e.block) << i;
        EXPECT_EQ(s.spread, e.spread) << i;
        EXPECT_EQ(conv.Segment(i).BlockSize(), e.block) << i;
        EXPECT_EQ(conv.Segment(i).PartitionCount(), e.partitions) << i;
        EXPECT_EQ(conv.Segment(i).IsSpread(), e.spread) << i;
    }
}

// In the row for 32832 taps the head covers 0 to 511. A spread segment with block 256 delays by
// 512, so it starts there, and its 1536 taps reach 2048. That is twice 1024, exactly where the
// segment with block 1024 can take over.
INSTANTIATE_TEST_SUITE_P(
    Lengths, ConvolverPlan,
    ::testing::Values(PlanCase{"taps1", 1, 1, {}}, PlanCase{"taps256", 256, 256, {}},
                      PlanCase{"taps257", 257, 256, {{256, 1, 256, 1, false}}},
                      PlanCase{"taps16384", 16384, 256, {{256, 16128, 256, 63, false}}},
                      PlanCase{"taps16448", 16448, 512, {{512, 15936, 512, 32, false}}},
                      PlanCase{"taps32832", 32832, 512, {{512, 1536, 256, 6, true}, {2048, 30784, 1024, 31, true}}},
                      PlanCase{"taps96000", 96000, 512, {{512, 3584, 256, 14, true}, {4096, 91904, 2048, 45, true}}},
                      PlanCase{"taps300000",
                               300000,
                               512,
                               {{512, 7680, 256, 30, true}, {8192, 291808, 4096, 72, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroLatencyConvolver, EveryPlanCoversTheResponseWithDelaysEqualToOffsets) {
    // Independent of the rule's wording: contiguous cover, and each segment's
    // inherent delay (B, or 2B when spread) equals where it starts.
    for (std::uint64_t taps = 257; taps <= 300000; taps += (taps < 20000 ? 97 : 1499)) {
        // The steps of 97 and 1499 samples give many uneven lengths without trying every one.
        // PlanFor is called alone here, without building a convolver.
        const auto plan = ZeroLatencyConvolver::PlanFor(taps);
        ASSERT_FALSE(plan.segments.empty()) << taps;
        EXPECT_TRUE(plan.headLength == 256 || plan.headLength == 512) << taps;
        std::uint64_t expectedOffset = plan.headLength;
        for (const auto& s : plan.segments) {
            EXPECT_EQ(s.offset, expectedOffset) << taps;
            // A segment's output comes out late by its delay. When this equals the index of its
            // first tap, the lateness is just what the convolution asks for and the parts add up
            // in line. A larger delay would shift that part of the response, and a smaller one
            // would need extra buffering.
            EXPECT_EQ(s.offset, s.spread ? 2 * s.blockSize : s.blockSize) << taps;
            EXPECT_GE(s.blockSize, 256u) << taps;
            EXPECT_LE(s.blockSize, 4096u) << taps;
            // A power of two shares no bit with the number below it: 256 & 255 is 0, while 192 &
            // 191 is 128.
            EXPECT_EQ(s.blockSize & (s.blockSize - 1), 0u) << taps;
            expectedOffset = s.offset + s.length;
        }
        EXPECT_EQ(expectedOffset, taps) << taps;
    }
}

struct SegmentCase {
    const char* name;
    std::size_t taps;
    std::uint64_t block;
    bool spread;
    Calls calls;
};

class ConvolverSegment : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(ConvolverSegment, DelaysByBlockOrTwiceTheBlockWhenSpread) {
    const SegmentCase& c = GetParam();
    const auto h = RandomImpulse(c.taps, 21);
    // The input is longer than the response by six blocks and 500 samples, so the delayed tail
    // still comes out within the run even when the delay is two blocks.
    const auto x = RandomInput(c.taps + 6 * c.block + 500, 2500, 10, 22);
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.ConfigureSegment(h, c.block, c.spread));
    EXPECT_EQ(conv.IsSpread(), c.spread);
    const auto y = Feed(conv, x, c.calls, 23);
    const std::size_t delay = c.spread ? 2 * c.block : c.block;
    // Before the delay has passed the output must be exactly 0. After it the comparison shifts the
    // output by the same delay, so both halves together fix the delay to the sample.
    for (std::size_t i = 0; i < delay; ++i) {
        ASSERT_EQ(y[i], 0.0f) << "sample " << i;
    }
    EXPECT_LT(RelativeError(y, DirectConvolve(x, h), delay), 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Blocks, ConvolverSegment,
                         ::testing::Values(SegmentCase{"plainP1", 100, 256, false, Calls::Random},
                                           SegmentCase{"plainP5", 1200, 256, false, Calls::Single},
                                           SegmentCase{"plainSmallBlock", 300, 2, false, Calls::Random},
                                           SegmentCase{"spreadP1", 128, 128, true, Calls::Alternating},
                                           SegmentCase{"spreadP6", 1536, 256, true, Calls::Random},
                                           SegmentCase{"spreadP6Single", 1536, 256, true, Calls::Single},
                                           SegmentCase{"spreadBlock1024", 5000, 1024, true, Calls::Thousand}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same convolver is configured three times in a row, so each call must replace the cost of the
// one before. A plain segment spreads no work and reports 0.
TEST(ZeroLatencyConvolver, SpreadModeStatesItsCostPerBlock) {
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.ConfigureSegment(std::vector<float>(1536, 0.1f), 256, true));
    EXPECT_EQ(conv.SpreadCostPerBlock(), 35328u);
    ASSERT_TRUE(conv.ConfigureSegment(std::vector<float>(1024, 0.1f), 1024, true));
    EXPECT_EQ(conv.SpreadCostPerBlock(), 131072u);
    ASSERT_TRUE(conv.ConfigureSegment(std::vector<float>(1024, 0.1f), 1024, false));
    EXPECT_EQ(conv.SpreadCostPerBlock(), 0u);
}

TEST(ZeroLatencyConvolver, SpreadWorkFollowsTheFillPositionInRunsOfSixtyFour) {
    // B = 256, P = 6: after 64 samples the target is 8832; phase 0 completes (cost
    // 1536) and phase 1 runs 768 butterflies, reaching 9216.
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.ConfigureSegment(std::vector<float>(1536, 0.1f), 256, true));
    EXPECT_EQ(conv.SpreadProgress(), 35328u); // nothing pending before the first block
    std::vector<float> in(256, 0.5f), out(256);
    struct Step {
        int samples;
        std::uint64_t progress;
    };
    // The target grows by 35328 / 256 = 138 units per sample, but work is done in whole pieces and
    // so runs ahead. At 65 samples the target is 8970, still below the 9216 already done, so
    // nothing more runs. The full block must reach 35328. The first sample of the next block asks
    // for 138 and gets one piece of 768.
    for (const Step& s : {Step{64, 9216}, Step{1, 9216}, Step{0, 9216}, Step{191, 35328}, Step{1, 768}}) {
        {
            test::AllocationGuard guard;
            conv.Process(in.data(), out.data(), s.samples);
        }
        EXPECT_EQ(conv.SpreadProgress(), s.progress) << s.samples;
    }
}

TEST(ZeroLatencyConvolver, RefusesSegmentsThatCannotBeBuilt) {
    struct Bad {
        const char* name;
        std::size_t taps;
        std::uint64_t block;
        bool spread;
    };
    // Each row breaks one condition: there must be taps, the block must be larger than 1, a spread
    // block must be a multiple of 128, and 192 is refused in both modes because it is no power of
    // two.
    for (const Bad& b : {Bad{"emptyTaps", 0, 256, false}, Bad{"blockOne", 10, 1, false},
                         Bad{"spreadBlockNotMultipleOf128", 500, 64, true},
                         Bad{"block192", 500, 192, true}, Bad{"block192Plain", 500, 192, false}}) {
        ZeroLatencyConvolver conv;
        EXPECT_FALSE(conv.ConfigureSegment(std::vector<float>(b.taps, 0.5f), b.block, b.spread)) << b.name;
        EXPECT_FALSE(conv.IsReady()) << b.name;
        // The output starts at 7, so the check shows that a refused convolver overwrites the
        // buffer with zeros and does not leave old samples in it.
        std::vector<float> in(64, 1.0f), out(64, 7.0f);
        conv.Process(in.data(), out.data(), 64);
        for (float v : out) {
            ASSERT_EQ(v, 0.0f) << b.name;
        }
    }
}

TEST(ZeroLatencyConvolver, RefusesImpulsesWithNonFiniteTaps) {
    // The lengths put the bad tap, in the middle of the response, once into the direct head and
    // once into the segments. In a segment a single NaN would spread through the transform of its
    // whole partition.
    for (std::size_t taps : {1u, 200u, 5000u, 40000u}) {
        for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
            auto h = RandomImpulse(taps, 3);
            h[taps / 2] = bad;
            ZeroLatencyConvolver conv;
            EXPECT_FALSE(conv.Configure(h)) << taps;
            EXPECT_FALSE(conv.IsReady()) << taps;
            EXPECT_FALSE(conv.ConfigureSegment(h, 256, false)) << taps;
        }
    }
}

TEST(ZeroLatencyConvolver, EmptyImpulseNullInputAndUnconfiguredWriteZeros) {
    std::vector<float> in(300, 1.0f);
    std::vector<float> out(300, 5.0f);
    ZeroLatencyConvolver unconfigured;
    unconfigured.Process(in.data(), out.data(), 300);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }

    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.Configure(RandomImpulse(2000, 1)));
    // A failed Configure also discards the response loaded before it. The convolver then writes
    // zeros and does not go on playing the old one.
    EXPECT_FALSE(conv.Configure({}));
    EXPECT_FALSE(conv.IsReady());
    std::fill(out.begin(), out.end(), 5.0f);
    conv.Process(in.data(), out.data(), 300);
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }

    ASSERT_TRUE(conv.Configure(RandomImpulse(2000, 1)));
    std::fill(out.begin(), out.end(), 5.0f);
    {
        test::AllocationGuard guard;
        // The null input is the call that replaces the fives with zeros. The three calls after it,
        // with a null output, a count of 0 and a negative count, must return without touching the
        // buffer.
        conv.Process(nullptr, out.data(), 300);
        conv.Process(in.data(), nullptr, 300);
        conv.Process(in.data(), out.data(), 0);
        conv.Process(in.data(), out.data(), -5);
    }
    for (float v : out) {
        ASSERT_EQ(v, 0.0f);
    }
}

struct NonFiniteCase {
    const char* name;
    std::size_t taps;
    float bad;
};

class ConvolverNonFinite : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(ConvolverNonFinite, BadInputSampleCountsAsSilenceEverywhere) {
    // The whole response keeps working after a NaN or infinity: the output equals
    // the convolution with that sample replaced by 0, tail included.
    const NonFiniteCase& c = GetParam();
    const auto h = RandomImpulse(c.taps, 31);
    auto x = RandomInput(c.taps + 3000, 2000, 30, 32);
    // The two inputs differ in sample 700 alone. The convolver gets the bad one and the reference
    // the one with a zero there, so an agreement within 1e-5 shows that neither the neighbours nor
    // the later tail suffered.
    auto clean = x;
    x[700] = c.bad;
    clean[700] = 0.0f;
    ZeroLatencyConvolver conv;
    ASSERT_TRUE(conv.Configure(h));
    const auto y = Feed(conv, x, Calls::Random, 33);
    for (float v : y) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_LT(RelativeError(y, DirectConvolve(clean, h)), 1e-5);
}

// 200 taps run through the direct head only, 5000 add a plain segment and 33000 reach the spread
// ones, so the three paths each meet a bad sample.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ConvolverNonFinite,
    ::testing::Values(NonFiniteCase{"directNaN", 200, std::numeric_limits<float>::quiet_NaN()},
                      NonFiniteCase{"segmentNaN", 5000, std::numeric_limits<float>::quiet_NaN()},
                      NonFiniteCase{"segmentInf", 5000, std::numeric_limits<float>::infinity()},
                      NonFiniteCase{"spreadNegInf", 33000, -std::numeric_limits<float>::infinity()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZeroLatencyConvolver, OutputIsClampedToHundred) {
    // The same tap is tried with the head alone and with a segment behind it. The gain of 500
    // turns ±1 into ±500, which is cut to ±100, while 0.1 becomes 50 and stays below the limit.
    for (std::size_t taps : {1u, 3000u}) {
        std::vector<float> h(taps, 0.0f);
        h[0] = 500.0f;
        ZeroLatencyConvolver conv;
        ASSERT_TRUE(conv.Configure(h));
        std::vector<float> in = {1.0f, -1.0f, 0.1f, 0.0f};
        std::vector<float> out(4);
        conv.Process(in.data(), out.data(), 4);
        EXPECT_EQ(out[0], 100.0f) << taps;
        EXPECT_EQ(out[1], -100.0f) << taps;
        EXPECT_NEAR(out[2], 50.0f, 1e-3) << taps;
        EXPECT_NEAR(out[3], 0.0f, 1e-3) << taps;
    }
}

TEST(ZeroLatencyConvolver, BareSegmentOutputIsClampedAndNeverNonFinite) {
    for (bool spread : {false, true}) {
        ZeroLatencyConvolver conv;
        // One tap of 500 makes the segment a pure delay with gain, so input sample i must appear
        // at i + delay: 128 samples later when plain and 256 when spread.
        ASSERT_TRUE(conv.ConfigureSegment({500.0f}, 128, spread));
        const std::size_t delay = spread ? 256 : 128;
        std::vector<float> in(4 * delay, 0.0f), out(4 * delay, 1.0f);
        in[0] = 1.0f;
        in[1] = -1.0f;
        in[2] = 0.1f;
        // Index delay is the first sample of a later block, so the three samples at the start are
        // out of its reach. Its own output begins at 2 * delay. Unlike in a convolver built by
        // Configure, the bad sample here costs its whole block, which must come out as zeros.
        in[delay] = std::numeric_limits<float>::quiet_NaN(); // poisons its own block only
        conv.Process(in.data(), out.data(), static_cast<int>(in.size()));
        EXPECT_EQ(out[delay], 100.0f) << spread;
        EXPECT_EQ(out[delay + 1], -100.0f) << spread;
        EXPECT_NEAR(out[delay + 2], 50.0f, 1e-3) << spread;
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_TRUE(std::isfinite(out[i])) << spread << " sample " << i;
        }
        EXPECT_EQ(out[2 * delay], 0.0f) << spread; // the NaN block comes out silent
    }
}

TEST(ZeroLatencyConvolver, ResetThenSameInputMatchesFreshConvolver) {
    // One length for each kind of plan: head only, a plain segment, and spread segments, which
    // also have unfinished work for Reset to drop.
    for (std::size_t taps : {100u, 3000u, 33000u}) {
        const auto h = RandomImpulse(taps, 41);
        const auto x = RandomInput(taps + 5000, 4000, 10, 42);
        ZeroLatencyConvolver fresh, reused;
        ASSERT_TRUE(fresh.Configure(h));
        ASSERT_TRUE(reused.Configure(h));
        (void)Feed(reused, RandomInput(7000, 7000, 0, 43), Calls::Random, 44);
        {
            test::AllocationGuard guard;
            // Reset keeps the loaded response and clears only the running state, and it must do so
            // without allocating.
            reused.Reset();
        }
        const auto a = Feed(fresh, x, Calls::Random, 45);
        // The same seed as for the fresh convolver gives the same call sizes. Both then do the
        // same arithmetic, which is why the samples are compared exactly.
        const auto b = Feed(reused, x, Calls::Random, 45);
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_EQ(a[i], b[i]) << taps << " sample " << i;
        }
    }
}

TEST(ZeroLatencyConvolver, MoveCarriesTheRunningStateAndEmptiesTheSource) {
    const auto h = RandomImpulse(33000, 51);
    const auto x = RandomInput(40000, 3000, 10, 52);
    ZeroLatencyConvolver reference;
    ASSERT_TRUE(reference.Configure(h));
    std::vector<float> expected(x.size());
    // The reference is cut at the same sample as the moved convolver. As 12345 is odd it ends no
    // block, so the move happens with a partly filled block and spread work still under way.
    reference.Process(x.data(), expected.data(), 12345);
    reference.Process(x.data() + 12345, expected.data() + 12345, static_cast<int>(x.size() - 12345));

    ZeroLatencyConvolver first;
    ASSERT_TRUE(first.Configure(h));
    std::vector<float> y(x.size());
    first.Process(x.data(), y.data(), 12345);
    // One move goes through the constructor and the next through assignment, since either could
    // lose state on its own. The sources are read afterwards on purpose: a moved-from convolver
    // must report that it is not ready.
    ZeroLatencyConvolver second(std::move(first));
    EXPECT_FALSE(first.IsReady());
    ZeroLatencyConvolver third;
    third = std::move(second);
    EXPECT_FALSE(second.IsReady());
    third.Process(x.data() + 12345, y.data() + 12345, static_cast<int>(x.size() - 12345));
    EXPECT_LT(RelativeError(y, DirectConvolve(x, h)), 1e-5);
    // Same arithmetic in the same order wherever the state lives.
    for (std::size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(y[i], expected[i]);
    }
}

TEST(ZeroLatencyConvolver, PartitionedNameLoadsThroughSetImpulse) {
    PartitionedConvolver conv;
    EXPECT_FALSE(conv.IsReady());
    EXPECT_TRUE(conv.SetImpulse(RandomImpulse(700, 61)));
    EXPECT_TRUE(conv.IsReady());
    // An empty response is refused and also removes the one loaded before.
    EXPECT_FALSE(conv.SetImpulse({}));
    EXPECT_FALSE(conv.IsReady());
}

class ScalarKernels : public ::testing::Test {
protected:
    // The switch is global and would leak into later tests. TearDown also runs when an ASSERT
    // leaves the test early, so the vector kernels come back in either case.
    void TearDown() override { platform::ForceScalarKernels(false); }
};

TEST_F(ScalarKernels, VectorAndScalarPathsAgreeWithinRounding) {
    for (std::size_t taps : {200u, 3000u, 40000u}) {
        const auto h = RandomImpulse(taps, 71);
        const auto x = RandomInput(taps + 4000, 3000, 10, 72);
        ZeroLatencyConvolver fast, scalar;
        ASSERT_TRUE(fast.Configure(h));
        ASSERT_TRUE(scalar.Configure(h));
        // The switch has to be set before Feed, as it governs the kernels used while Process runs.
        // Both convolvers were configured under the same setting, so the runs differ only in the
        // processing.
        platform::ForceScalarKernels(false);
        const auto a = Feed(fast, x, Calls::Random, 73);
        platform::ForceScalarKernels(true);
        const auto b = Feed(scalar, x, Calls::Random, 73);
        platform::ForceScalarKernels(false);
        const auto ref = DirectConvolve(x, h);
        EXPECT_LT(RelativeError(a, ref), 1e-5) << taps;
        EXPECT_LT(RelativeError(b, ref), 1e-5) << taps;
        std::vector<double> bd(b.begin(), b.end());
        // The two paths must agree more closely with each other than either has to agree with the
        // reference. The copy in double is there because RelativeError is given its reference in
        // that type.
        EXPECT_LT(RelativeError(a, bd), 2e-6) << taps;
    }
}

TEST_F(ScalarKernels, HeadKernelsMatchDoubleSum) {
    std::mt19937 rng(81);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (std::size_t taps : {16u, 32u, 256u, 512u}) {
        // Counts of 1, 3 and 7 leave a remainder after groups of four, so the code for left-over
        // outputs is exercised along with the full vectors.
        for (std::size_t count : {1u, 3u, 4u, 7u, 256u}) {
            // Output j reads the history from j to j + taps - 1, so taps + count entries are
            // enough for the last one.
            std::vector<float> t(taps), hist(taps + count);
            for (auto& v : t) v = dist(rng);
            for (auto& v : hist) v = dist(rng);
            std::vector<float> fast(count), scalar(count);
            detail::ConvolveHeadScalar(t.data(), taps, hist.data(), scalar.data(), count);
            platform::ForceScalarKernels(false);
            detail::ConvolveHead(t.data(), taps, hist.data(), fast.data(), count);
            for (std::size_t j = 0; j < count; ++j) {
                double ref = 0.0, magnitude = 0.0;
                for (std::size_t k = 0; k < taps; ++k) {
                    // Taps and history run in the same direction, so this is a sliding dot
                    // product. A caller that wants a convolution has to supply one of the two in
                    // reverse order.
                    ref += static_cast<double>(t[k]) * hist[j + k];
                    // The sum of absolute products scales the tolerance. The terms can cancel and
                    // leave a result near 0, for which a limit relative to the result would be far
                    // too strict.
                    magnitude += std::abs(static_cast<double>(t[k]) * hist[j + k]);
                }
                // Single-precision summation: error grows with the summed magnitude.
                const double tolerance = 1e-6 * magnitude;
                EXPECT_NEAR(fast[j], ref, tolerance) << taps << "/" << count << "/" << j;
                EXPECT_NEAR(scalar[j], ref, tolerance) << taps << "/" << count << "/" << j;
            }
        }
    }
}

TEST_F(ScalarKernels, SpectrumProductKernelsMatchComplexProduct) {
    std::mt19937 rng(91);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    using C = std::complex<float>;
    // An odd size leaves a remainder after full vectors of any even width.
    const std::size_t n = 37;
    std::vector<C> a(n), b(n), start(n);
    for (std::size_t i = 0; i < n; ++i) {
        a[i] = C(dist(rng), dist(rng));
        b[i] = C(dist(rng), dist(rng));
        start[i] = C(dist(rng), dist(rng));
    }
    // The ranges are half open: everything, bin 0 alone, everything but bin 0, and a stretch of 17
    // bins from an odd start. Bins outside the range must keep their starting values.
    for (auto range : {std::pair<std::size_t, std::size_t>{0, n}, {0, 1}, {1, n}, {5, 22}}) {
        // The targets start with random values and not zeros, so a kernel that overwrites where it
        // should add is caught.
        auto fast = start, scalar = start;
        platform::ForceScalarKernels(false);
        detail::MultiplyAccumulateSpectra(fast.data(), a.data(), b.data(), range.first, range.second);
        detail::MultiplyAccumulateSpectraScalar(scalar.data(), a.data(), b.data(), range.first, range.second);
        for (std::size_t e = 0; e < n; ++e) {
            std::complex<double> expected(start[e].real(), start[e].imag());
            if (e >= range.first && e < range.second) {
                if (e == 0) {
                    // Bin 0 packs two independent real values, so real multiplies real and
                    // imaginary multiplies imaginary. For 1+2i and 3+4i this gives 3+8i, whereas
                    // the complex product used for the other bins would give -5+10i.
                    expected += std::complex<double>(double(a[0].real()) * b[0].real(), double(a[0].imag()) * b[0].imag());
                } else {
                    expected += std::complex<double>(a[e].real(), a[e].imag()) * std::complex<double>(b[e].real(), b[e].imag());
                }
            }
            EXPECT_NEAR(fast[e].real(), expected.real(), 1e-6) << e;
            EXPECT_NEAR(fast[e].imag(), expected.imag(), 1e-6) << e;
            EXPECT_NEAR(scalar[e].real(), expected.real(), 1e-6) << e;
            EXPECT_NEAR(scalar[e].imag(), expected.imag(), 1e-6) << e;
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
