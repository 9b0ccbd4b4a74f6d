#pragma once

// "delay_digital": a stereo digital delay of up to 2 s (free or locked to the tempo),
// with a stereo offset ("spread"), sine modulation of the read position, reversed
// playback in two crossfaded grains, a one-pole low-pass and high-pass on the repeats,
// a saturating feedback path, ping-pong routing and a ducker that lowers the repeats
// while the player plays.
//
// A change of time, sync, division, spread or tempo slides the delay at most half a
// sample per sample (the repeats bend in pitch); feedback, mix, ducking, drive, the
// ping-pong routing and the playback direction glide or crossfade over 10 ms, so a
// preset change never steps the output.
//
// Threads: Prepare allocates the 4.2 s lines (message thread); Process, Reset,
// SetParameter and GetParameter never allocate.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/SlewLimitedSmoother.h"
#include "engine/dsp/TempoSync.h"

namespace tonewell {

class DelayEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "delay_digital";
    static constexpr const char* kUuid = "673d3e7a-e9ef-4c5d-a4c4-619dff3355ed";

    DelayEffect() noexcept;
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    // Nothing is written before Prepare. A missing right input repeats the left one.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // Table ids ("timeMs" reads "time"), "bpm" and "effectiveTimeMs"; 0 otherwise.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    void SetDualMono(bool on) override { dualMono_ = on; }
    // While the host's transport rolls, the modulation and the reverse windows take their
    // phases from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "delay"; }

    // "time", or the synced division limited to 1..2000 ms.
    double EffectiveTimeMs() const noexcept;

private:
    enum Row : std::size_t {
        kTime, kSyncMode, kSyncDivision, kFeedback, kMix, kHighCut, kLowCut, kDrive, kStereoMode, kSpread,
        kModRate, kModDepth, kDucking, kDirection, kRowCount
    };
    void UpdateDelayTime() noexcept;
    void UpdateFilters() noexcept;
    float ReadLine(const std::vector<float>& line, double distance) const noexcept;
    float ReadReverse(const std::vector<float>& line, double& phase, double window, double offset,
                      double limit) const noexcept;

    double values_[kRowCount] = {};
    TempoInput tempo_;
    bool dualMono_ = false;
    std::vector<float> left_;
    std::vector<float> right_;
    int position_ = 0;
    SlewLimitedSmoother delay_;
    SlewLimitedSmoother spread_;
    // Last block's delay and spread targets: the smoothers head for each block's targets
    // along a straight line across it, so a time moved once per block is not a staircase.
    double delayFrom_ = 0.0, spreadFrom_ = 0.0;
    bool primed_ = false;
    float attack_ = 0.001f, release_ = 0.0001f;
    float envelope_[2] = {};
    double modPhase_ = 0.0; // cycles; double, so the LFO keeps its rate over a long take
    TransportFollower transport_;
    float lowPassCoefficient_ = 1.0f, highPassCoefficient_ = 1.0f;
    // What the filters use of those coefficients: each reached in a straight line over 10 ms.
    LinearGlide lowPassGlide_, highPassGlide_;
    float lowPass_[2] = {}, highPass_[2] = {}, previousLowPass_[2] = {};
    double reversePhase_[2] = {};
    // 10 ms glides of the controls that would otherwise step.
    float glide_ = 1.0f;
    float feedback_ = 0.0f, mix_ = 0.0f, ducking_ = 0.0f, drive_ = 0.0f, driveAmount_ = 0.0f;
    float pingPong_ = 0.0f, reverse_ = 0.0f;
    // The modulation depth (samples) glides over 50 ms: a jump would move the read head.
    float depthGlide_ = 1.0f, depth_ = 0.0f;
};

EffectTypeDescriptor MakeDelayTypeDescriptor();
void RegisterDelayEffect();

} // namespace tonewell
