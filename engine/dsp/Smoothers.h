#pragma once

// One-pole smoothing records of the delay effects. Owners set the times (ms), then call
// Prepare (message thread, no allocation); the audio thread only reads the coefficients.

namespace tonewell {

struct AttackReleaseSmoother {
    double sampleRate = 48000.0;
    double attackMs = 1.0;
    double releaseMs = 100.0;
    float attackCoefficient = 1.0f;
    float releaseCoefficient = 1.0f;

    // Rate ≤ 0 counts as 48000 Hz; times below 0.01 ms (or NaN) count as 0.01 ms.
    void Prepare(double rate) noexcept;
};

struct ParameterSmoother {
    double sampleRate = 48000.0;
    double timeMs = 0.0;
    double coefficient = 1.0;

    // Rate ≤ 0 counts as 48000 Hz; a time of 0 gives coefficient 1 (no smoothing).
    void Prepare(double rate) noexcept;

    // One per-sample step of v toward target t. Audio thread.
    double Step(double& value, double target) const noexcept { return value += coefficient * (target - value); }
};

} // namespace tonewell
