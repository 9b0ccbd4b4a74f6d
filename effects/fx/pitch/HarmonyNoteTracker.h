#pragma once

// The harmonizer's monophonic note tracker. Two estimators share the mono input:
//
//  - OnsetPitchEstimator: after each pick attack it collects the next 60 ms, decimated
//    to about 12 kHz behind a 2 kHz fourth-order low-pass, skips the first 3 ms (the
//    pick itself) and every 2.5 ms runs a cumulative-mean-normalised difference search
//    over what it has. Two equal snapped results in a row give the new note within a
//    few tens of milliseconds of the attack.
//  - the project's continuous pitch tracker, which follows legato changes (slides,
//    hammer-ons) that bring no attack; it may change the note only some time after the
//    attack, with hysteresis against the scale and two agreeing estimates.
//
// Notes are MIDI numbers snapped to the key and scale. The tracker reports four events
// to its listener: an attack, the first note after an attack, the attack having
// settled (the note held, or the window over), and a change of note.
//
// Threads: Prepare allocates; Process, Reset and the setters never allocate, lock or free.

#include <cstdint>
#include <vector>

#include "engine/dsp/AttackDetector.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/PitchDetector.h"

namespace tonewell {

class OnsetPitchEstimator {
public:
    // Rate (≤ 0 reads 48000) and lowest frequency (not finite or ≤ 0 reads 45 Hz); the
    // buffers serve every lowest frequency down to 45 Hz. Allocates.
    void Prepare(double sampleRate, double minimumFrequency);
    // Longest lag for a new lowest frequency: max(shortest + 2, ceil(rate / f) + 1). No
    // allocation (a frequency below 45 Hz reads 45).
    void SetLowestFrequency(double hz) noexcept;
    void Reset() noexcept;

    // Starts collecting the samples after an attack.
    void StartCollecting() noexcept;
    void StopCollecting() noexcept;
    // One input sample (filtered always, collected while collecting). True when an
    // analysis ran at this sample; Frequency() then holds its result (0 = none).
    bool Push(float x) noexcept;
    // One estimate over what has been collected.
    void Analyse() noexcept;

    bool Collecting() const noexcept { return collecting_; }
    double Frequency() const noexcept { return frequency_; }
    double Confidence() const noexcept { return confidence_; }
    bool WindowComplete() const noexcept { return windowComplete_; }
    double AnalysisRate() const noexcept { return analysisRate_; }
    int Decimation() const noexcept { return decimation_; }
    int ShortestLag() const noexcept { return shortestLag_; }
    int LongestLag() const noexcept { return longestLag_; }
    int WindowStart() const noexcept { return windowStart_; }
    int HopLength() const noexcept { return hop_; }
    int Capacity() const noexcept { return static_cast<int>(buffer_.size()); }

private:
    double inputRate_ = 48000.0, analysisRate_ = 12000.0;
    int decimation_ = 4, decimationCounter_ = 0;
    BiquadCoefficients stage1_, stage2_;
    double s1a_ = 0.0, s1b_ = 0.0, s2a_ = 0.0, s2b_ = 0.0;
    std::vector<float> buffer_;
    int count_ = 0;
    std::vector<float> difference_;
    int shortestLag_ = 6, longestLag_ = 173, windowStart_ = 36, hop_ = 30, hopCounter_ = 0;
    bool collecting_ = false, windowComplete_ = false;
    double frequency_ = 0.0, confidence_ = 0.0;
};

// The period detector under its other name.
using YinPitchDetector = OnsetPitchEstimator;

class HarmonyTrackerListener {
public:
    virtual ~HarmonyTrackerListener() = default;
    virtual void OnAttack() noexcept = 0;
    virtual void OnFirstNote(int note, double onsetAge) noexcept = 0;
    virtual void OnSettled(double onsetAge) noexcept = 0;
    virtual void OnNoteChange(int note) noexcept = 0;
};

class HarmonyNoteTracker {
public:
    // Sizes the estimators for the rate and the lowest frequency. Allocates.
    void Prepare(double sampleRate, double minimumFrequency);
    void Reset() noexcept;
    // Window after an attack in seconds (not finite: 0.035; clamped to [0.005, 0.06]).
    void SetWindowSeconds(double seconds) noexcept;
    // A new lowest frequency forgets the note. No allocation.
    void SetMinimumFrequency(double hz) noexcept;
    void SetKeyAndScale(int key, int scale) noexcept {
        key_ = key;
        scale_ = scale;
    }

    void Process(float x, HarmonyTrackerListener& listener) noexcept;

    int CurrentNote() const noexcept { return currentNote_; }
    bool AttackPending() const noexcept { return attackPending_; }
    double OnsetAge() const noexcept { return onsetAge_; }
    double MinimumFrequency() const noexcept { return minimumFrequency_; }
    int Key() const noexcept { return key_; }
    int Scale() const noexcept { return scale_; }
    int WindowLength() const noexcept { return windowLength_; }
    const OnsetPitchEstimator& Onset() const noexcept { return onset_; }

private:
    double sampleRate_ = 48000.0;
    double minimumFrequency_ = 70.0;
    double windowSeconds_ = 0.035;
    int windowLength_ = 1680;
    double settleSamples_ = 1680.0;
    double secondDelay_ = 1600.0;
    int key_ = 0, scale_ = 0;
    AttackDetector attack_;
    PitchDetector fast_;
    std::uint64_t fastCount_ = 0;
    OnsetPitchEstimator onset_;
    int currentNote_ = -1;
    double onsetAge_ = 1073741824.0;
    int candidate_ = -1, candidateCount_ = 0;
    int secondCandidate_ = -1, secondCount_ = 0;
    bool attackPending_ = false;
};

} // namespace tonewell
