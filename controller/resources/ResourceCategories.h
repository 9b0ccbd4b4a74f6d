#pragma once

// Categories of impulse responses: every one in the library is a cabinet ("cab") or a
// reverb ("reverb"), taken from the words a user or an archive gave, else from the sound
// of the file (how long its energy takes to decay), else from the folder it lies in. A
// free-text category that is neither word survives as a user label.
//
// Pure functions: any thread, no state. ClassifyImpulseResponseAudio reads the file.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "controller/resources/ResourceRecord.h"

namespace tonewell {

// "cab" for a cabinet word, "reverb" for a reverb word (after NormalizeToken), else nothing.
std::optional<std::string> ResourceCategoryFromWord(const std::string& word);

// "reverb" when the decay measures are long, "cab" otherwise; nothing when the file
// cannot be read as an impulse response.
std::optional<std::string> ClassifyImpulseResponseAudio(const std::filesystem::path& path);

// Seconds from the loudest window (window seconds long) until the windowed energy falls
// to dropDb below it.
double WindowedDecaySeconds(std::span<const float> mono, double sampleRate, double dropDb, double windowSeconds);

// Seconds after the loudest sample until the energy left in the following span seconds
// falls to dropDb below that span's total.
double EnergyTailSeconds(std::span<const float> mono, double sampleRate, double dropDb, double spanSeconds);

// Always "cab" or "reverb": the word, else the sound of the record's file, else the hint
// words ("reverb", "room", "hall", ...) in the word and the file's parent folders.
std::string NormalizeResourceCategory(const ResourceRecord& record, const std::string& word);

// The category as a user label (trimmed), unless it is empty, a cabinet or reverb word,
// or a generic word ("local", "imported", "ir", ...).
std::optional<std::string> UserCategoryLabel(const std::string& category);

} // namespace tonewell
