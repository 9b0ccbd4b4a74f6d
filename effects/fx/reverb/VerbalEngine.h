#pragma once

// One complete reverb of the multi-machine effect. Every machine shares one skeleton: a
// gliding pre-delay, early reflections, an input diffuser, the sixteen-line network and
// a four-section output equaliser with a trim; Spring replaces the skeleton by its
// spring model, Tape Echo, Nonlinear and Reflections put a delay structure in front of
// the network, Bloom, Shimmer and Choir insert a stage into the path.
//
// Threads: Prepare allocates every ring for the rate (message thread). Configure runs on
// the audio thread at the start of a block after a parameter change: it derives lengths,
// gains, tap tables and coefficients into fixed arrays and never allocates. Reset,
// UpdateChoirFormants and ProcessSample never allocate.

#include "effects/fx/reverb/VerbalBlocks.h"
#include "effects/fx/reverb/VerbalTuning.h"
#include "effects/fx/reverb/VerbalVoices.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/ChunkGlide.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/SlewLimitedSmoother.h"

namespace tonewell {

class VerbalEngine {
public:
    static constexpr int kOutputSections = 4;

    VerbalEngine();

    void Prepare(double sampleRate);
    // Turns the snapshot into every block's values; reset snaps the delays, band gains,
    // pre-delay and echo length instead of letting them glide.
    void Configure(const VerbalSettings& settings, bool reset) noexcept;
    // Clears every ring and state of the engine and its voices; snaps the glides.
    void Reset() noexcept;
    // Every modulator of the engine and its voices as `samples` samples after Reset leave
    // them (the host's transport position at a start or a jump).
    void Seek(std::int64_t samples) noexcept;
    // Once per block while the machine is Choir.
    void UpdateChoirFormants(int blockLength) noexcept;
    // One stereo sample: the input scaled by the gate, the hold amount 0..1.
    void ProcessSample(float left, float right, float gate, float hold, float& outLeft, float& outRight) noexcept;
    // The output equaliser and trim, in place; stores |left| + |right| as the output level.
    void FinishOutput(float& left, float& right) noexcept;

    int Machine() const noexcept { return settings_.machine; }
    int Row() const noexcept { return row_; }
    const VerbalSettings& Settings() const noexcept { return settings_; }
    double SampleRate() const noexcept { return fs_; }
    float OutputLevel() const noexcept { return outputLevel_; }
    float TankOutputLevel() const noexcept { return tank_.OutputLevel(); }

    // ---- read by tests -------------------------------------------------------------------
    const VerbalTank& Tank() const noexcept { return tank_; }
    const VerbalDiffuser& InputDiffuser() const noexcept { return diffuser_; }
    const VerbalDiffuser& BloomDiffuser() const noexcept { return bloom_; }
    const VerbalEarlyReflections& EarlyReflections() const noexcept { return early_; }
    const VerbalSpringTank& Spring() const noexcept { return spring_; }
    const VerbalChoir& Choir() const noexcept { return choir_; }
    const VerbalShimmer& Shimmer() const noexcept { return shimmer_; }
    const VerbalTapeEcho& TapeEcho() const noexcept { return tape_; }
    const VerbalShapeTaps& ShapeTaps() const noexcept { return shapes_; }
    const BiquadCoefficients& OutputSection(int i) const noexcept { return section_[i]; }
    float OutputTrim() const noexcept { return trim_; }
    double PreDelayTarget() const noexcept { return preGlide_.target; }
    double PreDelayCurrent() const noexcept { return preGlide_.value; }
    int LineLength(int line) const noexcept { return lineLength_[line]; }
    double ModulationDepthAtRest() const noexcept { return modDepth_; }
    double ModulationRate() const noexcept { return modRate_; }
    float BloomFeedback() const noexcept { return bloomFeedback_; }
    float LateLowPass() const noexcept { return lateLowPass_; }
    float ReflectionDepth() const noexcept { return reflectionDepth_; }
    std::size_t PreDelayRingLength() const noexcept { return preL_.Length(); }

private:
    double fs_ = 48000.0;
    VerbalSettings settings_;
    int row_ = 1;

    FractionalDelayLine preL_, preR_;
    SlewLimitedSmoother preGlide_;
    VerbalEarlyReflections early_;
    VerbalDiffuser diffuser_;
    VerbalDiffuser bloom_;
    VerbalTank tank_;
    VerbalSpringTank spring_;
    VerbalChoir choir_;
    VerbalShimmer shimmer_;
    VerbalTapeEcho tape_;
    VerbalShapeTaps shapes_;

    // The diffusion the diffuser's gain and the echo's dry share hear: each value reached
    // in a straight line over 10 ms.
    float DiffuserGain(double diffusion) const noexcept;
    LinearGlide diffusion_;
    // The Reflections machine's room: size and listener position glide over 10 ms, the
    // image taps laid again every 16 samples while they move (the phase counts on across
    // blocks).
    void PlaceRoomImages() noexcept;
    ChunkGlide roomSize_, listenerX_, listenerY_;
    ChunkClock chunk_;
    bool roomPlaced_ = false;

    int lineLength_[VerbalTank::kLines] = {};
    double modDepth_ = 0.0; // samples, before the hold reduction
    double modRate_ = 0.5;
    float lastHold_ = 0.0f;
    float bloomFeedback_ = 0.0f;
    float bloomKept_[2] = {};
    float lateLowPass_ = 1.0f;
    float lateState_[2] = {};
    float reflectionDepth_ = 0.0f;
    float reflSin_ = 0.0f, reflCos_ = 1.0f, reflStepSin_ = 0.0f, reflStepCos_ = 1.0f;

    BiquadCoefficients section_[kOutputSections];
    BiquadState state_[2][kOutputSections];
    float trim_ = 1.0f;
    float outputLevel_ = 0.0f;
};

} // namespace tonewell
