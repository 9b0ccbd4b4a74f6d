/*
 * Sorts openings into leads and followers, learns period and deviation from lead-to-lead intervals
 * only, and republishes the prediction on every lead. A follower leaves the prediction standing
 * and just withdraws the one-batch verdict.
 */
#include "engine/workers/BatchRhythm.h"

#include <cmath>

namespace tonewell {

void BatchRhythm::Opened(std::int64_t nowNs) noexcept {
    // Measured from the previous opening, not the lead, so batches 80 µs apart stay one block
    // however long the chain.
    const bool lead = lastOpenNs_ == 0 || nowNs - lastOpenNs_ > kSameBlockNs;
    lastOpenNs_ = nowNs;
    if (!lead) {
        leadsSinceFollower_ = 0;
        oneBatchPerBlock_.store(false, std::memory_order_relaxed);
        return;
    }
    if (leadsSinceFollower_ < kLeadsWithoutFollowers) ++leadsSinceFollower_;
    if (lastLeadNs_ != 0) {
        const double interval = static_cast<double>(nowNs - lastLeadNs_);
        if (periodNs_ <= 0.0) {
            periodNs_ = interval;
            steadyLeads_ = 1;
        } else if (std::fabs(interval - periodNs_) > 0.25 * periodNs_) {
            // Off the rhythm: kept out of the average, so one stall does not move it.
            steadyLeads_ = 0;
            // The steady count stays 0 through a restart, so a prediction returns only after eight
            // intervals near the period.
            if (++outliers_ >= kOutliersToRestart) {
                periodNs_ = interval;
                deviationNs_ = 0.0;
                outliers_ = 0;
            }
        } else {
            outliers_ = 0;
            // Deviation goes first, against the unmoved period: from 10 ms and 0, an interval of
            // 10.8 ms gives 0.1 ms, then 10.1 ms.
            deviationNs_ += 0.125 * (std::fabs(interval - periodNs_) - deviationNs_);
            periodNs_ += 0.125 * (interval - periodNs_);
            if (steadyLeads_ < kLeadsToTrust) ++steadyLeads_;
        }
    }
    lastLeadNs_ = nowNs;
    const auto period = static_cast<std::int64_t>(periodNs_);
    const bool steady = steadyLeads_ >= kLeadsToTrust && period >= kMinPeriodNs && period <= kMaxPeriodNs
                        && deviationNs_ < 0.125 * periodNs_;
    jitterNs_.store(static_cast<std::int64_t>(deviationNs_), std::memory_order_relaxed);
    nextLeadNs_.store(steady ? nowNs + period : 0, std::memory_order_relaxed);
    oneBatchPerBlock_.store(steady && leadsSinceFollower_ >= kLeadsWithoutFollowers, std::memory_order_relaxed);
}

} // namespace tonewell
