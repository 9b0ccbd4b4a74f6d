#pragma once

// Reference copy (namespace tonewell::reference, never shipped): the spectral pitch engine
// and the octave effect as they were before their band loops and transforms were rebuilt
// over lanes and runs, kept verbatim but for namespaces and include paths (the octave has
// since taken the same parameter glides as the shipped one). The pitch suite
// holds the shipped engine to it within rounding and bench_pitch runs it as "before".

// "octave": an octave-up and an octave-down voice over the guitar, each from its own
// spectral engine (+12 and −12 semitones), summed with their levels through a one-pole
// tone low-pass (400 Hz at tone 0 to 4 kHz at tone 1) and mixed with the dry signal
// delayed by the engines' latency (3840 samples at 48 kHz). Setting both levels or the
// mix to 0 fades the octave path out over 10 ms; then the engines stop, the input passes
// unchanged and the latency reported is 0. Turning it on again primes the engines from
// recent input before the 10 ms fade-in.
//
// Threads: Prepare allocates; SetParameter, Reset and Process never allocate, lock or
// free. Process flushes denormals for its duration.

#include <span>
#include <string>
#include <vector>

#include "effects/catalogue/ParameterTable.h"
#include "tests/reference/pitch/DryHistoryRing.h"
#include "tests/reference/pitch/PitchShifterEngine.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"

namespace tonewell::reference {

class OctaveEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "octave";
    static constexpr const char* kUuid = "2e4d5380-5a79-412f-bfc0-bf84ef74d561";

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

    float ToneCoefficient() const noexcept { return toneCoefficient_; }
    float WetLevel() const noexcept { return wet_; }

    // The spectral engines' vector band loops (on by default; the benchmark and the tests
    // compare them with the portable ones).
    void SetVectorBands(bool on) noexcept {
        upEngine_.SetVectorBands(on);
        downEngine_.SetVectorBands(on);
    }

private:
    bool Inactive() const noexcept { return mix_ <= 0.0f || (up_ <= 0.0f && down_ <= 0.0f); }
    void UpdateTone() noexcept;

    double rate_ = 48000.0;
    int maxBlock_ = 0;
    bool prepared_ = false;
    bool needsPrime_ = true;
    float wet_ = 1.0f, wetStep_ = 0.0f;
    float up_ = 0.6f, down_ = 0.6f, tone_ = 0.5f, mix_ = 1.0f;
    float toneCoefficient_ = 0.0f;
    // The parameter glides the shipped octave took after this copy was made.
    LinearGlide upGlide_, downGlide_, mixGlide_, toneGlide_;
    bool glidesPrimed_ = false;
    float toneLeft_ = 0.0f, toneRight_ = 0.0f;
    PitchShifterEngine upEngine_, downEngine_;
    DryHistoryRing dryHistory_;
    std::vector<float> upLeft_, upRight_, downLeft_, downRight_, zeros_;
};

} // namespace tonewell::reference
