#pragma once

// The messages between the editor and its web view program (quillvane-webview), one per
// packet on an AF_UNIX SOCK_SEQPACKET socket pair, so each message arrives whole or not at
// all and a reader never has to reassemble or trust a length field.
//
// Packet: one type byte, the type's fixed little-endian fields, then (for text types) the
// text bytes up to the end of the packet. A packet longer than kMaxPacketBytes, with an
// unknown type, a wrong fixed length, a NUL byte or invalid UTF-8 in its text does not
// decode; the reader drops it and goes on.
//
// Pure functions, any thread; they allocate (the returned bytes and text).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tonewell::webview {

inline constexpr std::uint32_t kProtocolVersion = 1;
// A whole packet; text fields are bounded by what is left after the fixed fields.
inline constexpr std::size_t kMaxPacketBytes = 64 * 1024;
// Navigation decisions the web view keeps open at once; beyond this it refuses new ones.
inline constexpr std::size_t kMaxPendingDecisions = 64;

enum class MessageType : std::uint8_t {
    // editor -> web view
    Load = 'L',     // text: the address to show
    Decision = 'D', // id, allow: the answer to one Navigation
    Resize = 'Z',   // width, height in device pixels
    Focus = 'F',    // give the page keyboard focus
    Quit = 'Q',     // end now
    // web view -> editor
    Hello = 'H',        // version, window: the plug window to embed, sent once
    Navigation = 'N',   // id, text: the page wants to go to this address; answer with Decision
    NewWindow = 'W',    // text: the page tried to open this address in a new window (refused)
    PageFinished = 'P', // text: the address that finished loading
    NetworkError = 'E', // text: why the load failed
};

struct Message {
    MessageType type = MessageType::Quit;
    std::uint64_t id = 0;      // Decision, Navigation: the decision; Hello: the X window id
    std::uint32_t version = 0; // Hello
    std::uint32_t width = 0;   // Resize
    std::uint32_t height = 0;  // Resize
    bool allow = false;        // Decision
    std::string text;          // Load, Navigation, NewWindow, PageFinished, NetworkError

    bool operator==(const Message&) const = default;
};

// Whether the type carries a text.
bool HasText(MessageType type) noexcept;

// Nothing when the text does not fit one packet or is not NUL-free UTF-8.
std::optional<std::vector<std::uint8_t>> Encode(const Message& message);

// Nothing for a packet that is not exactly one well-formed message.
std::optional<Message> Decode(std::span<const std::uint8_t> packet);

// Text fields: no NUL, valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsCleanText(std::string_view text) noexcept;

// A message with only its type and text set.
Message TextMessage(MessageType type, std::string text);

} // namespace tonewell::webview
