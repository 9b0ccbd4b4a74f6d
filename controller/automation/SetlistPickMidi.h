#pragma once

// A setlist pick made in the editor, sent to outboard gear as bank select and program
// change. BuildSetlistPickMidi encodes a pick and replaces whatever pick was still
// waiting; the audio thread takes the messages at the start of its next block.
//
// Build: message thread, holds the buffer's mutex while copying three words. Take: audio
// thread, never blocks: it reads the atomic pending flag, then only tries the mutex.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace tonewell {

enum class BankSelectMode : std::int32_t { Both = 0, MsbOnly = 1, LsbOnly = 2, None = 3 };

// "msb", "lsb", "none"; anything else selects both controllers (14-bit).
BankSelectMode ParseBankSelectMode(const std::string_view text);

class SetlistPickBuffer {
public:
    static constexpr std::size_t kCapacity = 4;

    // One short message: byte 0 status, 1 first data byte, 2 second data byte (0 for a
    // program change), 3 its length (3 control change, 2 program change).
    using Word = std::uint32_t;
    static constexpr Word Pack(std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint8_t length) {
        return static_cast<Word>(status) | (static_cast<Word>(data1) << 8) | (static_cast<Word>(data2) << 16) |
               (static_cast<Word>(length) << 24);
    }

    // Message thread: the new pick replaces any pick not taken yet.
    void Store(const Word* words, std::size_t count);
    // Audio thread: copies the pending words when they all fit; 0 when nothing is pending,
    // the mutex is busy or the capacity is too small (they wait for the next block).
    std::size_t Take(Word* out, std::size_t capacity) noexcept;
    bool HasPending() const noexcept { return pending_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::array<Word, kCapacity> words_{};
    std::uint64_t count_ = 0;
    std::atomic<bool> pending_{false};
};

// Encodes a pick on channel 1..16: bank select as the mode says (when a bank is given),
// then the program change (when a program is given). False, nothing stored, when the
// channel, the program (0..127) or the bank (0..16383 for both, 0..127 for one
// controller) is out of range, or when nothing would be sent.
bool BuildSetlistPickMidi(SetlistPickBuffer& buffer, int channel, BankSelectMode mode,
                          std::optional<std::int64_t> bank, std::optional<std::int64_t> program);

} // namespace tonewell
