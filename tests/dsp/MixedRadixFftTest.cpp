/*
 * Checks a complex FFT for sizes with mixed prime factors, working in place on separate real and
 * imaginary float arrays. One suite compares both directions with a direct sum in double
 * precision, a plain test runs forward then inverse, and another suite compares the AVX2/FMA
 * kernels with the portable ones. Neither direction scales its result, so a round trip returns the
 * input times the size. Fill supplies repeatable noise for all of them, and the error limits grow
 * with the size. The kernel choice is a process-wide switch that the wide suite sets and puts
 * back.
 */
#include "engine/dsp/MixedRadixFft.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/CpuFeatures.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// `n` is the transform size. `generic` is the expected answer of UsesGenericRadix: true for 49 =
// 7·7 or 132 = 11·12, false for 1920 = 128·3·5.
struct FftCase {
    const char* name;
    std::size_t n;
    bool generic; // a prime factor above 5
};

// Direct sum over all pairs, n² steps, with no scaling. A sign of -1 is the forward direction and
// +1 the inverse.
std::vector<std::complex<double>> NaiveDft(const std::vector<float>& re, const std::vector<float>& im, double sign) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t m = 0; m < n; ++m) {
            // Reducing k·m modulo n leaves the angle the same up to whole turns and keeps it below
            // one turn, so sine and cosine lose no precision for large products.
            const double a = sign * 2.0 * std::numbers::pi * static_cast<double>((k * m) % n) / static_cast<double>(n);
            sum += std::complex<double>(re[m], im[m]) * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = sum;
    }
    return out;
}

