#pragma once

// The auto arpeggiator's light-weight time-domain pitch shifter. The stereo input goes
// into a history that one read head plays back with a delay drifting by (1 − ratio)
// samples per sample. When the head would run into the write head (upward shifts) or
// drift too far behind it (downward shifts), it splices: the new delay is the candidate
// whose waveform best matches the window at the current head (normalised correlation
// on a box-car-decimated mono copy, then refined at the full rate), and the jump is
// hidden by a raised-cosine crossfade whose gains follow the measured correlation
// (equal-power for unrelated material, equal-gain for matched material).
//
// Tuning at rate sr (48 kHz figures): decimation round(sr/12000) (4), crossfade
// 0.006 sr (288), guard 0.004 sr (192), search span 0.016 sr (768), margin 0.0005 sr
// (24), decimated window 0.01 sr / decimation (120), full-rate window 0.005 sr (240),
// nominal latency 0.01 sr (480), glide 1 − e^(−250/sr); history the power of two at or
// above 0.1 sr + 64 (8192), head delays within [2, history − 8].
//
// Threads: Prepare allocates; PushInput, Process, Reset, JumpTo and FindSpliceDelay run
// on the audio thread and never allocate, lock or free. The owner calls PushInput once
// before each Process.

#include <cstdint>
#include <vector>

#include "engine/dsp/FractionalDelayLine.h"

namespace tonewell {

// Σ x·y / √(Σ x² · Σ y²), accumulated in single precision sixteen lanes at a time;
// 0 when Σ x² · Σ y² is not above 1e-18.
double NormalizedCrossCorrelation(const float* x, const float* y, int count) noexcept;

class ArpPitchShifter {
public:
    ArpPitchShifter();

    void Prepare(double sampleRate);
    // Zeroes the rings, current = target, head at delay 2, no crossfade.
    void Reset() noexcept;

    // Written by the owner; taken at the next Process (gliding when glide is on).
    double targetSemitones = 0.0;
    bool glide = false;

    void PushInput(float left, float right) noexcept;
    void Process(float& left, float& right) noexcept;

    // Takes `semitones` at once (no glide, no crossfade) and places the head where an
    // entry at that shift starts cleanly: at delay 2 for a shift down or none, else at
    // the best-matching delay ahead of the travel an upward shift needs.
    void JumpTo(double semitones) noexcept;

    // The delay in [lowest, highest] whose window best matches the window at the
    // reference delay, and that match (0..1). Candidates the history does not hold yet
    // are skipped; with none, lowest (clamped) and correlation 0.
    double FindSpliceDelay(double referenceDelay, double lowest, double highest, double& correlation) const noexcept;

    int LatencySamples() const noexcept { return latency_; }
    double Ratio() const noexcept { return ratio_; }
    double CurrentSemitones() const noexcept { return currentSemitones_; }
    double HeadDelay() const noexcept { return headDelay_; }
    double MaximumDelay() const noexcept { return maximumDelay_; }
    bool CrossfadeActive() const noexcept { return fading_; }
    int CrossfadeLength() const noexcept { return crossfade_; }
    int Decimation() const noexcept { return decimation_; }
    int SearchSpan() const noexcept { return span_; }
    int Guard() const noexcept { return guard_; }
    int Margin() const noexcept { return margin_; }
    std::uint64_t SpliceCount() const noexcept { return splices_; }

private:
    // Pointer to the `length` newest-ending samples that end `lag` places before the
    // newest (mirrored rings); null when the ring does not hold them.
    const float* MonoWindow(int delay, int length) const noexcept;
    const float* DecimatedWindow(int lag, int length) const noexcept;
    int DecimatedLagOf(double delay) const noexcept;
    void Read(double delay, float& left, float& right) const noexcept;

    double sampleRate_ = 48000.0;
    int decimation_ = 4;
    int crossfade_ = 288;
    int guard_ = 192;
    int span_ = 768;
    int margin_ = 24;
    int decimatedWindow_ = 120;
    int fullWindow_ = 240;
    int latency_ = 480;
    double glideCoefficient_ = 0.005;
    double maximumDelay_ = 4096.0;

    FractionalDelayLine left_, right_;
    int length_ = 0;               // history length N
    std::vector<float> mono_;      // 2N, mirrored
    std::uint64_t monoCount_ = 0;
    int decimatedLength_ = 1;      // N / decimation + 1
    std::vector<float> decimated_; // 2 × decimatedLength_, mirrored
    std::uint64_t decimatedCount_ = 0;
    float boxSum_ = 0.0f;
    int boxPhase_ = 0;

    double currentSemitones_ = 0.0;
    double ratio_ = 1.0;
    double headDelay_ = 2.0;
    double oldDelay_ = 2.0;
    bool fading_ = false;
    int fadeIndex_ = 0;
    double fadeCorrelation_ = 0.0;
    std::uint64_t splices_ = 0;
};

} // namespace tonewell
