/*
 * Lets a host thread hand work to the message thread and wait for it, with a time limit on the
 * start but none once the work has begun. A build travels in its own shared BuildRequest; changes
 * go through one shared ChangeQueue that PumpQueue empties in sequence order. Both are held by
 * shared_ptr, so posted work that runs late still finds its mutex and state. Shutdown closes the
 * queue, drops what has not started and waits for a running pump.
 */
#include "controller/HostStateRelay.h"

#include <exception>

namespace tonewell {

namespace {

// Leaves Waiting exactly once, under the mutex: to Running when the message thread starts the
// builder, or to GivenUp when the caller's time is up. Whichever comes first decides, so a builder
// never starts for a caller that has left.
struct BuildRequest {
    enum State { Waiting = 0, Running = 1, Done = 2, GivenUp = 3 };
    std::mutex mutex;
    std::condition_variable cv;
    int state = Waiting;
    std::optional<std::string> result;
};

// Remaining time in whole milliseconds (a started one counts), capped at one day.
std::chrono::milliseconds Remaining(HostStateRelay::Clock::time_point deadline) {
    const auto now = HostStateRelay::Clock::now();
    if (deadline <= now) return std::chrono::milliseconds(0);
    // Rounding up keeps a remainder of 0.4 ms from becoming a wait of 0 ms, which would make the
    // caller spin until the deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const auto day = std::chrono::milliseconds(24LL * 3600 * 1000);
    return ms > day ? day : ms;
}

} // namespace

HostStateRelay::HostStateRelay(IPluginHost& host, std::int64_t waitLimitMs, std::int64_t refreshIntervalMs)
    : host_(host), waitLimitMs_(waitLimitMs), refreshIntervalMs_(refreshIntervalMs),
      queue_(std::make_shared<ChangeQueue>()) {}

HostStateRelay::~HostStateRelay() { Shutdown(); }

HostStateRelay::Clock::time_point HostStateRelay::Deadline() const {
    const auto now = Clock::now();
    if (waitLimitMs_ < 1) return now;
    // Adding the limit to now could overflow the clock, so a limit at least as long as the room
    // left becomes the latest time point instead.
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
    if (room.count() <= waitLimitMs_) return Clock::time_point::max();
    return now + std::chrono::milliseconds(waitLimitMs_);
}

std::string HostStateRelay::BuildOnMessageThread(std::function<std::string()> builder) const {
    auto request = std::make_shared<BuildRequest>();
    IPluginHost* host = &host_;
    host_.PostToMessageThread([request, host, builder = std::move(builder)] {
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            if (request->state != BuildRequest::Waiting) return;
            request->state = BuildRequest::Running;
        }
        std::optional<std::string> result;
        if (host->IsMessageThread()) {
            try {
                result = builder();
            } catch (const std::exception&) {
                result.reset();
            }
        }
        {
            std::lock_guard<std::mutex> lock(request->mutex);
            request->result = std::move(result);
            request->state = BuildRequest::Done;
        }
        request->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(request->mutex);
    const auto deadline = Deadline();
    while (request->state == BuildRequest::Waiting) {
        if (Clock::now() >= deadline) {
            request->state = BuildRequest::GivenUp;
            lock.unlock();
            return GetCachedState();
        }
        request->cv.wait_for(lock, Remaining(deadline));
    }
    // The builder is running and may use things the caller owns, so there is no time limit from
    // here on.
    request->cv.wait(lock, [&] { return request->state == BuildRequest::Done; });
    if (request->result) return *request->result;
    lock.unlock();
    return GetCachedState();
}

bool HostStateRelay::ApplyOnMessageThread(std::function<void()> apply, std::function<void(bool)> completion,
                                          std::optional<std::string> fallbackState) {
    std::shared_ptr<ChangeQueue> queue = queue_;
    std::uint64_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        if (queue->closed) return false;
        sequence = ++queue->lastSequence;
        queue->changes.push_back(Change{sequence, std::move(apply), std::move(completion), false});
        // Installed while the queue mutex still keeps the change from starting, so the fallback
        // cannot replace a newer state that the change itself leaves in the cache.
        if (fallbackState) InstallCachedState(std::move(*fallbackState));
    }
    IPluginHost* host = &host_;
    host_.PostToMessageThread([queue, host] { PumpQueue(queue, *host); });

    std::unique_lock<std::mutex> lock(queue->mutex);
    const auto deadline = Deadline();
    for (;;) {
        // Tested before closed: a change the pump has already taken runs to its end, and the
        // caller must wait for it even during a shutdown.
        if (queue->startedSequence >= sequence) break;
        bool giveUp = queue->closed;
        if (!giveUp && Clock::now() >= deadline) giveUp = queue->startedSequence < sequence;
        if (giveUp) {
            for (Change& change : queue->changes)
                if (change.sequence == sequence) change.late = true;
            return false;
        }
        queue->changed.wait_for(lock, Remaining(deadline));
    }
    queue->changed.wait(lock, [&] { return queue->completedSequence >= sequence; });
    return true;
}

void HostStateRelay::Pump() { PumpQueue(queue_, host_); }

void HostStateRelay::PumpQueue(const std::shared_ptr<ChangeQueue>& queue, IPluginHost& host) {
    {
        std::lock_guard<std::mutex> lock(queue->mutex);
        // A set pumpingThread also turns away a nested call from inside a running change, which
        // keeps changes one at a time and in order.
        if (queue->closed || queue->pumpingThread != std::thread::id{} || queue->changes.empty()) return;
        if (!host.IsMessageThread()) return;
        queue->pumpingThread = std::this_thread::get_id();
    }
    for (;;) {
        Change change;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            if (queue->closed || queue->changes.empty()) {
                queue->pumpingThread = std::thread::id{};
                queue->changed.notify_all();
                return;
            }
            change = std::move(queue->changes.front());
            queue->changes.pop_front();
            queue->startedSequence = change.sequence;
        }
        queue->changed.notify_all();
        try {
            if (change.apply) change.apply();
        } catch (...) {
        }
        bool late = false;
        {
            std::lock_guard<std::mutex> lock(queue->mutex);
            queue->completedSequence = change.sequence;
            late = change.late;
        }
        queue->changed.notify_all();
        if (change.completion) {
            try {
                change.completion(!late);
            } catch (...) {
            }
        }
    }
}

