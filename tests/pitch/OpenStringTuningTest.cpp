// Every pitch engine of the tree, through the effect that offers it, shifts each open
// string of a guitar (a steady six-harmonic tone) to within one cent of the target:
// -24, -12, -7, +7 and +12 semitones wherever the effect's range reaches. The pitch is
// the peak of a finely searched DFT of one second of output taken after the latency.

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

struct Engine {
    const char* name;
    int lowest, highest; // the shifts the effect reaches
    std::function<std::unique_ptr<EffectProcessor>(int semitones)> make;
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
    {"StftLowLatency", -12, 12, [](int s) { return With<StftTransposeEffect>({{"mode", 0}, {"semitones", s}}); }},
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
            const Signal x = SteadyString(string.hz, 72000, kRate);
            const auto [left, right] = RunEffect(*fx, x, x, kBlock);
            const double target = string.hz * std::exp2(shift / 12.0);
            EXPECT_NEAR(Cents(DftPeakHz(left, 24000, 72000, target, kRate), target), 0.0, 1.0)
                << string.name << " " << shift << " st";
            EXPECT_NEAR(Cents(DftPeakHz(right, 24000, 72000, target, kRate), target), 0.0, 1.0)
                << string.name << " " << shift << " st, right";
        }
    }
    EXPECT_GE(measured, 12);
}

INSTANTIATE_TEST_SUITE_P(Engines, OpenStringTuning, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
