#pragma once

// Fork/join of one batch of independent jobs inside an audio block.
//
// Threading: ReleaseWorkers runs on the owner's real-time thread (one caller at a time
// per pool); it takes no lock, allocates nothing and returns only when every job of
// the batch is done. Configure and Stop run on non-real-time threads and may allocate.
// Workers sleep on the counting semaphore between batches and run only when posted:
// inside a host, a worker that kept watching for the next batch (or woke by its own
// clock ahead of it) would take processor time the host's other plug-ins need. Only the
// caller spins, and only while its own batch finishes.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/AudioThreadLocal.h"
#include "platform/RealtimeThread.h"

namespace tonewell {

struct SharedRealtimeWorkerPool;
struct CpuSetTopology;

class RealtimeWorkerPool {
public:
    // One job: called with the batch's context and a job index.
    using JobFunction = void (*)(void* context, int jobIndex);
    // Called on the caller once a job and every job before it are done.
    using JoinFunction = void (*)(void* context, int jobIndex);

    // Longest batch whose jobs may go to workers; the index and count are 8-bit fields
    // of the batch word. Jobs from this index on run on the caller.
    static constexpr int kMaxSharedJobs = 255;
    // Spin checks with a pause instruction before the waiting caller starts yielding.
    static constexpr int kPauseChecks = 10000;

    // Serial-only flag of the calling thread: while set, ReleaseWorkers called on this
    // thread runs every job itself in index order, and effects on this thread do not
    // claim the shared pool. False on every new thread; see SerialOnlyScope.
    static inline thread_local bool threadRunsJobsInline TONEWELL_AUDIO_THREAD_LOCAL = false;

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
    // job 0 and the indices from kMaxSharedJobs on run on the caller, these in order after
    // every shared job was claimed. When `joined` is given it is called on the caller for
    // every job in index order, each as soon as that job and those before it are done, so
    // the caller can use a finished job's results while later ones still run. Real-time
    // safe: no lock, no allocation, at most one semaphore post.
    void ReleaseWorkers(JobFunction job, void* context, int jobCount, JoinFunction joined = nullptr) noexcept;

    // A batch the caller would have opened now but holds back for a while (its splits
    // saved nothing of late); only counted. Same thread as ReleaseWorkers; no lock, no
    // allocation, no system call.
    void HeldBatch() noexcept;

    // Same call with the pool as first argument, for callers that hold a pool pointer.
    static void ReleaseWorkers(RealtimeWorkerPool& pool, JobFunction job, void* context, int jobCount) noexcept {
        pool.ReleaseWorkers(job, context, jobCount);
    }

    // Worker threads running; 0 means every batch runs on its caller. Any thread.
    int WorkerCount() const noexcept { return workerCount.load(std::memory_order_acquire); }

    // Semaphore posts that no worker has consumed yet. Any thread (diagnostics).
    int PendingWakeups() const noexcept { return pendingWakeups.load(std::memory_order_acquire); }

    // Workers off the semaphore: between a wake-up and the next sleep. Any thread
    // (diagnostics).
    int AwakeWorkers() const noexcept { return awakeWorkers.load(std::memory_order_acquire); }

    // Semaphore posts made by the pool's callers so far (a stop's posts not counted). Any
    // thread (diagnostics).
    std::uint64_t WakeupPosts() const noexcept { return wakeupPosts.load(std::memory_order_relaxed); }

    // Batches held back (HeldBatch) with workers running. Any thread (diagnostics).
    std::uint64_t HeldBatches() const noexcept { return heldBatches.load(std::memory_order_relaxed); }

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
    // `ordinal` is the worker's place in the pool, from 1; the caller is 0.
    void WorkerLoop(int ordinal) noexcept;
    // Claims and runs jobs of the open batch, starting at `preferredJob` (modulo the
    // batch's length), until none is left to hand out.
    void RunClaimedJobs(int preferredJob) noexcept;
    void Repin(PinState& pin) noexcept;

    static inline thread_local const RealtimeWorkerPool* currentWorkerPool TONEWELL_AUDIO_THREAD_LOCAL = nullptr;

    // Bits 0-7: jobs offered (1..255); 8-63: batch number. With the batch's job and
    // context on a cache line of its own: only the caller writes it, once per batch.
    alignas(64) std::atomic<std::uint64_t> batchWord{0};
    JobFunction job = nullptr;
    void* context = nullptr;
    std::uint64_t batchCounter = 0;
    // Per job, on lines of their own: the number of the last batch in which it was
    // claimed, and of the last in which it finished. The thread that claims a job block
    // after block finds its claim line in its own cache; the caller reads only the other
    // one, to join.
    struct alignas(64) JobClaim {
        std::atomic<std::uint64_t> batch{0};
        alignas(64) std::atomic<std::uint64_t> done{0};
    };
    JobClaim jobClaims[kMaxSharedJobs] = {};
    alignas(64) std::atomic<int> awakeWorkers{0};
    // Atomic: owners read it on the audio thread while Configure may change it.
    std::atomic<int> workerCount{0};
    std::atomic<int> pendingWakeups{0};
    std::atomic<bool> stopRequested{false};
    // Written by the caller only.
    std::atomic<std::uint64_t> wakeupPosts{0};
    std::atomic<std::uint64_t> heldBatches{0};
    // Atomic: Configure may run on the message thread while the audio thread opens a
    // batch (the mixer's multi-core switch).
    std::atomic<bool> pinWorkers{false};
    // Atomic: written by the caller per batch, read by workers after it.
    std::atomic<int> callerProcessor{-1};
    std::optional<platform::WakeSemaphore> wakeSemaphore;
    std::vector<std::thread> threads;
    std::mutex configMutex;
    const CpuSetTopology* topology = nullptr;
};

} // namespace tonewell
