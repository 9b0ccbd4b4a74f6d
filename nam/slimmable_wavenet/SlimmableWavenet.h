#pragma once

// A WaveNet that can run with fewer channels than it was trained with: the size in
// [0, 1] picks per-array channel counts, and a sliced WaveNet is built from the leading
// rows and columns of every weight block.
//
// Threading: set_slimmable_size runs off the audio thread and builds, resets and
// prewarms the derived model there. process takes it over at its next block with one
// atomic exchange; the model it replaces is handed back (lock-free list) and freed by
// the next set_slimmable_size or the destructor, never on the audio thread.

#include "nam/DSP.h"
#include "nam/wavenet/WaveNetConfig.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace nam::slimmable_wavenet {

class SlimmableWavenet : public DSP, public SlimmableModel {
public:
    struct StagedSlimModel {
        std::unique_ptr<DSP> model;
        std::vector<int> channels;
        StagedSlimModel* next_retired = nullptr;
    };

    // Makes the model for one set of per-array channel counts from its sliced records and
    // weights; a null result leaves that size to the library's WaveNet.
    using ModelBuilder = std::function<std::unique_ptr<DSP>(const std::vector<wavenet::LayerArrayParams>& params,
                                                            const std::vector<float>& weights, double sample_rate)>;

    SlimmableWavenet(std::vector<wavenet::LayerArrayParams> layer_arrays,
                     std::vector<std::vector<int>> allowed_channels, int in_channels, float head_scale, bool with_head,
                     nlohmann::json condition_json, std::vector<float> weights, double expected_sample_rate);
    ~SlimmableWavenet() override;

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    bool supports_process_strided() const override;
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) override;
    void reset(double sample_rate, int max_buffer_size) override;
    void set_dilation_multiplier(int m) override;
    // The running and staged slices, each counted at the largest slice: a later size
    // change builds it at the prepared multiplier and block.
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    std::unique_ptr<DSP> clone() const override { return nullptr; }
    // size is clamped to [0, 1]; NaN counts as 1 (full size).
    void set_slimmable_size(double size) override;
    // The running model's own kept state; a staged model has not run since its reset.
    void capture_warm_state() override;
    bool restore_warm_state() noexcept override;
    bool warm_state_fits() noexcept override;

    // Per-array channel counts a size selects.
    std::vector<int> targets_for(double size) const;
    // Channel counts of the model the audio thread is running (off the audio thread).
    std::vector<int> current_channels() const { return active_.load()->channels; }
    // The model the audio thread is running (off the audio thread, for inspection).
    const DSP& current_model() const { return *active_.load()->model; }
    // Builds every later size, and the current one again at once, with the builder. Off
    // the audio thread and before the model is first processed: the model it replaces is
    // freed here.
    void set_model_builder(ModelBuilder builder);

private:
    std::unique_ptr<StagedSlimModel> build(const std::vector<int>& targets) const;
    void take_staged();
    void free_retired();

    std::vector<wavenet::LayerArrayParams> params_;
    std::vector<std::vector<int>> allowed_;
    int in_channels_;
    float head_scale_;
    nlohmann::json condition_json_;
    std::vector<float> weights_;
    ModelBuilder builder_;
    std::atomic<StagedSlimModel*> active_{nullptr};
    std::atomic<StagedSlimModel*> staged_{nullptr};
    std::atomic<StagedSlimModel*> retired_{nullptr};
    int max_buffer_size_ = 0;
    double sample_rate_ = 0.0;
    int dilation_multiplier_ = 1;
};

struct SlimmableWavenetConfig : public ModelConfig {
    nlohmann::json config;
    double sample_rate = -1.0;
    std::unique_ptr<DSP> create(std::vector<float> weights, double sample_rate) override;
};

std::unique_ptr<ModelConfig> create_slimmable_wavenet_config(const nlohmann::json& config, double sample_rate);

// Sliced records and weights for the given per-array targets (exposed for tests).
std::vector<wavenet::LayerArrayParams> slice_params(const std::vector<wavenet::LayerArrayParams>& full,
                                                    const std::vector<int>& targets);
std::vector<float> slice_weights(const std::vector<wavenet::LayerArrayParams>& full, const std::vector<int>& targets,
                                 const std::vector<float>& weights);

} // namespace nam::slimmable_wavenet
