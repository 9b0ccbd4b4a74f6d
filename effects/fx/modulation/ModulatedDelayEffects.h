#pragma once

// "chorus" and "flanger": one delay line per channel read at a delay that a sine LFO
// sweeps, the right channel's LFO a quarter cycle ahead of the left. The chorus sweeps
// around its base delay (1 to 50 ms) with linear feedback; the flanger sweeps from its
// base delay upward (below 10 ms), low-passes its feedback at 6 kHz and saturates it.
//
// Delay and depth glide with a 30 ms one-pole; feedback and mix glide with 10 ms so a
// preset change never steps the output. The rate (free, or locked to the tempo the
// executor sends as "bpm") takes effect at the next block.
//
// Threads: Prepare allocates the lines (message thread); Process, Reset, SetParameter
// and GetParameter never allocate and run between or inside blocks on the node's thread.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class ModulatedDelayEffect : public EffectProcessor {
public:
    enum class Voicing { Chorus, Flanger };

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Clears both lines, the write index, the LFO phase and the flanger's feedback
    // filters; the next block starts its glides at their targets.
    void Reset() override;
    // A missing input reads as silence, a missing output is not written; nothing is
    // written before Prepare.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    // "bpm" (30..300) and the table's ids; non-finite values and other ids are ignored.
    void SetParameter(const std::string& id, double value) override;
    // Table ids, "bpm" and "effectiveRate"; 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the LFO takes its phase from the position at a
    // start or a jump; otherwise it runs free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetGroup() const override { return "modulation"; }

    // LFO rate in use (Hz): "rate", or the synced division limited to the voicing's range,
    // in single precision.
    double EffectiveRateHz() const noexcept;
    std::span<const ParameterTableRow> Rows() const noexcept { return rows_; }
    std::size_t LineLength() const noexcept { return left_.size(); }

protected:
    ModulatedDelayEffect(Voicing voicing, std::span<const ParameterTableRow> rows) noexcept;

private:
    enum Row : std::size_t { kRate, kSyncMode, kSyncDivision, kDepth, kDelay, kFeedback, kMix, kRowCount };

    Voicing voicing_;
    std::span<const ParameterTableRow> rows_;
    double values_[kRowCount] = {};
    TempoInput tempo_;

    std::vector<float> left_;
    std::vector<float> right_;
    int write_ = 0;
    double phase_ = 0.0;
    TransportFollower transport_;
    float smoothing_ = 1.0f;     // 30 ms: delay and depth
    float levelSmoothing_ = 1.0f; // 10 ms: feedback and mix
    float smoothedDelay_ = 0.0f;
    float smoothedDepth_ = 0.0f;
    float smoothedFeedback_ = 0.0f;
    float smoothedMix_ = 0.0f;
    // The targets the smoothing follows (and the LFO's step) reach each value set in a
    // straight line over 10 ms, so a control moved once per block feeds it a slope.
    LinearGlide delayGlide_, depthGlide_, feedbackGlide_, mixGlide_, stepGlide_;
    bool primed_ = false;
    float feedbackCoefficient_ = 1.0f;
    float feedbackState_[2] = {};
};

class ChorusEffect final : public ModulatedDelayEffect {
public:
    static constexpr const char* kTypeId = "chorus";
    static constexpr const char* kUuid = "decdd132-029a-46a5-a362-edcde007a450";
    ChorusEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);
    std::string GetTypeId() const override { return kTypeId; }
};

class FlangerEffect final : public ModulatedDelayEffect {
public:
    static constexpr const char* kTypeId = "flanger";
    static constexpr const char* kUuid = "1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7";
    FlangerEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);
    std::string GetTypeId() const override { return kTypeId; }
};

EffectTypeDescriptor MakeChorusTypeDescriptor();
EffectTypeDescriptor MakeFlangerTypeDescriptor();
void RegisterChorusEffect();
void RegisterFlangerEffect();

} // namespace tonewell
