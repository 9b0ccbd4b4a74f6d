/*
 * Turns a WaveNet JSON configuration into a ModelConfig and picks the implementation that will run
 * it. create_wavenet_config is the entry point: slimmable configs and those of the A2 shape go to
 * their own factories, and the rest are parsed here. parse_wavenet_config reads the model-level
 * keys and calls parse_layer_array for each entry of layers, which brings the settings to one
 * value per dilation and hands them to the LayerArrayParams constructor for a last length check.
 * WaveNetConfig::create then joins the parsed values with the weights.
 */
#include "nam/wavenet/WaveNetConfig.h"

#include "nam/ModelLoader.h"
#include "nam/ModelRegistry.h"
#include "nam/slimmable_wavenet/SlimmableWavenet.h"
#include "nam/wavenet/A2Fast.h"
#include "nam/wavenet/WaveNet.h"

#include <sstream>
#include <stdexcept>

namespace nam::wavenet {

namespace {

using activations::ActivationConfig;
using activations::ActivationType;
using nlohmann::json;

// The caller's text supplies both opening brackets; only the last closing one is added here. Sizes
// 2 and 3 give, for example, ": activation array size (2) must match dilations size (3)".
std::string dims(const char* a, size_t x, const char* b, size_t y) {
    return std::string(a) + std::to_string(x) + b + std::to_string(y) + ")";
}

[[noreturn]] void layer_error(size_t index, const std::string& text) {
    throw std::runtime_error("Layer array " + std::to_string(index) + text);
}

// Stream formatting drops trailing zeros, so 48000.0 prints as 48000, where std::to_string would
// give 48000.000000.
std::string config_format_rate(double rate) {
    std::ostringstream s;
    s << rate;
    return s.str();
}

// Reads the scalar keys first, then the per-layer lists. A key read with at() is required and
// makes nlohmann::json throw when missing, while value() supplies a default. Keys not read here,
// slimmable among them, are ignored.
LayerArrayParams parse_layer_array(const json& layer, size_t N) {
    const int groups_input = layer.value("groups_input", 1);
    const int groups_input_mixin = layer.value("groups_input_mixin", 1);
    const int channels = layer.at("channels").get<int>();
    const int bottleneck = layer.value("bottleneck", channels);
    Layer1x1Params layer1x1;
    // Leaving the object out keeps the struct defaults, an active 1x1 with one group; giving it
    // makes both keys mandatory.
    if (layer.contains("layer1x1")) {
        const json& l = layer.at("layer1x1");
        layer1x1.active = l.at("active").get<bool>();
        layer1x1.groups = l.at("groups").get<int>();
    }
    const int input_size = layer.at("input_size").get<int>();
    const int condition_size = layer.at("condition_size").get<int>();

    int head_size = 0, head_kernel_size = 1;
    bool head_bias = false;
    const auto head_it = layer.find("head");
    // A null head counts as absent and falls through to the legacy keys, which leave the kernel
    // size at 1.
    if (head_it != layer.end() && !head_it->is_null()) {
        if (!head_it->is_object())
            layer_error(N, ": 'head' must be a JSON object");
        head_size = head_it->at("out_channels").get<int>();
        head_kernel_size = head_it->at("kernel_size").get<int>();
        head_bias = head_it->at("bias").get<bool>();
        if (head_kernel_size < 1)
            layer_error(N, ": head.kernel_size must be >= 1");
    } else {
        if (!layer.contains("head_size"))
            layer_error(N, ": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' "
                           "and 'head_bias'");
        head_size = layer.at("head_size").get<int>();
        head_bias = layer.at("head_bias").get<bool>();
    }

    const std::vector<int> dilations = layer.at("dilations").get<std::vector<int>>();
    // D is the number of layers, and the lists below must end up with D entries. With empty
    // dilations a scalar kernel_size yields an empty list, which the constructor rejects.
    const size_t D = dilations.size();

    std::vector<int> kernel_sizes;
    const bool has_k = layer.contains("kernel_size"), has_ks = layer.contains("kernel_sizes");
    if (has_k && has_ks)
        layer_error(N, ": only one of kernel_size (int) or kernel_sizes (array) may be provided");
    if (!has_k && !has_ks)
        layer_error(N, ": either kernel_size (int) or kernel_sizes (array) must be provided");
    if (has_k) {
        // One scalar serves all layers: kernel_size 3 with dilations {1, 2, 4} becomes {3, 3, 3}.
        kernel_sizes.assign(D, layer.at("kernel_size").get<int>());
    } else {
        const json& ks = layer.at("kernel_sizes");
        if (!ks.is_array())
            layer_error(N, ": kernel_sizes must be an array");
        if (ks.size() != D)
            layer_error(N, dims(": kernel_sizes array size (", ks.size(), ") must match dilations size (", D));
        kernel_sizes = ks.get<std::vector<int>>();
    }

    std::vector<ActivationConfig> activation_configs;
    const json& act = layer.at("activation");
    if (act.is_array()) {
        if (act.size() != D)
            layer_error(N, dims(": activation array size (", act.size(), ") must match dilations size (", D));
        for (const auto& a : act)
            activation_configs.push_back(activations::parse_activation_config(a));
    } else {
        activation_configs.assign(D, activations::parse_activation_config(act));
    }

    const ActivationConfig sigmoid(ActivationType::Sigmoid);
    // Placeholder for layers without gating, which keeps the secondary list aligned with the
    // dilations and of the length the constructor demands.
    const ActivationConfig unused_tanh(ActivationType::Tanh);
    std::vector<GatingMode> gating_modes;
    std::vector<ActivationConfig> secondary;
    const auto sec_it = layer.find("secondary_activation");
    const bool has_sec = sec_it != layer.end();
    if (layer.contains("gating_mode")) {
        const json& gm = layer.at("gating_mode");
        if (gm.is_array()) {
            // The length of the gating array is compared with D only after the loop, so each index
            // into secondary_activation needs its own bound check.
            for (size_t k = 0; k < gm.size(); ++k) {
                const GatingMode mode = parse_gating_mode(gm[k].get<std::string>());
                gating_modes.push_back(mode);
                // An ungated layer does not read its secondary_activation entry, so that entry may
                // be null.
                if (mode == GatingMode::NONE) {
                    secondary.push_back(unused_tanh);
                } else if (has_sec && sec_it->is_array()) {
                    if (sec_it->size() < k + 1)
                        layer_error(N, ": secondary_activation array size must be at least " + std::to_string(k + 1));
                    secondary.push_back(activations::parse_activation_config((*sec_it)[k]));
                } else if (has_sec) {
                    secondary.push_back(activations::parse_activation_config(*sec_it));
                } else {
                    secondary.push_back(sigmoid);
                }
            }
            if (gating_modes.size() != D)
                layer_error(N, dims(": gating_mode array size (", gating_modes.size(), ") must match dilations size (", D));
            // Catches lengths the loop lets through: with modes gated, none, none and a one-entry
            // array, only index 0 is looked up, yet the array is refused here because D is 3.
            if (has_sec && sec_it->is_array() && sec_it->size() != D)
                layer_error(N, dims(": secondary_activation array size (", sec_it->size(),
                                    ") must match dilations size (", D));
        } else {
            const GatingMode mode = parse_gating_mode(gm.get<std::string>());
            gating_modes.assign(D, mode);
            if (mode == GatingMode::NONE)
                secondary.assign(D, unused_tanh);
            else
                secondary.assign(D, has_sec ? activations::parse_activation_config(*sec_it) : sigmoid);
        }
    } else if (layer.contains("gated")) {
        // This form knows only gating with Sigmoid or no gating; secondary_activation is not
        // consulted.
        const bool gated = layer.at("gated").get<bool>();
        gating_modes.assign(D, gated ? GatingMode::GATED : GatingMode::NONE);
        secondary.assign(D, gated ? sigmoid : unused_tanh);
    } else {
        gating_modes.assign(D, GatingMode::NONE);
        secondary.assign(D, unused_tanh);
    }

    // Inactive by default, with out_channels equal to channels. While it is inactive,
    // head_input_channels ignores that number and uses the bottleneck.
    Head1x1Params head1x1{false, channels, 1};
    if (layer.contains("head1x1")) {
        const json& h = layer.at("head1x1");
        head1x1.active = h.at("active").get<bool>();
        head1x1.out_channels = h.at("out_channels").get<int>();
        head1x1.groups = h.at("groups").get<int>();
    }
    const FiLMParams conv_pre = parse_film_params(layer, "conv_pre_film");
    const FiLMParams conv_post = parse_film_params(layer, "conv_post_film");
    const FiLMParams mixin_pre = parse_film_params(layer, "input_mixin_pre_film");
    const FiLMParams mixin_post = parse_film_params(layer, "input_mixin_post_film");
    const FiLMParams act_pre = parse_film_params(layer, "activation_pre_film");
    const FiLMParams act_post = parse_film_params(layer, "activation_post_film");
    const FiLMParams l1_post = parse_film_params(layer, "layer1x1_post_film");
    const FiLMParams h1_post = parse_film_params(layer, "head1x1_post_film");
    if (l1_post.active && !layer1x1.active)
        layer_error(N, ": layer1x1_post_film cannot be active when layer1x1.active is false");

    // The arguments are positional and many neighbours share a type, so a swapped pair would still
    // compile.
    return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                            std::move(kernel_sizes), dilations, std::move(activation_configs), std::move(gating_modes),
                            head_bias, groups_input, groups_input_mixin, layer1x1, head1x1, std::move(secondary),
                            conv_pre, conv_post, mixin_pre, mixin_post, act_pre, act_post, l1_post, h1_post);
}

} // namespace

