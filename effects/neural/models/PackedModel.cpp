#include "effects/neural/models/PackedModel.h"

#include "platform/CpuFeatures.h"

#include <cmath>
#include <exception>
#include <string>

namespace tonewell::fusedwavenet {

namespace {

using nlohmann::json;

bool Present(const json& object, const char* key) { return object.contains(key); }

bool NonNull(const json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// Optional level: absent or null leaves it unset; any non-number (booleans too) throws.
std::optional<double> ReadLevel(const json& metadata, const char* key) {
    if (!metadata.is_object())
        return std::nullopt;
    const auto it = metadata.find(key);
    if (it == metadata.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number())
        throw std::runtime_error(std::string("metadata value is not a number: ") + key);
    return it->get<double>();
}

void ReadLevels(const json& metadata, std::optional<double>& loudness, std::optional<double>& input,
                std::optional<double>& output) {
    loudness = ReadLevel(metadata, "loudness");
    input = ReadLevel(metadata, "input_level_dbu");
    output = ReadLevel(metadata, "output_level_dbu");
}

std::uint64_t FloatCount(const PackedLayerArray& a) {
    std::uint64_t n = a.rechannel.size() + a.head_weights.size() + a.head_bias_values.size();
    for (const PackedLayer& l : a.layers)
        n += l.conv_weights.size() + l.conv_bias.size() + l.mixin.size() + l.conv1x1.size() + l.conv1x1_bias.size();
    return n;
}

} // namespace

bool HasFusedKernel() { return true; }

const char* FusedKernelName() { return platform::UseAvx2Fma() ? "AVX2" : "scalar"; }

bool IsFiLMInactive(const json& config, const char* key) {
    const auto it = config.find(key);
    if (it == config.end())
        return true;
    if (it->is_boolean())
        return !it->get<bool>();
    if (it->is_object())
        return !it->value("active", true);
    return false;
}

bool IsGatingOff(const json& value) {
    if (value.is_string())
        return value.get<std::string>() == "none";
    if (value.is_array()) {
        for (const json& e : value)
            if (!e.is_string() || e.get<std::string>() != "none")
                return false;
        return true;
    }
    return false;
}

bool ReadActivation(const json& value, std::uint8_t& kind, float& slope) {
    std::string name;
    if (value.is_string())
        name = value.get<std::string>();
    else if (value.is_object())
        name = value.at("type").get<std::string>();
    else
        return false;
    if (name == "Tanh") {
        if (value.is_object() && value.size() != 1)
            return false;
        kind = 0;
        slope = 0.01f;
        return true;
    }
    if (name == "LeakyReLU") {
        kind = 1;
        slope = 0.01f;
        if (value.is_string())
            return true;
        if (value.size() > 2)
            return false;
        if (value.size() == 2 && !value.contains("negative_slope"))
            return false;
        slope = value.value("negative_slope", 0.01f);
        return slope >= 0.0f && slope < 1.0f;  // false for NaN too
    }
    return false;
}

bool IsFusedLayerArraySupported(const json& config, int expected_input_size, int previous_head_size,
                                PackedLayerArray& out) {
    if (!config.is_object() || NonNull(config, "slimmable"))
        return false;
    const int input_size = config.at("input_size").get<int>();
    const int channels = config.at("channels").get<int>();
    if (channels < 1 || channels > kMaxChannels || input_size != expected_input_size)
        return false;
    if (config.value("bottleneck", channels) != channels)
        return false;
    if (config.at("condition_size").get<int>() != 1)
        return false;
    if (previous_head_size >= 0 && previous_head_size != channels)
        return false;
    if (config.value("groups_input", 1) != 1 || config.value("groups_input_mixin", 1) != 1)
        return false;
    if (Present(config, "layer1x1")) {
        const json& l = config.at("layer1x1");
        if (!l.at("active").get<bool>() || l.at("groups").get<int>() != 1)
            return false;
    }
    if (Present(config, "head1x1")) {
        const json& h = config.at("head1x1");
        (void)h.at("out_channels");
        (void)h.at("groups");
        if (h.at("active").get<bool>())
            return false;
    }
    if (Present(config, "gating_mode")) {
        if (!IsGatingOff(config.at("gating_mode")))
            return false;
    } else if (Present(config, "gated")) {
        if (config.at("gated").get<bool>())
            return false;
    }
    for (const char* key : {"conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
                            "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film"})
        if (!IsFiLMInactive(config, key))
            return false;

    int head_size = 0, head_kernel_size = 1;
    bool head_bias = false;
    if (NonNull(config, "head")) {
        const json& head = config.at("head");
        if (!head.is_object())
            return false;
        head_size = head.at("out_channels").get<int>();
        head_kernel_size = head.at("kernel_size").get<int>();
        const json& bias = head.at("bias");
        if (!bias.is_boolean())
            return false;
        head_bias = bias.get<bool>();
    } else {
        head_size = config.at("head_size").get<int>();
        const json& bias = config.at("head_bias");
        if (!bias.is_boolean())
            return false;
        head_bias = bias.get<bool>();
    }
    if (head_size < 1 || head_size > kMaxChannels || head_kernel_size < 1 || head_kernel_size > kMaxKernelSpan)
        return false;

    const json& dilations = config.at("dilations");
    if (!dilations.is_array())
        return false;
    const size_t n = dilations.size();
    const bool has_k = Present(config, "kernel_size"), has_ks = Present(config, "kernel_sizes");
    if (has_k == has_ks)
        return false;
    std::vector<int> kernel_sizes;
    if (has_ks) {
        const json& ks = config.at("kernel_sizes");
        if (!ks.is_array())
            return false;
        kernel_sizes = ks.get<std::vector<int>>();
    } else {
        kernel_sizes.assign(n, config.at("kernel_size").get<int>());
    }
    const json& activation = config.at("activation");
    if (kernel_sizes.size() != n || (activation.is_array() && activation.size() != n))
        return false;

    out.input_size = input_size;
    out.channels = channels;
    out.head_size = head_size;
    out.head_kernel_size = head_kernel_size;
    out.head_bias = head_bias;
    out.layers.clear();
    out.layers.reserve(n);
    for (size_t j = 0; j < n; ++j) {
        PackedLayer layer;
        layer.kernel_size = kernel_sizes[j];
        layer.dilation = dilations[j].get<int>();
        if (layer.kernel_size < 1 || layer.dilation < 1)
            return false;
        if (static_cast<std::int64_t>(layer.kernel_size - 1) * layer.dilation > kMaxKernelSpan)
            return false;
        if (!ReadActivation(activation.is_array() ? activation[j] : activation, layer.activation,
                            layer.negative_slope))
            return false;
        out.layers.push_back(std::move(layer));
    }
    return true;
}

void PackLayerArrayWeights(WeightReader& reader, PackedLayerArray& a) {
    const size_t C = a.channels, H = a.head_size, In = a.input_size, Kh = a.head_kernel_size;
    a.rechannel.assign(In * C, 0.0f);
    for (size_t o = 0; o < C; ++o)
        for (size_t i = 0; i < In; ++i)
            a.rechannel[i * C + o] = reader.Next();
    for (PackedLayer& l : a.layers) {
        const size_t K = l.kernel_size;
        l.conv_weights.assign(K * C * C, 0.0f);
        l.conv_bias.assign(C, 0.0f);
        l.mixin.assign(C, 0.0f);
        l.conv1x1.assign(C * C, 0.0f);
        l.conv1x1_bias.assign(C, 0.0f);
        for (size_t o = 0; o < C; ++o)
            for (size_t i = 0; i < C; ++i)
                for (size_t k = 0; k < K; ++k)
                    l.conv_weights[(k * C + i) * C + o] = reader.Next();
        for (size_t o = 0; o < C; ++o)
            l.conv_bias[o] = reader.Next();
        for (size_t o = 0; o < C; ++o)
            l.mixin[o] = reader.Next();
        for (size_t o = 0; o < C; ++o)
            for (size_t i = 0; i < C; ++i)
                l.conv1x1[i * C + o] = reader.Next();
        for (size_t o = 0; o < C; ++o)
            l.conv1x1_bias[o] = reader.Next();
    }
    a.head_weights.assign(Kh * C * H, 0.0f);
    a.head_bias_values.assign(H, 0.0f);
    for (size_t o = 0; o < H; ++o)
        for (size_t i = 0; i < C; ++i)
            for (size_t k = 0; k < Kh; ++k)
                a.head_weights[(k * C + i) * H + o] = reader.Next();
    if (a.head_bias)
        for (size_t o = 0; o < H; ++o)
            a.head_bias_values[o] = reader.Next();
}

std::shared_ptr<Weights> PackWaveNet(const json& config, const std::vector<float>& weights) {
    if (!config.is_object() || NonNull(config, "head") || NonNull(config, "condition_dsp"))
        return nullptr;
    if (config.value("in_channels", 1) != 1)
        return nullptr;
    const json& layers = config.at("layers");
    if (!layers.is_array() || layers.empty())
        return nullptr;

    auto packed = std::make_shared<Weights>();
    packed->head_scale = 1.0f;
    int expected_input = 1, previous_head = -1;
    for (const json& array_config : layers) {
        PackedLayerArray array;
        if (!IsFusedLayerArraySupported(array_config, expected_input, previous_head, array))
            return nullptr;
        expected_input = array.channels;
        previous_head = array.head_size;
        packed->arrays.push_back(std::move(array));
    }
    if (packed->arrays.back().head_size != 1)
        return nullptr;

    WeightReader reader(weights);
    for (PackedLayerArray& array : packed->arrays)
        PackLayerArrayWeights(reader, array);
    if (reader.Overrun() || reader.Index() >= weights.size())
        return nullptr;
    packed->head_scale = weights[reader.Index()];
    if (reader.Index() + 1 != weights.size())
        return nullptr;

    std::uint64_t floats = 0;
    for (const PackedLayerArray& array : packed->arrays)
        floats += FloatCount(array);
    packed->byte_size = sizeof(Weights) + 4 * floats;
    return packed;
}

bool PackContainer(const nam::ModelData& model, PackedModel& packed) {
    const json& submodels = model.config.at("submodels");
    if (!submodels.is_array() || submodels.empty())
        return false;
    for (const json& element : submodels) {
        if (!element.is_object())
            throw std::runtime_error("container submodel is not an object");
        const json& sub = element.at("model");
        if (!sub.is_object())
            return false;
        nam::verify_config_version(sub.at("version").get<std::string>());
        if (sub.at("architecture").get<std::string>() != "WaveNet")
            return false;
        if (!sub.contains("weights"))
            return false;
        PackedSubmodel entry;
        const json& max_value = element.at("max_value");
        if (!max_value.is_number())
            throw std::runtime_error("container max_value is not a number");
        entry.max_value = max_value.get<double>();
        entry.sample_rate = -1.0;
        const json& w = sub.at("weights");
        if (!w.is_array())
            throw std::runtime_error("container weights are not an array");
        const std::vector<float> flat = w.get<std::vector<float>>();
        entry.weights = PackWaveNet(sub.at("config"), flat);
        if (!entry.weights)
            return false;
        if (sub.contains("sample_rate"))
            entry.sample_rate = sub.at("sample_rate").get<double>();
        const auto meta = sub.find("metadata");
        ReadLevels(meta == sub.end() ? json() : *meta, entry.loudness, entry.input_level_dbu, entry.output_level_dbu);
        packed.submodels.push_back(std::move(entry));
    }
    for (size_t i = 1; i < packed.submodels.size(); ++i)
        if (!(packed.submodels[i].max_value > packed.submodels[i - 1].max_value))
            return false;
    if (packed.submodels.back().max_value < 1.0)
        return false;
    for (const PackedSubmodel& s : packed.submodels)
        if (s.sample_rate != packed.sample_rate && s.sample_rate != -1.0 && packed.sample_rate != -1.0)
            return false;
    return true;
}

std::shared_ptr<PackedModel> BuildPackedModel(const nam::ModelData& model) {
    try {
        if (!HasFusedKernel())
            return nullptr;
        nam::verify_config_version(model.version);
        auto packed = std::make_shared<PackedModel>();
        packed->sample_rate = model.expected_sample_rate;
        if (!model.metadata.is_null())
            ReadLevels(model.metadata, packed->loudness, packed->input_level_dbu, packed->output_level_dbu);
        if (model.architecture == "WaveNet") {
            std::shared_ptr<Weights> w = PackWaveNet(model.config, model.weights);
            if (!w)
                return nullptr;
            PackedSubmodel sub;
            sub.max_value = 1.0;
            sub.sample_rate = model.expected_sample_rate;
            sub.weights = std::move(w);
            sub.loudness = packed->loudness;
            sub.input_level_dbu = packed->input_level_dbu;
            sub.output_level_dbu = packed->output_level_dbu;
            packed->submodels.push_back(std::move(sub));
        } else if (model.architecture == "SlimmableContainer") {
            packed->is_container = true;
            if (!PackContainer(model, *packed))
                return nullptr;
        } else {
            return nullptr;
        }
        packed->byte_size = sizeof(PackedModel);
        for (const PackedSubmodel& s : packed->submodels)
            packed->byte_size += s.weights->byte_size;
        return packed;
    } catch (const std::exception&) {
        return nullptr;
    }
}

} // namespace tonewell::fusedwavenet
