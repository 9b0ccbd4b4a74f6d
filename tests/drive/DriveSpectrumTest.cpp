// Harmonics and aliases of a driven sine, measured with a direct DFT: at 8x the aliased
// energy is small, less oversampling lets more through, and the harmonic content (THD)
// is the same as the 8x reference's.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/drive/DistortionEffect.h"
#include "effects/amp/drive/FuzzEffect.h"
#include "effects/amp/drive/OverdriveEffect.h"
#include "tests/drive/SignalTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr std::size_t kWindow = 4800; // 10 Hz bins
constexpr std::size_t kToneBin = 263; // 2630 Hz: prime bin, so no alias lands on a harmonic

struct Measurement {
    double thdDb;
    double aliasDb;
};

template <typename Effect>
Measurement Measure(int factor, int model, double drive, double amplitude = 0.25) {
    Effect fx;
    fx.SetOversamplingOverride(factor);
    fx.SetParameter("model", model);
    fx.SetParameter("drive", drive);
    fx.Prepare(kRate, 512);
    const Signal x = Sine(kToneBin * kRate / kWindow, kRate, 3 * kWindow, amplitude);
    const Signal y = RunStereo(fx, x, 512);
    const std::vector<double> p = PowerSpectrum(y, kWindow);
    const double fundamental = p[kToneBin];
    double harmonics = 0.0, other = 0.0;
    for (std::size_t k = 1; k < p.size(); ++k) {
        if (k % kToneBin == 0) {
            if (k != kToneBin) harmonics += p[k];
        } else {
            other += p[k];
        }
    }
    return {10.0 * std::log10(harmonics / fundamental), 10.0 * std::log10(other / fundamental)};
}

struct SpectrumCase {
    std::string name;
    std::function<Measurement(int)> measure;
};

class DriveSpectrum : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(DriveSpectrum, AliasesFallWithOversamplingAndHarmonicsMatchTheReference) {
    const Measurement x2 = GetParam().measure(2);
    const Measurement x4 = GetParam().measure(4);
    const Measurement x8 = GetParam().measure(8);
    RecordProperty("alias_db_2x", std::to_string(x2.aliasDb));
    RecordProperty("alias_db_8x", std::to_string(x8.aliasDb));
    EXPECT_GT(x8.thdDb, -50.0) << "the pedal distorts";
    EXPECT_LT(x8.aliasDb, x8.thdDb - 30.0) << "aliases far below the harmonics at 8x";
    if (x2.aliasDb < -120.0) {
        // A gentle curve (the LPB-1's) leaves nothing to fold back even at 2x: every factor
        // sits at the single-precision floor.
        EXPECT_LT(x8.aliasDb, -120.0);
    } else {
        EXPECT_GT(x2.aliasDb, x8.aliasDb + 6.0);
        EXPECT_GT(x4.aliasDb, x8.aliasDb);
    }
    EXPECT_NEAR(x4.thdDb, x8.thdDb, 1.5);
    EXPECT_NEAR(x2.thdDb, x8.thdDb, 3.0);
}

std::vector<SpectrumCase> EveryModel() {
    std::vector<SpectrumCase> cases;
    const char* distortion[] = {"Rat", "Ds1", "DistortionPlus", "MetalZone"};
    const char* fuzz[] = {"FuzzFace", "BigMuff", "ToneBender", "FuzzTone", "SuperFuzz"};
    const char* overdrive[] = {"Ts808", "Centaur", "Bluesbreaker", "Marnel", "Fulldrive", "Lpb1", "Rangemaster"};
    for (int m = 0; m < 4; ++m)
        cases.push_back({distortion[m], [m](int f) { return Measure<DistortionEffect>(f, m, 0.8); }});
    for (int m = 0; m < 5; ++m) cases.push_back({fuzz[m], [m](int f) { return Measure<FuzzEffect>(f, m, 0.8); }});
    // The LPB-1 boosts by 24 dB at full drive: less drive and a quieter tone keep its
    // output below the final limiter, which runs at the base rate.
    for (int m = 0; m < 7; ++m)
        cases.push_back({overdrive[m], [m](int f) { return Measure<OverdriveEffect>(f, m, m == 5 ? 0.7 : 1.0, m == 5 ? 0.12 : 0.25); }});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Models, DriveSpectrum, ::testing::ValuesIn(EveryModel()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
