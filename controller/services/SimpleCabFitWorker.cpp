/*
 * Runs cabinet fits on one background thread and hands their messages back through post_. Start
 * puts a job into a single slot, Run takes it out and Fit searches, with each message passing
 * through Deliver. A generation number ties them together: a cancel or a new job raises it, which
 * stops the running search at its next check and makes messages already posted for the old number
 * drop out.
 */
#include "controller/services/SimpleCabFitWorker.h"

#include <cerrno>
#include <algorithm>
#include <cmath>
#include <exception>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "controller/services/SimpleCabMatchRequests.h"

namespace tonewell {

using nlohmann::json;

namespace {

// The fit must never take time from the audio thread.
void LowerWorkerPriority() {
    // On Linux a thread id given to setpriority changes that thread alone. -1 is also a valid nice
    // value, so only errno, cleared beforehand, tells a failure.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + 1, 19));
}

} // namespace

SimpleCabFitWorker::SimpleCabFitWorker(PostToMessageThread post, SendToUi sendToUi)
    : post_(std::move(post)), outbox_(std::make_shared<Outbox>()) {
    outbox_->sendToUi = std::move(sendToUi);
}

SimpleCabFitWorker::~SimpleCabFitWorker() { CancelAndWait(); }

void SimpleCabFitWorker::SetBeforeStartHookForTests(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    beforeStart_ = std::move(hook);
}

void SimpleCabFitWorker::CancelCurrent() {
    if (!outbox_->current) return;
    const Current gone = *outbox_->current;
    // Emptied before the send, so a callback that cancels again finds nothing and the page is told
    // once.
    outbox_->current.reset();
    // From here on nothing the worker made for that fit reaches the page.
    outbox_->generation.fetch_add(1, std::memory_order_acq_rel);
    if (outbox_->alive && outbox_->sendToUi)
        outbox_->sendToUi(
            json{{"type", "simpleCabIrMatchCancelled"}, {"requestId", gone.requestId}, {"resourceId", gone.resourceId}}
                .dump());
}

void SimpleCabFitWorker::Start(SimpleCabFitJob job) {
    // With a fit current at generation 4, the cancel raises it to 5 and the new job gets 6.
    CancelCurrent();
    // A number of its own, whatever came before.
    const std::int64_t generation = outbox_->generation.fetch_add(1, std::memory_order_acq_rel) + 1;
    outbox_->current = Current{job.requestId, job.resourceId};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // Replaces a job still waiting. Such a job never reaches Fit, so it counts in neither
        // FinishedFits nor CancelledFits.
        pending_ = std::move(job);
        pendingGeneration_ = generation;
        if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    }
    wake_.notify_one();
}

bool SimpleCabFitWorker::Cancel(const std::string& requestId) {
    if (!outbox_->current || (!requestId.empty() && outbox_->current->requestId != requestId)) return false;
    CancelCurrent();
    return true;
}

void SimpleCabFitWorker::CancelAndWait() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex, so the worker cannot miss it between testing its wait condition and
        // going to sleep.
        stopping_ = true;
        pending_.reset();
    }
    // Must come before the join, which would otherwise last until a running search had completed.
    outbox_->generation.fetch_add(1, std::memory_order_acq_rel);
    outbox_->alive = false;
    outbox_->current.reset();
    wake_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void SimpleCabFitWorker::Run() {
    LowerWorkerPriority();
    for (;;) {
        SimpleCabFitJob job;
        std::int64_t generation = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            if (stopping_) return;
            // Moved out so that the lock is free during the fit; Start and CancelAndWait would
            // otherwise block for its whole length.
            job = std::move(*pending_);
            pending_.reset();
            generation = pendingGeneration_;
        }
        Fit(job, generation);
    }
}

void SimpleCabFitWorker::Fit(SimpleCabFitJob& job, std::int64_t generation) {
    std::function<void(int)> beforeStart;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied, so the hook can block without holding the mutex. A hook set during a fit applies
        // from the next one.
        beforeStart = beforeStart_;
    }
    const std::shared_ptr<Outbox> outbox = outbox_;
    SimpleCabSearchControl control;
    control.cancelled = [&outbox, generation] { return outbox->generation.load(std::memory_order_acquire) != generation; };
    control.progress = [&](int done, int total) {
        if (beforeStart && done < total) beforeStart(done);
        // Rounded to three decimals: 4 of 15 gives 0.267.
        const double fraction = total > 0 ? std::round(1000.0 * done / total) / 1000.0 : 1.0;
        Deliver(generation, json{{"type", "simpleCabIrMatchProgress"},
                                 {"requestId", job.requestId},
                                 {"resourceId", job.resourceId},
                                 {"progress", fraction},
                                 {"done", done},
                                 {"total", total}}
                                .dump(),
                false);
    };
    SimpleCabFitResult fit;
    // An exception leaving the thread's function would terminate the process.
    try {
        fit = FitSimpleCabToImpulse(job.mono, job.sampleRate, 48000.0, &control);
    } catch (const std::exception&) {
        fit = SimpleCabFitResult{}; // answered as no fit possible
    }
    // Asked once more, because a cancel may arrive after the search's last evaluation.
    if (fit.cancelled || control.cancelled()) {
        cancelled_.fetch_add(1, std::memory_order_acq_rel);
        return;
    }
    Deliver(generation, SimpleCabMatchReplyText(job.requestId, job.resourceId, fit), true);
    // Raised after Deliver, so whoever sees the new count knows the reply has already been handed
    // to post_.
    finished_.fetch_add(1, std::memory_order_acq_rel);
}

void SimpleCabFitWorker::Deliver(std::int64_t generation, std::string text, bool last) {
    std::shared_ptr<Outbox> outbox = outbox_;
    // Captures the outbox and not this, so it can still run once the worker object is gone.
    post_([outbox, generation, text = std::move(text), last] {
        // Decided here, on the message thread, where a cancel is decided too.
        if (!outbox->alive || outbox->generation.load(std::memory_order_acquire) != generation) return;
        // Cleared before the send: a Start made from the callback then reports no cancel for a fit
        // that was answered.
        if (last) outbox->current.reset();
        if (outbox->sendToUi) outbox->sendToUi(text);
    });
}

} // namespace tonewell
