#pragma once

// "cab_simple": a miked guitar cabinet without an impulse response. The design model
// (SimpleCabDesign) runs sample by sample in two channels: a speaker-drive stage in
// front, seven cabinet sections, then up to two microphones, each with its own three
// sections, a fractional delay and a low-passed floor reflection read from the channel's
// delay ring. Stereo spread designs the two channels apart; automatic level matching
// keeps the loudness of every setting at the reference cabinet's.
//
// No parameter change clicks: coefficients, gains and mix ramp linearly over 15 ms,
// delays glide at 0.05 samples per sample, the speaker drive glides with 20 ms.
//
// Threads: SetParameter and Prepare redesign on the calling thread between blocks
// (Prepare sizes the rings); Process and Reset never allocate, lock or do I/O and set
// flush-to-zero for their duration.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "effects/amp/cab/SimpleCabDesign.h"
#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/SpeakerDriveStage.h"

namespace tonewell {

class SimpleCabEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "cab_simple";
    static constexpr const char* kUuid = "27e0eaa3-b023-4b5a-b783-cce65254c0d3";
    static constexpr std::size_t kParameterCount = 19;

    SimpleCabEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // The 27 factory presets over these descriptors ("outputGain" is never part of one).
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);
    SimpleCabSettings MakeSettings() const noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;

    bool GetFrequencyResponseDb(const std::vector<double>& frequenciesHz, std::vector<double>& responseDb) const override;

    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "cab"; }

    const SimpleCabDesign& Design() const noexcept { return design_; }
    int RampLength() const noexcept { return rampLength_; }
    std::size_t RingLength() const noexcept { return channels_[0].ring.size(); }
    double MakeupGainTarget() const noexcept { return makeup_.target; }
    double DirectDelayInUse(int channel, int mic) const noexcept { return channels_[channel & 1].mics[mic & 1].directDelay; }
    double SpeakerCrossoverHz() const noexcept { return speakerCrossoverHz_; }
    const SpeakerDriveStage& Speaker() const noexcept { return speaker_; }

private:
    struct RampedSection {
        BiquadCoefficients current, target, step;
        BiquadState state;
        void ComputeStep(double n) noexcept;
        void Advance() noexcept;
    };
    struct Ramped {
        double current = 0.0, target = 0.0, step = 0.0;
    };
    struct MicStage {
        RampedSection sections[3];
        Ramped gain;
        Ramped reflectionGain;
        double directDelay = 0.0, directDelayTarget = 0.0;
        double reflectionDelay = 0.0, reflectionDelayTarget = 0.0;
        // The delays move with the ramp (at most 0.05 samples per sample), then slew the rest.
        double directDelayStep = 0.0, reflectionDelayStep = 0.0;
        double pole = 0.0;
        double lowpass = 0.0;
    };
    struct Channel {
        RampedSection cabinet[7];
        MicStage mics[2];
        std::vector<double> ring;
    };

    void UpdateDesign(double rate);
    void UpdateFilters() noexcept;
    void ComputeRampSteps() noexcept;
    void StepRamps() noexcept;
    float ProcessChannelSample(float x, int channel) noexcept;
    double ReadRing(const Channel& ch, double delay) const noexcept;
    void ClearChannel(Channel& ch) noexcept;

    bool enabled_ = true;
    std::array<double, kParameterCount> params_{};
    SimpleCabDesign design_;
    SpeakerDriveStage speaker_;
    double speakerCrossoverHz_ = 180.0;
    Channel channels_[2];
    Ramped makeup_{1.0, 1.0, 0.0};
    Ramped output_{1.0, 1.0, 0.0};
    Ramped mix_{1.0, 1.0, 0.0};
    int rampLength_ = 1;
    int rampCounter_ = 0;
    std::size_t writeIndex_ = 0;
    std::size_t mask_ = 0;
};

} // namespace tonewell
