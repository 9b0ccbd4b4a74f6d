#pragma once

#include "nam/layers/Conv1D.h"
#include "nam/layers/Conv1x1.h"
#include "nam/wavenet/Layer.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace nam::wavenet {

// Rechannel 1x1, a chain of layers that add up a head signal, and a head rechannel
// convolution. process never allocates.
class LayerArray {
public:
    explicit LayerArray(const LayerArrayParams& params);

    void set_weights(WeightIterator& weights);
    void set_max_buffer_size(int n);
    void set_dilation_multiplier(int m);
    // Bytes set_max_buffer_size(n) would hold at dilation multiplier m.
    std::int64_t reset_bytes(int m, int n) const;
    // First array: the head signal starts at zero.
    void process(const ConstSignal& layer_inputs, const ConstSignal& condition, int num_frames);
    // Later arrays: the head signal starts from the preceding array's head output.
    void process(const ConstSignal& layer_inputs, const ConstSignal& condition, const ConstSignal& head_inputs_in,
                 int num_frames);

    // Each layer's convolution history, then the head rechannel's.
    void visit_state(StateVisitor& visitor);

    const Eigen::MatrixXf& get_layer_outputs() const { return layer_outputs_; }
    const Eigen::MatrixXf& get_head_outputs() const { return head_rechannel_.get_output(); }
    int get_receptive_field() const;
    int get_channels() const { return layers_.empty() ? 0 : layers_.front().get_conv().get_in_channels(); }
    int get_head_input_channels() const { return head_input_channels_; }

private:
    void run_layers(const ConstSignal& layer_inputs, const ConstSignal& condition, int num_frames);

    Conv1x1 rechannel_;
    std::vector<Layer> layers_;
    Eigen::MatrixXf layer_outputs_;
    Eigen::MatrixXf head_inputs_;
    Conv1D head_rechannel_;
    int head_input_channels_;
};

} // namespace nam::wavenet
