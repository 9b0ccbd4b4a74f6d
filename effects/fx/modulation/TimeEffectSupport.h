#pragma once

// Small pieces every modulation and delay effect of this family uses: reading a block's
// channels when one is missing, one-pole smoothing, the stereo delays' spread and ducking
// glides, and presets that hold exactly the values they list. Header only (the delay library uses it too without linking this
// one). Everything but MakeListedFactoryPreset is allocation-free and audio-thread safe.

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/FactoryPresetBuilder.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell::timefx {

inline float Finite(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

// Sample i of a channel that may be absent (0 then); a non-finite sample reads as 0.
inline float Read(const float* channel, int i) noexcept { return channel != nullptr ? Finite(channel[i]) : 0.0f; }

// Input channel c of a block (null when the pointer array itself is missing).
inline const float* Input(const float* const* inputs, int c) noexcept {
    return inputs != nullptr ? inputs[c] : nullptr;
}
inline float* Output(float* const* outputs, int c) noexcept { return outputs != nullptr ? outputs[c] : nullptr; }

// 1 − exp(−1000 / (ms · rate)): the per-sample step of a one-pole glide of `ms`.
inline double OnePoleStep(double ms, double rate) noexcept {
    if (!(ms > 0.0) || !(rate > 0.0)) return 1.0;
    return 1.0 - std::exp(-1000.0 / (ms * rate));
}

// The setter rule of the chorus, flanger, phaser and tremolo: the tempo-sync switch and
// division are cut toward zero (a host's 0.99 leaves sync off), every other stepped value
// is rounded.
inline bool CleanSyncedValue(std::string_view id, const ParameterTableRow& row, double value, double& clean) noexcept {
    if (id == "syncMode" || id == "syncDivision") return TruncatedParameterValue(row, value, clean);
    return CleanParameterValue(row, value, clean);
}

// A value that glides toward its target by a fixed fraction per step.
struct Glide {
    float value = 0.0f;
    float target = 0.0f;

    float Step(float coefficient) noexcept {
        value += coefficient * (target - value);
        if (std::fabs(target - value) < 1e-7f) value = target;
        return value;
    }
    void Snap() noexcept { value = target; }
    void SnapTo(float v) noexcept { value = target = v; }
};

// A stereo delay's right-side spread (samples) and its ducking amount, each reaching every
// value set in a straight line over 10 ms: a spread moved once per block would step the
// right side's read position. A block runs in pieces; each piece hands both sides a start
// and a per-sample step (added before each sample). The first block after Reset starts on
// the values set, with no glide.
struct SpreadDuckingGlides {
    LinearGlide spread;
    LinearGlide ducking;
    double spreadFrom = 0.0, spreadStep = 0.0;
    float duckingFrom = 0.0f, duckingStep = 0.0f;
    bool primed = false;

    void Prepare(double rate) noexcept {
        spread.SetLength(GlideSamples(0.01, rate));
        ducking.SetLength(spread.length);
    }
    void Reset() noexcept { primed = false; }
    // At the start of a block, with the values set now.
    void Aim(double spreadSamples, double duckingAmount) noexcept {
        spread.Aim(spreadSamples);
        ducking.Aim(duckingAmount);
        if (!primed) {
            spread.Jump(spread.target);
            ducking.Jump(ducking.target);
            primed = true;
        }
    }
    // The next piece of `samples` (at least 1): its starts and steps.
    void Advance(int samples) noexcept {
        spreadFrom = spread.value;
        spreadStep = (spread.Advance(samples) - spreadFrom) / samples;
        const double from = ducking.value;
        duckingFrom = static_cast<float>(from);
        duckingStep = static_cast<float>((ducking.Advance(samples) - from) / samples);
    }
};

// A factory preset holding exactly the listed values, in the order given.
inline FactoryPreset MakeListedFactoryPreset(const char* id, const char* name, bool isDefault,
                                             std::initializer_list<PresetOverride> values) {
    FactoryPreset p;
    p.id = id;
    p.name = name;
    p.isFactory = true;
    p.isDefault = isDefault;
    for (const PresetOverride& v : values) {
        if (p.parameters.count(v.key) == 0) p.parameterOrder.push_back(v.key);
        p.parameters[v.key] = v.value;
    }
    return p;
}

} // namespace tonewell::timefx
