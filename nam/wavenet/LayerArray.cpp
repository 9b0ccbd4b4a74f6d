/*
 * Runs one stack of layers over a block: the input is rechannelled and passed from layer to layer,
 * while each layer's head contribution is added into head_inputs_, which the closing convolution
 * turns into the head output. The two process overloads differ only in how they seed that sum
 * before calling run_layers. Weights are read as rechannel, layers, head rechannel.
 */
#include "nam/wavenet/LayerArray.h"

#include "nam/Limits.h"
#include "nam/kernels/Columns.h"

namespace nam::wavenet {

LayerArray::LayerArray(const LayerArrayParams& p)
    : rechannel_(p.input_size, p.channels, false, 1),
      head_rechannel_(p.head_input_channels(), p.head_size, p.head_kernel_size, p.head_bias, 1, 1),
      head_input_channels_(p.head_input_channels()) {
    layers_.reserve(p.dilations.size());
    for (size_t i = 0; i < p.dilations.size(); ++i)
        layers_.emplace_back(LayerParams::FromArray(p, i));
}

void LayerArray::set_weights(WeightIterator& w) {
    rechannel_.set_weights(w);
    for (auto& layer : layers_)
        layer.set_weights(w);
    head_rechannel_.set_weights(w);
}

void LayerArray::set_max_buffer_size(int n) {
    rechannel_.set_max_buffer_size(n);
    head_rechannel_.set_max_buffer_size(n);
    for (auto& layer : layers_)
        layer.set_max_buffer_size(n);
    layer_outputs_.resize(rechannel_.get_out_channels(), n);
    head_inputs_.resize(head_input_channels_, n);
}

void LayerArray::set_dilation_multiplier(int m) {
    for (auto& layer : layers_)
        layer.set_dilation_multiplier(m);
    head_rechannel_.set_dilation_multiplier(m);
}

void LayerArray::visit_state(StateVisitor& visitor) {
    for (auto& layer : layers_)
        layer.visit_state(visitor);
    head_rechannel_.visit_state(visitor);
}

// With 16 channels, 16 head input channels and 64 frames the array's own buffers have 2 * 16 + 16
// = 48 rows, or 48 * 64 * 4 = 12288 bytes, before the convolutions and layers are added.
std::int64_t LayerArray::reset_bytes(int m, int n) const {
    // The rechannel's output and layer_outputs_ share its rows; head_inputs_ has its own.
    const std::int64_t rows = 2 * std::int64_t{rechannel_.get_out_channels()} + head_input_channels_;
    std::int64_t bytes = sat_add(head_rechannel_.reset_bytes(m, n), sat_mul(sat_mul(rows, n), sizeof(float)));
    for (const Layer& layer : layers_)
        bytes = sat_add(bytes, layer.reset_bytes(m, n));
    return bytes;
}

void LayerArray::process(const ConstSignal& layer_inputs, const ConstSignal& condition, int n) {
    // run_layers only adds to head_inputs_, so the sum left by the previous block has to be
    // cleared first.
    head_inputs_.leftCols(n).setZero();
    run_layers(layer_inputs, condition, n);
}

void LayerArray::process(const ConstSignal& layer_inputs, const ConstSignal& condition,
                         const ConstSignal& head_inputs_in, int n) {
    kernels::CopyColumns(head_inputs_.leftCols(n), head_inputs_in);
    run_layers(layer_inputs, condition, n);
}

void LayerArray::run_layers(const ConstSignal& layer_inputs, const ConstSignal& condition, int n) {
    rechannel_.process(layer_inputs, n);
    for (size_t i = 0; i < layers_.size(); ++i) {
        if (i == 0)
            layers_[i].process(rechannel_.get_output(), condition, n);
        else
            layers_[i].process(layers_[i - 1].get_output_next_layer(), condition, n);
        // The destination is also the first operand, which makes this a running sum over the
        // layers.
        kernels::AddColumns(head_inputs_.leftCols(n), head_inputs_, layers_[i].get_head_contribution());
    }
    if (layers_.empty())
        kernels::CopyColumns(layer_outputs_.leftCols(n), rechannel_.get_output());
    else
        kernels::CopyColumns(layer_outputs_.leftCols(n), layers_.back().get_output_next_layer());
    head_rechannel_.process(head_inputs_, n);
}

// Counts past frames only, without the current one, so that the values of several arrays can
// simply be added. Kernel 3 at dilations 1, 2 and 4 gives 2 + 4 + 8 = 14, and a head kernel of 1
// adds nothing.
int LayerArray::get_receptive_field() const {
    int rf = 0;
    for (const auto& layer : layers_)
        rf += (layer.get_conv().get_kernel_size() - 1) * layer.get_conv().get_dilation();
    rf += (head_rechannel_.get_kernel_size() - 1) * head_rechannel_.get_dilation();
    return rf;
}

} // namespace nam::wavenet
