#pragma once

// "delay_doubler": widens a signal by adding a short delayed copy to the left channel
// and subtracting it from the right. The default post-chain holds one. A time change
// slides the delay at most half a sample per sample; the mix glides over 10 ms. A time
// under one sample leaves the input as it is: the delayed copy fades out over 10 ms on
// the way there and fades back in (at its new delay) on the way out.
//
// Threads: Prepare allocates the 100 ms lines (message thread); Process, Reset,
// SetParameter and GetParameter never allocate.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/SlewLimitedSmoother.h"

namespace tonewell {

class DoublerEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "delay_doubler";
    static constexpr const char* kUuid = "778aaef4-40e3-4efa-8782-6a8bfa1d1661";

    DoublerEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    // Nothing happens for a rate or block size that is not positive.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    // A delay under one sample (or no lines) copies the input through unchanged, once the
    // delayed copy has faded out.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // "time" (also "timeMs") and "mix"; 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "delay"; }

    int DelaySamples() const noexcept { return delaySamples_; }

private:
    double time_ = 6.0;
    double mix_ = 0.3;
    int delaySamples_ = 0;
    std::vector<float> left_;
    std::vector<float> right_;
    int position_ = 0;
    SlewLimitedSmoother smoother_;
    bool primed_ = false;
    float mixGlide_ = 1.0f;
    float mixInUse_ = 0.3f;
    // Share of the delayed copy: 1 while the delay is at least one sample, 0 below; moves
    // by copyStep_ per sample.
    float copyGain_ = 1.0f;
    float copyStep_ = 1.0f;
};

EffectTypeDescriptor MakeDoublerTypeDescriptor();
void RegisterDoublerEffect();

} // namespace tonewell
