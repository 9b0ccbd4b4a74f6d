#pragma once

// "dynamics_gate" (alias "gate_noise"): silences the guitar between notes. A side-chain
// (one-pole 120 Hz high-pass, then a one-pole low-pass at min(0.45·rate, 5 kHz)) feeds a
// fast peak envelope with a 20 ms hold; the gate opens above the threshold and closes
// only after the envelope has stayed at or below threshold − hysteresis for the hold
// time; the gain moves towards 1 or the range gain with the attack and release times.
// "Swell" mode turns it into an automatic volume swell: each pick attack dips the level
// and the note fades in over the swell time.
//
// The gate-learning service measures the noise floor through the GateLearnProbe member.
//
// Threads: SetParameter, SetDualMono, Prepare and Reset run between blocks on the thread
// that drives the node; Process and ProcessMono never allocate, lock or do I/O and flush
// denormals on whatever thread runs them. The probe's service fields are atomics.

#include <string>
#include <vector>

#include "effects/amp/dynamics/GateLearnProbe.h"
#include "engine/EffectTypeDescriptor.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/AttackDetector.h"

namespace tonewell {

class NoiseGateEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "dynamics_gate";
    static constexpr const char* kUuid = "e8388de1-d262-4123-a123-8dbc56f657bc";

    NoiseGateEffect();

    // Ids and aliases ("thresholdDb", "attackMs", "holdMs", "releaseMs") of the table;
    // a non-finite value or an unknown id is ignored; the value is limited to its range
    // ("mode" then goes to the nearer of 0 and 1) and the coefficients are recomputed.
    void SetParameter(const std::string& id, double value) override;
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    void SetDualMono(bool on) override { dualMono_ = on; }

    void Prepare(double sampleRate, int maxBlockSize) override;
    // Channel state, detectors, blanking and the previous mode; the probe is left alone.
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    bool LoadResource(const std::filesystem::path&) override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "dynamics"; }

    GateLearnProbe& LearnProbe() noexcept { return probe_; }
    const GateLearnProbe& LearnProbe() const noexcept { return probe_; }

    // Channel state as the last sample left it (for measurement).
    bool IsOpen(int channel) const noexcept { return open_[channel]; }
    float Gain(int channel) const noexcept { return gain_[channel]; }
    float Envelope(int channel) const noexcept { return envelope_[channel]; }
    float SwellLevel(int channel) const noexcept { return swellLevel_[channel]; }
    float OpenLevel() const noexcept { return openLevel_; }
    float CloseLevel() const noexcept { return closeLevel_; }
    float RangeGain() const noexcept { return rangeGain_; }
    int HoldLength() const noexcept { return holdLength_; }
    int EnvelopeHoldLength() const noexcept { return envelopeHoldLength_; }

    static std::vector<EffectParameterDescriptor> Parameters();
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

private:
    struct Snapshot {
        float gainAttack, gainRelease, envelopeAttack, envelopeRelease;
        int envelopeHold;
        float highPass, lowPass, openLevel, closeLevel, rangeGain;
        int hold;
        bool linked, swell;
        float swellStep, swellDip;
    };

    void UpdateCoefficients() noexcept;
    Snapshot BeginBlock() noexcept;
    float SideChain(int channel, float x, const Snapshot& s) noexcept;
    bool AttackSeen(int channel, float x) noexcept;
    float UpdateChannelGain(float level, int channel, bool attackSeen, const Snapshot& s) noexcept;

    // parameters
    float threshold_ = -60.0f, attack_ = 1.0f, hold_ = 50.0f, release_ = 50.0f;
    float hysteresis_ = 4.0f, range_ = -80.0f, stereoLink_ = 1.0f;
    bool dualMono_ = false;
    int mode_ = 0;
    float swell_ = 800.0f;

    // derived coefficients
    float gainAttack_ = 0, gainRelease_ = 0, envelopeAttack_ = 0, envelopeRelease_ = 0;
    int envelopeHoldLength_ = 0;
    float highPass_ = 0, lowPass_ = 0, openLevel_ = 0, closeLevel_ = 0, rangeGain_ = 0;
    int holdLength_ = 0;
    float swellStep_ = 0, swellDip_ = 0;

    // per channel
    float envelope_[2] = {};
    int envelopeHold_[2] = {};
    float gain_[2] = {};
    float highPassState_[2] = {};
    float lowPassState_[2] = {};
    int holdCounter_[2] = {};
    bool open_[2] = {};
    float swellLevel_[2] = {};
    bool dipping_[2] = {};

    bool previousSwell_ = false;
    int blanking_[2] = {};
    AttackDetector detector_[2];
    GateLearnProbe probe_;
};

void RegisterNoiseGateEffect();
EffectTypeDescriptor MakeNoiseGateTypeDescriptor();

} // namespace tonewell
