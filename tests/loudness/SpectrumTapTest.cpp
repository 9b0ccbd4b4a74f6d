#include "engine/loudness/SpectrumTap.h"

#include "tests/loudness/TestSignals.h"
#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <ostream>
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using test::Sine;

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kMs = 1'000'000;

using Levels = std::array<float, SpectrumTap::kBandCount>;

void PushAll(SpectrumTap& tap, const std::vector<float>& left, const std::vector<float>* right, int block = 480) {
    for (std::size_t i = 0; i < left.size(); i += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - i));
        test::AllocationGuard guard;
        tap.Push(left.data() + i, right != nullptr ? right->data() + i : nullptr, n);
    }
}

int BandOf(double hz) {
    // Centre of band h is 20 * 1000^(h / 127): the nearest band in log frequency.
    return static_cast<int>(std::lround(127.0 * std::log(hz / 20.0) / std::log(1000.0)));
}

// Independent reference: naive DFT of the Hann-windowed last n samples, scaled so a
// full-scale sine on a bin reads 1, the largest bin power of a band, tilt added.
double ReferenceBandDb(const std::vector<float>& signal, int n, double rate, int band) {
    const double e = std::pow(1000.0, band / 127.0);
    const double t = n / rate;
    const int lo = std::max(1, static_cast<int>(std::ceil(e * 19.46341182914469 * t)));
    const int hi = std::min(static_cast<int>(std::ceil(e * 20.55138140791104 * t)), n / 2) - 1;
    const std::size_t start = signal.size() - static_cast<std::size_t>(n);
    double best = 0.0;
    for (int k = lo; k <= hi; ++k) {
        std::complex<double> sum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * kPi * i / n);
            sum += w * signal[start + static_cast<std::size_t>(i)] * std::polar(1.0, -2.0 * kPi * k * i / n);
        }
        best = std::max(best, std::norm(sum) * (4.0 / n) * (4.0 / n));
    }
    return std::clamp(10.0 * std::log10(std::max(best, 1e-12)) + 3.0 * std::log2(e * 0.02), -96.0, 0.0);
}

TEST(SpectrumTap, TransformSizeCoversASixthOfASecond) {
    struct Case {
        double rate;
        int size;
    };
    for (const Case c : {Case{22050.0, 4096}, Case{44100.0, 8192}, Case{48000.0, 8192}, Case{96000.0, 16384},
                         Case{192000.0, 16384}, Case{8000.0, 2048}, Case{0.0, 8192}, Case{std::nan(""), 8192}}) {
        auto tap = std::make_unique<SpectrumTap>();
        Levels out{};
        tap->Read(c.rate, out.data(), 0);
        EXPECT_EQ(tap->FftSize(), c.size) << c.rate;
    }
}

struct SineCase {
    const char* name;
    double rate;
    double hz;
    double toleranceToZeroDb; // Hann scalloping: 0.63 dB a third of a bin off, 0.33 dB at 0.24
};

void PrintTo(const SineCase& c, std::ostream* os) { *os << c.name; }

class SpectrumTapSine : public ::testing::TestWithParam<SineCase> {};

