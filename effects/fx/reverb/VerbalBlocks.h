#pragma once

// The blocks every machine of the multi-machine reverb is built from: the early
// reflection tap table, the series all-pass diffuser and the sixteen-line feedback delay
// network with three-band decay.
//
// Threads: Prepare allocates (message thread). The generators, Configure and every
// setter run on the audio thread at the start of a block after a parameter change, so
// they only write fixed arrays; Process and Reset never allocate.

#include <cstddef>
#include <cstdint>

#include "engine/dsp/FractionalDelayLine.h"

namespace tonewell {

// 32-bit xorshift (13, 17, 5); a seed of 0 starts at 0x9e3779b9.
class VerbalXorshift {
public:
    explicit VerbalXorshift(std::uint32_t seed) noexcept : state_(seed == 0 ? 0x9e3779b9u : seed) {}
    std::uint32_t Next() noexcept {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    std::int32_t NextSigned() noexcept { return static_cast<std::int32_t>(Next()); }

private:
    std::uint32_t state_;
};

class VerbalEarlyReflections {
public:
    static constexpr int kMaxTaps = 64;
    struct Tap {
        float time = 0.0f;   // samples
        float offset = 0.0f; // samples; left reads at time − offset, right at time + offset
        float left = 0.0f;
        float right = 0.0f;
        bool late = false;
    };

    // min(count, 64) taps spread over [start, span] ms with a square-root density, a
    // decay of decayDb over the span and random panning and polarity, scaled to unit
    // power (Σ(left² + right²)/2 = 1).
    void GenerateScattered(std::int64_t count, double startMs, double spanMs, double decayDb, std::uint32_t seed,
                           double fs) noexcept;
    // Image sources of a rectangular room (floor area in square feet, depth/width ratio,
    // listener position 0..1 across and along, wall loss per reflection), orders 1 to 5,
    // the strongest 64 kept; images of order 3 and up are marked late.
    void GenerateRoomImages(double areaSquareFeet, double shapeRatio, double listenerX, double listenerY,
                            double wallLoss, double fs) noexcept;

    // Sums each tap's reads of the two pre-delay rings at base + time ∓ offset (linear,
    // clamped into the rings). With reflections mode on, late taps go to the late sums.
    void Render(const FractionalDelayLine& left, const FractionalDelayLine& right, double base, bool reflectionsMode,
                float& outLeft, float& outRight, float& lateLeft, float& lateRight) const noexcept;

    int Count() const noexcept { return count_; }
    const Tap& TapAt(int i) const noexcept { return taps_[i]; }

private:
    // The taps' fields side by side for the reads (ReverbLanes.h), laid by the generators.
    void LayLanes() noexcept;

    Tap taps_[kMaxTaps];
    int count_ = 0;
    float laneTime_[kMaxTaps] = {};
    float laneOffset_[kMaxTaps] = {};
    float laneLeft_[kMaxTaps] = {};
    float laneRight_[kMaxTaps] = {};
};

// Up to eight all-pass stages per side with linearly interpolated, optionally modulated
// delays (odd stages swing the other way; the right side reads the cosine).
class VerbalDiffuser {
public:
    static constexpr int kMaxStages = 8;

    // Rings for stages of up to maxMs (plus 4 ms of modulation and 8 samples).
    void Prepare(double fs, double maxMs);
    // min(stages, 8) stages from firstMs to lastMs in geometric steps (one stage: firstMs);
    // left delays ms·fs/1000, right ms·1.0731·fs/1000, each at most ring length − 8.
    // Unless snap, new delays of as many stages are reached in a straight line over the
    // length glide's samples (none set: at once).
    void Configure(std::int64_t stages, double firstMs, double lastMs, double fs, bool snap = true) noexcept;
    void SetLengthGlide(int samples) noexcept { lengthGlide_ = samples > 0 ? samples : 0; }
    void SetGain(float gain) noexcept { gain_ = gain; }
    // Depth in samples; the modulator turns at rateHz.
    void SetModulation(float depthSamples, double rateHz, double fs) noexcept;
    void Reset() noexcept;
    // The modulator as `samples` samples after Reset leave it.
    void Seek(std::int64_t samples) noexcept;
    // In place on one stereo sample.
    void Process(float& left, float& right) noexcept;

