#pragma once

// A job that builds heavy effect state (convolvers, models, whole graphs) away from the
// audio thread. It holds a snapshot of its inputs and, after Run, its results; the effect
// that made it moves the results in under the controller's mutex and leaves the state it
// replaced inside the job, so destroying the job (off the audio thread) frees it.

#include <atomic>
#include <cstdint>

namespace tonewell {

class DeferredRebuild {
public:
    virtual ~DeferredRebuild() = default;

    // Performs the heavy build. Runs without the controller's mutex on a non-audio
    // thread; must not touch anything the running effect uses. May allocate.
    virtual void Run() = 0;
};

// Process-wide count of accepted changes that need a deferred rebuild. Effects raise it
// (any thread, lock-free) and the controller compares it with the value it saw last.
extern std::atomic<std::uint64_t> DeferredRebuildGeneration;

// Raises DeferredRebuildGeneration by one. Lock-free, never allocates.
void NoteDeferredRebuildPending() noexcept;

} // namespace tonewell
