#pragma once

// Small pieces every modulation and delay effect of this family uses: reading a block's
// channels when one is missing, one-pole smoothing, and presets that hold exactly the
// values they list. Header only (the delay library uses it too without linking this
// one). Everything but MakeListedFactoryPreset is allocation-free and audio-thread safe.

#include <cmath>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/FactoryPresetBuilder.h"
#include "effects/catalogue/ParameterTable.h"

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
