#include "engine/workers/RealtimeWorkerPool.h"

#include <algorithm>
#include <system_error>

#include "engine/workers/CpuSetTopology.h"
#include "engine/workers/ThreadSetup.h"
#include "platform/RealtimeThread.h"

namespace tonewell {
namespace {

constexpr unsigned JobLimitOf(std::uint64_t word) noexcept { return static_cast<unsigned>(word & 0xFFu); }
constexpr std::uint64_t BatchOf(std::uint64_t word) noexcept { return word >> 8; }

} // namespace

struct RealtimeWorkerPool::PinState {
    int appliedCore = -1;
    std::vector<std::uint32_t> scratch;
};

RealtimeWorkerPool::~RealtimeWorkerPool() {
    Stop();
    wakeSemaphore.reset();
}

void RealtimeWorkerPool::Configure(int count, bool pin) {
    std::lock_guard<std::mutex> lock(configMutex);
    ConfigureLocked(count, pin, nullptr);
}

void RealtimeWorkerPool::Configure(int count, bool pin, const CpuSetTopology& pinTopology) {
    std::lock_guard<std::mutex> lock(configMutex);
    ConfigureLocked(count, pin, &pinTopology);
}

void RealtimeWorkerPool::ConfigureLocked(int count, bool pin, const CpuSetTopology* pinTopology) {
    StopLocked();
    if (count <= 0) {
        return;
    }
    if (!wakeSemaphore) {
        try {
            wakeSemaphore.emplace(0);
        } catch (...) {
            return;
        }
    }
    stopRequested.store(false, std::memory_order_relaxed);
    callerProcessor.store(-1, std::memory_order_relaxed);
    pinWorkers.store(pin, std::memory_order_relaxed);
    topology = nullptr;
    if (pin) {
        topology = pinTopology != nullptr ? pinTopology : &CpuSetTopology::Instance();
    }
    threads.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            threads.emplace_back([this, i] { WorkerLoop(i + 1); });
        } catch (const std::system_error&) {
            break;
        }
    }
    workerCount.store(static_cast<int>(threads.size()), std::memory_order_release);
}

void RealtimeWorkerPool::Stop() {
    std::lock_guard<std::mutex> lock(configMutex);
    StopLocked();
}

void RealtimeWorkerPool::StopLocked() {
    if (threads.empty()) {
        return;
    }
    workerCount.store(0, std::memory_order_release);
    stopRequested.store(true, std::memory_order_release);
    const auto n = static_cast<std::ptrdiff_t>(threads.size());
    pendingWakeups.fetch_add(static_cast<int>(n), std::memory_order_acq_rel);
    wakeSemaphore->Release(static_cast<int>(n));
    for (std::thread& t : threads) {
        t.join();
    }
    threads.clear();
    while (wakeSemaphore->TryAcquire()) {
        pendingWakeups.fetch_sub(1, std::memory_order_acq_rel);
    }
}

void RealtimeWorkerPool::RunClaimedJobs(int preferredJob) noexcept {
    const std::uint64_t word = batchWord.load(std::memory_order_acquire);
    const unsigned limit = JobLimitOf(word);
    const std::uint64_t batch = BatchOf(word);
    if (limit == 0) {
        return;
    }
    // Each thread starts at its own job and then takes what is left in order: a job then
    // tends to run on the same thread block after block and finds its state, and its
    // claim's cache line, still in that core's cache.
    const unsigned first = static_cast<unsigned>(preferredJob) % limit;
    for (unsigned t = 0; t < limit; ++t) {
        const unsigned i = first + t < limit ? first + t : first + t - limit;
        std::atomic<std::uint64_t>& claim = jobClaims[i].batch;
        std::uint64_t seen = claim.load(std::memory_order_acquire);
        // Claims only grow. Winning one means the job was still open in `batch`, so the
        // batch cannot have closed: job and context are its own. A worker that read an
        // older batch word never wins (every job of that batch was claimed before it closed).
        if (seen >= batch
            || !claim.compare_exchange_strong(seen, batch, std::memory_order_acq_rel, std::memory_order_acquire)) {
            continue;
        }
        job(context, static_cast<int>(i));
        jobClaims[i].done.store(batch, std::memory_order_release);
    }
}

