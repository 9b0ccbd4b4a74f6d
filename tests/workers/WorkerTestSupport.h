#pragma once

// Helpers for the worker pool tests: a watchdog that turns a hang into a failure, and
// a rendezvous batch that proves every worker is awake and set up.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "engine/workers/RealtimeWorkerPool.h"

namespace tonewell::test {

// Ends the whole test binary with a failure when not dismissed in time, so a lost
// wake-up or a deadlock fails CI instead of blocking it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit, const char* what) : what_(what) {
        thread_ = std::thread([this, limit] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return dismissed_; })) {
                std::fprintf(stderr, "Watchdog: '%s' did not finish in time (hang)\n", what_);
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dismissed_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    const char* what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool dismissed_ = false;
    std::thread thread_;
};

// ThreadSanitizer slows every thread many times over and schedules them its own way, so
// the share of batches a thread takes says nothing about the pool there; the batches still
// run under it for the races.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kSchedulingShareMeasurable = false;
#else
inline constexpr bool kSchedulingShareMeasurable = true;
#endif

inline int CurrentTid() { return static_cast<int>(gettid()); }

// The first `count` processors this process may run on, in index order (fewer when it
// may run on fewer).
inline std::vector<int> UsableProcessors(std::size_t count) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < count; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    return cpus;
}

// A batch of `participants` jobs where every job waits (bounded) until all jobs have
// started. With participants = workers + 1 it only completes when every worker took a
// job, i.e. every worker finished its set-up and woke. Allocation-free per batch.
class Rendezvous {
public:
    explicit Rendezvous(int participants)
        : participants_(participants), tids_(static_cast<std::size_t>(participants)),
          masks_(static_cast<std::size_t>(participants)) {}

    // Returns true when all participants met within the time limit.
    bool Run(RealtimeWorkerPool& pool) {
        arrived_.store(0);
        timedOut_.store(false);
        pool.ReleaseWorkers(&Rendezvous::Job, this, participants_);
        return !timedOut_.load();
    }

    int TidOf(int job) const { return tids_[static_cast<std::size_t>(job)].load(); }
    const cpu_set_t& MaskOf(int job) const { return masks_[static_cast<std::size_t>(job)]; }
    int Participants() const { return participants_; }

    static void Job(void* context, int index) {
        auto* self = static_cast<Rendezvous*>(context);
        self->tids_[static_cast<std::size_t>(index)].store(CurrentTid());
        CPU_ZERO(&self->masks_[static_cast<std::size_t>(index)]);
        sched_getaffinity(0, sizeof(cpu_set_t), &self->masks_[static_cast<std::size_t>(index)]);
        self->arrived_.fetch_add(1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (self->arrived_.load() < self->participants_) {
            if (std::chrono::steady_clock::now() > deadline) {
                self->timedOut_.store(true);
                return;
            }
            // Sleep rather than spin: a real-time worker spinning here could starve the
            // ordinary threads it waits for.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

private:
    int participants_;
    std::vector<std::atomic<int>> tids_;
    std::vector<cpu_set_t> masks_;
    std::atomic<int> arrived_{0};
    std::atomic<bool> timedOut_{false};
};

// Per-index run counters and the thread and order of each run.
class JobLog {
public:
    explicit JobLog(int capacity)
        : runs_(static_cast<std::size_t>(capacity)), tids_(static_cast<std::size_t>(capacity)),
          order_(static_cast<std::size_t>(capacity)), done_(static_cast<std::size_t>(capacity)),
          joins_(static_cast<std::size_t>(capacity)), joinOrder_(static_cast<std::size_t>(capacity)),
          joinTids_(static_cast<std::size_t>(capacity)) {}

    void Clear() {
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            runs_[i].store(0);
            tids_[i].store(0);
            order_[i].store(-1);
            done_[i].store(0);
            joins_[i].store(0);
            joinOrder_[i].store(-1);
            joinTids_[i].store(0);
        }
        sequence_.store(0);
        joinSequence_.store(0);
        joinedEarly_.store(0);
    }

    // Job: counts the run, records thread and start order, optionally busy-works a
    // little so that workers really overlap with the caller, then marks itself done.
    static void Job(void* context, int index) {
        JobLog* self = InRange(context, index);
        if (self == nullptr) return;
        const auto i = static_cast<std::size_t>(index);
        self->order_[i].store(self->sequence_.fetch_add(1));
        self->runs_[i].fetch_add(1);
        self->tids_[i].store(CurrentTid());
        const int spin = index == self->slowJob_ ? self->slowSpin_ : self->spin_;
        for (int k = 0; k < spin; ++k) {
            self->sink_.fetch_add(1, std::memory_order_relaxed);
        }
        self->done_[i].store(1, std::memory_order_release);
    }

    // Join callback: records the thread and the order of the join, and counts joins made
    // before this job or an earlier one was done.
    static void Join(void* context, int index) {
        JobLog* self = InRange(context, index);
        if (self == nullptr) return;
        const auto i = static_cast<std::size_t>(index);
        for (int j = 0; j <= index; ++j) {
            if (!self->Done(j)) self->joinedEarly_.fetch_add(1);
        }
        self->joinOrder_[i].store(self->joinSequence_.fetch_add(1));
        self->joins_[i].fetch_add(1);
        self->joinTids_[i].store(CurrentTid());
    }

    void SetSpin(int iterations) { spin_ = iterations; }
    // One job that busy-works longer than the others, so later jobs finish before it.
    void SetSlowJob(int index, int iterations) {
        slowJob_ = index;
        slowSpin_ = iterations;
    }
    int Joins(int i) const { return joins_[static_cast<std::size_t>(i)].load(); }
    int JoinOrder(int i) const { return joinOrder_[static_cast<std::size_t>(i)].load(); }
    int JoinTid(int i) const { return joinTids_[static_cast<std::size_t>(i)].load(); }
    int JoinedEarly() const { return joinedEarly_.load(); }
    int Runs(int i) const { return runs_[static_cast<std::size_t>(i)].load(); }
    int Tid(int i) const { return tids_[static_cast<std::size_t>(i)].load(); }
    int Order(int i) const { return order_[static_cast<std::size_t>(i)].load(); }
    bool Done(int i) const { return done_[static_cast<std::size_t>(i)].load(std::memory_order_acquire) != 0; }
    int OutOfRange() const { return outOfRange_.load(); }
    int Capacity() const { return static_cast<int>(runs_.size()); }

private:
    // The log, or null (counted) for an index past its capacity.
    static JobLog* InRange(void* context, int index) {
        auto* self = static_cast<JobLog*>(context);
        if (index < 0 || static_cast<std::size_t>(index) >= self->runs_.size()) {
            self->outOfRange_.fetch_add(1);
            return nullptr;
        }
        return self;
    }

    std::vector<std::atomic<int>> runs_;
    std::vector<std::atomic<int>> tids_;
    std::vector<std::atomic<int>> order_;
    std::vector<std::atomic<int>> done_;
    std::vector<std::atomic<int>> joins_;
    std::vector<std::atomic<int>> joinOrder_;
    std::vector<std::atomic<int>> joinTids_;
    std::atomic<int> sequence_{0};
    std::atomic<int> joinSequence_{0};
    std::atomic<int> joinedEarly_{0};
    std::atomic<int> outOfRange_{0};
    std::atomic<long> sink_{0};
    int spin_ = 0;
    int slowJob_ = -1;
    int slowSpin_ = 0;
};

} // namespace tonewell::test
