// Where a played attack comes out of every pitch type, measured as a host measures it: a
// string struck from silence through the node at full wet, its onset (half its peak)
// against the latency the node reports, and for the engines that move their heads on an
// attack a second string struck over the first one's ringing. A host delays every other
// track by the report, so a miss is an attack early or late against the rest of the take.
// Then a half mix: the dry voice's delay (noise, cross-correlated) must be the report too
// and the shifted voice (the mix less the dry share) must begin with it, or the two flam
// in any host.
//
// The splice engines are held to a few samples. The spectral engines smear an attack
// over their frames: the 3840-sample engine within 8 samples, the phase-vocoder
// transposers within a fifth of their synthesis window (their onset is a little early
// for the larger shifts, where the window is longest).

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/HarmonizerEffect.h"
#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShiftEffect.h"
#include "effects/fx/pitch/StftTransposeEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/pitch/PitchTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;
constexpr std::size_t kFirst = 12000;  // a string struck from silence
constexpr std::size_t kSecond = 48000; // a louder one over its ringing
constexpr std::size_t kLength = 72000;

struct LatencyCase {
    const char* name;
    const char* type;
    std::vector<std::pair<const char*, double>> params;
    int latency;   // the report at 48 kHz
    int tolerance; // samples either way
    bool fromSilence = true;
    bool overRinging = false;
};

void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

std::unique_ptr<EffectProcessor> Make(const LatencyCase& c, std::vector<std::pair<const char*, double>> more = {}) {
    const std::string type = c.type;
    std::unique_ptr<EffectProcessor> fx;
    if (type == "pitch_shift") fx = std::make_unique<PitchShiftEffect>();
    else if (type == "transpose") fx = std::make_unique<TransposeEffect>();
    else if (type == "transpose_stft") fx = std::make_unique<StftTransposeEffect>();
    else if (type == "transpose_hybrid") fx = std::make_unique<HybridTransposeEffect>();
    else if (type == "octave") fx = std::make_unique<OctaveEffect>();
    else fx = std::make_unique<HarmonizerEffect>();
    for (const auto& [id, v] : c.params) fx->SetParameter(id, v);
    for (const auto& [id, v] : more) fx->SetParameter(id, v);
    fx->Prepare(kRate, kBlock);
    return fx;
}

bool IsHarmonizer(const LatencyCase& c) { return std::string(c.type) == "harmonizer"; }

Signal TwoStrikes() {
    Signal x = Strike(147.0, kLength, kRate, kFirst, 0.25f);
    const Signal second = Strike(220.0, kLength, kRate, kSecond, 0.6f);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] += second[i];
    return x;
}

// The onsets, relative to the strikes, of the attacks in y that were judged.
void ExpectAttacksAtTheLatency(const LatencyCase& c, const Signal& y, int latency, const char* what) {
    if (c.fromSilence) {
        const long at = OnsetIn(y, kFirst - 1000, kFirst + 8000);
        ASSERT_GE(at, 0) << what << ": no attack came out";
        EXPECT_NEAR(at - static_cast<long>(kFirst), latency, c.tolerance) << what << ", struck from silence";
    }
    if (c.overRinging) {
        const long at = OnsetIn(y, kSecond - 1000, kSecond + 8000);
        ASSERT_GE(at, 0) << what << ": no second attack came out";
        EXPECT_NEAR(at - static_cast<long>(kSecond), latency, c.tolerance) << what << ", struck over a ringing note";
    }
}

class PitchLatency : public ::testing::TestWithParam<LatencyCase> {};

TEST_P(PitchLatency, APluckComesOutAtTheReportedLatency) {
    const LatencyCase& c = GetParam();
    auto fx = Make(c, IsHarmonizer(c) ? std::vector<std::pair<const char*, double>>{{"dry", 0.0}}
                                      : std::vector<std::pair<const char*, double>>{{"mix", 1.0}});
    ASSERT_EQ(fx->GetLatencySamples(), c.latency);
    const Signal x = TwoStrikes();
    const auto [y, yr] = RunEffect(*fx, x, x, kBlock);
    ExpectAttacksAtTheLatency(c, y, c.latency, "left");
    ExpectAttacksAtTheLatency(c, yr, c.latency, "right");
}

