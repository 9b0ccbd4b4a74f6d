// The Lanczos converter against a direct windowed-sinc sum written from the kernel
// formula, plus its clock rules, ring wrap and rebasing.

#include "effects/neural/InterpolatingResampler.h"
#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Lanczos kernel of half-width 12, sinc(x) * sinc(x / 12) written as one fraction. The formula is
// 0/0 at x = 0, so the limit 1 is returned there, and the window is zero from 12 on. At x = 0.5 it
// gives about 0.635.
double Lanczos12(double x) {
    if (std::abs(x) < 1e-7)
        return 1.0;
    if (std::abs(x) >= 12.0)
        return 0.0;
    const double pi = std::numbers::pi;
    return 12.0 * std::sin(pi * x) * std::sin(pi * x / 12.0) / (pi * pi * x * x);
}

std::vector<double> Noise(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

TEST(InterpolatingResampler, ReducesRatesByGreatestCommonDivisor) {
    InterpolatingResampler r(48000.0f, 44100.0f);
    // The rates share a divisor of 300: 44100 / 300 = 147 and 48000 / 300 = 160. One output
    // therefore advances 160/147 of an input sample.
    EXPECT_EQ(r.L(), 147);
    EXPECT_EQ(r.M(), 160);
    InterpolatingResampler same(44100.0f, 44100.0f);
    EXPECT_EQ(same.L(), 1);
    EXPECT_EQ(same.M(), 1);
}

TEST(InterpolatingResampler, WarnsAndTruncatesFractionalRate) {
    testing::internal::CaptureStderr();
    InterpolatingResampler r(44100.5f, 48000.0f);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Expected long-like sample rate; got 44100.5 instead! Truncating...\n");
    EXPECT_EQ(r.L(), 160);
    EXPECT_EQ(r.M(), 147);
}

TEST(InterpolatingResampler, NeedsMoreThanThirteenSamplesOfLag) {
    InterpolatingResampler r(48000.0f, 48000.0f);
    std::vector<double> in(14, 0.25), out(8, 0.0);
    double* inPtr[1] = {in.data()};
    double* outPtr[1] = {out.data()};
    EXPECT_EQ(r.InputSamplesNeededFor(1), 15);
    r.PushBlock(inPtr, 13);
    EXPECT_EQ(r.PopBlock(outPtr, 8), 0);
    // The fourteenth sample makes exactly one output possible at equal rates, and taking it uses
    // up the lag again.
    r.PushBlock(inPtr, 1);
    EXPECT_EQ(r.PopBlock(outPtr, 8), 1);
    EXPECT_EQ(r.PopBlock(outPtr, 8), 0);
}

TEST(InterpolatingResampler, EqualRatesPassAnImpulseAsOneSample) {
    InterpolatingResampler r(48000.0f, 48000.0f);
    std::vector<double> in(200, 0.0), out(200, 0.0);
    in[20] = 1.0;
    double* inPtr[1] = {in.data()};
    double* outPtr[1] = {out.data()};
    r.PushBlock(inPtr, 200);
    const int n = r.PopBlock(outPtr, 200);
    ASSERT_GT(n, 30);
    int peak = -1;
    // At equal rates each output falls on an input sample, where the kernel is 1 at its centre and
    // zero at the other whole offsets. The neighbours therefore get rounding residue at most.
    for (int i = 0; i < n; ++i) {
        if (std::abs(out[i] - 1.0) < 1e-12)
            peak = i;
        else
            EXPECT_LT(std::abs(out[i]), 1e-15) << i;
    }
    // Output k interpolates at input position k - 1: the impulse comes out at 21.
    EXPECT_EQ(peak, 21);
}

// Output n is the Lanczos interpolation at input position n * M / L - 1.
void ExpectMatchesDirectSum(float inRate, float outRate, int total, int blocks) {
    InterpolatingResampler r(inRate, outRate);
    const std::vector<double> x = Noise(total, 7);
    std::vector<double> y;
    std::vector<double> buffer(total * 4 + 16);
    // The callers pass totals that divide evenly by blocks, such as 4000 / 10 = 400, so the
    // reference may read up to total.
    const int per = total / blocks;
    for (int b = 0; b < blocks; ++b) {
        double* inPtr[1] = {const_cast<double*>(x.data()) + b * per};
        double* outPtr[1] = {buffer.data()};
        r.PushBlock(inPtr, per);
        const int n = r.PopBlock(outPtr, static_cast<int>(buffer.size()));
        y.insert(y.end(), buffer.begin(), buffer.begin() + n);
        // Output numbers below keep counting from the first block, so a rebase that moved the read
        // position would show as a mismatch in later blocks.
        r.RebaseClocks();
    }
    ASSERT_GT(y.size(), 100u);
    const double step = static_cast<double>(r.M()) / r.L();
    for (size_t n = 0; n < y.size(); ++n) {
        const double pos = n * step - 1.0;
        // The 24 samples around pos. For 48000 to 44100, output 10 sits at 10 * 160 / 147 - 1 =
        // 9.884, so f is 10 and j runs from -2 to 21; the two negative indices lie before the
        // stream and count as zero.
        const int f = static_cast<int>(std::floor(pos + 1.0));
        double ref = 0.0;
        for (int j = f - 12; j <= f + 11; ++j)
            if (j >= 0 && j < total)
                ref += Lanczos12(j - pos) * x[j];
        ASSERT_NEAR(y[n], ref, 1e-6) << "output " << n;
    }
}

TEST(InterpolatingResampler, MatchesDirectLanczosSumUp) { ExpectMatchesDirectSum(44100.0f, 48000.0f, 4000, 10); }
TEST(InterpolatingResampler, MatchesDirectLanczosSumDown) { ExpectMatchesDirectSum(48000.0f, 44100.0f, 4000, 8); }
TEST(InterpolatingResampler, MatchesDirectLanczosSumAcrossRingWrap) {
    // 300000 samples wrap the 131072-slot ring twice; rebasing after each block.
    ExpectMatchesDirectSum(48000.0f, 44100.0f, 300000, 600);
}

TEST(InterpolatingResampler, RebasingLeavesOutputUnchanged) {
    InterpolatingResampler a(44100.0f, 48000.0f), b(44100.0f, 48000.0f);
    const std::vector<double> x = Noise(5000, 3);
    // 50 inputs make about 50 * 160 / 147 = 54.4 outputs, so 64 slots hold what a push releases.
    std::vector<double> ya(64), yb(64);
    for (int i = 0; i < 5000; i += 50) {
        double* inPtr[1] = {const_cast<double*>(x.data()) + i};
        a.PushBlock(inPtr, 50);
        b.PushBlock(inPtr, 50);
        double* pa[1] = {ya.data()};
        double* pb[1] = {yb.data()};
        const int na = a.PopBlock(pa, 64);
        const int nb = b.PopBlock(pb, 64);
        ASSERT_EQ(na, nb);
        for (int k = 0; k < na; ++k)
            ASSERT_EQ(ya[k], yb[k]);
        // Rebasing after the comparison affects b from the next block on, while a is not rebased.
        // Exact equality means that the fraction between input samples has to survive too.
        b.RebaseClocks();
    }
}

// The FMA form and the portable one (the library's fma) round each step once: same bits.
TEST(InterpolatingResampler, PortableAndFmaFormsGiveTheSameBits) {
    if (!platform::CpuHasAvx2Fma())
        GTEST_SKIP() << "no AVX2/FMA on this processor";
    auto run = [](bool portable) {
        // The switch is set before the resampler is built and lifted after the last pop, so
        // construction and processing see the same setting.
        platform::ForceScalarKernels(portable);
        InterpolatingResampler r(44100.0f, 48000.0f);
        const std::vector<double> x = Noise(3000, 11);
        std::vector<double> y, buffer(256);
        for (int i = 0; i < 3000; i += 100) {
            double* inPtr[1] = {const_cast<double*>(x.data()) + i};
            double* outPtr[1] = {buffer.data()};
            r.PushBlock(inPtr, 100);
            const int n = r.PopBlock(outPtr, 256);
            y.insert(y.end(), buffer.begin(), buffer.begin() + n);
        }
        platform::ForceScalarKernels(false);
        return y;
    };
    const std::vector<double> portable = run(true), fma = run(false);
    // 3000 inputs give roughly 3250 outputs; the check keeps two short or empty runs from passing
    // as equal.
    ASSERT_GT(portable.size(), 3000u);
    ASSERT_EQ(portable.size(), fma.size());
    for (std::size_t i = 0; i < portable.size(); ++i)
        ASSERT_EQ(portable[i], fma[i]) << "output " << i;
}

TEST(InterpolatingResampler, LargeDownRatioNeverPopsFromZeroLag) {
    InterpolatingResampler r(48000.0f * 29.0f, 44100.0f);
    std::vector<double> in(10, 1.0), out(10, 0.0);
    double* inPtr[1] = {in.data()};
    double* outPtr[1] = {out.data()};
    // One output advances about 31.6 inputs here (1392000 / 44100). Neither the empty resampler
    // nor ten samples may release an output.
    EXPECT_EQ(r.PopBlock(outPtr, 10), 0);
    r.PushBlock(inPtr, 10);
    EXPECT_EQ(r.PopBlock(outPtr, 10), 0);
}

TEST(InterpolatingResampler, PushAndPopDoNotTouchTheHeap) {
    InterpolatingResampler r(44100.0f, 48000.0f);
    std::vector<double> in = Noise(512, 1), out(1024);
    double* inPtr[1] = {in.data()};
    double* outPtr[1] = {out.data()};
    // Declared last, the guard is destroyed first, so the vectors are allocated and freed outside
    // its scope.
    tonewell::test::AllocationGuard guard;
    for (int i = 0; i < 20; ++i) {
        r.PushBlock(inPtr, 512);
        r.PopBlock(outPtr, 1024);
        (void)r.InputSamplesNeededFor(1);
        r.RebaseClocks();
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
