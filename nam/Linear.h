#pragma once

#include "nam/Buffer.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace nam {

// FIR model: output[k] = sum_m w[m] * x[k - m] (+ bias) on every channel shared by
// input and output; further outputs are silent.
class Linear : public Buffer {
public:
    // Throws std::runtime_error on a weight count other than receptive_field (+1 with bias).
    Linear(int in_channels, int out_channels, int receptive_field, bool bias, std::vector<float> weights,
           double expected_sample_rate);

    // Audio thread; no allocation once sized.
    void process(double** input, double** output, int num_frames) override;

private:
    void process_chunk(double** input, double** output, int offset, int n);

    std::vector<float> kernel_;
    float bias_ = 0.0f;
    std::vector<double*> in_ptr_;
};

namespace linear {

struct LinearConfig : public ModelConfig {
    int receptive_field = 0;
    bool bias = false;
    int in_channels = 1;
    int out_channels = 1;
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> create_linear_config(const nlohmann::json& config, double expected_sample_rate);

} // namespace linear
} // namespace nam
