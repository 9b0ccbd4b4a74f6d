#pragma once

// "rotary": a two-rotor rotating loudspeaker heard by two microphones. The input is
// summed to mono (optionally driven into a soft saturation), split at 800 Hz by a
// fourth-order crossover, and the bands feed a treble horn and a bass drum that spin in
// opposite directions and speed up or slow down with inertia. Each rotor is read from a
// short delay line whose delay follows its angle (Doppler); its level and the horn's
// brightness follow the angle too, and a reflection off the cabinet adds the throb.
//
// Threads: Prepare allocates the rings (message thread); Process, Reset, SetParameter
// and GetParameter never allocate.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/FractionalDelayLine.h"

namespace tonewell {

class RotaryEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "rotary";
    static constexpr const char* kUuid = "b1d69469-4d71-47df-8404-d25bdc29a577";

    RotaryEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears rings and filters, puts the horn at phase 0 and the drum at 0.37 and snaps
    // the rotor speeds and gains to their targets (Reset stops nothing).
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids; "hornHz" and "drumHz" the current rotor speeds (turns per second).
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the rotors take their angles from the position at
    // a start or a jump, spinning at their target speeds; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return false; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    // Target speeds (Hz) by "speed": Slow, Fast or Brake (0).
    double HornTargetHz() const noexcept;
    double DrumTargetHz() const noexcept;

private:
    enum Row : std::size_t { kSpeed, kSlowRate, kFastRate, kRamp, kDrive, kBalance, kSpread, kDepth, kLevel, kMix, kRowCount };
    enum Gain : std::size_t { kHornLevel, kDrumLevel, kWet, kDry, kOffset, kDepthGain, kGainCount };
    void UpdateTargets() noexcept;
    void SnapToTargets() noexcept;

    double values_[kRowCount] = {};
    bool prepared_ = false;
    bool snapped_ = false;
    FractionalDelayLine horn_;
    FractionalDelayLine drum_;
    BiquadCoefficients lowPass_;
    BiquadCoefficients highPass_;
    BiquadState low_[2];
    BiquadState high_[2];
    float toneCoefficient_ = 1.0f;
    float tone_[2] = {};
    double baseDelay_ = 0.0;
    double reflectionDelay_ = 0.0;
    double hornExcursion_ = 0.0;
    double drumExcursion_ = 0.0;
    double hornHz_ = 0.0;
    double drumHz_ = 0.0;
    double hornPhase_ = 0.0;
    double drumPhase_ = 0.37;
    TransportFollower transport_;
    float gain_[kGainCount] = {1, 1, 1, 1, 1, 1};
    float target_[kGainCount] = {1, 1, 1, 1, 1, 1};
    // Last block's targets and drive: each block's are reached in a straight line across
    // it, so a control moved once per block feeds the smoothing a slope, not a staircase.
    float fromTarget_[kGainCount] = {1, 1, 1, 1, 1, 1};
    float fromDrive_ = 0.0f;
    float smoothing_ = 1.0f;
};

EffectTypeDescriptor MakeRotaryTypeDescriptor();
void RegisterRotaryEffect();

} // namespace tonewell
