#pragma once

// Process-wide source of neural model instances. Each ".nam" file is read and parsed
// once per (size, last-write time); the parsed record and, for shapes the fused engine
// accepts, its packed form are kept under a byte budget with least-recently-used
// eviction. Every call returns a new, independent instance.
//
// Threads: any non-audio thread (loader tasks, message thread, rebuild pass), several at
// once. One mutex guards the entries; it is never held while a file is read, JSON is
// parsed, a model is packed or built, or a line is logged. Everything here allocates.

#include "effects/neural/models/PackedModel.h"

#include "nam/DSP.h"
#include "nam/ModelLoader.h"

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tonewell {

class NamModelCache {
public:
    struct Entry {
        std::shared_ptr<const nam::ModelData> model;
        std::shared_ptr<fusedwavenet::PackedModel> packed;  // null before packing or when unsupported
        bool packed_tried = false;
        std::uint64_t file_size = 0;
        std::int64_t last_write_time = 0;  // file clock ticks
        std::uint64_t bytes = 0;           // estimated memory held
    };

    struct Stats {
        std::uint64_t entries = 0;
        std::uint64_t total_bytes = 0;
        std::uint64_t hits = 0;
        std::uint64_t misses = 0;
        std::uint64_t evictions = 0;
        std::uint64_t fused_creations = 0;
        std::uint64_t core_creations = 0;
    };

    static constexpr std::uint64_t kDefaultBudgetBytes = 536870912;  // 512 MiB

    // The process-wide cache, created on first use.
    static NamModelCache& Instance();

    // A new model for the file, or null: a missing file gives null silently; a file that
    // cannot be parsed or built gives null and one "[NamModelCache] ERROR: ..." line that
    // names the file (its text also goes to *error when given). A bad file leaves no
    // entry behind, so it never affects other files or a later, mended version.
    static std::unique_ptr<nam::DSP> CreateDSP(const std::filesystem::path& path, std::string* error = nullptr);

    // The "audio.nam.fusedEngine" setting; logs a change.
    static void SetFusedEngineSetting(bool enabled);
    // Whether new instances may use the fused engine: forced engine, then the
    // "TONEWELL_NAM_ENGINE" variable (read once per process), then the setting.
    static bool IsFusedEngineEnabled();
    // Outranks the variable and the setting; there is no way back to unforced.
    static void ForceFusedEngine(bool fused);

    static Stats GetStats();
    // Zeroes hits, misses, evictions and the creation counters; entries stay.
    static void ResetStats();
    // Evicts down to the new budget at once.
    static void SetBudgetBytes(std::uint64_t bytes);
    static std::uint64_t GetBudgetBytes();
    // Drops every entry; the counters stay.
    static void Clear();

    // The parsed record of one file. Throws (JSON library errors, unsupported version,
    // "Corrupted model file is missing weights.") for a bad file.
    static nam::ModelData ParseModelFile(const std::filesystem::path& path);

private:
    NamModelCache() = default;

    std::unique_ptr<nam::DSP> Create(const std::filesystem::path& path, std::string* error);
    std::shared_ptr<fusedwavenet::PackedModel> GetPackedModel(const std::string& key,
                                                              const std::shared_ptr<const nam::ModelData>& model);
    static void LogEngineChoice();
    // These three expect the mutex held.
    void Touch(const std::string& key);
    void Remove(const std::string& key);
    void EvictToBudget();

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> lru_;
    std::unordered_map<std::string, std::list<std::string>::iterator> lru_index_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t budget_bytes_ = kDefaultBudgetBytes;
    std::uint64_t hits_ = 0;
    std::uint64_t misses_ = 0;
    std::uint64_t evictions_ = 0;
    std::uint64_t fused_creations_ = 0;
    std::uint64_t core_creations_ = 0;
};

} // namespace tonewell
