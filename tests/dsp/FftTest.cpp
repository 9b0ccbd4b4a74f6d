/*
 * Compares the complex FFT and the real-input plan with transforms summed term by term in double
 * precision. Inputs come from seeded generators, so a failing length can be run again on the same
 * data. The parameterised suites repeat their checks over power-of-two lengths, with error bounds
 * that grow with log2 of the length. Both inverses are unscaled, so a round trip returns the input
 * times n. The split-range tests drive the stages by hand and demand results identical to those of
 * an undivided run.
 */
#include "engine/dsp/Fft.h"
#include "engine/dsp/RealFftPlan.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using C = std::complex<float>;
using CD = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

std::vector<C> RandomComplex(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<C> v(n);
    for (auto& x : v) {
        // Argument evaluation order is unspecified in C++, so compilers may differ on which draw
        // becomes the real part. The checks hold either way, because the reference is computed
        // from the same vector.
        x = C(dist(rng), dist(rng));
    }
    return v;
}

// X[k] = sum_n x[n] e^(sign 2 pi i kn / N), in double.
std::vector<CD> NaiveDft(const std::vector<C>& x, double sign) {
    const std::size_t n = x.size();
    std::vector<CD> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        CD sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            // Reducing k * t modulo n keeps the angle within one turn, where sin and cos lose no
            // accuracy to a large argument. For n = 8 and k = t = 7, 49 % 8 = 1, so the angle is
            // one eighth of a turn instead of 49 eighths.
            const double angle = sign * 2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += CD(x[t].real(), x[t].imag()) * CD(std::cos(angle), std::sin(angle));
        }
        out[k] = sum;
    }
    return out;
}

// Root of the summed squared error over the summed squared reference, so the result does not
// depend on signal scale. std::norm is already the squared magnitude. ref needs at least y.size()
// elements and some non-zero value: 0 / 0 gives NaN, which fails EXPECT_LT.
double RelativeError(const std::vector<C>& y, const std::vector<CD>& ref) {
    double err = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        err += std::norm(CD(y[i].real(), y[i].imag()) - ref[i]);
        norm += std::norm(ref[i]);
    }
    return std::sqrt(err / norm);
}

class FftSize : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(FftSize, ForwardMatchesNaiveDft) {
    const std::uint64_t n = GetParam();
    Fft fft(n);
    const auto x = RandomComplex(n, static_cast<std::uint32_t>(n));
    std::vector<C> y(n);
    {
        // Only the transform runs inside the guard's scope. The plan and buffers are built before
        // it, and the reference, which allocates vectors, is computed after it.
        test::AllocationGuard guard;
        fft.Transform(y.data(), x.data());
    }
    // The added 1.0 keeps the bound above zero at n = 1, where Log2Size() is 0; at n = 4096 the
    // bound is 13e-6.
    EXPECT_LT(RelativeError(y, NaiveDft(x, -1.0)), 1e-6 * (1.0 + static_cast<double>(fft.Log2Size())));
}

TEST_P(FftSize, InverseMatchesNaiveDftAndRoundTripRestoresInput) {
    const std::uint64_t n = GetParam();
    Fft fft(n);
    const auto x = RandomComplex(n, static_cast<std::uint32_t>(n + 1));
    std::vector<C> inv(n), back(n);
    fft.InverseTransform(inv.data(), x.data());
    EXPECT_LT(RelativeError(inv, NaiveDft(x, 1.0)), 1e-6 * (1.0 + static_cast<double>(fft.Log2Size())));
    std::vector<C> spectrum(n);
    fft.Transform(spectrum.data(), x.data());
    fft.InverseTransform(back.data(), spectrum.data());
    std::vector<CD> expected(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Neither direction divides by n, so the reference is scaled up instead: at n = 4 an input
        // of 0.5 comes back as 2.0.
        expected[i] = CD(x[i].real(), x[i].imag()) * static_cast<double>(n);
    }
    EXPECT_LT(RelativeError(back, expected), 1e-6 * (1.0 + static_cast<double>(fft.Log2Size())));
}

TEST_P(FftSize, InPlaceTransformEqualsOutOfPlace) {
    const std::uint64_t n = GetParam();
    Fft fft(n);
    auto x = RandomComplex(n, 3);
    std::vector<C> y(n);
    // The out-of-place call must come first, because the in-place call overwrites x with its own
    // spectrum.
    fft.Transform(y.data(), x.data());
    fft.Transform(x.data(), x.data());
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(x[i], y[i]) << i;
    }
}

