/*
 * Shifts the pitch of a stereo signal by reading its recent history at a speed other than 1. Each
 * sample takes one PushInput, which stores the input, and then one Process, which reads at
 * headDelay_ and moves it by 1 - ratio_. Before the head gets too close to the newest sample, or
 * once it lags too far, Process asks FindSpliceDelay for a place where the waveform looks alike
 * and crossfades to it. That search compares windows of a mono copy, first averaged down and then
 * at the full rate. Prepare must run first; until then Process gives silence.
 */
#include "effects/fx/synth/ArpPitchShifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tonewell {
namespace {

int Nearest(double v) noexcept { return static_cast<int>(std::lround(v)); }

// A NaN or infinity stored in the history would spoil reads and correlations until it was
// overwritten, so PushInput swaps it for silence.
float Finite(float x) noexcept { return std::isfinite(x) ? x : 0.0f; }

} // namespace

double NormalizedCrossCorrelation(const float* x, const float* y, int count) noexcept {
    if (x == nullptr || y == nullptr || count <= 0) return 0.0;
    // Sixteen independent lanes: the compiler turns each loop body into vector code, and
    // the sums stay in single precision as the lanes are added up.
    constexpr int kLanes = 16;
    float xy[kLanes] = {}, xx[kLanes] = {}, yy[kLanes] = {};
    int i = 0;
    for (; i + kLanes <= count; i += kLanes) {
        for (int k = 0; k < kLanes; ++k) {
            const float a = x[i + k], b = y[i + k];
            xy[k] += a * b;
            xx[k] += a * a;
            yy[k] += b * b;
        }
    }
    float sxy = 0.0f, sxx = 0.0f, syy = 0.0f;
    for (int k = 0; k < kLanes; ++k) {
        sxy += xy[k];
        sxx += xx[k];
        syy += yy[k];
    }
    for (; i < count; ++i) {
        sxy += x[i] * y[i];
        sxx += x[i] * x[i];
        syy += y[i] * y[i];
    }
    const double product = static_cast<double>(sxx) * static_cast<double>(syy);
    // Near-silent windows count as unrelated, which also avoids dividing by almost zero. Written
    // as a negated comparison, the test catches a NaN product too.
    if (!(product > 1e-18)) return 0.0;
    return static_cast<double>(sxy) / std::sqrt(product);
}

ArpPitchShifter::ArpPitchShifter() = default;

void ArpPitchShifter::Prepare(double sampleRate) {
    const double sr = sampleRate > 0.0 ? sampleRate : 48000.0;
    sampleRate_ = sr;
    // Search windows are averaged down to about 12 kHz: 48000 gives 4, with windows of 480 / 4 =
    // 120 values. At that rate the fade is 288 samples, the guard 192, the span 768 and the margin
    // 24.
    decimation_ = std::max(Nearest(sr / 12000.0), 1);
    crossfade_ = std::max(Nearest(0.006 * sr), 8);
    guard_ = std::max(Nearest(0.004 * sr), 8);
    span_ = std::max(Nearest(0.016 * sr), 8);
    margin_ = std::max(Nearest(0.0005 * sr), 2);
    decimatedWindow_ = std::max(Nearest(0.01 * sr) / decimation_, 8);
    fullWindow_ = std::max(Nearest(0.005 * sr), 8);
    latency_ = Nearest(0.01 * sr);
    glideCoefficient_ = 1.0 - std::exp(-250.0 / sr);

    int length = 8;
    // History of 100 ms and some spare, rounded up to a power of two: 4864 samples at 48000 become
    // 8192.
    const int wanted = Nearest(0.1 * sr) + 64;
    while (length < wanted) length <<= 1;
    length_ = length;
    maximumDelay_ = static_cast<double>(length - 8);
    left_.Resize(length);
    right_.Resize(length);
    mono_.assign(static_cast<std::size_t>(length) * 2, 0.0f);
    decimatedLength_ = length / decimation_ + 1;
    decimated_.assign(static_cast<std::size_t>(decimatedLength_) * 2, 0.0f);
    Reset();
}

void ArpPitchShifter::Reset() noexcept {
    left_.Clear();
    right_.Clear();
    std::fill(mono_.begin(), mono_.end(), 0.0f);
    std::fill(decimated_.begin(), decimated_.end(), 0.0f);
    monoCount_ = 0;
    decimatedCount_ = 0;
    boxSum_ = 0.0f;
    boxPhase_ = 0;
    // The pitch starts at its target, so nothing glides after a reset. The head starts at 2
    // samples, the shortest delay used anywhere here.
    currentSemitones_ = targetSemitones;
    ratio_ = std::exp2(currentSemitones_ / 12.0);
    headDelay_ = 2.0;
    oldDelay_ = 2.0;
    fading_ = false;
    fadeIndex_ = 0;
    fadeCorrelation_ = 0.0;
}

