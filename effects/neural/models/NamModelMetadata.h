#pragma once

// Metadata of ".nam" model files for the resource library, read by streaming through the
// file with a small pull reader: only the wanted keys are decoded and the weights are
// skipped byte by byte, so no JSON tree of the (often huge) file is ever built.
// Nothing here throws to the caller or logs: a missing, unreadable or malformed file
// contributes nothing, or whatever was read before the damage.
//
// Any thread; no shared state. Allocates (a 64 KiB window and the decoded texts).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tonewell {

// What one file says; an empty field is "not present".
struct NamFileSummary {
    std::string version;
    std::string architecture;
    std::string architecture_version;  // "A1", "A2" or empty (derived)
    std::string sample_rate;           // number text as written
    std::string name;
    std::string modeled_by;
    std::string gear_make;
    std::string gear_model;
    std::string gear_type;
    std::string tone_type;
    std::string input_level_dbu;       // number text
    std::string output_level_dbu;      // number text
    std::string date;                  // "YYYY-MM-DD"
    std::string training_final_loss;   // number text
};

// Ordered text map of a resource record's metadata.
using NamMetadataMap = std::map<std::string, std::string>;

// Write modes of ReadNamModelMetadata.
inline constexpr int kNamMetadataFillMissing = 0;
inline constexpr int kNamMetadataOverwrite = 1;

// Pull reader over one binary stream with a fixed 64 KiB window.
class NamMetadataReader {
public:
    // Longest string token collected; longer ones are skipped and read as empty.
    static constexpr std::size_t kMaxTokenBytes = 65536;
    static constexpr int kEnd = -1;

    explicit NamMetadataReader(std::istream& stream);

    // Next byte (0..255) without consuming it, or kEnd.
    int Peek();
    void SkipWhitespace();
    // At a double quote: skips to the closing quote that is not escaped. False at the end.
    bool SkipString();
    bool SkipValue();
    // Sets target to the decoded string; a non-string value is skipped (target kept).
    bool ReadString(std::string& target);
    // Sets target to a number's characters as written; other values are skipped.
    bool ReadNumberText(std::string& target);
    // Reads one object, calling handler(key) with the reader on each value; the handler
    // answers false when its value could not be read to its end.
    bool ReadObject(const std::function<bool(const std::string& key)>& handler);
    // Reads one array, calling element() with the reader on each element; elements are
    // separated by "," and the array must end with "]".
    bool ReadArray(const std::function<bool()>& element);

    // Second-generation layer features were seen in "config"."layers".
    bool second_generation = false;

private:
    int Get();
    // At a double quote: collects the quoted token (quotes included); sets too_long when
    // it exceeded kMaxTokenBytes (then token is cleared). False at the end of input.
    bool CollectString(std::string& token, bool& too_long);

    std::istream& stream_;
    std::vector<char> buffer_;
    std::uint64_t position_ = 0;
    std::uint64_t filled_ = 0;
};

// Unescapes one quoted JSON string token; a token the JSON library rejects gives the
// sanitised text between its first and last byte, escapes left as written.
std::string DecodeJsonString(const std::string& quoted);
// Replaces each byte that does not start a valid UTF-8 sequence by U+FFFD.
std::string SanitizeUtf8(const std::string& text);

NamFileSummary ReadNamFileSummary(const std::filesystem::path& path);
// "SlimmableContainer" -> "A2"; "WaveNet" -> "A2" with second-generation features, else
// "A1"; anything else -> empty.
std::string ArchitectureVersionFor(const std::string& architecture, bool second_generation);

// Fills a record's metadata from the file (mode kNamMetadataOverwrite replaces the
// descriptive keys, any other mode only fills missing ones).
void ReadNamModelMetadata(NamMetadataMap& metadata, const std::filesystem::path& path, int mode);

template <typename Record>
void ReadNamModelMetadata(Record& record, const std::filesystem::path& path, int mode) {
    ReadNamModelMetadata(record.metadata, path, mode);
}

// Trimmed, "_" and " " to "-", ASCII letters lower-cased.
std::string NormalizeToken(const std::string& text);
// One of "amp", "preamp", "pedal", "cab", "full-rig", or none.
std::optional<std::string> NormalizeGearType(const std::string& text);

// Category of a library record: for "nam" the first usable gear word of the metadata
// ("tone3000Category", "gear", "gear_type") or of the fallback, else "amp"; for "ir" the
// library's own normaliser (irCategory, when given; else the fallback); otherwise the
// fallback unchanged.
std::string ReadGearCategory(const std::string& type, const NamMetadataMap& metadata, const std::string& fallback,
                             const std::function<std::string()>& irCategory = {});

template <typename Record>
std::string ReadGearCategory(const Record& record, const std::string& fallback,
                             const std::function<std::string()>& irCategory = {}) {
    return ReadGearCategory(record.type, record.metadata, fallback, irCategory);
}

// True for the type ids and UUIDs of the NAM amp, NAM FX and NAM blend effects.
bool IsNamEffectType(const std::string& type);

} // namespace tonewell
