/*
 * Passes short MIDI messages from a caller that waits for the lock to one that only tries it;
 * pending_ mirrors a non-zero count_, so Take can return before touching the mutex.
 */
#include "controller/ShortMidiOutbox.h"

namespace tonewell {

bool ShortMidiOutbox::Push(const ShortMidiMessage& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= kCapacity) return false;
    messages_[count_++] = message;
    pending_.store(true, std::memory_order_release);
    return true;
}

std::size_t ShortMidiOutbox::Take(ShortMidiMessage* out, std::size_t capacity) noexcept {
    if (!pending_.load(std::memory_order_acquire)) return 0;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    // With 3 queued and room for 2, nothing is taken and pending_ stays set.
    if (count_ > capacity || out == nullptr) return 0;
    for (std::size_t i = 0; i < count_; ++i) out[i] = messages_[i];
    const std::size_t taken = count_;
    count_ = 0;
    pending_.store(false, std::memory_order_release);
    return taken;
}

} // namespace tonewell
