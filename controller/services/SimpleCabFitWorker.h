#pragma once

// Runs the simple cabinet fit of "matchSimpleCabToIr" off the message thread: the search
// takes up to 7,200 model evaluations, far too long to hold the page's messages. One fit
// runs at a time; starting another cancels the one running or waiting. While it runs the
// page hears "simpleCabIrMatchProgress" {"requestId", "resourceId", "progress" (0 ... 1),
// "done", "total"} once before each of the fifteen starts of the search and once at its
// end; the reply "simpleCabIrMatch" follows. "cancelSimpleCabIrMatch" stops it: the page
// hears "simpleCabIrMatchCancelled" {"requestId", "resourceId"} at once and nothing more
// of that fit, not even a result the worker had already finished.
//
// Threads: Start, Cancel and CancelAndWait on the message thread. The search runs on the
// worker (one step below normal priority); everything it produces is posted to the message
// thread and sent from there only while the fit is still the current one, so a cancel,
// decided on the message thread, can never race a result. Allocates.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tonewell {

struct SimpleCabFitJob {
    std::string requestId;
    std::string resourceId;
    std::vector<float> mono; // the impulse response, channels averaged
    double sampleRate = 0.0; // Hz, the file's own
};

class SimpleCabFitWorker {
public:
    using PostToMessageThread = std::function<void(std::function<void()>)>;
    using SendToUi = std::function<void(const std::string&)>;

    SimpleCabFitWorker(PostToMessageThread post, SendToUi sendToUi);
    ~SimpleCabFitWorker();
    SimpleCabFitWorker(const SimpleCabFitWorker&) = delete;
    SimpleCabFitWorker& operator=(const SimpleCabFitWorker&) = delete;

    // Queues the fit; a fit running or waiting is cancelled first (and the page told).
    void Start(SimpleCabFitJob job);
    // Cancels the current fit when its request id is requestId (any fit when empty);
    // false when there is none to cancel.
    bool Cancel(const std::string& requestId);
    // Cancels and joins the worker; nothing is sent afterwards. Idempotent.
    void CancelAndWait();

    // Fits that ran to their end / that stopped on a cancel, so far (tests wait on them).
    std::uint64_t FinishedFits() const { return finished_.load(std::memory_order_acquire); }
    std::uint64_t CancelledFits() const { return cancelled_.load(std::memory_order_acquire); }
    // Called on the worker before each start of the search (0 ... 14), for tests that must
    // hold a fit in the middle.
    void SetBeforeStartHookForTests(std::function<void(int start)> hook);

private:
    struct Current {
        std::string requestId;
        std::string resourceId;
    };
    // Shared with the work posted to the message thread, which may outlive the worker.
    struct Outbox {
        std::atomic<std::int64_t> generation{0}; // written on the message thread only
        bool alive = true;                       // message thread only
        std::optional<Current> current;          // message thread only: the fit the page waits for
        SendToUi sendToUi;
    };

    void Run();
    void Fit(SimpleCabFitJob& job, std::int64_t generation);
    void Deliver(std::int64_t generation, std::string text, bool last);
    void CancelCurrent();

    PostToMessageThread post_;
    std::shared_ptr<Outbox> outbox_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<SimpleCabFitJob> pending_;
    std::int64_t pendingGeneration_ = 0;
    bool stopping_ = false;
    std::function<void(int)> beforeStart_;
    std::atomic<std::uint64_t> finished_{0};
    std::atomic<std::uint64_t> cancelled_{0};
    std::thread worker_;
};

} // namespace tonewell
