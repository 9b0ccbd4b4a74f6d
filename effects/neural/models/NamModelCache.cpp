/*
 * Turns a model file path into a ready DSP instance, keeping parsed models in memory so that
 * repeated requests skip reading and parsing. Create looks the file up by canonical path, size and
 * write time, parses it on a miss, then builds either a fused instance from packed weights or one
 * from the model library. A process-wide instance holds the entries, the recency list with its
 * index, the byte total and the counters, all guarded by one mutex. Parsing, packing and model
 * building run outside that lock, so results are checked against the current entry before they are
 * stored or removed.
 */
#include "effects/neural/models/NamModelCache.h"

#include "effects/neural/models/FusedSlimmable.h"
#include "effects/neural/models/FusedWaveNet.h"

#include "nam/activations/Activations.h"
#include "platform/CpuFeatures.h"
#include "platform/Log.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tonewell {

namespace {

// -1 not forced, 0 the model library, 1 the fused engine. Read by loader threads.
std::atomic<int> g_forced_engine{-1};
// Consulted only when neither ForceFusedEngine nor the environment has decided.
std::atomic<bool> g_fused_setting{true};

// The variable is read on the first call and the answer kept, so changing it later has no effect.
// Only the exact text "core" counts.
bool EnvironmentForcesCore() {
    static const bool forces = [] {
        const char* value = std::getenv("TONEWELL_NAM_ENGINE");
        return value != nullptr && std::strcmp(value, "core") == 0;
    }();
    return forces;
}

std::once_flag g_fast_tanh_once;
std::once_flag g_engine_log_once;

// On Linux long paths need no prefix; the path is used as given.
std::filesystem::path LongForm(const std::filesystem::path& path) { return path; }

std::string Utf8(const std::u8string& s) { return std::string(s.begin(), s.end()); }

std::string DescribePath(const std::filesystem::path& path) { return Utf8(path.generic_u8string()); }

// An approximate size for the budget: text lengths plus four bytes per weight. 10,000 weights
// count as 40,000 bytes on top of the text.
std::uint64_t EstimateBytes(const nam::ModelData& d) {
    return d.version.size() + d.architecture.size() + d.config.dump().size() + d.metadata.dump().size() +
           4ull * d.weights.size();
}

// Every user hands a model one input and one output pointer, and a model reads and writes
// every channel it declares: a wider model would go past them on its first block.
void RequireMono(const nam::DSP& model) {
    const int in = model.get_in_channels(), out = model.get_out_channels();
    if (in != 1)
        throw std::runtime_error("Model has " + std::to_string(in) + " input channels; only mono models are supported");
    if (out != 1)
        throw std::runtime_error("Model has " + std::to_string(out) +
                                 " output channels; only mono models are supported");
}

} // namespace

NamModelCache& NamModelCache::Instance() {
    static NamModelCache* cache = new NamModelCache();  // lives until process exit
    return *cache;
}

// The first source that decides wins: a forced engine, then the environment, then the setting.
// With 1 forced, the result is true even if the environment says "core".
bool NamModelCache::IsFusedEngineEnabled() {
    const int forced = g_forced_engine.load(std::memory_order_acquire);
    if (forced == 0 || forced == 1)
        return forced == 1;
    if (EnvironmentForcesCore())
        return false;
    return g_fused_setting.load(std::memory_order_acquire);
}

void NamModelCache::ForceFusedEngine(bool fused) { g_forced_engine.store(fused ? 1 : 0, std::memory_order_release); }

void NamModelCache::SetFusedEngineSetting(bool enabled) {
    // The exchange hands back the previous value in one step, so repeating the current setting
    // logs nothing.
    const bool old = g_fused_setting.exchange(enabled, std::memory_order_acq_rel);
    if (old == enabled)
        return;
    // Asks for the resulting choice, since the setting may not decide it: turning it on while 0 is
    // forced still yields false, and the log line says so.
    const bool effective = IsFusedEngineEnabled();
    LogLine(std::string("[NamModelCache] Fast NAM Engine setting ") + (enabled ? "on" : "off") +
            (effective == enabled ? "" : ", outranked by a forced engine"));
}

// Create runs this once per process, so the line describes the choice at the first request and not
// later changes. Its conditions mirror the fused_road test in Create and must change with it.
void NamModelCache::LogEngineChoice() {
    std::string text;
    if (!fusedwavenet::HasFusedKernel())
        text = "NAM core (no fused kernel in this build)";
    else if (IsFusedEngineEnabled() && !platform::UseAvx2Fma())
        text = "NAM core (no AVX2/FMA for the fused WaveNet)";
    else if (IsFusedEngineEnabled())
        text = std::string("fused WaveNet (") + fusedwavenet::FusedKernelName() + "), NAM core for other shapes";
    else
        text = "NAM core (fused WaveNet switched off)";
    LogLine("[NamModelCache] NAM engine: " + text);
}

