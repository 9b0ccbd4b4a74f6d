/*
 * Keeps two fixed copies of the program list and an index naming the one to read. Publish fills
 * the copy not in use and then flips the index; each getter pins a copy through AcquireSlot, reads
 * from it and releases it. Publish takes no lock, so two calls must not overlap.
 */
#include "controller/HostProgramSnapshot.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace tonewell {

namespace {

// Longest prefix of at most limit bytes that does not split a UTF-8 sequence.
std::size_t CutLength(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    // text[n] is the first byte left out; while it is a continuation byte, the cut lies inside a
    // character. With a two-byte character at bytes 62 and 63 and a limit of 63, n steps back to
    // 62.
    std::size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

} // namespace

void HostProgramSnapshot::Publish(const std::vector<std::string>& names, int current) {
    const int next = 1 - active_.load();
    while (readers_[next].load() != 0) std::this_thread::yield();
    Slot& slot = slots_[next];
    slot.count = static_cast<int>(std::min(names.size(), kMaxPrograms));
    for (int i = 0; i < slot.count; ++i) {
        const std::size_t length = CutLength(names[i], kMaxNameBytes);
        std::memcpy(slot.names[i].data(), names[i].data(), length);
        slot.names[i][length] = '\0';
        slot.lengths[i] = static_cast<std::uint8_t>(length);
    }
    // An empty list is handled apart because std::clamp needs a low bound no greater than the high
    // one.
    slot.current = slot.count == 0 ? -1 : std::clamp(current, 0, slot.count - 1);
    active_.store(next);
}

int HostProgramSnapshot::AcquireSlot() const noexcept {
    for (;;) {
        const int slot = active_.load();
        readers_[slot].fetch_add(1);
        // The writer may have switched between the load and the increment, so the slot is good
        // only if it is still active now that the reader is counted.
        if (active_.load() == slot) return slot;
        readers_[slot].fetch_sub(1);
    }
}

int HostProgramSnapshot::GetProgramCount() const noexcept {
    const int slot = AcquireSlot();
    const int count = slots_[slot].count;
    ReleaseSlot(slot);
    return count;
}

int HostProgramSnapshot::GetCurrentProgram() const noexcept {
    const int slot = AcquireSlot();
    const int current = slots_[slot].current;
    ReleaseSlot(slot);
    return current;
}

std::size_t HostProgramSnapshot::CopyProgramName(int index, char* out, std::size_t capacity) const noexcept {
    if (out == nullptr || capacity == 0) return 0;
    out[0] = '\0';
    const int slot = AcquireSlot();
    const Slot& s = slots_[slot];
    std::size_t length = 0;
    if (index >= 0 && index < s.count) {
        length = std::min<std::size_t>(s.lengths[index], capacity - 1);
        std::memcpy(out, s.names[index].data(), length);
        out[length] = '\0';
    }
    ReleaseSlot(slot);
    return length;
}

} // namespace tonewell
