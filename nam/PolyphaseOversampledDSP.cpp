/*
 * Deals a mono stream out sample by sample to N model copies, runs them, and interleaves their
 * outputs back in the same order. process cuts a block into chunks; for each chunk process_chunk
 * fills the phase buffers, bumps generation_ to start the workers, runs group 0 itself and waits
 * until done_ reaches groups_ - 1. cursor_ names the phase that takes the next sample and moves on
 * even when a chunk comes out silent. After a timeout workers_behind_ bars the phase buffers until
 * the late workers have reported.
 */
#include "nam/PolyphaseOversampledDSP.h"

#include "nam/Limits.h"
#include "platform/RealtimeThread.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace nam {

PolyphaseOversampledDSP::PolyphaseOversampledDSP(std::vector<std::unique_ptr<DSP>> phases,
                                                 double expected_sample_rate, int thread_groups)
    : DSP(1, 1, expected_sample_rate), phases_(std::move(phases)) {
    const int N = static_cast<int>(phases_.size());
    if (N < 2)
        throw std::invalid_argument("PolyphaseOversampledDSP requires at least two phases.");
    for (const auto& p : phases_)
        if (!p || p->get_in_channels() != 1 || p->get_out_channels() != 1)
            throw std::invalid_argument("PolyphaseOversampledDSP phases must be non-null mono DSPs.");
    groups_ = std::clamp(thread_groups, 1, N);
    in_buf_.resize(N);
    out_buf_.resize(N);
    in_count_.assign(N, 0);
    read_pos_.assign(N, 0);
    in_ptr_.assign(N, nullptr);
    out_ptr_.assign(N, nullptr);
    const DSP& first = *phases_.front();
    if (first.has_loudness())
        set_loudness(first.get_loudness());
    if (first.has_input_level())
        set_input_level(first.get_input_level());
    if (first.has_output_level())
        set_output_level(first.get_output_level());
    // Started last, because a worker reads groups_ at once and later the phase buffers. Group 0
    // has no worker, so one group means no threads.
    for (int w = 0; w + 1 < groups_; ++w)
        workers_.emplace_back(&PolyphaseOversampledDSP::worker_main, this, w);
}

