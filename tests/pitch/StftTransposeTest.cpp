/*
 * Checks the STFT pitch shifter from the bottom up: the real FFT against a direct DFT, the vector
 * kernels against the portable ones, the frame shifter against a plainly written phase vocoder,
 * then the channel and the two effects. The lower layers are compared bin by bin or sample by
 * sample; the effects are judged by measured pitch, level, lag and leakage. Make sets the
 * parameters before Prepare, and RunEffect feeds blocks under the allocation guard. The
 * scalar-kernel switch is a global setting, so a test that forces it puts it back.
 */
#include "effects/fx/pitch/StftTransposeEffect.h"

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/StftPitchShiftCore.h"
#include "effects/fx/pitch/StftPitchShiftKernels.h"
#include "effects/fx/pitch/StftTransposeChannel.h"
#include "engine/dsp/SpectralResampler.h"
#include "platform/CpuFeatures.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
// Make prepares its effects for this block size, so the tests that call Process themselves pass
// this many samples or fewer to an effect made there.
constexpr int kBlock = 256;

// ---- real FFT ---------------------------------------------------------------------------

// Both butterfly kernels (the vector one where the processor has it) against the DFT.
class RealFftAgainstDft : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {
protected:
    // Runs even when an ASSERT has left the test body early, so a forced scalar setting does not
    // carry over into the tests that follow.
    void TearDown() override { platform::ForceScalarKernels(false); }
};
TEST_P(RealFftAgainstDft, ForwardIsTwoOverNTimesTheDftAndInverseUndoesIt) {
    const std::size_t n = std::get<0>(GetParam());
    platform::ForceScalarKernels(std::get<1>(GetParam()));
    stftpitchshift::RFFT fft;
    std::vector<double> x(n);
    // Two unrelated components, one of them a chirp, and an offset spread energy over many bins
    // including bin 0, so that a wrong twiddle factor or a swapped bin shows up.
    for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(0.37 * i) + 0.25 * std::cos(1.91 * i * i / n) + 0.1;
    std::vector<std::complex<double>> spectrum(n / 2 + 1);
    fft.Forward(std::span<const double>(x), std::span<std::complex<double>>(spectrum));
    for (std::size_t k = 0; k <= n / 2; ++k) {
        std::complex<double> sum = 0.0;
        for (std::size_t m = 0; m < n; ++m) sum += x[m] * std::polar(1.0, -2.0 * std::numbers::pi * double(k * m) / double(n));
        // With the 2/n scale a cosine of amplitude A centred on an inner bin reads A. Bin 0 has no
        // mirror image and reads twice the mean, so the 0.1 offset alone contributes 0.2 there.
        sum *= 2.0 / static_cast<double>(n);
        ASSERT_NEAR(spectrum[k].real(), sum.real(), 1e-9) << k;
        ASSERT_NEAR(spectrum[k].imag(), sum.imag(), 1e-9) << k;
    }
    std::vector<double> back(n);
    fft.Inverse(std::span<const std::complex<double>>(spectrum), std::span<double>(back));
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(back[i], x[i], 1e-9) << i;
    // The single-precision overloads get a lighter check: one bin against the double result and
    // the full round trip, with the tolerance widened to 1e-4 for float rounding.
    std::vector<float> xf(x.begin(), x.end()), backf(n);
    std::vector<std::complex<float>> sf(n / 2 + 1);
    fft.Forward(std::span<const float>(xf), std::span<std::complex<float>>(sf));
    EXPECT_NEAR(sf[1].real(), spectrum[1].real(), 1e-4);
    fft.Inverse(std::span<const std::complex<float>>(sf), std::span<float>(backf));
    for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(backf[i], xf[i], 1e-4) << i;
}
// Combine crosses the six sizes with both kernel settings, giving names such as N512Scalar and
// N512Dispatched. Size 2 is the smallest transform tried, with just the two bins 0 and 1.
INSTANTIATE_TEST_SUITE_P(Sizes, RealFftAgainstDft,
                         ::testing::Combine(::testing::Values(2u, 8u, 16u, 512u, 1024u, 2048u), ::testing::Bool()),
                         [](const auto& info) {
                             return "N" + std::to_string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "Scalar" : "Dispatched");
                         });

TEST(RealFft, ACosineOnABinHasItsAmplitudeAndPlansAreKeptPerSize) {
    stftpitchshift::RFFT fft;
    std::vector<double> x(1024);
    // Exactly 37 cycles fit into 1024 samples, so no energy leaks: bin 37 holds the whole
    // amplitude 0.7 and its neighbour 36 reads zero up to rounding.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.7 * std::cos(2.0 * std::numbers::pi * 37.0 * i / 1024.0);
    std::vector<std::complex<double>> s(513);
    fft.Forward(std::span<const double>(x), std::span<std::complex<double>>(s));
    EXPECT_NEAR(std::abs(s[37]), 0.7, 1e-9);
    EXPECT_NEAR(std::abs(s[36]), 0.0, 1e-9);
    // The count is taken after the first transform has built what it needs, so growth after the
    // second one could only come from planning the same size again.
    const std::size_t plans = fft.PlanCount();
    fft.Forward(std::span<const double>(x), std::span<std::complex<double>>(s));
    EXPECT_EQ(fft.PlanCount(), plans) << "a second transform of one size reuses its plan";
}

TEST(RealFft, SizesThatAreNotPowersOfTwoAreRefusedWithTheMessage) {
    for (const std::size_t n : {0u, 768u, 1000u}) {
        // The exception is caught by hand because its text is compared too, including the size
        // that was refused; FAIL covers the path where nothing is thrown. Size 0 must be refused
        // along with 768 and 1000.
        try {
            stftpitchshift::CRFFT<double> plan(n);
            FAIL() << n;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "The specified frame size " + std::to_string(n) +
                                                 " is not a power of 2! Please specify values like 1024, 2048, 4096 etc.");
        }
    }
    stftpitchshift::RFFT fft;
    std::vector<double> frame(1000);
    std::vector<std::complex<double>> s(501);
    EXPECT_THROW(fft.Forward(std::span<const double>(frame), std::span<std::complex<double>>(s)), std::runtime_error);
    frame.resize(1024);
    s.resize(513);
    // The same object must still work after a refused size: a failed plan may not leave anything
    // behind that spoils the next valid transform.
    EXPECT_NO_THROW(fft.Forward(std::span<const double>(frame), std::span<std::complex<double>>(s)));
}

// ---- per-bin kernels ------------------------------------------------------------------------

