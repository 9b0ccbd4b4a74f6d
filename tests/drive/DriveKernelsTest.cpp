// The drive pedals' block kernels against the per-sample blocks they replace: the block
// clipper against AdaaClipper::Process for every shape pair, bias and gain, in both
// kernel forms; the two-channel halfband against one oversampler per channel; the inline
// arctangent and log1p against the C library.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/DriveKernels.h"
#include "platform/CpuFeatures.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using drive::ClipperRecord;
using drive::ClipperShape;

// Compares the block kernels with the per-sample code, feeding both the same signal and allowing
// only rounding differences. Clip cases pair a clipper record with a gain, a bias and a block
// length; the reference runs sample by sample while the kernel works in blocks and must carry its
// state across their edges. The halfband test does the same with a two-channel call against two
// separate oversamplers. The inline functions are compared directly with the standard library.
struct ClipCase {
    std::string name;
    ClipperRecord record;
    double gain;
    double bias;
    int block;
};

// A signal that swings across both sides and the thresholds, holds still (the midpoint
// rule) and steps.
std::vector<double> ClipInput(int count) {
    std::vector<double> x(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        // Peaks near 2.8 before the gain, beyond the thresholds of 0.9 and 0.45 used for the shape
        // pairs.
        double v = 2.5 * std::sin(0.031 * i) + 0.3 * std::sin(0.71 * i);
        if (i % 97 < 6) v = 0.4;        // held: successive arguments within 1e-7
        // Comes after the hold, so a step can replace a held sample: at i = 0 the 0.4 becomes
        // -0.68.
        if (i % 211 == 0) v = -v * 1.7; // a step
        x[static_cast<std::size_t>(i)] = v;
    }
    return x;
}

class ClipBlockTest : public KernelFormTest<ClipCase> {};

TEST_P(ClipBlockTest, GivesThePerSampleClipperWithinRounding) {
    const ClipCase& c = CaseParam();
    const std::vector<double> input = ClipInput(1000);
    // Each side has its own state, as both change with every sample.
    drive::AdaaClipper reference, blocks;
    // ClipBlock overwrites its buffer, so it gets a copy and the reference still reads the
    // untouched input.
    std::vector<double> out = input;
    for (std::size_t at = 0; at < out.size(); at += static_cast<std::size_t>(c.block)) {
        // The last block may be shorter: 1000 samples in blocks of 128 leave 104.
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(c.block), out.size() - at));
        drive::ClipBlock(c.record, blocks, out.data() + at, n, c.gain, c.bias);
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        // ClipBlock applies the gain itself; the per-sample clipper has no gain argument, so the
        // input is scaled first.
        const double expected = reference.Process(c.record, input[i] * c.gain, c.bias);
        // The tolerance is absolute near zero and grows with larger outputs.
        ASSERT_NEAR(out[i], expected, 1e-9 * (1.0 + std::fabs(expected))) << "sample " << i;
    }
    // The state left behind must agree too, because the next block starts from it.
    EXPECT_NEAR(blocks.previous, reference.previous, 1e-12);
}

std::vector<ClipCase> ClipCases() {
    const ClipperShape shapes[] = {ClipperShape::Arctangent, ClipperShape::Algebraic, ClipperShape::Hard};
    const char* names[] = {"atan", "alg", "hard"};
    std::vector<ClipCase> out;
    // All nine pairs of positive and negative shapes. The unequal thresholds make a mix-up of the
    // two sides visible.
    for (int p = 0; p < 3; ++p)
        for (int n = 0; n < 3; ++n)
            out.push_back({std::string(names[p]) + "_" + names[n], {0.9, 0.45, shapes[p], shapes[n]}, 1.0, 0.0, 128});
    out.push_back({"atan_symmetric_gain", {1.4, 1.4, ClipperShape::Arctangent, ClipperShape::Arctangent}, 6.0, 0.0, 128});
    out.push_back({"alg_positive_bias", {2.4, 2.4, ClipperShape::Algebraic, ClipperShape::Algebraic}, 1.0, 0.4, 128});
    out.push_back({"atan_alg_negative_bias", {1.2, 0.9, ClipperShape::Arctangent, ClipperShape::Algebraic}, 2.0, -0.1, 64});
    // Blocks of 7 leave a remainder after any group of four doubles, the width of an AVX2
    // register; the single-sample blocks below depend on the carried state at each sample.
    out.push_back({"alg_hard_odd_blocks", {0.5, 0.35, ClipperShape::Algebraic, ClipperShape::Hard}, 3.0, -0.4, 7});
    out.push_back({"hard_rails_one_sample_blocks", {4.8, 3.7, ClipperShape::Hard, ClipperShape::Hard}, 4.0, 0.0, 1});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ClipBlockTest, WithKernelForms(ClipCases()), KernelFormTestName());

