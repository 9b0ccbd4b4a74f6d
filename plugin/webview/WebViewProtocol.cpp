/*
 * Turns a Message into the bytes of one packet and back. LayoutOf is the table both directions
 * consult: Encode sizes a message by it, and Decode holds the packet's length against it before
 * reading a field. Put and Get fix the byte order, and IsCleanText runs on both sides, so text
 * that Encode accepts also decodes. Failure is an empty optional, not a partly filled result.
 */
#include "plugin/webview/WebViewProtocol.h"

namespace tonewell::webview {
namespace {

struct Layout {
    std::size_t fixedBytes; // after the type byte
    // When set, the text takes the rest of the packet, so its length is not stored and it may be
    // empty.
    bool text;
};

// The number here must equal the widths that Encode writes and Decode reads for the type: Hello is
// 4 + 8 = 12, Decision is 8 + 1 = 9.
std::optional<Layout> LayoutOf(MessageType type) {
    switch (type) {
    case MessageType::Load: return Layout{0, true};
    case MessageType::Decision: return Layout{9, false};
    case MessageType::Resize: return Layout{8, false};
    case MessageType::Focus: return Layout{0, false};
    case MessageType::Quit: return Layout{0, false};
    case MessageType::Hello: return Layout{12, false};
    case MessageType::Navigation: return Layout{8, true};
    case MessageType::NewWindow: return Layout{0, true};
    case MessageType::PageFinished: return Layout{0, true};
    case MessageType::NetworkError: return Layout{0, true};
    }
    // Reached when Decode has cast a byte that matches no enumerator.
    return std::nullopt;
}

// Lowest byte first, whatever the machine's own order: Put(out, 800, 4) appends 20 03 00 00 in
// hex.
void Put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Does no bounds check: at + bytes must lie within in, which Decode ensures with its length test.
std::uint64_t Get(std::span<const std::uint8_t> in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

} // namespace

bool HasText(MessageType type) noexcept {
    const auto layout = LayoutOf(type);
    return layout && layout->text;
}

bool IsCleanText(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint32_t code = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before the loop below could read
        // past n.
        if (i + length > n) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (p[i + k] & 0x3F);
        }
        // Indexed by sequence length: the lowest code point that needs that many bytes. C0 80
        // yields 0, below 0x80, and is refused as overlong; E2 82 AC yields 0x20AC, above 0x800,
        // and passes.
        static constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> Encode(const Message& message) {
    const auto layout = LayoutOf(message.type);
    if (!layout) return std::nullopt;
    // Text set on a type that carries none is left out, not refused.
    const std::size_t textBytes = layout->text ? message.text.size() : 0;
    // The type byte counts too, so Load has room for 65535 text bytes and Navigation, with its
    // 8-byte id, for 65527.
    if (1 + layout->fixedBytes + textBytes > kMaxPacketBytes) return std::nullopt;
    if (layout->text && !IsCleanText(message.text)) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(1 + layout->fixedBytes + textBytes);
    out.push_back(static_cast<std::uint8_t>(message.type));
    switch (message.type) {
    case MessageType::Decision:
        Put(out, message.id, 8);
        out.push_back(message.allow ? 1 : 0);
        break;
    case MessageType::Resize:
        Put(out, message.width, 4);
        Put(out, message.height, 4);
        break;
    case MessageType::Hello:
        Put(out, message.version, 4);
        Put(out, message.id, 8);
        break;
    case MessageType::Navigation: Put(out, message.id, 8); break;
    default: break;
    }
    if (layout->text) out.insert(out.end(), message.text.begin(), message.text.end());
    return out;
}

std::optional<Message> Decode(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > kMaxPacketBytes) return std::nullopt;
    Message message;
    message.type = static_cast<MessageType>(packet[0]);
    const auto layout = LayoutOf(message.type);
    if (!layout) return std::nullopt;
    const std::size_t fixedEnd = 1 + layout->fixedBytes;
    // Text types need at least their fixed bytes; the others must match exactly, so a Resize is 9
    // bytes and a tenth makes it fail. The fixed offsets read below rely on this.
    if (layout->text ? packet.size() < fixedEnd : packet.size() != fixedEnd) return std::nullopt;

    switch (message.type) {
    case MessageType::Decision:
        message.id = Get(packet, 1, 8);
        if (packet[9] > 1) return std::nullopt;
        message.allow = packet[9] == 1;
        break;
    case MessageType::Resize:
        message.width = static_cast<std::uint32_t>(Get(packet, 1, 4));
        message.height = static_cast<std::uint32_t>(Get(packet, 5, 4));
        break;
    case MessageType::Hello:
        message.version = static_cast<std::uint32_t>(Get(packet, 1, 4));
        message.id = Get(packet, 5, 8);
        break;
    case MessageType::Navigation: message.id = Get(packet, 1, 8); break;
    default: break;
    }
    if (layout->text) {
        message.text.assign(reinterpret_cast<const char*>(packet.data() + fixedEnd), packet.size() - fixedEnd);
        if (!IsCleanText(message.text)) return std::nullopt;
    }
    return message;
}

Message TextMessage(MessageType type, std::string text) {
    Message message;
    message.type = type;
    message.text = std::move(text);
    return message;
}

} // namespace tonewell::webview
