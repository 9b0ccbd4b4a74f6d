#pragma once

// Low-latency time-domain pitch shifter: the "Low Latency" engine of the pitch shift and
// transpose effects and the engine of every harmonizer voice. The stereo input goes into
// a history ring that one read head plays back with a delay that drifts by (1 − ratio)
// samples per sample, ratio = 2^(semitones/12). Before the head leaves its delay zone a
// new read position is searched whose waveform matches (normalised cross-correlation of
// a decimated mono copy, spread over the samples before the splice, then refined at full
// rate) and the jump is hidden by a raised-cosine crossfade whose gains are corrected
// for the measured correlation, so loudness holds for correlated and uncorrelated
// material alike. The crossfade never outlasts the head's remaining travel: its length
// is min(correlation-chosen length, max(span, room), cap).
//
// Latency: the head's delay wanders over its zone between splices, so only an attack has
// a delay a host can line up. A detected attack moves the head (a 2 ms fade) to
// latency × ratio, where it reads the attack exactly `LatencySamples()` after it came
// in, whatever the shift: minimum span + attack fade (4 ms) for a shift down, whose head
// only moves away from the write head; for a shift up, whose head closes in on it, the
// upward floor + search margin + attack fade (10.4 ms at 48 kHz with the 30 ms window),
// so the attack plays before the next splice search starts even an octave up. An owner
// mixing voices of both directions fixes one figure for all of them.
//
// Threads: Prepare allocates; PushInput, Process, Reset, ApplyShiftNow and the setters
// run on the audio thread and never allocate, lock or free. The owner calls PushInput
// once before each Process.

#include <cstdint>
#include <vector>

#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/TransientDetector.h"

namespace tonewell {

// Σ x² in double precision.
double WindowEnergy(const float* x, int n) noexcept;
// Σ reference·candidate / √(reference energy · Σ candidate²); 0 when that product of
// energies is not above 1e-18.
double NormalizedCorrelation(const float* reference, double referenceEnergy, const float* candidate, int n) noexcept;

class SplicePitchShifter {
public:
    SplicePitchShifter();

    // Sizes the rings and derives the tuning for the rate, then a full reset. Allocates.
    void Prepare(double sampleRate);
    void Reset() noexcept;
    // Clamps to [0.015, 0.06] s, cancels a search and derives the limits.
    void SetWindowSeconds(double seconds) noexcept;

    // Written by the owner; taken at the next Process (gliding when glide is on).
    double targetSemitones = 0.0;
    bool glide = false;

    void PushInput(float left, float right) noexcept;
    void Process(float& left, float& right) noexcept;
    // Takes the target at once and places the head (by correlation for upward shifts).
    void ApplyShiftNow() noexcept;
    // Takes the target at once and puts the head at `delay`, clamped into the zone
    // (a voice restart aligned with a played attack).
    void JumpTo(double delay) noexcept;

    // Catmull-Rom read of both history channels at a fractional delay.
    void ReadStereo(double delay, float& left, float& right) const noexcept;
    // The dry history at a whole delay, clamped to what the ring holds.
    void ReadDry(int delay, float& left, float& right) const noexcept;

