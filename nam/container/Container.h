#pragma once

// A bundle of models of one amplifier at different sizes; a size in [0, 1] picks one.
//
// Threading: set_slimmable_size runs off the audio thread; it prepares the chosen
// submodel completely and only then publishes it. The audio thread takes the hand-over
// at its next block start without waiting. A submodel the audio thread may still be
// running is never reset: the switch waits (sleeping, bounded) until the audio thread
// has left it, and when it has not by then the size is kept and taken at the next
// chance (a later size, apply_pending_size, or reset).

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
    bool slimmable_size_pending() const override { return pending_.load() != kNone; }
    bool apply_pending_size() override;
    // The active submodel's own kept state (each submodel keeps one from its last reset).
    void capture_warm_state() override;
    bool restore_warm_state() noexcept override;
    bool warm_state_fits() noexcept override;

    // How long set_slimmable_size waits for the audio thread to leave the submodel it
    // needs; apply_pending_size does not wait.
    static constexpr int kSwitchWaitMs = 100;

    // Index the size would choose (first max_value above size, else the last; NaN: first).
    size_t choose(double size) const;
    size_t active_index() const { return ready_.load(); }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    // Marks the submodel the audio thread is about to run; the scope's end clears the
    // mark, also when the submodel throws.
    class BlockScope {
    public:
        explicit BlockScope(ContainerModel& container) : container_(container), model_(container.begin_block()) {}
        ~BlockScope() { container_.running_.store(kNone); }
        BlockScope(const BlockScope&) = delete;
        BlockScope& operator=(const BlockScope&) = delete;
        DSP& model() { return model_; }

    private:
        ContainerModel& container_;
        DSP& model_;
    };
    DSP& begin_block();
    // Under the lock: prepares and publishes chosen, or keeps it waiting while the audio
    // thread is still on it after waitMs. True when it is published.
    bool switch_to(size_t chosen, int waitMs);

    std::vector<Submodel> submodels_;
    std::atomic<size_t> ready_{0};     // prepared and published by the switching thread
    std::atomic<size_t> running_{kNone};  // what the audio thread is processing now
    std::atomic<size_t> pending_{kNone};  // a size's submodel still waiting to be switched to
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
