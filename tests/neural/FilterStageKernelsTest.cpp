// Stage kernels against direct convolutions and a plain allpass recursion written
// here, the vector dot product against its scalar twin, and the blow-up guard.

#include "effects/neural/FilterStageKernels.h"
#include "effects/neural/ResamplingContainer.h"
#include "platform/CpuFeatures.h"
#include "tests/neural/NeuralTestSignals.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Scope guard around the scalar-kernel switch: construction sets it and destruction turns it off.
// The destructor passes false whatever was set before, so the end of a nested guard also lifts the
// force of an outer one.
struct ScalarKernels {
    explicit ScalarKernels(bool force) { platform::ForceScalarKernels(force); }
    ~ScalarKernels() { platform::ForceScalarKernels(false); }
};

TEST(DotProduct, VectorPathEqualsScalarPathForEveryLength) {
    if (!platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> a(1100), b(1100);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = d(rng);
        b[i] = d(rng);
    }
    for (size_t n = 0; n <= a.size(); ++n) {
        double exact = 0.0, magnitude = 0.0;
        for (size_t i = 0; i < n; ++i) {
            exact += double(a[i]) * b[i];
            // The sum of absolute products sets the tolerance, because rounding error grows with
            // the size of the terms while the signed sum may cancel to almost nothing. With a
            // magnitude of 250 the limit is 1e-6 * 251, about 2.5e-4; the added 1.0 keeps it above
            // zero for n = 0.
            magnitude += std::abs(double(a[i]) * b[i]);
        }
        const float v = DotProductAvx2(a.data(), b.data(), n);
        const float s = DotProductScalar(a.data(), b.data(), n);
        ASSERT_NEAR(v, exact, 1e-6 * (magnitude + 1.0)) << n;
        ASSERT_NEAR(s, exact, 1e-6 * (magnitude + 1.0)) << n;
    }
}

// Sends x through a fresh container in pieces of blockSize, the last one shorter if need be. The
// callback leaves the signal alone, so what differs from x comes from the resampling. blockSize
// must be positive or the loop makes no progress.
std::vector<double> RunCascade(int mode, double encRate, int blockSize, const std::vector<double>& x) {
    ResamplingContainer c(encRate, mode, 48000.0);
    c.Reset(48000.0, blockSize);
    std::vector<double> y(x.size(), 0.0);
    auto identity = [](double** in, double** out, int n) { std::copy_n(in[0], n, out[0]); };
    for (size_t pos = 0; pos < x.size(); pos += blockSize) {
        const int n = static_cast<int>(std::min<size_t>(blockSize, x.size() - pos));
        double* in[1] = {const_cast<double*>(x.data()) + pos};
        double* out[1] = {y.data() + pos};
        c.ProcessBlock(in, out, n, identity);
    }
    return y;
}

TEST(FirCascade, VectorAndScalarKernelsAgreeForEveryBlockSize) {
    const std::vector<double> x = test::SmoothNoise(2048, 11);
    for (int mode : {ResamplingContainer::kLinearPhase, ResamplingContainer::kLinearPhaseSteep}) {
        // The lambda bounds the guard's life: the returned vector is computed before the
        // destructor runs, so the whole run is forced to scalar and the runs after it are not.
        const std::vector<double> reference = [&] {
            ScalarKernels scalar(true);
            return RunCascade(mode, 192000.0, 64, x);
        }();
        for (int block = 1; block <= 64; ++block) {
            const std::vector<double> vec = RunCascade(mode, 192000.0, block, x);
            const std::vector<double> sca = [&] {
                ScalarKernels scalar(true);
                return RunCascade(mode, 192000.0, block, x);
            }();
            // Two comparisons split the causes of a failure. vec against sca has the same block
            // size and differs in kernel; sca against reference has the same kernel and differs in
            // block size, so it catches history lost at block borders.
            for (size_t i = 0; i < x.size(); ++i) {
                ASSERT_NEAR(vec[i], sca[i], 2e-6) << "mode " << mode << " block " << block << " i " << i;
                ASSERT_NEAR(sca[i], reference[i], 2e-6) << "mode " << mode << " block " << block << " i " << i;
            }
        }
    }
}

