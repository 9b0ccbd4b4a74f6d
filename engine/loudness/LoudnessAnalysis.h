#pragma once

// Offline BS.1770 measurement of a whole rendered signal: integrated loudness over
// 400 ms blocks with a 100 ms step, plus the unweighted sample peak and RMS level.
//
// Threading: not synchronised; one thread feeds and queries an object. Process only
// appends one double per completed piece (about ten per second), so it may allocate:
// it is not meant for the audio thread.

#include "engine/loudness/KWeightingFilter.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tonewell {

struct LoudnessSummary {
    std::optional<double> integrated; // LUFS
    std::optional<double> peakDb;     // dBFS
    std::optional<double> rmsDb;      // dBFS, mean square over both channels
    std::uint64_t samples = 0;        // sample frames fed
    double sampleRate = 0.0;          // Hz
};

class LoudnessAnalysis {
public:
    // sampleRate in Hz; a rate that is not finite or not above 0 becomes 48000. Allocates nothing.
    explicit LoudnessAnalysis(double sampleRate);

    // Feeds n frames. Nothing happens when left is null; a null right channel means
    // mono (the left samples stand for both channels).
    void Process(const float* left, const float* right, std::uint64_t n);

    // Summary of everything fed so far; does not consume anything. Allocates a
    // temporary prefix-sum table.
    LoudnessSummary Result() const;

    double SampleRate() const noexcept { return sampleRate; }
    std::uint64_t GateLength() const noexcept { return gateLength; }
    std::uint64_t StepLength() const noexcept { return stepLength; }
    std::uint64_t HopLength() const noexcept { return hopLength; }

private:
    double sampleRate = 48000.0;
    std::uint64_t gateLength = 1; // samples in 400 ms
    std::uint64_t stepLength = 1; // samples in 100 ms
    std::uint64_t hopLength = 1;  // gcd of the two: energies are kept per piece of this length
    KWeightingFilter left;
    KWeightingFilter right;
    std::vector<double> hopEnergies;
    double hopAccumulator = 0.0;
    std::uint64_t hopFill = 0;
    std::uint64_t totalSamples = 0;
    double rawEnergy = 0.0;
    float peak = 0.0f;
};

} // namespace tonewell