// The vector forms of the shifter's per-bin loops against the portable ones (std::atan2,
// std::sin, std::cos, std::log10, std::exp), on bins of every quadrant, magnitudes
// from subnormal to large, exact zeros and signed zeros, and lengths with a tail.
TEST(StftKernels, VectorFormsAgreeWithThePortableOnesWithinRounding) {
    // The vector functions are called directly below, past the run-time dispatch, so on a
    // processor without these instructions the test would crash instead of failing.
    if (!platform::CpuHasAvx2Fma()) GTEST_SKIP() << "no AVX2/FMA on this processor";
    // 1027 is 4 * 256 + 3, so after the four-double vectors there are three bins left for the tail
    // code.
    const std::size_t n = 1027;
    std::vector<double> bins(2 * n), phases(n), magnitudes(n), frequencies(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = 0.731 * static_cast<double>(i * i % 97) - 3.0;
        // The fractional part runs through [0, 1), so the exponent covers −310 up to just under
        // 20. The lowest values lie under the smallest normal double, about 2.2e-308.
        const double magnitude = std::pow(10.0, -310.0 + 330.0 * std::fmod(0.618 * static_cast<double>(i), 1.0));
        bins[2 * i] = magnitude * std::cos(angle);
        bins[2 * i + 1] = magnitude * std::sin(angle);
        phases[i] = 0.01 * static_cast<double>(i % 29) - 0.1;
        magnitudes[i] = i % 11 == 0 ? 0.0 : magnitude;
        // Dividing the logarithm by ten keeps these exponents between −30 and about 2, so the
        // powers of ten taken from them neither overflow nor reach the subnormal range.
        frequencies[2 * i] = std::log10(magnitude + 1e-300) * 0.1;
    }
    bins[0] = 0.0, bins[1] = 0.0;    // atan2(0, 0) = 0
    bins[2] = -0.0, bins[3] = 0.0;   // atan2(0, −0) = π
    bins[4] = -1.0, bins[5] = -0.0;  // atan2(−0, −1) = −π
    bins[6] = 0.0, bins[7] = -2.0;   // −π/2
    // Not-a-number, negative and infinite magnitudes are for the logarithm kernel, where each has
    // to end at the floor value; the decode check further down replaces them first.
    magnitudes[5] = std::nan(""), magnitudes[6] = -1.0, magnitudes[7] = INFINITY;
    // The limits cover the whole spectrum, a part of it, and a stretch shorter than one vector of
    // four. Fresh copies are made for each, because the analysis overwrites both the bins and the
    // stored phases.
    for (const std::size_t limit : {n, std::size_t{600}, std::size_t{3}}) {
        std::vector<double> a = bins, b = bins, pa = phases, pb = phases;
        const double ea = stftpitchshift::detail::AnalyseBinsPortable(a.data(), pa.data(), n, limit, 0.196, 46.875);
        const double eb = stftpitchshift::detail::AnalyseBinsAvx2(b.data(), pb.data(), n, limit, 0.196, 46.875);
        EXPECT_NEAR(eb, ea, 1e-13 * ea);
        for (std::size_t i = 0; i < n; ++i) {
            // The bound mixes an absolute and a relative part. 4e-16 is about two double epsilons,
            // which allows a last-place difference between the two arctangents but no real loss of
            // accuracy.
            ASSERT_NEAR(pb[i], pa[i], 4e-16 * (1.0 + std::fabs(pa[i]))) << i;
            ASSERT_NEAR(b[2 * i], a[2 * i], 4e-16 * a[2 * i]) << i;
            ASSERT_NEAR(b[2 * i + 1], a[2 * i + 1], 1e-12 * (1.0 + std::fabs(a[2 * i + 1]))) << i;
        }
        // The hand-set bins 0 to 3 have exact arctangents that depend on the signs of their zeros.
        // They are checked against the constants themselves, so that two kernels sharing one
        // mistake would still fail.
        if (limit == n) {
            EXPECT_EQ(pb[0], 0.0);
            EXPECT_DOUBLE_EQ(pb[1], std::numbers::pi);
            EXPECT_DOUBLE_EQ(pb[2], -std::numbers::pi);
            EXPECT_DOUBLE_EQ(pb[3], -std::numbers::pi / 2.0);
        }
    }
    {
        std::vector<double> a(2 * n), b, acc(n), accA, accB;
        for (std::size_t i = 0; i < n; ++i) {
            // A NaN never compares as near to anything and a negative magnitude would make the
            // tolerance negative, so non-finite entries become 1 and the rest lose their sign.
            a[2 * i] = std::isfinite(magnitudes[i]) ? std::fabs(magnitudes[i]) : 1.0;
            // The second value of each pair runs from −1000 to 2078, so the phase steps have both
            // signs and the wrap into [0, 2π) is tested from below as well as from above.
            a[2 * i + 1] = 3.0 * static_cast<double>(i) - 1000.0;
            acc[i] = 6.28318 * std::fmod(0.377 * static_cast<double>(i), 1.0);
        }
        // Decoding replaces the magnitudes in place, so the originals are kept for the comparison
        // with m * cos and m * sin.
        const std::vector<double> in = a;
        b = a, accA = acc, accB = acc;
        stftpitchshift::detail::DecodeBinsPortable(a.data(), accA.data(), n, 0.0133);
        stftpitchshift::detail::DecodeBinsAvx2(b.data(), accB.data(), n, 0.0133);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(accB[i], accA[i], 1e-14) << i; // phases up to 40 rad before the wrap
            ASSERT_GE(accB[i], 0.0);
            ASSERT_LT(accB[i], 2.0 * std::numbers::pi);
            // The accumulators may differ in their last place (a fused multiply-add):
            // the sine and cosine are compared at the vector form's own phase.
            const double m = in[2 * i];
            ASSERT_NEAR(b[2 * i], m * std::cos(accB[i]), 3e-16 * m) << i;
            ASSERT_NEAR(b[2 * i + 1], m * std::sin(accB[i]), 3e-16 * m) << i;
        }
    }
    {
        std::vector<double> a(2 * n), b(2 * n);
        stftpitchshift::detail::Log10BinsPortable(magnitudes.data(), a.data(), n);
        stftpitchshift::detail::Log10BinsAvx2(magnitudes.data(), b.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            ASSERT_NEAR(b[2 * i], a[2 * i], 1e-15 * (1.0 + std::fabs(a[2 * i]))) << i << " " << magnitudes[i];
            ASSERT_EQ(b[2 * i + 1], 0.0);
        }
        // The output is laid out in pairs with a zero second half, so magnitude i lands at b[2 *
        // i]: entries 5, 6 and 7 are read at 10, 12 and 14. Zero and the invalid inputs share the
        // floor of −12.
        EXPECT_EQ(b[0], -12.0) << "a zero magnitude";
        EXPECT_EQ(b[10], -12.0) << "NaN";
        EXPECT_EQ(b[12], -12.0) << "negative";
        EXPECT_EQ(b[14], -12.0) << "infinite";
        std::vector<double> va(n), vb(n);
        stftpitchshift::detail::Exp10BinsPortable(frequencies.data(), va.data(), n);
        stftpitchshift::detail::Exp10BinsAvx2(frequencies.data(), vb.data(), n);
        for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(vb[i], va[i], 4e-16 * va[i]) << i;
    }
}

// The played part's two energies and the overlap-add with a gain, both forms, against the
// sums written out.
TEST(StftKernels, PlayedEnergiesAndTheGainedOverlapAddAgreeWithPlainSums) {
    // 515 is 4 * 128 + 3, which again leaves a tail of three after the full vectors.
    const std::size_t n = 515;
    std::vector<double> input(n), product(n), frame(n), window(n), base(n);
    for (std::size_t k = 0; k < n; ++k) {
        input[k] = std::sin(0.11 * k) + 0.2;
        product[k] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
        frame[k] = std::cos(0.037 * k * k / n) - 0.3;
        window[k] = std::sqrt(product[k]);
        base[k] = 0.01 * static_cast<double>(k % 13);
    }
    double analysed = 0.0, shifted = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // The two energies use different weights: the input is taken under the product of both
        // windows, the shifted frame under the synthesis window alone, since its content already
        // went through the analysis window.
        analysed += (input[k] * product[k]) * (input[k] * product[k]);
        shifted += (frame[k] * window[k]) * (frame[k] * window[k]);
    }
    for (const bool scalar : {true, false}) {
        // Without the vector instructions the second pass would just repeat the scalar one, so it
        // is left out.
        if (!scalar && !platform::CpuHasAvx2Fma()) continue;
        platform::ForceScalarKernels(scalar);
        double a = 0.0, s = 0.0;
        stftpitchshift::detail::PlayedEnergies(input.data(), product.data(), frame.data(), window.data(), n, a, s);
        EXPECT_NEAR(a, analysed, 1e-12 * analysed) << scalar;
        EXPECT_NEAR(s, shifted, 1e-12 * shifted) << scalar;
        std::vector<double> one = base, gained = base;
        stftpitchshift::detail::OverlapAdd(window.data(), frame.data(), one.data(), n);
        stftpitchshift::detail::OverlapAdd(window.data(), frame.data(), gained.data(), n, 2.5);
        for (std::size_t k = 0; k < n; ++k) {
            // Exact equality with std::fma means that both forms must round once, after the
            // multiply and add together. The form with a gain has one more product and is allowed
            // a small error.
            ASSERT_EQ(one[k], std::fma(window[k], frame[k], base[k])) << k;
            ASSERT_NEAR(gained[k], base[k] + 2.5 * window[k] * frame[k], 1e-15) << k;
        }
    }
    platform::ForceScalarKernels(false);
}

// ---- STFT and frame shifter ---------------------------------------------------------------

TEST(Stft, RefusesASynthesisWindowLongerThanTheAnalysisWindow) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    try {
        stftpitchshift::STFT stft(fft, 256, 512, 64);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Analysis window (256) must be greater or equal to synthesis window (512)!");
    }
}

TEST(FrameTimer, ReportsMeanSampleDeviationAndCountWithThreeDecimals) {
    // The values 1, 3 and 2 have mean 2 and squared differences adding up to 2; divided by n − 1 =
    // 2 that gives a deviation of 1.000. A fourth value of 2 leaves the sum at 2 and makes it the
    // root of 2/3. With no values or one value the report must read 0.000 and not divide by zero.
    // The \xB1 is a single Latin-1 byte for the plus-minus sign.
    stftpitchshift::FrameTimer timer;
    EXPECT_EQ(timer.Report(), "0.000 \xB1 0.000 ms n=0");
    timer.Add(1.0);
    EXPECT_EQ(timer.Report(), "1.000 \xB1 0.000 ms n=1");
    timer.Add(3.0);
    timer.Add(2.0);
    EXPECT_EQ(timer.Report(), "2.000 \xB1 1.000 ms n=3");
    timer.Add(2.0);
    EXPECT_DOUBLE_EQ(timer.DeviationMs(), std::sqrt(2.0 / 3.0));
}

TEST(StftTransposeChannel, TimesEveryFrameWhenAskedWithoutAllocating) {
    detail::StftTransposeChannel channel;
    channel.Prepare(kRate, kBlock, -5, {1, 0.0, 1.0, true});
    const Signal x = Sine(220.0, 8192, kRate, 0.4f);
    Signal y(x.size());
    // The untimed lead-in is two whole 512-sample blocks, so the timed part starts on a block
    // boundary and its frame count comes out even.
    channel.Process(x.data(), y.data(), 1024);
    EXPECT_EQ(channel.TimingReport(), "0.000 \xB1 0.000 ms n=0") << "off unless asked";
    channel.SetTimed(true);
    for (std::size_t k = 1024; k < x.size(); k += kBlock) {
        AllocationGuard guard;
        channel.Process(x.data() + k, y.data() + k, kBlock);
    }
    // 7168 samples: fourteen 512-sample blocks of eight 2048-sample frames 64 apart.
    const std::string report = channel.TimingReport();
    // The durations vary from run to run, so they are matched just by shape, with three decimals;
    // the frame count is exact.
    EXPECT_TRUE(std::regex_match(report, std::regex("[0-9]+\\.[0-9]{3} \xB1 [0-9]+\\.[0-9]{3} ms n=112"))) << report;
    EXPECT_NE(report.rfind("0.000 \xB1", 0), 0u) << "a 2048-point frame takes measurable time";
}

