#pragma once

// The common "A2" WaveNet shape (one layer array of 23 plain layers with fixed kernel
// sizes and dilations, LeakyReLU(0.01), 3 or 8 channels, a 16-tap head with one output)
// runs on a model whose every dimension is fixed at compile time, on the same matrix
// kernels as the general WaveNet. The WaveNet parser picks it whenever the shape test
// accepts a configuration; the file's weight list is the one the general WaveNet reads.
//
// Parsing and building run off the audio thread; the model's process never allocates
// once it has been sized (reset or set_max_buffer_size).

#include "nam/DSP.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace nam::wavenet::a2_fast {

// True when `config` (a model file's "config" value) has the A2 shape; then the channel
// count (3 or 8) is stored through `channels` when it is not null. A present key of the
// wrong kind raises the JSON library's type error. No side effects.
bool matches_a2_shape(const nlohmann::json& config, int* channels);

// The configuration that builds the fixed-shape model. Throws std::runtime_error
// "create_a2_fast_config: config does not match A2 shape" when the shape test fails.
std::unique_ptr<ModelConfig> create_a2_fast_config(const nlohmann::json& config, double sample_rate);

} // namespace nam::wavenet::a2_fast
