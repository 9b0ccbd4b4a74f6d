// Every pitch engine of the tree, through the effect that offers it, shifts each open
// string of a guitar (a steady six-harmonic tone) to within one cent of the target:
// -24, -12, -7, +7 and +12 semitones wherever the effect's range reaches (the STFT
// transposer's Low Latency layout holds the low E to 8 cents at -12 and +7, see its row);
// and pure sines from 82 Hz to 1 kHz by -24 to +24 semitones, down to outputs of 20 Hz.
// The pitch is the peak of a finely searched DFT of the output taken after the latency.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/HarmonizerEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "effects/fx/pitch/StftTransposeEffect.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

struct OpenString {
    const char* name;
    double hz;
};
constexpr OpenString kStrings[] = {{"E2", 82.41}, {"A2", 110.0}, {"D3", 146.83}, {"G3", 196.0}, {"B3", 246.94}, {"E4", 329.63}};
constexpr int kShifts[] = {-24, -12, -7, 7, 12};

// A string and shift an engine cannot hold to the cent, and how far off it may land.
struct Allowance {
    const char* string;
    int shift;
    double cents;
};

struct Engine {
    const char* name;
    int lowest, highest; // the shifts the effect reaches
    std::function<std::unique_ptr<EffectProcessor>(int semitones)> make;
    std::vector<Allowance> allowances = {};
};

template <typename T>
std::unique_ptr<EffectProcessor> With(std::initializer_list<std::pair<const char*, double>> values) {
    auto fx = std::make_unique<T>();
    for (const auto& [id, value] : values) fx->SetParameter(id, value);
    fx->Prepare(kRate, kBlock);
    return fx;
}

const Engine kEngines[] = {
    {"TransposeSpectral", -24, 12, [](int s) { return With<TransposeEffect>({{"engine", 0}, {"semitones", s}}); }},
    {"PitchShiftSpectral", -12, 12, [](int s) { return With<PitchShiftEffect>({{"engine", 0}, {"semitones", s}}); }},
    {"Octave", -12, 12,
     [](int s) {
         return s == 12 || s == -12 ? With<OctaveEffect>({{"octaveUp", s > 0}, {"octaveDown", s < 0}, {"tone", 1}}) : nullptr;
     }},
    {"TransposeSplice", -24, 12, [](int s) { return With<TransposeEffect>({{"engine", 1}, {"semitones", s}}); }},
    {"PitchShiftSplice", -12, 12, [](int s) { return With<PitchShiftEffect>({{"engine", 1}, {"semitones", s}}); }},
    // Low Latency's 1024-sample frame (47 Hz bins) holds E2's first two harmonics in
    // neighbouring bins (bins 2 and 3 carry 82.4 and 165 Hz). The per-bin stretch
    // interpolates a bin's frequency between the two bins it reads, as it does the
    // magnitude, and the output bin that carries E2's fundamental at -12 and at +7 reads
    // 0.4 % of the way to bin 3 (position 2.0039, from the stretch's n / trunc(n·q)
    // placement), so it plays 0.4 % of 165 Hz over 82.4 Hz: 6 to 7 cents sharp. Placed at
    // exactly 2j the octave down lands, but +7 then reads 0.2 % of the way (3 / q = 2.0023)
    // and stays as sharp; taking the nearer bin's frequency lands both but breaks the bins'
    // phases in step and drops held tones by up to 19 dB. The other strings, and E2 in
    // Polyphonic mode, are within the cent.
    {"StftLowLatency", -12, 12, [](int s) { return With<StftTransposeEffect>({{"mode", 0}, {"semitones", s}}); },
     {{"E2", -12, 8.0}, {"E2", 7, 8.0}}},
    {"StftPolyphonic", -12, 12, [](int s) { return With<StftTransposeEffect>({{"mode", 1}, {"semitones", s}}); }},
    {"Hybrid", -15, 0, [](int s) { return With<HybridTransposeEffect>({{"semitones", s}}); }},
    {"HarmonizerFixed", -24, 24,
     [](int s) { return With<HarmonizerEffect>({{"mode", 1}, {"voice1Semitones", s}, {"dry", 0}}); }},
};

class OpenStringTuning : public ::testing::TestWithParam<Engine> {};

TEST_P(OpenStringTuning, EveryStringLandsWithinOneCentOfTheInterval) {
    const Engine& engine = GetParam();
    int measured = 0;
    for (const OpenString& string : kStrings) {
        for (const int shift : kShifts) {
            if (shift < engine.lowest || shift > engine.highest) continue;
            auto fx = engine.make(shift);
            if (!fx) continue;
            ++measured;
            double tolerance = 1.0;
            for (const Allowance& a : engine.allowances)
                if (std::string(a.string) == string.name && a.shift == shift) tolerance = a.cents;
            const Signal x = SteadyString(string.hz, 72000, kRate);
            const auto [left, right] = RunEffect(*fx, x, x, kBlock);
            const double target = string.hz * std::exp2(shift / 12.0);
            EXPECT_NEAR(Cents(DftPeakHz(left, 24000, 72000, target, kRate), target), 0.0, tolerance)
                << string.name << " " << shift << " st";
            EXPECT_NEAR(Cents(DftPeakHz(right, 24000, 72000, target, kRate), target), 0.0, tolerance)
                << string.name << " " << shift << " st, right";
        }
    }
    EXPECT_GE(measured, 12);
}

