/*
 * Checks the linear resampling of a complex spectrum, which stretches or squeezes the bins by a
 * factor q while the array length stays N. Random bins from one helper serve the exact cases at
 * factors 1, 0.5 and 2, and a straight-line spectrum gives closed-form values for uneven factors.
 * Outputs are filled beforehand with values the input cannot hold, so a bin that was not written
 * shows up. The last test compares in-place calls with calls that use separate arrays.
 */
#include "engine/dsp/SpectralResampler.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <complex>
#include <random>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using CD = std::complex<double>;

// Equal n and seed give equal bins, with both parts between -1 and 1; the filler 9.0 used below
// therefore cannot pass for data.
std::vector<CD> Bins(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<CD> v(n);
    for (auto& x : v) x = CD(dist(rng), dist(rng));
    return v;
}

TEST(SpectralResampler, UnitFactorCopiesInput) {
    const auto x = Bins(16, 1);
    std::vector<CD> y(16, CD(9.0, 9.0));
    stftpitchshift::ResampleSpectrumLinear(1.0, x, y);
    EXPECT_EQ(y, x);
    auto inPlace = x;
    stftpitchshift::ResampleSpectrumLinear(1.0, inPlace, inPlace);
    EXPECT_EQ(inPlace, x);
}

TEST(SpectralResampler, HalfFactorTakesEveryOtherBinAndZeroesTheTop) {
    const auto x = Bins(8, 2);
    std::vector<CD> y(8, CD(9.0, 9.0));
    // Eight bins at 0.5 fill trunc(8 * 0.5) = 4 outputs with a source step of 8 / 4 = 2. The
    // positions 0, 2, 4 and 6 are whole, hence the exact comparison.
    stftpitchshift::ResampleSpectrumLinear(0.5, x, y);
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(y[j], x[2 * j]) << j;
    }
    for (std::size_t j = 4; j < 8; ++j) {
        EXPECT_EQ(y[j], CD(0.0, 0.0)) << j;
    }
}

TEST(SpectralResampler, DoubleFactorInterpolatesHalfwayPositions) {
    const auto x = Bins(8, 3);
    std::vector<CD> y(8, CD(9.0, 9.0));
    stftpitchshift::ResampleSpectrumLinear(2.0, x, y);
    for (std::size_t i = 0; i < 8; ++i) {
        // The source step is 8 / 16 = 0.5, so output 7 reads position 3.5, the mean of bins 3 and
        // 4.
        const CD expected = (i % 2 == 0) ? x[i / 2] : 0.5 * (x[i / 2] + x[i / 2 + 1]);
        EXPECT_NEAR(std::abs(y[i] - expected), 0.0, 1e-15) << i;
    }
    EXPECT_NEAR(std::abs(y[3] - 0.5 * (x[1] + x[2])), 0.0, 1e-15);
}

TEST(SpectralResampler, LinearSpectrumStaysOnTheLine) {
    // Linear interpolation of a spectrum that is linear in the bin index gives the
    // line's value at the source position j * N / trunc(N q).
    const std::size_t n = 64;
    std::vector<CD> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = CD(0.5 + 0.25 * static_cast<double>(k), -1.0 + 0.125 * static_cast<double>(k));
    for (double q : {0.3, 0.5, 0.77, 1.25, 1.9, 3.0}) {
        std::vector<CD> y(n, CD(-7.0, -7.0));
        {
            // The inner scope ends the guard before the checks, leaving only the resampling call
            // under it.
            tonewell::test::AllocationGuard guard;
            stftpitchshift::ResampleSpectrumLinear(q, x, y);
        }
        // Truncation shifts the step: 64 * 0.3 = 19.2 becomes 19, and 64 / 19 is about 3.368 where
        // 1 / 0.3 would give 3.333.
        const auto m = static_cast<std::size_t>(static_cast<double>(n) * q);
        const double s = static_cast<double>(n) / static_cast<double>(m);
        for (std::size_t j = 0; j < n; ++j) {
            const double c = static_cast<double>(j) * s;
            if (q < 1.0 && j >= m) {
                EXPECT_EQ(y[j], CD(0.0, 0.0)) << q << " bin " << j;
            } else if (static_cast<std::size_t>(c) < n - 1) {
                EXPECT_NEAR(y[j].real(), 0.5 + 0.25 * c, 1e-12) << q << " bin " << j;
                EXPECT_NEAR(y[j].imag(), -1.0 + 0.125 * c, 1e-12) << q << " bin " << j;
            } else {
                EXPECT_EQ(y[j], CD(-7.0, -7.0)) << q << " bin " << j; // left as it was
            }
        }
    }
}

TEST(SpectralResampler, InPlaceEqualsOutOfPlace) {
    // Both sides of 1 matter in place. At 2.0, bin 2 comes from bin 1, which an upward walk has
    // already overwritten; at 0.25, bin 1 comes from bin 4, which a downward walk has already
    // overwritten.
    for (double q : {0.25, 0.6, 0.999, 1.001, 1.5, 2.0, 4.0}) {
        for (std::size_t n : {8u, 33u, 512u}) {
            const auto x = Bins(n, 7);
            auto outOfPlace = x; // same prior content as the in-place array
            stftpitchshift::ResampleSpectrumLinear(q, x, outOfPlace);
            auto inPlace = x;
            stftpitchshift::ResampleSpectrumLinear(q, inPlace, inPlace);
            EXPECT_EQ(inPlace, outOfPlace) << q << " " << n;
        }
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
