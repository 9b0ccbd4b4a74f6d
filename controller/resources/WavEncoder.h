#pragma once

// 16-bit PCM WAV bytes of float channels: the plain 44-byte header and the frames, nothing
// else. Samples are clamped to [-1, 1] and scaled by 32767 (NaN counts as -1). Any thread;
// allocates.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tonewell {

// Empty on refusal: not 1 to 8 channels, a rate below 1, or a channel missing, empty or of
// another length than the first.
std::vector<std::uint8_t> EncodeWav16(std::span<const std::vector<float>* const> channels, std::int32_t sampleRate);

} // namespace tonewell

namespace tonewell {

// EncodeWav16 of a left and a right channel.
std::vector<std::uint8_t> EncodeStereoWav(const std::vector<float>& left, const std::vector<float>& right,
                                          std::int32_t sampleRate);
// Encodes, creates the missing parent folders and writes the file atomically; false on any
// failure (nothing half-written is left under the name).
bool WriteStereoWavFile(const std::filesystem::path& path, const std::vector<float>& left,
                        const std::vector<float>& right, std::int32_t sampleRate);

} // namespace tonewell
