#pragma once

#include "nam/activations/Activations.h"
#include "nam/layers/Conv1D.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nam::wavenet {

// Post-stack head: activation then convolution, per kernel size. process changes its
// input in place and never allocates.
class Head {
public:
    explicit Head(const HeadParams& params);
    void set_weights(WeightIterator& weights);
    void set_max_buffer_size(int n);
    void set_dilation_multiplier(int m);
    // Bytes set_max_buffer_size(n) would hold at dilation multiplier m.
    std::int64_t reset_bytes(int m, int n) const;
    int get_receptive_field() const;
    void process(Eigen::MatrixXf& x, int num_frames);
    void visit_state(StateVisitor& visitor);
    const Eigen::MatrixXf& get_output() const { return convs_.back().get_output(); }
    int get_in_channels() const { return in_channels_; }
    int get_out_channels() const { return out_channels_; }

private:
    std::vector<Conv1D> convs_;
    std::vector<std::shared_ptr<activations::Activation>> activations_;
    int in_channels_;
    int out_channels_;
};

} // namespace nam::wavenet
