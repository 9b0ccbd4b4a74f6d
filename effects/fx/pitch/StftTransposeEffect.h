#pragma once

// The two phase-vocoder transposers.
//
// "transpose_stft": one STFT channel engine per side, whole semitones −12 to +12, with the
// core's formant options (cepstral envelope "quefrencyMs", its shift "timbre", energy
// "normalize") and a "Low Latency" or "Polyphonic" layout. The dry share of "mix" is
// delayed by the channels' latency, so both voices of a mix land together.
//
// "transpose_hybrid": downward only (0 to −15 semitones). Each side splits at 900 Hz
// into two bands, shifts both with their own channel engine (the low band with a
// slight envelope and darker timbre, the high band brighter), and during pick attacks
// lets the unshifted high band (and part of the low band) through for the hold time so
// picking stays sharp. Its dry share is aligned with the wet latency.
//
// Latency: the channel engines' N − S (384, 768 or 1536 samples; 0 when not shifting).
// A missing right input is the left channel, a missing left input silence, as in every
// pitch effect.
//
// Threads: SetParameter may run on any thread: it stores values in atomics and raises
// change flags, which Process takes at the start of its next block, so a change never
// lands inside a block. Prepare allocates every engine layout up front; Process, Reset
// and the settings passes never allocate, lock or free. Process flushes denormals.

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/pitch/DryHistoryRing.h"
#include "effects/fx/pitch/StftTransposeChannel.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell {

class StftTransposeEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "transpose_stft";
    static constexpr const char* kUuid = "66b3a43a-72eb-4c7a-9c47-50e9ab24b718";

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override;

    const detail::StftTransposeChannel& Left() const noexcept { return left_; }
    const detail::StftTransposeChannel& Right() const noexcept { return right_; }

private:
    void ApplyChanges() noexcept;
    detail::StftChannelSettings Settings() const noexcept;

    std::atomic<int> semitones_{0};
    std::atomic<int> mode_{0};
    std::atomic<double> mix_{1.0};
    std::atomic<double> quefrencyMs_{0.0};
    std::atomic<double> timbre_{1.0};
    std::atomic<double> normalize_{1.0};
    std::atomic<bool> semitonesDirty_{false};
    std::atomic<bool> settingsDirty_{false};
    std::atomic<int> latency_{0};
    bool prepared_ = false;
    int maxBlock_ = 512;
    int appliedSemitones_ = 0;
    int appliedMode_ = 0;
    double appliedMix_ = 1.0;
    LinearGlide mixGlide_; // the mix the samples hear, gliding over 10 ms
    bool mixPrimed_ = false;
    double appliedQuefrencyMs_ = 0.0;
    double appliedTimbre_ = 1.0;
    bool appliedNormalize_ = true;
    detail::StftTransposeChannel left_, right_;
    DryHistoryRing dry_; // the dry share, delayed by the channels' latency
    std::vector<float> wetLeft_, wetRight_, zeros_;
};

// One side of the hybrid transposer: band split, two channel engines, aligned dry and
// the transient assist.
class HybridTransposeSide {
public:
    HybridTransposeSide();

    // Coefficients, both band engines with every layout, the dry ring sized for the
    // longest latency; then Configure and Reset. Allocates.
    void Prepare(double sampleRate, int maxBlock, int semitones, double holdMs, double assist, double brightness);
    // Semitones clamped to [−15, 0], the rest to their ranges; a change of shift fades
    // from the aligned dry signal to the wet one once the engines deliver. No allocation.
    void Configure(int semitones, double holdMs, double assist, double brightness) noexcept;
    void Reset() noexcept;
    void Process(const float* in, float* wet, float* dry, int n) noexcept;

    int Semitones() const noexcept { return semitones_; }
    int FrameLatency() const noexcept { return frameLatency_; }
    bool LargeShift() const noexcept { return largeShift_; }
    int HoldSamples() const noexcept { return holdSamples_; }
    double Depth() const noexcept { return depth_; }
    double Assist() const noexcept { return assist_; }
    double Brightness() const noexcept { return brightness_; }
    float AssistGate() const noexcept { return gate_; }
    std::uint64_t ConfigureCount() const noexcept { return configures_; }
    const detail::StftTransposeChannel& LowBand() const noexcept { return low_; }
    const detail::StftTransposeChannel& HighBand() const noexcept { return high_; }
    void SetTimed(bool on) noexcept {
        low_.SetTimed(on);
        high_.SetTimed(on);
    }

private:
    double sampleRate_ = 44100.0;
    int maxBlock_ = 512;
    double assist_ = 0.65, brightness_ = 0.35;
    int semitones_ = 0;
    int frameLatency_ = 0;
    bool largeShift_ = false;
    int holdSamples_ = 0;
    double depth_ = 0.0;
    detail::StftTransposeChannel low_, high_;
    bool enginesPrepared_ = false;
    std::vector<float> dryRing_;
    std::vector<float> lowBand_, highBand_, shiftedLow_, shiftedHigh_;
    std::size_t dryWrite_ = 0;
    float envelope_ = 0.0f, gate_ = 0.0f;
    int holdCounter_ = 0;
    float brightnessState_ = 0.0f, splitState_ = 0.0f, drySplitState_ = 0.0f;
    int fadeLength_ = 1, fadeCountdown_ = 0, fadeHold_ = 0;
    float attack_ = 0.0f, release_ = 0.0f, brightnessCoefficient_ = 0.0f, splitCoefficient_ = 0.0f;
    std::uint64_t configures_ = 0;
};

using HybridTransposeChannel = HybridTransposeSide;

class HybridTransposeEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "transpose_hybrid";
    static constexpr const char* kUuid = "1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f";
    // The descriptor's default and the value a new node starts with: one default,
    // inside the range −15 .. 0.
    static constexpr double kDefaultSemitones = -5.0;

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return true; }
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override;

    const HybridTransposeSide& LeftSide() const noexcept { return left_; }
    int AppliedSemitones() const noexcept { return appliedSemitones_; }
    // Frame timing of the four band engines; reports of the left side's low and high band.
    void SetTimed(bool on) noexcept {
        left_.SetTimed(on);
        right_.SetTimed(on);
    }

private:
    void ApplySettings() noexcept;

    std::atomic<double> semitones_{kDefaultSemitones};
    std::atomic<double> mix_{1.0};
    std::atomic<double> assist_{0.65};
    std::atomic<double> holdMs_{12.0};
    std::atomic<double> brightness_{0.35};
    std::atomic<bool> settingsDirty_{false};
    std::atomic<int> latency_{0};
    bool prepared_ = false;
    int maxBlock_ = 512;
    int appliedSemitones_ = 0;
    double appliedMix_ = 1.0, appliedAssist_ = 0.65, appliedHold_ = 12.0, appliedBrightness_ = 0.35;
    LinearGlide mixGlide_; // the mix the samples hear, gliding over 10 ms
    bool mixPrimed_ = false;
    HybridTransposeSide left_, right_;
    std::vector<float> wetLeft_, wetRight_, dryLeft_, dryRight_, zeros_;
};

void RegisterStftTransposeEffect();
void RegisterHybridTransposeEffect();

} // namespace tonewell
