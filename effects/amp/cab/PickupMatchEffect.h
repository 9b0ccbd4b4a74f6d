#pragma once

// "pickup_match": makes the guitar's pickup ("Your Pickup") sound like another one
// ("Sound Like"), chosen from the pickup table or designed from coil type, wire, magnet,
// cover and wiring. Meant to sit first in the chain, before drive and amplifier.
//
// Seven biquad sections and an output gain per channel: one section exchanges the
// source's loaded resonance for the target's, six move the string-sensing voicing of
// one pickup kind and position to the other's. Every parameter change redesigns the set
// and the coefficients in use ramp to it over 15 ms. A side whose table row is not
// included in this build leaves the match unchanged (pass-through sections, no level
// change; the output trim still applies).
//
// Threads: SetParameter and Prepare redesign on the calling thread between blocks;
// Process, ProcessMono and Reset never allocate, lock or do I/O and set flush-to-zero
// for their duration. No heap memory.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "effects/amp/cab/PickupModel.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

class PickupMatchEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "pickup_match";
    static constexpr const char* kUuid = "df1f4ed4-5d84-4a21-9474-ad6ab014fca5";
    static constexpr std::size_t kParameterCount = 23;
    static constexpr int kSections = 7;
    using Parameters = std::array<double, kParameterCount>;

    // Resonance exchange, target low shelf, peak, high shelf, source low shelf, peak,
    // high shelf; and the linear output gain.
    struct MatchFilterSet {
        std::array<BiquadCoefficients, kSections> sections{};
        double outputGain = 1.0;
    };

    PickupMatchEffect();

    // The 23 rows; "source" and "target" carry the 258 table names as labels.
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static Parameters DefaultParameters() noexcept;

    static PickupDesign ReadPickupDesign(const Parameters& p, std::size_t firstIndex) noexcept;
    // side 0 = source, 1 = target. Index 7 takes its figures from the side's design.
    static PickupRecord ResolvePickup(const Parameters& p, int side) noexcept;
    static int SensingClass(const Parameters& p, int side) noexcept;
    static MatchFilterSet DesignMatchFilters(const Parameters& p, double sampleRate) noexcept;

    // Picker texts (registration time; allocate).
    static std::vector<ParameterLabelInfo> PickupKinds();
    static std::string DescribePickupOption(const PickupRecord& row);
    static std::vector<ParameterLabelInfo> DesignTypes();
    static FactoryPreset MakePreset(const std::string& id, const std::string& name, double source, double target,
                                    bool isDefault);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;

    bool GetFrequencyResponseDb(const std::vector<double>& frequenciesHz, std::vector<double>& responseDb) const override;
    std::vector<std::pair<std::string, double>> GetReadouts() const override;

    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "eq"; }

    int RampLength() const noexcept { return rampLength_; }
    int RampRemaining() const noexcept { return rampCounter_; }
    const BiquadCoefficients& SectionInUse(int k) const noexcept { return current_[static_cast<std::size_t>(k)]; }
    double OutputGainInUse() const noexcept { return gain_; }

private:
    void UpdateFilters() noexcept;
    void StepRamps() noexcept;
    float ProcessChannelSample(float x, int channel) noexcept;

    bool enabled_ = true;
    Parameters params_{};
    std::array<BiquadCoefficients, kSections> current_{};
    std::array<BiquadCoefficients, kSections> target_{};
    std::array<BiquadCoefficients, kSections> step_{};
    double gain_ = 1.0;
    double gainTarget_ = 1.0;
    double gainStep_ = 0.0;
    BiquadState state_[2][kSections]{};
    int rampLength_ = 662;
    int rampCounter_ = 0;
};

} // namespace tonewell
