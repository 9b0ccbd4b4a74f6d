#pragma once

#include <cmath>

#include "engine/dsp/LinearGlide.h"

namespace tonewell {

// A control value for filter coefficients: it glides in a straight line to each new
// target over a chosen time, stepped once per chunk of 16 samples, and the owner designs
// its filters again from it after each step that moved it. A target that moves while it
// glides restarts the glide from where the value is, so a control dragged once per block
// comes out as a steady slope (a one-pole would leave a ripple at the block rate) and
// the filter changes every 16 samples by a small amount instead of once per block by the
// whole step. A linear glide whose steps are chunks: `length` counts chunks. Plain record:
// no allocation, audio-thread safe. Targets must be finite.
struct ChunkGlide : LinearGlide {
    static constexpr int kChunk = 16;

    ChunkGlide() noexcept { length = 1; }

    // The glide's length for `seconds` at `sampleRate`, in whole chunks (at least one),
    // for an owner that steps it every `chunkSamples` (16 unless it says otherwise).
    void SetTime(double seconds, double sampleRate, int chunkSamples = kChunk) noexcept {
        const double n = seconds * sampleRate / (chunkSamples > 1 ? chunkSamples : 1);
        SetLength(n >= 1.0 && std::isfinite(n) ? static_cast<int>(std::lround(n)) : 1);
    }
    int Chunks() const noexcept { return length; }
    // One chunk's step; true when the value moved.
    bool Step() noexcept {
        if (!Gliding()) return false;
        Next();
        return true;
    }
};

// Counts samples across blocks for an owner that steps its chunk glides every kChunk
// samples: Tick is true on the first sample of each chunk.
struct ChunkClock {
    int phase = 0;

    bool Tick() noexcept {
        const bool first = phase == 0;
        phase = phase + 1 == ChunkGlide::kChunk ? 0 : phase + 1;
        return first;
    }
    void Reset() noexcept { phase = 0; }
};

} // namespace tonewell