TEST(Stft, FramesOnlyRunWhenTheBufferHoldsMoreThanOneFrame) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    stftpitchshift::STFT stft(fft, 512, 128, 32);
    int frames = 0;
    // The callback captures nothing, so it converts to a plain function pointer; its state, the
    // frame counter, travels through the void pointer.
    const auto count = [](void* c, std::span<std::complex<double>>) { ++*static_cast<int*>(c); };
    std::vector<double> x(512, 0.1), y(512, 0.0);
    // A frame runs while its offset plus the frame length is below the buffer length. With 512
    // samples, 0 + 512 is not below 512 and nothing runs; with 513 the frame at 0 runs and the
    // next, at 32, no longer fits.
    stft.Process(std::span<const double>(x), std::span<double>(y), count, &frames);
    EXPECT_EQ(frames, 0);
    x.resize(513, 0.1);
    y.resize(513, 0.0);
    stft.Process(std::span<const double>(x), std::span<double>(y), count, &frames);
    EXPECT_EQ(frames, 1);
}

TEST(Stft, OverlappingWindowProductsAddUpToOneAndTheSynthesisWindowFadesInAndOut) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    for (const auto& layout : {detail::StftTransposeLayout(1, 0), detail::StftTransposeLayout(5, 0),
                               detail::StftTransposeLayout(1, 1), detail::StftTransposeLayout(5, 1)}) {
        const std::size_t step = layout.stftHop;
        EXPECT_EQ(layout.hop, step * layout.blockMultiple);
        stftpitchshift::STFT stft(fft, layout.frame, layout.hop, step);
        const auto& a = stft.AnalysisWindow();
        const auto& s = stft.SynthesisWindow();
        // The span a block's frames may still add to once the block after it is in.
        EXPECT_EQ(stft.SynthesisStart(), 2 * layout.hop);
        double worst = 0.0;
        // Each position t within a step meets one window sample from every frame that overlaps it,
        // at t, t + step and so on. When these products of analysis and synthesis window add up to
        // 1, frames that were left unchanged rebuild the input at its own level.
        for (std::size_t t = 0; t < step; ++t) {
            double sum = 0.0;
            for (std::size_t k = t; k < layout.frame; k += step) sum += a[k] * s[k];
            worst = std::max(worst, std::fabs(sum - 1.0));
        }
        EXPECT_LT(worst, 1e-12) << layout.frame << "/" << step;
        EXPECT_EQ(s[2 * layout.hop - 1], 0.0) << "nothing before the synthesis span";
        // A changed spectrum fades in and out of each frame: no step at either end.
        double largest = 0.0;
        for (double v : s) largest = std::max(largest, v);
        // The ends are compared with the window's largest value, because the layouts scale their
        // synthesis windows differently according to how many frames overlap.
        EXPECT_LT(s[2 * layout.hop], 1e-3 * largest);
        EXPECT_LT(s[layout.frame - 1], 0.02 * largest);
    }
}

TEST(Stft, SilentFramesAreNotTransformedAndAddNothing) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    stftpitchshift::STFT stft(fft, 512, 128, 32);
    std::vector<double> x(640, 0.0), y(640, 0.0);
    int calls = 0;
    const auto count = [](void* c, std::span<std::complex<double>> s) {
        ++*static_cast<int*>(c);
        for (const auto& v : s) EXPECT_EQ(std::abs(v), 0.0);
    };
    stft.Process(std::span<const double>(x), std::span<double>(y), count, &calls);
    // Frames start at 0, 32, 64 and 96; one at 128 would need more than the 640 samples. The
    // shifter must see silent frames too, since its phases depend on each frame in turn.
    EXPECT_EQ(calls, 4) << "(640 - 512) / 32 frames, each still handed to the shifter";
    EXPECT_EQ(stft.SilentInputFrames(), 4u);
    EXPECT_EQ(stft.SilentOutputFrames(), 4u);
    for (double v : y) ASSERT_EQ(v, 0.0);
    x[600] = 0.5; // reaches the last frame only
    const auto pass = [](void*, std::span<std::complex<double>>) {};
    stft.Process(std::span<const double>(x), std::span<double>(y), pass, nullptr);
    // The counter runs on from the first call: four silent frames there and three here. The frame
    // at 96 reaches up to sample 607 and holds the impulse at 600, while the one at 64 stops at
    // 575.
    EXPECT_EQ(stft.SilentInputFrames(), 7u);
    double energy = 0.0;
    for (double v : y) energy += v * v;
    EXPECT_GT(energy, 0.0);
}

// An octave down through the shifter: each bin's phase is its own, so a held tone's frame
// may gather its energy outside the played last half, and which tones do depends on where
// their bins fall. Over a set of tones some come out 3 dB or more low unless the played
// part keeps the energy it had; kept, every tone is within a dB of its input.
TEST(Stft, KeepingThePlayedPartsEnergyHoldsEveryToneOfAnOctaveDownAtItsLevel) {
    constexpr std::size_t kN = 1024, kS = 256, kH = 64;
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    fft->Prepare(kN);
    // Measures the output level of one tone relative to its input, where 1 means unchanged. The
    // STFT and the shifter are built afresh for each call, so no phase history passes between
    // tones; just the FFT and its plans are shared.
    const auto level = [&](double hz, bool kept) {
        stftpitchshift::STFT stft(fft, kN, kS, kH);
        stft.SetPlayedEnergyKept(kept);
        stftpitchshift::FrameShifter core(fft, kN, kH, kRate);
        core.SetFactor(0.5);
        core.SetNormalize(true);
        std::vector<double> x(20480, 0.0), y(x.size(), 0.0);
        // The tone starts at 4096 out of silence and is measured over the 10240 samples from 8192,
        // clear of the onset and of the end of the buffer, where overlapping frames are missing.
        for (std::size_t i = 4096; i < x.size(); ++i) x[i] = 0.4 * std::sin(2.0 * std::numbers::pi * hz * i / kRate);
        stft.Process(std::span<const double>(x), std::span<double>(y), &stftpitchshift::FrameShifter::Callback, &core);
        double sum = 0.0;
        for (std::size_t i = 8192; i < 18432; ++i) sum += y[i] * y[i];
        return std::sqrt(sum / 10240.0) / (0.4 / std::sqrt(2.0));
    };
    double quietest = 2.0;
    for (int k = 0; k < 16; ++k) {
        // Sixteen tones, eight to the octave, from 200 Hz to about 734 Hz, so that they fall at
        // many different places between the bins.
        const double hz = 200.0 * std::exp2(k / 8.0);
        quietest = std::min(quietest, level(hz, false));
        const double kept = level(hz, true);
        // 0.89 and 1.12 are one decibel below and above the input level.
        EXPECT_GT(kept, 0.89) << hz << " Hz";
        EXPECT_LT(kept, 1.12) << hz << " Hz";
    }
    // Shows that the test can fail: without the correction at least one tone of the set drops by
    // more than 3 dB (0.7), so the bounds above are met because of it.
    EXPECT_LT(quietest, 0.7) << "some tone needs it";
}

// A frame whose shifted content lies almost all before the played part is raised by 12 dB
// at most, not blown up from what little is left.
struct FrameContent {
    stftpitchshift::RFFT* fft;
    std::vector<double> samples;
    static void Replace(void* self, std::span<std::complex<double>> s) {
        auto* c = static_cast<FrameContent*>(self);
        c->fft->Forward(std::span<const double>(c->samples), s);
    }
};

TEST(Stft, KeepingThePlayedPartsEnergyRaisesItByTwelveDecibelsAtMost) {
    constexpr std::size_t kN = 1024;
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    FrameContent content{fft.get(), std::vector<double>(kN, 0.0)};
    for (std::size_t k = 0; k < kN; ++k) {
        // The burst fills samples 64 to 191, well before the played part, which starts at 512.
        // What is left there is the carrier at 0.002, far weaker than the input's 0.5.
        const double burst = k >= 64 && k < 192 ? std::sin(std::numbers::pi * (k - 64) / 128.0) : 0.0;
        content.samples[k] = (burst + 0.002) * std::sin(0.3 * k);
    }
    std::vector<double> x(kN);
    for (std::size_t k = 0; k < kN; ++k) x[k] = 0.5 * std::sin(0.3 * k);
    stftpitchshift::STFT loose(fft, kN, 256, 64), kept(fft, kN, 256, 64);
    kept.SetPlayedEnergyKept(true);
    std::vector<double> a(kN, 0.0), b(kN, 0.0);
    loose.ProcessFrame(x.data(), a.data(), &FrameContent::Replace, &content);
    kept.ProcessFrame(x.data(), b.data(), &FrameContent::Replace, &content);
    // Measures the gain that full correction would call for, using the uncorrected output and the
    // same window products as the input energy, over the played part alone.
    double played = 0.0, analysed = 0.0;
    for (std::size_t k = loose.SynthesisStart(); k < kN; ++k) {
        played += a[k] * a[k];
        const double v = x[k] * loose.AnalysisWindow()[k] * loose.SynthesisWindow()[k];
        analysed += v * v;
    }
    // An energy ratio of 16 is 12 dB, or a factor of 4 in amplitude. Being above it puts the case
    // beyond the limit, so the corrected frame must be exactly 4 times the uncorrected one, sample
    // for sample.
    ASSERT_GT(analysed, 16.0 * played) << "the case needs more than 12 dB";
    ASSERT_GT(played, 0.0);
    for (std::size_t k = loose.SynthesisStart(); k < kN; ++k) ASSERT_NEAR(b[k], 4.0 * a[k], 1e-12) << k;
}