// Throws on a missing version, architecture, config or weights; Create turns that into an error
// message. Metadata is optional and becomes a JSON null.
nam::ModelData NamModelCache::ParseModelFile(const std::filesystem::path& path) {
    // Only a regular file of bounded size, opened without blocking (a FIFO is refused at
    // once), parsed with the loader's limits on nesting and value count.
    const nlohmann::json doc = nam::parse_model_text(nam::read_model_file(path));
    nam::ModelData data;
    data.expected_sample_rate = 0.0;
    data.version = doc.at("version").get<std::string>();
    nam::verify_config_version(data.version);
    data.architecture = doc.at("architecture").get<std::string>();
    data.config = doc.at("config");
    const auto meta = doc.find("metadata");
    data.metadata = meta != doc.end() ? *meta : nlohmann::json();
    const auto weights = doc.find("weights");
    if (weights == doc.end())
        throw std::runtime_error("Corrupted model file is missing weights.");
    data.weights = weights->get<std::vector<float>>();
    data.expected_sample_rate = nam::read_sample_rate(doc);
    // Refuse a file whose shapes need more than a model may take before it is cached or
    // packed for the fused engine.
    nam::check_model_footprint(data);
    return data;
}

std::unique_ptr<nam::DSP> NamModelCache::CreateDSP(const std::filesystem::path& path, std::string* error) {
    return Instance().Create(path, error);
}

std::unique_ptr<nam::DSP> NamModelCache::Create(const std::filesystem::path& path, std::string* error) {
    // Runs before a model is built here, and only once however many loader threads arrive
    // together.
    std::call_once(g_fast_tanh_once, [] { nam::activations::enable_fast_tanh(); });
    std::call_once(g_engine_log_once, [] { LogEngineChoice(); });
    if (error)
        error->clear();

    const std::filesystem::path long_path = LongForm(path);
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(long_path, ec);
    // A path that does not exist or cannot be queried gives null with *error left empty and
    // nothing logged, unlike the failures below.
    if (ec || !std::filesystem::exists(status))
        return nullptr;
    if (!std::filesystem::is_regular_file(status)) {
        // A FIFO or device is never opened: reading one could block or never end.
        const std::string text = "Model file is not a regular file (" + DescribePath(path) + ")";
        LogLine("[NamModelCache] ERROR: failed to load model: " + text);
        if (error)
            *error = text;
        return nullptr;
    }
    const std::uintmax_t size = std::filesystem::file_size(long_path, ec);
    if (ec)
        return nullptr;
    const auto mtime = std::filesystem::last_write_time(long_path, ec);
    if (ec)
        return nullptr;
    // Raw clock ticks, compared only for equality with the stored value, so their unit and epoch
    // do not matter.
    const std::int64_t write_time = static_cast<std::int64_t>(mtime.time_since_epoch().count());

    std::string key;
    {
        std::error_code cec;
        const std::filesystem::path canonical = std::filesystem::weakly_canonical(long_path, cec);
        // Different spellings of one path share an entry through the canonical form. If that
        // cannot be computed, the given path serves as key.
        key = Utf8((cec ? long_path : canonical).u8string());
    }

    std::shared_ptr<const nam::ModelData> model;
    std::shared_ptr<fusedwavenet::PackedModel> packed;
    bool packed_tried = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(key);
        // A changed size or write time makes the entry stale: it is dropped here and the request
        // counts as a miss.
        if (it != entries_.end() && it->second.file_size == size && it->second.last_write_time == write_time) {
            model = it->second.model;
            packed = it->second.packed;
            packed_tried = it->second.packed_tried;
            Touch(key);
            ++hits_;
        } else {
            if (it != entries_.end())
                Remove(key);
            ++misses_;
        }
    }

    // A file whose model cannot be built keeps no entry: it holds no budget, and a
    // later request tries again.
    auto forget = [&] {
        // Still null when parsing failed, in which case this call has stored nothing to remove.
        if (!model)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(key);
        // Another thread may have replaced the entry meanwhile; comparing the pointers keeps its
        // newer model in place.
        if (it != entries_.end() && it->second.model == model)
            Remove(key);
    };
    auto fail = [&](const std::string& message) -> std::unique_ptr<nam::DSP> {
        forget();
        const std::string text = message + " (" + DescribePath(path) + ")";
        LogLine("[NamModelCache] ERROR: failed to load model: " + text);
        if (error)
            *error = text;
        return nullptr;
    };

    try {
        if (!model) {
            auto parsed = std::make_shared<const nam::ModelData>(ParseModelFile(long_path));
            const std::uint64_t bytes = EstimateBytes(*parsed);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Another thread may have stored the same key during the parse. Removing that
                // entry first takes its bytes off the total, so the file is not counted twice.
                Remove(key);
                total_bytes_ += bytes;
                entries_[key] = Entry{parsed, nullptr, false, static_cast<std::uint64_t>(size), write_time, bytes};
                Touch(key);
                // A model larger than the whole budget evicts even itself. This call goes on
                // regardless, because parsed holds its own reference.
                EvictToBudget();
            }
            model = std::move(parsed);
            packed = nullptr;
            packed_tried = false;
        }

        // Without AVX2/FMA the fused engine runs its portable loops, slower than the
        // library on the same file: the library is the faster road there.
        const bool fused_road = IsFusedEngineEnabled() && fusedwavenet::HasFusedKernel() && platform::UseAvx2Fma();
        if (fused_road) {
            // A null packed with packed_tried set means an earlier attempt found the model
            // unsuitable for packing, so it goes straight to the library without another attempt.
            if (!packed_tried)
                packed = GetPackedModel(key, model);
            if (packed) {
                std::unique_ptr<nam::DSP> instance = fusedwavenet::CreateFusedModel(*packed);
                if (instance)
                    RequireMono(*instance);
                std::lock_guard<std::mutex> lock(mutex_);
                ++fused_creations_;
                return instance;
            }
        }

        // The library gets its own copy, as the cached model is const and may be in use by other
        // threads.
        std::unique_ptr<nam::DSP> instance = nam::create_dsp_default(nam::ModelData(*model));
        if (instance)
            RequireMono(*instance);
        // Reached on the fused road when packing gave nothing: the library's instance may still be
        // switched over, and then counts as a fused creation.
        if (instance && fused_road && fusedwavenet::UseFusedRoadForSlimmable(*instance, model->config)) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++fused_creations_;
            return instance;
        }
        if (instance) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++core_creations_;
        } else {
            forget();
        }
        return instance;
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        forget();
        const std::string text = "unknown failure (" + DescribePath(path) + ")";
        LogLine("[NamModelCache] ERROR: unknown failure loading model (" + DescribePath(path) + ")");
        if (error)
            *error = text;
        return nullptr;
    }
}