// Silence through a biased clipper stays exactly silent in the block forms too.
TEST(ClipBlock, BiasedSilenceStaysExactlySilentInBothForms) {
    for (const bool portable : {true, false}) {
        // The AVX2 form can only run on a processor that has the instructions.
        if (!portable && !platform::CpuHasAvx2Fma()) continue;
        platform::ForceScalarKernels(portable);
        for (const ClipperRecord r : {ClipperRecord{1.2, 0.9, ClipperShape::Arctangent, ClipperShape::Algebraic},
                                      ClipperRecord{0.5, 0.35, ClipperShape::Algebraic, ClipperShape::Hard}})
            for (const double bias : {0.4, -0.4}) {
                drive::AdaaClipper s;
                std::vector<double> zeros(128, 0.0);
                drive::ClipBlock(r, s, zeros.data(), 128, 5.0, bias);
                // The first call starts from a new clipper, the second from the state that silence
                // left.
                drive::ClipBlock(r, s, zeros.data(), 128, 5.0, bias);
                // Exact equality needs the offset subtracted for the bias to match the clipped
                // value to the last bit, not just closely.
                for (double v : zeros) ASSERT_EQ(v, 0.0) << (portable ? "portable" : "avx2") << " bias " << bias;
            }
    }
    // Where the AVX2 pass was skipped, the portable form is still forced at this point and would
    // carry over into later tests.
    platform::ForceScalarKernels(false);
}

TEST(HalfbandPair, GivesOneOversamplerPerChannelForEveryFactor) {
    for (const int factor : {2, 4, 8}) {
        drive::HalfbandOversampler left, right, soloLeft, soloRight;
        // All four share one design but keep separate filter states, so the pair and the solo runs
        // cannot influence each other.
        for (auto* o : {&left, &right, &soloLeft, &soloRight}) o->Design(factor);
        // The upsampled buffers have room for factor 8; smaller factors fill only the first 48 *
        // factor entries.
        std::vector<double> inL(48), inR(48), upL(48 * 8), upR(48 * 8), soloUpL(48 * 8), soloUpR(48 * 8);
        std::vector<double> downL(48), downR(48), soloDownL(48), soloDownR(48);
        for (int round = 0; round < 4; ++round) {
            for (int i = 0; i < 48; ++i) {
                // The sine goes on across rounds, and since no filter is reset, a state wrongly
                // carried from one block to the next shows up in the later rounds.
                inL[static_cast<std::size_t>(i)] = std::sin(0.3 * (i + 48 * round));
                // The right channel gets a different signal, so swapped or mixed channels would
                // fail.
                inR[static_cast<std::size_t>(i)] = i % 5 == 0 ? 1.0 : -0.2;
            }
            drive::HalfbandOversampler::UpsamplePair(left, right, inL.data(), inR.data(), 48, upL.data(), upR.data());
            soloLeft.UpsamplePortable(inL.data(), 48, soloUpL.data());
            soloRight.UpsamplePortable(inR.data(), 48, soloUpR.data());
            for (int i = 0; i < 48 * factor; ++i) {
                ASSERT_NEAR(upL[static_cast<std::size_t>(i)], soloUpL[static_cast<std::size_t>(i)], 1e-12) << factor;
                ASSERT_NEAR(upR[static_cast<std::size_t>(i)], soloUpR[static_cast<std::size_t>(i)], 1e-12) << factor;
            }
            // Each side brings down its own upsampled signal, already checked above, so a failure
            // below points to the downsampling.
            drive::HalfbandOversampler::DownsamplePair(left, right, upL.data(), upR.data(), 48, downL.data(),
                                                       downR.data());
            soloLeft.DownsamplePortable(soloUpL.data(), 48, soloDownL.data());
            soloRight.DownsamplePortable(soloUpR.data(), 48, soloDownR.data());
            for (int i = 0; i < 48; ++i) {
                ASSERT_NEAR(downL[static_cast<std::size_t>(i)], soloDownL[static_cast<std::size_t>(i)], 1e-12) << factor;
                ASSERT_NEAR(downR[static_cast<std::size_t>(i)], soloDownR[static_cast<std::size_t>(i)], 1e-12) << factor;
            }
        }
    }
}

TEST(DriveFunctions, ArctangentAndLog1pMatchTheLibraryWithinAFewUlp) {
    // Every reduction branch of each, from the tiny to the huge.
    for (double x = 1e-12; x < 1e18; x *= 1.0137) {
        // The tolerances are relative, about 2 and 7 times the double epsilon. The loop's constant
        // ratio puts some 169 points in each decade, so small arguments are tested as densely as
        // large ones.
        EXPECT_NEAR(drive::DriveAtan(x), std::atan(x), 4.5e-16 * std::atan(x)) << x;
        EXPECT_NEAR(drive::DriveLog1p(x), std::log1p(x), 1.5e-15 * std::log1p(x)) << x;
    }
    // Multiplying never reaches zero, so it is checked separately and must be exact.
    EXPECT_EQ(drive::DriveAtan(0.0), 0.0);
    EXPECT_EQ(drive::DriveLog1p(0.0), 0.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
