#pragma once

// The process-wide pool that effects splitting their own per-block work share
// (RealtimeWorkerPool::Instance). One pinned worker while at least one such effect
// holds a use, on a machine with at least two hardware threads; none otherwise.

#include <atomic>
#include <mutex>

#include "engine/workers/RealtimeWorkerPool.h"

namespace tonewell {

struct SharedRealtimeWorkerPool {
    RealtimeWorkerPool pool;
    // True while one user runs a batch on `pool`; users never wait for it.
    std::atomic<bool> claimed{false};
    // Guards userCount; taken before the pool's own configuration mutex.
    std::mutex userMutex;
    int userCount = 0;

    constexpr SharedRealtimeWorkerPool() noexcept {}

    // Runs the batch on the shared pool when it has a worker, the calling thread's
    // serial-only flag is clear and the claim is free; returns false otherwise, and the
    // caller then runs the same work itself. Never waits. Real-time safe.
    bool TryReleaseWorkers(RealtimeWorkerPool::JobFunction job, void* context, int jobCount) noexcept;
};

} // namespace tonewell