// Builds n bins from (magnitude, phase) pairs, starting at bin 0; bins beyond the list stay zero.
// The list may not be longer than n, as the index is not checked.
std::vector<std::complex<double>> Bins(std::initializer_list<std::pair<double, double>> magnitudeAndPhase, std::size_t n) {
    std::vector<std::complex<double>> s(n);
    std::size_t i = 0;
    for (const auto& [m, p] : magnitudeAndPhase) s[i++] = std::polar(m, p);
    return s;
}

// The per-bin step written out plainly (phase-vocoder analysis, the linear stretch,
// energy normalisation, integrated phases) against the shifter, frame by frame, through
// sound, a stretch of silent frames (which the shifter shortcuts) and sound again.
TEST(FrameShifter, MatchesThePlainPerBinStepThroughSoundAndSilence) {
    constexpr std::size_t kN = 256, kBins = kN / 2 + 1, kHop = 16;
    constexpr double kFrameRate = 16000.0;
    // ps is the phase that a bin's centre frequency gains per hop for each bin number, 2π * 16 /
    // 256 or about 0.393; fs is the bin spacing, 16000 / 256 = 62.5 Hz.
    const double twoPi = 2.0 * std::numbers::pi, ps = twoPi * kHop / kN, fs = kFrameRate / kN;
    for (const double factor : {std::exp2(-5.0 / 12.0), std::exp2(7.0 / 12.0)}) {
        auto fft = std::make_shared<stftpitchshift::RFFT>();
        fft->Prepare(kN);
        stftpitchshift::FrameShifter core(fft, kN, kHop, kFrameRate);
        core.SetFactor(factor);
        core.SetNormalize(true);
        std::vector<double> last(kBins, 0.0), acc(kBins, 0.0);
        for (int frame = 0; frame < 40; ++frame) {
            // Frames 12 to 29 are silent. Sound before them gives the stored phases something to
            // carry over, and the ten frames after them show whether the shortcut left the same
            // state as the full step.
            const bool silent = frame >= 12 && frame < 30;
            std::vector<std::complex<double>> s(kBins), plain(kBins);
            for (std::size_t i = 0; i < kBins && !silent; ++i) {
                const double m = std::exp(-0.02 * std::fabs(static_cast<double>(i) - 20.0)) + 0.3 * std::exp(-std::fabs(static_cast<double>(i) - 47.0));
                s[i] = std::polar(m, 0.37 * frame * static_cast<double>(i % 7) + 0.1 * static_cast<double>(i));
            }
            plain = s;
            core.Process(std::span<std::complex<double>>(s));
            double e0 = 0.0;
            for (std::size_t i = 0; i < kBins; ++i) {
                const double phase = std::atan2(plain[i].imag(), plain[i].real());
                double d = phase - last[i] - static_cast<double>(i) * ps;
                // A silent bin has phase atan2(0, 0) = 0, and that replaces the stored phase. A
                // shortcut that kept the last sounding phase would measure wrong frequencies in
                // the first frame after the silence.
                last[i] = phase;
                // Brings the difference into [−π, π), so the measured frequency is the one nearest
                // the bin's centre that fits the phase step.
                d -= twoPi * std::floor(d / twoPi + 0.5);
                // The wrapped difference, counted in bins, is added to the bin's own number.
                // Example for bin 20 with both phases zero: −20 * ps is −1.25 turns, wrapped −0.25
                // turns or −4 bins, so the frequency is 16 * 62.5 = 1000 Hz.
                plain[i] = {std::abs(plain[i]), (d / ps + static_cast<double>(i)) * fs};
                e0 += std::norm(plain[i].real());
            }
            std::vector<std::complex<double>> stretched(kBins);
            stftpitchshift::ResampleSpectrumLinear(factor, plain, stretched);
            double e1 = 0.0;
            for (auto& v : stretched) {
                const double f = v.imag() * factor;
                // A bin whose shifted frequency falls outside the open range from 0 to Nyquist
                // loses its magnitude but keeps the frequency, so its phase still moves on below.
                v = {f > 0.0 && f < kFrameRate / 2 ? v.real() : 0.0, f};
                e1 += v.real() * v.real();
            }
            // In silence both energies are zero, and the gain stays at 1 instead of becoming 0/0.
            const double gain = e1 != 0.0 ? std::sqrt(e0 / e1) : 1.0;
            double largest = 1e-300;
            for (std::size_t i = 0; i < kBins; ++i) {
                // The phases keep advancing in silent frames too, as the measured frequencies
                // there are generally not zero. The shifter must carry this on through its
                // shortcut, or the sound returns with other phases than the plain step gives.
                acc[i] += stretched[i].imag() / fs * ps;
                plain[i] = std::polar(stretched[i].real() * gain, acc[i]);
                largest = std::max(largest, std::abs(plain[i]));
            }
            for (std::size_t i = 0; i < kBins; ++i) {
                // The tolerance follows the loudest bin of the frame. In a silent frame it shrinks
                // to almost nothing, so the shifter's output has to be zero there.
                ASSERT_NEAR(s[i].real(), plain[i].real(), 1e-9 * largest) << factor << " frame " << frame << " bin " << i;
                ASSERT_NEAR(s[i].imag(), plain[i].imag(), 1e-9 * largest) << factor << " frame " << frame << " bin " << i;
            }
        }
    }
}

TEST(FrameShifter, UnitFactorKeepsMagnitudesAndCarriesPhasesOn) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    fft->Prepare(16);
    stftpitchshift::FrameShifter core(fft, 16, 4, 16000.0);
    auto s = Bins({{1.0, 0.3}, {2.0, -1.0}, {0.5, 2.0}, {0.25, 0.1}, {1.5, -2.5}, {0.1, 1.0}, {3.0, 0.0}, {0.7, 1.2}, {0.2, -0.4}}, 9);
    const auto original = s;
    core.Process(std::span<std::complex<double>>(s));
    for (std::size_t i = 0; i < s.size(); ++i) {
        EXPECT_NEAR(std::abs(s[i]), std::abs(original[i]), 1e-12) << i;
        // From fresh phases the first frame comes back with its own phases.
        EXPECT_NEAR(std::remainder(std::arg(s[i]) - std::arg(original[i]), 2.0 * std::numbers::pi), 0.0, 1e-9) << i;
    }
}

