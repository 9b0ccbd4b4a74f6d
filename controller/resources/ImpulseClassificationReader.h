#pragma once

// The samples the library's cab-or-reverb classification measures. Reads RIFF WAV files
// (16-, 24- and 32-bit integer, 32-bit float, also in the extensible layout) and nothing
// else: an AIFF or FLAC file reads as unreadable, so its category comes from its words
// and folders. The cabinet's own impulse reader replaces this once it is in the tree.
//
// Limits: a regular file of at most kMaxClassifiedImpulseBytes, at most 64 channels and
// kMaxClassifiedSamples samples; anything else reads as unreadable. Never throws, never
// logs. Any thread but the audio thread; allocates.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tonewell {

inline constexpr std::uint64_t kMaxClassifiedImpulseBytes = 64ull << 20;
inline constexpr std::size_t kMaxClassifiedSamples = std::size_t{1} << 24;

struct ImpulseSamples {
    std::vector<float> samples; // interleaved, as stored
    std::uint16_t channels = 0;
    double sampleRate = 0.0;
};

bool ReadImpulseForClassification(const std::filesystem::path& path, ImpulseSamples& out);

} // namespace tonewell
