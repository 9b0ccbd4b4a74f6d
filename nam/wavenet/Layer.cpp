/*
 * Turns one layer's input and the condition signal into two results: the residual signal for the
 * next layer and this layer's contribution to the head. The dilated convolution of the input and
 * the 1x1 convolution of the condition are summed into z_, which is activated in place, and its
 * top bottleneck rows feed the optional 1x1 stages. The constructor decides which optional stages
 * exist; an absent one is a null pointer that the other methods test for. Buffers must be sized
 * for at least the number of frames that process is given.
 */
#include "nam/wavenet/Layer.h"

#include "nam/Limits.h"
#include "nam/kernels/Columns.h"

#include <stdexcept>
#include <string>

namespace nam::wavenet {

// Positional aggregate initialisation: the values must stay in the declaration order of
// LayerParams, because several neighbours share a type and a swap would still compile. The index i
// has to be within each per-layer list.
LayerParams LayerParams::FromArray(const LayerArrayParams& p, size_t i) {
    return LayerParams{p.condition_size,
                       p.channels,
                       p.bottleneck,
                       p.kernel_sizes[i],
                       p.dilations[i],
                       p.activation_configs[i],
                       p.gating_modes[i],
                       p.groups_input,
                       p.groups_input_mixin,
                       p.layer1x1,
                       p.head1x1,
                       p.secondary_activation_configs[i],
                       p.conv_pre_film,
                       p.conv_post_film,
                       p.input_mixin_pre_film,
                       p.input_mixin_post_film,
                       p.activation_pre_film,
                       p.activation_post_film,
                       p.layer1x1_post_film,
                       p.head1x1_post_film};
}

namespace {
// Gating and blending need a second half of rows to drive the secondary activation: a bottleneck
// of 8 gives 16 rows, against 8 for NONE.
int z_width(const LayerParams& p) { return p.gating_mode == GatingMode::NONE ? p.bottleneck : 2 * p.bottleneck; }
} // namespace

// Returns null for an inactive FiLM, which is how the rest of the class knows to skip it.
std::unique_ptr<FiLM> Layer::make_film(const FiLMParams& p, int condition_size, int input_dim) {
    if (!p.active)
        return nullptr;
    return std::make_unique<FiLM>(condition_size, input_dim, p.shift, p.groups);
}

Layer::Layer(const LayerParams& p)
    : conv_(p.channels, z_width(p), p.kernel_size, true, p.dilation, p.groups_input),
      input_mixin_(p.condition_size, z_width(p), false, p.groups_input_mixin),
      activation_(activations::get_activation(p.activation)), gating_mode_(p.gating_mode), bottleneck_(p.bottleneck),
      channels_(p.channels), head_is_z_(!p.head1x1.active && p.gating_mode == GatingMode::NONE) {
    if (!activation_)
        throw std::runtime_error("WaveNet layer: unsupported activation");
    const int B = p.bottleneck, C = p.channels, Z = z_width(p);
    if (p.layer1x1.active) {
        layer1x1_ = std::make_unique<Conv1x1>(B, C, true, p.layer1x1.groups);
    } else if (B != C) {
        throw std::invalid_argument("When layer1x1.active is false, bottleneck (" + std::to_string(B) +
                                    ") must equal channels (" + std::to_string(C) + ")");
    } else if (p.layer1x1_post_film.active) {
        throw std::invalid_argument("layer1x1_post_film cannot be active when layer1x1 is not active");
    }
    if (p.head1x1.active)
        head1x1_ = std::make_unique<Conv1x1>(B, p.head1x1.out_channels, true, p.head1x1.groups);
    else if (p.head1x1_post_film.active)
        throw std::invalid_argument("Do not use post-head 1x1 FiLM if there is no head 1x1");
    if (p.gating_mode == GatingMode::GATED)
        gating_ = std::make_unique<GatingActivation>(activation_, activations::get_activation(p.secondary_activation), B);
    else if (p.gating_mode == GatingMode::BLENDED)
        blending_ =
            std::make_unique<BlendingActivation>(activation_, activations::get_activation(p.secondary_activation), B);
    if ((gating_ || blending_) && !activations::get_activation(p.secondary_activation))
        throw std::runtime_error("WaveNet layer: unsupported secondary activation");
    // The last argument is the row count of the signal being modulated: C before the convolution,
    // Z up to the activation, and B after it, since gating has by then combined z_ into its top
    // half.
    conv_pre_film_ = make_film(p.conv_pre_film, p.condition_size, C);
    conv_post_film_ = make_film(p.conv_post_film, p.condition_size, Z);
    input_mixin_pre_film_ = make_film(p.input_mixin_pre_film, p.condition_size, p.condition_size);
    input_mixin_post_film_ = make_film(p.input_mixin_post_film, p.condition_size, Z);
    activation_pre_film_ = make_film(p.activation_pre_film, p.condition_size, Z);
    activation_post_film_ = make_film(p.activation_post_film, p.condition_size, B);
    if (layer1x1_)
        layer1x1_post_film_ = make_film(p.layer1x1_post_film, p.condition_size, C);
    if (head1x1_)
        head1x1_post_film_ = make_film(p.head1x1_post_film, p.condition_size, p.head1x1.out_channels);
}

// The order is part of the weight format: convolution, mixin, layer1x1, head1x1, then the FiLMs as
// listed. Swapping two stages would leave the total unchanged, so the count check would still pass
// while the values landed in the wrong places.
void Layer::set_weights(WeightIterator& w) {
    conv_.set_weights(w);
    input_mixin_.set_weights(w);
    if (layer1x1_)
        layer1x1_->set_weights(w);
    if (head1x1_)
        head1x1_->set_weights(w);
    for (FiLM* f : {conv_pre_film_.get(), conv_post_film_.get(), input_mixin_pre_film_.get(),
                    input_mixin_post_film_.get(), activation_pre_film_.get(), activation_post_film_.get(),
                    layer1x1_post_film_.get(), head1x1_post_film_.get()})
        if (f)
            f->set_weights(w);
}

void Layer::set_max_buffer_size(int n) {
    conv_.set_max_buffer_size(n);
    input_mixin_.set_max_buffer_size(n);
    // Eigen's resize leaves the contents undefined, so process has to fill the first n columns of
    // z_ before it reads them.
    z_.resize(conv_.get_out_channels(), n);
    if (layer1x1_)
        layer1x1_->set_max_buffer_size(n);
    output_next_layer_.resize(channels_, n);
    if (head1x1_) {
        head1x1_->set_max_buffer_size(n);
        output_head_ = Eigen::MatrixXf::Zero(head1x1_->get_out_channels(), n);
    } else {
        output_head_ = Eigen::MatrixXf::Zero(bottleneck_, n);
    }
    for (FiLM* f : {conv_pre_film_.get(), conv_post_film_.get(), input_mixin_pre_film_.get(),
                    input_mixin_post_film_.get(), activation_pre_film_.get(), activation_post_film_.get(),
                    layer1x1_post_film_.get(), head1x1_post_film_.get()})
        if (f)
            f->set_max_buffer_size(n);
}

// Adds up buffer rows first and multiplies by frames once. A plain layer with 16 channels,
// bottleneck 16 and a layer1x1 has 16 rows each for the mixin output, z_, output_next_layer_, the
// layer1x1 output and output_head_: 80 rows, so 64 frames take 80 * 64 * 4 = 20480 bytes, plus
// what the dilated convolution reports.
std::int64_t Layer::reset_bytes(int m, int n) const {
    std::int64_t rows = std::int64_t{input_mixin_.get_out_channels()} + conv_.get_out_channels() + channels_;
    if (layer1x1_)
        rows += layer1x1_->get_out_channels();
    // Doubled with a head1x1 because its own output and output_head_ have the same number of rows.
    // Without one, output_head_ is still allocated with bottleneck_ rows.
    rows += head1x1_ ? 2 * std::int64_t{head1x1_->get_out_channels()} : bottleneck_;
    for (const FiLM* f : {conv_pre_film_.get(), conv_post_film_.get(), input_mixin_pre_film_.get(),
                          input_mixin_post_film_.get(), activation_pre_film_.get(), activation_post_film_.get(),
                          layer1x1_post_film_.get(), head1x1_post_film_.get()})
        if (f)
            rows += f->buffer_rows();
    return sat_add(conv_.reset_bytes(m, n), sat_mul(sat_mul(rows, n), sizeof(float)));
}

void Layer::process(const ConstSignal& input, const ConstSignal& condition, int n) {
    const int B = bottleneck_;
    if (conv_pre_film_) {
        conv_pre_film_->process(input, condition, n);
        conv_.process(conv_pre_film_->get_output(), n);
    } else {
        conv_.process(input, n);
    }
    if (conv_post_film_)
        conv_post_film_->process_in_place(conv_.get_output(), condition, n);

    if (input_mixin_pre_film_) {
        // The condition is both the signal being modulated and the one steering it, which is why
        // this FiLM was made with condition_size rows.
        input_mixin_pre_film_->process(condition, condition, n);
        input_mixin_.process(input_mixin_pre_film_->get_output(), n);
    } else {
        input_mixin_.process(condition, n);
    }
    if (input_mixin_post_film_)
        input_mixin_post_film_->process_in_place(input_mixin_.get_output(), condition, n);

    kernels::AddColumns(z_.leftCols(n), conv_.get_output(), input_mixin_.get_output());
    if (activation_pre_film_)
        activation_pre_film_->process_in_place(z_, condition, n);

    // With NONE, z_ has exactly B rows, so the activation and its FiLM can take the whole height.
    if (gating_mode_ == GatingMode::NONE) {
        activation_->apply(z_.leftCols(n));
        if (activation_post_film_)
            activation_post_film_->process_in_place(z_, condition, n);
    } else {
        if (gating_)
            gating_->apply(z_, n);
        else
            blending_->apply(z_, n);
        // z_ still has 2B rows here, but only the top half holds the combined signal and the FiLM
        // was made for B rows.
        if (activation_post_film_)
            activation_post_film_->process_in_place(z_.topRows(B), condition, n);
    }
    // An Eigen block is a view and not a copy, so a shows z_ as the activation and its FiLM left
    // it.
    const auto a = z_.topRows(B);

    if (layer1x1_) {
        layer1x1_->process(a, n);
        if (layer1x1_post_film_)
            layer1x1_post_film_->process_in_place(layer1x1_->get_output(), condition, n);
    }
    if (head1x1_) {
        head1x1_->process(a, n);
        if (head1x1_post_film_)
            head1x1_post_film_->process_in_place(head1x1_->get_output(), condition, n);
        kernels::CopyColumns(output_head_.leftCols(n), head1x1_->get_output());
    } else if (gating_mode_ != GatingMode::NONE) {
        // A gated z_ is 2B rows high and would not fit the head sum, so its top B rows are copied
        // out. A plain layer without a head1x1 needs no copy, as get_head_contribution then
        // returns z_ itself.
        kernels::CopyColumns(output_head_.leftCols(n), a);
    }
    // Without a layer1x1 the residual carries the activated signal itself (B == C here).
    if (layer1x1_)
        kernels::AddColumns(output_next_layer_.leftCols(n), input, layer1x1_->get_output());
    else
        kernels::AddColumns(output_next_layer_.leftCols(n), input, a);
}

} // namespace nam::wavenet