LayerArrayParams::LayerArrayParams(int input_size_, int condition_size_, int head_size_, int head_kernel_size_,
                                   int channels_, int bottleneck_, std::vector<int> kernel_sizes_,
                                   std::vector<int> dilations_, std::vector<activations::ActivationConfig> activations_,
                                   std::vector<GatingMode> gating_modes_, bool head_bias_, int groups_input_,
                                   int groups_input_mixin_, Layer1x1Params layer1x1_, Head1x1Params head1x1_,
                                   std::vector<activations::ActivationConfig> secondary_,
                                   FiLMParams conv_pre_film_, FiLMParams conv_post_film_,
                                   FiLMParams input_mixin_pre_film_, FiLMParams input_mixin_post_film_,
                                   FiLMParams activation_pre_film_, FiLMParams activation_post_film_,
                                   FiLMParams layer1x1_post_film_, FiLMParams head1x1_post_film_)
    : input_size(input_size_), condition_size(condition_size_), head_size(head_size_),
      head_kernel_size(head_kernel_size_), channels(channels_), bottleneck(bottleneck_),
      kernel_sizes(std::move(kernel_sizes_)), dilations(std::move(dilations_)),
      activation_configs(std::move(activations_)), gating_modes(std::move(gating_modes_)), head_bias(head_bias_),
      groups_input(groups_input_), groups_input_mixin(groups_input_mixin_), layer1x1(layer1x1_), head1x1(head1x1_),
      secondary_activation_configs(std::move(secondary_)), conv_pre_film(conv_pre_film_),
      conv_post_film(conv_post_film_), input_mixin_pre_film(input_mixin_pre_film_),
      input_mixin_post_film(input_mixin_post_film_), activation_pre_film(activation_pre_film_),
      activation_post_film(activation_post_film_), layer1x1_post_film(layer1x1_post_film_),
      head1x1_post_film(head1x1_post_film_) {
    // Taken from the member, because the parameter dilations_ has been moved from and would
    // normally report size 0.
    const size_t D = dilations.size();
    auto mismatch = [D](const char* what, size_t n) {
        throw std::invalid_argument("LayerArrayParams: dilations size (" + std::to_string(D) + ") must match " + what +
                                    " size (" + std::to_string(n) + ")");
    };
    if (head_kernel_size < 1)
        throw std::invalid_argument("LayerArrayParams: head_kernel_size must be >= 1");
    // Tested before the lengths, so an array with no layers is refused even though its lists all
    // agree at size 0.
    if (kernel_sizes.empty())
        throw std::invalid_argument("LayerArrayParams: kernel_sizes must not be empty");
    if (kernel_sizes.size() != D)
        mismatch("kernel_sizes", kernel_sizes.size());
    if (activation_configs.size() != D)
        mismatch("activation_configs", activation_configs.size());
    if (gating_modes.size() != D)
        mismatch("gating_modes", gating_modes.size());
    if (secondary_activation_configs.size() != D)
        mismatch("secondary_activation_configs", secondary_activation_configs.size());
}

