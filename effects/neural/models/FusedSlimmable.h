#pragma once

// The sizes of a slimmable WaveNet on the fused road: each size the library slices is
// written back into the file's own layer configuration and packed as a plain WaveNet, so
// a slimmed amp runs the same kernels as a full one. Sizes the fused engine cannot run
// stay on the library's WaveNet.
//
// Threads: off the audio thread (packing allocates).

#include "nam/DSP.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace tonewell::fusedwavenet {

// The WaveNet configuration of one slimmed size: the layer arrays of config (a WaveNet
// configuration, or one holding it under "model") with the channel counts of params and
// without their "slimmable" entries. Throws std::invalid_argument when the array counts
// differ.
nlohmann::json SlicedWaveNetConfig(const nlohmann::json& config, const std::vector<nam::wavenet::LayerArrayParams>& params);

// When model is the library's slimmable WaveNet, builds its sizes (the current one at once)
// on the fused road where the engine runs them, and returns whether the current one does;
// any other model is left alone (false). Before the model is first processed.
bool UseFusedRoadForSlimmable(nam::DSP& model, const nlohmann::json& config);

} // namespace tonewell::fusedwavenet
