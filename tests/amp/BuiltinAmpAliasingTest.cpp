#include <cmath>

#include <gtest/gtest.h>

#include "tests/amp/AmpTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Full drive: highest gain, voice B, four stages, power tube fully in.
constexpr Setting kFullDrive[] = {{"gain", 1.0}, {"voice", 1.0}, {"stageCount", 4}, {"powerDrive", 1.0}};

struct Spectrum {
    double fundamental = 0.0;
    double aliases = 0.0; // below 20 kHz, off the fundamental and its in-band harmonics
    double AliasDbc() const { return 10.0 * std::log10(aliases / fundamental); }
};

// A 5 kHz sine (on a bin of the analysis frame, so nothing leaks) at −6 dBFS through the
// amp at base rate fs with the given factor. Below 20 kHz the true harmonics of 4998 Hz
// are bins 853·k (k ≤ 4); everything else there is folded from above the oversampled
// Nyquist frequency or from the decimators' stopbands.
Spectrum MeasureAliasing(double rate, int factor) {
    const std::size_t frame = static_cast<std::size_t>(8192 * rate / 48000.0);
    const double bin = rate / static_cast<double>(frame);
    const double f = 853.0 * bin;
    auto amp = std::make_unique<BuiltinAmpEffect>();
    amp->SetOversamplingOverride(factor);
    for (const auto& [key, value] : kFullDrive) amp->SetParameter(key, value);
    amp->Prepare(rate, 512);
    const std::size_t settle = static_cast<std::size_t>(rate / 2);
    const Signal y = RunStereo(*amp, Sine(f, rate, settle + frame, 0.5));
    Spectrum s;
    for (int k = 1; k * bin < 20000.0; ++k) {
        const double p = BinPower(y, settle, frame, k * bin, rate);
        bool harmonic = false;
        for (int h = 2; h <= 4; ++h) harmonic = harmonic || std::abs(k - 853 * h) <= 1;
        if (std::abs(k - 853) <= 1) s.fundamental += p;
        else if (!harmonic) s.aliases += p;
    }
    return s;
}

// Measured: −28.9 dBc at 4x, −44.3 dBc for the 8x reference, −19.3 and −12.0 dBc at
// 2x and 1x. A decimator that stopped filtering, or a factor that silently fell back,
// would land near the 1x figure.
TEST(AmpAliasing, FiveKilohertzAtFullDriveAtFourTimesAgainstAnEightTimesReference) {
    const Spectrum four = MeasureAliasing(48000.0, 4);
    // The reference runs the same core at 384 kHz: a 96 kHz base rate with 4x.
    const Spectrum eight = MeasureAliasing(96000.0, 4);
    const Spectrum none = MeasureAliasing(48000.0, 1);
    EXPECT_LT(four.AliasDbc(), -26.0);
    EXPECT_LT(eight.AliasDbc(), four.AliasDbc() - 10.0) << "the reference must really be cleaner";
    EXPECT_GT(none.AliasDbc(), four.AliasDbc() + 10.0) << "the measure sees aliasing where there is some";
    // The fundamental itself is the same in all three (the level model does not care
    // about the rate): within 0.5 dB.
    EXPECT_NEAR(10.0 * std::log10(four.fundamental / eight.fundamental), 0.0, 0.5);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
