#pragma once

// "compressor_opto": a smooth stereo compressor after an optical cell. The detector is
// the mean square of the input over 5 ms, the knee is hard, and the release slows the
// deeper the reduction is (down to 0.2 of the set speed at 40 dB and more). Make-up,
// mix and soft clip as in the VCA compressor. No latency.
//
// Threads: as CompressorEffect. A detector or reduction state that became non-finite
// is reset at the next block.

#include <span>
#include <string>

#include "effects/amp/dynamics/CompressorStage.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class OptoCompressorEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "compressor_opto";
    static constexpr const char* kUuid = "9651c79e-6530-4c23-9150-aa4c0ff2f1d8";

    OptoCompressorEffect() = default;

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    void SetDualMono(bool on) override { dualMono_ = on; }

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;

    // A fresh one meets a note with no reduction. Its reduction rises at the attack and
    // falls back at the release, which slows as the reduction deepens: it stands where a
    // note holds it after about five set releases.
    int GetEnvelopeSettleSamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "dynamics"; }

    float ReductionDb(int channel) const noexcept { return reduction_[channel & 1]; }

private:
    void UpdateTimeConstants() noexcept;

    float threshold_ = -20.0f;
    float ratio_ = 3.0f;
    float attack_ = 20.0f;
    float release_ = 300.0f;
    float makeup_ = 0.0f;
    float mix_ = 1.0f;
    float softClip_ = 0.0f;
    float attackCoefficient_ = 0.0f;
    float releaseCoefficient_ = 0.0f;
    float detectorCoefficient_ = 0.0f;
    float smoothingCoefficient_ = 1.0f;
    float stereoLink_ = 1.0f;
    bool dualMono_ = false;
    float power_[2] = {0.0f, 0.0f};
    float reduction_[2] = {0.0f, 0.0f};
    dynamics::CompressorStage stage_;
};

} // namespace tonewell
