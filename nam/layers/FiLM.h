#pragma once

#include "nam/layers/Conv1x1.h"
#include "nam/layers/Weights.h"

#include <Eigen/Dense>

namespace nam {

// Feature-wise modulation: out = scale(cond) * x (+ shift(cond)), scale and shift from
// a biased 1x1 convolution of the condition (scale rows first). Never allocates in process.
class FiLM {
public:
    FiLM(int condition_size, int input_dim, bool shift, int groups);

    void set_weights(WeightIterator& weights) { conv_.set_weights(weights); }
    void set_max_buffer_size(int n);
    void process(const ConstSignal& input, const ConstSignal& condition, int num_frames);
    void process_in_place(Signal signal, const ConstSignal& condition, int num_frames);

    const Eigen::MatrixXf& get_output() const { return output_; }
    // Rows of the buffers set_max_buffer_size sizes per frame.
    int buffer_rows() const { return conv_.get_out_channels() + input_dim_; }

private:
    Conv1x1 conv_;
    Eigen::MatrixXf output_;
    bool shift_ = false;
    int input_dim_ = 0;
};

} // namespace nam
