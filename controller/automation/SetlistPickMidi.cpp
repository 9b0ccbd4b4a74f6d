/*
 * Turns a setlist pick into up to three packed MIDI messages and passes them between threads
 * through a one-pick buffer. BuildSetlistPickMidi validates and encodes the whole pick before it
 * calls Store, so a rejected pick leaves a waiting one untouched. Take collects the words later,
 * with the pending flag and the mutex shared by both sides.
 */
#include "controller/automation/SetlistPickMidi.h"

#include <algorithm>

namespace tonewell {

// The comparison is case-sensitive, so "MSB" selects both controllers.
BankSelectMode ParseBankSelectMode(const std::string_view text) {
    if (text == "msb") return BankSelectMode::MsbOnly;
    if (text == "lsb") return BankSelectMode::LsbOnly;
    if (text == "none") return BankSelectMode::None;
    return BankSelectMode::Both;
}

void SetlistPickBuffer::Store(const Word* words, std::size_t count) {
    count = std::min(count, kCapacity);
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(words, words + count, words_.begin());
    count_ = count;
    // Raised while the mutex is still held, after the words and count are in place.
    pending_.store(true, std::memory_order_release);
}

std::size_t SetlistPickBuffer::Take(Word* out, std::size_t capacity) noexcept {
    if (!pending_.load(std::memory_order_acquire)) return 0;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    // The flag is checked again under the lock, as another Take may have emptied the buffer since
    // the first look. Too small a capacity leaves the pick pending whole instead of splitting it.
    if (!pending_.load(std::memory_order_relaxed) || out == nullptr || capacity < count_) return 0;
    std::copy(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(count_), out);
    pending_.store(false, std::memory_order_release);
    return static_cast<std::size_t>(count_);
}

bool BuildSetlistPickMidi(SetlistPickBuffer& buffer, int channel, BankSelectMode mode,
                          std::optional<std::int64_t> bank, std::optional<std::int64_t> program) {
    if (channel < 1 || channel > 16) return false;
    if (program && (*program < 0 || *program > 127)) return false;
    const auto c = static_cast<std::uint8_t>(channel - 1);
    const auto control = static_cast<std::uint8_t>(0xB0 + c);
    SetlistPickBuffer::Word words[SetlistPickBuffer::kCapacity];
    std::size_t count = 0;
    // Mode None skips the bank entirely, range check included.
    if (bank && mode != BankSelectMode::None) {
        const std::int64_t limit = mode == BankSelectMode::Both ? 16383 : 127;
        if (*bank < 0 || *bank > limit) return false;
        const auto value = static_cast<std::uint32_t>(*bank);
        if (mode == BankSelectMode::Both) {
            // Bank select goes ahead of the program change because receivers apply the bank when
            // the program arrives. On channel 1, bank 130 with program 5 becomes B0 00 01, B0 20
            // 02, C0 05.
            words[count++] = SetlistPickBuffer::Pack(control, 0, static_cast<std::uint8_t>(value / 128), 3);
            words[count++] = SetlistPickBuffer::Pack(control, 32, static_cast<std::uint8_t>(value % 128), 3);
        } else {
            words[count++] = SetlistPickBuffer::Pack(control, mode == BankSelectMode::MsbOnly ? 0 : 32,
                                                     static_cast<std::uint8_t>(value), 3);
        }
    }
    if (program)
        words[count++] = SetlistPickBuffer::Pack(static_cast<std::uint8_t>(0xC0 + c),
                                                 static_cast<std::uint8_t>(*program), 0, 2);
    if (count == 0) return false;
    buffer.Store(words, count);
    return true;
}

} // namespace tonewell
