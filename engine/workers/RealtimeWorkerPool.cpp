#include "engine/workers/RealtimeWorkerPool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "engine/workers/CpuSetTopology.h"
#include "engine/workers/ThreadSetup.h"
#include "platform/RealtimeThread.h"

namespace tonewell {
namespace {

constexpr unsigned JobLimitOf(std::uint64_t word) noexcept { return static_cast<unsigned>(word & 0xFFu); }
constexpr std::uint64_t BatchOf(std::uint64_t word) noexcept { return word >> 8; }

std::int64_t NowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A worker's own wake margin before an expected opening: how late its clock wake-ups
// come, plus a boost that grows each time it found the opening already past.
struct WakeMargin {
    double latenessNs = 20'000.0;
    double boostNs = 0.0;

    std::int64_t Margin(std::int64_t jitterNs) const noexcept {
        const double m = latenessNs + boostNs + 2.0 * static_cast<double>(jitterNs)
                         + static_cast<double>(RealtimeWorkerPool::kWakeMarginExtraNs);
        return std::min(static_cast<std::int64_t>(m), RealtimeWorkerPool::kMaxWakeMarginNs);
    }
    // Woke by its clock `lateNs` after the wanted time.
    void Woke(std::int64_t lateNs, bool missedOpening) noexcept {
        latenessNs += 0.25 * (static_cast<double>(std::max<std::int64_t>(lateNs, 0)) - latenessNs);
        Judge(missedOpening);
    }
    void Judge(bool missedOpening) noexcept {
        boostNs = missedOpening ? std::min(boostNs + 10'000.0, 200'000.0) : std::max(boostNs - 1'000.0, 0.0);
    }
};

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

std::uint64_t RealtimeWorkerPool::RunClaimedJobs(int preferredJob, int* covered) noexcept {
    const std::uint64_t word = batchWord.load(std::memory_order_acquire);
    const unsigned limit = JobLimitOf(word);
    const std::uint64_t batch = BatchOf(word);
    if (limit == 0) {
        return batch;
    }
    // A worker with no job of its own in this batch (more threads awake than jobs) first
    // leaves the jobs to their own threads: taken by another, a job's state moves to
    // another core's cache and the next block pays for it there. It takes what is still
    // unclaimed after a short wait, so a sleeping owner still costs the batch little.
    const bool spare = static_cast<unsigned>(preferredJob) >= limit;
    if (spare && !WaitForOwners(batch, limit)) {
        return batch;
    }
    // Each thread starts at its own job and then takes what is left in order: with as many
    // threads awake as jobs, a job runs on the same thread block after block and finds its
    // state, and its claim's cache line, still in that core's cache.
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
        // A job its own worker did not come for, run here by the caller, a spare or
        // another owner. The caller leaves the post to ReleaseWorkers (one per batch).
        if (covered != nullptr) {
            ++*covered;
        } else if (spare || i != first) {
            WakeAbsentOwner();
        }
    }
    return batch;
}

void RealtimeWorkerPool::WakeAbsentOwner() noexcept {
    // The caller posts only for the jobs it sees no awake worker for, and a spare counts
    // as awake: an owner that fell asleep would never be posted again while a spare or the
    // caller covers its job late in every batch. One post at a time, and only while some
    // worker sleeps (an owner merely late is awake and needs none).
    if (spinningWorkers.load(std::memory_order_seq_cst) >= workerCount.load(std::memory_order_relaxed)) {
        return;
    }
    int expected = 0;
    if (pendingWakeups.compare_exchange_strong(expected, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        wakeSemaphore->Release(1);
    }
}

bool RealtimeWorkerPool::WaitForOwners(std::uint64_t batch, unsigned limit) noexcept {
    const std::int64_t deadline = NowNs() + kSpareWorkerWaitNs;
    for (int checks = 1;; ++checks) {
        if (BatchOf(batchWord.load(std::memory_order_acquire)) != batch) {
            return false; // the batch is gone
        }
        platform::PauseProcessor();
        if ((checks & 31) == 0) {
            bool open = false;
            for (unsigned i = 0; i < limit && !open; ++i) {
                open = jobClaims[i].batch.load(std::memory_order_relaxed) < batch;
            }
            if (!open) {
                return false; // every job found a thread
            }
            if (NowNs() >= deadline) {
                return true;
            }
        }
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
    // Before the batch word: a worker that runs this batch then reads the next expected
    // opening, not this one.
    rhythm.Opened(NowNs());
    // Also read by watching workers, which stop watching on the caller's processor; stored
    // only when it moves, since they read it every 32 checks.
    const int processor = platform::CurrentProcessorIndex();
    if (callerProcessor.load(std::memory_order_relaxed) != processor)
        callerProcessor.store(processor, std::memory_order_relaxed);
    ++batchCounter;
    // The caller holds job 0 before the batch opens: it starts it at once, with no claim to
    // win against the workers.
    jobClaims[0].batch.store(batchCounter, std::memory_order_relaxed);
    const std::uint64_t word = (batchCounter << 8) | static_cast<std::uint64_t>(shared);
    batchWord.exchange(word, std::memory_order_seq_cst);

    // Watching workers find the batch by themselves; only sleeping ones need a post. The
    // worker that stops watching leaves the count before it looks at the batch word a
    // last time (both sequentially consistent), so either it sees this batch or this
    // load sees it gone and posts for it.
    const int wanted = std::min(workers, shared - 1) - spinningWorkers.load(std::memory_order_seq_cst);
    if (wanted <= 0) {
        awakeOpenings.store(awakeOpenings.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    bool posted = false;
    int previous = pendingWakeups.load(std::memory_order_acquire);
    while (previous < wanted) {
        if (pendingWakeups.compare_exchange_weak(previous, wanted, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            wakeSemaphore->Release(wanted - previous);
            posted = true;
            break;
        }
    }

    fn(ctx, 0);
    if (joined != nullptr) joined(ctx, 0);
    // Then whatever the workers have not taken yet; a job taken here had no worker.
    int covered = 0;
    (void)RunClaimedJobs(1, &covered);
    if (covered > 0 && !posted) {
        WakeAbsentOwner();
    }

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
    rhythm.Opened(NowNs());
    heldBatches.store(heldBatches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool RealtimeWorkerPool::WatchForBatch(std::int64_t deadlineNs, std::uint64_t seenBatch) noexcept {
    bool moved = false;
    for (int checks = 1;; ++checks) {
        if (BatchOf(batchWord.load(std::memory_order_acquire)) != seenBatch
            || stopRequested.load(std::memory_order_relaxed)) {
            return true;
        }
        platform::PauseProcessor();
        // The clock is read every 32 checks only: the watch stays a load and a pause.
        if ((checks & 31) != 0) {
            continue;
        }
        if (NowNs() >= deadlineNs) {
            return false;
        }
        // A worker on the caller's processor must not watch there: at real-time priority
        // it would keep the caller itself from running. It moves to another processor
        // once per watch, and stops where it cannot. Merely stopping is not enough: woken
        // again on its last processor, preempting the caller there, it would stop again
        // every time, and its job would run in series with the caller's or go to a spare.
        const int processor = platform::CurrentProcessorIndex();
        if (processor == callerProcessor.load(std::memory_order_relaxed)
            && (moved || !(moved = platform::MoveCurrentThreadOffProcessor(processor)))) {
            return false;
        }
    }
}

void RealtimeWorkerPool::WatchAndRun(std::int64_t deadlineNs, PinState* pin, int ordinal,
                                     std::uint64_t& seenBatch) noexcept {
    spinningWorkers.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const bool opened = WatchForBatch(deadlineNs, seenBatch);
        if (stopRequested.load(std::memory_order_acquire)) {
            break;
        }
        if (opened) {
            // Still counted while it runs the batch: it watches again right after, so the
            // next batch's caller need not post for it.
            seenBatch = RunClaimedJobs(ordinal);
            if (pin != nullptr) {
                Repin(*pin);
            }
            if (!rhythm.OneBatchPerBlock()) {
                deadlineNs = NowNs() + std::int64_t{kWorkerSpinMicroseconds} * 1000;
                continue;
            }
        }
        // Leaves the count first, then the last look (both sequentially consistent): the
        // caller either saw this worker watching or its batch is seen here.
        spinningWorkers.fetch_sub(1, std::memory_order_seq_cst);
        if (BatchOf(batchWord.load(std::memory_order_seq_cst)) == seenBatch
            || stopRequested.load(std::memory_order_acquire)) {
            return; // nothing came
        }
        seenBatch = RunClaimedJobs(ordinal);
        // A worker that keeps finding batches awake is never posted: it follows a caller
        // that moved here too.
        if (pin != nullptr) {
            Repin(*pin);
        }
        if (rhythm.OneBatchPerBlock()) {
            return; // nothing follows within this block: sleep until the next one
        }
        spinningWorkers.fetch_add(1, std::memory_order_seq_cst);
        deadlineNs = NowNs() + std::int64_t{kWorkerSpinMicroseconds} * 1000;
    }
    spinningWorkers.fetch_sub(1, std::memory_order_seq_cst);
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

    WakeMargin margin;
    // The batch current when the worker went to sleep, and the last one whose jobs it
    // looked through (the watch waits for a batch after that one).
    std::uint64_t sleptAtBatch = 0;
    std::uint64_t scannedBatch = 0;
    for (;;) {
        // With a steady rhythm, sleep only until a margin before the next expected
        // opening; a post still wakes the worker at once.
        bool posted = true;
        const std::int64_t expected = rhythm.NextLeadNs();
        std::int64_t target = 0;
        if (expected != 0) {
            target = expected - margin.Margin(rhythm.JitterNs());
            if (target <= NowNs()) {
                target = 0; // too late to sleep on it: the untimed wait below
            }
        }
        if (target != 0) {
            posted = wakeSemaphore->AcquireUntil(target);
        } else {
            wakeSemaphore->Acquire();
        }
        if (posted) {
            pendingWakeups.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (stopRequested.load(std::memory_order_acquire)) {
            break;
        }
        if (posted) {
            if (target != 0 && BatchOf(batchWord.load(std::memory_order_acquire)) != sleptAtBatch) {
                margin.Judge(true); // the opening came before the clock wake-up
            }
            scannedBatch = RunClaimedJobs(ordinal);
            if (pin) {
                Repin(*pin);
            }
            if (!rhythm.OneBatchPerBlock()) {
                WatchAndRun(NowNs() + std::int64_t{kWorkerSpinMicroseconds} * 1000, pin ? &*pin : nullptr, ordinal,
                            scannedBatch);
            }
        } else {
            timedWakeups.fetch_add(1, std::memory_order_relaxed);
            const std::int64_t woke = NowNs();
            // Already open on waking, or even gone: the margin was too short.
            const bool missed = BatchOf(batchWord.load(std::memory_order_acquire)) != sleptAtBatch;
            margin.Woke(woke - target, missed);
            const std::int64_t window =
                std::max(kLateOpeningWatchNs, 2 * rhythm.JitterNs() + kWakeMarginExtraNs);
            WatchAndRun(std::max(expected, woke) + window, pin ? &*pin : nullptr, ordinal, scannedBatch);
        }
        sleptAtBatch = BatchOf(batchWord.load(std::memory_order_acquire));
        if (stopRequested.load(std::memory_order_acquire)) {
            break;
        }
    }
    currentWorkerPool = nullptr;
}

} // namespace tonewell
