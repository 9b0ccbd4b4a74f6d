#include "engine/dsp/TapeModulator.h"

#include "engine/dsp/FastSine.h"
#include "engine/dsp/FilterDesign.h"

#include <cmath>

namespace tonewell {
namespace {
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
        depths_[k] = static_cast<float>(r * kDepths[k]);
    }
    noiseDepth_ = static_cast<float>(r * 1.2433979929054325e-05);
    DesignLowpassFloat(lowpass_, 32.0, r, 1.4);
    z1_ = z2_ = 0.0f;
    OnePoleLowpassCoefficient(&highpassCoefficient_, 12.8, r);
    highpassOut_ = highpassIn_ = 0.0f;
    noiseState_ = 0x5eed1234u;
}

float TapeModulator::Next() noexcept {
    float o[4];
    for (std::size_t k = 0; k < 4; ++k) {
        Oscillator& osc = oscillators_[k];
        o[k] = FastSine(osc.phase);
        osc.phase += osc.increment;
        if (osc.phase >= 1.0f) osc.phase -= 1.0f;
    }

    std::uint32_t s = noiseState_;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    noiseState_ = s;
    const float n = static_cast<float>(static_cast<std::int32_t>(s)) * (1.0f / 2147483648.0f);

    const float h = FlushTinyFloat(highpassCoefficient_ * (n + highpassOut_ - highpassIn_));
    highpassOut_ = h;
    highpassIn_ = n;

    const float y = lowpass_[0] * h + z1_;
    z1_ = FlushTinyFloat(lowpass_[1] * h - lowpass_[3] * y + z2_);
    z2_ = FlushTinyFloat(lowpass_[2] * h - lowpass_[4] * y);

    return wowScale_ * (depths_[0] * o[0] + depths_[1] * o[1]) +
           flutterScale_ * (depths_[2] * o[2] + depths_[3] * o[3] + noiseDepth_ * y);
}

} // namespace tonewell
