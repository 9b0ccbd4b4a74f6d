#pragma once

// Set-up steps shared by real-time threads (audio thread, pool workers) and background
// measurement threads. Each acts on the calling thread, allocates nothing and never
// fails: a refusal by the system leaves the thread running as it was.

namespace tonewell {

// Sets flush-to-zero and denormals-are-zero (MXCSR bits 0x8040) for the calling thread,
// so denormal inputs read as 0 and denormal results become 0. Any thread.
void EnableFlushToZero() noexcept;

// What PromoteCurrentThreadToProAudio achieved.
enum class ThreadPromotion {
    ProAudio,     // joined the "Pro Audio" real-time class
    TimeCritical, // class refused; raised to time-critical priority instead
    Unchanged,    // both refused; the thread keeps its priority (not an error)
};

// Joins the calling thread to the "Pro Audio" class, or raises it to time-critical
// priority when the class is refused. Never reverted: it ends with the thread.
ThreadPromotion PromoteCurrentThreadToProAudio() noexcept;

// Lowers the calling thread below normal priority (background measurement threads).
void LowerCurrentThreadPriority() noexcept;

} // namespace tonewell
