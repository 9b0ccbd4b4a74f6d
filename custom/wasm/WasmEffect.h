#pragma once

// "wasm_host" ("Custom Effect"): a graph node that runs a user effect compiled to
// WebAssembly. The module comes from resource slot 0; it is compiled and instantiated
// in a sandbox of its own (one store per node, one engine per process), describes itself
// (WasmGuestDescriptor.h) and is called once per stereo frame. Around the guest the node
// applies input gain, output gain and a dry/wet mix, each gliding to a new value over
// 10 ms so a drag or automation makes no zipper. Up to eight guest slots are
// addressed as "param1".."param8" and under the ids the descriptor declares.
//
// A guest that traps, fails or runs past its time limit is switched off: the node
// passes its input through at output gain, and GetConfig("lastError") says why. The
// switch fades the guest's last output into the input over the glide time, so it does not
// click; WasmGuestStopCount tells the message thread that a node has news for the page.
//
// Threads: construction, Prepare, LoadResources, SetParameter (other than "bpm") and
// the descriptor reads run off the audio thread, never alongside Process. Process,
// Reset of a running node and SetParameter("bpm") may run on the audio thread: they do
// not allocate or lock. GetConfig may run on any thread at any time, also while Process
// runs: a failure on the audio thread is recorded in lock-free atomics (which call
// failed, how, and the runtime's static message), and the sentence is built by the
// reader. Failures elsewhere are kept as text behind a mutex that the audio thread
// never takes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "custom/wasm/WasmGuestDescriptor.h"
#include "engine/EffectTypeDescriptor.h"
#include "engine/EffectProcessor.h"
#include "engine/dsp/LinearGlide.h"
#include "platform/wasm/WasmRuntime.h"

namespace tonewell {

class WasmSharedRuntime;

// The process-wide custom effects switch: false until the settings are first applied.
// Written on the message thread, read from any thread.
void SetCustomEffectsEnabled(bool enabled);
bool AreCustomEffectsEnabled();

// How many times, process-wide, a guest was switched off while running (process or reset
// failed, trapped or ran past its time limit). Any thread; lock-free. The controller's tick
// compares it with the count it saw to show the node's error at once.
std::uint64_t WasmGuestStopCount();

// True for a path on a network share: two leading separators ('\' or '/'), except the
// device prefixes "\\?\" and "\\.\", which are network paths only as "\\?\UNC\" and
// "\\.\UNC\" (any case). Drive and relative paths are local.
bool IsNetworkPath(const std::filesystem::path& path);

// The slot a resolved resource asks for through its "resourceSlotIndex" entry: a
// finite value in 0..4294967295 (fractions cut off); nothing otherwise.
std::optional<std::uint32_t> ReadResourceSlotIndex(const NodeResource& resource);

// The "wasm_host" type record, and its registration with the effect registry.
EffectTypeDescriptor MakeWasmEffectTypeDescriptor();
void RegisterWasmEffect();

class WasmEffect : public EffectProcessor {
public:
    static constexpr const char* kUuid = "b96693c3-b1f4-44f8-99b4-016620f89d95";
    static constexpr const char* kTypeId = "wasm_host";
    static constexpr int kGuestSlots = 8;
    // A module larger than this is refused before it is compiled.
    static constexpr std::size_t kMaxModuleBytes = 33554432;
    // Glide time of the mix and the two gains.
    static constexpr double kGainGlideSeconds = 0.01;
    // Bounds of what loading reads: one resource file, and the highest resource slot.
    static constexpr std::uint64_t kMaxResourceFileBytes = 268435456;
    static constexpr std::uint32_t kMaxResourceSlot = 4095;
    // Descriptors larger than this are refused.
    static constexpr std::size_t kMaxDescriptorBytes = 2097152;

    // Takes a share of the shared runtime. Without an engine the node stays a
    // pass-through and its last error says so.
    WasmEffect();
    ~WasmEffect() override;
    WasmEffect(const WasmEffect&) = delete;
    WasmEffect& operator=(const WasmEffect&) = delete;

    // Why an inspection gave no descriptor: the file was never read as a module (custom
    // effects off, a network share, missing, empty, a folder, unreadable), or it was and
    // the module was refused (too large, cannot be built or described).
    enum class ModuleFileFailure : std::uint8_t { Unreadable, Refused };

