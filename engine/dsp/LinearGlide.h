#pragma once

#include <algorithm>
#include <cmath>

namespace tonewell {

// The samples in `seconds` at `sampleRate`, rounded, and at least one: a glide's or a
// fade's length.
inline int GlideSamples(double seconds, double sampleRate) noexcept {
    return std::max(1, static_cast<int>(std::lround(seconds * sampleRate)));
}

// A control value that glides in a straight line to each new target over a fixed number
// of samples. A target that moves while it glides restarts the glide from where the value
// is, so a control dragged in steps comes out as a steady slope rather than a staircase.
// Plain record: no allocation, audio-thread safe. Targets must be finite.
struct LinearGlide {
    double value = 0.0;
    double target = 0.0;
    double step = 0.0;
    int remaining = 0;
    int length = 1; // samples

    void SetLength(int samples) noexcept { length = std::max(samples, 1); }
    // Value and target at v, no glide.
    void Jump(double v) noexcept {
        value = target = v;
        step = 0.0;
        remaining = 0;
    }
    // Glides to v over `length` samples; nothing changes when v is the target already.
    void Aim(double v) noexcept {
        if (v == target) return;
        target = v;
        remaining = length;
        step = (target - value) / length;
    }
    // The value after one more sample.
    double Next() noexcept {
        if (remaining > 0) value = --remaining == 0 ? target : value + step;
        return value;
    }
    // The value after n more samples.
    double Advance(int n) noexcept {
        if (remaining <= 0 || n <= 0) return value;
        if (n >= remaining) {
            value = target;
            remaining = 0;
        } else {
            value += step * n;
            remaining -= n;
        }
        return value;
    }
    // The value k samples on, without moving (k = 1 is what Next gives).
    double Peek(int k) const noexcept {
        if (remaining <= 0) return value;
        return k >= remaining ? target : value + step * k;
    }
    bool Gliding() const noexcept { return remaining > 0; }
};

} // namespace tonewell
