#pragma once

// "compressor_vca": a clean stereo compressor. Peak detection per sample, a hard knee
// with an optional quadratic soft knee, one-pole attack and release on the gain
// reduction (in dB), smoothed make-up gain and dry/wet mix, and an optional soft clip
// towards full scale. No latency.
//
// Threads: Prepare, SetParameter and SetDualMono run between blocks; Process and
// Reset never allocate, lock or do I/O. Process sets flush-to-zero for its duration.
// Parameter changes take effect at the next block.

#include <span>
#include <string>

#include "effects/amp/dynamics/CompressorStage.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class CompressorEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "compressor_vca";
    static constexpr const char* kUuid = "72af3541-2408-4a5c-a2dc-ba164f17eac9";

    CompressorEffect() = default;

    // Every row, "stereoLink" last; the setter reads the same rows.
    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    // Target gain reduction in dB (>= 0) for a detector level in dB.
    static float TargetReductionDb(float levelDb, float thresholdDb, float ratio, float kneeDb) noexcept;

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

    // A fresh one meets a note with no reduction: it stands where the note holds it after
    // about three of its attack and release times.
    int GetEnvelopeSettleSamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "dynamics"; }

    // Current gain reduction of a channel, dB.
    float ReductionDb(int channel) const noexcept { return reduction_[channel & 1]; }

private:
    void UpdateTimeConstants() noexcept;

    float threshold_ = -20.0f;
    float ratio_ = 4.0f;
    float attack_ = 10.0f;
    float release_ = 100.0f;
    float knee_ = 6.0f;
    float makeup_ = 0.0f;
    float mix_ = 1.0f;
    float softClip_ = 0.0f;
    float attackCoefficient_ = 0.0f;
    float releaseCoefficient_ = 0.0f;
    float smoothingCoefficient_ = 1.0f;
    float stereoLink_ = 1.0f;
    bool dualMono_ = false;
    float reduction_[2] = {0.0f, 0.0f};
    dynamics::CompressorStage stage_;
};

} // namespace tonewell
