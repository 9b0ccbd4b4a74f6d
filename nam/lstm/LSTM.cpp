/*
 * Runs a stack of LSTM layers one frame at a time and maps the last hidden state to the outputs
 * through a linear head. The constructor hands one iterator over the flat weight list to each
 * LSTMCell in turn and then reads the head, so the order of construction is the layout of the
 * list. For each frame, process fills input_, process_frame passes it up through the layers, and
 * output_ is written back as doubles. Hidden and cell states stay inside the cells from one call
 * to the next.
 */
#include "nam/lstm/LSTM.h"

#include "nam/Limits.h"
#include "nam/ModelRegistry.h"
#include "nam/activations/Activations.h"
#include "nam/kernels/ActivationKernels.h"
#include "nam/kernels/Gemm.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nam::lstm {

namespace {

// Both branches are the logistic function; the fast one uses the identity sigmoid(x) = 0.5 + 0.5 *
// tanh(x / 2).
float lstm_sigmoid(float x) {
    if (activations::fast_tanh_enabled)
        return 0.5f + 0.5f * activations::fast_tanh(0.5f * x);
    return 1.0f / (1.0f + std::exp(-x));
}

float lstm_tanh(float x) { return activations::fast_tanh_enabled ? activations::fast_tanh(x) : std::tanh(x); }

} // namespace

LSTMCell::LSTMCell(int input_size, int hidden_size, WeightIterator& w)
    : weight_(4 * hidden_size, input_size + hidden_size), bias_(4 * hidden_size), xh_(input_size + hidden_size),
      gates_(4 * hidden_size), cell_(hidden_size), input_size_(input_size), hidden_size_(hidden_size) {
    // The list is row by row while Eigen stores the matrix by column, so a plain block copy would
    // put the weights in the wrong places.
    for (Eigen::Index r = 0; r < weight_.rows(); ++r)
        for (Eigen::Index c = 0; c < weight_.cols(); ++c)
            weight_(r, c) = *w++;
    for (Eigen::Index r = 0; r < bias_.size(); ++r)
        bias_(r) = *w++;
    xh_.setZero();
    // The starting hidden and cell states are part of the weight list, not zeros. The iterator is
    // taken by reference, so after these reads it points at the next layer's first weight.
    for (int j = 0; j < hidden_size; ++j)
        xh_(input_size + j) = *w++;
    for (int j = 0; j < hidden_size; ++j)
        cell_(j) = *w++;
    gates_.setZero();
}

void LSTMCell::process(const Eigen::Ref<const Eigen::VectorXf>& x) { process(x, tonewell::platform::UseAvx2Fma()); }

void LSTMCell::process(const Eigen::Ref<const Eigen::VectorXf>& x, bool vector) {
    const int I = input_size_, H = hidden_size_;
    // Replaces the head of xh_ alone: the tail still holds the previous frame's hidden state,
    // which the product below needs, and is rewritten after the gates are done.
    xh_.head(I) = x;
    // The gate sums as one matrix-vector product whose sums stay in registers.
    const kernels::GemmTerm term{weight_.data(), static_cast<int>(weight_.rows()), xh_.data(),
                                 static_cast<int>(xh_.size())};
    (vector ? kernels::GemmSumAvx2 : kernels::GemmSumPortable)(4 * H, I + H, &term, 1, bias_.data(), gates_.data(),
                                                              4 * H, 1, false);
    // The fast kernels update the cell and hidden states together, so the two loops below are
    // skipped.
    if (activations::fast_tanh_enabled) {
        (vector ? kernels::LstmFastUpdateAvx2 : kernels::LstmFastUpdatePortable)(gates_.data(), cell_.data(),
                                                                                xh_.data() + I, H);
        return;
    }
    // All cells are updated before the hidden state, which reads the new values. With every gate
    // sum at 0 and a cell of 2, the cell becomes 0.5 * 2 + 0.5 * 0 = 1 and the hidden value 0.5 *
    // tanh(1), about 0.38.
    for (int j = 0; j < H; ++j)
        cell_(j) = lstm_sigmoid(gates_(H + j)) * cell_(j) + lstm_sigmoid(gates_(j)) * lstm_tanh(gates_(2 * H + j));
    for (int j = 0; j < H; ++j)
        xh_(I + j) = lstm_sigmoid(gates_(3 * H + j)) * lstm_tanh(cell_(j));
}

// The input part of xh_ and the gate sums are left out because each frame recomputes them.
void LSTMCell::visit_state(StateVisitor& visitor) {
    visitor.floats(xh_.data() + input_size_, static_cast<std::size_t>(hidden_size_));
    visitor.floats(cell_.data(), static_cast<std::size_t>(cell_.size()));
}

void LSTM::visit_state(StateVisitor& visitor) {
    for (LSTMCell& layer : layers_)
        layer.visit_state(visitor);
}

std::int64_t lstm_weight_count(int num_layers, int input_size, int hidden_size, int out_channels) {
    std::int64_t n = 0;
    const std::int64_t H = hidden_size;
    for (int l = 0; l < num_layers; ++l) {
        const std::int64_t I = l == 0 ? input_size : hidden_size;
        // The 6 * H covers 4 * H biases plus the starting hidden and cell states. One layer with
        // input 1, hidden 3 and one output needs 4 * 3 * 4 + 18 = 66, plus 3 + 1 for the head, so
        // 70.
        n = sat_add(n, sat_add(sat_mul(4 * H, I + H), 6 * H));
    }
    return sat_add(n, sat_add(sat_mul(out_channels, H), out_channels));
}