// y[j] = 2 * sum_k h[k] z[j - k] over the zero-stuffed input z.
std::vector<double> ZeroStuffConvolve(const std::vector<float>& h, const std::vector<double>& x) {
    // Twice the input length, with the samples on the even slots. The factor 2 makes up for the
    // level lost to the zeros between them. For x = {p, q}, z is {p, 0, q, 0} and y[2] = 2 * (h[0]
    // * q + h[2] * p).
    std::vector<double> z(2 * x.size(), 0.0), y(2 * x.size(), 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        z[2 * i] = static_cast<float>(x[i]);
    for (size_t j = 0; j < z.size(); ++j)
        for (size_t k = 0; k < h.size() && k <= j; ++k)
            y[j] += 2.0 * h[k] * z[j - k];
    return y;
}

TEST(FirHalfBandInterpolateStage, DenseAndSparseFormsEqualDirectConvolution) {
    ResamplingContainer c(192000.0, ResamplingContainer::kLinearPhase, 48000.0);
    c.Reset(48000.0, 64);
    // Pinning the tap counts makes sure that the two stages still take different forms; a changed
    // filter design stops the test here instead of quietly testing one form twice.
    ASSERT_EQ(c.UpTaps()[0].size(), 129u);  // no zero taps: dense form
    ASSERT_EQ(c.UpTaps()[1].size(), 33u);   // half-band zeros: sparse form
    const std::vector<double> x = test::SmoothNoise(96, 2);
    for (int stage : {0, 1}) {
        const std::vector<double> ref = ZeroStuffConvolve(c.UpTaps()[stage], x);
        std::vector<double> y(2 * x.size());
        // Two calls of 40 and 56 inputs: the history must carry the first into the second.
        int written = 0;
        for (auto [from, count] : {std::pair{0, 40}, std::pair{40, 56}}) {
            double* in[1] = {const_cast<double*>(x.data()) + from};
            double* out[1] = {y.data() + written};
            // The return value is the number of samples written and becomes the next write offset:
            // 40 inputs give 80, then 56 give 112, together 192. The capacity of 1000 is far above
            // either.
            written += c.FirHalfBandInterpolateStage<double, double>(stage, in, count, out, 1000);
        }
        ASSERT_EQ(written, 192);
        for (int j = 0; j < written; ++j)
            ASSERT_NEAR(y[j], ref[j], 1e-5) << "stage " << stage << " j " << j;
    }
}

TEST(FirHalfBandInterpolateStage, StopsAtCapacity) {
    ResamplingContainer c(96000.0, ResamplingContainer::kLinearPhase, 48000.0);
    c.Reset(48000.0, 64);
    std::vector<double> x(10, 1.0), y(20, -7.0);
    double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    // Ten inputs would make 20 outputs. A capacity of 13 is odd, so the stage has to stop between
    // the two outputs of the seventh input, and the -7.0 marker in slot 13 shows that the next
    // slot was left alone.
    EXPECT_EQ((c.FirHalfBandInterpolateStage<double, double>(0, in, 10, out, 13)), 13);
    EXPECT_EQ(y[13], -7.0);
}

TEST(FirHalfBandDecimateStage, KeepsAlignmentAcrossOddBlocks) {
    for (int stage : {0, 1}) {  // stage 0: sparse half-band, stage 1: dense outer filter
        ResamplingContainer c(192000.0, ResamplingContainer::kLinearPhase, 48000.0);
        c.Reset(48000.0, 64);
        const std::vector<float>& h = c.DownTaps()[stage];
        const std::vector<double> x = test::SmoothNoise(60, 4);
        std::vector<double> y(40, 0.0);
        int written = 0;
        int from = 0;
        // The block sizes sum to 60 and several are odd, so the kept even positions move between
        // the first and second sample of a block. The blocks contribute 4, 4, 1, 10 and 11
        // outputs, 30 together.
        for (int count : {7, 9, 1, 20, 23}) {
            double* in[1] = {const_cast<double*>(x.data()) + from};
            double* out[1] = {y.data() + written};
            written += c.FirHalfBandDecimateStage<double, double>(stage, in, count, out, 40, false);
            from += count;
        }
        ASSERT_EQ(written, 30);
        for (int o = 0; o < written; ++o) {
            double ref = 0.0;
            for (int k = 0; k < static_cast<int>(h.size()) && k <= 2 * o; ++k)
                ref += h[k] * static_cast<float>(x[2 * o - k]);
            ASSERT_NEAR(y[o], ref, 1e-5) << "stage " << stage << " output " << o;
        }
    }
}

// Plain double-precision allpass recursion: y = c (x - y1) + x1.
struct ReferencePath {
    double x1[6] = {}, y1[6] = {};
    double Run(const float* c, double x) {
        for (int i = 0; i < 6; ++i) {
            // y has to be computed before x1 and y1 are overwritten, and it then becomes the next
            // section's input. With c = 0.5, a section at rest fed 1, 0, 0 gives 0.5, then 0.5 *
            // (0 - 0.5) + 1 = 0.75, then 0.5 * (0 - 0.75) + 0 = -0.375.
            const double y = c[i] * (x - y1[i]) + x1[i];
            x1[i] = x;
            y1[i] = y;
            x = y;
        }
        return x;
    }
};

TEST(AllpassHalfBandInterpolateStage, MatchesDirectRecursionAndZeroesOnNaN) {
    ResamplingContainer c(96000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    c.Reset(48000.0, 64);
    const std::vector<double> x = test::SmoothNoise(50, 8);
    std::vector<double> y(100);
    double* in[1] = {const_cast<double*>(x.data())};
    double* out[1] = {y.data()};
    ASSERT_EQ((c.AllpassHalfBandInterpolateStage<double, double>(0, in, 50, out, 100)), 100);
    ReferencePath a, b;
    for (int i = 0; i < 50; ++i) {
        ASSERT_NEAR(y[2 * i], a.Run(kAllpassPathA, x[i]), 1e-5);
        ASSERT_NEAR(y[2 * i + 1], b.Run(kAllpassPathB, x[i]), 1e-5);
    }
    // The 50 samples before have left the allpass states non-zero, so the zeros checked below must
    // come from the stage's own reset. Without it a NaN would stay in the recursion, since each
    // output feeds the next one.
    std::vector<double> bad = {std::numeric_limits<double>::quiet_NaN()};
    double* badIn[1] = {bad.data()};
    ASSERT_EQ((c.AllpassHalfBandInterpolateStage<double, double>(0, badIn, 1, out, 2)), 2);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], 0.0);
    for (int p = 0; p < 2; ++p)
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(c.UpAllpassState(p, k).x1, 0.0f);
            EXPECT_EQ(c.UpAllpassState(p, k).y1, 0.0f);
        }
}

