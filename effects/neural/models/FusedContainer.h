#pragma once

// A slimmable container of fused WaveNets: runs the submodel picked by the slimmable
// size. process (audio thread) takes no lock and never allocates; reset,
// set_dilation_multiplier and a switching set_slimmable_size are serialised by a mutex
// and run off the audio thread (they allocate).

#include "effects/neural/models/FusedWaveNet.h"

#include "nam/DSP.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tonewell::fusedwavenet {

class FusedContainer : public nam::DSP, public nam::SlimmableModel {
public:
    struct Submodel {
        double max_value = 1.0;
        std::unique_ptr<FusedWaveNet> model;
    };

    // Submodels in rising max_value order. Throws std::invalid_argument
    // "FusedContainer: no submodels" when the list is empty.
    FusedContainer(std::vector<Submodel> submodels, double expected_sample_rate);

    void prewarm() override;
    void process(double** input, double** output, int num_frames) override;
    void reset(double sample_rate, int max_buffer_size) override;
    void set_dilation_multiplier(int multiplier) override;
    // Every submodel: each keeps its buffers, and the multiplier re-sizes those already sized.
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    // A plain FusedWaveNet over the active submodel's weights, unprepared.
    std::unique_ptr<nam::DSP> clone() const override;
    void set_max_buffer_size(int size) override;
    // size in [0, 1]; prepares and prewarms the chosen submodel before it becomes active.
    void set_slimmable_size(double size) override;
    // The active submodel's own kept state (each keeps one from its last reset).
    void capture_warm_state() override;
    bool restore_warm_state() noexcept override;
    bool warm_state_fits() noexcept override;

    int ActiveIndex() const { return active_.load(std::memory_order_acquire); }
    const FusedWaveNet& SubmodelAt(int index) const { return *submodels_.at(index).model; }

private:
    std::vector<Submodel> submodels_;
    std::atomic<int> active_;
    std::atomic<int> in_process_{0};
    std::mutex mutex_;
    std::int32_t dilation_multiplier_ = 1;
};

} // namespace tonewell::fusedwavenet
