/*
 * Produces each delay offset as a weighted sum of four phase-accumulator sines and one filtered
 * noise value. Setup derives everything that depends on the sample rate and must come before Next
 * or Seek, because phase steps and depths start at zero. Next advances the oscillators and the
 * noise by one sample; Seek computes the phases directly and replays StepNoise, so both work on
 * the same filter state.
 */
#include "engine/dsp/TapeModulator.h"

#include "engine/dsp/FastSine.h"
#include "engine/dsp/FilterDesign.h"
#include "engine/dsp/XorShift32.h"

#include <algorithm>
#include <cmath>

namespace tonewell {
namespace {
// Filter memory that decays towards zero would otherwise reach denormal floats, which many CPUs
// process slowly.
float FlushTinyFloat(float v) noexcept { return std::fabs(v) < 1e-25f ? 0.0f : v; }
} // namespace

void TapeModulator::Setup(double sampleRate) noexcept {
    const double r = sampleRate > 0.0 ? sampleRate : 48000.0;
    sampleRate_ = r;
    constexpr double kRates[4] = {0.63, 1.17, 7.1, 11.3};
    constexpr float kStartPhases[4] = {0.0f, 0.37f, 0.61f, 0.19f};
    constexpr double kDepths[4] = {0.0030315227255599112, 0.0008161791953430531, 6.724856750361775e-05,
                                   8.450704942932495e-05};
    for (std::size_t k = 0; k < 4; ++k) {
        oscillators_[k] = {r, kRates[k], static_cast<float>(kRates[k] / r), kStartPhases[k]};
        startPhases_[k] = kStartPhases[k];
        // The table holds seconds, so the rate turns it into samples: the first depth is about
        // 145.5 samples at 48000 Hz.
        depths_[k] = static_cast<float>(r * kDepths[k]);
    }
    noiseDepth_ = static_cast<float>(r * 1.2433979929054325e-05);
    DesignLowpassFloat(lowpass_, 32.0, r, 1.4);
    z1_ = z2_ = 0.0f;
    OnePoleLowpassCoefficient(&highpassCoefficient_, 12.8, r);
    highpassOut_ = highpassIn_ = 0.0f;
    noiseState_ = kNoiseSeed;
}

void TapeModulator::Seek(std::int64_t samples) noexcept {
    for (std::size_t k = 0; k < 4; ++k) {
        Oscillator& osc = oscillators_[k];
        const double cycles = startPhases_[k] + static_cast<double>(osc.increment) * static_cast<double>(samples);
        osc.phase = static_cast<float>(cycles - std::floor(cycles));
        // Narrowing a double just below 1 can round up to 1.0f, which is outside the phase range.
        if (osc.phase >= 1.0f) osc.phase = 0.0f;
    }
    // The noise filters are played again over the last 0.25 s (from Setup when that is
    // nearer), so they hold what that noise left in them.
    const auto warmUp = static_cast<std::int64_t>(0.25 * sampleRate_);
    // At 48000 Hz the warm-up is 12000 steps: a target of 20000 starts at 8000, 5000 starts at 0,
    // and -100 starts at -12100.
    const std::int64_t from = samples >= 0 ? std::max<std::int64_t>(samples - warmUp, 0) : samples - warmUp;
    noiseState_ = XorShift32Advance(kNoiseSeed, from);
    z1_ = z2_ = 0.0f;
    highpassOut_ = highpassIn_ = 0.0f;
    for (std::int64_t i = from; i < samples; ++i) StepNoise();
}

float TapeModulator::StepNoise() noexcept {
    noiseState_ = XorShift32Step(noiseState_);
    const float n = static_cast<float>(static_cast<std::int32_t>(noiseState_)) * (1.0f / 2147483648.0f);

    const float h = FlushTinyFloat(highpassCoefficient_ * (n + highpassOut_ - highpassIn_));
    highpassOut_ = h;
    highpassIn_ = n;

    // z1_ takes the old z2_, so it has to be updated before z2_ is overwritten.
    const float y = lowpass_[0] * h + z1_;
    z1_ = FlushTinyFloat(lowpass_[1] * h - lowpass_[3] * y + z2_);
    z2_ = FlushTinyFloat(lowpass_[2] * h - lowpass_[4] * y);
    return y;
}

float TapeModulator::Next() noexcept {
    float o[4];
    for (std::size_t k = 0; k < 4; ++k) {
        Oscillator& osc = oscillators_[k];
        o[k] = FastSine(osc.phase);
        osc.phase += osc.increment;
        if (osc.phase >= 1.0f) osc.phase -= 1.0f;
    }

    const float y = StepNoise();
    return wowScale_ * (depths_[0] * o[0] + depths_[1] * o[1]) +
           flutterScale_ * (depths_[2] * o[2] + depths_[3] * o[3] + noiseDepth_ * y);
}

} // namespace tonewell
