#pragma once

// A bundle of models of one amplifier at different sizes; a size in [0, 1] picks one.
//
// Threading: set_slimmable_size runs off the audio thread; it prepares the chosen
// submodel completely and only then publishes it. The audio thread takes the hand-over
// at its next block start without waiting. A submodel the audio thread may still be
// running is never reset: the switch waits (sleeping, bounded) until the audio thread
// has left it.

#include "nam/DSP.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace nam::container {

struct Submodel {
    double max_value = 1.0;
    std::unique_ptr<DSP> model;
};

class ContainerModel : public DSP, public SlimmableModel {
public:
    // Throws std::runtime_error on an empty, unsorted or short list, a rate mismatch or a
    // submodel that is not mono.
    ContainerModel(std::vector<Submodel> submodels, double expected_sample_rate);

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    bool supports_process_strided() const override;
    void process_strided(const double* input, int input_stride, double* output, int output_stride,
                         int num_frames) override;
    void reset(double sample_rate, int max_buffer_size) override;
    void set_dilation_multiplier(int m) override;
    // Every submodel: each keeps its buffers, and the multiplier re-sizes those already sized.
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    std::unique_ptr<DSP> clone() const override;
    void set_slimmable_size(double size) override;

    // Index the size would choose (first max_value above size, else the last; NaN: first).
    size_t choose(double size) const;
    size_t active_index() const { return ready_.load(); }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    DSP& begin_block();
    void end_block() { running_.store(kNone); }

    std::vector<Submodel> submodels_;
    std::atomic<size_t> ready_{0};     // prepared and published by the switching thread
    std::atomic<size_t> running_{kNone};  // what the audio thread is processing now
    std::mutex mutex_;
    int dilation_multiplier_ = 1;
};

struct ContainerConfig : public ModelConfig {
    nlohmann::json config;
    double sample_rate = -1.0;
    std::unique_ptr<DSP> create(std::vector<float> weights, double expected_sample_rate) override;
};

std::unique_ptr<ModelConfig> create_container_config(const nlohmann::json& config, double sample_rate);

} // namespace nam::container
