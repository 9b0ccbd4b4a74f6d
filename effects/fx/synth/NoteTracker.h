#pragma once

// Turns a monophonic guitar signal into note events: a note starts (with a velocity from
// the pluck's level), changes (a legato note or an accepted octave correction), bends
// (pitch updates within a note) and ends. The pitch comes from the shared PitchTracker,
// which publishes an estimate every 5 ms hop; a pick-attack detector on the full-rate
// signal (a 4 kHz high-pass energy against its slow average) marks plucks, and a small
// state machine decides when an estimate becomes a note:
//
//   - after a detected pluck the first estimate that agrees with the tracker's confirmed
//     pitch starts the note; without a pluck (a swell, a hammer-on from silence) three
//     agreeing estimates in a row are needed;
//   - a pluck waits at most 120 ms for a pitch, a note survives 100 ms without one;
//   - a jump of more than a semitone inside a note is a note change, taken at once
//     unless it is an octave (then only on its third result in a row, so one octave
//     error of the estimator never becomes a note);
//   - the note ends when the level stays below half the threshold for 1.25 periods of
//     the lowest note (at least 20 ms), or falls 20 dB under its held peak for 5 ms
//     once the note is 50 ms old (a muted string).
//
// Threads: Prepare allocates (the pitch tracker's rings). Run, Reset and the setters run
// on the audio thread and never allocate, lock or free.

#include <cstdint>

#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/PitchTracker.h"

namespace tonewell {

enum class NoteEventKind : std::uint8_t {
    NoteOn = 0,      // note, velocity 0..1
    NoteChange = 1,  // a new note, played legato or an octave correction
    PitchUpdate = 2, // the sounding note's pitch moved (less than a semitone)
    NoteOff = 3,
};

// Receives the tracker's events. sampleIndex already includes baseOffset.
class NoteEventSink {
public:
    virtual void OnNoteEvent(NoteEventKind kind, int sampleIndex, double note, float velocity) noexcept = 0;
    // Added to every event's index: where the analysed chunk starts in the block.
    int baseOffset = 0;

protected:
    ~NoteEventSink() = default;
};

class NoteTracker {
public:
    NoteTracker();

    // Threshold in dBFS limited to [−96, 0] (−50 when not finite): the onset level; half
    // of it (linear) is the release level. Any thread that owns the tracker.
    void SetThreshold(double thresholdDb) noexcept;
    double ThresholdDb() const noexcept { return thresholdDb_; }

    // Lowest note frequency (Hz), limited as the pitch tracker limits it: [16, 500] before
    // Prepare, [its buffer frequency, 500] after.
    // On a prepared tracker a change retunes the pitch tracker in place, recomputes the
    // limits that depend on it and resets; before Prepare it is only stored. Returns
    // whether the value in use changed. No allocation.
    bool SetLowestFrequency(double hz) noexcept;
    double LowestFrequency() const noexcept { return lowestFrequency_; }

    // Rate in Hz (48000 when not positive): designs the onset filter, the time constants
    // and limits, sizes the pitch tracker, then Reset. Allocates.
    void Prepare(double sampleRate);
    bool IsPrepared() const noexcept { return prepared_; }
    // Clears signal and note state; no event is sent for a note that was sounding.
    void Reset() noexcept;

    // One chunk of mono samples (non-finite ones count as 0); events go to the sink.
    void Run(const float* input, int count, NoteEventSink& sink) noexcept;

    // Begins a note at the fractional MIDI note with a level (linear peak) that becomes
    // the velocity; ends the sounding note (an event only if one was sounding).
    void StartNote(NoteEventSink& sink, int sampleIndex, double note, float level) noexcept;
    void StopNote(NoteEventSink& sink, int sampleIndex) noexcept;
    static void Emit(NoteEventSink& sink, NoteEventKind kind, int sampleIndex, double note, float velocity) noexcept;

    // Velocity 0..1 of a level (linear peak): the threshold maps to 0, −6 dBFS to 1.
    float VelocityOfLevel(float level) const noexcept;

    bool NoteActive() const noexcept { return active_; }
    double CurrentNote() const noexcept { return currentNote_; }
    float Velocity() const noexcept { return velocity_; }
    double SampleRate() const noexcept { return sampleRate_; }
    float OnsetThreshold() const noexcept { return onsetThreshold_; }
    float ReleaseThreshold() const noexcept { return releaseThreshold_; }
    int HoldOffLength() const noexcept { return holdOffLength_; }
    int PendingLimit() const noexcept { return pendingLimit_; }
    int SilenceLimit() const noexcept { return silenceLimit_; }
    int ReleaseCountLimit() const noexcept { return releaseCountLimit_; }
    int DecayCountLimit() const noexcept { return decayCountLimit_; }
    int MinimumNoteAge() const noexcept { return minimumNoteAge_; }
    int NoPitchStep() const noexcept { return noPitchStep_; }
    int RetriggerWait() const noexcept { return retriggerWait_; }
    const PitchTracker& Detector() const noexcept { return detector_; }

private:
    void UpdateFrequencyLimits() noexcept;
    void ClearNoteState() noexcept;
    void OnDetectorResult(NoteEventSink& sink, int sampleIndex) noexcept;

    PitchTracker detector_;
    double sampleRate_ = 48000.0;
    double lowestFrequency_ = 70.0;
    bool prepared_ = false;

    BiquadCoefficients onsetHighPass_;
    BiquadState onsetState_;
    float fastEnergy_ = 0.0f;
    float slowEnergy_ = 0.0f;
    float fastCoefficient_ = 1.0f;
    float slowCoefficient_ = 1.0f;
    float envelope_ = 0.0f;
    float envelopeRelease_ = 0.0f;
    float notePeak_ = 0.0f;
    float notePeakRelease_ = 0.0f;
    std::int32_t holdOffCounter_ = 1;
    std::int32_t holdOffLength_ = 1;
    bool armed_ = true;

    double thresholdDb_ = -50.0;
    float onsetThreshold_ = 0.0031623f;
    float releaseThreshold_ = 0.0015811f;
    std::int32_t pendingLimit_ = 1;
    std::int32_t silenceLimit_ = 1;
    std::int32_t releaseCountLimit_ = 1;
    std::int32_t decayCountLimit_ = 1;
    std::int32_t minimumNoteAge_ = 1;
    std::int32_t noPitchStep_ = 1;
    std::int32_t retriggerWait_ = 1;

    std::uint64_t lastResultCount_ = 0;
    double previousRawNote_ = 0.0;
    bool active_ = false;
    double currentNote_ = 0.0;
    float velocity_ = 0.0f;
    bool onsetPending_ = false;
    std::int64_t samplesPending_ = 0;
    float onsetPeak_ = 0.0f;
    bool activeAtOnset_ = false;
    std::int32_t agreementCount_ = 0;
    std::int32_t noPitchTime_ = 0;
    std::int32_t belowReleaseCount_ = 0;
    std::int32_t decayCount_ = 0;
    std::int32_t noteAge_ = 0;
    std::int32_t octaveJumpCount_ = 0;
};

// The same tracker under the name the guitar-to-MIDI effect's processing uses.
using GuitarNoteTracker = NoteTracker;

} // namespace tonewell
