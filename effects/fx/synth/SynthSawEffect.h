#pragma once

// "synth_saw" ("Synth Voice"): follows the pitch of the guitar (the mono mix of both
// channels) with the shared pitch tracker and plays it on one or two band-limited
// oscillators (saw, square with a pulse width, triangle or sine), shaped by an envelope
// that follows the input level and mixed over the dry signal.
//
// Pitch: a confident estimate of clarity above 0.7 is taken; jumps beyond a fifth
// (ratio above 1.5 or below 0.67) are taken at once, smaller moves glide with the
// "glide" time constant (four times faster right after a pluck and until two stable
// estimates arrived). When the tracker loses confidence it keeps the last confirmed
// pitch. The voice sounds only above 45 Hz and while the envelope is above "gate".
// Voice frequency = tracked × 2^octaveShift × 2^(detune/1200), voice 2 a further
// 2^(voice2Semitones/12); both limited to [20 Hz, 0.45 × rate].
//
// Threads: Prepare allocates (the tracker's rings). Process, Reset, SetParameter and
// GetParameter never allocate, lock or free; Process flushes denormals on the calling
// thread. No latency.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/PitchTracker.h"

namespace tonewell {

// Polynomial band-limited step correction for a phase t in cycles and an increment dt:
// 2t/dt − (t/dt)² − 1 for t < dt, x² + 2x + 1 with x = (t − 1)/dt for t > 1 − dt, else 0.
float PolyBlep(double t, double dt) noexcept;

class SynthSawEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "synth_saw";
    static constexpr const char* kUuid = "608e846e-0e60-4064-9c83-37c0df573c38";
    static constexpr std::size_t kParameterCount = 14;
    // Below this the voice is silent: no guitar string goes lower.
    static constexpr double kLowestVoiceHz = 45.0;

    enum WaveShape : int { kSaw = 0, kSquare = 1, kTriangle = 2, kSine = 3 };

    SynthSawEffect();

    // One oscillator sample at phase a in [0, 1) with increment dt = f / rate: saw (any
    // shape other than 1..3), square of pulse width w without DC, triangle, sine.
    static float Oscillator(double phase, double increment, int shape, double pulseWidth) noexcept;

    // ---- parameters -------------------------------------------------------------------
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Clamps (NaN gives the lower bound; the shapes are rounded first) and stores;
    // "attack", "release" and "glide" recompute their coefficients.
    void SetParameter(const std::string& id, double value) override;
    // Stored values; "outputGain" and "gate" in dB from their linear gains.
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    // ---- lifecycle --------------------------------------------------------------------
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return false; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "synth"; }

    // ---- state read by tests ----------------------------------------------------------
    double CurrentFrequency() const noexcept { return currentHz_; }
    float Envelope() const noexcept { return envelope_; }
    double AttackCoefficient() const noexcept { return attackCoefficient_; }
    double ReleaseCoefficient() const noexcept { return releaseCoefficient_; }
    double GlideCoefficient() const noexcept { return glideCoefficient_; }

private:
    void UpdateEnvelopeCoefficients() noexcept;
    void UpdateGlideCoefficient() noexcept;
    void TakeDetectorResult() noexcept;

    // Settings, in their stored forms.
    float mix_ = 1.0f;
    double attackMs_ = 5.0;
    double releaseMs_ = 100.0;
    double detuneCents_ = 0.0;
    double detuneRatio_ = 1.0;
    double octaveShift_ = 0.0;
    double octaveRatio_ = 1.0;
    double glideMs_ = 10.0;
    float outputGain_ = 1.0f;
    float gateLevel_ = 0.001f;
    double voice2Semitones_ = 0.0;
    double voice2Ratio_ = 1.0;
    float voice2Mix_ = 0.0f;
    int waveShape_ = kSaw;
    double pulseWidth_ = 0.5;
    int voice2WaveShape_ = kSaw;
    double voice2PulseWidth_ = 0.5;

    // Coefficients.
    double attackCoefficient_ = 1.0;
    double releaseCoefficient_ = 1.0;
    double glideCoefficient_ = 1.0;
    double maximumHz_ = 21600.0;

    // Voice state.
    PitchTracker detector_;
    std::uint64_t lastResultCount_ = 0;
    float envelope_ = 0.0f;
    float previousEnvelope_ = 0.0f;
    bool onset_ = false;
    bool lowConfidence_ = false;
    int stableCount_ = 0;
    double candidateHz_ = 0.0;
    double currentHz_ = 0.0;
    float clarity_ = 0.0f;
    double phase1_ = 0.0;
    double phase2_ = 0.0;
    // What the samples hear of mix, output gain, voice 2 mix and detune, gliding over 10 ms.
    LinearGlide mixGlide_, outputGlide_, voice2MixGlide_, detuneGlide_;
    bool glidesPrimed_ = false;
};

// The oscillator under the name the synth's processing uses.
inline float SynthWaveSample(double phase, double increment, int shape, double pulseWidth) noexcept {
    return SynthSawEffect::Oscillator(phase, increment, shape, pulseWidth);
}

EffectTypeDescriptor MakeSynthSawTypeDescriptor();
// Registers "synth_saw" (step 48 of RegisterAllEffects).
void RegisterSynthSawEffect();

} // namespace tonewell
