#pragma once

// Learns the rhythm in which a caller opens batches, so that sleeping workers can wake
// shortly before the next block's batch instead of after its post.
//
// A host calls the audio thread once per block period; the block's first batch (its
// "lead") follows the previous lead by about that period, and any further batches of
// the same block come within the workers' watch, which finds them anyway. The period is
// an exponential average of the time between leads, with the average deviation beside
// it; a prediction is given only while the rhythm is steady. An interval far from the
// period (a host stall, an offline render running flat out) gives no prediction; a few
// such intervals in a row start a new period.
//
// Threading: Opened runs on the caller only. NextLeadNs is written once per lead and may
// be read on any thread. No allocation, no lock, no system call.

#include <atomic>
#include <cstdint>

namespace tonewell {

class BatchRhythm {
public:
    // A batch opened within this long of the previous one belongs to the same block.
    static constexpr std::int64_t kSameBlockNs = 100'000;
    // Periods outside this range are not predicted: shorter ones keep workers watching
    // anyway, longer ones are not a host's block rhythm.
    static constexpr std::int64_t kMinPeriodNs = 200'000;
    static constexpr std::int64_t kMaxPeriodNs = 100'000'000;
    // Leads in a row, steady, before the first prediction.
    static constexpr int kLeadsToTrust = 8;
    // Intervals in a row off the period before a new period is taken from them.
    static constexpr int kOutliersToRestart = 4;
    // Leads after the last batch that followed one within its block before the caller
    // counts as opening one batch per block.
    static constexpr int kLeadsWithoutFollowers = 64;

    // The caller opened a batch at `nowNs` (monotonic clock).
    void Opened(std::int64_t nowNs) noexcept;

    // Expected opening time of the next block's lead batch; 0 while there is no steady
    // rhythm. Any thread.
    std::int64_t NextLeadNs() const noexcept { return nextLeadNs_.load(std::memory_order_relaxed); }

    // Average deviation of the lead intervals from the period; 0 before any. Any thread.
    std::int64_t JitterNs() const noexcept { return jitterNs_.load(std::memory_order_relaxed); }

    // True while the rhythm is steady and the caller opens one batch per block only: a
    // worker's watch after a batch then finds nothing. Any thread.
    bool OneBatchPerBlock() const noexcept { return oneBatchPerBlock_.load(std::memory_order_relaxed); }

    // Learned period; 0 before two leads. Caller thread (tests, diagnostics).
    std::int64_t PeriodNs() const noexcept { return static_cast<std::int64_t>(periodNs_); }

private:
    std::int64_t lastOpenNs_ = 0;
    std::int64_t lastLeadNs_ = 0;
    double periodNs_ = 0.0;
    double deviationNs_ = 0.0;
    int steadyLeads_ = 0;
    int outliers_ = 0;
    int leadsSinceFollower_ = 0;
    std::atomic<bool> oneBatchPerBlock_{false};
    std::atomic<std::int64_t> nextLeadNs_{0};
    std::atomic<std::int64_t> jitterNs_{0};
};

} // namespace tonewell
