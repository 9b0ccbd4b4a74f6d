#pragma once

#include "nam/kernels/Gemm.h"
#include "nam/layers/HistoryBuffer.h"
#include "nam/layers/Weights.h"

#include <Eigen/Dense>

#include <cstdint>
#include <vector>

namespace nam {

// Causal dilated 1-D convolution with K taps, optional bias and groups:
// out(:, s) = sum_t W[t] x(:, s - (K - 1 - t) d) + b. Keeps its own input history
// between blocks. process never allocates; sizing does.
class Conv1D {
public:
    Conv1D() = default;
    Conv1D(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups);

    // Throws std::runtime_error on a divisibility failure, leaving the layer unchanged.
    void set_size(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups);
    void set_weights(WeightIterator& weights);
    void set_size_and_weights(int in_channels, int out_channels, int kernel_size, int dilation, bool bias, int groups,
                              WeightIterator& weights);
    // Sizes and clears history and output for blocks of up to n frames.
    void set_max_buffer_size(int n);
    void set_dilation_multiplier(int m);
    // Bytes of history and output set_max_buffer_size(n) would hold at multiplier m, with
    // the pre-warmed copy of the history's window.
    std::int64_t reset_bytes(int m, int n) const;
    void visit_state(StateVisitor& visitor) { history_.visit_state(visitor); }
    // input: in_channels rows, at least num_frames columns; num_frames <= max buffer size.
    void process(const ConstSignal& input, int num_frames);

    const Eigen::MatrixXf& get_output() const { return output_; }
    Eigen::MatrixXf& get_output() { return output_; }
    int get_in_channels() const;
    int get_out_channels() const;
    int get_kernel_size() const { return kernel_size_; }
    int get_dilation() const { return dilation_; }
    int get_base_dilation() const { return base_dilation_; }

private:
    std::vector<Eigen::MatrixXf> weight_;
    std::vector<kernels::GemmTerm> terms_;  // one per tap, filled per block
    std::vector<Eigen::VectorXf> depthwise_weight_;
    bool is_depthwise_ = false;
    int channels_ = 0;
    Eigen::VectorXf bias_;
    int base_dilation_ = 1;
    int dilation_ = 1;
    int num_groups_ = 1;
    int kernel_size_ = 0;
    HistoryBuffer history_;
    Eigen::MatrixXf output_;
    int max_buffer_size_ = 0;
    int dilation_multiplier_ = 1;
};

} // namespace nam
