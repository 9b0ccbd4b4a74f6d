/*
 * Walks the chunks of a RIFF file from the front and collects format and size facts without
 * loading samples. ReadWavFileInfo stops once it has both a format and a data chunk, in either
 * order, or when a read or seek fails. What was found up to then still counts if it includes a
 * usable format.
 */
#include "controller/resources/WavFileInfo.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace tonewell {

namespace {

// Each byte is widened before its shift; a plain byte would become a signed int, and the top one
// could run into the sign bit.
std::uint32_t WavLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint16_t WavLe16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

constexpr int kMaxChunks = 4096;

} // namespace

WavFileInfo ReadWavFileInfo(const std::filesystem::path& path) {
    WavFileInfo info;
    std::ifstream in(path, std::ios::binary);
    if (!in) return info;
    unsigned char header[12];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return info;
    // Bytes 4 to 7, the overall RIFF size, are not looked at.
    if (std::memcmp(header, "RIFF", 4) != 0 || std::memcmp(header + 8, "WAVE", 4) != 0) return info;

    bool haveFormat = false;
    bool haveData = false;
    std::uint32_t byteRate = 0;
    std::uint32_t dataSize = 0;
    for (int chunk = 0; chunk < kMaxChunks && !(haveFormat && haveData); ++chunk) {
        unsigned char head[8];
        if (!in.read(reinterpret_cast<char*>(head), sizeof head)) break;
        const std::uint32_t length = WavLe32(head + 4);
        // A format chunk shorter than 16 bytes lacks the fields read here, so it is skipped like
        // an unknown chunk.
        if (std::memcmp(head, "fmt ", 4) == 0 && length >= 16) {
            unsigned char fmt[16];
            if (!in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) break;
            info.channels = WavLe16(fmt + 2);
            info.sampleRate = WavLe32(fmt + 4);
            byteRate = WavLe32(fmt + 8);
            info.bitsPerSample = WavLe16(fmt + 14);
            haveFormat = true;
            // Skips any format extension and the pad byte that follows an odd length: length 18
            // leaves 2 bytes to skip, length 17 leaves 1 plus the pad.
            in.seekg(static_cast<std::streamoff>(length - 16 + (length & 1)), std::ios::cur);
        } else {
            if (std::memcmp(head, "data", 4) == 0) {
                dataSize = length;
                haveData = true;
                // Measures what is left by going to the end of the file and back; the position
                // must be restored because the skip below is relative to it. A size of 1000 with
                // 600 bytes left gives 1000 declared and 600 present.
                const std::streamoff at = in.tellg();
                in.seekg(0, std::ios::end);
                const std::streamoff end = in.tellg();
                in.seekg(at);
                const std::uint64_t left = at >= 0 && end > at ? static_cast<std::uint64_t>(end - at) : 0;
                info.dataBytesDeclared = length == 0xFFFFFFFFu ? left : length;
                info.dataBytesPresent = std::min<std::uint64_t>(left, info.dataBytesDeclared);
            }
            // The length is widened before the pad is added, so the largest 32-bit size cannot
            // wrap to 0.
            in.seekg(static_cast<std::streamoff>(length) + (length & 1), std::ios::cur);
        }
        if (!in) break;
    }
    info.valid = haveFormat && info.sampleRate != 0;
    // A format chunk with rate 0 may already have filled other fields; resetting gives callers
    // plain defaults with an invalid result.
    if (!info.valid) {
        info = WavFileInfo{};
        return info;
    }
    if (haveData && byteRate != 0 && dataSize != 0) info.durationSeconds = static_cast<double>(dataSize) / byteRate;
    return info;
}

} // namespace tonewell
