#pragma once

#include "nam/DSP.h"
#include "nam/layers/Weights.h"

#include <nlohmann/json.hpp>

#include <Eigen/Dense>

#include <memory>
#include <vector>

namespace nam::lstm {


// One LSTM layer; gate rows in the order input, forget, cell candidate, output.
class LSTMCell {
public:
    LSTMCell(int input_size, int hidden_size, WeightIterator& weights);
    // Audio thread; x has input_size entries. Never allocates.
    void process(const Eigen::Ref<const Eigen::VectorXf>& x);
    // As process, with the kernel choice made once by the caller (vector: AVX2/FMA form).
    void process(const Eigen::Ref<const Eigen::VectorXf>& x, bool vector);
    auto get_hidden_state() const { return xh_.tail(hidden_size_); }
    int get_hidden_size() const { return hidden_size_; }
    // The hidden and cell states: what carries over to the next frame.
    void visit_state(StateVisitor& visitor);

private:
    Eigen::MatrixXf weight_;
    Eigen::VectorXf bias_;
    Eigen::VectorXf xh_;
    Eigen::VectorXf gates_;
    Eigen::VectorXf cell_;
    int input_size_;
    int hidden_size_;
};

class LSTM : public DSP {
public:
    // Throws std::runtime_error when the weight list is shorter than the layers need,
    // before anything is read past its end.
    LSTM(int in_channels, int out_channels, int num_layers, int input_size, int hidden_size,
         const std::vector<float>& weights, double expected_sample_rate);
    void process(double** input, double** output, int num_frames) override;
    int prewarm_samples() override;
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    void visit_state(StateVisitor& visitor) override;

private:
    void process_frame(bool vector);

    Eigen::MatrixXf head_weight_;
    Eigen::VectorXf head_bias_;
    std::vector<LSTMCell> layers_;
    Eigen::VectorXf input_;
    Eigen::VectorXf output_;
    Eigen::VectorXf handover_;
};

struct LSTMConfig : public ModelConfig {
    int num_layers = 0;
    int input_size = 1;
    int hidden_size = 1;
    int in_channels = 1;
    int out_channels = 1;
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

// Values an LSTM of this shape reads (saturating).
std::int64_t lstm_weight_count(int num_layers, int input_size, int hidden_size, int out_channels);
std::unique_ptr<ModelConfig> create_lstm_config(const nlohmann::json& config, double expected_sample_rate);

} // namespace nam::lstm
