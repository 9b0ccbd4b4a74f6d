#pragma once

// "reverb_ambient": a long, diffuse tail with slow modulation, a wide image, an optional
// pitch-shifted shimmer fed back into the tank and a freeze that holds the tail.
//
// Signal path: a 70 Hz DC blocker, a cross-blended pre-delay with five early taps per
// side, six modulated damped comb lines per side, four all-pass diffusers per side, the
// two shimmer voices (a dual-tap pitch shifter, band limits and a soft limit, fed back
// into the combs), a one-pole tone filter and a mid/side width control.
//
// Decay: the mean comb loop follows RT60 = 0.8·25^decay seconds (feedback limited to
// 0.3 … 0.96). Freeze sets feedback 1 and no damping and fades the input, the shimmer
// send and the early reflections out over about 60 ms.
//
// Threads: Prepare allocates (message thread). SetParameter, GetParameter and Reset run
// between blocks and never allocate; Process never allocates and flushes denormals for
// its own duration on whatever thread runs it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/DualTapPitchShifter.h"

namespace tonewell {

class AmbientReverbEffect final : public EffectProcessor {
public:
    // Row order of the parameter table (also the storage order).
    enum Param : std::size_t {
        kDecay, kSpace, kDiffusion, kPreDelay, kTone, kWidth, kModRate, kModDepth,
        kMix, kOutputGain, kShimmer, kShimmerPitch, kFreeze, kParamCount
    };

    AmbientReverbEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Ignores unknown ids and non-finite values; clamps to the row ("shimmerPitch" and
    // "freeze" rounded half away from zero) and redesigns on a change. No allocation.
    void SetParameter(const std::string& id, double value) override;
    // Stored value ("shimmerPitch" whole, "freeze" 1 or 0); 0 for an unknown id.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Ignored unless both are positive.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears rings, filter states, the oscillator and the shimmer voices; parameters and
    // glides stay.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    // While the host's transport rolls, the tank's modulation and the shimmer voices take
    // their phases from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    std::string GetTypeId() const override { return "reverb_ambient"; }
    std::string GetGroup() const override { return "reverb"; }

    // ---- designed values (read by tests) ----------------------------------------------
    struct Targets {
        int preDelay = 1;
        float sizeScale = 0.95f;
        float feedback = 0.3f;
        float damping = 0.16f;
        float allpassGain = 0.38f;
        float toneCoefficient = 0.05f;
        float modSin = 0.0f;
        float modCos = 1.0f;
        float dcBlock = 1.0f;
        float excursion = 1.0f;
        float outputGain = 1.0f;
        float shimmerLevel = 0.0f;
    };
    const Targets& DesignedTargets() const noexcept { return t_; }
    const DualTapPitchShifter& ShimmerVoice(int channel) const noexcept { return voice_[channel]; }
    float FreezeAmount() const noexcept { return freeze_; }
    std::size_t PreDelayRingLength() const noexcept { return preRing_[0].size(); }

private:
    // Bypassed since the last block played: the tank is cleared when it comes back.
    bool pendingReset_ = false;
    void UpdateCoefficients() noexcept;
    void PrepareShimmer();
    void ResetShimmer() noexcept;
    float RenderShimmerVoice(int channel, float x) noexcept;

    std::array<double, kParamCount> values_{};
    Targets t_;

    float k_ = 1.0f;
    float k2_ = 1.0f;
    float kf_ = 1.0f;
    float tankScale_ = 0.6947823f;
    float feedback_ = 0.3f;
    float damping_ = 0.16f;
    float allpassGain_ = 0.38f;
    float toneCoefficient_ = 0.05f;
    float sizeScale_ = 0.95f;
    float mix_ = 0.0f;
    // The mix ahead of its one-pole, the output gain ahead of its one-pole and the
    // pre-delay (samples, read between samples while it moves): each value set reached
    // in a straight line over 10 ms, so a control moved once per block does not step.
    LinearGlide mixGlide_, outputGainGlide_, preDelayGlide_;
    // The tank delays' swing (samples) the same way.
    LinearGlide excursionGlide_;
    float width_ = 1.0f;
    float outputGain_ = 1.0f;
    float shimmerLevel_ = 0.0f;
    float freeze_ = 0.0f;

    std::vector<float> preRing_[2];
    std::size_t preWrite_ = 0;
    int tapDelay_[2][5] = {};
    std::vector<float> combRing_[12];
    std::size_t combWrite_[12] = {};
    float combState_[12] = {};
    std::vector<float> allpassRing_[8];
    std::size_t allpassWrite_[8] = {};
    float combPhase_[6][2] = {};
    float oscSin_ = 0.0f;
    float oscCos_ = 1.0f;
    TransportFollower transport_;
    float dcIn_[2] = {};
    float dcOut_[2] = {};
    float tone_[2] = {};

    DualTapPitchShifter voice_[2];
    float shimmerLowPass_ = 1.0f;
    float shimmerHighPass_ = 1.0f;
    float voiceLp_[2] = {};
    float voiceLpPrevious_[2] = {};
    float voiceHp_[2] = {};
    float shimmerOut_[2] = {};
};

// Registers "reverb_ambient".
void RegisterAmbientReverbEffect();
EffectTypeDescriptor MakeAmbientReverbTypeDescriptor();

} // namespace tonewell
