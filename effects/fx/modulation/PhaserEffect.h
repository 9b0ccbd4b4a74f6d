#pragma once

// "phaser": each channel through four first-order all-pass stages whose shared break
// frequency a sine LFO sweeps between 700 Hz and 700 + 1200·depth Hz, the fourth
// stage's output fed back to the first stage's input, blended with the dry signal.
// Both channels share one LFO and one coefficient. Feedback and mix glide over 10 ms.
//
// Threads: nothing allocates; Prepare on the message thread, the rest on the node's
// thread between or inside blocks.

#include <span>
#include <string>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class PhaserEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "phaser";
    static constexpr const char* kUuid = "3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b";

    PhaserEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the LFO takes its phase from the position at a
    // start or a jump; otherwise it runs free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    // "rate", or the synced division limited to 0.05..8 Hz, in single precision.
    double EffectiveRateHz() const noexcept;

private:
    enum Row : std::size_t { kRate, kSyncMode, kSyncDivision, kDepth, kFeedback, kMix, kRowCount };
    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    float stages_[2][4] = {};
    float feedbackState_[2] = {};
    double phase_ = 0.0;
    TransportFollower transport_;
    // The sweep frequency the all-pass coefficient was last computed for (-1: none yet).
    float lastFrequency_ = -1.0f;
    float allPass_ = 0.0f;
    float levelSmoothing_ = 1.0f;
    float feedback_ = 0.0f;
    float mix_ = 0.0f;
    // Depth, the targets the smoothing follows and the LFO's step reach each value set in
    // a straight line over 10 ms, so a control moved once per block does not step.
    LinearGlide depthGlide_, feedbackGlide_, mixGlide_, stepGlide_;
    bool primed_ = false;
};

EffectTypeDescriptor MakePhaserTypeDescriptor();
void RegisterPhaserEffect();

} // namespace tonewell
