#pragma once

// Delay-line pitch shifter with two read taps half a window apart: each tap sweeps its
// delay across the window at the rate that gives the wanted pitch ratio, and a
// sin²/cos² crossfade hides each tap while it jumps back. Cheap and latency-free, with
// the chorus-like colour the shimmer voices of the reverbs want.
//
// Threads: Prepare allocates (message thread, before audio); SetInterval, Reset and
// Process never allocate and may run on the audio thread.

#include <cmath>
#include <cstdint>

#include "engine/dsp/FractionalDelayLine.h"

namespace tonewell {

class DualTapPitchShifter {
public:
    // Shift in semitones; the ratio 2^(semitones/12) sets the direction (up above 1) and
    // the phase step |1 − ratio|/max(window, 1) per sample.
    void SetInterval(double semitones) noexcept;

    // Window W in samples (at least 1). Sizes the ring to the smallest power of two not
    // below max(16, ceil(W) + 12), clears it and restarts the phase; keeps the interval.
    void Prepare(double windowSamples);
    // Clears the ring, its write index and the phase.
    void Reset() noexcept;

    // One sample: taps at p'·W + 2 and q'·W + 2 samples (q = p ± 1/2; p' = 1 − p for an
    // upward shift), weighted s² and 1 − s² with s = sin(π·p); then writes x and steps
    // the phase. The first W samples after a reset read the silent ring.
    float Process(float x) noexcept;
    // The phase as `samples` calls of Process after Reset leave it (negative: before it);
    // the ring stays.
    void Seek(std::int64_t samples) noexcept {
        const double cycles = phaseStep_ * static_cast<double>(samples);
        phase_ = cycles - std::floor(cycles);
        if (phase_ >= 1.0) phase_ = 0.0;
    }

    double Window() const noexcept { return window_; }
    double Interval() const noexcept { return semitones_; }
    double PhaseStep() const noexcept { return phaseStep_; }
    double Phase() const noexcept { return phase_; }
    bool Upward() const noexcept { return upward_; }
    const FractionalDelayLine& Ring() const noexcept { return ring_; }

private:
    FractionalDelayLine ring_;
    double window_ = 1.0;
    double semitones_ = 12.0;
    double phaseStep_ = 0.0;
    double phase_ = 0.0;
    bool upward_ = true;
};

} // namespace tonewell
