#pragma once

// One channel of the noise reduction: the adaptive hum canceller (a bank of up to 96
// mains harmonics learned by normalised LMS, with two six-harmonic probes at 50 and
// 60 Hz for the automatic mains choice), running statistics with minimum-statistics
// noise-floor trackers, and a three-band expander that turns the mid and high bands
// down towards a floor gain as they fall near their noise floor.
//
// The effect owns the settings every core reads (NoiseReductionSettings) and calls,
// per block: BeginBlock, ProcessSample for every sample, EndBlock. Plain value with no
// heap memory: copying a core copies everything it has learned.
//
// Threads: the audio thread of the owning effect; nothing allocates.

#include <cstddef>
#include <cstdint>

#include "effects/amp/dynamics/HarmonicBank.h"
#include "engine/dsp/BiquadCoefficients.h"

namespace tonewell {

// Everything the cores share, computed by the effect from its parameters and rate.
struct NoiseReductionSettings {
    double sampleRate = 48000.0;
    int pickupRow = 0;   // 0 single coil, 1 humbucker, 2 active, 3 bass
    int mainsSetting = 0; // 0 auto, 1 50 Hz, 2 60 Hz
    BiquadCoefficients crossover[4]; // 0, 1: low crossover low-pass; 2, 3: high crossover
    float fastVarianceCoefficient = 1.0f;
    float slowVarianceCoefficient = 1.0f;
    float gainAttackCoefficient = 1.0f;
    float gainReleaseCoefficient = 1.0f;
    float floorGain = 1.0f;
    float inverseRatio = 0.1f;
    float exponent = 0.0f;
    double ratioDoubled = 20.0;
    bool active = false;     // the hum canceller runs
    bool autoMains = false;
    bool listen = false;     // output the removed noise
    float humTarget = 1.0f;
    float lmsStep = 0.0f;
    float probeLmsStep = 0.0f;
    float varianceCoefficient = 0.0f;
    float meanCoefficient = 0.0f;
    float humAmountCoefficient = 0.0f;
    int trackingPeriod = 4800;
    int autoMainsPeriod = 24000;
    int warmUpLength = 12000;
};

// Highest hum harmonic (Hz) and the two crossovers (Hz) of a pickup row.
struct NoiseReductionPickupRow {
    double highestHarmonicHz;
    double lowCrossoverHz;
    double highCrossoverHz;
};
const NoiseReductionPickupRow& NoiseReductionPickup(int row) noexcept;

// Minimum statistics: the minima of the last ten completed windows and of the running
// one. Floor = the smallest, limited to [1e-14, ceiling]; with no history the ceiling.
struct NoiseFloorTracker {
    double minima[10] = {1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30, 1e30};
    double current = 1e30;
    double ceiling = 1e-4;
    int windowLength = 24000;
    int samplesInWindow = 0;
    std::uint64_t ringIndex = 0;

    void Clear() noexcept;
    void Feed(double blockMinimum, int samples) noexcept;
    double Floor() const noexcept;
    bool HasValue() const noexcept;
};

struct BandExpander {
    BiquadState sections[4];
    float midFast = 0.0f;
    float highFast = 0.0f;
    float midSlow = 0.0f;
    float highSlow = 0.0f;
    float midGain = 1.0f;
    float highGain = 1.0f;
    NoiseFloorTracker midTracker;
    NoiseFloorTracker highTracker;
    float midScale = 0.0f;
    float highScale = 0.0f;
    float midBlockMinimum = 1e30f;
    float highBlockMinimum = 1e30f;
    bool valid = false;

    void Clear() noexcept;
    float ProcessSample(float o, const NoiseReductionSettings& s) noexcept;
    static float GainLaw(float u, const NoiseReductionSettings& s) noexcept;
};

class NoiseReductionCore {
public:
    static constexpr std::size_t kMainHarmonics = 96;
    static constexpr std::size_t kProbeHarmonics = 6;

    // Tracker ceilings and windows for the rate, expander cleared.
    void Prepare(const NoiseReductionSettings& s) noexcept;
    // Everything learned forgotten: banks, statistics, trackers, accumulators, mains
    // mode from the setting (auto starts at 50 Hz), banks retuned, warm-up restarted.
    void ResetAll(const NoiseReductionSettings& s) noexcept;
    // Phasors and weights of the main bank to their start (its tuning stays).
    void ResetFilters() noexcept { main_.Reset(); }
    void ResetProbes() noexcept;
    void ClearDetection() noexcept;
    // The main bank for the pickup row, the core's mode and its tracked fundamental.
    void RetuneMain(const NoiseReductionSettings& s) noexcept;
    // A fixed mains setting forces the mode (main bank reset and retuned on a change).
    void ApplyMainsSetting(const NoiseReductionSettings& s) noexcept;

    void BeginBlock(const NoiseReductionSettings& s) noexcept;
    float ProcessSample(float x, const NoiseReductionSettings& s) noexcept;
    void EndBlock(int samples, const NoiseReductionSettings& s) noexcept;

    float smoothedHumAmount = 0.0f;

    int MainsMode() const noexcept { return mainsMode_; }
    double Fundamental() const noexcept { return fundamental_; }
    double ResidualFloor() const noexcept { return residualTracker_.Floor(); }
    double InputFloor() const noexcept { return inputTracker_.Floor(); }
    const HarmonicBank<kMainHarmonics>& MainBank() const noexcept { return main_; }
    const HarmonicBank<kProbeHarmonics>& Probe50() const noexcept { return probe50_; }
    const HarmonicBank<kProbeHarmonics>& Probe60() const noexcept { return probe60_; }
    const BandExpander& Expander() const noexcept { return expander_; }

private:
    double NominalHz() const noexcept { return mainsMode_ == 2 ? 60.0 : 50.0; }
    void SwitchMode(int mode, const NoiseReductionSettings& s) noexcept;
    void TrackFundamental(int samples, const NoiseReductionSettings& s) noexcept;
    void DecideMains(int samples, const NoiseReductionSettings& s) noexcept;
    bool Healthy() const noexcept;

    HarmonicBank<kMainHarmonics> main_;
    HarmonicBank<kProbeHarmonics> probe50_;
    HarmonicBank<kProbeHarmonics> probe60_;
    int mainsMode_ = 1;
    double fundamental_ = 50.0;
    float residualMean_ = 0.0f;
    float residualVariance_ = 0.0f;
    float inputMean_ = 0.0f;
    float inputVariance_ = 0.0f;
    NoiseFloorTracker inputTracker_;
    float inputScale_ = 0.0f;
    NoiseFloorTracker residualTracker_;
    float residualScale_ = 0.0f;
    BandExpander expander_;
    int warmUp_ = 0;
    float residualBlockMinimum_ = 1e30f;
    float inputBlockMinimum_ = 1e30f;
    double adaptationWeight_ = 0.0;
    double trackingWeight_ = 0.0;
    int trackingSamples_ = 0;
    double energy50_ = 0.0;
    double energy60_ = 0.0;
    double detectionWeight_ = 0.0;
    int detectionSamples_ = 0;
};

} // namespace tonewell
