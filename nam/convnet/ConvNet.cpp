/*
 * Runs audio through a stack of dilated convolutions and a linear head, in chunks no longer than
 * the configured buffer. One iterator walks the flat weight vector through the blocks and then the
 * head, so the order of construction is the layout of that vector. Each chunk passes through
 * update_buffers, run_blocks, a copy to the caller and advance_input_buffer, in that order.
 * set_max_buffer_size sizes the matrices used on the way; while the buffer size is 0, processing
 * returns without writing output.
 */
#include "nam/convnet/ConvNet.h"

#include "nam/Limits.h"
#include "nam/ModelRegistry.h"
#include "nam/layers/Conv1x1.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace nam::convnet {

namespace {
constexpr const char* kWeightMismatch = "Didn't touch all the weights when initializing ConvNet";

// An empty list gives 0 instead of dereferencing end(); the constructor calls this before its body
// can refuse such a list.
int largest(const std::vector<int>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
} // namespace

FoldedBatchNorm::FoldedBatchNorm(int dim, WeightIterator& w) {
    Eigen::VectorXf mean(dim), var(dim), weight(dim), bias(dim);
    for (int i = 0; i < dim; ++i)
        mean(i) = *w++;
    for (int i = 0; i < dim; ++i)
        var(i) = *w++;
    for (int i = 0; i < dim; ++i)
        weight(i) = *w++;
    for (int i = 0; i < dim; ++i)
        bias(i) = *w++;
    const float eps = *w++;
    scale_.resize(dim);
    offset_.resize(dim);
    for (int j = 0; j < dim; ++j) {
        // Multiplies out weight * (x - mean) / sqrt(eps + var) + bias. With mean 2, var 3, eps 1,
        // weight 4 and bias 1, scale is 4 / 2 = 2 and offset 1 - 2 * 2 = -3; x = 5 gives 7 either
        // way.
        scale_(j) = weight(j) / std::sqrt(eps + var(j));
        offset_(j) = bias(j) - mean(j) * scale_(j);
    }
}

void FoldedBatchNorm::process(Eigen::MatrixXf& x, int first, int end) const {
    auto cols = x.middleCols(first, end - first);
    // Working in place is correct, as each result depends only on the coefficient at its own
    // position. The offset was derived for scaled values, so it comes second.
    cols = scale_.asDiagonal() * cols;
    cols.colwise() += offset_;
}

void ConvBlock::process(const ConstSignal& input, int n) {
    conv.process(input, n);
    // Copied so that normalisation and activation can work in place on the block's own matrix.
    // Columns from n on keep old values.
    output.leftCols(n) = conv.get_output().leftCols(n);
    if (has_batchnorm)
        batchnorm.process(output, 0, n);
    activation->apply(output.leftCols(n));
}

OutputHead::OutputHead(int channels, int out_channels, WeightIterator& w)
    : weight_(out_channels, channels), bias_(out_channels) {
    // Weights arrive output channel by output channel, with the biases behind them; Eigen stores a
    // MatrixXf by columns, so a plain block copy would transpose the order.
    for (int r = 0; r < out_channels; ++r)
        for (int c = 0; c < channels; ++c)
            weight_(r, c) = *w++;
    for (int r = 0; r < out_channels; ++r)
        bias_(r) = *w++;
}

void OutputHead::process(const ConstSignal& input, Eigen::MatrixXf& output, int n) const {
    // lazyProduct works coefficient by coefficient without a temporary, so nothing is allocated
    // here. noalias requires input and output to be different matrices.
    output.leftCols(n).noalias() = weight_.lazyProduct(input.leftCols(n));
    output.leftCols(n).colwise() += bias_;
}

namespace {

// Values the blocks and head take, computed before anything is allocated.
std::int64_t convnet_weight_count(int in_channels, int out_channels, int channels, size_t blocks, bool batchnorm,
                                  int groups) {
    // With 1 input, 1 output, 8 channels, 2 blocks, 1 group and no batch norm: 2 * 8 * 1 + 8 = 24,
    // then 2 * 8 * 8 + 8 = 136, then 8 + 1 for the head, 169 in total.
    std::int64_t n = 0;
    for (size_t k = 0; k < blocks; ++k) {
        const int in = k == 0 ? in_channels : channels;
        check_groups(in, channels, groups);
        n = sat_add(n, sat_add(sat_mul(2 * std::int64_t(channels), in / groups), batchnorm ? 0 : channels));
        if (batchnorm)
            n = sat_add(n, 4 * std::int64_t(channels) + 1);
    }
    return sat_add(n, sat_mul(out_channels, channels) + out_channels);
}

} // namespace

// The base class is built before the checks in the body run, so the largest dilation is clamped on
// the way in.
ConvNet::ConvNet(int in_channels, int out_channels, int channels, const std::vector<int>& dilations, bool batchnorm,
                 const activations::ActivationConfig& activation, const std::vector<float>& weights,
                 double expected_sample_rate, int groups)
    : Buffer(in_channels, out_channels, std::clamp(largest(dilations), 0, kMaxDilation), expected_sample_rate) {
    if (dilations.empty())
        throw std::runtime_error("ConvNet requires at least one dilation");
    check_dimension("channels", channels, 1, kMaxChannels);
    check_dimension("blocks", static_cast<long long>(dilations.size()), 1, kMaxLayers);
    for (int d : dilations)
        check_dimension("dilation", d, -kMaxDilation, kMaxDilation);
    // Demanding the exact count before any layer is built keeps the iterator reads below inside
    // weights.
    if (convnet_weight_count(in_channels, out_channels, channels, dilations.size(), batchnorm, groups) !=
        static_cast<std::int64_t>(weights.size()))
        throw std::runtime_error(kWeightMismatch);
    WeightIterator it = weights.begin();
    blocks_.resize(dilations.size());
    for (size_t k = 0; k < dilations.size(); ++k) {
        auto& b = blocks_[k];
        // With batch norm the convolution carries no bias, just as convnet_weight_count assumes.
        b.conv.set_size_and_weights(k == 0 ? in_channels : channels, channels, 2, dilations[k], !batchnorm, groups,
                                    it);
        if (batchnorm) {
            b.batchnorm = FoldedBatchNorm(channels, it);
            b.has_batchnorm = true;
        }
        b.activation = activations::get_activation(activation);
        if (!b.activation)
            throw std::runtime_error("ConvNet: unsupported activation");
    }
    head_ = std::make_unique<OutputHead>(channels, out_channels, it);
    if (it != weights.end())
        throw std::runtime_error(kWeightMismatch);
    // One current sample plus each block's look-back: dilations 1, 2, 4 and 8 give 1 + 15 = 16.
    prewarm_count_ = 1;
    for (const auto& b : blocks_)
        prewarm_count_ += (b.conv.get_kernel_size() - 1) * b.conv.get_dilation();
    in_ptrs_.resize(in_channels);
}

void ConvNet::set_max_buffer_size(int n) {
    n = std::clamp(n, 1, kMaxBufferFrames);
    Buffer::set_max_buffer_size(n);
    for (auto& b : blocks_) {
        b.conv.set_max_buffer_size(n);
        b.output = Eigen::MatrixXf::Zero(b.conv.get_out_channels(), n);
    }
    head_output_.resize(get_out_channels(), n);
    x_.resize(get_in_channels(), n);
    strided_in_.assign(n, 0.0);
}

void ConvNet::set_dilation_multiplier(int m) {
    int largest_reach = 1;
    prewarm_count_ = 1;
    for (auto& b : blocks_) {
        // Updated first, since get_dilation is read back right after. Base dilations 1, 2 and 4
        // with m = 2 reach back 2, 4 and 8: prewarm_count_ becomes 15, the receptive field 8.
        b.conv.set_dilation_multiplier(m);
        const int reach = (b.conv.get_kernel_size() - 1) * b.conv.get_dilation();
        prewarm_count_ += reach;
        largest_reach = std::max(largest_reach, reach);
    }
    set_receptive_field(largest_reach);
}

std::int64_t ConvNet::reset_bytes(int m, int max_buffer_size) const {
    const int n = std::clamp(max_buffer_size, 1, kMaxBufferFrames);
    std::int64_t reach = 1;
    std::int64_t bytes = 0;
    for (const auto& b : blocks_) {
        // Takes the base dilation times the given m, not the multiplier in force, so the estimate
        // fits a reset still to come.
        reach = std::max(reach, sat_mul(std::int64_t{b.conv.get_kernel_size() - 1} * b.conv.get_base_dilation(),
                                        m < 2 ? 1 : m));
        bytes = sat_add(bytes, b.conv.reset_bytes(m, n));
        bytes = sat_add(bytes, sat_mul(sat_mul(b.conv.get_out_channels(), n), sizeof(float)));
    }
    // A mono model with n = 64 needs 2 * 64 floats and 3 * 64 doubles here, 512 + 1536 = 2048
    // bytes.
    const std::int64_t floats = sat_mul(get_out_channels() + get_in_channels(), n);  // head_output_, x_
    // strided_in_ and the silence prewarm runs through the model.
    const std::int64_t doubles = sat_mul(1 + get_in_channels() + get_out_channels(), n);
    bytes = sat_add(bytes, history_bytes(reach, n));
    return sat_add(bytes, sat_add(sat_mul(floats, sizeof(float)), sat_mul(doubles, sizeof(double))));
}

void ConvNet::visit_state(StateVisitor& visitor) {
    Buffer::visit_state(visitor);
    for (auto& b : blocks_)
        b.conv.visit_state(visitor);
}

void ConvNet::run_blocks(int n) {
    // input_buffer_offset_ must still point at the first new frame, so this runs after
    // update_buffers and before advance_input_buffer.
    for (int c = 0; c < get_in_channels(); ++c)
        for (int t = 0; t < n; ++t)
            x_(c, t) = input_buffers_[c][input_buffer_offset_ + t];
    for (size_t k = 0; k < blocks_.size(); ++k) {
        if (k == 0)
            blocks_[k].process(x_, n);
        else
            blocks_[k].process(blocks_[k - 1].output, n);
    }
    head_->process(blocks_.back().output, head_output_, n);
}

void ConvNet::process(double** input, double** output, int num_frames) {
    // The zero test also protects the loop below, whose offset would never advance with a chunk of
    // 0.
    if (get_max_buffer_size() == 0 || num_frames <= 0)
        return;
    const int chunk = get_max_buffer_size();
    for (int offset = 0; offset < num_frames; offset += chunk) {
        const int n = std::min(chunk, num_frames - offset);
        for (int c = 0; c < get_in_channels(); ++c)
            in_ptrs_[c] = input[c] + offset;
        update_buffers(in_ptrs_.data(), n);
        run_blocks(n);
        for (int c = 0; c < get_out_channels(); ++c)
            for (int t = 0; t < n; ++t)
                output[c][offset + t] = static_cast<double>(head_output_(c, t));
        advance_input_buffer(n);
    }
}

void ConvNet::process_strided(const double* input, int in_stride, double* output, int out_stride, int num_frames) {
    if (get_in_channels() != 1 || get_out_channels() != 1)
        throw std::runtime_error("ConvNet::process_strided supports mono models only.");
    if (get_max_buffer_size() == 0 || num_frames <= 0)
        return;
    const int chunk = get_max_buffer_size();
    for (int offset = 0; offset < num_frames; offset += chunk) {
        const int n = std::min(chunk, num_frames - offset);
        // The index is widened before the multiplication: frame 50000 with stride 50000 is
        // 2500000000, beyond a 32-bit int.
        for (int t = 0; t < n; ++t)
            strided_in_[t] = input[static_cast<long long>(offset + t) * in_stride];
        double* ptr = strided_in_.data();
        update_buffers(&ptr, n);
        run_blocks(n);
        for (int t = 0; t < n; ++t)
            output[static_cast<long long>(offset + t) * out_stride] = static_cast<double>(head_output_(0, t));
        advance_input_buffer(n);
    }
}

std::unique_ptr<DSP> ConvNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
    return std::make_unique<ConvNet>(in_channels, out_channels, channels, dilations, batchnorm, activation, weights,
                                     expected_sample_rate, groups);
}

std::unique_ptr<ModelConfig> create_convnet_config(const nlohmann::json& config, double expected_sample_rate) {
    auto c = std::make_unique<ConvNetConfig>();
    c->channels = config.at("channels").get<int>();
    c->dilations = config.at("dilations").get<std::vector<int>>();
    c->batchnorm = config.at("batchnorm").get<bool>();
    c->activation = activations::parse_activation_config(config.at("activation"));
    c->groups = config.value("groups", 1);
    c->in_channels = config.value("in_channels", 1);
    c->out_channels = config.value("out_channels", 1);
    check_dimension("in_channels", c->in_channels, -kMaxIoChannels, kMaxIoChannels);
    check_dimension("out_channels", c->out_channels, -kMaxIoChannels, kMaxIoChannels);
    // groups is a divisor in convnet_weight_count, so it must be at least 1. channels and
    // dilations are checked later, in the ConvNet constructor.
    check_dimension("groups", c->groups, 1, kMaxGroups);
    return c;
}

namespace {
ConfigParserRegistrar kRegisterConvNet("ConvNet", create_convnet_config);
}

} // namespace nam::convnet
