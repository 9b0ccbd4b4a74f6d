/*
 * Finds the start, pitch and end of single notes in a mono signal and reports them to a sink. Run
 * works sample by sample: it updates the level followers, looks for plucks as bursts of
 * high-frequency energy, and passes each new pitch result to OnDetectorResult. A pluck only sets
 * onsetPending_; the note starts once the pitch detector confirms it, while a sounding note
 * carries on meanwhile. Prepare has to come before Run, as it derives the coefficients and sample
 * limits from the rate.
 */
#include "effects/fx/synth/NoteTracker.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/PassFilterDesign.h"

namespace tonewell {
namespace {

// At least 1, so a counter compared with a limit never fires at zero.
std::int32_t SamplesOf(double seconds, double rate) noexcept {
    return static_cast<std::int32_t>(std::max<long>(1, std::lround(seconds * rate)));
}

// 440 Hz gives 69 and 110 Hz gives 45. The frequency must be positive.
double MidiNoteOf(double hz) noexcept { return 69.0 + 12.0 * std::log2(hz / 440.0); }

} // namespace

NoteTracker::NoteTracker() { detector_.SetLowestFrequency(lowestFrequency_); }

void NoteTracker::SetThreshold(double thresholdDb) noexcept {
    thresholdDb_ = std::isfinite(thresholdDb) ? std::clamp(thresholdDb, -96.0, 0.0) : -50.0;
    onsetThreshold_ = static_cast<float>(std::pow(10.0, thresholdDb_ / 20.0));
    // Notes are released 6 dB below the level that starts them, so a level hovering at the
    // threshold doesn't chop a note.
    releaseThreshold_ = onsetThreshold_ * 0.5f;
}

bool NoteTracker::SetLowestFrequency(double hz) noexcept {
    if (!std::isfinite(hz)) return false;
    // The pitch tracker limits the value to what its buffers serve and resets itself.
    detector_.SetLowestFrequency(hz);
    const double wanted = detector_.LowestFrequency();
    // Compared after the detector has limited the value, so a request that ends up at the same
    // limit changes nothing. A real change resets the tracker without a NoteOff, which the caller
    // has to send.
    if (wanted == lowestFrequency_) return false;
    lowestFrequency_ = wanted;
    if (prepared_) {
        UpdateFrequencyLimits();
        Reset();
    }
    return true;
}

void NoteTracker::Prepare(double sampleRate) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    detector_.SetLowestFrequency(lowestFrequency_);
    detector_.Prepare(sampleRate_);

    // Stays under half the sample rate: at 8 kHz the cutoff is 3920 Hz.
    onsetHighPass_ = DesignHighPassSection(std::min(4000.0, 0.49 * sampleRate_), 0.7071, sampleRate_);
    // Time constants of 1.5 ms for the fast energy, 50 ms for the slow one, 15 ms for the
    // envelope's release and 200 ms for the note peak's.
    fastCoefficient_ = static_cast<float>(1.0 - std::exp(-666.6666666666666 / sampleRate_));
    slowCoefficient_ = static_cast<float>(1.0 - std::exp(-20.0 / sampleRate_));
    envelopeRelease_ = static_cast<float>(std::exp(-66.66666666666667 / sampleRate_));
    notePeakRelease_ = static_cast<float>(std::exp(-5.0 / sampleRate_));

    holdOffLength_ = SamplesOf(0.04, sampleRate_);
    pendingLimit_ = SamplesOf(0.12, sampleRate_);
    silenceLimit_ = SamplesOf(0.1, sampleRate_);
    decayCountLimit_ = SamplesOf(0.005, sampleRate_);
    minimumNoteAge_ = SamplesOf(0.05, sampleRate_);
    // Each invalid pitch result counts as 5 ms, so 20 in a row reach silenceLimit_.
    noPitchStep_ = SamplesOf(0.005, sampleRate_);
    prepared_ = true;
    UpdateFrequencyLimits();
    Reset();
}

// The release wait spans more than one period of the lowest note, so the dip between two cycles
// isn't taken for its end: 45 Hz gives 27.8 ms, 70 Hz the minimum of 20 ms.
void NoteTracker::UpdateFrequencyLimits() noexcept {
    releaseCountLimit_ = SamplesOf(std::max(1.25 / lowestFrequency_, 0.02), sampleRate_);
    retriggerWait_ = SamplesOf(0.75 / lowestFrequency_, sampleRate_);
}

// Leaves the followers, armed_ and the detector alone, so onset detection runs on undisturbed when
// a note ends.
void NoteTracker::ClearNoteState() noexcept {
    active_ = false;
    velocity_ = 0.0f;
    currentNote_ = 0.0;
    onsetPending_ = false;
    samplesPending_ = 0;
    onsetPeak_ = 0.0f;
    activeAtOnset_ = false;
    agreementCount_ = 0;
    noPitchTime_ = 0;
    belowReleaseCount_ = 0;
    decayCount_ = 0;
    noteAge_ = 0;
    octaveJumpCount_ = 0;
}

