#pragma once

// "delay_tape": a tape loop with up to three playback heads at 0.317, 0.633 and 1 of
// the delay, wow and flutter that move the heads, a glide that bends the pitch when the
// time changes (like a change of tape speed), tape saturation with an asymmetric bias,
// a head-bump peak, high and low cut, and "age", which darkens the repeats, adds hiss
// and makes random drop-outs. The feedback is divided by the loop filters' largest gain,
// so the filter chain never lifts the loop above the feedback setting; the soft clip
// and the ±4 clamp of the tape keep settings above 1 bounded.
//
// Head changes fade the heads in and out over 10 ms; mix and repeat level glide too.
//
// Threads: Prepare allocates the tapes and the per-sample buffers (message thread);
// Process, Reset, SetParameter and GetParameter never allocate. A block longer than
// the prepared maximum runs in pieces.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/modulation/TimeEffectSupport.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/SlewLimitedSmoother.h"
#include "engine/dsp/Smoothers.h"
#include "engine/dsp/TempoSync.h"
#include "engine/dsp/WowFlutterGenerator.h"

namespace tonewell {

class TapeDelayEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "delay_tape";
    static constexpr const char* kUuid = "c46cecdc-d800-416e-a9cf-b9a13bd3ab35";
    static constexpr std::size_t kParameterCount = 17;
    static constexpr double kHeadPositions[3] = {0.317, 0.633, 1.0};

    TapeDelayEffect() noexcept;
    static std::span<const ShortParameterTableRow> ParameterTable() noexcept;
    // 0..16 by id ("timeMs" reads "time"), 17 when none.
    static std::size_t ParameterIndex(std::string_view id) noexcept;
    static std::vector<FactoryPreset> FactoryPresets();
    // Heads on by "headMode" (bit 0 head 1, bit 1 head 2, bit 2 head 3).
    static unsigned HeadMask(double headMode) noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // "bpm", "effectiveTimeMs" and the table's ids.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, wow, flutter and the tape's dropouts take their
    // phases from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "delay"; }

    double EffectiveTimeMs() const noexcept;
    // Largest magnitude of the loop filters (head bump, high cut, low cut) over 96
    // frequencies from 20 Hz to 0.49 × rate.
    double PeakLoopGain() const noexcept;
    double LoopNormalisation() const noexcept { return loopNormalisation_; }

private:
    struct Envelope {
        float value = 0.0f;
        void Follow(float x, const AttackReleaseSmoother& times) noexcept {
            const float a = std::fabs(x);
            value += (a - value) * (a > value ? times.attackCoefficient : times.releaseCoefficient);
            if (std::fabs(value) < 1e-25f) value = 0.0f;
        }
    };
    struct Channel {
        FractionalDelayLine ring;
        float bump[5] = {1, 0, 0, 0, 0};       // in use; glides toward the design
        float bumpTarget[5] = {1, 0, 0, 0, 0};
        float bump1 = 0.0f, bump2 = 0.0f;
        float lowPassCoefficient = 1.0f, lowPass = 0.0f;
        float highPassCoefficient = 1.0f, highPass = 0.0f, highPassInput = 0.0f;
        Envelope duck, hiss;
        std::uint32_t noise = 0x9e3779b9u;
    };
    void UpdateDelayTime() noexcept;
    void UpdateGlide() noexcept;
    void UpdateHeads() noexcept;
    void UpdateWowFlutter() noexcept;
    void UpdateTapeFilters() noexcept;
    int PrepareBlock(int count) noexcept;
    // `offset` (samples) is the right side's spread at the first sample less one step;
    // it moves by `offsetStep` each sample.
    void ProcessChannel(Channel& ch, const float* input, float* output, int count, double offset,
                        double offsetStep) noexcept;
    // The right side's spread and the ducking amount, each gliding over 10 ms.
    timefx::SpreadDuckingGlides spreadDucking_;

    double values_[kParameterCount] = {};
    TempoInput tempo_;
    bool prepared_ = false;
    bool primed_ = false;
    Channel channels_[2];
    std::vector<float> delays_, offsets_, gains_;
    std::vector<float> mixes_, levels_;
    std::vector<float> heads_[3];
    std::vector<float> feedbackShares_, outputShares_;  // feedback share times the glided loop gain
    SlewLimitedSmoother delay_;
    WowFlutterGenerator wowFlutter_;
    float wow_ = 0.0f, flutter_ = 0.0f;
    // Drop-outs.
    static constexpr std::uint32_t kDropoutSeed = 55305u;
    std::uint32_t dropoutNoise_ = kDropoutSeed;
    int dropoutCountdown_ = 0, dropoutLength_ = 1;
    TransportFollower transport_;
    // Wow, flutter and the dropouts as a run from position 0 leaves them at `position`.
    void FollowTransport(std::int64_t position) noexcept;
    float dropoutTarget_ = 0.0f, dropoutLevel_ = 0.0f, dropoutSmoothing_ = 1.0f, dropoutDepth_ = 0.0f;
    // Heads and loop.
    unsigned headMask_ = 4;
    float feedbackShare_ = 1.0f, outputShare_ = 1.0f;
    double loopNormalisation_ = 1.0;
    float hissAmount_ = 0.0f;
    AttackReleaseSmoother duckTimes_, hissTimes_;
    // 10 ms glides.
    float glide_ = 1.0f, mix_ = 0.3f, level_ = 1.0f;
    float head_[3] = {0.0f, 0.0f, 1.0f};
    float feedbackShareInUse_ = 1.0f, outputShareInUse_ = 1.0f, loopGainInUse_ = 0.35f;
    // Wow and flutter amounts glide over 50 ms: a jump would move the heads.
    float wowInUse_ = 0.0f, flutterInUse_ = 0.0f, wowGlide_ = 1.0f;
};

EffectTypeDescriptor MakeTapeDelayTypeDescriptor();
void RegisterTapeDelayEffect();

} // namespace tonewell
