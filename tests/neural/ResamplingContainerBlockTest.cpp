// Block-level rules of the container: how often and with how many samples the model
// runs, long host blocks, and the road outputs staying block-size invariant.

#include "effects/neural/ResamplingContainer.h"
#include "platform/CpuFeatures.h"
#include "tests/neural/NeuralTestSignals.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Drives a ResamplingContainer with small lambda models and checks what the model is called with
// and what comes back. Tests build a container, usually Reset it with a host rate and block size,
// then hand one-channel pointer arrays to ProcessBlock inside an AllocationGuard where the audio
// path itself is under test. Longer signals are fed piece by piece, with the pointers moved along
// the vectors between calls. The kept-state suite repeats one fixed sequence of playing, keeping
// and restoring over a table of roads.
TEST(ResamplingContainerBlock, CascadeRunsModelOnceOnWholeUpsampledBlock) {
    for (int mode : {0, 1, 2}) {
        ResamplingContainer c(192000.0, mode, 48000.0);
        c.Reset(48000.0, 256);
        int calls = 0;
        int frames = 0;
        auto model = [&](double** in, double** out, int n) {
            ++calls;
            frames = n;
            std::copy_n(in[0], n, out[0]);
        };
        std::vector<double> x = test::SmoothNoise(256, 1), y(256, -5.0);
        double* in[1] = {x.data()};
        double* out[1] = {y.data()};
        {
            // The guard's scope holds the ProcessBlock call alone: the vectors are built before it
            // and the expectations run after it, because both may allocate.
            tonewell::test::AllocationGuard guard;
            c.ProcessBlock(in, out, 256, model);
        }
        EXPECT_EQ(calls, 1) << mode;
        // The rate ratio is 192000 / 48000 = 4, so 256 host samples reach the model as 1024, in
        // one call whatever the mode.
        EXPECT_EQ(frames, 1024) << mode;
        EXPECT_EQ(c.OutputCount(), 256u) << mode;
    }
}

// Runs the same signal through two containers that differ only in the host block size, and
// compares them sample by sample. Both are prepared for 64, so the 500-sample run goes well past
// the prepared size.
TEST(ResamplingContainerBlock, LongHostBlocksEqualPreparedSizePieces) {
    struct Case {
        double host;
        double enc;
        int mode;
    };
    // Two rows have a power-of-two ratio (2 and 4) and two need the fractional ratio 48000 /
    // 44100, so both kinds of rate change are covered.
    for (const Case k : {Case{48000, 96000, 1}, Case{48000, 192000, 0}, Case{44100, 48000, 0}, Case{44100, 48000, 2}}) {
        const std::vector<double> x = test::SmoothNoise(2000, 3);
        std::vector<double> ys[2];
        int i = 0;
        for (int hostBlock : {64, 500}) {
            ResamplingContainer c(k.enc, k.mode, 48000.0);
            c.Reset(k.host, 64);
            auto model = [](double** in, double** out, int n) { std::copy_n(in[0], n, out[0]); };
            std::vector<double>& y = ys[i++];
            y.assign(x.size(), 0.0);
            for (size_t pos = 0; pos < x.size(); pos += hostBlock) {
                // The last piece may be short: 2000 samples in blocks of 64 make 31 full blocks
                // and one of 16, while blocks of 500 divide evenly.
                const int n = static_cast<int>(std::min<size_t>(hostBlock, x.size() - pos));
                // The cast only satisfies the pointer type. Nothing may write through it, since x
                // is const and both runs read it.
                double* in[1] = {const_cast<double*>(x.data()) + pos};
                double* out[1] = {y.data() + pos};
                tonewell::test::AllocationGuard guard;
                c.ProcessBlock(in, out, n, model);
            }
        }
        for (size_t n = 0; n < x.size(); ++n)
            ASSERT_NEAR(ys[0][n], ys[1][n], 1e-12) << "enc " << k.enc << " mode " << k.mode << " n " << n;
    }
}

// Zero and negative counts must return before the model is called and before the output is
// touched; the 7.0 prefilled in y shows whether anything was written.
TEST(ResamplingContainerBlock, NonPositiveFrameCountChangesNothing) {
    ResamplingContainer c(96000.0, 1, 48000.0);
    c.Reset(48000.0, 64);
    int calls = 0;
    auto model = [&](double**, double**, int) { ++calls; };
    std::vector<double> x(4, 1.0), y(4, 7.0);
    double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    c.ProcessBlock(in, out, 0, model);
    c.ProcessBlock(in, out, -3, model);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(y[0], 7.0);
}

