#pragma once

// "vibe": a lamp-and-photocell phase shifter. A slow LFO drives a lamp whose brightness
// rises and falls with lag, a photocell follows the lamp with its own lag ("throb"
// lengthens its fall), and the photocell's value sets the break frequencies of four
// first-order all-pass stages staggered by fixed ratios. "Chorus" mixes the shifted
// signal half and half with the dry one (notches); "Vibrato" plays only the shifted one.
//
// The expensive part (exponentials, four tangents, one power) runs every eight samples;
// the stage coefficients ramp linearly in between. Wet and dry gains glide over 20 ms.
//
// Threads: nothing allocates; Prepare on the message thread, the rest on the node's
// thread between or inside blocks.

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

class VibeEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "vibe";
    static constexpr const char* kUuid = "fa81f9aa-5bd6-4726-baff-bb3df65a77da";

    VibeEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    // Before Prepare both channels are copied through.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void ProcessMono(const float* input, float* output, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids, "bpm", "effectiveRate" and "light" (the photocell level); 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the LFO takes its phase from the position at a
    // start or a jump, and the lamp and photocell the levels that phase left them at;
    // otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return true; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    double EffectiveRateHz() const noexcept;
    // The four all-pass coefficients for a photocell level at a rate.
    static void ComputeStageCoefficients(float light, double sampleRate, float out[4]) noexcept;

private:
    enum Row : std::size_t { kMode, kRate, kSyncMode, kSyncDivision, kIntensity, kThrob, kLevel, kRowCount };
    void UpdateMix() noexcept;
    void ProcessChannels(const float* const* in, float* const* out, int channels, int n) noexcept;
    // The LFO, the control countdown, lamp, photocell and stage coefficients as a run from
    // position 0 leaves them at `position` (the lamp's last 1.5 s played again).
    void FollowTransport(std::int64_t position) noexcept;

    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    bool seeded_ = false;
    double phase_ = 0.0;
    float lamp_ = 0.12f;
    float light_ = 0.12f;
    int countdown_ = 0;
    TransportFollower transport_;
    float coefficients_[4] = {};
    float increments_[4] = {};
    float states_[2][4] = {};
    float smoothing_ = 1.0f;
    // What the lamp's drive hears of intensity: each value reached in a straight line
    // over 10 ms, so a control moved once per block does not step the sweep's depth.
    LinearGlide intensityGlide_;
    // Last block's wet and dry targets: each block's are reached in a straight line across
    // it ahead of their one-poles.
    float fromWet_ = 0.5f, fromDry_ = 0.5f;
    float wet_ = 0.5f, wetTarget_ = 0.5f;
    float dry_ = 0.5f, dryTarget_ = 0.5f;
};

EffectTypeDescriptor MakeVibeTypeDescriptor();
void RegisterVibeEffect();

} // namespace tonewell
