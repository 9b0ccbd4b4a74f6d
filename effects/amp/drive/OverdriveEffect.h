#pragma once

// "overdrive": an op-amp gain stage whose amplified part is clipped and blended back
// with the clean signal, in seven models from boosts to transparent overdrives, with a
// selectable clipping element, bass and tone controls, level and mix.

#include <span>

#include "effects/amp/drive/DriveBlocks.h"
#include "effects/amp/drive/DrivePedal.h"
#include "effects/amp/drive/OpAmpLookahead.h"
#include "effects/catalogue/ParameterTable.h"

namespace tonewell {

namespace overdrive {

struct Traits {
    static constexpr const char* kTypeId = "overdrive";
    static constexpr const char* kUuid = "fa9e05a8-168a-4293-aa91-6b770de3da1d";
    static constexpr std::size_t kParameterCount = 7;

    struct Coefficients {
        double inputDc = 0.0;
        drive::OpAmpCoefficients opAmp;
        drive::OpAmpLookahead opAmpAhead; // opAmp's block matrices, once the voicing settles
        bool postLowPassOn = false;
        double postLowPass = 1.0;
        double cleanBlend = 1.0;
        double clippedGain = 1.0;
        drive::ClipperRecord clipper;
        double tone = 0.0, toneLowGain = 1.0, toneHighGain = 0.0;
        double outputDc = 0.0;
        double makeUp = 1.0;
    };

    struct ChannelState {
        drive::OnePole inputDc;
        drive::OpAmpGainStage opAmp;
        drive::AdaaClipper clipper;
        drive::OnePole postLowPass, tone, outputDc;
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
    // place: the op-amp stage, its clipper over the whole block, the post low-pass and the
    // clean blend.
    static void OverBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* v, int n) noexcept;
    static void PostBlock(ChannelState* const* s, int count, const Coefficients& c, double* const* io,
                          int n) noexcept;
};

} // namespace overdrive

using OverdriveEffect = drive::DrivePedal<overdrive::Traits>;

} // namespace tonewell
