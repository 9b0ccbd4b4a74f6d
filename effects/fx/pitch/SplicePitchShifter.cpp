/*
 * Shifts pitch by reading a stereo delay line at a speed of `ratio_` and splicing the read head
 * away whenever its delay runs into a limit. PushInput stores a frame in the rings and feeds two
 * mono histories, one at full rate and one low-passed and decimated; Process then makes one output
 * frame, so the two are called in that order for each sample. Process spreads a coarse similarity
 * search over several calls, refines the winner at full rate and crossfades to it. A detected
 * attack skips the search and places the head directly. While the buffers are empty, input is
 * ignored and output is silent.
 */
#include "effects/fx/pitch/SplicePitchShifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "effects/fx/pitch/PitchLowpass.h"
#include "engine/dsp/SumOfSquaredDifferences.h"

namespace tonewell {

namespace {

double Nearest(double x) noexcept { return std::round(x); }
int SplicePitchShifterLNearest(double x) noexcept { return static_cast<int>(std::lround(x)); }
int Sign(double x) noexcept { return x > 0.0 ? 1 : (x < 0.0 ? -1 : 0); }
bool Finite(float x) noexcept { return std::isfinite(x); }

} // namespace

double WindowEnergy(const float* x, int n) noexcept {
    if (n < 1) return 0.0;
    // Rounds down to a multiple of 8 for the block routine; the loop adds the rest. With n = 20,
    // 16 samples go to SumOfSquares and 4 to the loop.
    const int head = n & ~7;
    double sum = static_cast<double>(SumOfSquares(x, head));
    for (int i = head; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

double NormalizedCorrelation(const float* reference, double referenceEnergy, const float* candidate, int n) noexcept {
    const double cross = DotProductDouble(reference, candidate, n);
    const double d = referenceEnergy * WindowEnergy(candidate, n);
    // Silence in either window would divide by almost zero, so it counts as no similarity. The
    // negated comparison also catches NaN.
    if (!(d > 1e-18)) return 0.0;
    return cross / std::sqrt(d);
}

SplicePitchShifter::SplicePitchShifter() { transient_.Prepare(48000.0, 0.012); }

// Turns times into sample counts, sizes the buffers, then restarts the state. It allocates, unlike
// the per-sample methods. At 48 kHz the minimum span is 96 samples, the lead 144 and the
// crossfades run from 1440 to 5760.
void SplicePitchShifter::Prepare(double sampleRate) {
    const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    sampleRate_ = sr;
    minimumSpan_ = std::max(Nearest(0.002 * sr), 4.0);
    leadBase_ = std::max(Nearest(0.003 * sr), 1.0);
    shortestCrossfade_ = Nearest(0.03 * sr);
    longestCrossfade_ = Nearest(0.12 * sr);
    spanBase_ = std::max(Nearest(0.006 * sr), 8.0);
    transientCrossfade_ = std::max(Nearest(0.002 * sr), 8.0);
    transientSpan_ = std::max(Nearest(0.002 * sr), 2.0);
    transientGuard_ = Nearest(0.006 * sr);
    transientMemory_ = Nearest(0.06 * sr);
    // Gives the glide a time constant of sr / 250 samples, which is 4 ms at any rate.
    glideCoefficient_ = 1.0 - std::exp(-250.0 / sr);
    // The length is rounded up to a power of two because ring positions wrap with `mask_`. At 48
    // kHz, 10864 becomes 16384.
    const int wanted = SplicePitchShifterLNearest(0.225 * sr) + 64;
    int n = 1;
    while (n < wanted) n *= 2;
    historyLength_ = n;
    mask_ = static_cast<std::uint32_t>(n - 1);
    // Keeps a correlation window of 25 ms plus 16 samples behind the farthest head, so its window
    // and the cubic read stay inside the history. At 48 kHz this is 16384 - 1200 - 16 = 15168.
    maximumDelay_ = static_cast<double>(n) - Nearest(0.025 * sr) - 16.0;
    decimation_ = std::max(SplicePitchShifterLNearest(sr / 24000.0), 1);
    fullWindow_ = std::max(SplicePitchShifterLNearest(0.025 * sr), 8);
    decimatedWindow_ = std::max(SplicePitchShifterLNearest(0.025 * sr) / decimation_, 8);
    left_.assign(static_cast<std::size_t>(n), 0.0f);
    right_.assign(static_cast<std::size_t>(n), 0.0f);
    mono_.assign(2 * static_cast<std::size_t>(n), 0.0f);
    decimatedLength_ = n / decimation_ + 1;
    decimated_.assign(2 * static_cast<std::size_t>(decimatedLength_), 0.0f);
    // The cutoff sits below half the decimated rate to limit aliasing: at 48 kHz with decimation 2
    // it is 9600 Hz against 12000 Hz.
    lowpass_ = DesignPitchLowpass(std::clamp(0.4 * sr / decimation_, 1.0, 0.49 * sr), 1.0 / std::sqrt(2.0), sr);
    transient_.Prepare(sr, 0.012);
    // The window is stored in seconds and must be converted again for the new rate before Reset
    // derives the limits from it.
    SetWindowSeconds(windowSeconds_);
    Reset();
}

void SplicePitchShifter::ResetAnalysis() noexcept {
    std::fill(mono_.begin(), mono_.end(), 0.0f);
    std::fill(decimated_.begin(), decimated_.end(), 0.0f);
    monoCount_ = decimatedCount_ = 0;
    decimationPhase_ = 0;
    lp1_ = lp2_ = 0.0;
}

void SplicePitchShifter::Reset() noexcept {
    std::fill(left_.begin(), left_.end(), 0.0f);
    std::fill(right_.begin(), right_.end(), 0.0f);
    writeCount_ = 0;
    ResetAnalysis();
    transient_.Reset();
    // A reset adopts the target pitch at once, without a glide, and the ratio must be current
    // before UpdateLimits reads it.
    currentSemitones_ = targetSemitones;
    ratio_ = std::exp2(currentSemitones_ / 12.0);
    UpdateLimits();
    CancelSearch();
    // One past the memory means no attack counts as recent, so the first search is not restricted
    // by one.
    samplesSinceTransient_ = transientMemory_ + 1.0;
    mainDelay_ = minimumSpan_;
    fading_ = false;
    third_ = false;
    fadeIndex_ = 0;
    fadeLength_ = 1;
    oldWeight_ = 1.0f;
    refinedOffset_ = 0.0;
    transientPending_ = false;
}

void SplicePitchShifter::SetWindowSeconds(double seconds) noexcept {
    // std::clamp would let NaN through, so a non-finite value is replaced first.
    if (!std::isfinite(seconds)) seconds = 0.03;
    windowSeconds_ = std::clamp(seconds, 0.015, 0.06);
    windowLength_ = Nearest(windowSeconds_ * sampleRate_);
    // A search in progress was scored against the old window length, so its result no longer
    // applies.
    CancelSearch();
    UpdateLimits();
}

// Estimates the samples from an attack to its full appearance in the output. At 48 kHz with a 30
// ms window, a downward or zero shift gives 96 + 96 = 192, and an upward one 259.2 + 144 + 96,
// rounded to 499.
int SplicePitchShifter::AttackLatency(bool upward) const noexcept {
    if (!upward) return SplicePitchShifterLNearest(minimumSpan_ + transientCrossfade_);
    const double floor = std::max(0.18 * windowLength_, minimumSpan_ + 8.0);
    return SplicePitchShifterLNearest(floor + leadBase_ + transientCrossfade_);
}

int SplicePitchShifter::LatencySamples() const noexcept {
    return fixedAttackLatency_ > 0 ? fixedAttackLatency_ : AttackLatency(targetSemitones > 0.0);
}

double SplicePitchShifter::AttackDelay() const noexcept {
    // Direction follows the gliding ratio here, whereas LatencySamples follows the target, so the
    // two can differ while a glide crosses zero.
    const int latency = fixedAttackLatency_ > 0 ? fixedAttackLatency_ : AttackLatency(ratio_ > 1.0);
    // The head moves 1 − ratio per sample: from latency × ratio it meets the attack
    // after `latency` samples.
    return std::clamp(static_cast<double>(latency) * ratio_, 2.0, maximumDelay_);
}

void SplicePitchShifter::CancelSearch() noexcept {
    searchRunning_ = searchDone_ = false;
    evaluationsPerCall_ = 1;
    ratioAtSearch_ = 1.0;
    expectedDelay_ = 0.0;
    reference_ = 0;
    referenceEnergy_ = 0.0;
    lowestOffset_ = highestOffset_ = currentOffset_ = 0;
    bestScore_ = bestCorrelation_ = 0.0;
    bestOffset_ = 0;
    refinedOffset_ = 0.0;
}

void SplicePitchShifter::UpdateLimits() noexcept {
    const double u = std::fabs(1.0 - ratio_);
    crossfadeCap_ = longestCrossfade_;
    span_ = spanBase_;
    lead_ = leadBase_;
    if (ratio_ <= 1.0) {
        postHigh_ = std::max(minimumSpan_ + 8.0, windowLength_ - u * (spanBase_ + leadBase_) - 8.0);
        minimumDelay_ = postLow_ = minimumSpan_;
        return;
    }
    const double m = std::max(0.18 * windowLength_, minimumSpan_ + 8.0);
    minimumDelay_ = m;
    // The outgoing head keeps closing in while it fades. This is the number of samples it takes
    // from delay m to delay 4, and it caps the fade. An octave up with m = 259.2 gives 255.2.
    const double o = (m - 4.0) / u;
    crossfadeCap_ = std::clamp(o, 8.0, longestCrossfade_);
    const double t = (spanBase_ + leadBase_) * u;
    const double lim = 0.5 * (windowLength_ - m) - 8.0;
    double spanCandidate = spanBase_;
    // When the travel for lead and span exceeds its share of the window, both shrink by the same
    // factor, down to their own minimums.
    if (lim < t) {
        const double s = std::max(lim, 0.0) / t;
        lead_ = std::max(leadBase_ * s, 1.0);
        spanCandidate = std::max(spanBase_ * s, 8.0);
    }
    span_ = std::min(crossfadeCap_, spanCandidate);
    postHigh_ = windowLength_;
    postLow_ = std::min(m + u * (span_ + lead_) + 8.0, windowLength_ - 8.0);
}

void SplicePitchShifter::PushInput(float left, float right) noexcept {
    if (left_.empty()) return;
    // The low-pass feeds back on itself, so one NaN or infinity would stay in its state and spoil
    // all later analysis.
    if (!Finite(left)) left = 0.0f;
    if (!Finite(right)) right = 0.0f;
    const std::size_t w = static_cast<std::size_t>(writeCount_ & mask_);
    left_[w] = left;
    right_[w] = right;
    ++writeCount_;
    const float m = (left + right) * 0.5f;
    const std::size_t i = static_cast<std::size_t>(monoCount_ & mask_);
    mono_[i] = m;
    // The second copy one ring length later lets a window that crosses the wrap point be read as
    // one contiguous block.
    mono_[i + static_cast<std::size_t>(historyLength_)] = m;
    ++monoCount_;
    // The output uses the old `lp1_`, and the new `lp1_` uses the old `lp2_`, so these three lines
    // must keep their order. The filter runs on each sample even though only one output in
    // `decimation_` is stored.
    const double y = lowpass_.b0 * m + lp1_;
    lp1_ = FlushTiny(lowpass_.b1 * m - lowpass_.a1 * y + lp2_);
    lp2_ = FlushTiny(lowpass_.b2 * m - lowpass_.a2 * y);
    if (++decimationPhase_ >= decimation_) {
        decimationPhase_ = 0;
        const std::size_t j = static_cast<std::size_t>(decimatedCount_ % static_cast<std::uint64_t>(decimatedLength_));
        decimated_[j] = static_cast<float>(y);
        decimated_[j + static_cast<std::size_t>(decimatedLength_)] = static_cast<float>(y);
        ++decimatedCount_;
    }
    if (transient_.ProcessSample(m)) {
        transientPending_ = true;
        samplesSinceTransient_ = 0.0;
    } else {
        samplesSinceTransient_ += 1.0;
    }
}

const float* SplicePitchShifter::MonoWindowEndingAt(std::int64_t position, int length) const noexcept {
    const std::int64_t n = historyLength_;
    const std::int64_t e = std::max<std::int64_t>(position, 0) % n;
    // The window ends in the second copy and may begin in the first. With n = 16384, length 1200
    // and position 100, it covers indices 15285 to 16484. The length must not exceed the ring.
    return mono_.data() + (e + n - length + 1);
}

const float* SplicePitchShifter::DecimatedWindowEndingAt(std::int64_t position) const noexcept {
    const std::int64_t d = decimatedLength_;
    // Entry k was stored at mono position (k + 1) * decimation - 1, so with decimation 2, position
    // 5 maps to entry 2.
    const std::int64_t e = std::max<std::int64_t>(position / decimation_, 0) % d;
    return decimated_.data() + (e + d - decimatedWindow_ + 1);
}

// Offsets are relative to `reference`, and positive ones point to newer audio. A head spliced by
// an offset has its delay reduced by that amount. This only sets up the scan; StepSpliceSearch
// does the work.
void SplicePitchShifter::BeginSpliceSearch(std::int64_t reference, double lowest, double highest, int budget,
                                           double expected) noexcept {
    referenceEnergy_ = WindowEnergy(DecimatedWindowEndingAt(reference), decimatedWindow_);
    std::int64_t lo = static_cast<std::int64_t>(std::ceil(lowest));
    std::int64_t hi = static_cast<std::int64_t>(std::floor(highest));
    // Stops candidates from ending beyond the newest decimated sample. If the range is then empty,
    // it collapses to a single offset, so the search still yields a result.
    const std::int64_t limit =
        (static_cast<std::int64_t>(decimatedCount_) - 1) * decimation_ - reference - 1;
    hi = std::min(hi, limit);
    if (hi < lo) {
        hi = lo;
        if (limit < lo) lo = hi = limit;
    }
    const std::int64_t candidates = (hi - lo) / decimation_;
    // Rounds up so the scan finishes within `budget` calls. For 388 offsets and a budget of 144 it
    // tests 3 per call and is done in 130. A budget below 1 puts them all into one call.
    evaluationsPerCall_ = budget < 1 ? static_cast<int>(candidates + 1) : static_cast<int>((candidates + budget) / budget);
    searchRunning_ = true;
    searchDone_ = false;
    expectedDelay_ = expected;
    reference_ = reference;
    lowestOffset_ = lo;
    highestOffset_ = hi;
    currentOffset_ = lo;
    ratioAtSearch_ = ratio_;
    bestScore_ = 1e30;
    bestCorrelation_ = 0.0;
    bestOffset_ = lo;
    refinedOffset_ = 0.0;
}

void SplicePitchShifter::StepSpliceSearch(int n) noexcept {
    const float* ref = DecimatedWindowEndingAt(reference_);
    while (n > 0 && currentOffset_ <= highestOffset_) {
        --n;
        const float* cand = DecimatedWindowEndingAt(reference_ + currentOffset_);
        const double c = NormalizedCorrelation(ref, referenceEnergy_, cand, decimatedWindow_);
        double score;
        // Weighs mismatch against the travel gained before the next splice, and the lowest score
        // wins. Downward with a 1440 window, landing at 440 with correlation 0.9 scores 0.1 / 1000
        // and beats landing at 1340 with 0.95, which scores 0.05 / 100. With no expected delay,
        // correlation alone decides.
        if (expectedDelay_ > 0.0) {
            const double p = expectedDelay_ - static_cast<double>(currentOffset_);
            score = ratio_ < 1.0 ? (1.0 - c) / std::max(windowLength_ - p, 1.0) : (1.0 - c) / std::max(p - minimumDelay_, 1.0);
        } else {
            score = -c;
        }
        if (score < bestScore_) {
            bestScore_ = score;
            bestCorrelation_ = c;
            bestOffset_ = currentOffset_;
        }
        currentOffset_ += decimation_;
    }
    if (currentOffset_ > highestOffset_) {
        refinedOffset_ = FindSpliceOffset(reference_, bestOffset_, lowestOffset_, highestOffset_);
        searchRunning_ = false;
        searchDone_ = true;
    }
}

// Rescans two decimation steps either side of the coarse winner at full rate, then fits a parabola
// through the peak and its neighbours to get a fractional offset.
double SplicePitchShifter::FindSpliceOffset(std::int64_t r, std::int64_t g, std::int64_t lowest,
                                            std::int64_t highest) const noexcept {
    const float* ref = MonoWindowEndingAt(r, fullWindow_);
    const double energy = WindowEnergy(ref, fullWindow_);
    const std::int64_t first = std::max<std::int64_t>(lowest, g - 2 * decimation_);
    const std::int64_t end = std::min({highest, g + 2 * decimation_, static_cast<std::int64_t>(monoCount_) - r - 1});
    const auto corr = [&](std::int64_t i) {
        return NormalizedCorrelation(ref, energy, MonoWindowEndingAt(r + i, fullWindow_), fullWindow_);
    };
    std::int64_t best = std::min(g, end);
    double bestValue = -2.0;
    for (std::int64_t i = first; i <= end; ++i) {
        const double c = corr(i);
        if (c > bestValue) {
            bestValue = c;
            best = i;
        }
    }
    if (best > first && best < end) {
        const double cm = corr(best - 1), cp = corr(best + 1);
        const double den = cm - 2.0 * bestValue + cp;
        // A nearly flat or upward curve has no usable peak, so it adds nothing. For correlations
        // 0.90, 0.98 and 0.94 the curvature is -0.12 and the shift is +0.17 towards the better
        // neighbour.
        const double delta = den >= -1e-12 ? 0.0 : std::clamp((cm - cp) * 0.5 / den, -0.5, 0.5);
        return static_cast<double>(best) + delta;
    }
    return static_cast<double>(best);
}

double SplicePitchShifter::SearchSpliceNow(std::int64_t reference, double lowest, double highest,
                                           double& correlation) noexcept {
    BeginSpliceSearch(reference, lowest, highest, 0, 0.0);
    StepSpliceSearch(evaluationsPerCall_);
    correlation = bestCorrelation_;
    // The offset must be copied before CancelSearch, which zeroes it.
    const double offset = refinedOffset_;
    CancelSearch();
    return offset;
}

// Raised-cosine fade-in, sampled at half steps so that the fade is symmetric: with length 4, k = 0
// gives about 0.038 and k = 3 about 0.962.
double SplicePitchShifter::CrossfadeGain(int k) const noexcept {
    return 0.5 - 0.5 * std::cos(std::numbers::pi * std::min((k + 0.5) / fadeLength_, 1.0));
}

// Makes the current head the old one and fades in a head at `newDelay`. With `keepThird`, a fade
// already running is frozen at its present gains, so the output does not jump. The correlation
// sets the level correction used in Process.
void SplicePitchShifter::StartSplice(double newDelay, double length, double correlation, bool keepThird) noexcept {
    if (fading_ && keepThird) {
        const double g = CrossfadeGain(fadeIndex_);
        const double c = fadeCorrelation_;
        const double n = std::sqrt(std::max((1.0 - g) * (1.0 - g) + g * g + 2.0 * g * (1.0 - g) * c, 1e-9));
        // The running mix continues: the old head keeps its weight as the third head and
        // the head being faded in becomes the old one.
        thirdDelay_ = oldDelay_;
        thirdWeight_ = static_cast<float>((1.0 - g) / n);
        oldWeight_ = static_cast<float>(g / n);
        third_ = true;
    } else {
        oldWeight_ = 1.0f;
        third_ = false;
    }
    // Must follow the block above, which still needs the previous `oldDelay_`, and precede the
    // overwrite of `mainDelay_`.
    oldDelay_ = mainDelay_;
    mainDelay_ = std::clamp(newDelay, 2.0, maximumDelay_);
    fading_ = true;
    fadeIndex_ = 0;
    fadeLength_ = std::max(static_cast<int>(length), 1);
    fadeCorrelation_ = std::clamp(correlation, 0.0, 1.0);
}

void SplicePitchShifter::OnTransient() noexcept {
    // A fade of three heads is at most one attack fade old: the attack that began it has
    // placed the head already. Unshifted, the head stands still at the minimum span.
    if ((fading_ && third_) || ratio_ == 1.0) return;
    const double target = AttackDelay();
    // The head is already where the attack needs it, so a fade would achieve nothing.
    if (!fading_ && std::fabs(mainDelay_ - target) < 0.5) return;
    // Any search result was measured from the head position that is about to be replaced.
    CancelSearch();
    // The fade's gains follow how alike the two heads' recent waveforms are.
    const std::int64_t newest = static_cast<std::int64_t>(monoCount_) - 1;
    const auto end = [newest](double delay) { return newest - static_cast<std::int64_t>(std::floor(delay)); };
    const float* from = MonoWindowEndingAt(end(mainDelay_), fullWindow_);
    const float* to = MonoWindowEndingAt(end(target), fullWindow_);
    const double c = NormalizedCorrelation(from, WindowEnergy(from, fullWindow_), to, fullWindow_);
    StartSplice(target, transientCrossfade_, c, true);
    ++transientSplices_;
}

// Interpolates with a Catmull-Rom cubic. Delay 100.25 reads delays 99 to 102 with t = 0.25, where
// larger delays are older. The delay must be at least 1, because the point one sample newer is
// also read; the head positions are clamped to 2 or more.
void SplicePitchShifter::ReadStereo(double delay, float& left, float& right) const noexcept {
    if (left_.empty()) {
        left = right = 0.0f;
        return;
    }
    const std::int64_t i = static_cast<std::int64_t>(delay);
    const float t = static_cast<float>(delay - static_cast<double>(i));
    const std::int64_t newest = static_cast<std::int64_t>(writeCount_) - 1;
    const auto at = [&](const std::vector<float>& ring, std::int64_t d) {
        // Early on, `newest - d` can be negative. The unsigned cast and the power-of-two mask wrap
        // it to a valid slot, which Reset has zeroed.
        return ring[static_cast<std::size_t>(static_cast<std::uint64_t>(newest - d) & mask_)];
    };
    const auto cubic = [&](const std::vector<float>& ring) {
        const float ym = at(ring, i - 1), y0 = at(ring, i), y1 = at(ring, i + 1), y2 = at(ring, i + 2);
        return y0 + t * (0.5f * (y1 - ym) + t * (ym - 2.5f * y0 + 2.0f * y1 - 0.5f * y2 + t * (1.5f * (y0 - y1) + 0.5f * (y2 - ym))));
    };
    left = cubic(left_);
    right = cubic(right_);
}

void SplicePitchShifter::ReadDry(int delay, float& left, float& right) const noexcept {
    if (left_.empty()) {
        left = right = 0.0f;
        return;
    }
    const std::int64_t d = std::clamp(delay, 0, historyLength_ - 1);
    // Delay 0 returns the frame pushed last.
    const std::size_t idx = static_cast<std::size_t>((writeCount_ - static_cast<std::uint64_t>(d) - 1) & mask_);
    left = left_[idx];
    right = right_[idx];
}

// Adopts the target shift without glide or crossfade. Downward or unshifted, the head starts at
// the minimum span; upward, it needs room to close in, so a full search runs within this call.
void SplicePitchShifter::ApplyShiftNow() noexcept {
    currentSemitones_ = targetSemitones;
    ratio_ = std::exp2(currentSemitones_ / 12.0);
    UpdateLimits();
    CancelSearch();
    transientPending_ = false;
    fading_ = false;
    third_ = false;
    refinedOffset_ = 0.0;
    mainDelay_ = minimumSpan_;
    if (ratio_ > 1.0 && decimatedCount_ > 0) {
        const std::int64_t reference = (static_cast<std::int64_t>(decimatedCount_) - 1) * decimation_ - 1;
        // Delay of the reference itself. An offset o lands at `d0 - o`, so the bounds passed below
        // map to delays between `postLow_` and `postHigh_`.
        const double d0 = static_cast<double>(static_cast<std::int64_t>(monoCount_) - reference - 1);
        double c = 0.0;
        const double offset = SearchSpliceNow(reference, d0 - postHigh_, d0 - postLow_, c);
        mainDelay_ = std::clamp(d0 - offset, 2.0, maximumDelay_);
    }
}

void SplicePitchShifter::JumpTo(double delay) noexcept {
    currentSemitones_ = targetSemitones;
    ratio_ = std::exp2(currentSemitones_ / 12.0);
    UpdateLimits();
    CancelSearch();
    fading_ = false;
    third_ = false;
    transientPending_ = false;
    // Above the zone is fine for a shift up: its head only closes in on the write head.
    const double lo = ratio_ > 1.0 ? postLow_ : minimumSpan_;
    const double hi = ratio_ > 1.0 ? maximumDelay_ : postHigh_;
    // A non-finite delay falls back to the low end, and the inner max keeps the clamp bounds in
    // order, as std::clamp requires.
    mainDelay_ = std::isfinite(delay) ? std::clamp(delay, lo, std::max(lo, hi)) : lo;
}

void SplicePitchShifter::Process(float& outLeft, float& outRight) noexcept {
    if (left_.empty()) {
        outLeft = outRight = 0.0f;
        return;
    }
    // 1. Glide.
    if (targetSemitones != currentSemitones_) {
        const double previousRatio = ratio_;
        const double diff = targetSemitones - currentSemitones_;
        if (glide && std::fabs(diff) >= 0.0001) currentSemitones_ += diff * glideCoefficient_;
        else currentSemitones_ = targetSemitones;
        ratio_ = std::exp2(currentSemitones_ / 12.0);
        UpdateLimits();
        // The landing zone and scores depend on direction and ratio, so a search is dropped if the
        // direction flips or the ratio has moved by more than 0.1 since it began.
        if ((searchRunning_ || searchDone_) &&
            (Sign(ratio_ - 1.0) != Sign(previousRatio - 1.0) || std::fabs(ratio_ - ratioAtSearch_) > 0.1))
            CancelSearch();
    }
    const double u = std::fabs(1.0 - ratio_);
    // 2. Transient.
    if (transientPending_) {
        transientPending_ = false;
        OnTransient();
    }
    // 3. Search start.
    if (!fading_ && !searchRunning_ && !searchDone_ && ratio_ != 1.0) {
        const bool down = ratio_ < 1.0;
        // The head moves u per sample, so this fires about `lead_` samples before the limit,
        // leaving time for the spread search. An octave down with window 1440 and lead 144
        // triggers at 1368.
        const bool trigger = down ? mainDelay_ >= windowLength_ - lead_ * u : mainDelay_ <= minimumDelay_ + lead_ * u;
        if (trigger) {
            const double e = down ? std::max(windowLength_, mainDelay_ + lead_ * u) : std::min(minimumDelay_, mainDelay_ - lead_ * u);
            double h = postHigh_;
            if (!down && samplesSinceTransient_ < transientMemory_) {
                // Estimates how far behind the write position the recent attack will be at the
                // splice, less a guard. Landing closer than that keeps the new head past the
                // attack, so it is not played twice. With 144 samples to go, an age of 1500 and a
                // guard of 288, the cap is 1356.
                const double x = (mainDelay_ - e) / (ratio_ - 1.0) + samplesSinceTransient_ - transientGuard_;
                if (x >= postLow_) h = std::min(postHigh_, x);
            }
            // The position the head is reading now. Old and new heads move at the same speed, so
            // the offset found here still aligns them when the splice happens later.
            const std::int64_t reference = static_cast<std::int64_t>(std::floor(static_cast<double>(monoCount_) - 1.0 - mainDelay_));
            BeginSpliceSearch(reference, e - h, e - postLow_, static_cast<int>(lead_), e);
        }
    }
    // 4. Search step.
    if (searchRunning_) StepSpliceSearch(evaluationsPerCall_);
    // 5. Splice start once the head has reached its limit.
    if (!fading_ && searchDone_) {
        const bool reached = ratio_ < 1.0 ? mainDelay_ >= windowLength_ : (ratio_ > 1.0 && mainDelay_ <= minimumDelay_);
        if (reached) {
            const double d = mainDelay_ - refinedOffset_;
            searchDone_ = false;
            if (d >= 2.0 && d <= maximumDelay_) {
                // Samples the new head can travel before the next search would trigger, less a
                // margin, so the fade can normally end by then. The ratio is not 1 here, so u is
                // above zero.
                const double room = ratio_ < 1.0 ? (windowLength_ - lead_ * u - 8.0 - d) / u
                                                 : (d - minimumDelay_ - lead_ * u - 8.0) / u;
                // Poorer matches get longer fades: 0.95 or better gives the shortest, 0.6 or worse
                // the longest. At 48 kHz a correlation of 0.775 gives b = 0.5 and asks for 3600
                // samples.
                const double b = std::clamp((0.95 - bestCorrelation_) * 2.857142857142857, 0.0, 1.0);
                const double wanted = shortestCrossfade_ + (longestCrossfade_ - shortestCrossfade_) * b;
                const double length = std::max(std::min({wanted, std::max(span_, room), crossfadeCap_}), 8.0);
                StartSplice(d, length, bestCorrelation_, false);
                ++splices_;
                lastSpliceLength_ = fadeLength_;
                lastSpliceTravel_ = ratio_ < 1.0 ? (windowLength_ - d) / u : (d - minimumDelay_) / u;
            }
        }
    }
    // 6. Output.
    float ml = 0.0f, mr = 0.0f;
    ReadStereo(mainDelay_, ml, mr);
    if (fading_) {
        float ol = 0.0f, orr = 0.0f;
        ReadStereo(oldDelay_, ol, orr);
        if (third_) {
            float tl = 0.0f, tr = 0.0f;
            ReadStereo(thirdDelay_, tl, tr);
            ol = oldWeight_ * ol + thirdWeight_ * tl;
            orr = oldWeight_ * orr + thirdWeight_ * tr;
        }
        const double g = CrossfadeGain(fadeIndex_);
        const double c = fadeCorrelation_;
        // Divides by the expected level of the mix to hold loudness steady. Identical waveforms (c
        // = 1) give n = 1; unrelated ones (c = 0) give 0.707 at mid-fade, raising both gains from
        // 0.5 to 0.707.
        const double n = std::sqrt(std::max((1.0 - g) * (1.0 - g) + g * g + 2.0 * g * (1.0 - g) * c, 1e-9));
        const float go = static_cast<float>((1.0 - g) / n), gn = static_cast<float>(g / n);
        outLeft = go * ol + gn * ml;
        outRight = go * orr + gn * mr;
        // Outgoing heads keep moving at the same ratio, so their pitch does not change while they
        // fade.
        oldDelay_ = std::clamp(oldDelay_ + 1.0 - ratio_, 2.0, maximumDelay_);
        thirdDelay_ = std::clamp(thirdDelay_ + 1.0 - ratio_, 2.0, maximumDelay_);
        if (++fadeIndex_ >= fadeLength_) {
            fading_ = false;
            third_ = false;
        }
    } else {
        outLeft = ml;
        outRight = mr;
    }
    // 7. Advance.
    mainDelay_ = std::clamp(mainDelay_ + 1.0 - ratio_, 2.0, maximumDelay_);
}

} // namespace tonewell