    // Samples from an attack at the input to the same attack at the output: the fixed
    // figure when one is set, else the figure of the target shift's direction.
    int LatencySamples() const noexcept;
    int AttackLatency(bool upward) const noexcept;
    // One attack latency for every shift (samples; 0 or less: by direction).
    void SetAttackLatency(int samples) noexcept { fixedAttackLatency_ = samples; }
    // Where an attack heard now puts the head at the current ratio.
    double AttackDelay() const noexcept;
    double SampleRate() const noexcept { return sampleRate_; }
    double Ratio() const noexcept { return ratio_; }
    double CurrentSemitones() const noexcept { return currentSemitones_; }
    double HeadDelay() const noexcept { return mainDelay_; }
    double WindowLength() const noexcept { return windowLength_; }
    double MinimumSpan() const noexcept { return minimumSpan_; }
    double MinimumDelay() const noexcept { return minimumDelay_; }
    double MaximumDelay() const noexcept { return maximumDelay_; }
    double PostSpliceLow() const noexcept { return postLow_; }
    double PostSpliceHigh() const noexcept { return postHigh_; }
    double TransientSpan() const noexcept { return transientSpan_; }
    double CrossfadeCap() const noexcept { return crossfadeCap_; }
    double Span() const noexcept { return span_; }
    int HistoryLength() const noexcept { return historyLength_; }
    int Decimation() const noexcept { return decimation_; }
    bool CrossfadeActive() const noexcept { return fading_; }
    int CrossfadeLength() const noexcept { return fadeLength_; }
    bool SearchRunning() const noexcept { return searchRunning_; }
    std::uint64_t SpliceCount() const noexcept { return splices_; }
    std::uint64_t TransientSpliceCount() const noexcept { return transientSplices_; }
    // Length of the last splice's crossfade and the samples the new head can travel
    // before it reaches its limit (a test probe: the fade ends inside that travel).
    int LastSpliceLength() const noexcept { return lastSpliceLength_; }
    double LastSpliceTravel() const noexcept { return lastSpliceTravel_; }

private:
    void UpdateLimits() noexcept;
    void CancelSearch() noexcept;
    void ResetAnalysis() noexcept;
    void BeginSpliceSearch(std::int64_t reference, double lowest, double highest, int budget, double expected) noexcept;
    void StepSpliceSearch(int n) noexcept;
    double FindSpliceOffset(std::int64_t reference, std::int64_t guess, std::int64_t lowest, std::int64_t highest) const noexcept;
    double SearchSpliceNow(std::int64_t reference, double lowest, double highest, double& correlation) noexcept;
    void StartSplice(double newDelay, double length, double correlation, bool keepThird) noexcept;
    void OnTransient() noexcept;
    const float* MonoWindowEndingAt(std::int64_t position, int length) const noexcept;
    const float* DecimatedWindowEndingAt(std::int64_t position) const noexcept;
    double CrossfadeGain(int k) const noexcept;

    // Tuning (samples unless said).
    double sampleRate_ = 48000.0;
    double minimumSpan_ = 96.0;
    double windowSeconds_ = 0.03;
    double windowLength_ = 1440.0;
    double leadBase_ = 144.0, lead_ = 144.0;
    double shortestCrossfade_ = 1440.0, longestCrossfade_ = 5760.0, crossfadeCap_ = 5760.0;
    double spanBase_ = 288.0, span_ = 288.0;
    double transientCrossfade_ = 96.0, transientSpan_ = 96.0, transientGuard_ = 288.0;
    double transientMemory_ = 2880.0;
    double minimumDelay_ = 96.0, postLow_ = 96.0, postHigh_ = 1440.0;
    int fixedAttackLatency_ = 0;
    double glideCoefficient_ = 0.005;
    double maximumDelay_ = 8192.0;
    int decimation_ = 2;
    int fullWindow_ = 1200;
    int decimatedWindow_ = 300;

    // Rings.
    int historyLength_ = 0;
    std::uint32_t mask_ = 0;
    std::vector<float> left_, right_;
    std::uint64_t writeCount_ = 0;
    std::vector<float> mono_; // 2N, mirrored
    std::uint64_t monoCount_ = 0;
    int decimatedLength_ = 1;
    std::vector<float> decimated_; // 2D, mirrored
    std::uint64_t decimatedCount_ = 0;
    int decimationPhase_ = 0;
    BiquadCoefficients lowpass_;
    double lp1_ = 0.0, lp2_ = 0.0;
    TransientDetector transient_;

    // Shift.
    double currentSemitones_ = 0.0;
    double ratio_ = 1.0;
    double mainDelay_ = 96.0;

    // Crossfade.
    bool fading_ = false;
    int fadeIndex_ = 0;
    int fadeLength_ = 1;
    double fadeCorrelation_ = 1.0;
    double oldDelay_ = 96.0;
    float oldWeight_ = 1.0f;
    bool third_ = false;
    double thirdDelay_ = 96.0;
    float thirdWeight_ = 0.0f;

    // Search.
    bool searchRunning_ = false, searchDone_ = false;
    double expectedDelay_ = 0.0;
    std::int64_t reference_ = 0;
    double referenceEnergy_ = 0.0;
    std::int64_t lowestOffset_ = 0, highestOffset_ = 0, currentOffset_ = 0;
    int evaluationsPerCall_ = 1;
    double ratioAtSearch_ = 1.0;
    double bestScore_ = 0.0, bestCorrelation_ = 0.0;
    std::int64_t bestOffset_ = 0;
    double refinedOffset_ = 0.0;

    bool transientPending_ = false;
    double samplesSinceTransient_ = 0.0;
    std::uint64_t splices_ = 0, transientSplices_ = 0;
    int lastSpliceLength_ = 0;
    double lastSpliceTravel_ = 0.0;
};

} // namespace tonewell