TEST_P(PitchLatency, HalfMixedTheDryAndTheShiftedVoiceBeginTogether) {
    const LatencyCase& c = GetParam();
    // The harmonizer's dry and harmony have levels of their own: both at full.
    const auto half = IsHarmonizer(c) ? std::vector<std::pair<const char*, double>>{{"dry", 1.0}, {"mix", 1.0}}
                                      : std::vector<std::pair<const char*, double>>{{"mix", 0.5}};
    const float dryShare = IsHarmonizer(c) ? 1.0f : 0.5f;
    const Signal noise = ConformanceNoise(30000, 7u);
    auto fx = Make(c, half);
    const auto [n, nr] = RunEffect(*fx, noise, noise, kBlock);
    const int dryLag = CrossCorrelationLag(Signal(noise.begin() + 6000, noise.end() - 6000), Signal(n.begin() + 6000, n.end()),
                                           c.latency + 2000);
    EXPECT_EQ(dryLag, c.latency) << "the dry voice's delay";

    auto played = Make(c, half);
    const Signal x = TwoStrikes();
    const auto [y, yr] = RunEffect(*played, x, x, kBlock);
    Signal shifted(y.size());
    for (std::size_t i = 0; i < y.size(); ++i)
        shifted[i] = y[i] - (i >= static_cast<std::size_t>(c.latency) ? dryShare * x[i - static_cast<std::size_t>(c.latency)] : 0.0f);
    ExpectAttacksAtTheLatency(c, shifted, dryLag, "the shifted voice against the dry one");
}

const std::vector<LatencyCase>& Cases() {
    static const std::vector<LatencyCase> cases = {
        // The splice engine ("Low Latency"): 4 ms for a shift down, 10.4 ms up.
        {"TransposeLowLatencyWholeToneDown", "transpose", {{"semitones", -2}, {"engine", 1}}, 192, 4, true, true},
        {"TransposeLowLatencyOctaveDown", "transpose", {{"semitones", -12}, {"engine", 1}}, 192, 4, true, true},
        {"TransposeLowLatencyThreeOctavesDown", "transpose", {{"semitones", -36}, {"engine", 1}}, 192, 4, true, true},
        {"TransposeLowLatencyFifthUp", "transpose", {{"semitones", 7}, {"engine", 1}}, 499, 4, true, true},
        {"TransposeLowLatencyOctaveUp", "transpose", {{"semitones", 12}, {"engine", 1}}, 499, 4, true, true},
        {"PitchShiftLowLatencyFourthDown", "pitch_shift", {{"semitones", -5}, {"engine", 1}}, 192, 4, true, true},
        {"PitchShiftLowLatencyFourthUp", "pitch_shift", {{"semitones", 5}, {"engine", 1}}, 499, 4, true, true},
        {"PitchShiftLowLatencyFreeUp", "pitch_shift", {{"semitones", 3.5}, {"stepMode", 0}, {"engine", 1}}, 499, 4, true, true},
        // The spectral engine ("High Quality") and the octave built on it.
        {"TransposeHighQualityWholeToneDown", "transpose", {{"semitones", -2}, {"engine", 0}}, 3840, 8},
        {"TransposeHighQualityFifthUp", "transpose", {{"semitones", 7}, {"engine", 0}}, 3840, 8},
        {"PitchShiftHighQualityOctaveDown", "pitch_shift", {{"semitones", -12}, {"engine", 0}}, 3840, 8},
        {"OctaveBothVoices", "octave", {}, 3840, 8},
        {"OctaveUpOnly", "octave", {{"octaveDown", 0}}, 3840, 8},
        // The phase-vocoder transposers: a fifth of the synthesis window (128, 256, 512).
        {"StftLowLatencyWholeToneDown", "transpose_stft", {{"semitones", -2}, {"mode", 0}}, 384, 25},
        {"StftLowLatencyFifthDown", "transpose_stft", {{"semitones", -7}, {"mode", 0}}, 768, 51},
        {"StftLowLatencyFourthUp", "transpose_stft", {{"semitones", 5}, {"mode", 0}}, 768, 51},
        {"StftPolyphonicWholeToneDown", "transpose_stft", {{"semitones", -2}, {"mode", 1}}, 768, 51},
        {"StftPolyphonicFifthDown", "transpose_stft", {{"semitones", -7}, {"mode", 1}}, 1536, 102},
        {"HybridWholeToneDown", "transpose_hybrid", {{"semitones", -2}}, 384, 25},
        {"HybridMinorThirdDown", "transpose_hybrid", {{"semitones", -3}}, 768, 51},
        {"HybridFifthDown", "transpose_hybrid", {{"semitones", -7}}, 1536, 102},
        // Harmonizer voices are splice shifters with one latency for either direction.
        {"HarmonizerFixedFifthUp", "harmonizer", {{"mode", 1}, {"voice1Semitones", 7}}, 586, 4, true, true},
        {"HarmonizerFixedFourthDown", "harmonizer", {{"mode", 1}, {"voice1Semitones", -5}}, 586, 4, true, true},
        {"HarmonizerFixedUpAndDown",
         "harmonizer",
         {{"mode", 1}, {"voice1Semitones", 7}, {"voice2On", 1}, {"voice2Semitones", -12}},
         586,
         4,
         true,
         true},
        // Tracking a scale, the voices wait for the first note to be named; with fast
        // tracking a later attack plays on through the voices and lands with the dry.
        {"HarmonizerScaleFastLaterAttack", "harmonizer", {{"mode", 0}, {"tracking", 1}}, 586, 4, false, true},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryEngine, PitchLatency, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
