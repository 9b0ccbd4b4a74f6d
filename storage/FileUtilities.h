#pragma once

// File-level helpers for everything that writes user data: whole-file reads, atomic
// replacement (temporary sibling, flushed, then renamed), content comparison, FNV-1a
// hashes, base64, random identifiers, time stamps and a few numeric helpers.
//
// Any thread except the audio thread (they allocate and do file I/O); the numeric helpers
// at the end are pure and allocation-free.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

using ByteBuffer = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The whole file; empty when it cannot be opened or is empty. When the file delivers fewer
// bytes than its size said, only the bytes read are returned and *error (when given) says so.
ByteBuffer ReadFileToString(const std::filesystem::path& path, std::string* error = nullptr);

// Replaces target with exactly these bytes: a temporary sibling is written, flushed to disk,
// moved into place, and the folder is flushed. A target held by someone else is retried
// with pauses of 1, 2, 4 ... 50 ms for up to 2 s. True when the target holds the bytes;
// otherwise false and *error (when given) holds the reason. Never throws for file errors.
bool WriteFileAtomically(const std::filesystem::path& target, ByteView bytes, std::string* error = nullptr);
bool WriteTextFileAtomically(const std::filesystem::path& target, std::string_view text,
                             std::string* error = nullptr);

// True when the file exists with exactly these bytes (compared 256 KiB at a time).
bool FileContentEquals(const std::filesystem::path& path, ByteView bytes);

// target's folder / ".<12 hex>.tmp", fresh per call.
std::filesystem::path MakeTempSiblingPath(const std::filesystem::path& target);

// Two-space indented JSON, creating missing folders; silent on failure.
void WriteJsonFile(const std::filesystem::path& path, const nlohmann::json& value);
// Same, reporting: true when written, else false with *error filled.
bool WriteJsonFileReporting(const std::filesystem::path& path, const nlohmann::json& value,
                            std::string* error);

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

std::string HashFileFnv1a(const std::filesystem::path& path);
std::string HashStringFnv1a(ByteView bytes);
void Fnv1aUpdate(std::uint64_t& state, ByteView bytes);
std::string ToHexString(std::uint64_t value);
std::string HashToHexId(std::string_view text);

std::string Base64Encode(ByteView bytes);
ByteBuffer Base64Decode(std::string_view text);

// Version 4 UUID text (8-4-4-4-12) from 122 bits of the kernel's random source.
std::string MakeRandomId();
std::string MakeUserId();

std::string FormatUtcTimestamp();   // "%Y-%m-%dT%H:%M:%SZ"
std::string FormatLocalTimestamp(); // "%Y-%m-%d %H:%M:%S"

// Pure helpers (no allocation).
double AmplitudeToDb(double amplitude);
double DbToAmplitude(double db);
double ClampDouble(double value, double low, double high);
std::uint64_t BarCountForSamples(std::uint64_t samples, double sampleRate, double bpm, int beatsPerBar,
                                 int beatUnit);

// Seam for the random source: fills the buffer, returns false on failure. Tests only.
using RandomBytesSource = bool (*)(void* buffer, std::size_t size);
RandomBytesSource SetRandomBytesSource(RandomBytesSource source);

} // namespace tonewell
