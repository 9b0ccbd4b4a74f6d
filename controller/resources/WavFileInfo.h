#pragma once

// The header facts of a RIFF WAVE file that the folder browser shows: sample rate,
// channels, bits per sample and length. Only chunk headers are read (at most 4096 of
// them), never the samples. Any other file, or one that cannot be opened, is not valid.
//
// Any thread but the audio thread; reads the file; never throws.

#include <cstdint>
#include <filesystem>

namespace tonewell {

struct WavFileInfo {
    std::uint32_t sampleRate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bitsPerSample = 0;
    double durationSeconds = 0.0; // data chunk size / byte rate; 0 when either is 0
    bool valid = false;           // a "fmt " chunk was read and its rate is not 0
    // The data chunk's size field, and the bytes the file holds after its header (at most
    // that size): fewer present than declared is a file cut short. A streaming writer's
    // 0xFFFFFFFF reads as a size to the end of the file.
    std::uint64_t dataBytesDeclared = 0;
    std::uint64_t dataBytesPresent = 0;
};

WavFileInfo ReadWavFileInfo(const std::filesystem::path& path);

} // namespace tonewell
