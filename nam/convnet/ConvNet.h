/*
 * Declares a convolutional model and the parts it is built from. ConvNetConfig holds the parsed
 * settings and creates a ConvNet, which owns a row of ConvBlock objects and one OutputHead. Each
 * block leaves its result in its own output matrix, where the next block or the head reads it, so
 * blocks must run in order.
 */
#pragma once

#include "nam/Buffer.h"
#include "nam/activations/Activations.h"
#include "nam/layers/Conv1D.h"

#include <nlohmann/json.hpp>

#include <Eigen/Dense>

#include <memory>
#include <vector>

namespace nam::convnet {

// Batch normalisation folded into out = scale * x + offset per channel.
class FoldedBatchNorm {
public:
    FoldedBatchNorm() = default;
    // Takes 4 * dim + 1 values and leaves the caller's iterator behind them.
    FoldedBatchNorm(int dim, WeightIterator& weights);
    // Changes the columns from first up to, but not including, end.
    void process(Eigen::MatrixXf& x, int first, int end) const;

private:
    Eigen::VectorXf scale_, offset_;
};

struct ConvBlock {
    Conv1D conv;
    FoldedBatchNorm batchnorm;
    // When false, batchnorm stays empty and must not be applied.
    bool has_batchnorm = false;
    std::shared_ptr<activations::Activation> activation;
    Eigen::MatrixXf output;
    void process(const ConstSignal& input, int num_frames);
};

class OutputHead {
public:
    // Takes channels * out_channels weights, then out_channels biases.
    OutputHead(int channels, int out_channels, WeightIterator& weights);
    void process(const ConstSignal& input, Eigen::MatrixXf& output, int num_frames) const;

private:
    Eigen::MatrixXf weight_;
    Eigen::VectorXf bias_;
};

// Stack of two-tap dilated convolutions (+ batch norm) and activations, then a linear
// head. process never allocates once sized; longer blocks run in chunks.
class ConvNet : public Buffer {
public:
    ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
            const activations::ActivationConfig& activation, const std::vector<float>& weights,
            double expected_sample_rate, int groups = 1);

    void process(double** input, double** output, int num_frames) override;
    bool supports_process_strided() const override { return get_in_channels() == 1 && get_out_channels() == 1; }
    void process_strided(const double* input, int in_stride, double* output, int out_stride, int num_frames) override;
    void set_max_buffer_size(int n) override;
    void set_dilation_multiplier(int m) override;
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    // Follows the dilation multiplier: set_dilation_multiplier computes the count anew.
    int prewarm_samples() override { return prewarm_count_; }
    // The input history and every block's convolution history.
    void visit_state(StateVisitor& visitor) override;

private:
    void run_blocks(int n);

    // Sized once in the constructor; set_max_buffer_size later replaces only each block's buffers.
    std::vector<ConvBlock> blocks_;
    Eigen::MatrixXf head_output_;
    std::unique_ptr<OutputHead> head_;
    int prewarm_count_ = 1;
    Eigen::MatrixXf x_;
    // One pointer per input channel, moved to the start of each chunk.
    std::vector<double*> in_ptrs_;
    // Gathers strided input into the contiguous run that update_buffers is given.
    std::vector<double> strided_in_;
};

struct ConvNetConfig : public ModelConfig {
    int channels = 1;
    std::vector<int> dilations;
    bool batchnorm = false;
    activations::ActivationConfig activation;
    int groups = 1;
    int in_channels = 1;
    int out_channels = 1;
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> create_convnet_config(const nlohmann::json& config, double expected_sample_rate);

} // namespace nam::convnet