// Linear congruential noise in [-1, 1), the same for the same seed. Both vectors must have equal
// length, as only the size of `re` is looked at.
void Fill(std::vector<float>& re, std::vector<float>& im, std::uint32_t seed) {
    for (std::size_t i = 0; i < re.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The upper 24 bits convert to float exactly. Dividing by 2^23 gives 0 up to just below 2,
        // and subtracting 1 centres the range.
        re[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        seed = seed * 1664525u + 1013904223u;
        im[i] = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
    }
}

class MixedRadixFftAgainstDft : public ::testing::TestWithParam<FftCase> {};

TEST_P(MixedRadixFftAgainstDft, ForwardAndInverseMatchTheNaiveSums) {
    const FftCase c = GetParam();
    MixedRadixFft fft(c.n);
    // The product starts at 1, which is also the right answer for size 1 if there are no stages.
    std::size_t product = 1;
    for (const int r : fft.Radices()) product *= static_cast<std::size_t>(r);
    EXPECT_EQ(product, c.n);
    EXPECT_EQ(fft.UsesGenericRadix(), c.generic);

    std::vector<float> re(c.n), im(c.n);
    Fill(re, im, static_cast<std::uint32_t>(c.n));
    for (const double sign : {-1.0, 1.0}) {
        // The transforms overwrite their arrays, so each direction gets a fresh copy, made before
        // the guard begins.
        std::vector<float> r = re, i = im;
        {
            test::AllocationGuard guard;
            if (sign < 0) fft.Forward(r.data(), i.data());
            else fft.Inverse(r.data(), i.data());
        }
        const auto expected = NaiveDft(re, im, sign);
        // Float rounding grows with log n; the values themselves grow with √n.
        const double tolerance = 2e-6 * std::sqrt(static_cast<double>(c.n)) * std::log2(2.0 * c.n) + 1e-6;
        double worst = 0.0;
        for (std::size_t k = 0; k < c.n; ++k)
            worst = std::max(worst, std::abs(std::complex<double>(r[k], i[k]) - expected[k]));
        EXPECT_LT(worst, tolerance) << (sign < 0 ? "forward" : "inverse");
    }
}

// The sizes cover a single stage, repeated radices, and the generic radix alone and combined with
// small ones.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MixedRadixFftAgainstDft,
    ::testing::Values(FftCase{"One", 1, false}, FftCase{"Two", 2, false}, FftCase{"Three", 3, false},
                      FftCase{"Five", 5, false}, FftCase{"Eight", 8, false}, FftCase{"Fifteen", 15, false},
                      FftCase{"Seven", 7, true}, FftCase{"FortyNine", 49, true}, FftCase{"SevenBy64", 448, true},
                      FftCase{"ElevenBy12", 132, true}, FftCase{"Engine768", 768, false},
                      FftCase{"Engine1280", 1280, false}, FftCase{"Engine1536", 1536, false},
                      FftCase{"Engine2048", 2048, false}, FftCase{"Engine3072", 3072, false},
                      FftCase{"Block3840", 3840, false}, FftCase{"Half3840", 1920, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MixedRadixFft, InverseOfForwardIsSizeTimesTheInput) {
    for (const std::size_t n : {60u, 1920u, 3840u, 7u * 96u}) {
        MixedRadixFft fft(n);
        std::vector<float> re(n), im(n);
        Fill(re, im, 99u);
        std::vector<float> r = re, i = im;
        fft.Forward(r.data(), i.data());
        fft.Inverse(r.data(), i.data());
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k)
            worst = std::max({worst, std::fabs(static_cast<double>(r[k]) / n - re[k]), std::fabs(static_cast<double>(i[k]) / n - im[k])});
        EXPECT_LT(worst, 1e-5) << n;
    }
}

// The AVX2/FMA stage kernels against the portable ones on one input. Sizes pick each road:
// strides below eight (lanes across positions, the interleaving store after a first radix
// 4), long strides that are not multiples of eight (scalar tails), the generic radix on
// long strides and on short ones (which stays portable), and fewer positions than lanes.
// The wide form fuses its twiddle products, so the two agree to float rounding, not bits.
struct WideCase {
    const char* name;
    std::size_t n;
};
class MixedRadixFftWideKernels : public ::testing::TestWithParam<WideCase> {};

TEST_P(MixedRadixFftWideKernels, MatchThePortableKernelsWithinRounding) {
    // GTEST_SKIP leaves the test body at once. Without the wide instructions both runs would be
    // portable and the comparison would mean nothing.
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA";
    const std::size_t n = GetParam().n;
    MixedRadixFft fft(n);
    std::vector<float> re(n), im(n);
    Fill(re, im, static_cast<std::uint32_t>(3 * n + 1));
    // Runs one transform on a copy of the same input. The switch is put back to false before
    // returning, because it would otherwise stay in force for later tests in the process.
    const auto run = [&](bool portable, bool inverse) {
        platform::ForceScalarKernels(portable);
        std::vector<float> r = re, i = im;
        if (inverse) fft.Inverse(r.data(), i.data());
        else fft.Forward(r.data(), i.data());
        platform::ForceScalarKernels(false);
        return std::make_pair(r, i);
    };
    for (const bool inverse : {false, true}) {
        const auto [pr, pi] = run(true, inverse);
        const auto [wr, wi] = run(false, inverse);
        double worst = 0.0, bits = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            worst = std::max({worst, std::fabs(double(pr[k]) - wr[k]), std::fabs(double(pi[k]) - wi[k])});
            // Counts the values that differ at all, up to two per index.
            bits += (pr[k] != wr[k]) + (pi[k] != wi[k]);
        }
        // Values grow as √n; each stage adds at most a few float roundings.
        EXPECT_LT(worst, 1.5e-7 * std::sqrt(double(n)) * std::log2(2.0 * n)) << (inverse ? "inverse" : "forward");
        // Identical results would mean that the same kernels ran twice. Sizes 6 and 7 are left out
        // because they are too short for eight lanes.
        if (n > 8) {
            EXPECT_GT(bits, 0.0) << "the wide kernels did not run";
        }
    }
}

// The factors explain the choice: 60 = 4·3·5, 105 = 3·5·7, 528 = 16·3·11, 52 = 4·13 and 90 =
// 2·9·5.
INSTANTIATE_TEST_SUITE_P(Sizes, MixedRadixFftWideKernels,
                         ::testing::Values(WideCase{"Engine1920", 1920}, WideCase{"Engine3840", 3840},
                                           WideCase{"Engine768", 768}, WideCase{"Engine1280", 1280},
                                           WideCase{"Odd105", 105}, WideCase{"Tails60", 60},
                                           WideCase{"GenericLong528", 528}, WideCase{"GenericShort52", 52},
                                           WideCase{"TwosOnly2048", 2048}, WideCase{"Tiny6", 6},
                                           WideCase{"Seven7", 7}, WideCase{"Radix2First90", 90}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
