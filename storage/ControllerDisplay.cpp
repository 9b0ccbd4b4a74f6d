/*
 * Turns a preset name into a short ASCII system-exclusive message and hands it from the message
 * thread to the audio thread through a one-message slot. SendPresetName builds the message and
 * stores it under the mutex, then raises pendingFlag_; TakePendingMessage copies it out and clears
 * the flag. A newer name overwrites a message not yet taken, so the controller gets just the
 * latest.
 */
#include "storage/ControllerDisplay.h"

#include <algorithm>
#include <cstring>

namespace tonewell {

namespace {

// U+00C0 .. U+00FF in code point order.
constexpr const char* kLatin1[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
    "D", "N", "O", "O", "O", "O", "O", "x", "O", "U", "U", "U", "U", "Y", "Th", "ss",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    "d", "n", "o", "o", "o", "o", "o", "/", "o", "u", "u", "u", "u", "y", "th", "y",
};

// Decodes one character at text[i]; returns the code point or -1 for an invalid byte or
// sequence, and sets length to the bytes consumed (1 for any invalid input).
long DecodeUtf8(std::string_view text, std::size_t i, std::size_t& length) {
    // Example: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9, which AppendMapped turns into
    // kLatin1[41], "e".
    const auto b0 = static_cast<unsigned char>(text[i]);
    length = 1;
    if (b0 < 0x80) return b0;
    std::size_t need;
    long cp;
    long minimum;
    if ((b0 & 0xE0) == 0xC0) {
        need = 2; cp = b0 & 0x1F; minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 3; cp = b0 & 0x0F; minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 4; cp = b0 & 0x07; minimum = 0x10000;
    } else {
        return -1;
    }
    if (i + need > text.size()) return -1;
    for (std::size_t k = 1; k < need; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects overlong forms (C0 80 would decode to 0), surrogates and values beyond Unicode.
    if (cp < minimum || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return -1;
    length = need;
    return cp;
}

void AppendMapped(std::string& out, long cp) {
    if (cp < 0) { out += '?'; return; }
    if (cp <= 0x1F || cp == 0x7F) { out += ' '; return; }
    if (cp <= 0x7E) { out += static_cast<char>(cp); return; }
    switch (cp) {
    case 0x00A0: case 0x2002: case 0x2003: case 0x2009:
        out += ' '; return;
    case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: case 0x2033:
        out += '"'; return;
    case 0x00B4: case 0x2018: case 0x2019: case 0x201A: case 0x2032:
        out += '\''; return;
    case 0x2212:
        out += '-'; return;
    case 0x2026:
        out += "..."; return;
    default:
        break;
    }
    if (cp >= 0x2010 && cp <= 0x2015) { out += '-'; return; }
    if (cp >= 0x00C0 && cp <= 0x00FF) { out += kLatin1[cp - 0xC0]; return; }
    out += '?';
}

} // namespace

std::string ControllerDisplay::MakeDisplayText(std::string_view utf8) {
    std::string mapped;
    mapped.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        std::size_t length = 1;
        AppendMapped(mapped, DecodeUtf8(utf8, i, length));
        i += length;
    }
    std::size_t start = mapped.find_first_not_of(' ');
    if (start == std::string::npos) return {};
    // The limit applies after mapping, since one character can become up to three. Trailing spaces
    // are trimmed after the cut, which may itself end on one; text starts with a non-space, so end
    // is always found.
    std::string text = mapped.substr(start, kMaxTextChars);
    std::size_t end = text.find_last_not_of(' ');
    text.resize(end + 1);
    return text;
}

std::size_t ControllerDisplay::BuildPresetNameSysEx(int slot, std::string_view text, std::uint8_t* buffer) noexcept {
    // Six leading bytes, up to 32 of text and the end byte make at most 39, which is
    // kMaxMessageBytes.
    const std::size_t n = std::min(text.size(), kMaxTextChars);
    std::size_t i = 0;
    buffer[i++] = 0xF0;
    buffer[i++] = 0x7D;
    buffer[i++] = 0x51;
    buffer[i++] = 0x47;
    buffer[i++] = 0x07;
    buffer[i++] = static_cast<std::uint8_t>(slot & 0x7F);
    for (std::size_t k = 0; k < n; ++k) buffer[i++] = static_cast<std::uint8_t>(text[k]) & 0x7F;
    buffer[i++] = 0xF7;
    return i;
}

void ControllerDisplay::SendPresetName(std::string_view name, bool featureEnabled) {
    if (!featureEnabled) {
        // Forgetting the name makes the first call after re-enabling send again, even for the same
        // preset.
        lastSentName_.reset();
        if (pendingFlag_.load(std::memory_order_acquire) != 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            pendingFlag_.store(0, std::memory_order_release);
        }
        return;
    }
    // Reading and clearing in one step keeps a ForceResend that arrives later for the next call.
    const bool forced = forceResend_.exchange(false, std::memory_order_acq_rel);
    if (!forced && lastSentName_ && *lastSentName_ == name) return;
    std::uint8_t message[kMaxMessageBytes];
    // Built before locking, so the mutex is held just for the copy.
    const std::size_t length = BuildPresetNameSysEx(0, MakeDisplayText(name), message);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(pending_, message, length);
        pendingLength_ = length;
        pendingFlag_.store(1, std::memory_order_release);
    }
    lastSentName_ = std::string(name);
}

std::size_t ControllerDisplay::TakePendingMessage(std::uint8_t* buffer, std::size_t capacity) noexcept {
    if (pendingFlag_.load(std::memory_order_acquire) == 0) return 0;
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return 0;
    // Checked again under the lock, because SendPresetName may have withdrawn the message since
    // the first test. A buffer that is too small leaves it pending.
    if (pendingFlag_.load(std::memory_order_relaxed) == 0 || buffer == nullptr || capacity < pendingLength_) return 0;
    std::memcpy(buffer, pending_, static_cast<std::size_t>(pendingLength_));
    pendingFlag_.store(0, std::memory_order_release);
    return static_cast<std::size_t>(pendingLength_);
}

} // namespace tonewell
