/*
 * Applies a dB gain to two channels and smooths changes with a linear ramp. SetParameter only
 * stores the new target factor; Process notices the difference at the start of its next block and
 * starts the ramp there. Prepare sets the ramp length and calls Reset, after which the first block
 * takes the target directly.
 */
#include "effects/fx/GainEffect.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

#include "effects/catalogue/EffectRegistry.h"
#include "effects/catalogue/UtilityTypeDescriptors.h"

namespace tonewell {

namespace {

// Keeps a NaN or infinite input sample from reaching the output.
inline float Finite(float x) { return std::isfinite(x) ? x : 0.0f; }

} // namespace

void GainEffect::SetParameter(const std::string& id, double value) {
    if (id != "gainDb" && id != "gain")
        return;
    if (!std::isfinite(value))
        return;
    // The descriptor's range is what the page offers; a stored value outside it plays as stored.
    gainDb_ = value;
    // Computed here so that Process needs no power function; -6 dB gives about 0.501.
    targetLinear_ = std::pow(10.0, gainDb_ / 20.0);
}

double GainEffect::GetParameter(const std::string& id) const {
    return (id == "gainDb" || id == "gain") ? gainDb_ : 0.0;
}

void GainEffect::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    maxBlockSize = blockSize;
    // A rate that is not a positive finite number still leaves a usable ramp.
    const double r = std::round(0.01 * rate);
    // 48000 Hz gives 480 samples; a rate of 0 or NaN gives 1, so the division by rampLength_ in
    // Process stays valid. The cap comes before the cast because an out-of-range double must not
    // be converted to int.
    rampLength_ = (std::isfinite(r) && r >= 1.0) ? static_cast<int>(std::min(r, double(INT_MAX))) : 1;
    Reset();
}

void GainEffect::Reset() {
    seeded_ = false;
    rampLeft_ = 0;
}

void GainEffect::Process(const float* const* inputs, float* const* outputs, int n) {
    if (n <= 0)
        return;
    const float* inL = inputs ? inputs[0] : nullptr;
    const float* inR = inputs ? inputs[1] : nullptr;
    // An output without its input is dropped here and therefore left unwritten.
    float* outL = (outputs && inL) ? outputs[0] : nullptr;
    float* outR = (outputs && inR) ? outputs[1] : nullptr;

    const double a = targetLinear_;
    if (!seeded_) {
        current_ = target_ = a;
        seeded_ = true;
    } else if (a != target_) {
        target_ = a;
        rampLeft_ = rampLength_;
        // A change during a ramp starts again from the gain reached so far, so there is no jump.
        // From 1.0 to 0.5 over 480 samples the step is about -0.00104.
        step_ = (a - current_) / rampLength_;
    }

    int i = 0;
    for (; i < n && rampLeft_ > 0; ++i) {
        current_ += step_;
        // Lands exactly on the target, removing the rounding error summed up by the steps.
        if (--rampLeft_ == 0)
            current_ = target_;
        const float g = static_cast<float>(current_);
        if (outL)
            outL[i] = g * Finite(inL[i]);
        if (outR)
            outR[i] = g * Finite(inR[i]);
    }
    // The ramp is over or the block is used up; the remaining samples share one constant gain.
    const float g = static_cast<float>(current_);
    if (outL) {
        for (int k = i; k < n; ++k)
            outL[k] = g * Finite(inL[k]);
    }
    if (outR) {
        for (int k = i; k < n; ++k)
            outR[k] = g * Finite(inR[k]);
    }
}

void RegisterGainEffect() {
    const EffectTypeDescriptor descriptor = MakeGainTypeDescriptor();
    EffectRegistry::Instance().Register(descriptor.uuid, descriptor,
                                        [] { return std::unique_ptr<EffectProcessor>(new GainEffect()); });
}

} // namespace tonewell
