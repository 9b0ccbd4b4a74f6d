#pragma once

// Small helpers every reverb of this family shares: the pass-through, the dry input rule,
// the driven soft clip and the flush of tiny recursive values. Any thread; no
// allocation.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/dsp/SaturationCurves.h"

namespace tonewell {

// The reverbs' pass-through (unprepared, switched off, mix fully down): each output
// channel that exists receives its input channel; a missing right input is replaced by
// the left one, so a mono source stays on both sides; with no input at all the outputs
// are silent. count ≤ 0 writes nothing.
void CopyStereoBlock(const float* const* inputs, float* const* outputs, int count) noexcept;

// A reverb is frozen while bypassed and cleared when it comes back: a block with the effect
// switched off passes its input and marks the tail stale; the first block on again calls
// reset. True when the block was passed through (the caller returns).
template <typename ResetFn>
inline bool PassWhileBypassed(bool enabled, bool& pendingReset, const float* const* inputs, float* const* outputs,
                              int count, ResetFn&& reset) noexcept {
    if (!enabled) {
        pendingReset = true;
        CopyStereoBlock(inputs, outputs, count);
        return true;
    }
    if (pendingReset) {
        reset();
        pendingReset = false;
    }
    return false;
}

// The dry sample of channel 0 or 1 at index i: a missing or non-finite sample reads 0,
// and a missing right channel reads the left one.
inline float DryInput(const float* const* inputs, int channel, int i) noexcept {
    if (inputs == nullptr) return 0.0f;
    const float* source = inputs[channel];
    if (source == nullptr && channel == 1) source = inputs[0];
    if (source == nullptr) return 0.0f;
    const float x = source[i];
    return std::isfinite(x) ? x : 0.0f;
}

// Index of the sample `delay` writes behind the write index in a ring of `length`
// (delay < length, write < length), without a division.
inline std::size_t RingIndexBehind(std::size_t write, std::size_t delay, std::size_t length) noexcept {
    return write >= delay ? write - delay : write + length - delay;
}

// Recursive reverb states below 1e-9 in magnitude go to 0 (far below audibility, far
// above the denormal range).
inline float FlushReverbState(float v) noexcept { return std::fabs(v) < 1e-9f ? 0.0f : v; }
inline float FlushVoiceState(float v) noexcept { return std::fabs(v) < 1e-25f ? 0.0f : v; }

// A modulator kept as a (sin, cos) pair and turned by (stepSin, stepCos) once a sample
// from (0, 1): where it stands after `samples` turns (negative: before the first), at
// the angle its rounded step holds.
inline void SeekRotation(float& s, float& c, float stepSin, float stepCos, std::int64_t samples) noexcept {
    constexpr double kTwoPi = 6.283185307179586;
    const double turn = std::atan2(static_cast<double>(stepSin), static_cast<double>(stepCos)) / kTwoPi;
    double cycles = turn * static_cast<double>(samples);
    cycles -= std::floor(cycles);
    s = static_cast<float>(std::sin(kTwoPi * cycles));
    c = static_cast<float>(std::cos(kTwoPi * cycles));
}

// Driven soft clip with input gain g = 1 + slope·d: x + min(10d, 1)·(SoftClip(g·x)/SoftClip(g) − x),
// so an input of 1 still maps to 1 and the clipped signal fades in over the first tenth
// of the drive range. x unchanged for d ≤ 0.
inline float DrivenSoftClipWithSlope(float x, float d, float slope) noexcept {
    if (!(d > 0.0f)) return x;
    const float g = 1.0f + slope * d;
    const float norm = PadeTanh(g);
    if (!(norm > 0.0f)) return x;
    const float y = PadeTanh(g * x) / norm;
    return x + std::fmin(10.0f * d, 1.0f) * (y - x);
}

// The spring's drive stage (g = 1 + 6d).
inline float DrivenSoftClip(float x, float d) noexcept { return DrivenSoftClipWithSlope(x, d, 6.0f); }

} // namespace tonewell