TEST_P(SpectrumTapSine, FullScaleSineReadsAboutZeroDbInItsBand) {
    const SineCase& c = GetParam();
    auto tap = std::make_unique<SpectrumTap>();
    const std::vector<float> tone = Sine(c.rate, c.hz, 0.0, 0.5);
    PushAll(*tap, tone, &tone);
    Levels out{};
    tap->Read(c.rate, out.data(), 1000 * kMs);
    const int band = BandOf(c.hz);
    const int n = tap->FftSize();
    EXPECT_NEAR(out[static_cast<std::size_t>(band)], ReferenceBandDb(tone, n, c.rate, band), 0.02);
    EXPECT_NEAR(out[static_cast<std::size_t>(band)], 0.0, c.toleranceToZeroDb);
    // Far from the tone, only window leakage: well down.
    EXPECT_LT(out[static_cast<std::size_t>(BandOf(c.hz * 8.0 < 20000.0 ? c.hz * 8.0 : c.hz / 8.0))], -40.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpectrumTapSine,
    ::testing::Values(
        SineCase{"OneKilohertzAt48k", 48000.0, 1000.0, 0.7},
        SineCase{"OneKilohertzAt44k", 44100.0, 1000.0, 0.4},
        // Exactly on bin 171 of 8192 (1001.95 Hz): no scalloping, only the +0.0085 dB tilt.
        SineCase{"OnBinAt48k", 48000.0, 171.0 * 48000.0 / 8192.0, 0.03},
        // On bin 683 of 16384 at 96 kHz (4001.95 Hz): +6 dB tilt two octaves up is clamped to 0.
        SineCase{"OnBinAt96kClampsTiltToZero", 96000.0, 683.0 * 96000.0 / 16384.0, 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpectrumTap, StereoIsAveragedAndMonoUsesLeft) {
    const std::vector<float> tone = Sine(48000.0, 171.0 * 48000.0 / 8192.0, 0.0, 0.5);
    const std::vector<float> silent(tone.size(), 0.0f);
    auto averaged = std::make_unique<SpectrumTap>();
    PushAll(*averaged, tone, &silent);
    auto mono = std::make_unique<SpectrumTap>();
    PushAll(*mono, tone, nullptr);
    Levels a{}, b{};
    averaged->Read(48000.0, a.data(), 0);
    mono->Read(48000.0, b.data(), 0);
    const auto band = static_cast<std::size_t>(BandOf(1001.95));
    EXPECT_NEAR(b[band], 0.0, 0.03);
    EXPECT_NEAR(a[band], -6.0206, 0.03); // half the amplitude
}

TEST(SpectrumTap, BandsAtOrAboveFortyNinePercentOfTheRateAreInactive) {
    const double rate = 32000.0; // 0.49 * 32000 = 15680 Hz
    auto tap = std::make_unique<SpectrumTap>();
    // A loud tone at 15.9 kHz would otherwise show in its band.
    const std::vector<float> tone = Sine(rate, 15900.0, 0.0, 0.5);
    PushAll(*tap, tone, nullptr);
    Levels out{};
    tap->Read(rate, out.data(), 0);
    int inactive = 0;
    for (int h = 0; h < SpectrumTap::kBandCount; ++h) {
        const double fc = 20.0 * std::pow(1000.0, h / 127.0);
        EXPECT_EQ(tap->BandAt(h).inactive, fc >= 0.49 * rate) << h;
        if (fc >= 0.49 * rate) {
            ++inactive;
            EXPECT_EQ(out[static_cast<std::size_t>(h)], -96.0f) << h;
        }
    }
    EXPECT_GT(inactive, 0);
    // At 44.1 kHz the threshold is 21609 Hz, above the top band (20 kHz): all active.
    auto tap44 = std::make_unique<SpectrumTap>();
    tap44->Read(44100.0, out.data(), 0);
    for (int h = 0; h < SpectrumTap::kBandCount; ++h) {
        EXPECT_FALSE(tap44->BandAt(h).inactive) << h;
    }
}

TEST(SpectrumTap, BandLayoutAt48k) {
    auto tap = std::make_unique<SpectrumTap>();
    Levels out{};
    tap->Read(48000.0, out.data(), 0);
    const double t = 8192.0 / 48000.0;
    // Band 0 (20 Hz): edges 19.46 .. 20.55 Hz lie within one bin (5.86 Hz wide):
    // lowBin = ceil(3.32) = 4, highBin = ceil(3.51) - 1 = 3, so it interpolates at 3.41.
    EXPECT_EQ(tap->BandAt(0).lowBin, 4);
    EXPECT_EQ(tap->BandAt(0).highBin, 3);
    EXPECT_NEAR(tap->BandAt(0).centerBin, 20.0 * t, 1e-9);
    EXPECT_NEAR(tap->BandAt(0).tiltDb, 3.0 * std::log2(0.02), 1e-5);
    // Top band (20 kHz): bins ceil(19463.4 t) = 3322 .. ceil(20551.4 t) - 1 = 3507.
    EXPECT_EQ(tap->BandAt(127).lowBin, 3322);
    EXPECT_EQ(tap->BandAt(127).highBin, 3507);
    EXPECT_NEAR(tap->BandAt(127).tiltDb, 3.0 * std::log2(20.0), 1e-5);
}

TEST(SpectrumTap, NarrowBandsInterpolateAtTheirCentre) {
    // A sine on bin 4 (23.44 Hz) at 48 kHz: band 0 interpolates between bins 3 and 4
    // at 3.413; bin 4 reads 1 and bin 3 holds the Hann neighbour at half the amplitude
    // (window coefficients 0.5, -0.25, -0.25), a quarter of the power.
    const double hz = 4.0 * 48000.0 / 8192.0;
    const std::vector<float> tone = Sine(48000.0, hz, 0.0, 0.5);
    auto tap = std::make_unique<SpectrumTap>();
    PushAll(*tap, tone, nullptr);
    Levels out{};
    tap->Read(48000.0, out.data(), 0);
    const double c = 20.0 * 8192.0 / 48000.0;
    const double frac = c - 3.0;
    const double value = 0.25 * (1.0 - frac) + 1.0 * frac;
    const double expected = 10.0 * std::log10(value) + 3.0 * std::log2(0.02);
    EXPECT_NEAR(out[0], expected, 0.02);
}

TEST(SpectrumTap, DisplayAttacksFastAndReleasesSlowly) {
    const double rate = 48000.0;
    const std::vector<float> tone = Sine(rate, 171.0 * rate / 8192.0, 0.0, 1.0);
    const auto band = static_cast<std::size_t>(BandOf(1001.95));
    auto tap = std::make_unique<SpectrumTap>();
    Levels out{};
    // First read with no audio: jumps to the targets (-96), no smoothing.
    tap->Read(rate, out.data(), 0);
    EXPECT_EQ(out[band], -96.0f);

    // 10 ms of audio before each read, read every 10 ms.
    std::size_t pos = 0;
    auto pushAndRead = [&](std::int64_t now) {
        {
            test::AllocationGuard guard;
            tap->Push(tone.data() + pos, nullptr, 480);
        }
        pos += 480;
        tap->Read(rate, out.data(), now);
    };
    // A full transform frame of tone read right after a reset shows the level at once.
    tap->Push(tone.data(), nullptr, 8192);
    pos = 8192;
    tap->Reset();
    tap->Push(tone.data() + pos, nullptr, 8192);
    pos += 8192;
    tap->Read(rate, out.data(), 0);
    const double target = 3.0 * std::log2(1001.953125 / 1000.0);
    EXPECT_NEAR(out[band], target, 0.03);

    // Attack: from -96 towards the target over 10 ms closes 1 - e^-0.5 of the gap.
    tap->Reset();
    tap->Read(rate, out.data(), 10 * kMs); // no audio since the reset: targets -96, display jumps
    EXPECT_EQ(out[band], -96.0f);
    tap->Push(tone.data() + pos, nullptr, 8192);
    pos += 8192;
    tap->Read(rate, out.data(), 20 * kMs);
    EXPECT_NEAR(out[band], -96.0 + (target + 96.0) * (1.0 - std::exp(-0.5)), 0.05);
    for (int i = 3; i < 40; ++i) {
        pushAndRead(i * 10 * kMs);
    }
    EXPECT_NEAR(out[band], target, 0.03);
    const float settled = out[band];

    // No new audio for up to 0.3 s: the target stays, the display holds.
    tap->Read(rate, out.data(), (390 + 290) * kMs);
    EXPECT_NEAR(out[band], settled, 1e-3);
    // More than 0.3 s: targets drop to -96 and the display releases over the 100 ms
    // since the last read: d + (-96 - d) (1 - e^(-0.1 * 10 / 3)).
    tap->Read(rate, out.data(), (390 + 390) * kMs);
    EXPECT_NEAR(out[band], settled + (-96.0 - settled) * (1.0 - std::exp(-1.0 / 3.0)), 0.05);
}

TEST(SpectrumTap, ResetJumpsToNewLevelsWithoutSmoothing) {
    const double rate = 48000.0;
    const std::vector<float> loud = Sine(rate, 171.0 * rate / 8192.0, 0.0, 0.5);
    const std::vector<float> quiet = Sine(rate, 171.0 * rate / 8192.0, -40.0, 0.5);
    const auto band = static_cast<std::size_t>(BandOf(1001.95));
    auto tap = std::make_unique<SpectrumTap>();
    Levels out{};
    PushAll(*tap, loud, nullptr);
    tap->Read(rate, out.data(), 0);
    EXPECT_NEAR(out[band], 0.0, 0.03);

    tap->Reset();
    // Without audio since the reset the analysis does not run.
    PushAll(*tap, quiet, nullptr);
    tap->Read(rate, out.data(), 10 * kMs);
    EXPECT_NEAR(out[band], -40.0, 0.05);
}

TEST(SpectrumTap, ShortHistoryAfterResetCountsMissingSamplesAsZero) {
    const double rate = 48000.0;
    const std::vector<float> loud = Sine(rate, 171.0 * rate / 8192.0, 0.0, 0.5);
    auto tap = std::make_unique<SpectrumTap>();
    PushAll(*tap, loud, nullptr);
    tap->Reset();
    // 4096 new samples of the same tone: only half of the frame holds signal, which
    // the window weights as its first or second half: amplitude halves, -6.02 dB.
    std::vector<float> half(loud.begin(), loud.begin() + 4096);
    PushAll(*tap, half, nullptr, 4096);
    Levels out{};
    tap->Read(rate, out.data(), 0);
    std::vector<float> reference(8192 - 4096, 0.0f);
    reference.insert(reference.end(), half.begin(), half.end());
    const auto band = static_cast<std::size_t>(BandOf(1001.95));
    EXPECT_NEAR(out[band], ReferenceBandDb(reference, 8192, rate, static_cast<int>(band)), 0.02);
    EXPECT_NEAR(out[band], -6.02, 0.2);
}

TEST(SpectrumTap, PushesOfAnySizeNeverAllocate) {
    auto tap = std::make_unique<SpectrumTap>();
    std::vector<float> big(100000, 0.25f);
    test::AllocationGuard guard;
    tap->Push(nullptr, big.data(), 100);
    tap->Push(big.data(), nullptr, 0);
    tap->Push(big.data(), big.data(), -1);
    tap->Push(big.data(), big.data(), static_cast<int>(big.size()));
    tap->Push(big.data(), nullptr, 7);
}

TEST(SpectrumTap, ReadAtAFixedRateDoesNotAllocateAfterTheFirst) {
    auto tap = std::make_unique<SpectrumTap>();
    const std::vector<float> tone = Sine(48000.0, 440.0, -6.0, 0.2);
    Levels out{};
    tap->Read(48000.0, out.data(), 0);
    PushAll(*tap, tone, nullptr);
    EXPECT_EQ(test::CountHeapOperations([&] { tap->Read(48000.0, out.data(), 20 * kMs); }), 0u);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
