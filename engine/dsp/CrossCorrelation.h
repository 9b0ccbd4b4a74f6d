#pragma once

// FFT cross-correlation and the energy/correlation analysis of an impulse-response
// pair that the cabinet's blend compensation reads. Off the audio thread: both
// allocate (each call plans its own FFT).

#include <cstdint>
#include <utility>
#include <vector>

namespace tonewell {

// Energies and cross-correlation of IR A and IR B. Entry maxLag + k is the weighted
// correlation with IR B delayed by k samples, k in [-maxLag, maxLag]. An empty
// record (zeros, empty list) means one of the two responses is missing.
struct BlendCorrelation {
    double energyA = 0.0;
    double energyB = 0.0;
    std::int32_t maxLag = 0;
    std::vector<double> correlation;
};

// Adds weight * sum_n a[n + k] * b[n] to out[maxLag + k] for k in [-maxLag, maxLag]
// (sums over the n where both samples exist). out must hold 2 * maxLag + 1 values;
// a negative maxLag or a shorter out throws std::invalid_argument.
void FftCrossCorrelate(const std::vector<float>& a, const std::vector<float>& b, std::int32_t maxLag, double weight,
                       std::vector<double>& out);

// Analysis of two processed impulses, each (left, right) with right empty for a
// mono slot. Lags cover +-(10 ms + 1 sample) at sampleRate (Hz; not above 0 or not
// finite means 48000).
BlendCorrelation ComputeBlendCorrelation(const std::pair<std::vector<float>, std::vector<float>>& impulseA,
                                         const std::pair<std::vector<float>, std::vector<float>>& impulseB,
                                         double sampleRate);

} // namespace tonewell
