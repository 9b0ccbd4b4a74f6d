/*
 * Applies floating-point mode and scheduling priority to the calling thread through the platform
 * layer; of these steps, only promotion reports its outcome.
 */
#include "engine/workers/ThreadSetup.h"

#include "platform/RealtimeThread.h"

namespace tonewell {

void EnableFlushToZero() noexcept {
    // ORing into the current control word keeps its other bits, such as rounding, unchanged.
    platform::WriteFloatControlWord(platform::ReadFloatControlWord()
                                    | platform::kFlushToZeroAndDenormalsAreZero);
}

ThreadPromotion PromoteCurrentThreadToProAudio() noexcept {
    if (platform::TryJoinProAudioClass()) {
        return ThreadPromotion::ProAudio;
    }
    if (platform::TrySetTimeCriticalPriority()) {
        return ThreadPromotion::TimeCritical;
    }
    return ThreadPromotion::Unchanged;
}

void LowerCurrentThreadPriority() noexcept {
    (void)platform::SetBelowNormalPriority();
}

} // namespace tonewell
