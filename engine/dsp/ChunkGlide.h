#pragma once

#include <algorithm>
#include <cmath>

namespace tonewell {

// A control value for filter coefficients: it glides in a straight line to each new
// target over a chosen time, stepped once per chunk of 16 samples, and the owner designs
// its filters again from it after each step that moved it. A target that moves while it
// glides restarts the glide from where the value is, so a control dragged once per block
// comes out as a steady slope (a one-pole would leave a ripple at the block rate) and
// the filter changes every 16 samples by a small amount instead of once per block by the
// whole step. Plain record: no allocation, audio-thread safe. Targets must be finite.
struct ChunkGlide {
    static constexpr int kChunk = 16;

    double value = 0.0;
    double target = 0.0;
    double step = 0.0;
    int remaining = 0;
    int chunks = 1; // glide length

    // The glide's length for `seconds` at `sampleRate`, in whole chunks (at least one),
    // for an owner that steps it every `chunkSamples` (16 unless it says otherwise).
    void SetTime(double seconds, double sampleRate, int chunkSamples = kChunk) noexcept {
        const double n = seconds * sampleRate / std::max(chunkSamples, 1);
        chunks = n >= 1.0 && std::isfinite(n) ? static_cast<int>(std::lround(n)) : 1;
    }
    void Jump(double v) noexcept {
        value = target = v;
        step = 0.0;
        remaining = 0;
    }
    // Glides to v; nothing changes when v is the target already.
    void Aim(double v) noexcept {
        if (v == target) return;
        target = v;
        remaining = chunks;
        step = (target - value) / chunks;
    }
    // One chunk's step; true when the value moved.
    bool Step() noexcept {
        if (remaining <= 0) return false;
        value = --remaining == 0 ? target : value + step;
        return true;
    }
    bool Gliding() const noexcept { return remaining > 0; }
};

} // namespace tonewell