    // Inspects a module file without running it as a node: compiles and instantiates it
    // in a temporary node (its start function runs, 5 s limit) and returns its
    // descriptor (empty, category "utility", when it has none). No value when custom
    // effects are off, the path is on a network share, missing or empty, or the module
    // cannot be built or described; *error (when given) then says why and *failure
    // (when given) which of the two it was. Any thread but the audio thread; allocates
    // and reads the file.
    static std::optional<WasmGuestDescriptor> LoadModuleFile(const std::filesystem::path& path,
                                                             std::string* error = nullptr,
                                                             ModuleFileFailure* failure = nullptr);

    // ---- EffectProcessor --------------------------------------------------------------
    // Ignored for a rate <= 0 or a block < 1. Otherwise stores both and, with module
    // bytes present, builds and activates the guest from scratch. Allocates.
    void Prepare(double sampleRate, int maxBlockSize) override;
    // Calls the guest's reset under a 0.2 s limit when the guest is ready. No allocation.
    void Reset() override;
    // One guest call per frame under one deadline per block (max(4 n / rate, 0.2) s): a
    // guest that overruns is stopped within the block.
    // Outputs may share buffers with inputs. Audio thread; no allocation, no lock.
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool SupportsMonoProcessing() const override { return false; }
    bool CanWidenToStereo() const override { return true; }
    bool SupportsDualMono() const override { return false; }

    // "mix", "inputGainDb", "outputGainDb", "bpm" (no allocation), "param1".."param8",
    // descriptor ids; other ids are stored and applied when a descriptor declares them.
    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override {}
    double GetParameter(const std::string& id) const override;
    // "lastError": the last failure as a sentence; empty when healthy. Any thread.
    std::string GetConfig(const std::string& key) const override;

    bool LoadResource(const std::filesystem::path& file) override { return true; }
    // Reads slot 0 (the module) and the extra resource files, reads the descriptor and
    // activates the guest when a rate and block size are known. Allocates, reads files.
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;

    bool HostsExternalCode() const override { return true; }
    // True once module bytes are present, also when activating the guest failed.
    bool IsReady() const override { return !moduleBytes_.empty(); }
    bool RequiresSerialPrepare() const override { return false; }
    std::filesystem::path GetResourcePath() const override { return modulePath_; }
    int GetLatencySamples() const override { return latency_; }

    std::string GetTypeId() const override { return kTypeId; }
    std::string GetGroup() const override { return "utility"; }

    // ---- guest interface ----------------------------------------------------------------
    // Behind the import "read_param": slots 0..7, 8 = tempo (BPM), anything else 0.
    float ReadParam(int index) const;
    // Behind "read_resource_size" and "read_resource_byte"; 0 for anything out of range.
    std::int32_t ReadResourceSize(std::int32_t slot) const;
    std::int32_t ReadResourceByte(std::int32_t slot, std::int32_t offset) const;

    // ---- runtime steps (off the audio thread unless noted) ------------------------------
    // Compile, link the three host imports, make the store, instantiate (5 s limit),
    // find the entry points. False with the reason in the last error; nothing is left
    // half-built.
    bool BuildRuntime();
    // Build, read the descriptor, prepare the guest and query its latency.
    bool Activate();
    // Frees store, linker and module; module bytes, resources and descriptor stay.
    void Teardown();
    // Deadline of the next guest calls, at least seconds from now. No allocation.
    void SetTimeLimit(double seconds);
    bool CallPrepare();
    int QueryLatency();
    // Audio thread: one frame through the guest. False (and the guest switched off) on
    // any failure; a result that is not finite is replaced by that channel's argument.
    bool CallProcess(float left, float right, float& outLeft, float& outRight);
    // Audio thread: frames [0, count) through the guest, all in one entry into the runtime,
    // with CallProcess's rules for each frame. Returns how many frames the guest gave: all
    // of them, or those before the one that failed (and switched the guest off). A process
    // export of another type goes frame by frame through CallProcess, and fails there.
    int CallProcessFrames(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int count);
    std::optional<std::int32_t> CallDescriptorFunction(wasm::Function function, const std::string& name);
    // found = false and true when there is no such export; false when it is not a
    // function.
    bool LookupExport(const std::string& name, wasm::Function& function, bool& found);
    bool LookupEntryPoint(const std::string& current, const std::string& legacy, bool required,
                          wasm::Function& function, bool& found);
    bool DefineHostImport(const std::string& name, const wasm::FunctionType& type, wasm::HostCallback callback);

    // ---- descriptor ---------------------------------------------------------------------
    // Reads, parses and applies the instantiated module's descriptor.
    bool ReadDescriptor();
    // Empty descriptor, no slot map, slots and defaults 1, 0, 0, 0, 0, 0, 0, 0.
    void ResetDescriptor();
    // Binds the descriptor's ids to slots, takes its defaults, then applies the stored
    // values.
    void ApplyDescriptor(const WasmGuestDescriptor& descriptor);
    // Applies the stored "param1".."param8" values, then stored descriptor ids.
    void ApplyStoredParameterValues();

