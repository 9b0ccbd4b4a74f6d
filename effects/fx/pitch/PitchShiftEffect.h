#pragma once

// "pitch_shift" and "transpose": a stereo pitch shift with two engines, crossfaded.
// Engine 0 ("High Quality") is the spectral engine (3840 samples of latency at 48 kHz),
// engine 1 ("Low Latency") the splice shifter, whose latency is the delay its attacks get
// (192 samples for a shift down, 499 for a shift up). Each engine's wet signal is mixed
// with a dry signal delayed by that engine's latency; the plain input and the two engine
// paths are blended with weights that ramp linearly over 10 ms and are divided by their
// sum, so switching engines or reaching 0 semitones crossfades instead of clicking; a shift
// turned from up to down (or back) crossfades the splice path's dry share from the one
// delay to the other over the same 10 ms. An
// engine that was idle restarts cleanly: the spectral one is primed with recent input,
// the splice one jumps straight to the target shift.
//
// "pitch_shift" shifts by up to ±12 semitones inside a sweep range, snapped to whole
// semitones or free (a free shift glides on the splice engine); "transpose" moves by
// whole semitones from −36 to +12 and is the default pre-chain's "global_transpose".
//
// A missing input channel: the left reads zeros, the right copies the left, as in every
// pitch effect.
//
// Threads: Prepare allocates; SetParameter, Reset and Process run between or on audio
// blocks and never allocate, lock or free. Process flushes denormals for its duration.

#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/pitch/DryHistoryRing.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "effects/fx/pitch/SplicePitchShifter.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell {

// The shared body: both engines, the latency ring, the three weights.
class DualEnginePitchPath {
public:
    void Prepare(double sampleRate, int maxBlock, float tonalityLimitHz);
    void Reset(bool shifting, int engine) noexcept;
    // Hands a new shift to both engines (the splice one glides when asked).
    void SetShift(double semitones, bool glide) noexcept;
    void Process(const float* const* inputs, float* const* outputs, int n, bool shifting, int engine,
                 double mix) noexcept;
    int Latency(bool shifting, int engine) const noexcept;
    bool Prepared() const noexcept { return prepared_; }
    float DryWeight() const noexcept { return dryWeight_; }
    float SpectralWeight() const noexcept { return spectralWeight_; }
    float SpliceWeight() const noexcept { return spliceWeight_; }
    const PitchShifterEngine& Spectral() const noexcept { return spectral_; }
    const SplicePitchShifter& Splice() const noexcept { return splice_; }

private:
    bool prepared_ = false;
    double sampleRate_ = 44100.0;
    int maxBlock_ = 512;
    float tonalityLimitHz_ = 16000.0f;
    bool spectralNeedsPrime_ = true;
    bool spliceNeedsJump_ = true;
    float fadeStep_ = 1.0f / 480.0f;
    float dryWeight_ = 1.0f, spectralWeight_ = 0.0f, spliceWeight_ = 0.0f;
    // The splice path's dry share: the delay it reads at, and while that figure changes
    // (a shift turned from up to down or back) the one it crossfades from over 10 ms.
    int spliceDryDelay_ = -1, spliceDryFrom_ = 0;
    float spliceDryFade_ = 1.0f; // 1 once the share reads at spliceDryDelay_ alone
    LinearGlide mix_; // the mix the samples hear, gliding over 10 ms; the first block after a reset starts on it
    bool mixPrimed_ = false;
    PitchShifterEngine spectral_;
    DryHistoryRing dryHistory_;
    SplicePitchShifter splice_;
    std::vector<float> spectralLeft_, spectralRight_, zeros_;
};

class PitchShiftEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "pitch_shift";
    static constexpr const char* kUuid = "0c15f065-8335-4932-9d2f-366d436ec30a";

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool CanWidenToStereo() const override { return false; }
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;
    bool GetParameterRange(const std::string& id, ParameterRange& out) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override;

    double AppliedShift() const noexcept { return applied_; }
    const DualEnginePitchPath& Path() const noexcept { return path_; }

private:
    void ApplyShift() noexcept;
    bool Shifting() const noexcept { return std::abs(applied_) >= 1e-9; }

    double semitones_ = 0.0, rangeMin_ = -12.0, rangeMax_ = 12.0;
    bool stepMode_ = true;
    double applied_ = 0.0;
    double mix_ = 1.0;
    int engine_ = 0;
    DualEnginePitchPath path_;
};

class TransposeEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "transpose";
    static constexpr const char* kUuid = "9b89cc46-e05b-4f06-981e-1d74d1f628cf";

    static std::span<const ParameterTableRow> ParameterTable() noexcept;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool CanWidenToStereo() const override { return false; }
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;
    int GetLatencySamples() const override;
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override;

    const DualEnginePitchPath& Path() const noexcept { return path_; }

private:
    int semitones_ = 0;
    double mix_ = 1.0;
    int engine_ = 0;
    DualEnginePitchPath path_;
};

void RegisterPitchShiftEffect();
void RegisterTransposeEffect();

} // namespace tonewell