// Reset is left out on purpose. The input is 1.0 and the output starts at 7.0, so neither a
// pass-through nor an untouched buffer could be mistaken for the expected zeros.
TEST(ResamplingContainerBlock, UnconfiguredContainerOutputsSilence) {
    ResamplingContainer c(96000.0, 1, 48000.0);
    auto model = [](double** in, double** out, int n) { std::copy_n(in[0], n, out[0]); };
    std::vector<double> x(8, 1.0), y(8, 7.0);
    double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    c.ProcessBlock(in, out, 8, model);
    for (double v : y)
        EXPECT_EQ(v, 0.0);
}

// The model-rate FIR of the linear-phase interpolating road in its vector form and its
// portable one: the same sums in the same order, so the same bits, over model blocks
// that leave every kind of remainder (sixteen, four, single outputs).
TEST(ResamplingContainerBlock, ModelRateFirVectorAndPortableFormsGiveTheSameBits) {
    // Without these instructions there is no vector form to run, and the comparison would prove
    // nothing.
    if (!platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    const std::vector<double> x = test::SmoothNoise(6000, 7);
    auto run = [&](bool portable) {
        // Chosen before the container is built, so that its whole life falls under one kernel
        // form.
        platform::ForceScalarKernels(portable);
        ResamplingContainer c(48000.0, 1, 48000.0);
        c.Reset(44100.0, 128);
        std::vector<int> modelFrames;
        // The model appends to this list inside the guarded ProcessBlock call, so its storage must
        // be there beforehand. The 6000 samples make 108 host blocks, far fewer than the reserved
        // entries.
        modelFrames.reserve(x.size());
        // A model with a sound of its own, so the filter sees more than the input's band.
        auto model = [&](double** in, double** out, int n) {
            modelFrames.push_back(n);
            // 7919 leaves remainder 2 when divided by 13, so the 0.25 click falls on i = 0, 13, 26
            // and so on, counted afresh in each model block. The model's output therefore depends
            // on how the signal is cut into blocks.
            for (int i = 0; i < n; ++i)
                out[0][i] = std::tanh(3.0 * in[0][i]) + ((i * 7919) % 13 == 0 ? 0.25 : 0.0);
        };
        std::vector<double> y(x.size(), 0.0);
        const int blocks[] = {37, 128, 5, 64, 1, 100};
        size_t pos = 0;
        for (int b = 0; pos < x.size(); ++b) {
            const int n = static_cast<int>(std::min<size_t>(blocks[b % 6], x.size() - pos));
            double* in[1] = {const_cast<double*>(x.data()) + pos};
            double* out[1] = {y.data() + pos};
            tonewell::test::AllocationGuard guard;
            c.ProcessBlock(in, out, n, model);
            pos += static_cast<size_t>(n);
        }
        // Switched back before the checks, so the forced form does not leak into whatever runs
        // next.
        platform::ForceScalarKernels(false);
        EXPECT_EQ(c.GetRoad(), ResamplingContainer::Road::kInterpolating);
        return std::make_pair(y, modelFrames);
    };
    const auto [vector, frames] = run(false);
    const auto [portable, portableFrames] = run(true);
    // Must hold before samples are compared: the clicks follow the block starts, so different
    // model block sizes would change the signal itself.
    ASSERT_EQ(frames, portableFrames);
    // A remainder of 5 or more after the sixteens still holds a group of four; 21, for example, is
    // 16 + 4 + 1.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](int n) { return n >= 16 && n % 16 >= 5; }));
    // Blocks under four outputs can use neither wide form; the one-sample host blocks are there to
    // produce them.
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](int n) { return n < 4; }));
    // Summed so that two silent runs, which would match bit for bit, cannot pass.
    double energy = 0;
    for (size_t n = 0; n < vector.size(); ++n) {
        ASSERT_EQ(vector[n], portable[n]) << "sample " << n;
        energy += vector[n] * vector[n];
    }
    EXPECT_GT(energy, 1.0);
}

