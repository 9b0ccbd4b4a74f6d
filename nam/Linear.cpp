/*
 * Runs a direct-form FIR filter over a buffered input history and builds that filter from a parsed
 * configuration. The registered parser reads and bounds the dimensions, create checks the weight
 * count, and the constructor lays the weights out for a forward scan. Processing splits a block
 * into prepared-size chunks, each of which is stored in the history, filtered and then stepped
 * past.
 */
#include "nam/Linear.h"

#include "nam/Limits.h"
#include "nam/ModelRegistry.h"

#include <algorithm>
#include <stdexcept>

namespace nam {

namespace {
constexpr const char* kParamsMismatch = "Params vector does not match expected size based on architecture parameters";
}

Linear::Linear(int in_channels, int out_channels, int receptive_field, bool bias, std::vector<float> weights,
               double expected_sample_rate)
    : Buffer(in_channels, out_channels, receptive_field, expected_sample_rate) {
    if (static_cast<long long>(weights.size()) != static_cast<long long>(receptive_field) + (bias ? 1 : 0))
        throw std::runtime_error(kParamsMismatch);
    kernel_.resize(receptive_field);
    // Stored reversed so that kernel and history both run from oldest to newest: weights {a, b, c}
    // become {c, b, a}, and a meets the current sample.
    for (int i = 0; i < receptive_field; ++i)
        kernel_[i] = weights[receptive_field - 1 - i];
    bias_ = bias ? weights[receptive_field] : 0.0f;
    in_ptr_.resize(in_channels);
}

void Linear::process(double** input, double** output, int num_frames) {
    const int chunk = std::max(1, get_max_buffer_size());
    for (int offset = 0; offset < num_frames; offset += chunk)
        process_chunk(input, output, offset, std::min(chunk, num_frames - offset));
}

void Linear::process_chunk(double** input, double** output, int offset, int n) {
    for (int c = 0; c < get_in_channels(); ++c)
        in_ptr_[c] = input[c] + offset;
    // The new samples must be in the history before any window is read, since the last tap of each
    // window falls on the current one.
    Buffer::update_buffers(in_ptr_.data(), n);
    const int common = std::min(get_in_channels(), get_out_channels());
    for (int c = 0; c < get_out_channels(); ++c) {
        double* out = output[c] + offset;
        if (c >= common) {
            std::fill(out, out + n, 0.0);
            continue;
        }
        const float* h = input_buffers_[c].data();
        for (int k = 0; k < n; ++k) {
            // With receptive_field_ 3 and k 0 the window covers offset - 2 to offset. With 0 taps
            // the sum stays 0 and the output is the bias alone.
            const float* window = h + input_buffer_offset_ + k - receptive_field_ + 1;
            float sum = 0.0f;
            for (int i = 0; i < receptive_field_; ++i)
                sum += window[i] * kernel_[i];
            out[k] = static_cast<double>(sum + bias_);
        }
    }
    // Only after the last channel, because all of them index from the same offset.
    advance_input_buffer(n);
}

namespace linear {

std::unique_ptr<DSP> LinearConfig::create(std::vector<float> weights, double expected_sample_rate) {
    // Check the count before the history is allocated from receptive_field.
    if (static_cast<long long>(weights.size()) != static_cast<long long>(receptive_field) + (bias ? 1 : 0))
        throw std::runtime_error(kParamsMismatch);
    return std::make_unique<Linear>(in_channels, out_channels, receptive_field, bias, std::move(weights),
                                    expected_sample_rate);
}

std::unique_ptr<ModelConfig> create_linear_config(const nlohmann::json& config, double expected_sample_rate) {
    auto c = std::make_unique<LinearConfig>();
    c->receptive_field = config.at("receptive_field").get<int>();
    c->bias = config.at("bias").get<bool>();
    c->in_channels = config.value("in_channels", 1);
    c->out_channels = config.value("out_channels", 1);
    check_dimension("receptive_field", c->receptive_field, 0, kMaxReceptiveField);
    // Counts below 1 pass this range; the DSP constructor refuses them with its own message.
    check_dimension("in_channels", c->in_channels, -kMaxIoChannels, kMaxIoChannels);
    check_dimension("out_channels", c->out_channels, -kMaxIoChannels, kMaxIoChannels);
    return c;
}

namespace {
ConfigParserRegistrar kRegisterLinear("Linear", create_linear_config);
}

} // namespace linear
} // namespace nam