TEST(FrameShifter, ShiftedBinsAtNyquistOrBelowZeroFallSilentAndEnergyIsKept) {
    auto fft = std::make_shared<stftpitchshift::RFFT>();
    fft->Prepare(16);
    stftpitchshift::FrameShifter core(fft, 16, 4, 16000.0);
    core.SetFactor(2.0);
    core.SetNormalize(true);
    auto s = Bins({{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, 9);
    core.Process(std::span<std::complex<double>>(s));
    // Bin 6 (6 kHz) doubled reaches the 8 kHz Nyquist limit: nothing is left to scale.
    double energy = 0.0;
    for (const auto& v : s) energy += std::norm(v);
    // With no energy left after the shift, the normaliser has to leave the zeros alone. A division
    // by zero would turn them into NaN, which also fails this comparison.
    EXPECT_EQ(energy, 0.0);
    stftpitchshift::FrameShifter half(fft, 16, 4, 16000.0);
    half.SetFactor(0.5);
    half.SetNormalize(true);
    // Two bins of magnitude 2 hold an energy of 2 * 2 + 2 * 2 = 8, the figure the normaliser has
    // to bring back.
    auto t = Bins({{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {2.0, 0.0}, {2.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}}, 9);
    half.Process(std::span<std::complex<double>>(t));
    double e = 0.0;
    for (const auto& v : t) e += std::norm(v);
    EXPECT_NEAR(e, 8.0, 1e-9) << "the normaliser restores the energy before the shift";
    EXPECT_GT(std::abs(t[2]), 1.0) << "bin 4 moved to bin 2";
}

// ---- frame size and channel ---------------------------------------------------------------

struct FrameSizeCase {
    int semitones, mode, size;
};
class FrameSize : public ::testing::TestWithParam<FrameSizeCase> {};
TEST_P(FrameSize, FollowsTheShiftAndMode) {
    EXPECT_EQ(StftTransposeFrameSize(GetParam().semitones, GetParam().mode), GetParam().size);
}
// The cases place the step to the longer size between 2 and 3 semitones in either direction and
// show mode 1 doubling both sizes. Shifts beyond an octave, such as −20, get the same size as
// large ones within it, and no shift gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, FrameSize,
                         ::testing::Values(FrameSizeCase{0, 0, 0}, FrameSizeCase{0, 1, 0}, FrameSizeCase{2, 0, 384},
                                           FrameSizeCase{-2, 0, 384}, FrameSizeCase{7, 0, 768}, FrameSizeCase{2, 1, 768},
                                           FrameSizeCase{7, 1, 1536}, FrameSizeCase{-20, 0, 768},
                                           FrameSizeCase{13, 1, 1536}, FrameSizeCase{-3, 0, 768}));

TEST(StftTransposeChannel, UnshiftedNoiseComesBackExactlyOneLatencyLate) {
    for (const int mode : {0, 1}) {
        detail::StftTransposeChannel channel;
        // The channel still runs its frames at 0 semitones, using the short layout of each mode,
        // so it has a latency here although StftTransposeFrameSize gives 0 for no shift.
        channel.Prepare(kRate, kBlock, 0, {mode, 0.0, 1.0, true});
        EXPECT_EQ(channel.StftHop(), 32u);
        const int latency = mode == 0 ? 384 : 768;
        ASSERT_EQ(channel.Latency(), latency);
        const Signal x = ConformanceNoise(16384, 3u);
        Signal y(x.size());
        for (std::size_t k = 0; k < x.size(); k += kBlock) {
            AllocationGuard guard;
            channel.Process(x.data() + k, y.data() + k, kBlock);
        }
        EXPECT_EQ(CrossCorrelationLag(x, y, 2000), latency);
        double worst = 0.0;
        // Starts at 4096, well after the first blocks have filled, which also keeps i − latency
        // inside x.
        for (std::size_t i = 4096; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(y[i]) - x[i - latency]));
        EXPECT_LT(worst, 2e-3) << mode;
    }
}

struct LayoutCase {
    int semitones, mode;
    std::size_t frame, hop, stftHop;
};
class ChannelLayout : public ::testing::TestWithParam<LayoutCase> {};
TEST_P(ChannelLayout, ChosenByShiftAndModeWithoutAllocating) {
    const LayoutCase c = GetParam();
    detail::StftTransposeChannel channel;
    // Prepared for a shift of one semitone and then switched under the guard, up to a 2048-sample
    // frame. Memory for the larger layouts therefore has to be there after Prepare already.
    channel.Prepare(kRate, kBlock, 1, {});
    {
        AllocationGuard guard;
        channel.Configure(c.semitones, {c.mode, 0.0, 1.0, true});
    }
    EXPECT_EQ(channel.Frame(), c.frame);
    EXPECT_EQ(channel.Hop(), c.hop);
    EXPECT_EQ(channel.StftHop(), c.stftHop);
    // The latency is the frame less one hop: 512 − 128 = 384 for the shortest layout, 2048 − 512 =
    // 1536 for the longest.
    EXPECT_EQ(channel.Latency(), static_cast<int>(c.frame - c.hop));
    EXPECT_EQ(channel.Latency(), StftTransposeFrameSize(c.semitones, c.mode));
}
INSTANTIATE_TEST_SUITE_P(Cases, ChannelLayout,
                         ::testing::Values(LayoutCase{-2, 0, 512, 128, 32}, LayoutCase{-3, 0, 1024, 256, 64},
                                           LayoutCase{2, 1, 1024, 256, 32}, LayoutCase{12, 1, 2048, 512, 64},
                                           LayoutCase{-15, 1, 2048, 512, 64}));

TEST(StftTransposeChannel, ATimbreChangeUpdatesTheCoreWithoutASwitch) {
    detail::StftTransposeChannel channel;
    // The settings are, in order, the mode, the quefrency in seconds, the timbre and the normalise
    // flag. The quefrency of 0.001 s is 48 samples at 48 kHz, the number expected at the end.
    channel.Prepare(kRate, kBlock, -5, {0, 0.001, 1.0, true});
    const auto rebuilds = channel.RebuildCount(), applied = channel.SettingsCount();
    channel.Configure(-5, {0, 0.001, 1.3, true});
    EXPECT_EQ(channel.RebuildCount(), rebuilds);
    EXPECT_EQ(channel.SettingsCount(), applied + 1);
    EXPECT_DOUBLE_EQ(channel.Core()->Timbre(), 1.3);
    channel.Configure(-5, {0, 0.001, 1.3 + 1e-12, true});
    EXPECT_EQ(channel.SettingsCount(), applied + 1) << "a change below 1e-9 is no change";
    // Going from −5 to −1 semitones changes the layout, which counts as a rebuild. The core of the
    // new layout must take over the envelope setting, not start without one.
    channel.Configure(-1, {0, 0.001, 1.3, true});
    EXPECT_EQ(channel.RebuildCount(), rebuilds + 1);
    EXPECT_EQ(channel.Latency(), 384);
    EXPECT_EQ(channel.Core()->Envelope().QuefrencySamples(), 48u);
}

// "normalize" keeps each frame's played part at its analysed energy too, in every layout
// the channel switches to.
TEST(StftTransposeChannel, KeepsThePlayedEnergyWhenNormalizing) {
    detail::StftTransposeChannel channel;
    channel.Prepare(kRate, kBlock, -5, {0, 0.0, 1.0, true});
    EXPECT_TRUE(channel.Stft()->PlayedEnergyKept());
    channel.Configure(-5, {0, 0.0, 1.0, false});
    EXPECT_FALSE(channel.Stft()->PlayedEnergyKept());
    channel.Configure(2, {1, 0.0, 1.0, true});
    EXPECT_TRUE(channel.Stft()->PlayedEnergyKept());
    channel.Configure(12, {1, 0.0, 1.0, false});
    EXPECT_FALSE(channel.Stft()->PlayedEnergyKept());
}

// A block's frames run as soon as the block holds their input, so how the input is cut
// into calls decides when they run but never what comes out: every layout gives the same
// samples for calls of 1, 37, 128, 511 and 2000 samples.
TEST(StftTransposeChannel, TheOutputDoesNotDependOnHowTheInputIsCutIntoCalls) {
    const Signal x = Pluck(146.83, 12000, kRate, 300, 0.5f);
    // The four pairs use four different layouts, from a 512-sample frame with a step of 32 to a
    // 2048-sample frame with a step of 64.
    for (const auto& [semitones, mode] : {std::pair{-2, 0}, std::pair{-7, 0}, std::pair{2, 1}, std::pair{-12, 1}}) {
        Signal reference;
        for (const int piece : {1, 37, 128, 511, 2000}) {
            detail::StftTransposeChannel channel;
            // Prepared for the largest piece in each round, so that the call length is the one
            // thing that differs between the channels compared.
            channel.Prepare(kRate, 2000, semitones, {mode, 0.0, 1.0, true});
            Signal y(x.size());
            for (std::size_t k = 0; k < x.size(); k += static_cast<std::size_t>(piece)) {
                const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(piece), x.size() - k));
                AllocationGuard guard;
                channel.Process(x.data() + k, y.data() + k, n);
            }
            if (reference.empty()) {
                reference = y;
                // The single-sample run becomes the reference. It must carry sound, or the exact
                // comparisons that follow could pass on silence.
                EXPECT_GT(Rms(y, 4000, y.size()), 0.01);
                continue;
            }
            for (std::size_t i = 0; i < y.size(); ++i)
                ASSERT_EQ(y[i], reference[i]) << semitones << " st, mode " << mode << ", calls of " << piece << ", sample " << i;
        }
    }
}

TEST(StftTransposeChannel, OutputStaysSilentUntilTheFirstBlockIsIn) {
    detail::StftTransposeChannel channel;
    channel.Prepare(kRate, 64, -3, {});
    const Signal x = Sine(220.0, 2048, kRate, 0.5f);
    // Filled with ones, so that a sample the channel leaves unwritten cannot pass for silence.
    Signal y(x.size(), 1.0f);
    // Pieces shorter than the 256-sample block: nothing is queued before one is in.
    for (std::size_t k = 0; k < x.size(); k += 16) channel.Process(x.data() + k, y.data() + k, 16);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(y[static_cast<std::size_t>(i)], 0.0f) << i;
    EXPECT_LT(Rms(y, 256, 512), 0.01) << "the sound is 768 samples late";
    EXPECT_GT(Rms(y, 1024, 2048), 0.05);
}

// ---- the two effects ----------------------------------------------------------------------

enum class Kind { Stft, Hybrid };

// The parameters go in before Prepare, so the effect starts in the wanted layout and no switch
// falls into the measured audio. The mode is ignored for the hybrid, which is not given one here.
std::unique_ptr<EffectProcessor> Make(Kind kind, double semitones, int mode, double mix = 1.0) {
    std::unique_ptr<EffectProcessor> fx;
    if (kind == Kind::Stft) {
        fx = std::make_unique<StftTransposeEffect>();
        fx->SetParameter("mode", mode);
    } else {
        fx = std::make_unique<HybridTransposeEffect>();
    }
    fx->SetParameter("semitones", semitones);
    fx->SetParameter("mix", mix);
    fx->Prepare(kRate, kBlock);
    return fx;
}

