#include "controller/resources/ResourcePayloadChecks.h"

#include <cstring>

#include "effects/amp/cab/ImpulseResponseReader.h"

namespace tonewell {

namespace {

bool StartsWith(ByteView bytes, std::size_t at, std::string_view text) {
    const std::size_t n = text.size();
    return bytes.size() >= at + n && std::memcmp(bytes.data() + at, text.data(), n) == 0;
}

bool IsJsonObjectStart(ByteView bytes) {
    std::size_t at = 0;
    if (StartsWith(bytes, 0, "\xEF\xBB\xBF")) at = 3; // a byte-order mark some editors write
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    return at < bytes.size() && bytes[at] == '{';
}

bool IsWaveOrAiff(ByteView bytes) {
    if ((StartsWith(bytes, 0, "RIFF") || StartsWith(bytes, 0, "RF64")) && StartsWith(bytes, 8, "WAVE")) return true;
    return StartsWith(bytes, 0, "FORM") && (StartsWith(bytes, 8, "AIFF") || StartsWith(bytes, 8, "AIFC"));
}

std::string MegabytesText(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

} // namespace

std::optional<std::string> CheckImpulseResponsePlays(const ByteBuffer& bytes) {
    ImpulseResponseData data;
    std::string why;
    const bool aiff = StartsWith(bytes, 0, "FORM");
    if (aiff ? ParseAiffBytes(bytes, data, why) : ParseWavBytes(bytes, data, why)) return std::nullopt;
    return "The file holds no sound that can play (" + why + ")";
}

bool LooksLikeZip(ByteView bytes) { return StartsWith(bytes, 0, std::string_view("PK\x03\x04", 4)); }

std::optional<std::string> CheckResourcePayload(std::string_view resourceType, ByteView bytes) {
    if (bytes.empty()) return std::string("The file is empty");
    if (bytes.size() > kMaxResourcePayloadBytes)
        return "The file is larger than " + MegabytesText(kMaxResourcePayloadBytes);
    if (resourceType == "nam" && !IsJsonObjectStart(bytes)) return std::string("The data is not a NAM model file");
    if (resourceType == "ir" && !IsWaveOrAiff(bytes)) return std::string("The data is not a WAV or AIFF file");
    if (resourceType == "wasm" && !StartsWith(bytes, 0, std::string_view("\0asm", 4)))
        return std::string("The data is not a WebAssembly module");
    return std::nullopt;
}

} // namespace tonewell
