#pragma once

#include "nam/layers/Weights.h"

#include <Eigen/Dense>

namespace nam {

// Pointwise convolution (one matrix product per frame) with optional bias and groups.
// process writes the first num_frames columns of get_output(); it never allocates.
class Conv1x1 {
public:
    // Throws std::runtime_error when a channel count is not divisible by groups.
    Conv1x1(int in_channels, int out_channels, bool bias, int groups);

    void set_weights(WeightIterator& weights);
    // Allocates; off the audio thread.
    void set_max_buffer_size(int n);
    void process(const ConstSignal& input, int num_frames);

    const Eigen::MatrixXf& get_output() const { return output_; }
    Eigen::MatrixXf& get_output() { return output_; }
    int get_in_channels() const { return is_depthwise_ ? channels_ : static_cast<int>(weight_.cols()); }
    int get_out_channels() const { return is_depthwise_ ? channels_ : static_cast<int>(weight_.rows()); }

private:
    Eigen::MatrixXf weight_;
    Eigen::VectorXf depthwise_weight_;
    bool is_depthwise_ = false;
    int channels_ = 0;
    Eigen::VectorXf bias_;
    int num_groups_ = 1;
    Eigen::MatrixXf output_;
    bool do_bias_ = false;
};

// Shared by the convolutions: throws the divisibility messages (in_channels first).
void check_groups(int in_channels, int out_channels, int groups);

} // namespace nam