// One interval of the sweep. The latency is the exact figure the effect must report, and the lag
// of a plucked note is checked against it as well.
struct ShiftCase {
    const char* name;
    Kind kind;
    int mode;
    double semitones, inputHz;
    int latency;
    double quietest = 0.7; // the lowest output level, relative to the input's
};
class StftShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(StftShift, SineComesOutAtTheIntervalWithTheReportedLatency) {
    const ShiftCase c = GetParam();
    auto fx = Make(c.kind, c.semitones, c.mode);
    EXPECT_EQ(fx->GetLatencySamples(), c.latency);
    const Signal x = Sine(c.inputHz, 72000, kRate, 0.4f);
    const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
    const double expected = c.inputHz * std::exp2(c.semitones / 12.0);
    // The pitch is measured in two ways, by zero crossings and by the tracker. A fault in one
    // method, such as extra crossings from a residue or an octave error, does not easily slip past
    // the other.
    EXPECT_NEAR(Cents(ZeroCrossingHz(y, 24000, 72000, kRate), expected), 0.0, 3.0);
    EXPECT_NEAR(Cents(TrackerHz(y, 24000, 72000, kRate), expected), 0.0, 3.0);
    EXPECT_NEAR(Cents(TrackerHz(yr, 24000, 72000, kRate), expected), 0.0, 3.0);
    EXPECT_GE(Rms(y, 24000, 72000), c.quietest * Rms(x, 24000, 72000)) << "level";
    EXPECT_LE(Rms(y, 24000, 72000), 1.3 * Rms(x, 24000, 72000)) << "level";

    // A pluck's envelope arrives about one latency late (the vocoder spreads a frame's
    // energy over its synthesis span, so a downward shift leads a little).
    auto burstFx = Make(c.kind, c.semitones, c.mode);
    // The pluck gets a new effect, so nothing of the long sine is left in its buffers to blur the
    // envelope.
    const Signal burst = Pluck(c.inputHz, 48000, kRate, 6000, 0.6f);
    const auto [wet, wetR] = RunEffect(*burstFx, burst, burst, kBlock);
    const int lag = EnvelopeLag(burst, wet, 4000);
    // For a latency of 768 the lag may lie between 538 and 844 samples, which is wide enough for
    // the smeared attack but not for a wrong layout at half or double the latency.
    EXPECT_GE(lag, 0.7 * c.latency);
    EXPECT_LE(lag, 1.1 * c.latency);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, StftShift,
    ::testing::Values(ShiftCase{"LowLatencyOctaveDown", Kind::Stft, 0, -12, 440.0, 768},
                      ShiftCase{"LowLatencyFifthDown", Kind::Stft, 0, -7, 330.0, 768},
                      ShiftCase{"LowLatencyFourthUp", Kind::Stft, 0, 5, 220.0, 768},
                      ShiftCase{"LowLatencyOctaveUp", Kind::Stft, 0, 12, 196.0, 768},
                      ShiftCase{"LowLatencyWholeToneDown", Kind::Stft, 0, -2, 330.0, 384},
                      ShiftCase{"PolyphonicOctaveDown", Kind::Stft, 1, -12, 440.0, 1536},
                      ShiftCase{"PolyphonicFourthUp", Kind::Stft, 1, 5, 220.0, 1536},
                      ShiftCase{"PolyphonicWholeToneUp", Kind::Stft, 1, 2, 220.0, 768},
                      ShiftCase{"HybridOctaveDown", Kind::Hybrid, 0, -12, 440.0, 1536},
                      ShiftCase{"HybridFifthDown", Kind::Hybrid, 0, -7, 330.0, 1536},
                      ShiftCase{"HybridMinorThirdDown", Kind::Hybrid, 0, -3, 330.0, 768},
                      ShiftCase{"HybridWholeToneDown", Kind::Hybrid, 0, -2, 330.0, 384}),
    [](const auto& info) { return std::string(info.param.name); });

