/*
 * Tracks the pitch of a single note. Each input sample is low-passed and stored at the full rate,
 * every decimation_-th one also goes into a shorter decimated ring, and every hop_ of those
 * Analyze searches that ring for a period. A period found there is refined on the full-rate ring,
 * then compared with the last confirmed pitch. Prepare must come first, since PushSample returns
 * at once while normalized_ is empty. Silent or unperiodic frames go through RollBack, which trims
 * the history to a steadier earlier entry.
 */
#include "engine/dsp/PitchTracker.h"

#include "engine/dsp/SumOfSquaredDifferences.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace tonewell {
namespace {

// −55 dB mean power; below it the window counts as silence.
constexpr float kSilencePower = 3.162351e-6f;
constexpr double kThreshold = 0.2;
constexpr double kMaxFrequency = 2000.0;
constexpr double kLowestSettable = 16.0;
constexpr double kHighestSettable = 500.0;
constexpr double kDefaultLowest = 45.0;

int RoundHalfAway(double v) noexcept { return static_cast<int>(std::lround(v)); }

// Ring lengths must fit int index arithmetic (mirrored rings hold twice the length); an
// absurd rate is refused rather than sized short, which would read outside the rings.
int CheckedRingLength(std::int64_t wanted) {
    constexpr std::int64_t kMax = std::numeric_limits<int>::max() / 4;
    if (wanted > kMax)
        throw std::length_error("PitchTracker::Prepare: sample rate too high for the analysis rings");
    return static_cast<int>(std::max<std::int64_t>(wanted, 1));
}

// alphaScale is 1/(2Q). The two values Prepare passes, cos(π/8) and sin(π/8), are those of a
// fourth-order Butterworth low-pass, so the response is maximally flat only with both sections in
// series.
BiquadCoefficients ButterworthSection(double w, double alphaScale) noexcept {
    const double cs = std::cos(w);
    const double alpha = std::sin(w) * alphaScale;
    const double a0 = 1.0 + alpha;
    BiquadCoefficients c;
    c.b0 = (1.0 - cs) / 2.0 / a0;
    c.b1 = (1.0 - cs) / a0;
    c.b2 = c.b0;
    c.a1 = -2.0 * cs / a0;
    c.a2 = (1.0 - alpha) / a0;
    return c;
}

} // namespace

void PitchTracker::SetLowestFrequency(double hz) noexcept {
    // Prepare alone fills normalized_, so a non-empty one marks a prepared tracker, whose floor
    // may not drop below the one its rings were sized for.
    const bool sized = !normalized_.empty();
    // 16 Hz is the tuner's lowest note; a floor above 500 Hz would hide most of a guitar.
    const double lower = sized ? bufferFrequency_ : kLowestSettable;
    const double wanted = std::isfinite(hz) ? std::clamp(hz, lower, kHighestSettable) : kDefaultLowest;
    // Without this return, repeating the same setting would reset the tracker and lose the
    // confirmed pitch.
    if (wanted == lowestFrequency_) return;
    lowestFrequency_ = wanted;
    if (sized) SizeLagRange();
}

// The search runs on the decimated ring, so the lags count decimated samples; a lag at
// the full rate would reach past the buffers Prepare sized for the floor.
void PitchTracker::SizeLagRange() noexcept {
    // k is the longest period in decimated samples: 12000 Hz and a 45 Hz floor give 267, so
    // maxLag_ and window_ are 268 and lagSpan_ is 538. Reset runs last because it copies window_
    // into fill_.
    const int k = static_cast<int>(std::ceil(decimatedRate_ / lowestFrequency_));
    maxLag_ = k + 1;
    window_ = k + 1;
    lagSpan_ = 2 * k + 4;
    Reset();
}

void PitchTracker::Prepare(double sampleRate) {
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // Tested before any member changes, so a refused rate leaves the tracker as it was. The
    // negated comparison also catches infinity; NaN has already become 48000.
    if (!(rate < 1e9)) throw std::length_error("PitchTracker::Prepare: sample rate too high for the analysis rings");
    sampleRate_ = rate;
    decimation_ = std::max(1, RoundHalfAway(sampleRate_ / 12000.0));
    decimatedRate_ = sampleRate_ / decimation_;

    minLag_ = std::max(2, static_cast<int>(std::floor(decimatedRate_ * 0.0005)));
    hop_ = std::max(1, RoundHalfAway(decimatedRate_ * 0.005));
    refineHalfWidth_ = std::min(decimation_ / 2 + 2, 10);

    // A floor above 45 Hz still gets buffers for 45 Hz, so it can later be lowered that far
    // without allocating.
    bufferFrequency_ = std::min(lowestFrequency_, 45.0);
    const std::int64_t p = static_cast<std::int64_t>(std::ceil(decimatedRate_ / bufferFrequency_));

    decLength_ = CheckedRingLength(2 * p + 4);
    decRing_.assign(static_cast<std::size_t>(decLength_) * 2, 0.0f);
    fullLength_ = CheckedRingLength(refineHalfWidth_ + (2 * p + 4) * decimation_ + 2);
    fullRing_.assign(static_cast<std::size_t>(fullLength_) * 2, 0.0f);
    // Analyze writes up to index maxLag_ + 1, which is p + 2 at the lowest floor.
    normalized_.assign(static_cast<std::size_t>(p + 3), 1.0f);

    const double fc = std::min(2000.0, 0.49 * sampleRate_);
    const double w = 2.0 * std::numbers::pi * fc / sampleRate_;
    section1_ = ButterworthSection(w, 0.9238795325112867);
    section2_ = ButterworthSection(w, 0.38268343236508984);

    SizeLagRange();
}

