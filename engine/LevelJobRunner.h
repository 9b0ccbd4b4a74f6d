#pragma once

// Seam between the graph executor and the real-time worker pool. The executor decides
// how many workers a graph deserves and hands wide, heavy levels to this runner; until
// the worker pool exists the runner executes every job in line on the calling thread,
// which gives the same result because jobs of one level are independent.

#include <cstddef>

namespace tonewell {

class LevelJobRunner {
public:
    using Job = void (*)(void* context, int index);

    // Records the worker count (0 stops any workers) and the pinning wish.
    // Message thread; never while a batch runs.
    void Configure(int workers, bool pinThreads) {
        workers_ = workers > 0 ? workers : 0;
        pinned_ = pinThreads;
    }

    int WorkerCount() const { return workers_; }
    bool Pinned() const { return pinned_; }

    // Runs job(context, 0 .. count-1) and returns when all are done. Audio thread;
    // never allocates, locks or waits.
    void ReleaseWorkers(int count, Job job, void* context) {
        for (int i = 0; i < count; ++i) {
            job(context, i);
        }
        ++batches_;
    }

    // Batches handed over since construction (diagnostics and tests).
    std::size_t BatchCount() const { return batches_; }

    void Stop() { workers_ = 0; }

private:
    int workers_ = 0;
    bool pinned_ = false;
    std::size_t batches_ = 0;
};

} // namespace tonewell
