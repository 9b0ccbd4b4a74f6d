/*
 * Shifts pitch by reading a ring at two moving delays and crossfading them; one phase drives both
 * the delays and the weights.
 */
#include "engine/dsp/DualTapPitchShifter.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/FastSine.h"

namespace tonewell {

void DualTapPitchShifter::SetInterval(double semitones) noexcept {
    semitones_ = semitones;
    const double ratio = std::exp2(semitones / 12.0);
    upward_ = ratio > 1.0;
    // An octave up gives ratio 2 and step 1/W, so a tap's delay shrinks by one sample per call and
    // it reads at double speed.
    phaseStep_ = std::fabs(1.0 - ratio) / std::max(window_, 1.0);
}

void DualTapPitchShifter::Prepare(double windowSamples) {
    window_ = std::max(windowSamples, 1.0);
    ring_.Resize(std::max(16, static_cast<int>(std::ceil(window_)) + 12));
    // Runs after window_ is set, since the phase step is divided by it.
    SetInterval(semitones_);
    phase_ = 0.0;
}

void DualTapPitchShifter::Reset() noexcept {
    ring_.Clear();
    phase_ = 0.0;
}

float DualTapPitchShifter::Process(float x) noexcept {
    const double p = phase_;
    const double q = p >= 0.5 ? p - 0.5 : p + 0.5;
    // FastSine takes cycles, so p * 0.5 gives sin(pi * p): tap a is silent at p = 0, where it
    // jumps, and b at p = 0.5.
    const float s = FastSine(static_cast<float>(p * 0.5));
    const float weight = s * s;
    const double pa = upward_ ? 1.0 - p : p;
    const double pb = upward_ ? 1.0 - q : q;
    const float a = ring_.ReadCubic(pa * window_ + 2.0);
    const float b = ring_.ReadCubic(pb * window_ + 2.0);
    ring_.Write(x);
    phase_ += phaseStep_;
    if (phase_ >= 1.0) phase_ -= 1.0;
    return weight * a + (1.0f - weight) * b;
}

} // namespace tonewell
