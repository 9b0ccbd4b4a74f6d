// The simple cabinet's design model against independent formulas: the sixth-order
// Butterworth low-pass against the bilinear Butterworth magnitude, the cookbook
// sections at their defining frequencies, the microphone rows, delays, reflections,
// spread, size and the level references.

#include <cmath>
#include <complex>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "effects/amp/cab/SimpleCabDesign.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Compares the filters, gains and delays that SimpleCabDesign computes with formulas worked out
// separately in the tests. Each test prepares a design for a sample rate, fills in
// SimpleCabSettings, calls Compute and reads the resulting set per channel and microphone.
// Coefficients are judged by their response, found by evaluating the section on the unit circle,
// so a test does not depend on how they were derived. In a channel's cabinet array, section 0 is
// the high-pass, 1 the resonance, 2 the mids, 3 the presence and 4 to 6 the low-pass, and the
// tests rely on that order.
double MagnitudeDb(const BiquadCoefficients& c, double f, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
    const std::complex<double> h = (c.b0 + c.b1 * z1 + c.b2 * z1 * z1) / (1.0 + c.a1 * z1 + c.a2 * z1 * z1);
    return 20.0 * std::log10(std::abs(h));
}

// Prepare fixes the sample rate and also sets up the level references, which an unprepared design
// reports as 0 dB.
SimpleCabDesign Prepared(double rate) {
    SimpleCabDesign d;
    d.Prepare(rate);
    return d;
}

struct LowPassCase {
    const char* name;
    int cabinet;
    double brightness;
    double spread;
    int channel;
    double rate;
};

class ButterworthLowPass : public ::testing::TestWithParam<LowPassCase> {};

