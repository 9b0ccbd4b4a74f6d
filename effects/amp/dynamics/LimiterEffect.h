#pragma once

// "limiter_brickwall": a peak limiter without lookahead. On the sample that exceeds the
// ceiling the gain drops at once to what that sample needs; it recovers towards unity
// with the release time; a final stage (a hard clamp, or the soft clip shared with the
// compressors) keeps every output sample within the ceiling. Each channel is limited
// on its own. Latency 0.
//
// A non-finite input sample counts as silence and a non-finite result is written as 0,
// so the limiter that guards an output never passes NaN or infinity on.
//
// Threads: Prepare and SetParameter between blocks; Process and Reset never allocate,
// lock or do I/O. Process sets flush-to-zero for its duration.

#include <span>
#include <string>

#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class LimiterEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "limiter_brickwall";
    static constexpr const char* kUuid = "f4094126-b5de-4c5d-8d05-d56bd8c312d1";

    LimiterEffect() = default;

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    // Stores the rate (the gains are kept) and recomputes the release coefficient.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Both gains back to 1 (no reduction).
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;

    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "dynamics"; }

    float Gain(int channel) const noexcept { return gain_[channel & 1]; }

private:
    void UpdateCoefficients() noexcept;

    double rate_ = 44100.0;
    float ceiling_ = -0.1f;
    float release_ = 50.0f;
    float softClip_ = 0.0f;
    float releaseCoefficient_ = 0.0f;
    float gain_[2] = {1.0f, 1.0f};
};

} // namespace tonewell
