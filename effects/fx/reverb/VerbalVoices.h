#pragma once

// The machine voices of the multi-machine reverb: the spring model, the choir formants,
// the shimmer pitch voices, the multi-head tape echo and the 48-tap shape generator.
//
// Threads: Prepare allocates (message thread). Configure runs on the audio thread at the
// start of a block after a parameter change and only writes fixed arrays; Process and
// Reset never allocate.

#include <cstdint>

#include "engine/dsp/DualTapPitchShifter.h"
#include "engine/dsp/FractionalDelayLine.h"
#include "engine/dsp/LinearGlide.h"
#include "engine/dsp/SlewLimitedSmoother.h"
#include "engine/dsp/TapeModulator.h"

namespace tonewell {

// The Spring machine: three modulated, damped lines per side behind a driven preamp and
// a short dispersion, with sixteen-stage chirp all-pass chains in every loop.
class VerbalSpringTank {
public:
    static constexpr int kChirpStages = 16;
    static constexpr int kMaxChirpSlots = 16;

    void Prepare(double fs);
    // decay s (0.8..10), tone, lowEnd, mod, dwell 0..3 (Clean, Combo, Tube, Overdrive),
    // spring count 1..3.
    void Configure(double decay, double tone, double lowEnd, double mod, int dwell, int springs) noexcept;
    void Reset() noexcept;
    // The line modulator as `samples` samples after Reset leave it.
    void Seek(std::int64_t samples) noexcept;
    void Process(float a, float b, float hold, float& outLeft, float& outRight) noexcept;

    int SpringCount() const noexcept { return springs_; }
    float OutputGain() const noexcept { return outputGain_; }
    float Damping() const noexcept { return damping_; }
    float InputHighPass() const noexcept { return inputHighPass_; }
    float ModulationDepth() const noexcept { return depth_; }
    float LineFeedback(int side, int line) const noexcept { return feedback_[side][line]; }
    float DriveGain() const noexcept { return driveGain_; }
    float DriveCeiling() const noexcept { return driveCeiling_; }
    int ChirpSlots() const noexcept { return slots_; }

private:
    double fs_ = 48000.0;
    FractionalDelayLine dispersion_[2][2];
    double dispersionDelay_[2][2] = {};
    FractionalDelayLine line_[2][3];
    float damped_[2][3] = {};
    float low_[2][3] = {};
    float input1_[2] = {};
    float input2_[2] = {};
    float chirp_[6][kChirpStages][kMaxChirpSlots] = {};
    int slots_ = 4;
    int slot_ = 0;
    float modSin_ = 0.0f, modCos_ = 1.0f, stepSin_ = 0.0f, stepCos_ = 1.0f;
    int springs_ = 2;
    float feedback_[2][3] = {};
    // Until the first Configure: the values of two springs, in Configure's order (spring
    // normaliser, tone coefficient, low cut, modulation depth in samples, drive, output).
    float damping_ = 0.5f;
    float inputHighPass_ = 0.004f;
    float lineHighPass_ = 0.0f;
    float depth_ = 0.01f;
    float driveGain_ = 1.6f;
    float driveCeiling_ = 0.8f;
    float outputGain_ = 0.707f;
};

// The Choir machine: four state-variable band-passes per side on three morphing vowel
// formants (with vibrato) and a fixed fourth one.
class VerbalChoir {
public:
    void Configure(int vowel, int resonance, double mod) noexcept;
    // Once per block: advances the slow phase by blockLength/fs·0.11 cycles and redesigns.
    void UpdateFormants(int blockLength, double fs) noexcept;
    void Reset() noexcept;
    // The slow phase as `samples` samples of blocks after Reset leave it (before the next
    // block's own step).
    void Seek(std::int64_t samples, double fs) noexcept;
    float Process(int side, float x) noexcept;

    double Centre(int side, int formant) const noexcept { return centre_[side][formant]; }
    double Q() const noexcept { return q_; }
    double Phase() const noexcept { return phase_; }

private:
    int vowel_ = 0;
    double q_ = 9.0;
    double depth_ = 0.4;
    double phase_ = 0.0;
    double centre_[2][4] = {};
    float g_[2][4] = {};
    float k_[2][4] = {};
    float a_[2][4] = {};
    float s1_[2][4] = {};
    float s2_[2][4] = {};
};

// The Shimmer machine: two pairs of pitch voices on the tank input (or its output, or
// both), band-limited, soft-limited and cross-fed back into the tank input.
class VerbalShimmer {
public:
    void Prepare(double fs);
    // Interval indexes 0..27 (shift2: 0 is off, else index shift2 − 1); mode 0 Input,
    // 1 Regen, 2 Input + Regen.
    void Configure(int shift1, int shift2, double amount, int mode) noexcept;
    void Reset() noexcept;
    // The voices' phases as `samples` samples after Reset leave them.
    void Seek(std::int64_t samples) noexcept;
    // Adds the voices, scaled by send, to the tank input pair in place. The engine sends
    // 1 − hold: a held tank is lossless, and voices fed back into it would pump it up
    // into its limiter.
    void Process(float& left, float& right, float send) noexcept;
    // The tank's outputs of this sample, for the next one.
    void KeepTankOutput(float left, float right) noexcept {
        kept_[0] = left;
        kept_[1] = right;
    }

