#pragma once

// Sends the loaded preset's name to a MIDI controller with a text display, as one
// system-exclusive message F0 7D 51 47 07 <slot> <text...> F7 (at most 39 bytes), only when
// the name changed or after a forced resend.
//
// SendPresetName: message thread, allocates. TakePendingMessage: audio thread, try-lock
// only, never waits or allocates. ForceResend: any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tonewell {

class ControllerDisplay {
public:
    static constexpr std::size_t kMaxMessageBytes = 39;
    static constexpr std::size_t kMaxTextChars = 32;

    void SendPresetName(std::string_view name, bool featureEnabled);
    void ForceResend() noexcept { forceResend_.store(true, std::memory_order_release); }
    // Copies the pending message into buffer and returns its length, or 0 (nothing
    // pending, buffer too small, or the lock is busy: the message waits for a later block).
    std::size_t TakePendingMessage(std::uint8_t* buffer, std::size_t capacity) noexcept;

    // Writes the message for slot and text (text bytes masked to 7 bits, at most 32 used)
    // into buffer (at least 39 bytes); returns its length.
    static std::size_t BuildPresetNameSysEx(int slot, std::string_view text, std::uint8_t* buffer) noexcept;
    // Printable ASCII form of a UTF-8 name: typographic marks folded, Latin-1 letters
    // transliterated, anything else "?", trimmed, at most 32 characters.
    static std::string MakeDisplayText(std::string_view utf8);

private:
    std::optional<std::string> lastSentName_;
    std::atomic<bool> forceResend_{false};
    std::mutex mutex_;
    std::uint8_t pending_[kMaxMessageBytes] = {};
    std::uint64_t pendingLength_ = 0;
    std::atomic<std::uint8_t> pendingFlag_{0};
};

} // namespace tonewell
