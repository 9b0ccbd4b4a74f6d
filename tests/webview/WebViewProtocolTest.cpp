/*
 * Checks the message format that the editor and the web view program share, without starting
 * either. Hand-written bytes are compared with what Encode produces and are then fed to Decode, so
 * a mistake made the same way in both still shows. A second table holds packets that Decode must
 * turn down, and the single tests at the end cover the size limit and the text rules. The small
 * builders at the top make the messages and bytes for both tables.
 */
#include "plugin/webview/WebViewProtocol.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {
namespace TONEWELL_UNITY_ID {

using tonewell::webview::Decode;
using tonewell::webview::Encode;
using tonewell::webview::kMaxPacketBytes;
using tonewell::webview::Message;
using tonewell::webview::MessageType;

// Takes ints so that type letters and values up to 0xFF can stand in one list; each is cut down to
// one byte.
std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// No length and no terminator follow the text: it runs to the end of the packet.
std::vector<std::uint8_t> TypeAndText(char type, const std::string& text) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(type)};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Fields that are not passed keep the defaults of Message. The round trip compares whole messages,
// so a field that a type does not carry must be left at its default here.
Message Make(MessageType type, std::uint64_t id = 0, std::string text = {}) {
    Message m;
    m.type = type;
    m.id = id;
    m.text = std::move(text);
    return m;
}

// Wire bytes written out by hand from the layout: type byte, little-endian fields, text.
struct WireCase {
    const char* name;
    Message message;
    std::vector<std::uint8_t> wire;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

Message Decision(std::uint64_t id, bool allow) {
    Message m = Make(MessageType::Decision, id);
    m.allow = allow;
    return m;
}

// The window travels in id, the only 64-bit field, and so do the ids of questions and decisions.
Message Hello(std::uint32_t version, std::uint64_t window) {
    Message m = Make(MessageType::Hello, window);
    m.version = version;
    return m;
}

Message Resize(std::uint32_t w, std::uint32_t h) {
    Message m = Make(MessageType::Resize);
    m.width = w;
    m.height = h;
    return m;
}

class WebViewProtocolWire : public ::testing::TestWithParam<WireCase> {};

// Both directions are checked against the written bytes and not just against each other. The
// ASSERTs come before the optionals are dereferenced.
TEST_P(WebViewProtocolWire, EncodesToTheLayoutAndDecodesBack) {
    const WireCase& c = GetParam();
    const auto encoded = Encode(c.message);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, c.wire);
    const auto decoded = Decode(c.wire);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, c.message);
}

// Numbers go out lowest byte first. A width of 1920 is 0x780 and becomes 80 07 00 00; a height of
// 0x10203 becomes 03 02 01 00. Hello has a 4-byte version and an 8-byte window, 13 bytes with the
// type. The high id has its top bit set, which would show a sign mistake.
INSTANTIATE_TEST_SUITE_P(
    WebView, WebViewProtocolWire,
    ::testing::Values(
        WireCase{"LoadAddress", Make(MessageType::Load, 0, "http://127.0.0.1:5/?v=1"),
                 TypeAndText('L', "http://127.0.0.1:5/?v=1")},
        WireCase{"DecisionAllowWithHighId", Decision(0x8102030405060708ull, true),
                 Bytes({'D', 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x81, 1})},
        WireCase{"DecisionRefuse", Decision(7, false), Bytes({'D', 7, 0, 0, 0, 0, 0, 0, 0, 0})},
        WireCase{"ResizeDevicePixels", Resize(1920, 0x10203), Bytes({'Z', 0x80, 0x07, 0, 0, 0x03, 0x02, 0x01, 0})},
        WireCase{"FocusHasNoFields", Make(MessageType::Focus), Bytes({'F'})},
        WireCase{"QuitHasNoFields", Make(MessageType::Quit), Bytes({'Q'})},
        WireCase{"HelloVersionAndWindow", Hello(1, 0x3a000005ull), Bytes({'H', 1, 0, 0, 0, 0x05, 0, 0, 0x3a, 0, 0, 0, 0})},
        WireCase{"NavigationIdThenAddress", Make(MessageType::Navigation, 0x0102, "https://example.com/a?b=c"),
                 [] {
                     // The id 0x0102 gives 02 01 and six zeros, so the address starts at the tenth
                     // byte.
                     auto b = Bytes({'N', 0x02, 0x01, 0, 0, 0, 0, 0, 0});
                     const std::string t = "https://example.com/a?b=c";
                     b.insert(b.end(), t.begin(), t.end());
                     return b;
                 }()},
        WireCase{"NewWindowAddress", Make(MessageType::NewWindow, 0, "https://x.example/"),
                 TypeAndText('W', "https://x.example/")},
        WireCase{"PageFinishedMayBeEmpty", Make(MessageType::PageFinished), Bytes({'P'})},
        WireCase{"NetworkErrorInUtf8", Make(MessageType::NetworkError, 0, "Verbindung abgelehnt \xE2\x80\x93 caf\xC3\xA9"),
                 TypeAndText('E', "Verbindung abgelehnt \xE2\x80\x93 caf\xC3\xA9")}),
    [](const auto& info) { return std::string(info.param.name); });

struct RejectedPacket {
    const char* name;
    std::vector<std::uint8_t> packet;
};

void PrintTo(const RejectedPacket& c, std::ostream* os) { *os << c.name; }

class WebViewProtocolRejects : public ::testing::TestWithParam<RejectedPacket> {};

// A rejected packet gives an empty optional, with no partly filled message to look at.
TEST_P(WebViewProtocolRejects, PacketDoesNotDecode) { EXPECT_FALSE(Decode(GetParam().packet).has_value()); }

