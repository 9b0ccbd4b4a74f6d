#pragma once

// "gain": multiplies both channels by a gain in dB; changes ramp linearly over 10 ms.

#include <string>

#include "engine/EffectProcessor.h"

namespace tonewell {

class GainEffect : public EffectProcessor {
public:
    // "gainDb" or "gain" (dB), stored unclamped; a non-finite value is ignored.
    // Message thread between blocks; no allocation.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Stores rate (Hz) and block size; ramp length = max(1, round(0.01 * rate)). Then Reset.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Next block starts at the target gain without a ramp. No allocation.
    void Reset() override;
    // Writes output c only when input c and output c exist; the ramp advances anyway.
    // Non-finite input samples read as 0. Audio thread; no allocation.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    std::string GetTypeId() const override { return "gain"; }
    std::string GetGroup() const override { return "utility"; }

    int RampLengthSamples() const { return rampLength_; }

private:
    double gainDb_ = 0.0;
    double targetLinear_ = 1.0; // 10^(gainDb / 20), kept with gainDb_
    double current_ = 1.0;
    double target_ = 1.0;
    double step_ = 0.0;
    int rampLength_ = 480;
    int rampLeft_ = 0;
    bool seeded_ = false;
};

// Registers the "gain" type with the effect registry. Message thread; allocates.
void RegisterGainEffect();

} // namespace tonewell
