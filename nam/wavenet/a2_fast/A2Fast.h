#pragma once

// Fixed-shape fast path for the common "A2" WaveNet: one array of 23 plain layers with
// fixed kernel sizes and dilations, LeakyReLU(0.01), 3 or 8 channels and a 16-tap head.
// Its output equals the general WaveNet's for the same file up to float rounding.

#include "nam/DSP.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace nam::wavenet::a2_fast {

// True when config has the A2 shape; then stores the channel count (3 or 8) through
// channels when it is not null. Wrongly typed values raise the JSON library's error.
bool matches_a2_shape(const nlohmann::json& config, int* channels);

// Throws std::runtime_error "create_a2_fast_config: config does not match A2 shape".
std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double expected_sample_rate);

// The layer tables, shared with tests and benchmarks.
inline constexpr int kLayerCount = 23;
inline constexpr int kKernelSizes[kLayerCount] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6,
                                                  15, 15, 6, 6, 6, 6, 6, 6, 6};
inline constexpr int kDilations[kLayerCount] = {1, 3, 7, 17, 41, 101, 239, 1, 3, 7, 17, 41, 101, 239,
                                                1, 13, 1, 3, 7, 17, 41, 101, 239};
inline constexpr int kHeadTaps = 16;

} // namespace nam::wavenet::a2_fast