void ArpPitchShifter::PushInput(float left, float right) noexcept {
    if (length_ <= 0) return;
    left = Finite(left);
    right = Finite(right);
    left_.Write(left);
    right_.Write(right);
    const float m = (left + right) * 0.5f;
    const std::size_t at = static_cast<std::size_t>(monoCount_ % static_cast<std::uint64_t>(length_));
    mono_[at] = m;
    // Each value is stored twice, length_ apart, so that a window crossing the wrap can still be
    // read as one unbroken run. Both copies must be written together.
    mono_[at + static_cast<std::size_t>(length_)] = m;
    ++monoCount_;
    boxSum_ += m;
    if (++boxPhase_ >= decimation_) {
        const float average = boxSum_ / static_cast<float>(decimation_);
        const std::size_t d = static_cast<std::size_t>(decimatedCount_ % static_cast<std::uint64_t>(decimatedLength_));
        decimated_[d] = average;
        decimated_[d + static_cast<std::size_t>(decimatedLength_)] = average;
        ++decimatedCount_;
        boxSum_ = 0.0f;
        boxPhase_ = 0;
    }
}

// Returns the window, oldest sample first, that ends delay samples before the newest. With length_
// 8192, the newest at 10, no delay and 240 samples, it starts at 7963 and runs on into the second
// copy. The history check comes first because with nothing stored monoCount_ - 1 would wrap round.
const float* ArpPitchShifter::MonoWindow(int delay, int length) const noexcept {
    const std::uint64_t held = std::min<std::uint64_t>(monoCount_, static_cast<std::uint64_t>(length_));
    if (delay < 0 || length <= 0 || static_cast<std::uint64_t>(delay) + static_cast<std::uint64_t>(length) > held)
        return nullptr;
    const int newest = static_cast<int>((monoCount_ - 1) % static_cast<std::uint64_t>(length_));
    return mono_.data() + (newest + length_ - delay - (length - 1));
}

const float* ArpPitchShifter::DecimatedWindow(int lag, int length) const noexcept {
    const std::uint64_t held = std::min<std::uint64_t>(decimatedCount_, static_cast<std::uint64_t>(decimatedLength_));
    if (lag < 0 || length <= 0 || static_cast<std::uint64_t>(lag) + static_cast<std::uint64_t>(length) > held)
        return nullptr;
    const int newest = static_cast<int>((decimatedCount_ - 1) % static_cast<std::uint64_t>(decimatedLength_));
    return decimated_.data() + (newest + decimatedLength_ - lag - (length - 1));
}

int ArpPitchShifter::DecimatedLagOf(double delay) const noexcept {
    // The newest decimated value averages the samples that end boxPhase_ samples ago.
    return std::max(static_cast<int>(std::floor((delay - boxPhase_) / decimation_)), 0);
}

// Returns a delay between lowest and highest whose material best matches that at referenceDelay.
// With too little history it returns the shortest candidate and leaves correlation at 0, which
// makes the caller's fade an equal-power one.
double ArpPitchShifter::FindSpliceDelay(double referenceDelay, double lowest, double highest,
                                        double& correlation) const noexcept {
    correlation = 0.0;
    const double position = std::clamp(referenceDelay, 0.0, maximumDelay_);
    const double h = std::floor(position);
    const int r = static_cast<int>(std::ceil(lowest - position));
    const int e = std::max(static_cast<int>(std::floor(highest - position)), r);
    const double fallback = std::clamp(position + r, 2.0, maximumDelay_);

    // Coarse pass on the decimated copy; later (longer) candidates lose up to 0.1 so a
    // near tie keeps the shorter delay.
    const float* reference = DecimatedWindow(DecimatedLagOf(h), decimatedWindow_);
    if (reference == nullptr) return fallback;
    const int d = decimation_;
    const double spread = static_cast<double>(d) * std::max((e - r) / d, 1);
    double bestScore = -2.0, bestCorrelation = 0.0;
    int t = r;
    bool found = false;
    for (int a = r; a <= e; a += d) {
        const float* candidate = DecimatedWindow(DecimatedLagOf(h + a), decimatedWindow_);
        // Longer candidates need even more history, so the search can stop here.
        if (candidate == nullptr) break;
        const double c = NormalizedCrossCorrelation(reference, candidate, decimatedWindow_);
        // The penalty grows from 0 to about 0.1 over the range: a match of 0.95 at the short end
        // beats a perfect one at the far end, which scores 0.9.
        const double score = c - 0.1 * (a - r) / spread;
        if (score > bestScore) {
            bestScore = score;
            bestCorrelation = c;
            t = a;
            found = true;
        }
    }
    if (!found) return fallback;

    // Fine pass at the full rate around the coarse choice.
    if (const float* full = MonoWindow(static_cast<int>(h), fullWindow_)) {
        double bestFine = -2.0;
        int fine = t;
        for (int a = std::max(r, t - d); a <= std::min(t + d, e); ++a) {
            const float* candidate = MonoWindow(static_cast<int>(h) + a, fullWindow_);
            if (candidate == nullptr) continue;
            const double c = NormalizedCrossCorrelation(full, candidate, fullWindow_);
            if (c > bestFine) {
                bestFine = c;
                fine = a;
            }
        }
        t = fine;
    }
    correlation = std::clamp(bestCorrelation, 0.0, 1.0);
    // Offsets are whole samples, so the fraction in position carries over and the new head keeps
    // the alignment that was compared.
    return std::clamp(position + t, 2.0, maximumDelay_);
}

