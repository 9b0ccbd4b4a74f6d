#pragma once

// Readers of impulse-response files (or any short clip) in WAV and AIFF/AIFF-C form,
// parsed here rather than through the platform's audio formats so that the cabinet,
// the reverb, the library's classification and the capture services read every file
// the same way.
//
// Accepted: WAV (RIFF, also WAVE_FORMAT_EXTENSIBLE) with 16-, 24- or 32-bit integer or
// 32-bit float samples; AIFF and AIFF-C with 16-, 24- or 32-bit big-endian integers,
// "sowt" (16-bit little-endian), "fl32" and "fl64". Any channel count; samples come
// back interleaved as they are stored.
//
// Limits, so a broken or hostile file cannot hang a loader or take unbounded memory:
// only a regular file of at most kMaxImpulseFileBytes is opened (a FIFO or device is
// refused without blocking); the sample rate must be finite and within
// [kMinImpulseSampleRate, kMaxImpulseSampleRate]; at most kMaxImpulseSamples samples
// (all channels) are decoded; a non-finite float sample refuses the file.
//
// Every refusal returns false with the result empty, writes one line
// "[ImpulseResponseReader] ERROR: <why>: <path>" to the log and, when asked, hands the
// reason back. Nothing throws. Any thread but the audio thread; allocates and reads
// files; no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tonewell {

inline constexpr std::uint64_t kMaxImpulseFileBytes = 256ull << 20;
inline constexpr std::size_t kMaxImpulseSamples = std::size_t{1} << 24;
inline constexpr double kMinImpulseSampleRate = 8000.0;
inline constexpr double kMaxImpulseSampleRate = 384000.0;

struct ImpulseResponseData {
    std::vector<float> samples; // frame by frame: frame 0 channel 0, frame 0 channel 1, ...
    std::uint16_t channels = 0;
    double sampleRate = 0.0;    // frames per second, as stored in the file
};

// Chooses the reader by the extension of the last path element (".aif" and ".aiff" in
// any case read as AIFF, everything else as WAV). error, when given, receives the
// reason of a refusal (unchanged on success).
bool ReadImpulseResponseFile(const std::filesystem::path& path, ImpulseResponseData& result,
                             std::string* error = nullptr);
bool ReadWavFile(const std::filesystem::path& path, ImpulseResponseData& result, std::string* error = nullptr);
bool ReadAiffFile(const std::filesystem::path& path, ImpulseResponseData& result, std::string* error = nullptr);

// The same parsers over bytes already in memory; they do not log (error gets the reason).
bool ParseWavBytes(const std::vector<std::uint8_t>& bytes, ImpulseResponseData& result, std::string& error);
bool ParseAiffBytes(const std::vector<std::uint8_t>& bytes, ImpulseResponseData& result, std::string& error);

// True when the reader for path is the AIFF one.
bool IsAiffPath(const std::filesystem::path& path);

// The 80-bit extended number of an AIFF "COMM" chunk (ten big-endian bytes).
double DecodeExtended80(const std::uint8_t bytes[10]) noexcept;

} // namespace tonewell
