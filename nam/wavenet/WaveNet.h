#pragma once

#include "nam/DSP.h"
#include "nam/wavenet/Head.h"
#include "nam/wavenet/LayerArray.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <Eigen/Dense>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nam::wavenet {

// General WaveNet: optional condition model, chained layer arrays, head scale and an
// optional post-stack head. process/process_strided never allocate; a block longer than
// the prepared maximum runs in chunks of the maximum.
class WaveNet : public DSP {
public:
    // Checks every shape rule the run needs and the weight count before allocating.
    WaveNet(int in_channels, const std::vector<LayerArrayParams>& layer_arrays, float head_scale, bool with_head,
            std::optional<HeadParams> head, std::vector<float> weights, std::unique_ptr<DSP> condition_dsp,
            double expected_sample_rate, nlohmann::json raw_config = nlohmann::json());

    void process(double** input, double** output, int num_frames) override;
    bool supports_process_strided() const override { return get_in_channels() == 1 && get_out_channels() == 1; }
    // Throws std::runtime_error for models that are not mono in and out.
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) override;
    void set_dilation_multiplier(int multiplier) override;
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    std::unique_ptr<DSP> clone() const override;
    int prewarm_samples() override { return prewarm_samples_; }
    void set_max_buffer_size(int size) override;
    // The condition model's state, every array's histories and the head's.
    void visit_state(StateVisitor& visitor) override;

    virtual void compute_condition(int num_frames);
    virtual void load_input(double** input, int num_frames);
    virtual int condition_channel_count() const { return get_in_channels(); }

    float get_head_scale() const { return head_scale_; }
    int get_dilation_multiplier() const { return dilation_multiplier_; }

    friend void assign_weights(WaveNet& model, const std::vector<float>& weights);

private:
    void run_arrays(int num_frames);
    void compute_prewarm_samples();
    int chunk_size() const;

    Eigen::MatrixXf input_;
    Eigen::MatrixXf condition_;
    std::unique_ptr<DSP> condition_dsp_;
    std::vector<std::vector<double>> condition_input_;
    std::vector<std::vector<double>> condition_output_;
    std::vector<double*> condition_input_ptrs_;
    std::vector<double*> condition_output_ptrs_;
    nlohmann::json raw_config_;
    std::vector<float> weights_;
    int dilation_multiplier_ = 1;
    std::vector<LayerArray> layer_arrays_;
    float head_scale_;
    std::unique_ptr<Head> head_;
    Eigen::MatrixXf head_input_;
    int prewarm_samples_ = 1;
    std::int64_t expected_weights_ = 0;
    std::vector<double*> in_ptrs_;
};

// Number of weights the model described by these records takes, head_scale included.
// Saturates instead of overflowing.
std::int64_t expected_weight_count(const std::vector<LayerArrayParams>& layer_arrays,
                                   const std::optional<HeadParams>& head);
// Hands the flat list to the model's components; throws std::runtime_error "Weight
// mismatch: ..." when the count differs.
void assign_weights(WaveNet& model, const std::vector<float>& weights);

} // namespace nam::wavenet
