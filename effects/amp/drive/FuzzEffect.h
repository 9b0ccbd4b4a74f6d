#pragma once

// "fuzz": two or three cascaded gain-and-clip stages in five models (Fuzz Face, Big
// Muff, Tone Bender, Fuzz-Tone, Super-Fuzz), a bias control that moves one stage's
// operating point, a bass control on the input coupling, tone, level and mix. The Fuzz
// Face runs a DC feedback loop around its stages; the Super-Fuzz blends in an octave-up
// rectifier after its first stage.

#include <span>

#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/DrivePedal.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

namespace fuzz {

// Smoothed absolute value √(x² + 0.0025) − 0.05 with first-order antiderivative
// anti-aliasing; 0 for 0.
struct OctaveRectifier {
    double previous = 0.0;
    double previousG = 0.0;
    static double Curve(double x) noexcept;
    static double Antiderivative(double x) noexcept;
    double Process(double x) noexcept;
};

struct Traits {
    static constexpr const char* kTypeId = "fuzz";
    static constexpr const char* kUuid = "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b";
    static constexpr std::size_t kParameterCount = 7;

    struct Stage {
        bool highPassOn = false;
        double highPass = 0.0;
        double gain = 1.0;
        drive::ClipperRecord clipper;
        double bias = 0.0;
        bool lowPassOn = false;
        double lowPass = 1.0;
    };

    struct Coefficients {
        double inputHighPass = 0.0;
        bool inputLowPassOn = false;
        double inputLowPass = 1.0;
        Stage stage[3];
        int stageCount = 2;
        double octave = 0.0;
        double feedback = 0.0;
        double feedbackLowPass = 0.0;
        double toneA = 0.0, toneB = 0.0, toneLowGain = 1.0, toneHighGain = 0.0;
        BiquadCoefficients mid;
        double outputHighPass = 0.0;
        double makeUp = 1.0;
    };

    struct ChannelState {
        drive::OnePole inputHighPass, inputLowPass;
        drive::OnePole stageHighPass[3], stageLowPass[3];
        drive::AdaaClipper clipper[3];
        OctaveRectifier octave;
        drive::OnePole feedbackLowPass;
        double feedbackOutput = 0.0;
        drive::OnePole toneA, toneB;
        BiquadState mid;
        drive::OnePole outputHighPass;
        void Clear() noexcept { *this = ChannelState{}; }
    };

    static std::span<const ParameterTableRow> Table() noexcept;
    static void Voice(const double* p, double fs, double fo, Coefficients& c) noexcept;

    // The base-rate parts over a chunk of count channels (PostBlock in place).
    static void PreBlock(ChannelState* const* s, int count, const Coefficients& c, const double* const* in,
                         double* const* out, int n) noexcept;
    // The oversampled part over a block of n ≤ 128 samples of each of count channels, in
    // place. Without the Fuzz Face's feedback loop each stage takes the whole block in turn;
    // with it the chain runs sample by sample, the channels side by side.
    static void OverBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* v, int n) noexcept;
    static void PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io,
                          int n) noexcept;
};

} // namespace fuzz

using FuzzEffect = drive::DrivePedal<fuzz::Traits>;

} // namespace tonewell