LSTM::LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
           const std::vector<float>& weights, double expected_sample_rate)
    : DSP(in_channels, out_channels, expected_sample_rate) {
    check_dimension("num_layers", num_layers, 0, kMaxLayers);
    check_dimension("input_size", input_size, 1, kMaxChannels);
    check_dimension("hidden_size", hidden_size, 1, kMaxChannels);
    if (in_channels > input_size)
        throw std::runtime_error("LSTM: in_channels (" + std::to_string(in_channels) + ") exceeds input_size (" +
                                 std::to_string(input_size) + ")");
    // The iterator reads further on are unchecked, so this test has to come first. Surplus values
    // are accepted and ignored.
    const std::int64_t needed = lstm_weight_count(num_layers, input_size, hidden_size, out_channels);
    if (needed > static_cast<std::int64_t>(weights.size()))
        throw std::runtime_error("LSTM: weight list holds " + std::to_string(weights.size()) + " values, the model needs " +
                                 std::to_string(needed));
    input_ = Eigen::VectorXf::Zero(input_size);
    output_ = Eigen::VectorXf::Zero(out_channels);
    handover_ = Eigen::VectorXf::Zero(hidden_size);
    WeightIterator it = weights.begin();
    layers_.reserve(num_layers);
    for (int l = 0; l < num_layers; ++l)
        layers_.emplace_back(l == 0 ? input_size : hidden_size, hidden_size, it);
    head_weight_.resize(out_channels, hidden_size);
    for (int r = 0; r < out_channels; ++r)
        for (int c = 0; c < hidden_size; ++c)
            head_weight_(r, c) = *it++;
    head_bias_.resize(out_channels);
    for (int r = 0; r < out_channels; ++r)
        head_bias_(r) = *it++;
}

void LSTM::process_frame(bool vector) {
    // Without layers the input passes straight through and the head, though still read from the
    // list, is not applied. One input and two outputs give (x, 0).
    if (layers_.empty()) {
        const int common = std::min(get_out_channels(), static_cast<int>(input_.size()));
        output_.setZero();
        for (int c = 0; c < std::min(common, get_in_channels()); ++c)
            output_(c) = input_(c);
        return;
    }
    layers_[0].process(input_, vector);
    for (size_t k = 1; k < layers_.size(); ++k) {
        handover_ = layers_[k - 1].get_hidden_state();
        layers_[k].process(handover_, vector);
    }
    // The product is evaluated straight into output_ without a temporary, which is allowed because
    // output_ is not one of its operands.
    output_.noalias() = head_weight_.lazyProduct(layers_.back().get_hidden_state());
    output_ += head_bias_;
}

void LSTM::process(double** input, double** output, int num_frames) {
    const bool vector = tonewell::platform::UseAvx2Fma();
    for (int t = 0; t < num_frames; ++t) {
        // Entries of input_ beyond the channel count keep the zeros from construction when
        // input_size is larger.
        for (int c = 0; c < get_in_channels(); ++c)
            input_(c) = static_cast<float>(input[c][t]);
        process_frame(vector);
        for (int c = 0; c < get_out_channels(); ++c)
            output[c][t] = static_cast<double>(output_(c));
    }
}

// Half a second at the model's own rate (one frame when the file names none). The loader
// refuses rates outside its limits; a model built directly is held to the same top.
std::int64_t LSTM::reset_bytes(int, int max_buffer_size) const {
    // Nothing grows with the dilation or the block but the silence prewarm runs through it;
    // the pre-warmed copy holds each layer's hidden and cell states.
    std::int64_t kept = 0;
    // Two float vectors per layer: a hidden size of 16 adds 2 * 16 * 4 = 128 bytes.
    for (const LSTMCell& layer : layers_)
        kept = sat_add(kept, sat_mul(2 * std::int64_t{layer.get_hidden_size()}, sizeof(float)));
    return sat_add(kept, sat_mul(sat_mul(get_in_channels() + get_out_channels(), std::max(max_buffer_size, 1)),
                                 sizeof(double)));
}

int LSTM::prewarm_samples() {
    const double rate = std::min(get_expected_sample_rate(), kMaxModelSampleRate);
    // A rate of 48000 under the cap gives 24000 frames; a rate below 2 truncates to 0 or less and
    // is raised to 1.
    return std::max(1, static_cast<int>(0.5 * rate));
}

std::unique_ptr<DSP> LSTMConfig::create(std::vector<float> weights, double expected_sample_rate) {
    return std::make_unique<LSTM>(in_channels, out_channels, num_layers, input_size, hidden_size, weights,
                                  expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_lstm_config(const nlohmann::json& config, double expected_sample_rate) {
    auto c = std::make_unique<LSTMConfig>();
    // These three keys are required and at throws when one is missing, while the channel counts
    // default to 1. The ranges of these three are checked later, in the LSTM constructor.
    c->num_layers = config.at("num_layers").get<int>();
    c->input_size = config.at("input_size").get<int>();
    c->hidden_size = config.at("hidden_size").get<int>();
    c->in_channels = config.value("in_channels", 1);
    c->out_channels = config.value("out_channels", 1);
    check_dimension("in_channels", c->in_channels, -kMaxIoChannels, kMaxIoChannels);
    check_dimension("out_channels", c->out_channels, -kMaxIoChannels, kMaxIoChannels);
    return c;
}

namespace {
ConfigParserRegistrar kRegisterLstm("LSTM", create_lstm_config);
}

} // namespace nam::lstm
