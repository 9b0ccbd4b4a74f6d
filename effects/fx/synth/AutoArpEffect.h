#pragma once

// "arp_auto" ("Auto Arpeggiator"): a tempo-synced step sequencer that retunes a pitch
// shifter to the next interval of a pattern on every step, so a held note or chord is
// played back as an arpeggio. Each step is shaped by a gate envelope (linear attack,
// hold up to "gate", linear release within the step) and mixed over the dry signal.
//
// Steps: 1/4, 1/8, 1/16, 1/32 notes and 1/8, 1/16, 1/32 triplets at the host tempo
// ("bpm", 30..300): 120 bpm in 1/8 notes is a step every 0.25 s. Patterns: major triad
// 0 4 7 12, minor triad 0 3 7 12, power chord 0 7 12, octaves 0 12, custom (the first
// "numSteps" of "step0".."step7") and random (fresh intervals of −12..12 in random
// order); "Down" reverses a pattern, "Up-Down" goes back without repeating its ends.
// A step of 0 semitones fades the shifted path out over 5 ms and sounds unshifted.
//
// Pitch trigger ("pitchMode" Above / Below): the sequence runs only while the played
// pitch, judged once per 42.7 ms window and smoothed, is above (or below) "pitch"; it
// starts on the second such window and stops after five windows without.
//
// Threads: Prepare allocates. Process, Reset, SetParameter ("bpm" comes from the audio
// thread) and GetParameter never allocate, lock or free; Process flushes denormals.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/synth/ArpPitchShifter.h"
#include "engine/EffectProcessor.h"
#include "engine/TransportFollower.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/PitchTracker.h"

namespace tonewell {

class AutoArpEffect final : public EffectProcessor {
public:
    static constexpr const char* kTypeId = "arp_auto";
    static constexpr const char* kUuid = "e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83";
    static constexpr std::size_t kParameterCount = 18;
    static constexpr int kMaxSequence = 14; // eight steps up and six back

    enum Pattern : int { kMajorTriad, kMinorTriad, kPowerChord, kOctaves, kCustom, kRandom };
    enum Direction : int { kUp, kDown, kUpDown };
    enum PitchMode : int { kAlways, kAbove, kBelow };

    AutoArpEffect();

    // ---- parameters -------------------------------------------------------------------
    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    // Beats of one step for "stepRate" 0..6: 1, 1/2, 1/4, 1/8, 1/3, 1/6, 1/12.
    static double StepBeats(int stepRate) noexcept;
    // Ignores non-finite values; "bpm" limited to 30..300, table ids to their rows (whole
    // ones rounded). Tempo and step rate set the step length; pattern, direction and step
    // count (and a step while the pattern is Custom) rebuild the sequence.
    void SetParameter(const std::string& id, double value) override;
    // "bpm", the table ids; 0 for any other id ("step8" and "step" included).
    double GetParameter(const std::string& id) const override;
    void SetConfig(const std::string& key, const std::string& value) override {}

    // Eight presets, "major-arp" (all defaults) first and default; none holds the pitch
    // trigger settings.
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    // ---- lifecycle --------------------------------------------------------------------
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    // Playing always (not on a played note), while the host's transport rolls the steps
    // take their place from the position at a start or a jump; otherwise they run free.
    void SetTransport(const HostTransport& transport) override { transport_.Set(transport); }

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return false; }
    bool SupportsDualMono() const override { return false; }
    // The shifter's nominal latency once prepared (480 samples at 48 kHz), else 0.
    int GetLatencySamples() const override { return prepared_ ? shifter_.LatencySamples() : 0; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "modulation"; }

    // ---- state read by tests ----------------------------------------------------------
    std::span<const int> Sequence() const noexcept { return {sequence_.data(), static_cast<std::size_t>(length_)}; }
    int StepIndex() const noexcept { return stepIndex_; }
    int CurrentInterval() const noexcept { return currentInterval_; }
    double StepIncrement() const noexcept { return stepIncrement_; }
    bool TriggerOpen() const noexcept { return pitchMode_ == kAlways || triggerOpen_; }
    const ArpPitchShifter& Shifter() const noexcept { return shifter_; }

private:
    void RebuildPattern() noexcept;
    void UpdateStepIncrement() noexcept;
    void RestartSequence() noexcept;
    // The step and its phase at `position` of the timeline, counted in steps from 0.
    void FollowTransport(std::int64_t position) noexcept;
    void Retune(int interval) noexcept;
    void ResetTrigger() noexcept;
    void RunTrigger(float sample) noexcept;
    float StepEnvelope(double phase) const noexcept;

    double tempo_ = 120.0;
    int stepRate_ = 1;
    int numSteps_ = 4;
    int pattern_ = kMajorTriad;
    int direction_ = kUp;
    float gate_ = 0.8f;
    float attack_ = 0.05f;
    float release_ = 0.08f;
    std::array<int, 8> steps_{0, 4, 7, 12, 0, 0, 0, 0};
    double mix_ = 0.8;
    // The mix the samples hear, gliding over 10 ms.
    LinearGlide mixGlide_;
    bool mixPrimed_ = false;
    int pitchMode_ = kAlways;
    double pitchThreshold_ = 330.0;

    bool prepared_ = false;
    double stepPhase_ = 0.0;
    double stepIncrement_ = 0.0;
    int stepIndex_ = 0;
    TransportFollower transport_;
    int currentInterval_ = 0;
    bool randomOrder_ = false;
    bool randomValues_ = false;
    std::mt19937 random_{5489u};
    std::array<int, kMaxSequence> sequence_{};
    int length_ = 1;

    ArpPitchShifter shifter_;
    float wetFade_ = 0.0f;
    float wetStep_ = 1.0f / 240.0f;
    bool wetActive_ = false;

    // Pitch trigger.
    PitchTracker detector_;
    std::uint64_t lastResultCount_ = 0;
    bool triggerArmed_ = true;
    bool triggerOpen_ = true;
    double windowEnergy_ = 0.0;
    int windowCounter_ = 0;
    int windowLength_ = 2048;
    double lastHz_ = 0.0;
    double heldHz_ = 0.0;
    double smoothedHz_ = 0.0;
    int decisionCount_ = 0;
};

EffectTypeDescriptor MakeAutoArpTypeDescriptor();
// Registers "arp_auto" (step 47 of RegisterAllEffects).
void RegisterAutoArpEffect();

} // namespace tonewell