// Packs without holding the lock, so two threads may both do the work. The first to finish stores
// its result; the other finds packed_tried set and just returns its own.
std::shared_ptr<fusedwavenet::PackedModel>
NamModelCache::GetPackedModel(const std::string& key, const std::shared_ptr<const nam::ModelData>& model) {
    std::shared_ptr<fusedwavenet::PackedModel> packed = fusedwavenet::BuildPackedModel(*model);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = entries_.find(key);
    if (it != entries_.end() && it->second.model == model && !it->second.packed_tried) {
        it->second.packed = packed;
        // Set even for a null result, so that later requests do not repeat a packing that failed.
        it->second.packed_tried = true;
        if (packed) {
            // The entry and the total grow by the same amount, because Remove later subtracts the
            // entry's figure: 1,000 bytes parsed plus 5,000 packed must come off as 6,000.
            it->second.bytes += packed->byte_size;
            total_bytes_ += packed->byte_size;
            EvictToBudget();
        }
    }
    return packed;
}

// Moves the key to the front, the most recently used end. The old position is erased first so that
// a key is listed only once. Call with the mutex held.
void NamModelCache::Touch(const std::string& key) {
    const auto it = lru_index_.find(key);
    if (it != lru_index_.end())
        lru_.erase(it->second);
    lru_.push_front(key);
    lru_index_[key] = lru_.begin();
}

void NamModelCache::Remove(const std::string& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end())
        return;
    // Stops at zero, since an unsigned subtraction below it would wrap to a huge total and make
    // EvictToBudget empty the cache.
    total_bytes_ = total_bytes_ >= it->second.bytes ? total_bytes_ - it->second.bytes : 0;
    entries_.erase(it);
    const auto li = lru_index_.find(key);
    if (li != lru_index_.end()) {
        lru_.erase(li->second);
        lru_index_.erase(li);
    }
}

// Drops entries from the least recently used end until the total fits. Every listed key must have
// an entry: Remove returns early without one, and the loop would not advance. Call with the mutex
// held.
void NamModelCache::EvictToBudget() {
    while (total_bytes_ > budget_bytes_ && !lru_.empty()) {
        // A copy, because Remove erases the list element that back() refers to while still using
        // the key.
        const std::string victim = lru_.back();
        Remove(victim);
        ++evictions_;
    }
}

NamModelCache::Stats NamModelCache::GetStats() {
    NamModelCache& c = Instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    return Stats{c.entries_.size(), c.total_bytes_, c.hits_, c.misses_, c.evictions_, c.fused_creations_,
                 c.core_creations_};
}

// Zeroes the counters only; entries, byte total and budget stay.
void NamModelCache::ResetStats() {
    NamModelCache& c = Instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.hits_ = c.misses_ = c.evictions_ = c.fused_creations_ = c.core_creations_ = 0;
}

void NamModelCache::SetBudgetBytes(std::uint64_t bytes) {
    NamModelCache& c = Instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.budget_bytes_ = bytes;
    // A lower budget takes effect at once instead of at the next load.
    c.EvictToBudget();
}

std::uint64_t NamModelCache::GetBudgetBytes() {
    NamModelCache& c = Instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    return c.budget_bytes_;
}

// Empties the map, list and index together with the total, which must always agree. Counters and
// budget remain, and a load in progress keeps its model through its own shared pointer.
void NamModelCache::Clear() {
    NamModelCache& c = Instance();
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.entries_.clear();
    c.lru_.clear();
    c.lru_index_.clear();
    c.total_bytes_ = 0;
}

} // namespace tonewell