GatingMode parse_gating_mode(const std::string& text) {
    if (text == "none")
        return GatingMode::NONE;
    if (text == "gated")
        return GatingMode::GATED;
    if (text == "blended")
        return GatingMode::BLENDED;
    throw std::runtime_error("Invalid gating_mode: " + text);
}

// A missing key or false yields an inactive record with one group. An object fills its gaps with
// active true, shift true and groups 1, so {"groups": 2} switches the modulation on, with shift.
FiLMParams parse_film_params(const json& layer, const std::string& key) {
    const auto it = layer.find(key);
    if (it == layer.end() || (it->is_boolean() && !it->get<bool>()))
        return FiLMParams{false, false, 1};
    FiLMParams p;
    p.active = it->value("active", true);
    p.shift = it->value("shift", true);
    p.groups = it->value("groups", 1);
    return p;
}

// The scan stops at the first slice_channels_uniform layer, so later entries are not examined. A
// layers value that is not an array gives false and is left to the parsing that follows.
bool has_slimmable_layers(const json& config) {
    const auto layers = config.find("layers");
    if (layers == config.end() || !layers->is_array())
        return false;
    for (const auto& layer : *layers) {
        if (!layer.is_object())
            continue;
        const auto s = layer.find("slimmable");
        if (s == layer.end() || !s->is_object())
            continue;
        const std::string method = s->value("method", std::string());
        if (method == "slice_channels_uniform")
            return true;
        // An absent or empty method lets the scan move on. A named but unsupported one must stop
        // loading, since parse_layer_array would silently ignore the key.
        if (!method.empty())
            throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" + method + "'");
    }
    return false;
}

