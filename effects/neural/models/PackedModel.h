#pragma once

// Packed, immutable form of a WaveNet (or a slimmable container of WaveNets) for the
// fused engine. Built once per model file off the audio thread (allocates freely) and
// then shared read-only by the model cache and by every fused instance.
//
// Matrix layouts: [in][out] keeps element (out o, in i) at i * Out + o, so one input
// row's weights for all outputs lie together; [tap][in][out] keeps (out o, in i, tap k)
// at (k * In + i) * Out + o. Tap k of a K-tap kernel reads the input delayed by
// (K - 1 - k) * dilation samples.

#include "effects/neural/models/FusedKernel.h"

#include "nam/ModelLoader.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tonewell::fusedwavenet {

// Limits of the shapes the fused engine runs.
inline constexpr int kMaxChannels = 1024;
inline constexpr int kMaxKernelSpan = 1048576;

// A primary activation: the function's kind and parameters (FusedKernel.h).
struct PackedActivation {
    std::uint8_t kind = kActivationTanh;
    float slope = 0.01f;                 // LeakyReLU, in [0, 1)
    float min_val = -1.0f, max_val = 1.0f, min_slope = 0.01f, max_slope = 0.01f;  // LeakyHardtanh
    std::vector<float> slopes;           // PReLU: row r takes slopes[r % size]

    // The kernels' view; points into slopes, so valid while this object is.
    ActivationFunction Function() const {
        return {kind, slope, min_val, max_val, min_slope, max_slope, slopes.data(), static_cast<int>(slopes.size())};
    }
};

// Where a layer applies a FiLM: x -> (scale_w c + scale_b) x + (shift_w c + shift_b) row by
// row, c the layers' condition (D rows).
enum FilmSlot {
    kFilmConvPre,        // the convolution's input, C rows
    kFilmConvPost,       // the convolution's sums, Z rows
    kFilmMixinPre,       // the condition itself, D rows
    kFilmMixinPost,      // the mix-in's output, Z rows
    kFilmActivationPre,  // convolution plus mix-in, Z rows
    kFilmActivationPost, // the activation, B rows
    kFilmLayer1x1Post,   // the layer 1x1's output, C rows
    kFilmHead1x1Post,    // the head 1x1's output, O rows
    kFilmSlots
};

struct PackedFilm {
    bool active = false;
    bool shift = false;
    // Groups of its 1x1 as the file gives them; packed out to a full D x rows block, the
    // weights across groups zero.
    std::int32_t groups = 1;
    // Weights D x rows, [condition row][row]; biases one per row; shift ones empty without shift.
    std::vector<float> scale_w, scale_b, shift_w, shift_b;
};

// B is the array's bottleneck (the width of a layer's activation), C its channels, O the
// width of its head 1x1 where that is active.
struct PackedLayer {
    std::int32_t kernel_size = 1;
    std::int32_t dilation = 1;           // as written in the file
    PackedActivation activation;
    bool gated = false;                  // activation(value) * sigmoid(gate); Z = 2B, else Z = B
    bool blended = false;                // gated, blended: g * activation(value) + (1 - g) * value
    PackedActivation gate_activation{kActivationSigmoid, 0.01f, -1.0f, 1.0f, 0.01f, 0.01f, {}};  // g = f(gate)
    std::vector<float> conv_weights;     // K x C x Z, [tap][in][out]; in groups, one such block per group
    std::vector<float> conv_bias;        // Z
    // Z weights of the one condition row; with more condition rows their D x Z block,
    // [in][out]. Where ConditionRowsInConvolution, that block follows the taps in
    // conv_weights instead (the sums read the condition rows as D more inputs) and these
    // are Z zeros.
    std::vector<float> mixin;
    std::vector<float> conv1x1;          // B x C, [in][out] per group; empty when the layer 1x1 is inactive (B = C)
    std::vector<float> conv1x1_bias;     // C, or empty
    std::vector<float> head1x1;          // B x O, [in][out] per group; empty when the head 1x1 is inactive
    std::vector<float> head1x1_bias;     // O, or empty
    std::array<PackedFilm, kFilmSlots> films;

    bool AnyFilm() const {
        for (const PackedFilm& f : films)
            if (f.active)
                return true;
        return false;
    }
};

