#pragma once

// Carries host-thread state requests and changes onto the message thread and waits a
// bounded time for them to start. A build that does not start in time is answered from
// the cached state text; a change that does not start in time stays queued, runs later,
// and its completion learns it was late.
//
// Threads: BuildOnMessageThread and ApplyOnMessageThread on host threads (never the
// message thread, which would wait for itself); Pump, SetCachedState, MarkCacheStale and
// TakeRefreshDue on the message thread; GetCachedState and InstallCachedState anywhere.
// Lock order: the queue mutex may be held while the state mutex is taken, never the
// reverse. Not for the audio thread (allocates and waits).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "controller/IPluginHost.h"

namespace tonewell {

class HostStateRelay {
public:
    using Clock = std::chrono::steady_clock;

    struct Change {
        std::uint64_t sequence = 0;
        std::function<void()> apply;
        std::function<void(bool)> completion;
        bool late = false;
    };

    struct ChangeQueue {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Change> changes;
        std::uint64_t lastSequence = 0;
        std::uint64_t startedSequence = 0;
        std::uint64_t completedSequence = 0;
        std::thread::id pumpingThread{};
        bool closed = false;
    };

    // waitLimitMs: how long a host thread waits for the work to start; refreshIntervalMs:
    // minimum age of a stale cache before it is rebuilt.
    HostStateRelay(IPluginHost& host, std::int64_t waitLimitMs, std::int64_t refreshIntervalMs);
    ~HostStateRelay();
    HostStateRelay(const HostStateRelay&) = delete;
    HostStateRelay& operator=(const HostStateRelay&) = delete;

    std::string BuildOnMessageThread(std::function<std::string()> builder) const;
    bool ApplyOnMessageThread(std::function<void()> apply, std::function<void(bool)> completion,
                              std::optional<std::string> fallbackState);
    void Pump();
    void Shutdown();

    void SetCachedState(std::string text);
    void InstallCachedState(std::string text) const;
    std::string GetCachedState() const;
    void MarkCacheStale() { stale_ = true; }
    bool TakeRefreshDue(Clock::time_point now);

    // Runs the queued changes of queue on the calling thread when it is the message thread.
    static void PumpQueue(const std::shared_ptr<ChangeQueue>& queue, IPluginHost& host);

private:
    Clock::time_point Deadline() const;

    IPluginHost& host_;
    std::int64_t waitLimitMs_;
    std::int64_t refreshIntervalMs_;
    mutable std::mutex stateMutex_;
    mutable std::shared_ptr<const std::string> cached_;
    bool stale_ = false;
    Clock::time_point cachedAt_{};
    std::shared_ptr<ChangeQueue> queue_;
};

} // namespace tonewell
