/*
 * Decodes a WAV file into interleaved floats by walking its RIFF chunks. The walk takes the layout
 * from "fmt " and stops at "data"; the layout is checked before any sample is converted. The
 * output is cleared first and filled only after the last check, so a false return leaves it empty.
 */
#include "controller/resources/ImpulseClassificationReader.h"

#include <cmath>
#include <cstring>
#include <system_error>

#include "storage/FileUtilities.h"

namespace tonewell {

namespace fs = std::filesystem;

namespace {

// The casts come before the shifts so that a high top byte is not shifted into the sign bit of an
// int.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

} // namespace

bool ReadImpulseForClassification(const fs::path& path, ImpulseSamples& out) {
    out = ImpulseSamples{};
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || ec) return false;
    const std::uintmax_t size = fs::file_size(path, ec);
    // The size is checked before reading, so an oversized file is not loaded into memory.
    if (ec || size < 12 || size > kMaxClassifiedImpulseBytes) return false;
    const ByteBuffer bytes = ReadFileToString(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;

    std::uint16_t format = 0, channels = 0, bits = 0;
    std::uint32_t rate = 0;
    const std::uint8_t* data = nullptr;
    std::size_t dataSize = 0;
    std::size_t at = 12;
    // The 8 bytes are a chunk's id and length; this condition also keeps the subtraction for
    // available from wrapping below zero.
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::size_t length = Le32(chunk + 4);
        const std::size_t available = bytes.size() - at - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (length < 16 || length > available) return false;
            format = Le16(chunk + 8);
            channels = Le16(chunk + 10);
            rate = Le32(chunk + 12);
            bits = Le16(chunk + 22);
            if (format == kFormatExtensible) {
                if (length < 40) return false;
                format = Le16(chunk + 8 + 24); // first two bytes of the sub-format GUID
            }
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            data = chunk + 8;
            dataSize = std::min(length, available); // a truncated data chunk keeps what is there
            // Stopping here means a "fmt " chunk placed after the data is not seen, and the file
            // is refused with zero channels.
            break;
        }
        if (length > available) return false;
        // Chunks are padded to an even length: a 5-byte body moves the position by 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    if (data == nullptr || channels == 0 || channels > 64 || rate == 0) return false;
    const bool isFloat = format == kFormatFloat && bits == 32;
    const bool isInt = format == kFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    if (!isFloat && !isInt) return false;
    const std::size_t width = bits / 8;
    std::size_t count = dataSize / width;
    // Drops a last incomplete frame: 4003 bytes of 16-bit stereo give 2001 samples, of which 2000
    // are kept.
    count -= count % channels;
    if (count == 0 || count > kMaxClassifiedSamples) return false;

    out.samples.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = data + i * width;
        float value = 0.0f;
        if (isFloat) {
            const std::uint32_t raw = Le32(p);
            std::memcpy(&value, &raw, sizeof value);
            if (!std::isfinite(value)) value = 0.0f;
        } else if (bits == 16) {
            value = static_cast<float>(static_cast<std::int16_t>(Le16(p))) / 32768.0f;
        } else if (bits == 24) {
            std::int32_t v = static_cast<std::int32_t>(p[0] | p[1] << 8 | p[2] << 16);
            // Extends the 24-bit sign: 0xFFFFFF is 16777215, and subtracting 16777216 gives -1.
            if (v & 0x800000) v -= 0x1000000;
            value = static_cast<float>(v) / 8388608.0f;
        } else {
            // Divided as double, so rounding to float happens once, at the end.
            value = static_cast<float>(static_cast<double>(static_cast<std::int32_t>(Le32(p))) / 2147483648.0);
        }
        out.samples[i] = value;
    }
    out.channels = channels;
    out.sampleRate = static_cast<double>(rate);
    return true;
}

} // namespace tonewell
