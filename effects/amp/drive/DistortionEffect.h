#pragma once

// "distortion": an op-amp distortion in four circuit models (RAT, DS-1, Distortion+,
// Metal Zone) with a selectable clipping element, a "tight" control for the low end
// going into the clipper, a three-band EQ with sweepable mid, level and mix. The chain:
// input DC blocker and the model's pre-EQ at the base rate; at the oversampled rate the
// optional pre-clip stage, the op-amp gain stage with its rails, the main and second
// clipper and a post-clip low-pass; back at the base rate the tone network, four output
// sections, an output DC blocker and the make-up gain.

#include <span>

#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/DrivePedal.h"
#include "effects/amp/drive/OpAmpLookahead.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

namespace distortion {

struct Traits {
    static constexpr const char* kTypeId = "distortion";
    static constexpr const char* kUuid = "686773c9-30ac-4f33-b0f8-9222146d45b1";
    static constexpr std::size_t kParameterCount = 11;

    struct Coefficients {
        double inputDc = 0.0;
        BiquadCoefficients preEq;
        bool preClip = false;
        double preGain = 1.0;
        drive::ClipperRecord preClipper;
        double preBias = 0.0;
        double preDc = 0.0;
        drive::OpAmpCoefficients opAmp;
        drive::OpAmpLookahead opAmpAhead; // opAmp's block matrices, once the voicing settles
        drive::ClipperRecord clipper;
        double secondGain = 0.0;
        double postLowPass = 1.0;
        double toneA = 0.0, toneB = 0.0, toneLowGain = 1.0, toneHighGain = 0.0;
        BiquadCoefficients output[4];
        double outputDc = 0.0;
        double makeUp = 1.0;
    };

    struct ChannelState {
        drive::OnePole inputDc;
        BiquadState preEq;
        drive::AdaaClipper preClipper;
        drive::OnePole preDc;
        drive::OpAmpGainStage opAmp;
        drive::AdaaClipper clipper, second;
        drive::OnePole postLowPass, toneA, toneB;
        BiquadState output[4];
        drive::OnePole outputDc;
        void Clear() noexcept { *this = ChannelState{}; }
    };

    static std::span<const ParameterTableRow> Table() noexcept;
    static void Voice(const double* p, double fs, double fo, Coefficients& c) noexcept;
    // Once the voicing holds still: the op-amp stage's block matrices.
    static void Settle(Coefficients& c) noexcept { c.opAmpAhead.Build(c.opAmp); }

    // The base-rate parts over a chunk of count channels (PostBlock in place).
    static void PreBlock(ChannelState* const* s, int count, const Coefficients& c, const double* const* in,
                         double* const* out, int n) noexcept;
    // The oversampled part over a block of n ≤ 128 samples of each of count channels, in
    // place: each clipper and the op-amp stage take the whole block in turn.
    static void OverBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* v, int n) noexcept;
    static void PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io,
                          int n) noexcept;

    static constexpr drive::ClipperRecord kSecondClipper{0.6, 0.6, drive::ClipperShape::Algebraic,
                                                         drive::ClipperShape::Algebraic};
};

} // namespace distortion

using DistortionEffect = drive::DrivePedal<distortion::Traits>;

// The clipping choices shared with the overdrive ("Stock" .. "Open"); index 0 is the
// model's own record, which the caller substitutes.
drive::ClipperRecord DriveClippingChoice(int choice, const drive::ClipperRecord& stock) noexcept;

// Linear interpolation of a nine-point make-up table at position 8·amount.
double DriveMakeUpTableDb(const double (&table)[9], double amount) noexcept;

} // namespace tonewell