// Pure sines, where no harmonic helps the engine find the period: the inputs span the
// guitar's fundamentals and the shifts the effects' ranges; an output below 20 Hz is left
// out. Half a second after the latency and the engines' settling is measured.
class PureSineTuning : public ::testing::TestWithParam<Engine> {};

TEST_P(PureSineTuning, EverySineLandsWithinOneCentOfTheInterval) {
    const Engine& engine = GetParam();
    constexpr double kInputs[] = {82.41, 110.0, 261.63, 523.25, 1000.0};
    constexpr int kSineShifts[] = {-24, -15, -12, -7, -2, 2, 7, 12, 24};
    int measured = 0;
    for (const double hz : kInputs) {
        for (const int shift : kSineShifts) {
            const double target = hz * std::exp2(shift / 12.0);
            if (shift < engine.lowest || shift > engine.highest || target < 20.0) continue;
            auto fx = engine.make(shift);
            if (!fx) continue;
            ++measured;
            const Signal x = Sine(hz, 48000, kRate, 0.4f);
            const auto [left, right] = RunEffect(*fx, x, x, kBlock);
            EXPECT_NEAR(Cents(DftPeakHz(left, 24000, 48000, target, kRate), target), 0.0, 1.0) << hz << " Hz " << shift << " st";
        }
    }
    EXPECT_GE(measured, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, PureSineTuning, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

// A held E major triad (E3, G#3, B3, six harmonics each) shifted down a fourth by both
// STFT transposers in their chord layout: every shifted partial that no other lies within
// 15 Hz of (the triad's 5:4 and 3:2 make some coincide) is within 2 cents, and none of the
// input's partials above the shifted chord shows through (60 dB below the strongest
// partial, on the Blackman-Harris DFT of the second after the latency).
//
// Lines that are not shifted partials do appear among the partials, up to their own level:
// the frame's 23 Hz bins do not resolve the triad's fundamentals (39 to 43 Hz apart) nor
// its close upper partials (824 and 831 Hz, 1235 and 1246 Hz), the per-bin stretch gives a
// bin between two bins that carry different partials a blend of their frequencies (165.99
// Hz is 0.65 of G#3 and 0.35 of B3, shifted), and a bin shared by two partials beats,
// which the shift turns into lines a beat away from the shifted partials. The same step
// on a plain Hann-windowed transform needs 16384-sample frames before the triad's new
// lines fall 60 dB below its partials.
struct ChordCase {
    const char* name;
    std::function<std::unique_ptr<EffectProcessor>()> make;
};
class ChordTuning : public ::testing::TestWithParam<ChordCase> {};

TEST_P(ChordTuning, EverySeparatePartialLandsWithinTwoCents) {
    constexpr double kNotes[] = {164.81, 207.65, 246.94};
    constexpr std::size_t kLength = 96000;
    Signal x(kLength, 0.0f);
    for (const double hz : kNotes) {
        const Signal s = SteadyString(hz, kLength, kRate, 0.2f);
        for (std::size_t i = 0; i < kLength; ++i) x[i] += s[i];
    }
    auto fx = GetParam().make();
    const auto [left, right] = RunEffect(*fx, x, x, kBlock);
    const double factor = std::exp2(-5.0 / 12.0);
    std::vector<double> partials;
    for (const double hz : kNotes)
        for (int h = 1; h <= 6; ++h) partials.push_back(hz * h * factor);
    int measured = 0;
    for (const double f : partials) {
        double gap = 1e9;
        for (const double g : partials)
            if (g != f) gap = std::min(gap, std::fabs(g - f));
        if (gap < 15.0) continue;
        ++measured;
        EXPECT_NEAR(Cents(DftPeakHz(left, 48000, kLength, f, kRate), f), 0.0, 2.0) << f << " Hz";
    }
    EXPECT_GE(measured, 9);

    double strongest = 0.0, highest = 0.0;
    for (const double f : partials) {
        strongest = std::max(strongest, BlackmanHarrisAmplitude(left, 48000, kLength, f, kRate));
        highest = std::max(highest, f);
    }
    int above = 0;
    for (const double hz : kNotes)
        for (int h = 1; h <= 6; ++h) {
            // Two of the frame's bins clear of the highest shifted partial.
            if (hz * h < highest + 47.0) continue;
            ++above;
            const double level = BlackmanHarrisAmplitude(left, 48000, kLength, hz * h, kRate) / strongest;
            EXPECT_LT(20.0 * std::log10(level), -60.0) << "unshifted " << hz * h << " Hz";
        }
    EXPECT_EQ(above, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Transposers, ChordTuning,
    ::testing::Values(ChordCase{"StftPolyphonic", [] { return With<StftTransposeEffect>({{"mode", 1}, {"semitones", -5}}); }},
                      ChordCase{"Hybrid", [] { return With<HybridTransposeEffect>({{"semitones", -5}}); }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Engines, OpenStringTuning, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