TEST_P(FftSize, StagesRunInRangesEqualWholeStages) {
    // A stage cut into uneven ranges, run in reverse order, gives the same data.
    const std::uint64_t n = GetParam();
    if (n < 2) {
        GTEST_SKIP() << "no stage to split";
    }
    Fft fft(n);
    const auto x = RandomComplex(n, 5);
    std::vector<C> whole(n), split(n);
    for (std::size_t i = 0; i < n; ++i) {
        // RunStages is called directly, so the reordering of the input is done here. Both copies
        // start equal, which leaves the split as the only possible source of a difference.
        whole[i] = split[i] = x[fft.BitReverse(i)];
    }
    for (bool inverse : {false, true}) {
        auto a = whole, b = split;
        for (std::uint64_t s = 1; s <= fft.Log2Size(); ++s) {
            // A whole stage spans 0 to n / 2. Each stage works on the output of the one before, so
            // all ranges of stage s must be done before s + 1 starts.
            fft.RunStages(a.data(), s, 0, n / 2, inverse);
            // At n = 16 the cuts are 2 and 5, giving ranges of 3, 3 and 2 units. At n = 2 they are
            // 0 and 1, so the first and last calls receive empty ranges, which must change
            // nothing.
            const std::uint64_t cut1 = n / 8, cut2 = n / 4 + 1 < n / 2 ? n / 4 + 1 : n / 2;
            fft.RunStages(b.data(), s, cut2, n / 2, inverse);
            fft.RunStages(b.data(), s, cut1, cut2, inverse);
            fft.RunStages(b.data(), s, 0, cut1, inverse);
        }
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(a[i], b[i]) << "inverse " << inverse << " index " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSize,
                         ::testing::Values(1u, 2u, 4u, 8u, 16u, 64u, 128u, 256u, 512u, 1024u, 2048u, 4096u),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

TEST(Fft, SmallTransformsHaveKnownValues) {
    Fft one(1);
    EXPECT_EQ(one.Log2Size(), 0u);
    C in1[1] = {C(3.0f, -2.0f)}, out1[1];
    one.Transform(out1, in1);
    EXPECT_EQ(out1[0], in1[0]);

    Fft two(2);
    C in2[2] = {C(1.0f, 2.0f), C(5.0f, -1.0f)}, out2[2];
    two.Transform(out2, in2);
    // Sum and difference of the inputs: (1 + 5, 2 - 1) and (1 - 5, 2 + 1). Small integers are
    // exact in float, so equality is required.
    EXPECT_EQ(out2[0], C(6.0f, 1.0f));
    EXPECT_EQ(out2[1], C(-4.0f, 3.0f));

    Fft eight(8);
    // An impulse at index 0 has a flat spectrum of ones, while a constant puts its whole sum, 8,
    // in bin 0 and cancels elsewhere.
    std::vector<C> impulse(8), ones(8, C(1.0f, 0.0f)), out(8);
    impulse[0] = C(1.0f, 0.0f);
    eight.Transform(out.data(), impulse.data());
    for (const C& v : out) {
        EXPECT_NEAR(v.real(), 1.0f, 1e-6);
        EXPECT_NEAR(v.imag(), 0.0f, 1e-6);
    }
    eight.Transform(out.data(), ones.data());
    EXPECT_NEAR(out[0].real(), 8.0f, 1e-6);
    for (std::size_t k = 1; k < 8; ++k) {
        EXPECT_NEAR(std::abs(out[k]), 0.0f, 1e-6) << k;
    }
}

TEST(Fft, LargeSizesRoundTrip) {
    // A direct DFT needs n * n terms, about 4.3 billion at 65536, so these lengths are checked by
    // round trip alone. Errors that cancel between the two directions would not show here.
    for (std::uint64_t n : {16384u, 65536u}) {
        Fft fft(n);
        const auto x = RandomComplex(n, 9);
        std::vector<C> s(n), back(n);
        fft.Transform(s.data(), x.data());
        fft.InverseTransform(back.data(), s.data());
        double err = 0.0, norm = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            err += std::norm(back[i] / static_cast<float>(n) - x[i]);
            norm += std::norm(x[i]);
        }
        EXPECT_LT(std::sqrt(err / norm), 1e-5) << n;
    }
}

// Packed real spectrum of a 2B frame from a naive DFT: element 0 = (DC, Nyquist).
std::vector<CD> NaiveRealSpectrum(const std::vector<float>& frame) {
    const std::size_t n = frame.size();
    const std::size_t b = n / 2;
    std::vector<CD> packed(b);
    // The loop includes b because a real frame has b + 1 independent bins; the rest are
    // conjugates. Bins 0 and b are purely real and share element 0, so for n = 8 four complex
    // values hold bins 0 to 4.
    for (std::size_t k = 0; k <= b; ++k) {
        CD sum = 0.0;
        for (std::size_t t = 0; t < n; ++t) {
            const double angle = -2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            sum += static_cast<double>(frame[t]) * CD(std::cos(angle), std::sin(angle));
        }
        if (k == 0) {
            packed[0] = CD(sum.real(), 0.0);
        } else if (k == b) {
            // Bin b comes last, so the DC value stored at k = 0 is read back and kept.
            packed[0] = CD(packed[0].real(), sum.real());
        } else {
            packed[k] = sum;
        }
    }
    return packed;
}

class RealFftSize : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(RealFftSize, ForwardMatchesNaiveDftAndInverseRestoresFrame) {
    const std::uint64_t n = GetParam();
    const std::uint64_t b = n / 2;
    RealFftPlan plan(n);
    std::mt19937 rng(static_cast<std::uint32_t>(n));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> frame(n);
    for (auto& v : frame) v = dist(rng);
    std::vector<C> spectrum(b);
    {
        test::AllocationGuard guard;
        plan.Forward(spectrum.data(), frame.data(), frame.data() + b);
    }
    const double log2n = std::log2(static_cast<double>(n));
    EXPECT_LT(RelativeError(spectrum, NaiveRealSpectrum(frame)), 1e-6 * log2n);
    {
        test::AllocationGuard guard;
        plan.Inverse(spectrum.data());
    }
    // std::complex guarantees that an array of b values can be read as 2b floats, real part first.
    // The inverse leaves its n samples in the plan's own buffer in that layout, scaled by n.
    const float* result = reinterpret_cast<const float*>(plan.Work());
    double err = 0.0, norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double expected = static_cast<double>(frame[i]) * static_cast<double>(n);
        err += (result[i] - expected) * (result[i] - expected);
        norm += expected * expected;
    }
    EXPECT_LT(std::sqrt(err / norm), 1e-6 * log2n);
}

