#pragma once

// Small pure helpers of the mixer: constant-power pan, block peaks and the cost
// estimate of a preset graph. Any thread; no allocation.

#include <string>
#include <utility>
#include <vector>

namespace tonewell {

// θ = (pan + 1)·π/4 in double; left = cos θ, right = sin θ, each stored as float.
std::pair<float, float> PanGains(double pan) noexcept;

// Largest |sample| over both channels (null channels skipped); 0 for none.
float PeakAbsolute(const float* left, const float* right, int count) noexcept;

// out[i] = fma(source[i], gain, out[i]) for i < count: a preset's output into the mix. Where
// the processor has FMA the steps are instructions instead of library calls (the same bits).
// Audio thread.
void AddScaled(float* out, const float* source, float gain, int count) noexcept;

// Processing cost of a graph from its node types: the sum of their scores (each its type's
// descriptor work weight, see TypeScore), at least 1.
// Message thread.
int ComputeInstanceWeight(const std::vector<std::string>& nodeTypes);

} // namespace tonewell
