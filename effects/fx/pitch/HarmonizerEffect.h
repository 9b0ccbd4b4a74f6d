#pragma once

// "harmonizer": up to four harmony voices over the guitar. In "Scale" mode the note
// tracker follows the played note and each voice plays a diatonic interval of it in
// the chosen key and scale; in "Fixed" mode each voice plays fixed semitones (works on
// chords). Every voice is a splice shifter (40 ms window) with its own glide, detune,
// delay, level, pan and a random "humanize" drift; the voice sum passes a high-cut
// filter and is mixed with the dry signal.
//
// Latency: every voice's shifter puts a played attack one fixed latency late, whatever
// its direction (the splice shifter's upward figure for its 40 ms window: 586 samples at
// 48 kHz), and the dry signal is delayed by the same, so the voices' attacks land on the
// played one and a host lines both up with the other tracks.
//
// With "Clean" tracking a new attack on a held note silences the voices within 2 ms
// until the new note is known; they then restart from the attack position with a 1 ms
// fade-in: on the dry attack when the note is known within the latency, else 3 ms
// before the attack, as soon as it is known.
//
// A missing right input is the left channel, a missing left input silence.
//
// Threads: Prepare allocates; SetParameter stores table values (read at the start of
// each block); Process, Reset and SetParameter never allocate, lock or free. Process
// flushes denormals.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/ParameterTable.h"
#include "effects/fx/pitch/DryHistoryRing.h"
#include "effects/fx/pitch/HarmonyNoteTracker.h"
#include "effects/fx/pitch/SplicePitchShifter.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/BiquadCoefficients.h"
#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/SlewLimitedSmoother.h"

namespace tonewell {

struct HarmonyVoice {
    SplicePitchShifter shifter;
    FractionalDelayLine left, right;
    SlewLimitedSmoother glide, delay, humanizeDelay, humanizePitch;
    // The delay the smoother follows: each block's value reached in a straight line over
    // 10 ms (a smoother aimed at a delay dragged once per block moved it at a speed that
    // jumped with each block, lines 375 Hz either side of the voice's bent pitch).
    LinearGlide delayAim;
    std::uint32_t random = 0x9e3779b9u;
    std::uint32_t seed = 0x9e3779b9u;
    double countdown = 0.0;
    bool on = false, active = false, restartPending = false;
    double restartAge = 0.0; // samples since the attack the restart starts from
    float gate = 0.0f, fadeInStep = 0.0f;
    double pitch = 0.0;  // semitones as glided, with detune and drift
    double detune = 0.0; // semitones
    float level = 1.0f, levelTarget = 1.0f, panLeft = 1.0f, panLeftTarget = 1.0f;
    float panRight = 1.0f, panRightTarget = 1.0f, width = 1.0f, widthTarget = 1.0f;
};

class HarmonizerEffect final : public EffectProcessor, private HarmonyTrackerListener {
public:
    static constexpr const char* kTypeId = "harmonizer";
    static constexpr const char* kUuid = "dc741ddb-1224-46a9-8256-39977d8953cb";
    static constexpr int kVoices = 4;
    static constexpr std::size_t kRows = 39;

    HarmonizerEffect();

    static std::span<const ParameterTableRow> ParameterTable() noexcept;
    static std::vector<FactoryPreset> FactoryPresets(const std::vector<EffectParameterDescriptor>& parameters);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;
    bool CanWidenToStereo() const override { return true; }
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParameter(const std::string& id) const override;
    int GetLatencySamples() const override { return prepared_ ? latency_ : 0; }
    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override;

    int HeldNote() const noexcept { return heldNote_; }
    bool Muted() const noexcept { return mute_; }
    const HarmonyVoice& Voice(int v) const noexcept { return voices_[static_cast<std::size_t>(v)]; }
    const HarmonyNoteTracker& Tracker() const noexcept { return tracker_; }
    // The voice's target shift in semitones (before glide, detune and drift).
    double TargetShift(int v) const noexcept { return voices_[static_cast<std::size_t>(v)].glide.target; }
    const BiquadCoefficients& HighCut() const noexcept { return highCutTarget_; }

private:
    void UpdateControls(int n) noexcept;
    double VoiceShift(int v) const noexcept;
    void UpdateVoiceTargets(bool jump) noexcept;
    void ArmVoiceRestart(double onsetAge) noexcept;
    void ProcessVoice(HarmonyVoice& voice, float inL, float inR, float& sumL, float& sumR) noexcept;
    double Value(std::size_t row) const noexcept { return values_[row]; }
    double VoiceValue(int v, int field) const noexcept { return values_[6 + static_cast<std::size_t>(v) * 7 + static_cast<std::size_t>(field)]; }

    void OnAttack() noexcept override;
    void OnFirstNote(int note, double onsetAge) noexcept override;
    void OnSettled(double onsetAge) noexcept override;
    void OnNoteChange(int note) noexcept override;

    TableParameterValues<kRows> values_;
    std::array<HarmonyVoice, kVoices> voices_;
    HarmonyNoteTracker tracker_;

    double rate_ = 48000.0;
    int maxBlock_ = 512;
    bool prepared_ = false, initialised_ = false;
    bool scaleMode_ = true, cleanTracking_ = true;
    int key_ = 0, scale_ = 0, lastLowestIndex_ = -1;
    double trackerMinimum_ = 70.0;
    int heldNote_ = -1;
    bool mute_ = false;
    double humanize_ = 0.0;
    float slowStep_ = 1.0f / 240.0f, mediumStep_ = 1.0f / 96.0f, fastStep_ = 1.0f / 48.0f;
    float smoothing_ = 0.001f;
    double reentryOffset_ = 144.0;
    int latency_ = 0;
    DryHistoryRing dry_;
    double humanizeInterval_ = 16800.0;
    float dryGain_ = 1.0f, dryTarget_ = 1.0f, wetGain_ = 1.0f, wetTarget_ = 1.0f;
    BiquadCoefficients highCut_, highCutTarget_, highCutStep_;
    double hcL1_ = 0.0, hcL2_ = 0.0, hcR1_ = 0.0, hcR2_ = 0.0;
};

void RegisterHarmonizerEffect();

} // namespace tonewell