// Both forms of the path pair give the bits of the one-path recursion for each path: every
// step is a fused multiply-add, rounded once whether the library or the processor does it.
TEST(AllpassPair, BothFormsGiveTheBitsOfEachPathOnItsOwn) {
    std::vector<decltype(&RunAllpassPairPortable)> forms{&RunAllpassPairPortable};
    if (platform::CpuHasAvx2Fma())
        forms.push_back(&RunAllpassPairFma);
    const std::vector<double> x = test::SmoothNoise(2000, 12);
    for (auto pair : forms) {
        AllpassState a[6], b[6], alone_a[6], alone_b[6];
        for (std::size_t i = 0; i + 1 < x.size(); i += 2) {
            // The two paths get different samples, so a kernel that swapped its inputs would not
            // pass. The pair and the single-path runs keep separate states over 1000 steps.
            const float xa = static_cast<float>(x[i]), xb = static_cast<float>(x[i + 1]);
            const AllpassPairOutput got = pair(a, xa, b, xb);
            ASSERT_EQ(got.a, RunAllpassPath(kAllpassPathA, alone_a, xa)) << "sample " << i;
            ASSERT_EQ(got.b, RunAllpassPath(kAllpassPathB, alone_b, xb)) << "sample " << i;
        }
    }
}

TEST(AllpassHalfBandDecimateStage, IgnoresTrailingOddSample) {
    ResamplingContainer c(96000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    c.Reset(48000.0, 64);
    std::vector<double> x = test::SmoothNoise(9, 1), y(8, -1.0);
    double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    c.SetOutputCount(0);
    EXPECT_EQ((c.AllpassHalfBandDecimateStage<double, double>(0, in, 9, out, 8, true)), 4);
    EXPECT_EQ(y[4], -1.0);
    ReferencePath a, b;
    for (int j = 0; j < 4; ++j) {
        // The output is the mean of both paths, with path A taking the later sample of the pair
        // and path B the earlier. Output 3 uses x[7] and x[6], which leaves x[8] without a partner
        // and unused.
        const double ref = 0.5 * (a.Run(kAllpassPathA, x[2 * j + 1]) + b.Run(kAllpassPathB, x[2 * j]));
        EXPECT_NEAR(y[j], ref, 1e-5);
    }
}

TEST(BiquadCascade, BlowUpOutputsZeroAndRestartsFromRest) {
    std::vector<BiquadSection> sections(2);
    sections[0].b0 = 2e12;
    std::vector<BiquadState> states(2, BiquadState{0.5, 0.25});
    EXPECT_EQ(RunBiquadCascade(sections.data(), states.data(), 2, 1.0), 0.0);
    for (const auto& s : states) {
        EXPECT_EQ(s.s1, 0.0);
        EXPECT_EQ(s.s2, 0.0);
    }
    sections[0].b0 = 1.0;
    EXPECT_EQ(RunBiquadCascade(sections.data(), states.data(), 2, std::numeric_limits<double>::infinity()), 0.0);
    // An ordinary sample right after two blow-ups comes through unchanged, which it could not do
    // if either had left something in the states.
    EXPECT_EQ(RunBiquadCascade(sections.data(), states.data(), 2, 0.75), 0.75);
}

// A block through the cascade equals the samples one by one through it, bit for bit, in
// the outputs and in the states left for the next block: section counts around each vector
// width and past the widest wavefront, blocks shorter and longer than the cascade, and
// blocks where an input, or only a late section, blows up.
TEST(BiquadCascade, BlockEqualsSampleBySampleBitForBit) {
    struct Case {
        const char* name;
        std::size_t sections;
        double blowAt;  // input value put at sample 150, 0 for none
        bool lateBlowUp;  // the last section's gain makes only its output blow up
    };
    const Case cases[] = {{"One", 1, 0, false},          {"Two", 2, 0, false},
                          {"Three", 3, 0, false},        {"Four", 4, 0, false},
                          {"Five", 5, 0, false},         {"Chebyshev16", 16, 0, false},
                          {"Butterworth20", 20, 0, false}, {"ThirtyTwo", 32, 0, false},
                          {"ThirtyThree", 33, 0, false}, {"NaNInput", 16, std::nan(""), false},
                          {"HugeInput", 5, 1e15, false}, {"LateSectionBlowsUp", 16, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The Butterworth order is twice the section count, two poles to a section: 5 sections ask
        // for order 10. The Chebyshev call takes no order, so the assertion below confirms its 16
        // sections.
        std::vector<BiquadSection> sections = c.sections == 16 ? DesignChebyshevLowpass(0.2)
                                                               : DesignButterworthLowpass(0.3, int(2 * c.sections));
        ASSERT_EQ(sections.size(), c.sections);
        if (c.lateBlowUp)
            sections.back().b0 = 1e13;
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> d(-1.0, 1.0);
        std::vector<double> x(700);
        for (double& v : x)
            v = d(rng);
        // NaN compares unequal to 0, so the NaN case passes this test and gets its sample too.
        if (c.blowAt != 0)
            x[150] = c.blowAt;
        std::vector<BiquadState> a(c.sections, BiquadState{0.01, -0.02}), b = a;
        std::vector<double> ya(x.size(), -9.0), yb(x.size(), -9.0);
        std::size_t pos = 0;
        // The sizes sum to 700. Sample 150 falls inside the block of 300, which covers 74 to 373,
        // so the blow-up has ordinary samples before and after it in the same block.
        for (int block : {1, 2, 7, 64, 300, 3, 128, 195}) {
            for (int i = 0; i < block; ++i)
                yb[pos + i] = RunBiquadCascade(sections.data(), b.data(), sections.size(), x[pos + i]);
            {
                tonewell::test::AllocationGuard guard;
                RunBiquadCascadeBlock(sections.data(), a.data(), sections.size(), x.data() + pos, ya.data() + pos,
                                      block);
            }
            pos += static_cast<std::size_t>(block);
            for (std::size_t k = 0; k < c.sections; ++k) {
                ASSERT_EQ(a[k].s1, b[k].s1) << "section " << k << " after sample " << pos;
                ASSERT_EQ(a[k].s2, b[k].s2) << "section " << k << " after sample " << pos;
            }
        }
        ASSERT_EQ(pos, x.size());
        // memcmp tells 0.0 from -0.0, which a comparison with == would treat as equal.
        for (std::size_t i = 0; i < x.size(); ++i)
            ASSERT_EQ(std::memcmp(&ya[i], &yb[i], sizeof(double)), 0) << "sample " << i << ": " << ya[i] << " vs " << yb[i];
        // The blow-ups really happened (a blown-up sample comes out as exactly 0).
        if (c.blowAt != 0) {
            EXPECT_EQ(yb[150], 0.0);
        }
        if (c.lateBlowUp) {
            EXPECT_GT(std::count(yb.begin(), yb.end(), 0.0), 0);
        }
    }
}

TEST(WholeFactorDecimation, KeepsEveryThirdSampleAcrossBlocks) {
    ResamplingContainer c(48000.0, ResamplingContainer::kMinimumPhase, 48000.0);
    c.Reset(16000.0, 16);
    ASSERT_TRUE(c.IntegerRatio());
    ASSERT_EQ(c.IntegerFactor(), 3);
    std::vector<double> x(10), y(10, -1.0);
    for (int i = 0; i < 10; ++i)
        x[i] = i;
    double* in[1] = {x.data()};
    double* out[1] = {y.data()};
    c.SetOutputCount(0);
    c.SetDecimationPhase(0);
    EXPECT_EQ(c.DecimateWholeFactor(in, 10, out, 10), 4);
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], 3.0);
    EXPECT_EQ(y[2], 6.0);
    EXPECT_EQ(y[3], 9.0);
    // Ten samples leave the phase at 10 mod 3 = 1, the place in the group of three where the next
    // call has to go on.
    EXPECT_EQ(c.DecimationPhase(), 1);
}

