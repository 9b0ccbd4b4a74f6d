/*
 * Defines the single process-wide counter; raising it only signals, it creates no job.
 */
#include "engine/DeferredRebuild.h"

namespace tonewell {

std::atomic<std::uint64_t> DeferredRebuildGeneration{0};

void NoteDeferredRebuildPending() noexcept {
    DeferredRebuildGeneration.fetch_add(1, std::memory_order_acq_rel);
}

} // namespace tonewell