PolyphaseOversampledDSP::~PolyphaseOversampledDSP() {
    {
        // Under the mutex, so a worker between its check and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(mutex_);
        // stop_ is set before the generation changes, so a worker that sees the new generation
        // also sees the stop and does not run its group again.
        stop_.store(true);
        generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (auto& t : workers_)
        if (t.joinable())
            t.join();
}

// Shares a total of 65536 spins among the workers, so many workers burn less time each: 17 groups
// give 16 workers 4096 spins each, while 2 groups hit the upper bound of 8192.
int PolyphaseOversampledDSP::spin_budget(int thread_groups) {
    return std::clamp(65536 / std::max(thread_groups - 1, 1), 512, 8192);
}

void PolyphaseOversampledDSP::set_max_buffer_size(int m) {
    m = std::max(m, 1);
    DSP::set_max_buffer_size(m);
    const int N = get_phase_count();
    // Rounded-up share of a block plus one spare sample: m = 10 and N = 4 give 3 + 1 = 4, wherever
    // the cursor starts.
    const int L = (m + N - 1) / N + 1;
    for (int p = 0; p < N; ++p) {
        in_buf_[p].resize(L, 0.0);
        out_buf_[p].resize(L, 0.0);
        // Taken again after each resize, which may move the storage. &in_ptr_[p] then serves as
        // the one-channel pointer array that a phase's process expects.
        in_ptr_[p] = in_buf_[p].data();
        out_ptr_[p] = out_buf_[p].data();
    }
}

// Must use the same per-phase size as reset and set_max_buffer_size. For 512 samples and 4 phases
// that is 129, so the buffers here take 2 * 4 * 129 * 8 = 8256 bytes before the phases add theirs.
std::int64_t PolyphaseOversampledDSP::reset_bytes(int, int max_buffer_size) const {
    const int N = get_phase_count();
    const int phase = (std::max(max_buffer_size, 1) + N - 1) / N + 1;
    std::int64_t bytes = sat_mul(sat_mul(2 * std::int64_t{N}, phase), sizeof(double));
    for (const auto& p : phases_)
        bytes = sat_add(bytes, p->reset_bytes(1, phase));
    return bytes;
}

void PolyphaseOversampledDSP::reset(double rate, int m) {
    store_external_sample_rate(rate);
    set_max_buffer_size(m);
    cursor_ = 0;
    // Set here because the loop below captures each phase directly, not through this class's
    // capture_warm_state.
    kept_cursor_ = 0;
    const int N = get_phase_count();
    phase_size_ = (std::max(m, 1) + N - 1) / N + 1;
    for (auto& p : phases_) {
        p->reset(rate / N, phase_size_);
        p->prewarm();
        // The state after this second prewarm is the one a reset returns to.
        p->capture_warm_state();
    }
}

void PolyphaseOversampledDSP::capture_warm_state() {
    for (auto& p : phases_)
        p->capture_warm_state();
    // The phases' states hold only with the next sample going to the same phase.
    kept_cursor_ = cursor_;
}

// The acquire load pairs with the worker's release increment, so once the count is full the phases
// can be read here.
bool PolyphaseOversampledDSP::warm_state_fits() noexcept {
    if (workers_behind_ && done_.load(std::memory_order_acquire) < groups_ - 1)
        return false;
    for (auto& p : phases_)
        if (!p->warm_state_fits())
            return false;
    return true;
}

bool PolyphaseOversampledDSP::restore_warm_state() noexcept {
    // Every phase is checked before the first is restored, so a refusal leaves no mix of old and
    // restored states. Passing also proves that late workers have finished, which is why
    // workers_behind_ may be cleared below.
    if (!PolyphaseOversampledDSP::warm_state_fits())
        return false;
    for (auto& p : phases_)
        p->restore_warm_state();
    workers_behind_ = false;
    cursor_ = kept_cursor_;
    return true;
}

void PolyphaseOversampledDSP::prewarm() {
    // Without a size, process would output only silence.
    if (get_max_buffer_size() == 0)
        set_max_buffer_size(4096);
    for (auto& p : phases_)
        p->prewarm();
}

void PolyphaseOversampledDSP::set_slimmable_size(double size) {
    for (auto& p : phases_)
        if (auto* s = dynamic_cast<SlimmableModel*>(p.get()))
            s->set_slimmable_size(size);
}

// True as soon as one phase is pending; phases that are not SlimmableModel are skipped.
bool PolyphaseOversampledDSP::slimmable_size_pending() const {
    for (const auto& p : phases_)
        if (const auto* s = dynamic_cast<const SlimmableModel*>(p.get()); s != nullptr && s->slimmable_size_pending())
            return true;
    return false;
}

bool PolyphaseOversampledDSP::apply_pending_size() {
    bool done = true;
    for (auto& p : phases_)
        if (auto* s = dynamic_cast<SlimmableModel*>(p.get()))
            done = s->apply_pending_size() && done;
    return done;
}

void PolyphaseOversampledDSP::run_group(int group) {
    const int N = get_phase_count();
    // Steps by groups_ so that each phase belongs to exactly one group: 8 phases in 3 groups split
    // into 0 3 6, 1 4 7 and 2 5. A chunk shorter than N leaves some phases without samples, and
    // those are skipped.
    for (int p = group; p < N; p += groups_)
        if (in_count_[p] > 0)
            phases_[p]->process(&in_ptr_[p], &out_ptr_[p], in_count_[p]);
}

void PolyphaseOversampledDSP::process(double** input, double** output, int num_frames) {
    if (num_frames <= 0)
        return;
    if (get_max_buffer_size() == 0) {
        std::fill(output[0], output[0] + num_frames, 0.0);
        return;
    }
    // Phases were sized by reset (or by the loader's prewarm) for at most this many
    // samples per block; keep every chunk within it.
    const int N = get_phase_count();
    int chunk = get_max_buffer_size();
    const int phase_limit = phase_size_ > 0 ? phase_size_ : std::max(1, phases_.front()->get_max_buffer_size());
    // A chunk of (phase_limit - 1) * N samples gives each phase phase_limit - 1 of them. If
    // set_max_buffer_size raises the maximum to 1024 after a reset for 512 with 4 phases, the
    // phases still hold 129, so chunks stay at 512.
    chunk = std::min(chunk, std::max(1, (phase_limit - 1) * N));
    for (int offset = 0; offset < num_frames; offset += chunk)
        process_chunk(input[0] + offset, output[0] + offset, std::min(chunk, num_frames - offset));
}

void PolyphaseOversampledDSP::process_chunk(const double* input, double* output, int n) {
    const int N = get_phase_count();
    if (workers_behind_) {
        // Do not touch phase buffers while a late worker may still run on them.
        if (done_.load(std::memory_order_acquire) < groups_ - 1) {
            std::fill(output, output + n, 0.0);
            // The cursor keeps counting through silence, so later samples go to the phases they
            // would have reached anyway.
            cursor_ = (cursor_ + n) % N;
            return;
        }
        workers_behind_ = false;
    }
    std::fill(in_count_.begin(), in_count_.end(), 0);
    int c = cursor_;
    // With N = 4, cursor 3 and n = 6 the samples go to phases 3, 0, 1, 2, 3, 0, and the next chunk
    // starts at phase 1.
    for (int k = 0; k < n; ++k) {
        in_buf_[c][in_count_[c]++] = input[k];
        c = (c + 1) % N;
    }
    bool complete = true;
    if (groups_ == 1) {
        run_group(0);
    } else {
        // Cleared before the generation is published; the other way round, a quick worker's
        // increment could be wiped and the wait below would run into its deadline. The release
        // makes the filled buffers and counts visible to the workers.
        done_.store(0, std::memory_order_relaxed);
        generation_.fetch_add(1, std::memory_order_release);
        // Wake sleepers without the mutex: a worker re-checks the generation under the
        // mutex before it sleeps and waits with a time limit, so no wake-up is lost for
        // longer than that limit; the audio thread never blocks on the mutex.
        wake_.notify_all();
        run_group(0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxWaitMs);
        int pauses = 0;
        while (done_.load(std::memory_order_acquire) < groups_ - 1) {
            tonewell::platform::PauseProcessor();
            // Reads the clock only once per 16384 pauses, which keeps the loop cheap but lets it
            // run slightly past the deadline.
            if (++pauses == 16384) {
                pauses = 0;
                tonewell::platform::YieldTimeSlice();
                if (std::chrono::steady_clock::now() > deadline) {
                    complete = false;
                    break;
                }
            }
        }
    }
    if (!complete) {
        // A late worker may still be writing its output buffers, so none of them is read for this
        // chunk.
        workers_behind_ = true;
        std::fill(output, output + n, 0.0);
        cursor_ = (cursor_ + n) % N;
        return;
    }
    std::fill(read_pos_.begin(), read_pos_.end(), 0);
    c = cursor_;
    // Starts from the same cursor as the dealing loop, so output k comes from the phase that took
    // input k.
    for (int k = 0; k < n; ++k) {
        output[k] = out_buf_[c][read_pos_[c]++];
        c = (c + 1) % N;
    }
    cursor_ = (cursor_ + n) % N;
}

// Runs group w + 1 once per generation. A new generation is published only after all workers have
// reported the last one, so none is skipped, and since only inequality with seen counts,
// wrap-around of the counter does no harm.
void PolyphaseOversampledDSP::worker_main(int w) {
    tonewell::platform::TryJoinProAudioClass();
    const int budget = spin_budget(groups_);
    int seen = 0, spins = 0;
    for (;;) {
        const int gen = generation_.load(std::memory_order_acquire);
        if (gen == seen) {
            if (stop_.load())
                return;
            if (spins < budget) {
                ++spins;
                tonewell::platform::PauseProcessor();
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            // Bounded wait: the audio thread notifies without the mutex.
            wake_.wait_for(lock, std::chrono::milliseconds(1),
                           [&] { return stop_.load() || generation_.load(std::memory_order_acquire) != seen; });
            spins = 0;
            continue;
        }
        if (stop_.load())
            return;
        spins = 0;
        seen = gen;
        try {
            run_group(w + 1);
        } catch (...) {
            // A phase must not take the process down; its output is whatever it wrote.
        }
        // Counted even after an exception; otherwise the audio thread would time out and
        // workers_behind_ would never clear. The release publishes the phase outputs to the
        // waiting thread.
        done_.fetch_add(1, std::memory_order_release);
    }
}

} // namespace nam