// Fills out step by step and may throw midway, so its contents are partial after an exception and
// should be dropped. The head comes after the layers because it takes its input width from the
// last of them.
void parse_wavenet_config(WaveNetConfig& out, const json& config, double sample_rate) {
    out.raw_config = config;
    const auto cond = config.find("condition_dsp");
    if (cond != config.end() && !cond->is_null()) {
        out.condition_dsp = create_dsp_from_json(*cond);
        const double rate = out.condition_dsp->get_expected_sample_rate();
        // The comparison is exact, with no tolerance: 44100 against 48000 throws.
        if (rate != sample_rate)
            throw std::runtime_error("Condition DSP expected sample rate (" + config_format_rate(rate) +
                                     ") doesn't match WaveNet expected sample rate (" + config_format_rate(sample_rate) +
                                     "!\n");
    }
    const json& layers = config.at("layers");
    // null and {} are taken as an empty list, so they reach the specific error below instead of a
    // conversion error.
    if (!(layers.is_null() || (layers.is_object() && layers.empty()))) {
        const auto list = layers.get<std::vector<json>>();
        for (size_t N = 0; N < list.size(); ++N)
            out.layer_arrays.push_back(parse_layer_array(list[N], N));
    }
    const auto head = config.find("head");
    out.with_head = head != config.end() && !head->is_null();
    out.head_scale = config.at("head_scale").get<float>();
    out.in_channels = config.value("in_channels", 1);
    // Must come before back() below, which is undefined on an empty vector.
    if (out.layer_arrays.empty())
        throw std::runtime_error("WaveNet config requires at least one layer array");
    if (out.with_head) {
        const json& h = *head;
        const int last_head_size = out.layer_arrays.back().head_size;
        const auto in_it = h.find("in_channels");
        // Only a cross-check, since the width comes from the last layer array either way. A value
        // of 16 against a head_size of 8 throws.
        if (in_it != h.end() && !in_it->is_null()) {
            const int value = in_it->get<int>();
            if (value != last_head_size)
                throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(value) +
                                         ") must equal last layer's head_size (" + std::to_string(last_head_size) +
                                         ")");
        }
        HeadParams p;
        p.in_channels = last_head_size;
        p.channels = h.at("channels").get<int>();
        p.out_channels = h.at("out_channels").get<int>();
        p.kernel_sizes = h.at("kernel_sizes").get<std::vector<int>>();
        p.activation = activations::parse_activation_config(h.at("activation"));
        if (p.kernel_sizes.empty())
            throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
        out.head = std::move(p);
    }
}

// Delivers a complete model once only: condition_dsp and raw_config are moved out, so a second
// call would pass on a null condition model. layer_arrays and head stay intact.
std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double sample_rate) {
    return std::make_unique<WaveNet>(in_channels, layer_arrays, head_scale, with_head, head, std::move(weights),
                                     std::move(condition_dsp), sample_rate, std::move(raw_config));
}

// A post-stack head sets the output width when it is both enabled and described; otherwise the
// last array does. Arrays with head_size 8 and then 1, without a head, give 1 channel.
int output_channel_count(const std::vector<LayerArrayParams>& layer_arrays, bool with_head,
                         const std::optional<HeadParams>& head) {
    if (layer_arrays.empty())
        throw std::runtime_error("WaveNet requires at least one layer array");
    if (with_head && head)
        return head->out_channels;
    return layer_arrays.back().head_size;
}

// The order of the tests sets the precedence. Slimmable configs must leave first because the
// general parser does not look at that key. A config that fails the A2 test still runs through the
// general path.
std::unique_ptr<ModelConfig> create_wavenet_config(const json& config, double sample_rate) {
    if (has_slimmable_layers(config))
        return slimmable_wavenet::create_slimmable_wavenet_config(config, sample_rate);
    if (a2_fast::matches_a2_shape(config, nullptr))
        return a2_fast::create_a2_fast_config(config, sample_rate);
    auto c = std::make_unique<WaveNetConfig>();
    parse_wavenet_config(*c, config, sample_rate);
    return c;
}

namespace {
// A static object, normally constructed before main. In a static library the linker keeps it only
// if something else pulls in the same object file.
ConfigParserRegistrar kRegisterWaveNet("WaveNet", create_wavenet_config);
}

} // namespace nam::wavenet
