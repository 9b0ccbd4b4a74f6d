/*
 * Runs the convolution by handing the matrix kernels one term per tap, each pointing into the same
 * input history at its own delay. Sizing chooses between full weight matrices and one weight
 * vector per tap, and weight loading, buffer sizing and processing all follow that choice. Sizes
 * must be set before weights are loaded or buffers sized, and buffers must be sized before
 * process, because the lookback and the output's shape derive from them.
 */
#include "nam/layers/Conv1D.h"

#include "nam/Limits.h"
#include "nam/layers/Conv1x1.h"
#include "nam/kernels/Gemm.h"

#include <algorithm>

namespace nam {

Conv1D::Conv1D(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups) {
    set_size(in_channels, out_channels, kernel_size, bias, dilation, groups);
}

// Replaces the weights with zeros but leaves history_ and output_ as they were, so a resized layer
// needs set_weights and set_max_buffer_size again before process.
void Conv1D::set_size(int in_channels, int out_channels, int kernel_size, bool bias, int dilation, int groups) {
    check_groups(in_channels, out_channels, groups);
    check_dimension("in_channels", in_channels, 0, kMaxChannels);
    check_dimension("out_channels", out_channels, 0, kMaxChannels);
    check_dimension("kernel_size", kernel_size, 0, kMaxKernelSize);
    check_dimension("dilation", dilation, -kMaxDilation, kMaxDilation);
    num_groups_ = groups;
    // Zero and negative dilations count as 1. A multiplier set earlier still applies: dilation 4
    // at multiplier 2 gives 8.
    base_dilation_ = dilation < 2 ? 1 : dilation;
    dilation_ = base_dilation_ * dilation_multiplier_;
    kernel_size_ = kernel_size;
    // One channel in, one out and one group also lands here, since all three numbers match.
    if (groups == in_channels && in_channels == out_channels) {
        is_depthwise_ = true;
        channels_ = in_channels;
        depthwise_weight_.assign(kernel_size, Eigen::VectorXf::Zero(channels_));
        weight_.clear();
    } else {
        is_depthwise_ = false;
        channels_ = 0;
        // Grouped weights also use full-size matrices. The entries outside the group blocks stay
        // zero, so the kernel needs no knowledge of groups.
        weight_.assign(kernel_size, Eigen::MatrixXf::Zero(out_channels, in_channels));
        depthwise_weight_.clear();
    }
    terms_.assign(kernel_size, kernels::GemmTerm{});
    if (bias)
        bias_ = Eigen::VectorXf::Zero(out_channels);
    else
        bias_.resize(0);
}

void Conv1D::set_weights(WeightIterator& weights) {
    if (is_depthwise_) {
        // The tap index runs fastest: with 3 taps, the first three values are channel 0's.
        for (int c = 0; c < channels_; ++c)
            for (int t = 0; t < kernel_size_; ++t)
                depthwise_weight_[t](c) = *weights++;
    } else if (!weight_.empty()) {
        // With 4 inputs, 6 outputs and 2 groups, out_per is 3 and in_per is 2, so group 1 fills
        // rows 3 to 5 of columns 2 and 3.
        const int out_per = static_cast<int>(weight_[0].rows()) / num_groups_;
        const int in_per = static_cast<int>(weight_[0].cols()) / num_groups_;
        for (int g = 0; g < num_groups_; ++g)
            for (int j = 0; j < out_per; ++j)
                for (int k = 0; k < in_per; ++k)
                    for (int t = 0; t < kernel_size_; ++t)
                        weight_[t](g * out_per + j, g * in_per + k) = *weights++;
    }
    for (Eigen::Index c = 0; c < bias_.size(); ++c)
        bias_(c) = *weights++;
}

void Conv1D::set_size_and_weights(int in_channels, int out_channels, int kernel_size, int dilation, bool bias,
                                  int groups, WeightIterator& weights) {
    set_size(in_channels, out_channels, kernel_size, bias, dilation, groups);
    set_weights(weights);
}

int Conv1D::get_in_channels() const {
    if (is_depthwise_)
        return channels_;
    return weight_.empty() ? 0 : static_cast<int>(weight_[0].cols());
}

int Conv1D::get_out_channels() const {
    if (is_depthwise_)
        return channels_;
    return weight_.empty() ? 0 : static_cast<int>(weight_[0].rows());
}

void Conv1D::set_max_buffer_size(int n) {
    max_buffer_size_ = n;
    // Kernel size 3 at dilation 4 needs 8 past frames.
    history_.set_lookback(kernel_size_ >= 1 ? (kernel_size_ - 1) * dilation_ : 0);
    history_.reset(get_in_channels(), n);
    // Without taps there is no matrix to give the row count, so the bias supplies it and the
    // output is the bias alone.
    const int out_rows = is_depthwise_ ? channels_ : (weight_.empty() ? static_cast<int>(bias_.size()) : get_out_channels());
    output_ = Eigen::MatrixXf::Zero(out_rows, n);
}

void Conv1D::set_dilation_multiplier(int m) {
    dilation_multiplier_ = m < 2 ? 1 : m;
    dilation_ = base_dilation_ * dilation_multiplier_;
    // The lookback depends on the dilation, so buffers already sized are rebuilt, which also
    // clears the past input.
    if (max_buffer_size_ > 0)
        set_max_buffer_size(max_buffer_size_);
}

// Takes the multiplier as an argument, so a setting can be costed without changing the layer. For
// 2 channels in and out, kernel size 3, base dilation 4, m = 1 and n = 64, the history takes 2 *
// (64 + 16 + 1) = 162 floats and the output 128, together 1160 bytes.
std::int64_t Conv1D::reset_bytes(int m, int n) const {
    const std::int64_t lookback =
        kernel_size_ >= 1 ? sat_mul(sat_mul(kernel_size_ - 1, base_dilation_), m < 2 ? 1 : m) : 0;
    const std::int64_t frames = std::max(n, 0);
    const std::int64_t out_rows =
        is_depthwise_ ? channels_ : (weight_.empty() ? static_cast<std::int64_t>(bias_.size()) : get_out_channels());
    // The block and twice the window, and one column the pre-warmed copy keeps of it.
    const std::int64_t history = sat_mul(get_in_channels(), sat_add(sat_add(frames, sat_mul(2, lookback)), 1));
    return sat_mul(sat_add(history, sat_mul(out_rows, frames)), sizeof(float));
}

void Conv1D::process(const ConstSignal& input, int num_frames) {
    history_.write(input, num_frames);
    // Every tap in one pass of the kernel, the sums kept in registers (set_size sized terms_).
    for (int t = 0; t < kernel_size_; ++t) {
        // Tap 0 is the oldest: kernel size 3 at dilation 4 reads at delays 8, 4 and 0. The terms
        // keep these raw pointers, so the history must stay put until the kernel has run.
        const auto block = history_.read(num_frames, (kernel_size_ - 1 - t) * dilation_);
        terms_[t] = is_depthwise_ ? kernels::GemmTerm{depthwise_weight_[t].data(), 0, block.data(),
                                                      static_cast<int>(block.outerStride())}
                                  : kernels::GemmTerm{weight_[t].data(), static_cast<int>(weight_[t].rows()),
                                                      block.data(), static_cast<int>(block.outerStride())};
    }
    const float* bias = bias_.size() > 0 ? bias_.data() : nullptr;
    const int rows = static_cast<int>(output_.rows()), ldy = static_cast<int>(output_.outerStride());
    if (is_depthwise_)
        kernels::DiagonalSum(rows, terms_.data(), kernel_size_, bias, output_.data(), ldy, num_frames);
    else
        kernels::GemmSum(rows, get_in_channels(), terms_.data(), kernel_size_, bias, output_.data(), ldy, num_frames,
                         false);
    // Comes last because the delays above are counted from the block just written.
    history_.advance(num_frames);
}

} // namespace nam