TEST_P(RealFftSize, InverseOfArbitrarySpectrumMatchesNaiveSynthesis) {
    // The merge step must invert any packed spectrum, not only ones the forward
    // step produced: x[t] = DC + (-1)^t Nyq + 2 Re sum_{k<B} X[k] e^(2 pi i kt/N).
    const std::uint64_t n = GetParam();
    const std::uint64_t b = n / 2;
    RealFftPlan plan(n);
    const auto spectrum = RandomComplex(b, static_cast<std::uint32_t>(n + 3));
    plan.Inverse(spectrum.data());
    const float* result = reinterpret_cast<const float*>(plan.Work());
    double err = 0.0, norm = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        // With n = 4, spectrum[0] = (3, 1) and spectrum[1] = 0, the expected samples are 4, 2, 4,
        // 2. The factor 2 below stands for the conjugate bins that are not stored.
        double x = spectrum[0].real() + ((t % 2 == 0) ? 1.0 : -1.0) * spectrum[0].imag();
        for (std::size_t k = 1; k < b; ++k) {
            const double angle = 2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
            x += 2.0 * (CD(spectrum[k].real(), spectrum[k].imag()) * CD(std::cos(angle), std::sin(angle))).real();
        }
        err += (result[t] - x) * (result[t] - x);
        norm += x * x;
    }
    EXPECT_LT(std::sqrt(err / norm), 1e-6 * std::log2(static_cast<double>(n)));
}

TEST_P(RealFftSize, StepsRunInRangesEqualWholeTransform) {
    const std::uint64_t n = GetParam();
    const std::uint64_t b = n / 2, q = n / 4;
    RealFftPlan whole(n), split(n);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> frame(n);
    for (auto& v : frame) v = dist(rng);
    std::vector<C> a(b), c(b);
    whole.Forward(a.data(), frame.data(), frame.data() + b);
    // For n = 16, q is 4 and the cut is 1. For n = 4 the cut is 0, so the second call of each pair
    // gets an empty range.
    const std::uint64_t cut = q / 3;
    split.LoadFirstStage(frame.data(), frame.data() + b, cut, q);
    split.LoadFirstStage(frame.data(), frame.data() + b, 0, cut);
    // LoadFirstStage has already done stage 1, hence the start at 2. PrepareInverse does no stage,
    // so the inverse loop below starts at 1.
    for (std::uint64_t s = 2; s <= split.ComplexPlan().Log2Size(); ++s) {
        split.ComplexPlan().RunStages(split.Work(), s, 0, q, false);
    }
    split.FinishForward(c.data(), cut, q);
    split.FinishForward(c.data(), 0, cut);
    for (std::size_t i = 0; i < b; ++i) {
        ASSERT_EQ(a[i], c[i]) << i;
    }
    whole.Inverse(a.data());
    // Both plans invert the same array a, so a mismatch can only come from the inverse steps.
    split.PrepareInverse(a.data(), cut, q);
    split.PrepareInverse(a.data(), 0, cut);
    for (std::uint64_t s = 1; s <= split.ComplexPlan().Log2Size(); ++s) {
        split.ComplexPlan().RunStages(split.Work(), s, 0, q, true);
    }
    for (std::size_t i = 0; i < b; ++i) {
        ASSERT_EQ(whole.Work()[i], split.Work()[i]) << i;
    }
}

// Four is the smallest length for which n / 4 leaves a non-empty range to run.
INSTANTIATE_TEST_SUITE_P(ConvolverLengths, RealFftSize,
                         ::testing::Values(4u, 8u, 16u, 256u, 512u, 1024u, 2048u, 4096u, 8192u),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