void NoteTracker::Reset() noexcept {
    detector_.Reset();
    onsetState_.Reset();
    fastEnergy_ = slowEnergy_ = 0.0f;
    envelope_ = 0.0f;
    notePeak_ = 0.0f;
    // A pluck right after a reset is an onset.
    holdOffCounter_ = holdOffLength_;
    armed_ = true;
    // Takes over the present count so that an analysis made before the reset isn't read as a new
    // result.
    lastResultCount_ = detector_.AnalysisCount();
    previousRawNote_ = 0.0;
    ClearNoteState();
}

// Linear in dB from 0 at the threshold to 1 at -6 dB: with a threshold of -50, a level of 0.1 (-20
// dB) gives 30/44, about 0.68. From -6 up the span would be zero or negative, hence the early 1.
float NoteTracker::VelocityOfLevel(float level) const noexcept {
    if (!(level > 0.0f)) return 0.0f;
    if (thresholdDb_ >= -6.0) return 1.0f;
    const double v = (20.0 * std::log10(static_cast<double>(level)) - thresholdDb_) / (-6.0 - thresholdDb_);
    return static_cast<float>(std::clamp(v, 0.0, 1.0));
}

void NoteTracker::Emit(NoteEventSink& sink, NoteEventKind kind, int sampleIndex, double note, float velocity) noexcept {
    sink.OnNoteEvent(kind, sink.baseOffset + sampleIndex, note, velocity);
}

// May run while a note is active. It then sends a second NoteOn with no NoteOff between, so the
// sink has to end the old note itself.
void NoteTracker::StartNote(NoteEventSink& sink, int sampleIndex, double note, float level) noexcept {
    currentNote_ = note;
    active_ = true;
    velocity_ = VelocityOfLevel(level);
    noteAge_ = 0;
    onsetPending_ = false;
    agreementCount_ = 0;
    belowReleaseCount_ = 0;
    // Restarts the peak from this pluck. Otherwise a soft note after a loud one would be measured
    // against the loud one and ended as decayed.
    notePeak_ = std::max(envelope_, level);
    Emit(sink, NoteEventKind::NoteOn, sampleIndex, note, velocity_);
}

void NoteTracker::StopNote(NoteEventSink& sink, int sampleIndex) noexcept {
    // Read before ClearNoteState wipes it. A pending onset is dropped as well.
    const bool wasActive = active_;
    ClearNoteState();
    if (wasActive) Emit(sink, NoteEventKind::NoteOff, sampleIndex, 0.0, 0.0f);
}

void NoteTracker::OnDetectorResult(NoteEventSink& sink, int i) noexcept {
    const double held = detector_.LastPitch();
    const bool valid = detector_.Valid() && held > 0.0;
    double heldNote = 0.0;
    bool agree = false;
    bool stable = false;
    if (valid) {
        heldNote = MidiNoteOf(held);
        const double raw = MidiNoteOf(detector_.CurrentEstimate());
        // agree means the newest estimate is within half a semitone of the pitch the detector
        // holds; stable means two successive estimates are within a quarter. A previousRawNote_ of
        // 0 stands for no earlier estimate.
        agree = std::fabs(raw - heldNote) <= 0.5;
        stable = previousRawNote_ > 0.0 && std::fabs(raw - previousRawNote_) <= 0.25;
        previousRawNote_ = raw;
        noPitchTime_ = 0;
    } else {
        previousRawNote_ = 0.0;
        noPitchTime_ += noPitchStep_;
    }

    if (onsetPending_) {
        const bool differs = std::fabs(heldNote - currentNote_) > 0.5;
        // From silence, one agreeing result is enough, which keeps latency low. Over a sounding
        // note the result must also be stable and either differ in pitch or come retriggerWait_
        // samples after the pluck, so that the old string's tail isn't taken for the new note.
        if (agree && ((stable && (!activeAtOnset_ || differs || samplesPending_ >= retriggerWait_)) ||
                      (!stable && !activeAtOnset_))) {
            StartNote(sink, i, heldNote, onsetPeak_);
        } else {
            // Gives up on the pluck after 120 ms; a sounding note goes on.
            if (samplesPending_ >= pendingLimit_) onsetPending_ = false;
            if (active_ && noPitchTime_ >= silenceLimit_) StopNote(sink, i);
        }
    } else if (active_) {
        if (valid && stable) {
            const double d = std::fabs(heldNote - currentNote_);
            if (d > 1.0) {
                const double octaves = d / 12.0;
                const double nearest = std::round(octaves);
                // Detectors often slip by an octave, so such a jump needs three stable results
                // before it counts. A distance of 12.3 is 0.3 from an octave and waits; 7 is 5
                // away and changes at once.
                const bool octaveJump = nearest >= 1.0 && std::fabs(octaves - nearest) * 12.0 < 0.5;
                if (!octaveJump || ++octaveJumpCount_ >= 3) {
                    currentNote_ = heldNote;
                    octaveJumpCount_ = 0;
                    Emit(sink, NoteEventKind::NoteChange, i, heldNote, velocity_);
                }
            } else {
                octaveJumpCount_ = 0;
                if (heldNote != currentNote_) {
                    currentNote_ = heldNote;
                    Emit(sink, NoteEventKind::PitchUpdate, i, heldNote, velocity_);
                }
            }
        } else if (!valid && noPitchTime_ >= silenceLimit_) {
            StopNote(sink, i);
        }
    } else if (agree && envelope_ >= onsetThreshold_) {
        // Catches notes that swell in without a pluck: three agreeing results in a row above the
        // threshold start one.
        if (++agreementCount_ >= 3) StartNote(sink, i, heldNote, envelope_);
    } else {
        agreementCount_ = 0;
    }
}