    const DualTapPitchShifter& Voice(int i) const noexcept { return voice_[i]; }
    bool SecondPairOn() const noexcept { return secondPair_; }

private:
    DualTapPitchShifter voice_[4]; // pair 1 left, right; pair 2 left, right
    bool secondPair_ = false;
    float amount_ = 0.6f;
    int mode_ = 1;
    float lowPass_ = 1.0f;
    float highPole_ = 0.0f;
    float lp_[2] = {};
    float hp_[2] = {};
    float hpIn_[2] = {};
    float kept_[2] = {};
};

// The Tape Echo machine: a multi-head echo with wow and flutter, filtered and saturated
// feedback.
class VerbalTapeEcho {
public:
    static constexpr int kMaxHeads = 6;

    void Prepare(double fs);
    void Configure(double echoTimeMs, double echoFeedback, int heads, int spacing, double tone, double lowEnd,
                   double mod, bool force) noexcept;
    void Reset() noexcept;
    // Wow and flutter as `samples` samples after Reset leave them.
    void Seek(std::int64_t samples) noexcept { wobble_.Seek(samples); }
    // Gated inputs a, b; the head sums per side.
    void Process(float a, float b, float hold, float& sumLeft, float& sumRight) noexcept;

    int HeadCount() const noexcept { return heads_; }
    double HeadPosition(int i) const noexcept { return position_[i]; }
    float HeadGain() const noexcept { return headGain_; }
    float Feedback() const noexcept { return feedback_; }
    double TargetLength() const noexcept { return glide_.target; }
    bool Uneven() const noexcept { return uneven_; }

private:
    double fs_ = 48000.0;
    FractionalDelayLine ring_;
    SlewLimitedSmoother glide_;
    TapeModulator wobble_;
    float wowScale_ = 0.0f;
    float flutterScale_ = 0.0f;
    int heads_ = 3;
    bool uneven_ = false;
    double position_[kMaxHeads] = {};
    float headGain_ = 0.0f;
    float feedback_ = 0.0f;
    float lowPass1_ = 1.0f;
    float lowPass2_ = 1.0f;
    float r_ = 0.0f;
    float q_ = 0.0f;
};

// The Nonlinear machine: 48 taps over the shape time with an envelope per shape (swoosh,
// reverse, ramp, gate, gauss, bounce), modulated, with saturated feedback.
class VerbalShapeTaps {
public:
    static constexpr int kTaps = 48;

    void Prepare(double fs);
    // Unless snap, a new time is reached in a straight line over 10 ms, or more where the
    // last tap would move faster than half a sample per sample (read between samples).
    void Configure(int shape, double timeMs, double modSpeed, double mod, bool snap = true) noexcept;
    void SetFeedback(float feedback) noexcept { feedback_ = feedback; }
    void Reset() noexcept;
    // The tap modulator as `samples` samples after Reset leave it.
    void Seek(std::int64_t samples) noexcept;
    void Process(float a, float b, float& sumLeft, float& sumRight) noexcept;

    float TapTime(int i) const noexcept { return time_[i]; }
    float TapLeft(int i) const noexcept { return left_[i]; }
    float TapRight(int i) const noexcept { return right_[i]; }
    float Depth() const noexcept { return depth_; }
    float FeedbackLevel() const noexcept { return feedback_; }

private:
    double fs_ = 48000.0;
    FractionalDelayLine ring_;
    void PlaceTaps(double timeMs) noexcept;

    float time_[kTaps] = {};
    double place_[kTaps] = {}; // where each tap sits in the time, 0..1
    LinearGlide timeGlide_;    // ms
    int glideSamples_ = 1;
    float left_[kTaps] = {};
    float right_[kTaps] = {};
    float depth_ = 0.0f;
    float feedback_ = 0.0f;
    float modSin_ = 0.0f, modCos_ = 1.0f, stepSin_ = 0.0f, stepCos_ = 1.0f;
};

} // namespace tonewell
