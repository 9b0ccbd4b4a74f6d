#include "engine/workers/RealtimeWorkerPool.h"

#include <algorithm>
#include <system_error>

#include "engine/workers/CpuSetTopology.h"
#include "engine/workers/ThreadSetup.h"
#include "platform/RealtimeThread.h"

namespace tonewell {
namespace {

constexpr std::uint64_t kIndexMask = 0xFFu;

constexpr unsigned JobIndexOf(std::uint64_t word) noexcept { return static_cast<unsigned>(word & kIndexMask); }
constexpr unsigned JobLimitOf(std::uint64_t word) noexcept {
    return static_cast<unsigned>((word >> 8) & kIndexMask);
}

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
            threads.emplace_back([this] { WorkerLoop(); });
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

void RealtimeWorkerPool::RunClaimedJobs() noexcept {
    std::uint64_t word = batchWord.load(std::memory_order_acquire);
    while (JobIndexOf(word) < JobLimitOf(word)) {
        if (batchWord.compare_exchange_weak(word, word + 1, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
            // Read only after a successful claim: the batch cannot close before this
            // job is counted, so job and context are this batch's.
            job(context, static_cast<int>(JobIndexOf(word)));
            completed.fetch_add(1, std::memory_order_acq_rel);
            word = batchWord.load(std::memory_order_acquire);
        }
    }
}

void RealtimeWorkerPool::ReleaseWorkers(JobFunction fn, void* ctx, int jobCount) noexcept {
    if (jobCount <= 0) {
        return;
    }
    const int shared = std::min(jobCount, kMaxSharedJobs);
    const int workers = workerCount.load(std::memory_order_acquire);
    if (workers == 0 || shared < 2 || threadRunsJobsInline) {
        for (int i = 0; i < jobCount; ++i) {
            fn(ctx, i);
        }
        return;
    }

    job = fn;
    context = ctx;
    completed.store(0, std::memory_order_relaxed);
    if (pinWorkers.load(std::memory_order_relaxed)) {
        callerProcessor.store(platform::CurrentProcessorIndex(), std::memory_order_relaxed);
    }
    ++batchCounter;
    const std::uint64_t word = (((batchCounter << 8) | static_cast<std::uint64_t>(shared)) << 8);
    batchWord.exchange(word, std::memory_order_seq_cst);

    const int wanted = std::min(workers, shared - 1);
    int previous = pendingWakeups.load(std::memory_order_acquire);
    while (previous < wanted) {
        if (pendingWakeups.compare_exchange_weak(previous, wanted, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            wakeSemaphore->Release(wanted - previous);
            break;
        }
    }

    RunClaimedJobs();

    for (int i = shared; i < jobCount; ++i) {
        fn(ctx, i);
    }

    int checks = 0;
    while (completed.load(std::memory_order_acquire) < shared) {
        if (checks < kPauseChecks - 1) {
            ++checks;
            platform::PauseProcessor();
        } else {
            platform::YieldTimeSlice();
        }
    }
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

void RealtimeWorkerPool::WorkerLoop() noexcept {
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
        RunClaimedJobs();
        if (pin) {
            Repin(*pin);
        }
    }
    currentWorkerPool = nullptr;
}

} // namespace tonewell