void NoteTracker::Run(const float* input, int count, NoteEventSink& sink) noexcept {
    if (input == nullptr || count <= 0) return;
    // Energies are squares, so this lies 40 dB below the threshold. It keeps faint noise from
    // counting as an onset and lets the detector re-arm in full silence, where both energies are
    // 0.
    const float floor = onsetThreshold_ * onsetThreshold_ * 0.0001f;
    for (int i = 0; i < count; ++i) {
        const float x = std::isfinite(input[i]) ? input[i] : 0.0f;
        const float ax = std::fabs(x);
        detector_.PushSample(x);

        const float y = static_cast<float>(onsetState_.Process(onsetHighPass_, x));
        const float y2 = std::isfinite(y) ? y * y : 0.0f;
        // The filter is recursive, so a non-finite value would stay in its state for good.
        if (!std::isfinite(y)) onsetState_.Reset();
        fastEnergy_ += fastCoefficient_ * (y2 - fastEnergy_);
        slowEnergy_ += slowCoefficient_ * (y2 - slowEnergy_);
        envelope_ = ax >= envelope_ ? ax : envelope_ * envelopeRelease_;
        notePeak_ = ax > notePeak_ ? ax : notePeak_ * notePeakRelease_;
        if (holdOffCounter_ < holdOffLength_) ++holdOffCounter_;
        if (onsetPending_) {
            ++samplesPending_;
            onsetPeak_ = std::max(onsetPeak_, ax);
        }

        if (armed_) {
            // A pluck needs the fast energy at over four times the slow one, at least 40 ms after
            // the previous onset. It re-arms only below 1.6 times, so one attack can't fire twice.
            if (holdOffCounter_ >= holdOffLength_ && envelope_ >= onsetThreshold_ &&
                fastEnergy_ > 4.0f * slowEnergy_ + floor) {
                onsetPeak_ = std::max(envelope_, ax);
                activeAtOnset_ = active_;
                armed_ = false;
                holdOffCounter_ = 0;
                onsetPending_ = true;
                samplesPending_ = 0;
                agreementCount_ = 0;
            }
        } else if (fastEnergy_ < 1.6f * slowEnergy_ + floor) {
            armed_ = true;
        }

        // Checked after the onset test, so a result arriving on the same sample already sees the
        // pending pluck.
        if (detector_.AnalysisCount() != lastResultCount_) {
            lastResultCount_ = detector_.AnalysisCount();
            OnDetectorResult(sink, i);
        }

        if (active_) {
            noteAge_ = std::min(noteAge_ + 1, minimumNoteAge_);
        } else if (!onsetPending_) {
            continue;
        } else {
            // A pending onset without a note has no age, which switches the decay test off, but it
            // can still fall below the release level and is then dropped without an event.
            noteAge_ = 0;
        }
        // Ends a damped string before it reaches the release level: once a note is 50 ms old, 5 ms
        // below a tenth of its peak is enough.
        decayCount_ = noteAge_ >= minimumNoteAge_ && envelope_ < 0.1f * notePeak_ ? decayCount_ + 1 : 0;
        belowReleaseCount_ = envelope_ < releaseThreshold_ ? belowReleaseCount_ + 1 : 0;
        if (belowReleaseCount_ >= releaseCountLimit_ || decayCount_ >= decayCountLimit_) {
            if (active_) {
                StopNote(sink, i);
            } else {
                ClearNoteState();
            }
        }
    }
}

} // namespace tonewell
