#pragma once

// The host's program list (the active setlist's slots) as a copy that any thread may read,
// the audio thread included: readers never lock, wait or allocate and never touch the
// database. The message thread publishes a new copy whenever the setlists change.
//
// Two slots: the writer fills the one readers are not using and then switches. A reader
// registers on the slot it read and re-checks; the writer waits (message thread only)
// until the slot it is about to overwrite has no readers.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tonewell {

class HostProgramSnapshot {
public:
    static constexpr std::size_t kMaxPrograms = 128;
    static constexpr std::size_t kMaxNameBytes = 63;

    // Message thread. Names beyond kMaxPrograms are dropped, longer names cut at a
    // character boundary; current is clamped to the list (-1 when empty).
    void Publish(const std::vector<std::string>& names, int current);

    // Any thread, lock-free.
    int GetProgramCount() const noexcept;
    int GetCurrentProgram() const noexcept;
    // Copies the name (NUL-terminated, cut to capacity - 1 bytes) and returns its length;
    // 0 for an index outside the list.
    std::size_t CopyProgramName(int index, char* out, std::size_t capacity) const noexcept;

private:
    struct Slot {
        int count = 0;
        int current = -1;
        std::array<std::array<char, kMaxNameBytes + 1>, kMaxPrograms> names{};
        std::array<std::uint8_t, kMaxPrograms> lengths{};
    };

    int AcquireSlot() const noexcept;
    void ReleaseSlot(int slot) const noexcept { readers_[slot].fetch_sub(1); }

    std::array<Slot, 2> slots_{};
    std::atomic<int> active_{0};
    mutable std::array<std::atomic<int>, 2> readers_{};
};

} // namespace tonewell
