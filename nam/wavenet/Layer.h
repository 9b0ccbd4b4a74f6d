#pragma once

#include "nam/layers/Conv1D.h"
#include "nam/layers/Conv1x1.h"
#include "nam/layers/FiLM.h"
#include "nam/wavenet/Gating.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <Eigen/Dense>

#include <cstdint>
#include <memory>

namespace nam::wavenet {

struct LayerParams {
    int condition_size;
    int channels;
    int bottleneck;
    int kernel_size;
    int dilation;
    activations::ActivationConfig activation;
    GatingMode gating_mode;
    int groups_input;
    int groups_input_mixin;
    Layer1x1Params layer1x1;
    Head1x1Params head1x1;
    activations::ActivationConfig secondary_activation;
    FiLMParams conv_pre_film, conv_post_film, input_mixin_pre_film, input_mixin_post_film, activation_pre_film,
        activation_post_film, layer1x1_post_film, head1x1_post_film;

    static LayerParams FromArray(const LayerArrayParams& p, size_t i);
};

// One dilated layer: conv + condition mixin, activation (plain, gated or blended),
// optional 1x1 convolutions and FiLMs. Passes input + (layer1x1 output, or the
// activated signal when there is no layer1x1) to the next layer.
// process never allocates; set_max_buffer_size does.
class Layer {
public:
    explicit Layer(const LayerParams& params);

    void set_weights(WeightIterator& weights);
    void set_max_buffer_size(int n);
    void set_dilation_multiplier(int m) { conv_.set_dilation_multiplier(m); }
    // Bytes set_max_buffer_size(n) would hold at dilation multiplier m.
    std::int64_t reset_bytes(int m, int n) const;
    void process(const ConstSignal& input, const ConstSignal& condition, int num_frames);
    // Only the dilated convolution keeps frames from one block to the next.
    void visit_state(StateVisitor& visitor) { conv_.visit_state(visitor); }

    const Eigen::MatrixXf& get_output_next_layer() const { return output_next_layer_; }
    // z (B rows) when head_is_z, else output_head.
    const Eigen::MatrixXf& get_head_contribution() const { return head_is_z_ ? z_ : output_head_; }
    const Conv1D& get_conv() const { return conv_; }

private:
    static std::unique_ptr<FiLM> make_film(const FiLMParams& p, int condition_size, int input_dim);

    Conv1D conv_;
    Conv1x1 input_mixin_;
    std::unique_ptr<Conv1x1> layer1x1_;
    std::unique_ptr<Conv1x1> head1x1_;
    Eigen::MatrixXf z_;
    Eigen::MatrixXf output_next_layer_;
    Eigen::MatrixXf output_head_;
    std::shared_ptr<activations::Activation> activation_;
    GatingMode gating_mode_;
    int bottleneck_;
    int channels_;
    bool head_is_z_;
    std::unique_ptr<GatingActivation> gating_;
    std::unique_ptr<BlendingActivation> blending_;
    std::unique_ptr<FiLM> conv_pre_film_, conv_post_film_, input_mixin_pre_film_, input_mixin_post_film_,
        activation_pre_film_, activation_post_film_, layer1x1_post_film_, head1x1_post_film_;
};

} // namespace nam::wavenet