struct KeptStateRoad {
    const char* name;
    double host;
    double encapsulated;
    int mode;
    ResamplingContainer::Road road;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// KeptStateRoad. Without it a failing case would be printed as raw bytes.
void PrintTo(const KeptStateRoad& r, std::ostream* os) { *os << r.name; }

class ResamplingContainerKeptState : public ::testing::TestWithParam<KeptStateRoad> {};

// A kept state put back plays on exactly as the container did from where it was kept,
// whatever ran in between; a Reset drops it. The model here has no memory of its own, so
// all that is heard of the past is the container's.
TEST_P(ResamplingContainerKeptState, PlaysOnAsFromWhereItWasKept) {
    const KeptStateRoad& r = GetParam();
    ResamplingContainer c(r.encapsulated, r.mode, 48000.0);
    c.Reset(r.host, 64);
    ASSERT_EQ(c.GetRoad(), r.road);
    auto model = [](double** in, double** out, int n) {
        // The 0.3 offset makes the model give a nonzero output even for silence, so the path after
        // the model always has something to remember.
        for (int i = 0; i < n; ++i) out[0][i] = 0.3 + std::tanh(2.0 * in[0][i]);
    };
    auto play = [&](const std::vector<double>& x) {
        std::vector<double> y(x.size(), 0.0);
        for (size_t pos = 0; pos < x.size(); pos += 64) {
            const int n = static_cast<int>(std::min<size_t>(64, x.size() - pos));
            double* in[1] = {const_cast<double*>(x.data()) + pos};
            double* out[1] = {y.data() + pos};
            tonewell::test::AllocationGuard guard;
            c.ProcessBlock(in, out, n, model);
        }
        return y;
    };
    EXPECT_FALSE(c.RestoreKeptState()) << "nothing kept yet";
    // 1000 samples end in a short block of 40, so the state is kept after a partly filled block.
    play(test::SmoothNoise(1000, 4));
    c.KeepState();
    const std::vector<double> tone = test::SmoothNoise(3000, 5);
    const std::vector<double> expected = play(tone);
    // Longer than the interpolating resamplers' rings, so that all they held is overwritten.
    play(test::SmoothNoise(140000, 6));
    {
        tonewell::test::AllocationGuard guard;
        ASSERT_TRUE(c.RestoreKeptState());
    }
    // Exact equality is fair because play cuts the tone into the same 64-sample blocks both times,
    // starting from the same state.
    EXPECT_EQ(play(tone), expected);
    // The counter-check: from a cleared state the same tone must come out differently, or the
    // equality above would hold even if no past were kept.
    c.ClearState();
    EXPECT_NE(play(tone), expected) << "the container remembers what it played";
    c.Reset(r.host, 64);
    EXPECT_FALSE(c.RestoreKeptState()) << "a Reset drops the kept state";
}

// The cascade rows have encapsulated-to-host ratios of 4, 2 and 2. The interpolating rows cover
// 48000 / 44100 in two modes, a host above the model (ratio 0.5) and the whole but not
// power-of-two ratio 3.
INSTANTIATE_TEST_SUITE_P(
    Roads, ResamplingContainerKeptState,
    ::testing::Values(
        KeptStateRoad{"MinimumPhaseCascade", 48000.0, 192000.0, 0, ResamplingContainer::Road::kMinimumPhaseCascade},
        KeptStateRoad{"LinearPhaseCascade", 48000.0, 96000.0, 1, ResamplingContainer::Road::kLinearPhaseCascade},
        KeptStateRoad{"SteepLinearPhaseCascade", 48000.0, 96000.0, 2, ResamplingContainer::Road::kLinearPhaseCascade},
        KeptStateRoad{"InterpolatingMinimumPhase", 44100.0, 48000.0, 0, ResamplingContainer::Road::kInterpolating},
        KeptStateRoad{"InterpolatingLinearPhase", 44100.0, 48000.0, 1, ResamplingContainer::Road::kInterpolating},
        KeptStateRoad{"InterpolatingDownward", 96000.0, 48000.0, 0, ResamplingContainer::Road::kInterpolating},
        KeptStateRoad{"WholeFactorDecimation", 16000.0, 48000.0, 1, ResamplingContainer::Road::kInterpolating}),
    [](const ::testing::TestParamInfo<KeptStateRoad>& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