void RealtimeWorkerPool::ReleaseWorkers(JobFunction fn, void* ctx, int jobCount, JoinFunction joined) noexcept {
    if (jobCount <= 0) {
        return;
    }
    const int shared = std::min(jobCount, kMaxSharedJobs);
    const int workers = workerCount.load(std::memory_order_acquire);
    if (workers == 0 || shared < 2 || threadRunsJobsInline) {
        for (int i = 0; i < jobCount; ++i) {
            fn(ctx, i);
            if (joined != nullptr) joined(ctx, i);
        }
        return;
    }

    job = fn;
    context = ctx;
    // Read by the workers as they wake (and for pinning); stored only when it moves.
    const int processor = platform::CurrentProcessorIndex();
    if (callerProcessor.load(std::memory_order_relaxed) != processor)
        callerProcessor.store(processor, std::memory_order_relaxed);
    ++batchCounter;
    // The caller holds job 0 before the batch opens: it starts it at once, with no claim to
    // win against the workers.
    jobClaims[0].batch.store(batchCounter, std::memory_order_relaxed);
    const std::uint64_t word = (batchCounter << 8) | static_cast<std::uint64_t>(shared);
    batchWord.exchange(word, std::memory_order_seq_cst);

    // Posts still pending count as wake-ups, so the semaphore is never posted for more
    // workers than the batch can use.
    const int wanted = std::min(workers, shared - 1);
    int previous = pendingWakeups.load(std::memory_order_acquire);
    while (previous < wanted) {
        if (pendingWakeups.compare_exchange_weak(previous, wanted, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            wakeSemaphore->Release(wanted - previous);
            wakeupPosts.store(wakeupPosts.load(std::memory_order_relaxed) + static_cast<std::uint64_t>(wanted - previous),
                              std::memory_order_relaxed);
            break;
        }
    }

    fn(ctx, 0);
    if (joined != nullptr) joined(ctx, 0);
    // Then whatever the workers have not taken yet.
    RunClaimedJobs(1);

    // Joined in index order, each as it finishes: the caller uses early results while the
    // last job still runs.
    int checks = 0;
    for (int i = 1; i < shared; ++i) {
        while (jobClaims[i].done.load(std::memory_order_acquire) != batchCounter) {
            if (checks < kPauseChecks - 1) {
                ++checks;
                platform::PauseProcessor();
            } else {
                platform::YieldTimeSlice();
            }
        }
        if (joined != nullptr) joined(ctx, i);
    }

    for (int i = shared; i < jobCount; ++i) {
        fn(ctx, i);
        if (joined != nullptr) joined(ctx, i);
    }
}

void RealtimeWorkerPool::HeldBatch() noexcept {
    if (workerCount.load(std::memory_order_acquire) == 0) return;
    heldBatches.store(heldBatches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void RealtimeWorkerPool::Repin(PinState& pin) noexcept {
    if (topology == nullptr || topology->setSelectedCpuSets == nullptr
        || pin.scratch.capacity() < topology->cpuSets.size()) {
        return;
    }
    const int core = topology->CoreOf(callerProcessor.load(std::memory_order_relaxed));
    if (core < 0 || core == pin.appliedCore) {
        return;
    }
    pin.appliedCore = core;
    pin.scratch.clear();
    for (const auto& [id, ordinal] : topology->cpuSets) {
        if (ordinal != core) {
            pin.scratch.push_back(id);
        }
    }
    topology->setSelectedCpuSets(pin.scratch.data(), pin.scratch.size());
}

void RealtimeWorkerPool::WorkerLoop(int ordinal) noexcept {
    currentWorkerPool = this;
    EnableFlushToZero();
    (void)PromoteCurrentThreadToProAudio();

    std::optional<PinState> pin;
    if (pinWorkers.load(std::memory_order_relaxed) && topology != nullptr) {
        try {
            pin.emplace();
            pin->scratch.reserve(topology->cpuSets.size());
        } catch (...) {
            pin.reset(); // without storage the worker simply stays unpinned
        }
    }

    for (;;) {
        wakeSemaphore->Acquire();
        pendingWakeups.fetch_sub(1, std::memory_order_acq_rel);
        if (stopRequested.load(std::memory_order_acquire)) {
            break;
        }
        awakeWorkers.fetch_add(1, std::memory_order_acq_rel);
        // Woken on the caller's processor, a real-time worker would preempt the caller and
        // run its job in series with the caller's, block after block: it moves over first.
        const int processor = platform::CurrentProcessorIndex();
        if (processor == callerProcessor.load(std::memory_order_relaxed))
            (void)platform::MoveCurrentThreadOffProcessor(processor);
        RunClaimedJobs(ordinal);
        if (pin) {
            Repin(*pin);
        }
        awakeWorkers.fetch_sub(1, std::memory_order_acq_rel);
    }
    currentWorkerPool = nullptr;
}

} // namespace tonewell
