/*
 * Defines the overdrive's parameters, coefficients, per-channel state and sample processing as a
 * traits type for drive::DrivePedal. Voice fills one Coefficients set, which the processing
 * functions read without changing, while what the filters and clipper remember sits in
 * ChannelState. Pre high-passes the input, Over amplifies, clips and blends, and Post applies
 * tone, a second high-pass and make-up gain.
 */
#pragma once

// "overdrive": an op-amp gain stage whose amplified part is clipped and blended back
// with the clean signal, in seven models from boosts to transparent overdrives, with a
// selectable clipping element, bass and tone controls, level and mix.

#include <span>

#include "tests/reference/drive/DriveBlocks.h"
#include "tests/reference/drive/DrivePedal.h"
#include "effects/catalogue/ParameterTable.h"

namespace tonewell::reference {

namespace overdrive {

struct Traits {
    static constexpr const char* kTypeId = "overdrive";
    static constexpr const char* kUuid = "fa9e05a8-168a-4293-aa91-6b770de3da1d";
    static constexpr std::size_t kParameterCount = 7;

    struct Coefficients {
        double inputDc = 0.0;
        drive::OpAmpCoefficients opAmp;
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

    static double Pre(ChannelState& s, const Coefficients& c, double x) noexcept {
        return s.inputDc.HighPass(c.inputDc, x);
    }
    static double Over(ChannelState& s, const Coefficients& c, double v) noexcept {
        const double a = s.opAmp.Process(c.opAmp, v);
        double clipped = s.clipper.Process(c.clipper, a, 0.0);
        // The filter touches the clipped path alone. The clean part below is v as it was before
        // the op-amp stage, so it gets neither that gain nor this filter.
        if (c.postLowPassOn) clipped = s.postLowPass.LowPass(c.postLowPass, clipped);
        return clipped * c.clippedGain + v * c.cleanBlend;
    }
    static double Post(ChannelState& s, const Coefficients& c, double u) noexcept {
        // One low-pass splits the signal into l and the remainder u − l. Gains of 1 and 1 would
        // give u back, while the default 1 and 0 leave a plain low-pass.
        const double l = s.tone.LowPass(c.tone, u);
        u = c.toneLowGain * l + c.toneHighGain * (u - l);
        return s.outputDc.HighPass(c.outputDc, u) * c.makeUp;
    }
};

} // namespace overdrive

using OverdriveEffect = drive::DrivePedal<overdrive::Traits>;

} // namespace tonewell::reference
