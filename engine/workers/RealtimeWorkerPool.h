#pragma once

// Fork/join of one batch of independent jobs inside an audio block.
//
// Threading: ReleaseWorkers runs on the owner's real-time thread (one caller at a time
// per pool); it takes no lock, allocates nothing and returns only when every job of
// the batch is done. Configure and Stop run on non-real-time threads and may allocate.
// Workers sleep on a counting semaphore between batches; only the caller spins, and
// only while its own batch finishes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/RealtimeThread.h"

namespace tonewell {

struct SharedRealtimeWorkerPool;
struct CpuSetTopology;

class RealtimeWorkerPool {
public:
    // One job: called with the batch's context and a job index.
    using JobFunction = void (*)(void* context, int jobIndex);

    // Longest batch whose jobs may go to workers; the index and count are 8-bit fields
    // of the batch word. Jobs from this index on run on the caller.
    static constexpr int kMaxSharedJobs = 255;
    // Spin checks with a pause instruction before the waiting caller starts yielding.
    static constexpr int kPauseChecks = 10000;

    // Serial-only flag of the calling thread: while set, ReleaseWorkers called on this
    // thread runs every job itself in index order, and effects on this thread do not
    // claim the shared pool. False on every new thread; see SerialOnlyScope.
    static inline thread_local bool threadRunsJobsInline = false;

    // A pool without workers; constant-initialisable. No thread, no semaphore.
    constexpr RealtimeWorkerPool() noexcept {}
    // Stops the workers and closes the semaphore. Non-real-time thread.
    ~RealtimeWorkerPool();

    RealtimeWorkerPool(const RealtimeWorkerPool&) = delete;
    RealtimeWorkerPool& operator=(const RealtimeWorkerPool&) = delete;

    // Replaces the workers with `workerCount` new ones (none when 0 or less), keeping
    // them off the caller's core when `pinWorkers`. Old workers are joined first. A
    // thread that cannot start ends the starting; the pool runs with those that did.
    // Non-real-time thread; allocates.
    void Configure(int workerCount, bool pinWorkers);

    // As Configure, with pinning read from `topology` instead of the system's. The
    // topology must outlive the workers.
    void Configure(int workerCount, bool pinWorkers, const CpuSetTopology& topology);

    // Stops and joins every worker; nothing when there are none. A batch in flight
    // still finishes (its caller runs what no worker took). Non-real-time thread.
    void Stop();

    // Calls job(context, i) exactly once for every i in [0, jobCount) and returns when
    // all calls are done. Jobs run in no defined order on no defined thread, except that
    // indices from kMaxSharedJobs on run on the caller, in order, after every shared job
    // was claimed. Real-time safe: no lock, no allocation, at most one semaphore post.
    void ReleaseWorkers(JobFunction job, void* context, int jobCount) noexcept;

    // Same call with the pool as first argument, for callers that hold a pool pointer.
    static void ReleaseWorkers(RealtimeWorkerPool& pool, JobFunction job, void* context, int jobCount) noexcept {
        pool.ReleaseWorkers(job, context, jobCount);
    }

    // Worker threads running; 0 means every batch runs on its caller. Any thread.
    int WorkerCount() const noexcept { return workerCount.load(std::memory_order_acquire); }

    // Semaphore posts that no worker has consumed yet. Any thread (diagnostics).
    int PendingWakeups() const noexcept { return pendingWakeups.load(std::memory_order_acquire); }

    // True when the calling thread is one of this pool's workers.
    bool IsWorkerThread() const noexcept { return currentWorkerPool == this; }

    // A use of the process-wide shared pool, held by an effect that splits its own work.
    // Move-only. Destroying a token that holds a use releases it.
    class UserToken {
    public:
        UserToken() noexcept = default;
        UserToken(UserToken&& other) noexcept;
        UserToken& operator=(UserToken&& other) noexcept;
        UserToken(const UserToken&) = delete;
        UserToken& operator=(const UserToken&) = delete;
        ~UserToken();

        bool HoldsUse() const noexcept { return holdsUse; }

    private:
        friend class RealtimeWorkerPool;
        explicit UserToken(bool holds) noexcept : holdsUse(holds) {}
        bool holdsUse = false;
    };

    // Sets the calling thread's serial-only flag for the scope's life and restores the
    // previous value when it ends, also by an exception. Real-time safe.
    class SerialOnlyScope {
    public:
        SerialOnlyScope() noexcept : previous(threadRunsJobsInline) { threadRunsJobsInline = true; }
        ~SerialOnlyScope() { threadRunsJobsInline = previous; }
        SerialOnlyScope(const SerialOnlyScope&) = delete;
        SerialOnlyScope& operator=(const SerialOnlyScope&) = delete;

    private:
        bool previous;
    };

    // The process-wide shared pool. Exists before any code runs; the first call
    // registers its stop at process exit. Any thread; allocates nothing.
    static SharedRealtimeWorkerPool& Instance() noexcept;

    // Takes a use of the shared pool: the first use, on a machine with at least two
    // hardware threads, starts its one pinned worker. Non-real-time thread.
    static UserToken AddUser();

    // Gives back one use; the last one stops the shared worker. Non-real-time thread.
    static void RemoveUser();

    // Gives back the use `token` holds, if any, and leaves it empty.
    static void ReleaseUser(UserToken& token) noexcept;

    // Claim flag of the shared pool: true while one user runs a batch on it.
    static std::atomic<bool>& effectJobsClaimed;

private:
    struct PinState;

    void StopLocked();
    void ConfigureLocked(int count, bool pin, const CpuSetTopology* pinTopology);
    void WorkerLoop() noexcept;
    // Claims and runs jobs of the open batch until none is left to hand out.
    void RunClaimedJobs() noexcept;
    void Repin(PinState& pin) noexcept;

    static inline thread_local const RealtimeWorkerPool* currentWorkerPool = nullptr;

    // Bits 0-7: next job index; 8-15: jobs offered (1..255); 16-63: batch number.
    std::atomic<std::uint64_t> batchWord{0};
    std::atomic<int> completed{0};
    JobFunction job = nullptr;
    void* context = nullptr;
    std::uint64_t batchCounter = 0;
    // Atomic: owners read it on the audio thread while Configure may change it.
    std::atomic<int> workerCount{0};
    std::atomic<int> pendingWakeups{0};
    std::atomic<bool> stopRequested{false};
    // Atomic: Configure may run on the message thread while the audio thread opens a
    // batch (the mixer's multi-core switch).
    std::atomic<bool> pinWorkers{false};
    // Atomic: written by the caller per batch, read by workers between batches.
    std::atomic<int> callerProcessor{-1};
    std::optional<platform::WakeSemaphore> wakeSemaphore;
    std::vector<std::thread> threads;
    std::mutex configMutex;
    const CpuSetTopology* topology = nullptr;
};

} // namespace tonewell