void ArpPitchShifter::JumpTo(double semitones) noexcept {
    targetSemitones = semitones;
    currentSemitones_ = semitones;
    glide = false;
    ratio_ = std::exp2(semitones / 12.0);
    fading_ = false;
    if (ratio_ <= 1.0) {
        headDelay_ = 2.0;
        return;
    }
    const double x = crossfade_;
    // With a ratio above 1 the head closes in on the newest sample, so it starts far enough back
    // to run for a while before the first splice. At 48000 and ratio 2 this is 312 + 288 + 24 + 2
    // = 626 samples, against a splice threshold of 314 in Process.
    const double reach = std::max(x * std::fabs(ratio_ - 1.0) + margin_, static_cast<double>(guard_)) +
                         x * (ratio_ - 1.0) + margin_ + 2.0;
    double c = 0.0;
    headDelay_ = FindSpliceDelay(0.0, reach, reach + span_, c);
}

void ArpPitchShifter::Read(double delay, float& left, float& right) const noexcept {
    // The delay line counts the newest sample as one write ago; here it is delay 0.
    left = left_.ReadCubic(delay + 1.0);
    right = right_.ReadCubic(delay + 1.0);
}

void ArpPitchShifter::Process(float& left, float& right) noexcept {
    if (length_ <= 0) {
        left = right = 0.0f;
        return;
    }
    if (targetSemitones != currentSemitones_) {
        const double difference = targetSemitones - currentSemitones_;
        // Below 1e-4 semitones the value snaps to the target; the glide covers a fraction of the
        // remaining distance per sample and would otherwise creep on.
        if (glide && std::fabs(difference) >= 1e-4) {
            currentSemitones_ += difference * glideCoefficient_;
        } else {
            currentSemitones_ = targetSemitones;
        }
    }
    ratio_ = std::exp2(currentSemitones_ / 12.0);

    if (!fading_) {
        const double x = crossfade_;
        const double u = std::fabs(ratio_ - 1.0);
        const double lead = std::max(static_cast<double>(guard_), x * u + margin_);
        double target = -1.0;
        double c = 0.0;
        // Splices while the old head can still finish its fade. At 48000 and ratio 2 the threshold
        // is 288 + 2 + 24 = 314, and the fade uses up 288 of that.
        if (ratio_ > 1.0 && headDelay_ < x * (ratio_ - 1.0) + 2.0 + margin_) {
            const double m = lead + headDelay_;
            // With a ratio below 1 the head falls behind, so the jump goes forward. At 48000 and
            // ratio 0.5 lead is 192 and the threshold 986, so even the shortest candidate, 960
            // samples nearer, stays above 2.
            target = FindSpliceDelay(headDelay_, m, m + span_, c);
        } else if (ratio_ < 1.0 && headDelay_ > lead + 2.0 + span_ + margin_) {
            target = FindSpliceDelay(headDelay_, std::max(headDelay_ - lead - span_, 2.0), headDelay_ - lead, c);
        }
        if (target >= 0.0) {
            // Saved before headDelay_ changes, because the old head goes on playing through the
            // fade. No new splice can start until the fade ends, so two heads are enough.
            oldDelay_ = headDelay_;
            headDelay_ = target;
            fading_ = true;
            fadeIndex_ = 0;
            fadeCorrelation_ = c;
            ++splices_;
        }
    }

    float mainLeft = 0.0f, mainRight = 0.0f;
    Read(headDelay_, mainLeft, mainRight);
    if (fading_) {
        float oldLeft = 0.0f, oldRight = 0.0f;
        Read(oldDelay_, oldLeft, oldRight);
        const double u = 0.5 - 0.5 * std::cos(std::numbers::pi * (fadeIndex_ + 0.5) / crossfade_);
        // Matched material fades with equal gains, unrelated material with equal power.
        const double q = std::clamp((fadeCorrelation_ - 0.2) * 1.6666666666666667, 0.0, 1.0);
        const float oldGain = static_cast<float>(std::sqrt(1.0 - u) * (1.0 - q) + q * (1.0 - u));
        const float newGain = static_cast<float>(u * q + std::sqrt(u) * (1.0 - q));
        left = oldGain * oldLeft + newGain * mainLeft;
        right = oldGain * oldRight + newGain * mainRight;
        // Both heads move by the same amount per sample, so the distance between them, and with it
        // the match found, holds through the fade.
        oldDelay_ = std::clamp(oldDelay_ + 1.0 - ratio_, 2.0, maximumDelay_);
        if (++fadeIndex_ >= crossfade_) fading_ = false;
    } else {
        left = mainLeft;
        right = mainRight;
    }
    // Moves after the read: the next push puts the head one sample further back, and playback
    // brings it forward by ratio_. Ratio 2 shortens the delay by 1 per sample, and ratio 0.5
    // lengthens it by 0.5.
    headDelay_ = std::clamp(headDelay_ + 1.0 - ratio_, 2.0, maximumDelay_);
}

} // namespace tonewell
