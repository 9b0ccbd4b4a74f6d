/*
 * Holds the voicings of five fuzz pedals as number tables and turns the current parameter values
 * into the filter coefficients, gains and clipper settings used for processing. Traits::Voice
 * picks one row of kFuzzModels, applies the controls to it and fills the Coefficients it is
 * handed. OctaveRectifier is a smooth full-wave rectifier that carries its last input from sample
 * to sample. The orders of the label, parameter and model tables have to agree with the indexes
 * Voice reads.
 */
#include "tests/reference/drive/FuzzEffect.h"

#include <algorithm>
#include <cmath>

#include "tests/reference/drive/DistortionEffect.h"
#include "engine/dsp/EqSectionAliases.h"

namespace tonewell::reference::fuzz {

namespace {

using drive::ClipperRecord;
using drive::ClipperShape;
using drive::OnePoleCoefficient;

const char* const kFuzzModelLabels[] = {"Fuzz Face", "Big Muff", "Tone Bender", "Fuzz-Tone", "Super-Fuzz"};

// Voice reads p[0] to p[4] by position, in the order of these rows, so moving a row means changing
// the indexes there; it does not read level or mix. The model maximum of 4 and the label count of
// 5 follow the size of kFuzzModels.
const ParameterTableRow kFuzzRows[Traits::kParameterCount] = {
    {"model", "Model", 0, 0, 4, "enum", "Pedal", false, 1, kFuzzModelLabels, 5},
    {"drive", "Fuzz", 0.7, 0, 1, "amount", "Pedal", false, 0},
    {"tone", "Tone", 0.5, 0, 1, "amount", "Pedal", false, 0},
    {"bias", "Bias", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"bass", "Bass", 0.5, 0, 1, "amount", "Voicing", false, 0},
    {"level", "Level", 0, -24, 24, "dB", "Output", false, 0},
    {"mix", "Mix", 1, 0, 1, "amount", "Output", false, 0},
};

struct StageRecord {
    double highPass;
    double gainDb;
    double gainPerFuzz; // 0 for stages that do not follow the fuzz control
    ClipperRecord clipper;
    double bias;
    double lowPass;
};

struct FuzzModel {
    int stages;
    int biasStage;
    double biasSpan;
    double feedback;
    double inputHighPass;
    double inputLowPass;
    double octave;
    int toneType;
    double toneA, toneB;
    double bellFrequency, bellGainDb;
    double outputHighPass;
    StageRecord stage[3];
    double makeUp[9];
};

constexpr ClipperShape kFuzzAlg = ClipperShape::Algebraic;
constexpr ClipperShape kFuzzAtan = ClipperShape::Arctangent;
constexpr ClipperShape kHard = ClipperShape::Hard;
constexpr StageRecord kUnused{0, 0, 0, {1, 1, kFuzzAlg, kFuzzAlg}, 0, 0};

const FuzzModel kFuzzModels[5] = {
    // Fuzz Face
    {2, 1, 1.5, 2, 40, 6000, 0, 0, 800, 800, 0, 0, 30,
     {{5, 10, 16, {1.5, 1.5, kFuzzAlg, kFuzzAlg}, 0, 0}, {5, 10, 16, {1.4, 0.35, kFuzzAtan, kHard}, 0, 9000}, kUnused},
     {-6.2, -6.9, -7.4, -7.8, -8.1, -8.3, -8.5, -8.6, -8.7}},
    // Big Muff
    {3, 0, 2, 0, 60, 0, 0, 1, 408, 1800, 0, 0, 20,
     {{30, -12, 36, {2.5, 2.5, kFuzzAlg, kFuzzAlg}, 0, 0},
      {150, 24, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 5000},
      {150, 24, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 5000}},
     {3.8, 3.6, 3.5, 3.4, 3.4, 3.4, 3.4, 3.4, 3.4}},
    // Tone Bender
    {2, 1, 0.9, 0, 100, 8000, 0, 0, 800, 800, 0, 0, 30,
     {{10, 20, 0, {1.2, 0.9, kFuzzAtan, kFuzzAlg}, -0.1, 0}, {80, 6, 28, {0.9, 0.6, kFuzzAtan, kHard}, 0, 7000}, kUnused},
     {-6.8, -7.3, -7.7, -8.0, -8.2, -8.3, -8.4, -8.5, -8.5}},
    // Fuzz-Tone
    {2, 0, 0.35, 0, 250, 0, 0, 0, 1000, 1000, 1300, 7, 60,
     {{5, 10, 24, {0.5, 0.35, kFuzzAlg, kHard}, -0.4, 10000}, {200, 24, 0, {0.5, 0.35, kFuzzAlg, kHard}, -0.4, 6000},
      kUnused},
     {-6.4, -6.6, -6.8, -6.9, -7.0, -7.0, -7.1, -7.1, -7.1}},
    // Super-Fuzz
    {2, 0, 0.3, 0, 80, 0, 0.75, 2, 800, 800, 0, 0, 20,
     {{10, 14, 26, {1, 1, kFuzzAlg, kFuzzAlg}, 0, 7000}, {60, 20, 0, {0.6, 0.6, kFuzzAlg, kFuzzAlg}, 0, 6000}, kUnused},
     {-1.7, -1.7, -1.7, -1.8, -1.8, -1.9, -2.0, -2.0, -2.0}},
};

} // namespace

// 0.0025 is 0.05², so the curve is 0 at 0 and nears |x| − 0.05 for large x, with a rounded corner
// between.
double OctaveRectifier::Curve(double x) noexcept { return std::sqrt(x * x + 0.0025) - 0.05; }

double OctaveRectifier::Antiderivative(double x) noexcept {
    return 0.5 * x * std::sqrt(x * x + 0.0025) + 0.00125 * std::asinh(20.0 * x) - 0.05 * x;
}

// Returns the mean of Curve over the path from the last input to this one, which softens aliasing.
// A step from −0.5 to 0.5 gives about 0.209, though the curve is about 0.452 at both ends.
double OctaveRectifier::Process(double x) noexcept {
    const double g = Antiderivative(x);
    const double dx = x - previous;
    // For nearly equal inputs the quotient would be mostly rounding noise, so the curve is read at
    // the midpoint.
    const double r = std::fabs(dx) > 1e-7 ? (g - previousG) / dx : Curve(0.5 * (x + previous));
    previous = x;
    previousG = g;
    return r;
}

std::span<const ParameterTableRow> Traits::Table() noexcept { return kFuzzRows; }

void Traits::Voice(const double* p, double fs, double fo, Coefficients& c) noexcept {
    const int m = std::clamp(static_cast<int>(std::lround(p[0])), 0, 4);
    const FuzzModel& model = kFuzzModels[m];
    const double fuzz = std::clamp(p[1], 0.0, 1.0);
    const double t = std::clamp(p[2], 0.0, 1.0);
    const double bias = std::clamp(p[3], 0.0, 1.0);
    const double bass = std::clamp(p[4], 0.0, 1.0);

    // Bass 0.5 keeps the model's corner, 0 multiplies it by 4 and 1 divides it by 4: 40 Hz moves
    // between 160 and 10 Hz.
    c.inputHighPass = OnePoleCoefficient(model.inputHighPass * std::pow(2.0, 2.0 - 4.0 * bass), fs);
    c.inputLowPassOn = model.inputLowPass > 0.0;
    c.inputLowPass = c.inputLowPassOn ? OnePoleCoefficient(model.inputLowPass, fs) : 1.0;
    for (int l = 0; l < 3; ++l) {
        const StageRecord& r = model.stage[l];
        Stage& s = c.stage[l];
        s.highPassOn = r.highPass > 0.0;
        s.highPass = s.highPassOn ? OnePoleCoefficient(r.highPass, fo) : 0.0;
        s.gain = std::pow(10.0, (r.gainDb + fuzz * r.gainPerFuzz) / 20.0);
        s.clipper = r.clipper;
        // The bias control is centred: on the Fuzz Face's second stage 0, 0.5 and 1 add −1.5, 0
        // and +1.5.
        s.bias = r.bias + (l == model.biasStage ? model.biasSpan * (2.0 * bias - 1.0) : 0.0);
        s.lowPassOn = r.lowPass > 0.0;
        s.lowPass = s.lowPassOn ? OnePoleCoefficient(r.lowPass, fo) : 1.0;
    }
    c.stageCount = model.stages;
    c.octave = model.octave;
    c.feedback = model.feedback;
    c.feedbackLowPass = OnePoleCoefficient(std::min(8.0, 0.45 * fo), fo);
    c.mid = model.bellFrequency > 0.0 ? DesignBellSection(model.bellFrequency, 1.2, model.bellGainDb, fs)
                                      : BiquadCoefficients{};
    switch (model.toneType) {
    case 0:
        c.toneA = c.toneB = OnePoleCoefficient(model.toneA, fs);
        // The two gains are reciprocals, a tilt of about ±6 dB that is flat at tone 0.5.
        c.toneLowGain = std::pow(10.0, 0.6 * (0.5 - t));
        c.toneHighGain = std::pow(10.0, 0.6 * (t - 0.5));
        break;
    case 1:
        c.toneA = OnePoleCoefficient(model.toneA, fs);
        c.toneB = OnePoleCoefficient(model.toneB, fs);
        c.toneLowGain = 1.0 - t;
        c.toneHighGain = t;
        break;
    default:
        c.toneA = c.toneB = OnePoleCoefficient(model.toneA, fs);
        c.toneLowGain = 1.0;
        c.toneHighGain = 1.0;
        // Here tone sets the depth of a cut, 0 dB at 0 and −24 dB at 1, replacing the mid section
        // chosen above.
        c.mid = DesignBellSection(model.toneA, 0.7, -24.0 * t, fs);
        break;
    }
    c.outputHighPass = OnePoleCoefficient(model.outputHighPass, fs);
    c.makeUp = std::pow(10.0, DriveMakeUpTableDb(model.makeUp, fuzz) / 20.0);
}

} // namespace tonewell::reference::fuzz
