/*
 * Routes the sizes of a slimmable WaveNet through the fused engine by installing a builder
 * callback on the library's model. For a size handed to it, the callback rewrites the stored
 * configuration, packs it with that size's weights and wraps the result in a prewarmed
 * FusedWaveNet; a null result marks a size that did not pack.
 */
#include "effects/neural/models/FusedSlimmable.h"

#include "effects/neural/models/FusedWaveNet.h"
#include "effects/neural/models/PackedModel.h"

#include "nam/slimmable_wavenet/SlimmableWavenet.h"

#include <memory>
#include <stdexcept>

namespace tonewell::fusedwavenet {

using nlohmann::json;

namespace {

const json& WaveNetPart(const json& config) {
    return config.is_object() && config.contains("model") ? config.at("model") : config;
}

} // namespace

json SlicedWaveNetConfig(const json& config, const std::vector<nam::wavenet::LayerArrayParams>& params) {
    // A copy, so the edits below leave the caller's full configuration intact for the next size.
    json sliced = WaveNetPart(config);
    json& layers = sliced.at("layers");
    if (!layers.is_array() || layers.size() != params.size())
        throw std::invalid_argument("slimmed layer arrays do not match the configuration");
    for (size_t i = 0; i < params.size(); ++i) {
        json& layer = layers[i];
        const nam::wavenet::LayerArrayParams& p = params[i];
        layer.erase("slimmable");
        layer["channels"] = p.channels;
        layer["bottleneck"] = p.bottleneck;
        layer["input_size"] = p.input_size;
        // The head width sits inside a head object when there is one, otherwise in a flat
        // head_size.
        if (layer.contains("head") && layer.at("head").is_object())
            layer["head"]["out_channels"] = p.head_size;
        else
            layer["head_size"] = p.head_size;
        if (layer.contains("head1x1") && layer.at("head1x1").is_object())
            layer["head1x1"]["out_channels"] = p.head1x1.out_channels;
    }
    return sliced;
}

bool UseFusedRoadForSlimmable(nam::DSP& model, const json& config) {
    auto* slimmable = dynamic_cast<nam::slimmable_wavenet::SlimmableWavenet*>(&model);
    if (slimmable == nullptr)
        return false;
    // The callback stays with the model after this call returns, so it shares ownership of its own
    // copy.
    auto file = std::make_shared<const json>(config);
    const double file_rate = model.get_expected_sample_rate();
    slimmable->set_model_builder([file, file_rate](const std::vector<nam::wavenet::LayerArrayParams>& params,
                                        const std::vector<float>& weights,
                                        double sample_rate) -> std::unique_ptr<nam::DSP> {
        std::shared_ptr<Weights> packed;
        // A mismatched array count or a missing key throws here and ends as a null result too.
        try {
            packed = PackWaveNet(SlicedWaveNetConfig(*file, params), weights, file_rate);
        } catch (const std::exception&) {
            return nullptr;
        }
        if (!packed)
            return nullptr;
        auto net = std::make_unique<FusedWaveNet>(std::move(packed), sample_rate);
        net->prewarm();
        return net;
    });
    return dynamic_cast<const FusedWaveNet*>(&slimmable->current_model()) != nullptr;
}

} // namespace tonewell::fusedwavenet
