/*
 * Holds the values that parsing a configuration produces and that building a model consumes,
 * together with the functions that fill them. The per-layer lists of a layer array are parallel:
 * index i in each describes layer i. Their lengths are checked at construction only, and the
 * fields are public and mutable, so code that edits them later must keep the lengths equal. A
 * WaveNetConfig is filled by parse_wavenet_config and then spent by create, which moves parts of
 * it into the model.
 */
#pragma once

// Parsed form of a "WaveNet" model configuration. Parsing runs off the audio thread.

#include "nam/DSP.h"
#include "nam/activations/Activations.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nam::wavenet {

enum class GatingMode : int { NONE = 0, GATED = 1, BLENDED = 2 };

struct FiLMParams {
    bool active = false;
    bool shift = false;
    int groups = 1;
};

// A config that omits layer1x1 gets these values, so the 1x1 is on by default, unlike head1x1.
struct Layer1x1Params {
    bool active = true;
    int groups = 1;
};

struct Head1x1Params {
    bool active = false;
    // The parser replaces this 0 with channels when the head1x1 key is missing.
    int out_channels = 0;
    int groups = 1;
};

// One layer array. The constructor throws std::invalid_argument when the per-layer
// lists disagree in length, kernel_sizes is empty or head_kernel_size < 1.
struct LayerArrayParams {
    LayerArrayParams(int input_size, int condition_size, int head_size, int head_kernel_size, int channels,
                     int bottleneck, std::vector<int> kernel_sizes, std::vector<int> dilations,
                     std::vector<activations::ActivationConfig> activation_configs,
                     std::vector<GatingMode> gating_modes, bool head_bias, int groups_input, int groups_input_mixin,
                     Layer1x1Params layer1x1, Head1x1Params head1x1,
                     std::vector<activations::ActivationConfig> secondary_activation_configs,
                     FiLMParams conv_pre_film, FiLMParams conv_post_film, FiLMParams input_mixin_pre_film,
                     FiLMParams input_mixin_post_film, FiLMParams activation_pre_film,
                     FiLMParams activation_post_film, FiLMParams layer1x1_post_film, FiLMParams head1x1_post_film);

    int input_size;
    int condition_size;
    int head_size;
    int head_kernel_size;
    int channels;
    int bottleneck;
    std::vector<int> kernel_sizes;
    std::vector<int> dilations;
    std::vector<activations::ActivationConfig> activation_configs;
    std::vector<GatingMode> gating_modes;
    bool head_bias;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1;
    Head1x1Params head1x1;
    // Entries of ungated layers are Tanh placeholders when the parser built the list; they only
    // keep it aligned.
    std::vector<activations::ActivationConfig> secondary_activation_configs;
    FiLMParams conv_pre_film, conv_post_film, input_mixin_pre_film, input_mixin_post_film, activation_pre_film,
        activation_post_film, layer1x1_post_film, head1x1_post_film;

    // Rows of the head signal the layers add up: head1x1.out_channels when active, else bottleneck.
    int head_input_channels() const { return head1x1.active ? head1x1.out_channels : bottleneck; }
};

struct HeadParams {
    // The parser sets this from the last layer array's head_size; the head's own key is only
    // compared with it.
    int in_channels = 0;
    int channels = 0;
    int out_channels = 0;
    std::vector<int> kernel_sizes;
    activations::ActivationConfig activation;
};

struct WaveNetConfig : public ModelConfig {
    int in_channels = 1;
    std::vector<LayerArrayParams> layer_arrays;
    float head_scale = 1.0f;
    bool with_head = false;
    // The parser sets this exactly when with_head is true. output_channel_count tests both, so a
    // config filled by hand needs both.
    std::optional<HeadParams> head;
    // Null when the config names no condition model, and null again after create.
    std::unique_ptr<DSP> condition_dsp;
    nlohmann::json raw_config;

    std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

// The parser registered under "WaveNet".
std::unique_ptr<ModelConfig> create_wavenet_config(const nlohmann::json& config, double sample_rate);
bool has_slimmable_layers(const nlohmann::json& config);
void parse_wavenet_config(WaveNetConfig& out, const nlohmann::json& config, double sample_rate);
GatingMode parse_gating_mode(const std::string& text);
FiLMParams parse_film_params(const nlohmann::json& layer, const std::string& key);
int output_channel_count(const std::vector<LayerArrayParams>& layer_arrays, bool with_head,
                         const std::optional<HeadParams>& head);

} // namespace nam::wavenet