// A held tone started from silence comes out within 3 dB of its input whatever its
// frequency. Each bin's phase is its own, so a shifted tone's frame may gather its energy
// outside the part of the frame that is played; which tones do depends on where their
// bins fall, and before the played part kept its energy some tones of a shift played 3 to
// 6 dB low (424 Hz an octave down in Low Latency, 357 Hz a minor third down in the
// hybrid). The hybrid's two bands, each shifted on its own, add up to as much as 3 dB more
// where both carry the tone, near its 900 Hz split.
struct LevelCase {
    const char* name;
    Kind kind;
    int mode;
    double semitones;
};
class HeldToneLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(HeldToneLevel, EveryToneOfTheSetKeepsItsLevel) {
    const LevelCase c = GetParam();
    for (const double hz : {150.0, 200.0, 267.0, 357.0, 424.0, 566.0, 755.0, 1000.0}) {
        // Each tone meets a new effect. Its level depends on the phases the bins start with, and
        // those left over from the tone before would hide that.
        auto fx = Make(c.kind, c.semitones, c.mode);
        const Signal x = Sine(hz, 24064, kRate, 0.4f);
        const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
        // The measurement covers the second half, about a quarter of a second after the start,
        // when the onset has passed. The limits of 0.7 and 1.41 are close to 3 dB down and up.
        const double level = Rms(y, 12288, x.size()) / Rms(x, 12288, x.size());
        EXPECT_GT(level, 0.7) << hz << " Hz";
        EXPECT_LT(level, 1.41) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Shifts, HeldToneLevel,
                         ::testing::Values(LevelCase{"LowLatencyOctaveDown", Kind::Stft, 0, -12},
                                           LevelCase{"LowLatencyFifthUp", Kind::Stft, 0, 7},
                                           LevelCase{"PolyphonicOctaveDown", Kind::Stft, 1, -12},
                                           LevelCase{"PolyphonicFourthUp", Kind::Stft, 1, 5},
                                           LevelCase{"HybridMinorThirdDown", Kind::Hybrid, 0, -3},
                                           LevelCase{"HybridOctaveDown", Kind::Hybrid, 0, -12}),
                         [](const auto& info) { return std::string(info.param.name); });

// No unshifted input reaches the output: a held tone's own frequency stays 60 dB below the
// shifted tone (through the dry share, the hybrid's band split and both layouts), on the
// Blackman-Harris DFT of half a second after the latency. The hybrid's octave down is held
// to low tones: its low band keeps the input's spectral envelope, the envelope of a lone
// high tone is that tone, and the kept envelope lifts what the shift leaves near the old
// frequency (a 1 kHz tone's own frequency stays about 50 dB down there).
struct DryCase {
    const char* name;
    Kind kind;
    int mode;
    double semitones;
    std::vector<double> tones;
};
class UnshiftedInput : public ::testing::TestWithParam<DryCase> {};

TEST_P(UnshiftedInput, StaysSixtyDecibelsBelowTheShiftedTone) {
    const DryCase& c = GetParam();
    for (const double hz : c.tones) {
        auto fx = Make(c.kind, c.semitones, c.mode);
        const Signal x = Sine(hz, 48128, kRate, 0.4f);
        const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
        // The window spans 24064 samples, so a DFT bin is about 2 Hz wide and the four bins needed
        // for separation are about 8 Hz. The closest pair tested, 110 Hz and its fourth down at
        // 82.4 Hz, is over 27 Hz apart.
        const double shifted = BlackmanHarrisAmplitude(y, 24064, x.size(), hz * std::exp2(c.semitones / 12.0), kRate);
        const double own = BlackmanHarrisAmplitude(y, 24064, x.size(), hz, kRate);
        // The shifted tone must be present by itself, as the ratio below says nothing useful about
        // an output that is silent.
        EXPECT_GT(shifted, 0.1) << hz << " Hz";
        EXPECT_LT(20.0 * std::log10(own / shifted), -60.0) << hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnshiftedInput,
    ::testing::Values(DryCase{"LowLatencyFourthDown", Kind::Stft, 0, -5, {110.0, 330.0, 1500.0}},
                      DryCase{"PolyphonicFourthDown", Kind::Stft, 1, -5, {110.0, 330.0, 1500.0}},
                      DryCase{"HybridFourthDown", Kind::Hybrid, 0, -5, {110.0, 330.0, 1500.0}},
                      DryCase{"HybridOctaveDown", Kind::Hybrid, 0, -12, {110.0, 330.0}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ClampCase {
    const char* id;
    double in, stored;
};
class StftParameters : public ::testing::TestWithParam<ClampCase> {};
TEST_P(StftParameters, StoredWithinTheirRanges) {
    StftTransposeEffect fx;
    fx.SetParameter(GetParam().id, GetParam().in);
    EXPECT_DOUBLE_EQ(fx.GetParameter(GetParam().id), GetParam().stored);
    // The second call is made on the value just stored, so NaN must leave the parameter as it was
    // and not reset it to its default.
    fx.SetParameter(GetParam().id, std::nan(""));
    EXPECT_DOUBLE_EQ(fx.GetParameter(GetParam().id), GetParam().stored) << "NaN changes nothing";
}
// Semitones are held to ±12 and rounded with halves away from zero: 3.5 is stored as 4 and −2.5 as
// −3. The mode rounds 0.7 up to 1, while normalize needs more than 0.5 to count as on.
INSTANTIATE_TEST_SUITE_P(
    Cases, StftParameters,
    ::testing::Values(ClampCase{"semitones", -20, -12}, ClampCase{"semitones", 13, 12}, ClampCase{"semitones", 3.5, 4},
                      ClampCase{"semitones", -2.5, -3}, ClampCase{"quefrencyMs", 7, 5}, ClampCase{"timbre", 0.2, 0.5},
                      ClampCase{"mix", 1.5, 1}, ClampCase{"mode", 0.7, 1}, ClampCase{"normalize", 0.5, 0}));

// The formant options on a harmonic tone under a resonance at 1 kHz shifted an octave
// up: without an envelope the resonance moves up with the partials; with the cepstral
// envelope it stays; the timbre then moves it by its own factor.
struct StftFormantCase {
    const char* name;
    double quefrencyMs, timbre, envelopePeakHz;
};
class StftFormants : public ::testing::TestWithParam<StftFormantCase> {};
TEST_P(StftFormants, TheEnvelopeFollowsTheOptions) {
    const StftFormantCase c = GetParam();
    auto fx = Make(Kind::Stft, 12, 1);
    fx->SetParameter("quefrencyMs", c.quefrencyMs);
    fx->SetParameter("timbre", c.timbre);
    const Signal x = ResonantTone(200.0, 1000.0, 48000, kRate);
    const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
    EXPECT_NEAR(Cents(TrackerHz(y, 12000, 48000, kRate), 400.0), 0.0, 5.0);
    const double peak = LoudestHarmonicHz(y, 12000, 48000, 400.0, kRate);
    // The shifted partials lie 400 Hz apart, so a peak at 1000 Hz can show up at 800 or 1200 Hz.
    // These are 0.32 and 0.26 octaves off, inside the 0.4 allowed, while a peak at 2000 Hz is a
    // full octave away.
    EXPECT_NEAR(std::log2(peak / c.envelopePeakHz), 0.0, 0.4) << "loudest harmonic at " << peak << " Hz";
}
INSTANTIATE_TEST_SUITE_P(Options, StftFormants,
                         ::testing::Values(StftFormantCase{"NoEnvelopeMovesWithThePartials", 0.0, 1.0, 2000.0},
                                           StftFormantCase{"EnvelopeStaysInPlace", 1.5, 1.0, 1000.0},
                                           StftFormantCase{"TimbreMovesTheEnvelopeUp", 1.5, 2.0, 2000.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A formant control moved once per 128-frame block for a second while a 1 kHz sine is
// shifted a fourth down plays at the level the control has held anywhere on its way: the
// bins keep their phases through it. When each move started every bin's phase afresh, a
// timbre swept 1.0 to 1.2 played 4 dB low (RMS 0.108 against 0.171 to 0.182 held), with a
// warble. "normalize" switched every block stays between its two held levels.
struct FormantMoveCase {
    // One control and the way it moves. The extra settings are applied before the moving control,
    // and hold what it needs to have an effect, such as an envelope for the timbre to move.
    const char* name;
    int mode;
    const char* key;
    double from, to;
    bool switched; // from and to in turn, a block each (else a straight line from one to the other)
    std::vector<std::pair<const char*, double>> settings;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const FormantMoveCase& c, std::ostream* os) { *os << c.name; }
class FormantMove : public ::testing::TestWithParam<FormantMoveCase> {};

TEST_P(FormantMove, PlaysAtTheLevelOfTheHeldSettings) {
    const FormantMoveCase& c = GetParam();
    // 188 blocks of 128 are 24064 samples, about half a second of lead-in; 375 blocks are 48000
    // samples, exactly one second of movement.
    constexpr int kMoveBlock = 128, kLeadIn = 188, kMoving = 375;
    const Signal x = Sine(1000.0, static_cast<std::size_t>((kLeadIn + kMoving) * kMoveBlock), kRate, 0.25f);
    // Levels over the moving second, in quarters, with the control held at *held (or
    // moving, for none).
    const auto play = [&](const double* held) {
        auto fx = Make(Kind::Stft, -5, c.mode);
        for (const auto& [key, value] : c.settings) fx->SetParameter(key, value);
        // The moving run starts from c.from and keeps it through the lead-in, so it enters the
        // measured second already settled.
        fx->SetParameter(c.key, held ? *held : c.from);
        Signal y(x.size()), right(x.size());
        for (int b = 0; b < kLeadIn + kMoving; ++b) {
            if (!held && b >= kLeadIn) {
                // t goes from 1/375 in the first moving block to exactly 1 in the last, so the
                // control does arrive at c.to.
                const double t = static_cast<double>(b - kLeadIn + 1) / kMoving;
                // Parameters change between Process calls, outside the guard; the work of taking
                // them over happens inside Process and must not allocate. When switching, block
                // 188 is even and so takes c.to first, a change right at the start.
                fx->SetParameter(c.key, c.switched ? (b % 2 == 0 ? c.to : c.from) : c.from + (c.to - c.from) * t);
            }
            const std::size_t k = static_cast<std::size_t>(b * kMoveBlock);
            const float* ins[2] = {x.data() + k, x.data() + k};
            float* outs[2] = {y.data() + k, right.data() + k};
            AllocationGuard guard;
            fx->Process(ins, outs, kMoveBlock);
        }
        std::vector<double> quarters;
        // Despite its name, quarter is the length of the whole moving second; the division by four
        // comes in the loop, giving stretches of 12000 samples. Measuring them apart keeps a short
        // dip from being averaged away.
        const std::size_t start = static_cast<std::size_t>(kLeadIn * kMoveBlock), quarter = x.size() - start;
        for (std::size_t q = 0; q < 4; ++q) quarters.push_back(Rms(y, start + q * quarter / 4, start + (q + 1) * quarter / 4));
        return quarters;
    };
    // Held at both ends of the way and its middle (a switch: both of its values).
    const std::vector<double> heldAt =
        c.switched ? std::vector<double>{c.from, c.to} : std::vector<double>{c.from, 0.5 * (c.from + c.to), c.to};
    // Collects the range over all held values and all their quarters, so the moving run is
    // compared with the spread that steady settings show by themselves.
    double lowest = INFINITY, highest = 0.0;
    for (const double value : heldAt)
        for (const double level : play(&value)) {
            lowest = std::min(lowest, level);
            highest = std::max(highest, level);
        }
    ASSERT_GT(lowest, 0.1) << "held settings play the shifted tone";
    const std::vector<double> moving = play(nullptr);
    for (std::size_t q = 0; q < moving.size(); ++q) {
        // Ten percent below the quietest held level is just under 1 dB, far tighter than the 4 dB
        // loss that restarted phases would cause.
        EXPECT_GT(moving[q], 0.9 * lowest) << "quarter " << q << "; held " << lowest << " to " << highest;
        EXPECT_LT(moving[q], 1.1 * highest) << "quarter " << q << "; held " << lowest << " to " << highest;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controls, FormantMove,
    ::testing::Values(FormantMoveCase{"PolyphonicTimbre", 1, "timbre", 1.0, 1.2, false, {{"quefrencyMs", 1.0}}},
                      FormantMoveCase{"LowLatencyTimbre", 0, "timbre", 1.0, 1.2, false, {{"quefrencyMs", 1.0}}},
                      FormantMoveCase{"TimbreWithoutEnvelope", 1, "timbre", 0.8, 1.6, false, {}},
                      FormantMoveCase{"PolyphonicQuefrency", 1, "quefrencyMs", 0.5, 1.25, false, {{"timbre", 1.1}}},
                      FormantMoveCase{"NormalizeSwitchedEveryBlock", 1, "normalize", 1.0, 0.0, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StftTransposeEffect, HalfMixDelaysTheDryByTheLatencyAndMixAloneNeverReconfigures) {
    auto fx = Make(Kind::Stft, -7, 0, 0.5);
    auto& stft = static_cast<StftTransposeEffect&>(*fx);
    const Signal noise = ConformanceNoise(20000, 9u);
    const auto [y, yr] = RunEffect(*fx, noise, noise, kBlock);
    // At half mix the dry noise makes up much of the output. If it were not delayed along with the
    // wet signal, the strongest correlation would sit at lag 0 and not at 768.
    EXPECT_EQ(CrossCorrelationLag(noise, y, 2000), 768);
    // The counters are read after the first run, when the effect's initial settings have been
    // applied, so that a later increase can be put down to the mix change alone.
    const auto settings = stft.Left().SettingsCount(), rebuilds = stft.Left().RebuildCount();
    fx->SetParameter("mix", 0.2);
    RunEffect(*fx, noise, noise, kBlock);
    EXPECT_EQ(stft.Left().SettingsCount(), settings);
    EXPECT_EQ(stft.Left().RebuildCount(), rebuilds);
}

TEST(StftTransposeEffect, ChangesLandAtTheNextBlockWithoutAllocating) {
    auto fx = Make(Kind::Stft, -7, 0);
    auto& stft = static_cast<StftTransposeEffect&>(*fx);
    const Signal x = Sine(330.0, 48000, kRate, 0.4f);
    RunEffect(*fx, Signal(x.begin(), x.begin() + 4096), Signal(x.begin(), x.begin() + 4096), kBlock);
    fx->SetParameter("semitones", 2);
    fx->SetParameter("mode", 1);
    EXPECT_EQ(fx->GetLatencySamples(), 768) << "the report moves at once";
    // The reported latency follows the parameters, while the channels keep their layout until
    // Process runs. Between the two calls the report and the channels disagree on purpose.
    EXPECT_EQ(stft.Left().Semitones(), -7) << "the channels wait for the next block";
    const auto [y, yr] = RunEffect(*fx, Signal(x.begin() + 4096, x.end()), Signal(x.begin() + 4096, x.end()), kBlock);
    EXPECT_EQ(stft.Left().Semitones(), 2);
    EXPECT_EQ(stft.Left().Frame(), 1024u);
    EXPECT_NEAR(Cents(TrackerHz(y, 16000, y.size(), kRate), 330.0 * std::exp2(2.0 / 12.0)), 0.0, 3.0);
    fx->SetParameter("semitones", 0);
    const Signal probe = Pluck(196.0, 2048, kRate);
    const auto [p, pr] = RunEffect(*fx, probe, probe, kBlock);
    EXPECT_EQ(fx->GetLatencySamples(), 0);
    // At 0 semitones the effect passes its input through bit for bit with no delay, from the first
    // sample of the next block. Audio still queued from the shift before must not leak in.
    for (std::size_t i = 0; i < probe.size(); ++i) ASSERT_EQ(p[i], probe[i]) << i;
}

TEST(HybridTransposeEffect, DefaultAgreesWithItsRangeAndUpwardValuesPlayUnshifted) {
    const auto d = CollectParameterDescriptors(HybridTransposeEffect::ParameterTable());
    ASSERT_EQ(d[0].key, "semitones");
    EXPECT_EQ(d[0].defaultValue, -5.0);
    EXPECT_GE(d[0].defaultValue, d[0].min);
    EXPECT_LE(d[0].defaultValue, d[0].max);
    HybridTransposeEffect fresh;
    EXPECT_EQ(fresh.GetParameter("semitones"), d[0].defaultValue) << "a new node starts at the descriptor default";
    fresh.Prepare(kRate, kBlock);
    EXPECT_EQ(fresh.GetLatencySamples(), 1536);

    // The hybrid shifts downward only, so a request for 3 is stored as 0, and then no latency is
    // reported and the input is returned exactly.
    auto fx = Make(Kind::Hybrid, 3, 0);
    EXPECT_EQ(fx->GetParameter("semitones"), 0.0);
    EXPECT_EQ(fx->GetLatencySamples(), 0);
    const Signal x = Pluck(147.0, 4096, kRate);
    const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], x[i]) << i;
    fx->SetParameter("semitones", -3.6);
    EXPECT_DOUBLE_EQ(fx->GetParameter("semitones"), -3.6);
    // The value is stored with its fraction and rounded for the layout. Cut off to −3 it would
    // give the hybrid's latency of 768 instead.
    EXPECT_EQ(fx->GetLatencySamples(), 1536) << "-3.6 plays -4, a large shift";
}

TEST(HybridTransposeEffect, HalfMixAlignsTheDryWithTheWet) {
    auto fx = Make(Kind::Hybrid, -7, 0, 0.5);
    const Signal noise = ConformanceNoise(24000, 5u);
    const auto [y, yr] = RunEffect(*fx, noise, noise, kBlock);
    // The reference is 12000 samples long and the searched output 18000, so each lag up to 3000
    // still overlaps the whole reference, and no lag wins through a shorter sum.
    EXPECT_EQ(CrossCorrelationLag(Signal(noise.begin() + 6000, noise.end() - 6000), Signal(y.begin() + 6000, y.end()), 3000),
              1536);
}

TEST(HybridTransposeEffect, APickAttackOpensTheAssistForTheHoldTime) {
    auto assisted = Make(Kind::Hybrid, -7, 0);
    assisted->SetParameter("transientAssist", 1.0);
    assisted->SetParameter("transientHoldMs", 20.0);
    auto plain = Make(Kind::Hybrid, -7, 0);
    // The second effect differs just in the assist amount, so subtracting the two outputs cancels
    // the shifted signal and leaves what the assist adds.
    plain->SetParameter("transientAssist", 0.0);
    auto& side = static_cast<HybridTransposeEffect&>(*assisted).LeftSide();
    // Silence, then a sharp pick: the gate opens about one latency later (on the
    // aligned dry signal), holds for 20 ms and then decays by 5 % per sample.
    Signal x = Pluck(196.0, 12000, kRate, 4000, 0.8f);
    x[4000] += 0.6f; // the pick's click
    std::vector<float> gate;
    Signal ya(x.size()), yp(x.size()), dummy(x.size());
    // Steps of 32 samples give a gate reading every 0.67 ms, fine enough to follow the 20 ms hold;
    // each reading is the state after its block.
    for (std::size_t k = 0; k < x.size(); k += 32) {
        const float* ins[2] = {x.data() + k, x.data() + k};
        float* outA[2] = {ya.data() + k, dummy.data() + k};
        float* outP[2] = {yp.data() + k, dummy.data() + k};
        assisted->Process(ins, outA, 32);
        plain->Process(ins, outP, 32);
        gate.push_back(side.AssistGate());
    }
    EXPECT_EQ(side.HoldSamples(), 960);
    // The attack at 4000 reaches the aligned dry signal 1536 samples later, at 5536, which is
    // block 173.
    const std::size_t attackBlock = (4000 + 1536) / 32;
    EXPECT_LT(gate[attackBlock - 2], 0.01f);
    EXPECT_GT(gate[attackBlock + 10], 0.95f) << "held open";
    // The hold of 960 samples is 30 blocks. Forty blocks after the attack, 320 samples of decay
    // have passed, and 0.95 to the power 320 is below 1e-6.
    EXPECT_LT(gate[attackBlock + 40], 0.01f) << "closed again after the hold";
    double before = 0.0, during = 0.0;
    for (std::size_t i = 2000; i < 5000; ++i) before = std::max(before, double(std::fabs(ya[i] - yp[i])));
    for (std::size_t i = 5536; i < 6500; ++i) during = std::max(during, double(std::fabs(ya[i] - yp[i])));
    // Until the delayed attack arrives the two outputs must be identical, so the closed gate lets
    // through nothing at all, not merely very little.
    EXPECT_EQ(before, 0.0);
    EXPECT_GT(during, 0.05) << "the unshifted high band comes through";
}

TEST(HybridTransposeEffect, ATinyBrightnessChangeDoesNotReconfigure) {
    auto fx = Make(Kind::Hybrid, -7, 0);
    auto& side = static_cast<HybridTransposeEffect&>(*fx).LeftSide();
    const Signal x = Sine(220.0, 1024, kRate);
    RunEffect(*fx, x, x, kBlock);
    const auto count = side.ConfigureCount();
    // The count does not move, so 0.35 must already be the brightness in force and the step of
    // 1e-12 is taken as no change. The later move to 0.5 proves that the counter does react.
    fx->SetParameter("brightness", 0.35 + 1e-12);
    RunEffect(*fx, x, x, kBlock);
    EXPECT_EQ(side.ConfigureCount(), count);
    fx->SetParameter("brightness", 0.5);
    RunEffect(*fx, x, x, kBlock);
    EXPECT_EQ(side.ConfigureCount(), count + 1);
    EXPECT_DOUBLE_EQ(side.Brightness(), 0.5);
}

TEST(StftTransposers, MissingRightInputIsTheLeftChannel) {
    for (const Kind kind : {Kind::Stft, Kind::Hybrid}) {
        auto missing = Make(kind, -5, 0), copied = Make(kind, -5, 0);
        const Signal x = Pluck(147.0, 8192, kRate);
        Signal l(x.size()), r(x.size()), l2(x.size()), r2(x.size());
        for (std::size_t k = 0; k < x.size(); k += kBlock) {
            const float* ins[2] = {x.data() + k, nullptr};
            const float* both[2] = {x.data() + k, x.data() + k};
            float* outs[2] = {l.data() + k, r.data() + k};
            float* outs2[2] = {l2.data() + k, r2.data() + k};
            AllocationGuard guard;
            missing->Process(ins, outs, kBlock);
            copied->Process(both, outs2, kBlock);
        }
        // Two silent outputs would also be equal, so the right channel is first shown to carry
        // sound.
        EXPECT_GT(Rms(r, 4000, 8192), 0.01);
        for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r[i], r2[i]) << i;
    }
}

TEST(StftTransposers, CommonEffectRulesAtShiftingSettings) {
    // The shared effect rules run on three set-ups that do shift: one with the formant options in
    // use, one with an octave up in mode 1 and a partial mix, and the hybrid at its full octave
    // down. The factory lets the rules make new instances for themselves.
    ExpectCommonEffectRules([] { return std::make_unique<StftTransposeEffect>(); },
                            CollectParameterDescriptors(StftTransposeEffect::ParameterTable()),
                            {{"semitones", -7}, {"quefrencyMs", 1.5}, {"timbre", 1.2}});
    ExpectCommonEffectRules([] { return std::make_unique<StftTransposeEffect>(); },
                            CollectParameterDescriptors(StftTransposeEffect::ParameterTable()),
                            {{"semitones", 12}, {"mode", 1}, {"normalize", 0}, {"mix", 0.6}});
    ExpectCommonEffectRules([] { return std::make_unique<HybridTransposeEffect>(); },
                            CollectParameterDescriptors(HybridTransposeEffect::ParameterTable()), {{"semitones", -12}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