    // ---- state, for callers and tests -------------------------------------------------
    const WasmGuestDescriptor& Descriptor() const { return descriptor_; }
    const std::vector<std::uint8_t>& ModuleBytes() const { return moduleBytes_; }
    const std::vector<std::vector<std::uint8_t>>& ResourceBytes() const { return resourceBytes_; }
    bool GuestReady() const { return ready_.load(std::memory_order_relaxed); }
    double SlotValue(int slot) const { return slotValues_[static_cast<std::size_t>(slot)]; }
    const std::shared_ptr<WasmSharedRuntime>& SharedRuntime() const { return runtime_; }
    std::string LastError() const { return GetConfig("lastError"); }

private:
    struct EntryPoint {
        wasm::Function function;
        bool found = false;
    };
    // Which guest call failed on the audio thread, and how.
    enum class AudioCall : std::uint8_t { None, Process, Reset };
    enum class AudioFailure : std::uint8_t { CallError, Trap, ResultTypes };

    static bool HostReadParam(void* env, const wasm::Value* args, std::size_t argCount, wasm::Value* results,
                              std::size_t resultCount, wasm::TrapCode* trap);
    static bool HostReadResourceSize(void* env, const wasm::Value* args, std::size_t argCount,
                                     wasm::Value* results, std::size_t resultCount, wasm::TrapCode* trap);
    static bool HostReadResourceByte(void* env, const wasm::Value* args, std::size_t argCount,
                                     wasm::Value* results, std::size_t resultCount, wasm::TrapCode* trap);

    void SetLastError(std::string text);
    void ClearLastError();
    // Audio thread: records the failure without allocating and switches the guest off.
    void NoteAudioFailure(AudioCall call, AudioFailure how, const wasm::CallOutcome& outcome) noexcept;
    bool ReadResourceFiles(const std::vector<NodeResource>& resources, const std::vector<std::filesystem::path>& files,
                           std::size_t count);

    std::array<double, kGuestSlots> slotValues_{};
    std::array<double, kGuestSlots> slotDefaults_{};
    double mix_ = 1.0;
    double inputGainDb_ = 0.0;
    double outputGainDb_ = 0.0;
    // What the samples hear of the three (gains linear); the first block after Prepare or
    // Reset jumps to them.
    LinearGlide mixGlide_{1.0, 1.0}, inputGlide_{1.0, 1.0}, outputGlide_{1.0, 1.0};
    bool glidesPrimed_ = false;
    // One chunk of a block on its way into and out of the guest.
    static constexpr int kGuestChunk = 256;
    std::array<float, kGuestChunk> guestInL_{}, guestInR_{}, guestOutL_{}, guestOutR_{};
    // The guest's last output, faded into the dry signal over fallbackLength_ frames once the
    // guest stops; fallbackLeft_ frames of the fade remain.
    // A guest that fails before it gave anything since the last Prepare or Reset has
    // nothing to fade from.
    float heldWetL_ = 0.0f, heldWetR_ = 0.0f;
    bool held_ = false;
    int fallbackLength_ = 1;
    int fallbackLeft_ = 0;
    double bpm_ = 120.0;
    std::unordered_map<std::string, std::uint32_t> slotMap_;
    std::unordered_map<std::string, double> storedValues_;
    WasmGuestDescriptor descriptor_;

    std::vector<std::uint8_t> moduleBytes_;
    std::vector<std::vector<std::uint8_t>> resourceBytes_;
    std::filesystem::path modulePath_;

    std::shared_ptr<WasmSharedRuntime> runtime_;
    wasm::Engine* engine_ = nullptr; // borrowed from runtime_
    std::shared_ptr<const wasm::Module> module_;
    std::unique_ptr<wasm::Linker> linker_;
    std::unique_ptr<wasm::Store> store_;
    EntryPoint prepare_, reset_, process_, latencyQuery_;
    bool instantiated_ = false;
    int latency_ = 0;
    std::atomic<bool> ready_{false};

    mutable std::mutex errorMutex_; // off the audio thread only
    std::string lastError_;
    // Audio-side failure: message first, then the packed record with its published bit
    // (release); a reader that sees the bit sees the message.
    std::atomic<const char*> audioFailureMessage_{nullptr};
    std::atomic<std::uint32_t> audioFailureRecord_{0};
};

} // namespace tonewell