struct PackedLayerArray {
    std::int32_t input_size = 1;
    std::int32_t condition_size = 1;     // D: rows of the condition
    std::int32_t channels = 1;
    std::int32_t bottleneck = 1;
    bool layer1x1 = true;                // false: the residual adds the activation itself
    std::int32_t head1x1_size = 0;       // O; 0 when the head 1x1 is inactive
    // Groups of the dilated convolutions, the layer 1x1s and the head 1x1s: group g of G
    // maps inputs [g In/G, (g+1) In/G) to outputs [g Out/G, (g+1) Out/G), its weights one
    // block of (In/G) x (Out/G) per tap.
    std::int32_t conv_groups = 1;
    std::int32_t layer1x1_groups = 1;
    std::int32_t head1x1_groups = 1;
    // Groups of the input mixin (condition rows to the layer's sums). Its weights are spread
    // out to the full block, zero across groups, as the FiLMs' are.
    std::int32_t mixin_groups = 1;
    std::int32_t head_size = 1;
    std::int32_t head_kernel_size = 1;
    bool head_bias = false;
    std::vector<float> rechannel;        // In x C, [in][out]
    std::vector<PackedLayer> layers;
    std::vector<float> head_weights;     // Kh x HI x H, [tap][in][out]
    std::vector<float> head_bias_values; // H, zero unless head_bias

    // Rows the layers add into the head's input: O, or B without a head 1x1.
    int HeadInputSize() const { return head1x1_size > 0 ? head1x1_size : bottleneck; }
};

// Several condition rows join an ungrouped layer's sums as more inputs; with groups or
// FiLMs the mix-in stays a 1x1 of its own, so the FiLMs can reach the condition and the
// mix-in apart from the sums.
inline bool ConditionRowsInConvolution(const PackedLayerArray& a, const PackedLayer& l) {
    return a.condition_size > 1 && a.conv_groups == 1 && !l.AnyFilm();
}

// The head after the layer arrays: convolutions of dilation 1, each after the activation of
// its input; the first reads the last array's head output times the head scale, the last
// writes the model's output.
struct PackedHeadConvolution {
    std::int32_t in = 1, out = 1, kernel_size = 1;
    std::vector<float> weights;          // K x in x out, [tap][in][out]
    std::vector<float> bias;             // out
};

struct PackedPostHead {
    PackedActivation activation;
    std::vector<PackedHeadConvolution> convolutions;  // empty: no such head
};

struct Weights {
    std::vector<PackedLayerArray> arrays;
    PackedPostHead post_head;
    float head_scale = 1.0f;
    // The model that turns the input into the layers' condition (one row in, one out), as the
    // file gives it; every instance builds its own from it. Null: the input is the condition.
    std::shared_ptr<const nlohmann::json> condition_dsp;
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
    std::uint64_t Remaining() const { return weights_.size() - index_; }
    bool Overrun() const { return overrun_; }
    // A shape that needs more weights than remain: nothing is read or allocated for it.
    void Refuse() { overrun_ = true; }

private:
    const std::vector<float>& weights_;
    std::uint64_t index_ = 0;
    bool overrun_ = false;
};

// True: this build carries the fused kernel (it picks its vector or scalar form at run
// time, so every x86-64 processor can run it).
bool HasFusedKernel();
// Name of the kernel for the engine log line: "AVX-512" where the 512-bit forms run,
// "AVX2", or "scalar" on processors without AVX2/FMA (or with scalar kernels forced).
const char* FusedKernelName();

// Null when the fused engine cannot run the model. Never throws. Allocates.
std::shared_ptr<PackedModel> BuildPackedModel(const nam::ModelData& model);

// Null for an unsupported shape or a weight count that does not match exactly. sample_rate
// is the file's: a condition model of another rate is the library's to report. May throw the
// JSON library's errors, and the library's for a broken condition model.
std::shared_ptr<Weights> PackWaveNet(const nlohmann::json& config, const std::vector<float>& weights,
                                     double sample_rate);
// Appends one submodel per container entry; false when anything is unsupported.
bool PackContainer(const nam::ModelData& model, PackedModel& packed);
// Shape test of one layer array; on success fills the shape fields and one PackedLayer
// (weights empty) per layer.
bool IsFusedLayerArraySupported(const nlohmann::json& config, int expected_input_size, int previous_head_size,
                                PackedLayerArray& out, int condition_rows = 1);
bool ReadActivation(const nlohmann::json& value, PackedActivation& out);
// A FiLM entry of a layer array the fused engine runs: absent, false, or an object with
// "active" (default true), "shift" (default true) and "groups" 1; sets active and shift.
bool ReadFilm(const nlohmann::json& config, const char* key, PackedFilm& film);
bool IsGatingOff(const nlohmann::json& value);
// Fills every weight vector of the array and its layers in the library's weight order.
void PackLayerArrayWeights(WeightReader& reader, PackedLayerArray& array);
// Shape of the head after the arrays (a mono output, a primary activation the kernels run);
// false for anything else. Fills the convolutions' sizes.
bool ReadPostHead(const nlohmann::json& head, int in_channels, PackedPostHead& out);
void PackPostHeadWeights(WeightReader& reader, PackedPostHead& head);

} // namespace tonewell::fusedwavenet
