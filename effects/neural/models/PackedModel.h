#pragma once

// Packed, immutable form of a WaveNet (or a slimmable container of WaveNets) for the
// fused engine. Built once per model file off the audio thread (allocates freely) and
// then shared read-only by the model cache and by every fused instance.
//
// Matrix layouts: [in][out] keeps element (out o, in i) at i * Out + o, so one input
// row's weights for all outputs lie together; [tap][in][out] keeps (out o, in i, tap k)
// at (k * In + i) * Out + o. Tap k of a K-tap kernel reads the input delayed by
// (K - 1 - k) * dilation samples.

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tonewell::fusedwavenet {

// Limits of the shapes the fused engine runs.
inline constexpr int kMaxChannels = 1024;
inline constexpr int kMaxKernelSpan = 1048576;

struct PackedLayer {
    std::int32_t kernel_size = 1;
    std::int32_t dilation = 1;           // as written in the file
    std::uint8_t activation = 0;         // 0 = Tanh, 1 = LeakyReLU
    float negative_slope = 0.01f;        // LeakyReLU only, in [0, 1)
    std::vector<float> conv_weights;     // K x C x C, [tap][in][out]
    std::vector<float> conv_bias;        // C
    std::vector<float> mixin;            // C
    std::vector<float> conv1x1;          // C x C, [in][out]
    std::vector<float> conv1x1_bias;     // C
};

struct PackedLayerArray {
    std::int32_t input_size = 1;
    std::int32_t channels = 1;
    std::int32_t head_size = 1;
    std::int32_t head_kernel_size = 1;
    bool head_bias = false;
    std::vector<float> rechannel;        // In x C, [in][out]
    std::vector<PackedLayer> layers;
    std::vector<float> head_weights;     // Kh x C x H, [tap][in][out]
    std::vector<float> head_bias_values; // H, zero unless head_bias
};

struct Weights {
    std::vector<PackedLayerArray> arrays;
    float head_scale = 1.0f;
    std::uint64_t byte_size = 0;         // record + 4 bytes per stored float
};

struct PackedSubmodel {
    double max_value = 1.0;
    double sample_rate = -1.0;
    std::shared_ptr<Weights> weights;
    std::optional<double> loudness;
    std::optional<double> input_level_dbu;
    std::optional<double> output_level_dbu;
};

struct PackedModel {
    bool is_container = false;
    double sample_rate = -1.0;
    std::optional<double> loudness;
    std::optional<double> input_level_dbu;
    std::optional<double> output_level_dbu;
    std::vector<PackedSubmodel> submodels;
    std::uint64_t byte_size = 0;         // record + every submodel's Weights::byte_size
};

// Cursor over the flat weight list; past the end it yields 0 and flags the overrun.
class WeightReader {
public:
    explicit WeightReader(const std::vector<float>& weights) : weights_(weights) {}
    float Next() {
        if (index_ >= weights_.size()) {
            overrun_ = true;
            return 0.0f;
        }
        return weights_[index_++];
    }
    std::uint64_t Index() const { return index_; }
    bool Overrun() const { return overrun_; }

private:
    const std::vector<float>& weights_;
    std::uint64_t index_ = 0;
    bool overrun_ = false;
};

// True: this build carries the fused kernel (it picks its vector or scalar form at run
// time, so every x86-64 processor can run it).
bool HasFusedKernel();
// Name of the kernel for the engine log line: "AVX2", or "scalar" on processors
// without AVX2/FMA (or with scalar kernels forced).
const char* FusedKernelName();

// Null when the fused engine cannot run the model. Never throws. Allocates.
std::shared_ptr<PackedModel> BuildPackedModel(const nam::ModelData& model);

// Null for an unsupported shape or a weight count that does not match exactly.
// May throw the JSON library's errors.
std::shared_ptr<Weights> PackWaveNet(const nlohmann::json& config, const std::vector<float>& weights);
// Appends one submodel per container entry; false when anything is unsupported.
bool PackContainer(const nam::ModelData& model, PackedModel& packed);
// Shape test of one layer array; on success fills the shape fields and one PackedLayer
// (weights empty) per layer.
bool IsFusedLayerArraySupported(const nlohmann::json& config, int expected_input_size, int previous_head_size,
                                PackedLayerArray& out);
bool ReadActivation(const nlohmann::json& value, std::uint8_t& kind, float& slope);
bool IsFiLMInactive(const nlohmann::json& config, const char* key);
bool IsGatingOff(const nlohmann::json& value);
// Fills every weight vector of the array and its layers in the library's weight order.
void PackLayerArrayWeights(WeightReader& reader, PackedLayerArray& array);

} // namespace tonewell::fusedwavenet
