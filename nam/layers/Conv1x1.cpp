/*
 * Multiplies each frame by one weight matrix, or by one weight per channel, as a single-term
 * kernel call that needs no past input. The constructor fixes the shape and the storage form,
 * set_weights fills it from the stream, and process writes into the output that
 * set_max_buffer_size has sized. The group check here also serves Conv1D.
 */
#include "nam/layers/Conv1x1.h"

#include "nam/Limits.h"
#include "nam/kernels/Gemm.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace nam {

void check_groups(int in_channels, int out_channels, int groups) {
    // Must come first, as a remainder by zero is undefined.
    if (groups < 1)
        throw std::runtime_error("numGroups must be at least 1 (got " + std::to_string(groups) + ")");
    if (in_channels % groups != 0)
        throw std::runtime_error("in_channels (" + std::to_string(in_channels) + ") must be divisible by numGroups (" +
                                 std::to_string(groups) + ")");
    if (out_channels % groups != 0)
        throw std::runtime_error("out_channels (" + std::to_string(out_channels) +
                                 ") must be divisible by numGroups (" + std::to_string(groups) + ")");
}

Conv1x1::Conv1x1(int in_channels, int out_channels, bool bias, int groups) {
    check_groups(in_channels, out_channels, groups);
    check_dimension("in_channels", in_channels, 0, kMaxChannels);
    check_dimension("out_channels", out_channels, 0, kMaxChannels);
    num_groups_ = groups;
    do_bias_ = bias;
    // Both counts must equal groups: 4 inputs, 8 outputs and 4 groups take the full matrix, with
    // blocks of 2 rows by 1 column.
    if (groups == in_channels && in_channels == out_channels) {
        is_depthwise_ = true;
        channels_ = in_channels;
        depthwise_weight_ = Eigen::VectorXf::Zero(channels_);
    } else {
        weight_ = Eigen::MatrixXf::Zero(out_channels, in_channels);
    }
    if (bias)
        bias_ = Eigen::VectorXf::Zero(out_channels);
}

void Conv1x1::set_weights(WeightIterator& weights) {
    if (is_depthwise_) {
        for (int c = 0; c < channels_; ++c)
            depthwise_weight_(c) = *weights++;
    } else {
        // Values arrive row by row within each group, although the matrix is stored by columns.
        // For a 4 x 4 matrix in 2 groups, the fifth value goes to row 2, column 2.
        const int out_per = static_cast<int>(weight_.rows()) / num_groups_;
        const int in_per = static_cast<int>(weight_.cols()) / num_groups_;
        for (int g = 0; g < num_groups_; ++g)
            for (int j = 0; j < out_per; ++j)
                for (int k = 0; k < in_per; ++k)
                    weight_(g * out_per + j, g * in_per + k) = *weights++;
    }
    if (do_bias_)
        for (Eigen::Index c = 0; c < bias_.size(); ++c)
            bias_(c) = *weights++;
}

// Does not clear the output, since process overwrites its frames instead of adding to them.
void Conv1x1::set_max_buffer_size(int n) { output_.resize(get_out_channels(), n); }

// The kernels write through raw pointers without a bounds check, so num_frames must not exceed the
// size last given to set_max_buffer_size.
void Conv1x1::process(const ConstSignal& input, int num_frames) {
    const float* bias = do_bias_ ? bias_.data() : nullptr;
    const int ldy = static_cast<int>(output_.outerStride());
    if (is_depthwise_) {
        const kernels::GemmTerm term{depthwise_weight_.data(), 0, input.data(), static_cast<int>(input.outerStride())};
        kernels::DiagonalSum(static_cast<int>(depthwise_weight_.size()), &term, 1, bias, output_.data(), ldy,
                             num_frames);
        return;
    }
    const kernels::GemmTerm term{weight_.data(), static_cast<int>(weight_.rows()), input.data(),
                                 static_cast<int>(input.outerStride())};
    kernels::GemmSum(static_cast<int>(weight_.rows()), static_cast<int>(weight_.cols()), &term, 1, bias,
                     output_.data(), ldy, num_frames, false);
}

} // namespace nam