TEST(WholeFactorDecimation, TapFormsAgreeWithDirectConvolution) {
    ResamplingContainer c(48000.0, ResamplingContainer::kLinearPhase, 48000.0);
    c.Reset(16000.0, 16);
    // The taps are not symmetric, so applying them in reverse would show, and seven taps do not
    // split evenly over a factor of three.
    std::vector<double> taps = {0.1, 0.2, 0.4, 0.2, 0.1, -0.05, 0.05};
    const std::vector<double> x = test::SmoothNoise(40, 9);
    std::vector<double> direct(20), grouped(20);
    for (int form = 0; form < 2; ++form) {
        c.SetDecimationTaps(taps);
        c.SetOutputCount(0);
        c.SetDecimationPhase(0);
        std::vector<double>& y = form ? grouped : direct;
        // This pointer stays at the front of y for both calls: the container places samples by its
        // own output count, which reaches 14 over the two.
        double* out[1] = {y.data()};
        // The split at 17 is not a multiple of 3. The first call keeps inputs 0 to 15, six
        // outputs, and the second has to skip input 17 and go on at 18, giving eight more up to
        // 39.
        for (int from : {0, 17}) {
            double* in[1] = {const_cast<double*>(x.data()) + from};
            const int count = from == 0 ? 17 : 23;
            form ? c.DecimateFirPolyphase(in, count, out, 20) : c.DecimateFir(in, count, out, 20);
        }
        ASSERT_EQ(c.OutputCount(), 14u);
    }
    for (int o = 0; o < 14; ++o) {
        double ref = 0.0;
        for (int k = 0; k < 7 && k <= 3 * o; ++k)
            ref += taps[k] * x[3 * o - k];
        EXPECT_NEAR(direct[o], ref, 1e-12);
        EXPECT_NEAR(grouped[o], ref, 1e-12);
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