// The three low-pass sections together are a bilinear sixth-order Butterworth:
// |H|² = 1 / (1 + (tan(ω/2) / tan(ωc/2))^12), cutoff (lpFreq + brightness·lpSlope)·2^(0.15·side·spread).
TEST_P(ButterworthLowPass, CascadeMatchesTheButterworthMagnitude) {
    const LowPassCase& c = GetParam();
    const SimpleCabDesign d = Prepared(c.rate);
    SimpleCabSettings s;
    s.cabinet = c.cabinet;
    s.brightness = c.brightness;
    s.spread = c.spread;
    const SimpleCabFilterSet set = d.Compute(s);
    const SimpleCabCabinetVoicing& r = SimpleCabCabinet(c.cabinet);
    // Spread moves the left channel down and the right one up. At full spread the cutoffs are
    // multiplied by 2^−0.15 = 0.90 and 2^0.15 = 1.11. Without spread both channels share one
    // cutoff.
    const double side = c.spread > 0.0 ? (c.channel == 0 ? -1.0 : 1.0) : 0.0;
    // The limit keeps the cutoff below half the sample rate, where tan(π fc / rate) grows without
    // bound. At 8 kHz it is 3920 Hz.
    const double fc = std::min((r.lpFreq + c.brightness * r.lpSlope) * std::pow(2.0, 0.15 * side * c.spread), 0.49 * c.rate);
    for (const double f : {100.0, 1000.0, 0.5 * fc, fc, 1.3 * fc, 2.0 * fc}) {
        // With the 3920 Hz cutoff at an 8 kHz rate, 1.3·fc and 2·fc lie above Nyquist, where the
        // formula has no meaning.
        if (f >= 0.5 * c.rate) continue;
        double db = 0.0;
        // The sections run in series, so their decibels add. None of the three has to be a
        // Butterworth filter by itself; the sum does.
        for (int k = 4; k < 7; ++k) db += MagnitudeDb(set.channel[c.channel].cabinet[k], f, c.rate);
        const double ratio = std::tan(std::numbers::pi * f / c.rate) / std::tan(std::numbers::pi * fc / c.rate);
        // At the cutoff the ratio is 1 and the level is −10·log10(2) = −3.01 dB, whichever cutoff
        // was chosen.
        const double expected = -10.0 * std::log10(1.0 + std::pow(ratio, 12.0));
        EXPECT_NEAR(db, expected, 1e-9) << f << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(SimpleCabDesign, ButterworthLowPass,
                         ::testing::Values(LowPassCase{"Closed4x12Default", 0, 0.5, 0.0, 0, 48000},
                                           LowPassCase{"Open1x12Dark", 1, 0.0, 0.0, 0, 48000},
                                           LowPassCase{"Open4x10Bright", 4, 1.0, 0.0, 0, 44100},
                                           LowPassCase{"SpreadLeftLower", 2, 0.5, 1.0, 0, 48000},
                                           LowPassCase{"SpreadRightHigher", 2, 0.5, 1.0, 1, 48000},
                                           LowPassCase{"LowRateLimitsTheCutoff", 4, 1.0, 0.0, 0, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SectionCase {
    const char* name;
    SimpleCabSettings settings;
    int channel;
};

class CabinetSections : public ::testing::TestWithParam<SectionCase> {};

// Each cookbook section at the frequency its formula places it: the high-pass is a Q of
// 0.707 down (|H| = Q), the peaking sections give their gain exactly.
TEST_P(CabinetSections, SitWhereTheFormulasPlaceThem) {
    const SectionCase& c = GetParam();
    constexpr double kRate = 48000.0;
    const SimpleCabDesign d = Prepared(kRate);
    const SimpleCabSettings& s = c.settings;
    const SimpleCabFilterSet set = d.Compute(s);
    const auto& sec = set.channel[c.channel].cabinet;
    const SimpleCabCabinetVoicing& r = SimpleCabCabinet(s.cabinet);
    const double side = s.spread > 0.0 ? (c.channel == 0 ? -1.0 : 1.0) : 0.0;
    const double sp = side * s.spread;
    // Size 0.5 is neutral, 0 raises the frequencies by √2 and 1 lowers them by √2. The factor
    // applies to the high-pass and the resonance; the mids and presence stay where they are.
    const double k = std::pow(2.0, 0.5 - s.size);
    const double hp = (r.hpFreq - s.bass * r.hpBassSlope) * k;
    EXPECT_NEAR(MagnitudeDb(sec[0], hp, kRate), 20.0 * std::log10(0.707), 1e-9);
    const double res = r.resonanceFreq * k * std::pow(2.0, 0.2 * sp);
    EXPECT_NEAR(MagnitudeDb(sec[1], res, kRate), r.resonanceGain + s.bass * r.resonanceGainPerBass, 1e-9);
    // The mids control adds −6 to +6 dB to the cabinet's own gain, with 0.5 adding nothing.
    EXPECT_NEAR(MagnitudeDb(sec[2], r.midFreq, kRate), r.midGain + 12.0 * (s.mids - 0.5), 1e-9);
    // Presence spreads the opposite way to the resonance. At spread 0.8 on the left, the resonance
    // moves by 2^−0.16 = 0.90 and the presence by 2^0.2 = 1.15.
    const double presence = (r.presenceFreq + s.presence * r.presenceFreqSlope) * std::pow(2.0, -0.25 * sp);
    EXPECT_NEAR(MagnitudeDb(sec[3], presence, kRate), r.presenceGain + s.presence * r.presenceGainSlope, 1e-9);
}

// The four middle arguments are all doubles in a row, so a swapped pair would compile unnoticed.
// Brightness and the microphones keep their defaults, as the sections under test do not depend on
// them.
SimpleCabSettings With(int cabinet, double size, double bass, double mids, double presence, double spread = 0.0) {
    SimpleCabSettings s;
    s.cabinet = cabinet;
    s.size = size;
    s.bass = bass;
    s.mids = mids;
    s.presence = presence;
    s.spread = spread;
    return s;
}

INSTANTIATE_TEST_SUITE_P(SimpleCabDesign, CabinetSections,
                         ::testing::Values(SectionCase{"Defaults", With(0, 0.5, 0.5, 0.5, 0.5), 0},
                                           SectionCase{"SmallBoomy", With(1, 0.0, 1.0, 0.0, 1.0), 0},
                                           SectionCase{"LargeThin", With(3, 1.0, 0.0, 1.0, 0.0), 0},
                                           SectionCase{"Open4x10", With(4, 0.3, 0.7, 0.2, 0.9), 0},
                                           SectionCase{"SpreadLeft", With(2, 0.5, 0.5, 0.5, 0.5, 0.8), 0},
                                           SectionCase{"SpreadRight", With(2, 0.5, 0.5, 0.5, 0.5, 0.8), 1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct MicCase {
    const char* name;
    int type;
    double position;
    double distance;
    double lowDb, midDb, highDb; // worked out from the microphone row by hand
};

// Position 0.5 shows the microphone row's plain gains, and other positions add to them. For the
// ribbon, moving to the edge changes 3, −2, −6 dB into 4.5, −4, −15, that is by +1.5, −2 and −9.
class MicrophoneSections : public ::testing::TestWithParam<MicCase> {};

// Low shelf gain read at DC, peak at 4 kHz, high shelf at Nyquist.
TEST_P(MicrophoneSections, CarryTheRowGainsAndThePlacement) {
    const MicCase& c = GetParam();
    constexpr double kRate = 48000.0;
    const SimpleCabDesign d = Prepared(kRate);
    SimpleCabSettings s;
    s.micType = c.type;
    s.micPosition = c.position;
    s.micDistance = c.distance;
    const SimpleCabMicDesign& m = d.Compute(s).channel[0].mic[0];
    // A shelf reaches its full gain just at its end of the band, so the low one is read at 0 Hz
    // and the high one at 24000 Hz. Anywhere between, the reading would include part of the slope.
    EXPECT_NEAR(MagnitudeDb(m.low, 0.0, kRate), c.lowDb, 1e-6);
    EXPECT_NEAR(MagnitudeDb(m.mid, 4000.0, kRate), c.midDb, 1e-9);
    EXPECT_NEAR(MagnitudeDb(m.high, 24000.0, kRate), c.highDb, 1e-6);
    // The second microphone is blended out by default, so the first has full gain.
    EXPECT_EQ(m.gain, 1.0);
}

// Distance 0.5: D = 0.25 m, proximity cut 6·p·(1 − e^(−0.25/0.15)) = 4.8667·p dB.
INSTANTIATE_TEST_SUITE_P(
    SimpleCabDesign, MicrophoneSections,
    ::testing::Values(MicCase{"DynamicCentre", 0, 0.5, 0.0, 0.0, 0.0, 0.0},
                      MicCase{"RibbonCentre", 1, 0.5, 0.0, 3.0, -2.0, -6.0},
                      MicCase{"CondenserCentre", 2, 0.5, 0.0, -1.0, -1.5, 4.0},
                      MicCase{"RibbonEdge", 1, 1.0, 0.0, 4.5, -4.0, -15.0},
                      MicCase{"CondenserCap", 2, 0.0, 0.0, -1.0, 1.5, 6.5},
                      MicCase{"DynamicBackedOff", 0, 0.5, 0.5, -4.8667464, 0.0, 0.0},
                      MicCase{"RibbonBackedOff", 1, 0.5, 0.5, 3.0 - 1.3 * 4.8667464, -2.0, -6.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleCabDesign, DelaysAndReflectionsFollowTheDistances) {
    const SimpleCabDesign d = Prepared(48000.0);
    SimpleCabSettings s;
    EXPECT_EQ(d.Compute(s).channel[0].mic[0].reflectionGain, 0.0) << "a close mic hears no floor";
    EXPECT_EQ(d.Compute(s).channel[0].mic[0].directDelay, 0.0);
    s.mic2Blend = 0.5;
    s.mic2Distance = 1.0;
    const SimpleCabFilterSet set = d.Compute(s);
    EXPECT_EQ(set.channel[0].mic[0].directDelay, 0.0);
    // Delays are in samples and count from the nearer microphone, so the close one has none. One
    // metre at 343 m/s is 48000 / 343 = 139.9 samples.
    EXPECT_NEAR(set.channel[0].mic[1].directDelay, 48000.0 / 343.0, 1e-9);
    EXPECT_NEAR(set.channel[0].mic[1].gain, 0.5, 1e-12);
    // Floor bounce of a mic 1 m out at 0.35 m height: path hypot(1, 0.7).
    const double path = std::hypot(1.0, 0.7);
    // The gain is the height term 0.7 over the path length: 0.7 / 1.2207 = 0.573.
    EXPECT_NEAR(set.channel[0].mic[1].reflectionGain, 0.7 / path, 1e-12);
    // The reflection delay includes the direct delay. The detour of 0.2207 m is 30.9 samples,
    // added to 139.9 for about 170.8 in total.
    EXPECT_NEAR(set.channel[0].mic[1].reflectionDelay, (path - 1.0) / 343.0 * 48000.0 + 48000.0 / 343.0, 1e-9);
    s.mic2Polarity = true;
    // Polarity appears as the sign of the gain. Reading channel 1 here also shows that the second
    // microphone reaches both channels.
    EXPECT_NEAR(d.Compute(s).channel[1].mic[1].gain, -0.5, 1e-12);
    // Without a second mic only the first mic's distance counts, and it is not delayed.
    s.mic2Blend = 0.0;
    s.micDistance = 0.8;
    EXPECT_EQ(d.Compute(s).channel[0].mic[0].directDelay, 0.0);
    EXPECT_FALSE(d.Compute(s).mic2Active);
}

TEST(SimpleCabDesign, SizeScalesTheCabinetFrequenciesByAHalfOctave) {
    constexpr double kRate = 48000.0;
    const SimpleCabDesign d = Prepared(kRate);
    for (const double size : {0.0, 1.0}) {
        SimpleCabSettings s;
        s.size = size;
        const auto& sec = d.Compute(s).channel[0].cabinet;
        // 140 Hz is the resonance of the default cabinet at neutral size, so the peak is expected
        // near 198 Hz for size 0 and 99 Hz for size 1.
        const double f = 140.0 * (size == 0.0 ? std::sqrt(2.0) : 1.0 / std::sqrt(2.0));
        EXPECT_NEAR(MagnitudeDb(sec[1], f, kRate), 6.0 + 0.5 * 8.0, 1e-9);
        // The old centre must have lost at least 0.5 dB. Without this check, a resonance so broad
        // that it reads the full gain at both places would pass.
        EXPECT_LT(MagnitudeDb(sec[1], 140.0, kRate), 6.0 + 0.5 * 8.0 - 0.5);
    }
}

TEST(SimpleCabDesign, SpreadDesignsTheChannelsApartAndNoSpreadCopiesThem) {
    const SimpleCabDesign d = Prepared(48000.0);
    SimpleCabSettings s;
    const SimpleCabFilterSet same = d.Compute(s);
    EXPECT_FALSE(same.spreadActive);
    // Exact equality is expected, since without spread the right channel is a copy and not a
    // second calculation.
    for (int k = 0; k < 7; ++k) EXPECT_EQ(same.channel[0].cabinet[k].b0, same.channel[1].cabinet[k].b0);
    s.spread = 0.5;
    const SimpleCabFilterSet wide = d.Compute(s);
    EXPECT_TRUE(wide.spreadActive);
    EXPECT_NE(wide.channel[0].cabinet[1].b0, wide.channel[1].cabinet[1].b0);
    EXPECT_NE(wide.channel[0].mic[0].high.b0, wide.channel[1].mic[0].high.b0);
}

TEST(SimpleCabDesign, LevelReferencesKeepTheCabinetsComparable) {
    const SimpleCabDesign fresh;
    EXPECT_EQ(fresh.SampleRate(), 48000.0);
    EXPECT_EQ(fresh.ReferenceLevelDb(), 0.0);
    const SimpleCabDesign d = Prepared(44100.0);
    // Analysis frequencies are stored in radians per sample, so they depend on the prepared rate.
    // There are 54, from 60 to 6000 Hz in equal ratios, and the last has index 53.
    EXPECT_NEAR(d.AnalysisFrequency(0), 2.0 * std::numbers::pi * 60.0 / 44100.0, 1e-15);
    EXPECT_NEAR(d.AnalysisFrequency(53), 2.0 * std::numbers::pi * 6000.0 / 44100.0, 1e-12);
    // Cabinet 0 is the reference the others are adjusted to, so its own correction is exactly
    // zero.
    EXPECT_EQ(d.CabinetCompensationDb(0), 0.0);
    // Level by brute force over the 54 frequencies, each compensated cabinet at the reference.
    for (int c = 0; c < 5; ++c) {
        SimpleCabSettings s;
        s.cabinet = c;
        const SimpleCabFilterSet set = d.Compute(s);
        double mean = 0.0;
        for (int i = 0; i < 54; ++i) {
            const double w = 2.0 * std::numbers::pi * 60.0 * std::pow(100.0, i / 53.0) / 44100.0;
            // std::norm is the squared magnitude, so this averages power. That is why the level
            // below uses 10·log10 and not 20.
            mean += std::norm(SimpleCabDesign::EvaluateChannel(set, 0, w)) / 54.0;
        }
        EXPECT_NEAR(10.0 * std::log10(mean) + d.CabinetCompensationDb(c), d.ReferenceLevelDb(), 1e-9) << c;
    }
    SimpleCabSettings silent;
    // A full blend leaves the first microphone with no gain, so setting the second one's to zero
    // below silences the channel completely.
    silent.mic2Blend = 1.0;
    silent.mic2Polarity = false;
    silent.micDistance = 0.0;
    SimpleCabFilterSet none = d.Compute(silent);
    for (auto& ch : none.channel) ch.mic[1].gain = 0.0;
    EXPECT_EQ(SimpleCabDesign::EvaluateChannel(none, 0, 0.1), std::complex<double>(0.0, 0.0));
    // The logarithm of zero power would be minus infinity, so silence is reported as −200 dB, a
    // finite value that later arithmetic can use.
    EXPECT_EQ(d.MeasureLevel(none), -200.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