void PitchTracker::Reset() noexcept {
    std::fill(decRing_.begin(), decRing_.end(), 0.0f);
    std::fill(fullRing_.begin(), fullRing_.end(), 0.0f);
    decIndex_ = 0;
    fullIndex_ = 0;
    state1_.Reset();
    state2_.Reset();
    decimationCounter_ = 0;
    hopCounter_ = 0;
    lastPitch_ = 0.0;
    estimate_ = 0.0;
    confidence_ = 0.0f;
    valid_ = false;
    candidatePitch_ = 0.0;
    candidateCount_ = 0;
    analysisCount_ = 0;
    historyCount_ = 0;
    fill_ = window_;
}

void PitchTracker::PushSample(float x) noexcept {
    if (normalized_.empty()) return;
    const float y = static_cast<float>(state2_.Process(section2_, state1_.Process(section1_, x)));

    // The index moves before the write, so it names the newest sample. The second copy lets a
    // window ending at index + length be read as one contiguous run.
    if (++fullIndex_ >= fullLength_) fullIndex_ = 0;
    fullRing_[static_cast<std::size_t>(fullIndex_)] = y;
    fullRing_[static_cast<std::size_t>(fullIndex_ + fullLength_)] = y;

    if (++decimationCounter_ < decimation_) return;
    decimationCounter_ = 0;
    if (++decIndex_ >= decLength_) decIndex_ = 0;
    decRing_[static_cast<std::size_t>(decIndex_)] = y;
    decRing_[static_cast<std::size_t>(decIndex_ + decLength_)] = y;
    if (++hopCounter_ >= hop_) {
        hopCounter_ = 0;
        Analyze();
    }
}

// Vertex of the parabola through three equally spaced values, relative to the middle one: 3, 1, 2
// gives 0.5 / 3 ≈ 0.17, towards the lower neighbour. A nearly straight line gives 0.
double PitchTracker::ParabolicOffset(double a, double b, double c) noexcept {
    const double den = a - 2.0 * b + c;
    if (std::fabs(den) <= 1e-12) return 0.0;
    return std::clamp((a - c) * 0.5 / den, -1.0, 1.0);
}

void PitchTracker::AppendHistory(double pitch, float stability) noexcept {
    if (historyCount_ == kHistoryCapacity) {
        std::move(history_.begin() + 1, history_.end(), history_.begin());
        --historyCount_;
    }
    history_[static_cast<std::size_t>(historyCount_++)] = {pitch, stability};
}

// Drops the newest entry, then walks back to one with stability of at least 0.9, or to the oldest.
// Stabilities 1.0, 0.95, 0.6, 0.97 leave the 0.95 entry alone in the history. A single entry is
// kept, and lastPitch_ with it.
void PitchTracker::RollBack() noexcept {
    fill_ = 0;
    if (historyCount_ < 2) return;
    int count = historyCount_ - 1; // the newest entry goes
    while (count > 1 && history_[static_cast<std::size_t>(count - 1)].stability < 0.9f) --count;
    history_[0] = history_[static_cast<std::size_t>(count - 1)];
    historyCount_ = 1;
    lastPitch_ = history_[0].pitch;
}