// Each packet breaks one rule. A decision is exactly 10 bytes, so 9 and 11 both fail. C0 AF and E0
// 80 AF would both spell "/" (0x2F) in more bytes than it needs. ED A0 80 would be the surrogate
// U+D800, and F4 90 80 80 would be U+110000, one past the last code point. F8 starts no UTF-8
// sequence.
INSTANTIATE_TEST_SUITE_P(
    WebView, WebViewProtocolRejects,
    ::testing::Values(RejectedPacket{"Empty", {}}, RejectedPacket{"UnknownType", Bytes({'X', 1, 2})},
                      RejectedPacket{"LowerCaseType", TypeAndText('l', "http://a/")},
                      RejectedPacket{"DecisionOneByteShort", Bytes({'D', 1, 0, 0, 0, 0, 0, 0, 0})},
                      RejectedPacket{"DecisionOneByteLong", Bytes({'D', 1, 0, 0, 0, 0, 0, 0, 0, 1, 0})},
                      RejectedPacket{"DecisionAllowIsNotABool", Bytes({'D', 1, 0, 0, 0, 0, 0, 0, 0, 2})},
                      RejectedPacket{"QuitWithTrailingByte", Bytes({'Q', 0})},
                      RejectedPacket{"HelloTruncated", Bytes({'H', 1, 0, 0, 0, 5})},
                      RejectedPacket{"NavigationWithoutItsId", Bytes({'N', 1, 2, 3})},
                      RejectedPacket{"TextWithNul", Bytes({'L', 'a', 0, 'b'})},
                      RejectedPacket{"OverlongSlash", Bytes({'P', 0xC0, 0xAF})},
                      RejectedPacket{"OverlongThreeBytes", Bytes({'P', 0xE0, 0x80, 0xAF})},
                      RejectedPacket{"Surrogate", Bytes({'P', 0xED, 0xA0, 0x80})},
                      RejectedPacket{"AboveLastCodePoint", Bytes({'P', 0xF4, 0x90, 0x80, 0x80})},
                      RejectedPacket{"LoneContinuationByte", Bytes({'P', 'a', 0x80})},
                      RejectedPacket{"TruncatedSequence", Bytes({'E', 0xE2, 0x82})},
                      RejectedPacket{"InvalidLeadByte", Bytes({'E', 0xF8, 0x88, 0x80, 0x80, 0x80})},
                      RejectedPacket{"LongerThanAPacket", [] {
                                         std::vector<std::uint8_t> b(kMaxPacketBytes + 1, 'a');
                                         // The type and the text are valid, so the length alone,
                                         // one byte over the limit, is left as the reason to
                                         // refuse.
                                         b[0] = 'L';
                                         return b;
                                     }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebViewProtocol, TextFillsThePacketExactlyAndNoMore) {
    // Load: one type byte, no fixed fields. Navigation: one type byte and an 8-byte id.
    const std::string fits(kMaxPacketBytes - 1, 'a');
    const auto load = Encode(Make(MessageType::Load, 0, fits));
    ASSERT_TRUE(load.has_value());
    EXPECT_EQ(load->size(), kMaxPacketBytes);
    EXPECT_EQ(Decode(*load)->text, fits);
    // One character more makes Encode refuse the message; it does not shorten the text.
    EXPECT_FALSE(Encode(Make(MessageType::Load, 0, fits + "a")).has_value());

    // Nine bytes are taken by the type and the id, so the longest address is eight characters
    // shorter than for Load.
    const std::string navigationFits(kMaxPacketBytes - 9, 'b');
    EXPECT_TRUE(Encode(Make(MessageType::Navigation, 1, navigationFits)).has_value());
    EXPECT_FALSE(Encode(Make(MessageType::Navigation, 1, navigationFits + "b")).has_value());
}

TEST(WebViewProtocol, EncodeRefusesTextThePeerWouldReject) {
    // The length is given because a string built from the bare literal would stop at the zero byte
    // and hold just "a".
    EXPECT_FALSE(Encode(Make(MessageType::Load, 0, std::string("a\0b", 3))).has_value());
    // C3 announces a two-byte character, but nothing follows it.
    EXPECT_FALSE(Encode(Make(MessageType::PageFinished, 0, "\xC3")).has_value());
    // Types without text ignore the text member entirely.
    EXPECT_EQ(Encode(Make(MessageType::Quit, 0, std::string("\0", 1)))->size(), 1u);
}

// The accepted strings pair the lowest and the highest code point of each length from two to four
// bytes, where a wrong bound would show first. The last two lines hold values just below the
// lowest one for their length.
TEST(WebViewProtocol, CleanTextAcceptsEveryEncodingLength) {
    EXPECT_TRUE(tonewell::webview::IsCleanText(""));
    // DEL is a control character but still passes.
    EXPECT_TRUE(tonewell::webview::IsCleanText("a \x7F"));
    EXPECT_TRUE(tonewell::webview::IsCleanText("\xC2\x80\xDF\xBF"));                 // U+0080, U+07FF
    EXPECT_TRUE(tonewell::webview::IsCleanText("\xE0\xA0\x80\xEF\xBF\xBF"));         // U+0800, U+FFFF
    EXPECT_TRUE(tonewell::webview::IsCleanText("\xF0\x90\x80\x80\xF4\x8F\xBF\xBF")); // U+10000, U+10FFFF
    EXPECT_FALSE(tonewell::webview::IsCleanText("\xC1\xBF"));                        // U+007F, overlong
    EXPECT_FALSE(tonewell::webview::IsCleanText("\xF0\x8F\xBF\xBF"));                // U+FFFF, overlong
}

} // namespace TONEWELL_UNITY_ID
} // namespace
