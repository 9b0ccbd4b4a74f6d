#pragma once

// "delay_analog": a bucket-brigade delay. The delay time sets the chip's clock (N
// stages passed in the delay time), so a longer delay lowers the cut-off of the
// anti-aliasing and reconstruction filters; a compander (compressor before the line,
// matching expander after it) brings its pumping; what is written into the line is
// saturated and soft-clipped; a hiss floor follows the playing; the repeats pass a tone
// filter. Feedback reaches 1.15, so the repeats can self-oscillate; the soft clip and
// the ±4 clamp of the line keep that bounded.
//
// A time change glides (half a sample per sample at most) and the clock filters retune
// every 32 samples while the delay or the stage count moves (once it has moved by 0.2 %),
// so a glide sweeps them along; feedback, mix and repeat level glide over 10 ms.
//
// Threads: Prepare allocates the rings and the per-sample buffers (message thread);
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

namespace tonewell {

class AnalogDelayEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "delay_analog";
    static constexpr const char* kUuid = "5c3965fc-cf52-4d14-9e5a-8a7120a9aae4";
    static constexpr std::size_t kParameterCount = 16;

    AnalogDelayEffect() noexcept;
    static std::span<const ShortParameterTableRow> ParameterTable() noexcept;
    // 0..15 by id ("timeMs" reads "time"), 16 when none.
    static std::size_t ParameterIndex(std::string_view id) noexcept;
    static std::vector<FactoryPreset> FactoryPresets();
    // N / (2 × delay): the clock of N stages ("stages" rounded; 0..3 → 1024, 2048, 3328,
    // 4096, anything else 4096) for a delay in ms.
    static double BbdClockHz(double timeMs, double stages) noexcept;
    static int StageCount(double stages) noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    // Left channel when its input and output exist; right likewise, reading with the
    // spread added.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    void SetParameter(const std::string& id, double value) override;
    // "bpm", "effectiveTimeMs", "clockHz" (for the effective time) and the table's ids.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string&, const std::string&) override {}
    // While the host's transport rolls, the modulation and the compander's control steps
    // take their phases from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return true; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "delay"; }

    // The compander as designed from "compander": exponents, the expander's level range
    // and whether it runs. Before Prepare it holds the design for 0 (no gain stage).
    struct CompanderDesign {
        float compressorExponent, expanderExponent, expanderLow, expanderHigh;
        bool enabled;
    };
    CompanderDesign Compander() const noexcept {
        return {compressorExponent_, expanderExponent_, expanderLow_, expanderHigh_, companding_};
    }

    // Times and coefficients of the compander's two envelope followers (set by Prepare).
    const AttackReleaseSmoother& CompanderFollower() const noexcept { return companderTimes_; }

    double EffectiveTimeMs() const noexcept;
    // Cut-off of the anti-aliasing filters now in use (Hz).
    double AntiAliasHz() const noexcept { return antiAliasHz_; }

private:
    struct Envelope {
        float value = 0.0f;
        void Follow(float x, const AttackReleaseSmoother& times) noexcept {
            const float a = std::fabs(x);
            value += (a - value) * (a > value ? times.attackCoefficient : times.releaseCoefficient);
            if (std::fabs(value) < 1e-25f) value = 0.0f;
        }
    };
    struct Section {
        float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        float s1 = 0, s2 = 0;
    };
    struct Channel {
        FractionalDelayLine ring;
        Section antiAlias[2];
        float reconstructionCoefficient = 1.0f, reconstruction = 0.0f;
        float highPassCoefficient = 1.0f, highPass = 0.0f, highPassInput = 0.0f;
        float toneCoefficient = 1.0f, tone = 0.0f;
        Envelope input, wet, hiss, duck;
        float compressorTarget = 1.0f, compressor = 1.0f;
        float expanderTarget = 1.0f, expander = 1.0f;
        int controlCounter = 0;
        std::uint32_t noise = 0x9e3779b9u;
    };
    void UpdateDelayTime() noexcept;
    void UpdateBbdClock(bool force) noexcept;
    void UpdateGlide() noexcept;
    void UpdateModulation() noexcept;
    void UpdateCompander() noexcept;
    void UpdateTone() noexcept;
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
    std::vector<float> delays_;
    std::vector<float> mixes_;
    std::vector<float> levels_;
    std::vector<float> feedbacks_;
    SlewLimitedSmoother delay_;
    // The LFO counts in double, so it keeps its rate over a long take.
    double modPhase_ = 0.0, modIncrement_ = 0.0;
    float modDepth_ = 0.0f;
    TransportFollower transport_;
    double lastClockMs_ = 0.0;
    double antiAliasHz_ = 0.0;
    // Compander exponents and range; they start as the design for a compander of 0
    // (c = 1, so the range is [0.01, 8]).
    float compressorExponent_ = 0.0f, expanderExponent_ = 0.0f, expanderLow_ = 0.01f, expanderHigh_ = 8.0f;
    bool companding_ = false;
    float gainSmoothing_ = 1.0f;
    AttackReleaseSmoother companderTimes_, hissTimes_, duckTimes_;
    float glide_ = 1.0f, mix_ = 0.3f, level_ = 1.0f, feedback_ = 0.35f;
    // Glides that keep a preset change from stepping the repeats: the modulation depth
    // (50 ms, it moves the read head), the compander's exponents and the stage count the
    // clock filters are designed for (both about 20 ms, at block or control rate).
    float depthGlide_ = 1.0f, depthInUse_ = 0.0f;
    float exponentGlide_ = 1.0f;
    float compressorInUse_ = 0.0f, expanderInUse_ = 0.0f, expanderLowInUse_ = 0.01f, expanderHighInUse_ = 8.0f;
    double stagesInUse_ = 4096.0, lastClockStages_ = 4096.0;
};

EffectTypeDescriptor MakeAnalogDelayTypeDescriptor();
void RegisterAnalogDelayEffect();

} // namespace tonewell