void PitchTracker::Analyze() noexcept {
    ++analysisCount_;
    fill_ = std::min(window_, fill_ + hop_);
    estimate_ = 0.0;
    valid_ = false;

    // A non-finite value would circulate in the recursive filter states indefinitely, so only
    // clearing them lets tracking resume.
    if (!std::isfinite(state1_.s1) || !std::isfinite(state1_.s2) || !std::isfinite(state2_.s1) ||
        !std::isfinite(state2_.s2)) {
        Reset();
        return;
    }

    const int w = window_;
    // x[t] = base[t], t in [0, W); older samples sit before base in the mirrored ring.
    const float* base = decRing_.data() + (decIndex_ + decLength_ - (w - 1));
    const float* newest = decRing_.data() + (decIndex_ + decLength_);

    if (SumOfSquares(base, w) <= static_cast<float>(w) * kSilencePower) {
        confidence_ = 0.0f;
        RollBack();
        return;
    }

    float* n = normalized_.data();
    n[0] = 1.0f;
    double running = 0.0;
    int best = 0;
    // Each difference is divided by the mean of the differences up to its lag. The first lag under
    // kThreshold is followed downhill until the value stops falling, which favours the period over
    // its multiples. The loop goes one lag past maxLag_ so that n[best + 1] is set for the
    // parabola.
    for (int tau = 1; tau <= maxLag_ + 1; ++tau) {
        const float d = SumOfSquaredDifferences(base, base - tau, w);
        running += d;
        n[tau] = running > 0.0 ? static_cast<float>(tau * static_cast<double>(d) / running) : 1.0f;
        if (best != 0) {
            if (tau > maxLag_ || n[tau] >= n[best]) break;
            best = tau;
        } else if (n[tau] < kThreshold && tau <= maxLag_) {
            if (tau < minLag_) {
                confidence_ = 0.0f;
                RollBack();
                return;
            }
            best = tau;
        }
    }
    if (best == 0) {
        confidence_ = 0.0f;
        RollBack();
        return;
    }

    confidence_ = 1.0f - n[best];
    const double period = best + ParabolicOffset(n[best - 1], n[best], n[best + 1]);

    // Periodicity: an attack or a decay that is still settling changes energy a lot over
    // a whole number of periods.
    const int g = std::max(1, w / 4);
    // The older block lies a whole number of periods back, so both cover the same phase: g = 67
    // and a period of 30 give 3 periods, 90 samples. The limit keeps it within lagSpan_.
    const int shift = std::min(lagSpan_ - g, RoundHalfAway(std::ceil(g / period) * period));
    const float e1 = SumOfSquares(newest - (g - 1), g);
    const float e2 = SumOfSquares(newest - (shift + g - 1), g);
    const float ratio = e2 > 0.0f ? e1 / e2 : (e1 > 0.0f ? 1.0f : 0.0f);
    if (ratio < 0.5f) {
        confidence_ = 0.0f;
        RollBack();
        return;
    }

    const double f = sampleRate_ / RefinePeriod(decimation_ * period);
    if (f < lowestFrequency_ || f > kMaxFrequency) {
        RollBack();
        return;
    }

    // After RollBack empties fill_, stability stays 0 until a whole window has passed: with a hop
    // of 60 and a window of 268, the fifth analysis is the first to count.
    const float stability = fill_ < window_ ? 0.0f : ratio;
    estimate_ = f;
    valid_ = true;

    // A step of up to one semitone is taken at once. A larger one, or the first pitch after Reset,
    // needs two estimates within half a semitone: after 110 Hz, a single 220 Hz frame only becomes
    // the candidate, and lastPitch_ stays 110.
    if (lastPitch_ > 0.0 && std::fabs(12.0 * std::log2(f / lastPitch_)) <= 1.0) {
        candidateCount_ = 0;
        lastPitch_ = f;
        AppendHistory(f, stability);
    } else if (candidateCount_ >= 1 && std::fabs(12.0 * std::log2(f / candidatePitch_)) <= 0.5) {
        ++candidateCount_;
        candidatePitch_ = f;
        if (candidateCount_ >= 2) {
            history_[0] = {f, stability};
            historyCount_ = 1;
            candidateCount_ = 0;
            lastPitch_ = f;
        }
    } else {
        candidatePitch_ = f;
        candidateCount_ = 1;
    }
}

double PitchTracker::RefinePeriod(double fullRatePeriod) const noexcept {
    const int r = refineHalfWidth_;
    // The lower limit keeps the smallest lag tried, c − r − 1, from going negative; the upper one
    // keeps the oldest sample read inside fullRing_.
    const int c = std::clamp(RoundHalfAway(fullRatePeriod), r + 1, decimation_ * (maxLag_ + 1));
    const int len = decimation_ * window_;
    const float* q = fullRing_.data() + (fullIndex_ + fullLength_ - (len - 1));
    const double eq = DotProductDouble(q, q, len);

    constexpr int kMaxTaps = 2 * 10 + 3;
    double rho[kMaxTaps] = {};
    const int taps = 2 * r + 3;
    for (int l = 0; l < taps; ++l) {
        const int lag = c - r - 1 + l;
        const float* delayed = q - lag;
        const double e = DotProductDouble(delayed, delayed, len);
        const double product = e * eq;
        rho[l] = product > 0.0 ? DotProductDouble(q, delayed, len) / std::sqrt(product) : 0.0;
    }
    // The outermost taps are left out of the search because the parabola needs a neighbour on both
    // sides.
    int a = 1;
    for (int l = 2; l <= 2 * r + 1; ++l)
        if (rho[l] > rho[a]) a = l;
    const int lagA = c - r - 1 + a;
    return lagA + ParabolicOffset(-rho[a - 1], -rho[a], -rho[a + 1]);
}

} // namespace tonewell
