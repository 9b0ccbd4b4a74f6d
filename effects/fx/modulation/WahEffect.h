#pragma once

// "wah" (also stored as "auto_wah"): a resonant band-pass whose centre, Q and peak gain
// sweep together from a heel voicing to a toe voicing. The sweep follows "position"
// (an expression pedal or MIDI controller, gliding with "response") or, in Auto Wah,
// the input's envelope. A damping term that grows with the band-pass output softens
// the resonance at high levels; a low-end blend and a treble shelf shape the result.
// With Auto-Engage the wah fades out (25 ms) once the pedal has rested at the heel for
// 0.4 s and back in when it leaves.
//
// Threads: nothing allocates; Prepare on the message thread, the rest on the node's
// thread between or inside blocks.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class WahEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "wah";
    static constexpr const char* kUuid = "8ae7a185-8075-466f-a83b-72f8dfa50af0";
    static constexpr std::size_t kParameterCount = 18;

    WahEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Row of an id (case sensitive), kParameterCount when none.
    static std::size_t ParameterIndex(std::string_view id) noexcept;
    // One preset per pedal voicing; "cry-baby-gcb95" first and default.
    static std::vector<FactoryPreset> FactoryPresets();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids; "currentFrequency" and "currentQ" of the filter in use, "engaged" (0..1)
    // and "envelope" (the last auto sweep value); 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return false; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    // 1 unless auto-engage is on in Pedal mode and the pedal has rested at the heel for
    // 0.4 s; then 0.
    float EngageTarget() const noexcept;

private:
    struct ChannelState {
        float s1 = 0.0f, s2 = 0.0f, bp = 0.0f, low = 0.0f, treble = 0.0f;
    };
    void UpdateFixedCoefficients() noexcept;
    void UpdateSweepMapping() noexcept;
    // The voicing in the log2 terms the sweep maps through, with the envelope's gain,
    // the taper and the pedal's resting point Auto Wah sweeps from.
    struct SweepVoicing {
        double heel = 0.0, span = 0.0, q = 0.0, qScale = 0.0, gain = 0.0;
        double envelopeGain = 1.0, taperExponent = 1.0, position = 0.0;
    };
    void MapSweep(const SweepVoicing& v, double h, double& frequency, double& q, double& gain) const noexcept;
    void UpdateCoefficients() noexcept;
    void KeepTargets() noexcept;
    float FilterSample(ChannelState& s, float x, float w) noexcept;
    bool AtHeel() const noexcept;

    double values_[kParameterCount] = {};
    bool prepared_ = false;
    // Mapping.
    SweepVoicing voicing_, fromVoicing_;
    double targetFrequency_ = 0.0, targetQ_ = 0.0, targetGain_ = 0.0; // log2
    double currentFrequency_ = 0.0, currentQ_ = 0.0, currentGain_ = 0.0;
    double frequencyFloor_ = 0.0, frequencyCeiling_ = 0.0;
    bool moving_ = false;
    float g_ = 0.0f, k_ = 1.0f, peak_ = 1.0f;
    float saturation_ = 0.0f;
    float attack_ = 1.0f, release_ = 1.0f, fromAttack_ = 1.0f, fromRelease_ = 1.0f;
    float envelope_ = 0.0f, sweep_ = 0.0f;
    // Smoothed output controls.
    float level_ = 1.0f, levelTarget_ = 1.0f;
    float mix_ = 1.0f, mixTarget_ = 1.0f;
    float lowEnd_ = 0.0f, lowEndTarget_ = 0.0f;
    float treble_ = 1.0f, trebleTarget_ = 1.0f;
    // Last block's targets: each block's targets are reached in a straight line across
    // it, so a setting moved once per block feeds the smoothing a slope, not a staircase.
    double fromFrequency_ = 0.0, fromQ_ = 0.0, fromGain_ = 0.0;
    float fromLevel_ = 1.0f, fromMix_ = 1.0f, fromLowEnd_ = 0.0f, fromTreble_ = 1.0f, fromSaturation_ = 0.0f;
    float saturationTarget_ = 0.0f;
    float engaged_ = 1.0f;
    int heelCount_ = 0;
    float smoothing_ = 1.0f, engageSmoothing_ = 1.0f;
    float lowCoefficient_ = 0.0f, trebleCoefficient_ = 0.0f;
    ChannelState channels_[2];
};

EffectTypeDescriptor MakeWahTypeDescriptor();
void RegisterWahEffect();

} // namespace tonewell
