/*
 * Turns float channels into the bytes of a complete WAV file in memory and can store them on disk.
 * EncodeWav16 checks its input, writes the header field by field and then the interleaved samples;
 * the stereo functions pass through it. An empty byte vector is the one sign of refusal, and
 * WriteStereoWavFile turns it into false.
 */
#include "controller/resources/WavEncoder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "storage/FileUtilities.h"

namespace tonewell {

namespace {

// Appends the low bytes of v, lowest first, as RIFF needs on any host: 0x1234 with 2 bytes gives
// 0x34, 0x12.
void Put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFu));
}

// The array reference accepts only four-character literals at compile time; the terminating zero
// is not written.
void PutText(std::vector<std::uint8_t>& out, const char (&text)[5]) { out.insert(out.end(), text, text + 4); }

} // namespace

std::vector<std::uint8_t> EncodeWav16(std::span<const std::vector<float>* const> channels, std::int32_t rate) {
    if (channels.empty() || channels.size() > 8 || rate < 1) return {};
    // The null test has to come first: the first pass checks front() itself, so front()->size() is
    // never reached through a null pointer.
    for (const std::vector<float>* c : channels)
        if (c == nullptr || c->empty() || c->size() != channels.front()->size()) return {};
    const auto count = static_cast<std::uint32_t>(channels.size());
    const auto frames = static_cast<std::uint32_t>(channels.front()->size());
    const std::uint32_t data = 2u * count * frames;
    std::vector<std::uint8_t> out;
    out.reserve(44 + static_cast<std::size_t>(data));
    PutText(out, "RIFF");
    // The RIFF size counts what follows this field: 44 header bytes less 8, plus the samples. 100
    // stereo frames hold 400 data bytes, so 436 is written.
    Put(out, 36u + data, 4);
    PutText(out, "WAVE");
    PutText(out, "fmt ");
    Put(out, 16, 4);
    Put(out, 1, 2);
    Put(out, count, 2);
    Put(out, static_cast<std::uint32_t>(rate), 4);
    Put(out, 2u * count * static_cast<std::uint32_t>(rate), 4);
    Put(out, 2u * count, 2);
    Put(out, 16, 2);
    PutText(out, "data");
    Put(out, data, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        for (const std::vector<float>* c : channels) {
            const float x = (*c)[i];
            // NaN is caught before the clamp, which would let it through to lround, where the
            // result is unspecified.
            const float clamped = std::isnan(x) ? -1.0f : std::clamp(x, -1.0f, 1.0f);
            // Scaling by 32767 keeps both ends inside int16, so -1 gives -32767 and -32768 never
            // occurs; 0.5 gives 16383.5, rounded away from zero to 16384.
            const auto v = static_cast<std::int16_t>(std::lround(clamped * 32767.0f));
            Put(out, static_cast<std::uint16_t>(v), 2);
        }
    }
    return out;
}

std::vector<std::uint8_t> EncodeStereoWav(const std::vector<float>& left, const std::vector<float>& right,
                                          std::int32_t sampleRate) {
    const std::array<const std::vector<float>*, 2> channels{&left, &right};
    return EncodeWav16(channels, sampleRate);
}

bool WriteStereoWavFile(const std::filesystem::path& path, const std::vector<float>& left,
                        const std::vector<float>& right, std::int32_t sampleRate) {
    try {
        const std::vector<std::uint8_t> bytes = EncodeStereoWav(left, right, sampleRate);
        // Encoding comes before any disk work, so refused input creates no folder.
        if (bytes.empty()) return false;
        const std::filesystem::path parent = path.parent_path();
        // A bare file name has no parent, and there is then no folder to create.
        if (!parent.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(parent, ec);
            if (ec) return false;
        }
        return WriteFileAtomically(path, bytes);
    } catch (...) {
        return false;
    }
}

} // namespace tonewell