void HostStateRelay::Shutdown() {
    std::deque<Change> dropped;
    {
        std::unique_lock<std::mutex> lock(queue_->mutex);
        queue_->closed = true;
        dropped.swap(queue_->changes);
        queue_->changed.notify_all();
        // A change may itself call Shutdown; its thread is the pumping one, and waiting for that
        // pump to finish would never end.
        queue_->changed.wait(lock, [&] {
            return queue_->pumpingThread == std::thread::id{} || queue_->pumpingThread == std::this_thread::get_id();
        });
    }
    // Destroyed outside the lock, since destructors of the captures could call back into the
    // queue. Completions of dropped changes are not called.
    dropped.clear();
}

void HostStateRelay::InstallCachedState(std::string text) const {
    auto fresh = std::make_shared<const std::string>(std::move(text));
    std::shared_ptr<const std::string> previous;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        previous = std::move(cached_);
        cached_ = std::move(fresh);
    }
}

void HostStateRelay::SetCachedState(std::string text) {
    InstallCachedState(std::move(text));
    stale_ = false;
    cachedAt_ = Clock::now();
}

std::string HostStateRelay::GetCachedState() const {
    std::shared_ptr<const std::string> copy;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        copy = cached_;
    }
    return copy ? *copy : std::string();
}

bool HostStateRelay::TakeRefreshDue(Clock::time_point now) {
    if (!stale_) return false;
    if (now - cachedAt_ < std::chrono::milliseconds(refreshIntervalMs_)) return false;
    // With an interval of 1000 ms, a stale cache 400 ms old is left alone and one 1000 ms old is
    // due. Clearing the flag keeps the next call from reporting the same change again.
    stale_ = false;
    return true;
}

} // namespace tonewell
