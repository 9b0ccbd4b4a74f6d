/*
 * Turns a mono guitar signal into scale-snapped note events, one sample at a time. Each input
 * sample goes first to the attack detector, then to the onset estimator, then to the continuous
 * pitch tracker, and last to the settle test. An attack opens a collection window in the onset
 * estimator, and its agreeing results set the held note. The continuous tracker can only move a
 * note that is already held. The pending-attack flag ties the stages together: it blocks the
 * continuous tracker and decides whether a result is reported as a first note or as a change.
 */
#include "effects/fx/pitch/HarmonyNoteTracker.h"

#include <algorithm>
#include <cmath>

#include "effects/fx/pitch/PitchLowpass.h"
#include "effects/fx/pitch/ScaleTables.h"
#include "engine/dsp/SumOfSquaredDifferences.h"

namespace tonewell {

namespace {

// The age saturates here, where adding 1.0 to a double is still exact. Reset starts from this
// value, so no recent attack is assumed.
constexpr double kAgeCap = 1073741824.0; // 2^30
constexpr double kLowestSupported = 45.0;

double NoteOf(double hz) noexcept { return 12.0 * std::log2(hz / 440.0) + 69.0; }

// Transposed direct form II biquad; a and b are the section's two state values and must persist
// between samples.
double Tdf2(const BiquadCoefficients& k, double x, double& a, double& b) noexcept {
    const double y = k.b0 * x + a;
    a = k.b1 * x - k.a1 * y + b;
    b = k.b2 * x - k.a2 * y;
    return y;
}

} // namespace

// ---- onset estimator --------------------------------------------------------------------

void OnsetPitchEstimator::Prepare(double sampleRate, double minimumFrequency) {
    inputRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    // 48000 Hz gives 4 and 44100 Hz also rounds to 4, for an analysis rate of 11025 Hz.
    decimation_ = std::max(static_cast<int>(std::lround(inputRate_ / 12000.0)), 1);
    analysisRate_ = inputRate_ / decimation_;
    const double cutoff = std::clamp(2000.0, 1.0, 0.49 * inputRate_);
    // Fourth-order Butterworth as two sections: 1/(2Q) = 0.9238795 and 0.3826834.
    stage1_ = DesignPitchLowpass(cutoff, 1.0 / (2.0 * 0.9238795), inputRate_);
    stage2_ = DesignPitchLowpass(cutoff, 1.0 / (2.0 * 0.3826834), inputRate_);
    shortestLag_ = std::max(static_cast<int>(std::floor(0.0005 * analysisRate_)), 2);
    windowStart_ = static_cast<int>(std::lround(0.003 * analysisRate_));
    hop_ = std::max(static_cast<int>(std::lround(0.0025 * analysisRate_)), 1);
    buffer_.assign(static_cast<std::size_t>(std::ceil(0.06 * analysisRate_)) + 4, 0.0f);
    // Sized for the lowest supported frequency, so later changes of lowest frequency only move
    // longestLag_ within it.
    difference_.assign(static_cast<std::size_t>(std::ceil(analysisRate_ / kLowestSupported)) + 4, 1.0f);
    SetLowestFrequency(minimumFrequency);
    Reset();
}

void OnsetPitchEstimator::SetLowestFrequency(double hz) noexcept {
    if (!std::isfinite(hz) || hz <= 0.0) hz = kLowestSupported;
    hz = std::max(hz, kLowestSupported);
    // At 12000 Hz and 70 Hz: ceil(171.4) + 1 = 173. The extra lag leaves the longest period a
    // right-hand neighbour for interpolation.
    longestLag_ = std::max(shortestLag_ + 2, static_cast<int>(std::ceil(analysisRate_ / hz)) + 1);
    longestLag_ = std::min(longestLag_, static_cast<int>(difference_.size()) - 2);
}

void OnsetPitchEstimator::Reset() noexcept {
    s1a_ = s1b_ = s2a_ = s2b_ = 0.0;
    StopCollecting();
    count_ = 0;
    decimationCounter_ = hopCounter_ = 0;
    confidence_ = 0.0;
}

// The filter states are left alone, so the low-pass runs on through the attack without a restart
// transient.
void OnsetPitchEstimator::StartCollecting() noexcept {
    collecting_ = true;
    windowComplete_ = false;
    count_ = 0;
    decimationCounter_ = 0;
    hopCounter_ = 0;
    frequency_ = 0.0;
}

void OnsetPitchEstimator::StopCollecting() noexcept {
    collecting_ = false;
    frequency_ = 0.0;
}

bool OnsetPitchEstimator::Push(float x) noexcept {
    double y = Tdf2(stage2_, Tdf2(stage1_, x, s1a_, s1b_), s2a_, s2b_);
    // A non-finite state would feed back through the recursion forever, so all four are cleared
    // together.
    if (!std::isfinite(s1a_) || !std::isfinite(s1b_) || !std::isfinite(s2a_) || !std::isfinite(s2b_)) {
        s1a_ = s1b_ = s2a_ = s2b_ = 0.0;
        y = 0.0;
    }
    if (!collecting_ || buffer_.empty()) return false;
    if (++decimationCounter_ < decimation_) return false;
    decimationCounter_ = 0;
    // A full buffer ends collecting without a result, which lets HarmonyNoteTracker::Process
    // settle an attack that found no note.
    if (count_ >= static_cast<int>(buffer_.size())) {
        StopCollecting();
        return false;
    }
    buffer_[static_cast<std::size_t>(count_++)] = static_cast<float>(y);
    if (++hopCounter_ < hop_) return false;
    hopCounter_ = 0;
    Analyse();
    return true;
}

void OnsetPitchEstimator::Analyse() noexcept {
    frequency_ = 0.0;
    windowComplete_ = false;
    const int span = count_ - windowStart_;
    // Half the span is compared with a copy shifted by up to limit samples, so reads stay inside
    // the collected data. At 12 kHz the first search runs at 60 samples: span 24, half 12, limit
    // 11.
    const int half = span / 2;
    if (half < 2 * shortestLag_) return;
    const int limit = std::min(span - half - 1, longestLag_);
    if (shortestLag_ + 1 >= limit) return;
    const float* x = buffer_.data() + windowStart_;
    float* d = difference_.data();
    d[0] = 1.0f;
    double running = 0.0;
    for (int tau = 1; tau <= limit; ++tau) {
        const double value = SumOfSquaredDifferences(x, x + tau, half);
        running += value;
        // Dividing by the running mean removes the dependence on level; a lag matching the period
        // falls towards 0. Silence gives 1, which is no dip.
        d[tau] = running > 0.0 ? static_cast<float>(tau * value / running) : 1.0f;
    }
    int candidate = -1;
    // Takes the first dip under 0.2 and follows it down to its minimum. A global minimum could
    // land on a multiple of the period, an octave or more too low.
    for (int tau = shortestLag_; tau <= limit; ++tau) {
        if (candidate < 0) {
            if (d[tau] < 0.2f) candidate = tau;
        } else if (d[tau] < d[candidate]) {
            candidate = tau;
        } else {
            break;
        }
    }
    if (candidate < 0 || candidate + 1 > limit) return;
    const double a = d[candidate - 1], b = d[candidate], c = d[candidate + 1];
    // Parabola through three points: 0.3, 0.1, 0.2 give g = 0.3 and delta = 0.17, so lag 100
    // becomes 100.17.
    const double g = a - 2.0 * b + c;
    const double delta = std::fabs(g) > 1e-12 ? std::clamp((a - c) * 0.5 / g, -1.0, 1.0) : 0.0;
    const double f = analysisRate_ / (candidate + delta);
    if (!(f > 0.0 && f <= 2000.0)) return;
    confidence_ = 1.0 - b;
    frequency_ = f;
    // Complete once the search has also covered twice the found period, or every allowed lag. Lag
    // 20 needs a limit of 42.
    windowComplete_ = limit >= std::min(2 * candidate + 2, longestLag_);
}

// ---- note tracker -----------------------------------------------------------------------

void HarmonyNoteTracker::Prepare(double sampleRate, double minimumFrequency) {
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    minimumFrequency_ = std::isfinite(minimumFrequency) && minimumFrequency > 0.0 ? minimumFrequency : 70.0;
    attack_.Prepare(sampleRate_, 0.035);
    // Buffers for the lowest choice; a higher lowest note only filters the estimates.
    fast_.SetLowestFrequency(kLowestSupported);
    fast_.Prepare(sampleRate_);
    onset_.Prepare(sampleRate_, minimumFrequency_);
    secondDelay_ = std::round(sampleRate_ * (1600.0 / 48000.0));
    SetWindowSeconds(windowSeconds_);
    Reset();
}

void HarmonyNoteTracker::SetWindowSeconds(double seconds) noexcept {
    windowSeconds_ = std::isfinite(seconds) ? std::clamp(seconds, 0.005, 0.06) : 0.035;
    windowLength_ = static_cast<int>(std::lround(windowSeconds_ * sampleRate_));
    settleSamples_ = windowLength_;
}

void HarmonyNoteTracker::SetMinimumFrequency(double hz) noexcept {
    if (!std::isfinite(hz) || hz <= 0.0) hz = kLowestSupported;
    minimumFrequency_ = hz;
    onset_.SetLowestFrequency(hz);
    currentNote_ = -1;
    candidate_ = secondCandidate_ = -1;
    candidateCount_ = secondCount_ = 0;
}

void HarmonyNoteTracker::Reset() noexcept {
    attack_.Reset();
    fast_.Reset();
    // Matching the counter keeps an earlier analysis from being taken for a new one.
    fastCount_ = fast_.AnalysisCount();
    onset_.Reset();
    currentNote_ = -1;
    onsetAge_ = kAgeCap;
    candidate_ = secondCandidate_ = -1;
    candidateCount_ = secondCount_ = 0;
    attackPending_ = false;
}

void HarmonyNoteTracker::Process(float x, HarmonyTrackerListener& listener) noexcept {
    onsetAge_ = std::min(onsetAge_ + 1.0, kAgeCap);
    if (!std::isfinite(x)) x = 0.0f;

    if (attack_.ProcessSample(x)) {
        attackPending_ = true;
        onsetAge_ = 0.0;
        // Both agreeing results must come from after this attack. The held note stays, as the
        // reference for the range test below.
        candidate_ = secondCandidate_ = -1;
        candidateCount_ = secondCount_ = 0;
        onset_.StartCollecting();
        listener.OnAttack();
    }

    // The factor 0.97 admits notes about half a semitone flat of the lowest frequency.
    if (onset_.Push(x) && onset_.Frequency() > 0.0 && onset_.Frequency() >= 0.97 * minimumFrequency_) {
        const double v = NoteOf(onset_.Frequency());
        // An early estimate from an incomplete window counts only within 19 semitones of the held
        // note.
        if (onset_.WindowComplete() || (currentNote_ >= 0 && std::fabs(v - currentNote_) <= 19.0)) {
            const int snapped = SnapToScale(v, key_, scale_);
            if (snapped == candidate_) {
                ++candidateCount_;
            } else {
                candidate_ = snapped;
                candidateCount_ = 1;
            }
            if (candidateCount_ >= 2) {
                onset_.StopCollecting();
                const int previous = currentNote_;
                const bool wasPending = attackPending_;
                currentNote_ = candidate_;
                attackPending_ = false;
                // A repeated note is still reported after an attack; once settled, only a
                // different one is.
                if (wasPending) listener.OnFirstNote(currentNote_, onsetAge_);
                else if (currentNote_ != previous) listener.OnNoteChange(currentNote_);
            }
        }
    }

    fast_.PushSample(x);
    if (fast_.AnalysisCount() != fastCount_) {
        fastCount_ = fast_.AnalysisCount();
        const double f = fast_.CurrentEstimate();
        if (!attackPending_ && onsetAge_ >= secondDelay_ && fast_.Valid() && f > 0.0 && f >= 0.97 * minimumFrequency_ &&
            currentNote_ >= 0) {
            const double v = NoteOf(f);
            const int s = SnapToScale(v, key_, scale_);
            // With 60 held and 62 the nearest scale note, 61.2 passes (1.2 - 0.8 = 0.4) and 61.1
            // does not (0.2).
            if (s != currentNote_ && std::fabs(v - currentNote_) - std::fabs(v - s) > 0.3) {
                if (s == secondCandidate_) {
                    ++secondCount_;
                } else {
                    secondCandidate_ = s;
                    secondCount_ = 1;
                }
                if (secondCount_ >= 2) {
                    currentNote_ = s;
                    secondCandidate_ = -1;
                    secondCount_ = 0;
                    // Otherwise a collection still running could overrule the change just made.
                    onset_.StopCollecting();
                    listener.OnNoteChange(currentNote_);
                }
            }
        }
    }

    // With a note held, the attack settles after the window; with none, it waits until collecting
    // ends. This follows the estimators so that a first note found on this sample has already
    // cleared the flag.
    if (attackPending_ && ((currentNote_ >= 0 && onsetAge_ >= settleSamples_) || !onset_.Collecting())) {
        attackPending_ = false;
        listener.OnSettled(onsetAge_);
    }
}

} // namespace tonewell
