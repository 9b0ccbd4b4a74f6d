#pragma once

// Runs a mono model at N times its trained rate: phase k takes samples k, k + N, ...
// of the stream, each phase is its own copy of the model, and the phases may run in
// parallel on G - 1 worker threads plus the calling thread.
//
// Threading: process runs on the audio thread and never allocates, locks or sleeps; it
// waits for the workers by spinning, for at most kMaxWaitMs. A worker that has not
// finished by then makes the block silent (its phase buffers are left alone until it
// has). reset, set_max_buffer_size, set_slimmable_size and destruction run while no
// block is being processed.

#include "nam/DSP.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nam {

class PolyphaseOversampledDSP : public DSP, public SlimmableModel {
public:
    // Throws std::invalid_argument with fewer than two phases or a phase that is not a
    // non-null mono model. Starts G - 1 workers, G = thread_groups clamped to [1, N].
    PolyphaseOversampledDSP(std::vector<std::unique_ptr<DSP>> phases, double expected_sample_rate, int thread_groups);
    ~PolyphaseOversampledDSP() override;

    void prewarm() override;
    // Channel 0 only. Blocks longer than the prepared maximum run in chunks of it.
    void process(double** input, double** output, int num_frames) override;
    // sample_rate is the fast rate; each phase is reset at sample_rate / N.
    void reset(double sample_rate, int max_buffer_size) override;
    void set_max_buffer_size(int size) override;
    // The phases do not dilate: each runs at its own rate for its share of the block.
    std::int64_t reset_bytes(int dilation_multiplier, int max_buffer_size) const override;
    void set_slimmable_size(double size) override;
    bool slimmable_size_pending() const override;
    bool apply_pending_size() override;
    // Every phase's kept state, and the cursor where the capture found it (the first
    // phase after a reset). False, with nothing changed, while a late worker may still run
    // on a phase, or when a phase keeps no fitting copy.
    void capture_warm_state() override;
    bool restore_warm_state() noexcept override;
    bool warm_state_fits() noexcept override;

    int get_thread_groups() const { return groups_; }
    int get_phase_count() const { return static_cast<int>(phases_.size()); }
    int get_phase_cursor() const { return cursor_; }
    const DSP& phase(int index) const { return *phases_[index]; }
    // Spin budget of each worker before it sleeps.
    static int spin_budget(int thread_groups);

    static constexpr int kMaxWaitMs = 250;

private:
    void worker_main(int worker_index);
    void run_group(int group);
    void process_chunk(const double* input, double* output, int n);

    std::vector<std::unique_ptr<DSP>> phases_;
    int groups_ = 1;
    int cursor_ = 0;
    int kept_cursor_ = 0;  // the cursor the last capture (or reset) found
    std::vector<std::vector<double>> in_buf_, out_buf_;
    std::vector<int> in_count_, read_pos_;
    std::vector<double*> in_ptr_, out_ptr_;
    std::vector<std::thread> workers_;
    std::atomic<int> generation_{0};
    std::atomic<int> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool workers_behind_ = false;  // a timed-out generation has not completed yet
    int phase_size_ = 0;           // samples each phase was sized for
};

} // namespace nam