    int Stages() const noexcept { return stages_; }
    float Gain() const noexcept { return gain_; }
    float Depth() const noexcept { return depth_; }
    double LeftDelay(int i) const noexcept { return left_[i]; }
    double RightDelay(int i) const noexcept { return right_[i]; }
    std::size_t RingLength() const noexcept { return ringL_[0].Length(); }

private:
    FractionalDelayLine ringL_[kMaxStages];
    FractionalDelayLine ringR_[kMaxStages];
    double left_[kMaxStages] = {};
    double right_[kMaxStages] = {};
    double targetLeft_[kMaxStages] = {};
    double targetRight_[kMaxStages] = {};
    double stepLeft_[kMaxStages] = {};
    double stepRight_[kMaxStages] = {};
    int lengthGlide_ = 0, glideLeft_ = 0;
    int stages_ = 0;
    float gain_ = 0.6f; // the Hall row's, the machine an engine is built with
    float depth_ = 0.0f;
    float sin_ = 0.0f, cos_ = 1.0f;
    float stepSin_ = 0.0f, stepCos_ = 1.0f;
};

// Sixteen modulated lines mixed by a 16-point Walsh-Hadamard transform; each line splits
// its output at two crossovers and applies a decay gain per band, so every band loses
// 60 dB in its own time whatever the line length. A hold amount u moves every band gain
// towards 1 (and soft-limits the writes) to sustain the tail.
class VerbalTank {
public:
    static constexpr int kLines = 16;

    // Every band gain, current and target, starts at 1 (no decay) until the first decay.
    VerbalTank() noexcept;

    void Prepare(double fs);
    // Line lengths in samples, each limited to [8, MaxDelay()]; force snaps the current
    // delays and band gains. Recomputes the band gains.
    void SetDelays(const int* lengths, bool force) noexcept;
    void SetBandSplit(double lowHz, double midHz) noexcept;
    // T60 of the mid band in seconds and the low and high band multipliers.
    void SetDecay(double t60, double lowMultiplier, double highMultiplier, bool force) noexcept;
    // Depth (samples, limited to [0, 0.006·fs]) and rate (Hz) of the line modulation.
    void SetModulation(double depthSamples, double rateHz) noexcept;
    void Reset() noexcept;
    // Both line modulators as `samples` samples after Reset leave them.
    void Seek(std::int64_t samples) noexcept;
    void Process(float inLeft, float inRight, float hold, float& outLeft, float& outRight) noexcept;

    double MaxDelay() const noexcept { return maxDelay_; }
    double TargetDelay(int line) const noexcept { return targetDelay_[line]; }
    float TargetGain(int line, int band) const noexcept { return targetGain_[line][band]; }
    float CurrentGain(int line, int band) const noexcept { return gain_[line][band]; }
    double ModulationDepth() const noexcept { return depth_; }
    double ModulationRate() const noexcept { return rate_; }
    float OutputLevel() const noexcept { return outputLevel_; }
    double T60() const noexcept { return t60_; }
    double LowMultiplier() const noexcept { return lowMultiplier_; }
    double HighMultiplier() const noexcept { return highMultiplier_; }

private:
    void UpdateDecayGains(bool force) noexcept;

    double fs_ = 48000.0;
    FractionalDelayLine ring_[kLines];
    double maxDelay_ = 8.0;
    double targetDelay_[kLines] = {};
    double delay_[kLines] = {};
    float low_[kLines] = {};
    float mid_[kLines] = {};
    float gain_[kLines][3] = {};
    float targetGain_[kLines][3] = {};
    float phaseA_[kLines][2] = {};
    float phaseB_[kLines][2] = {};
    float cLow_ = 1.0f;
    float cMid_ = 1.0f;
    double delaySmoothing_ = 1.0;
    float gainSmoothing_ = 1.0f;
    double depth_ = 0.0;
    double rate_ = 0.5;
    float aSin_ = 0.0f, aCos_ = 1.0f, aStepSin_ = 0.0f, aStepCos_ = 1.0f;
    float bSin_ = 0.0f, bCos_ = 1.0f, bStepSin_ = 0.0f, bStepCos_ = 1.0f;
    double t60_ = 2.0, lowMultiplier_ = 1.0, highMultiplier_ = 0.5; // until the first decay
    float outputLevel_ = 0.0f;
};

// One-pole coefficient 1 − exp(−2π·f/max(fs, 1)) with f limited to [10, max(20, 0.45·fs)].
double VerbalOnePole(double fs, double f) noexcept;

} // namespace tonewell
