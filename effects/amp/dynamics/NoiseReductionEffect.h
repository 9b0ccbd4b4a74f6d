#pragma once

// "noise_reduction": takes mains hum, single-coil buzz and hiss out of a pickup signal
// without gating it. Each channel runs a NoiseReductionCore: the hum is learned between
// notes and subtracted under them, and the mid and high bands close only as a note
// decays into its noise floor. Parameter changes are read once per block. No latency.
//
// Read-only ids, from the left channel: "mainsHz", "humLevelDb", "harmonics",
// "noiseFloorDb", "midGainDb", "highGainDb".
//
// Threads: Prepare and SetParameter between blocks; Process, ProcessMono, Reset and
// SetStereoInput never allocate, lock or do I/O (the cores are fixed-size members).
// Processing sets flush-to-zero for its duration.

#include <span>
#include <string>

#include "effects/amp/dynamics/NoiseReductionCore.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"

namespace tonewell {

class NoiseReductionEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "noise_reduction";
    static constexpr const char* kUuid = "b29b11b4-79ee-4e90-84f0-8a8ae5c6350b";

    NoiseReductionEffect();

    // The seven rows; registration and SetParameter both read them.
    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    // Switching to stereo after mono playing starts the right channel with everything
    // the left one has learned.
    void SetStereoInput(bool stereo) override;

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;

    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "dynamics"; }

    const NoiseReductionCore& Core(int channel) const noexcept { return cores_[channel & 1]; }
    const NoiseReductionSettings& Settings() const noexcept { return settings_; }

private:
    enum Param { kPickup, kHum, kMains, kHiss, kThreshold, kRelease, kListen, kRate, kParamCount };

    void PrepareCores() noexcept;
    void ApplyParameters() noexcept;
    void DesignCrossovers(int row) noexcept;

    double params_[kParamCount] = {0.0, 1.0, 0.0, 0.5, 10.0, 100.0, 0.0, 48000.0};
    NoiseReductionCore cores_[2];
    int stereoInput_ = 1;
    NoiseReductionSettings settings_;
    int cachedPickup_ = -1;
    double cachedRelease_ = -1.0;
    bool primed_ = false;
};

} // namespace tonewell
