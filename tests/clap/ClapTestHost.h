#pragma once

// A CLAP host for tests: loads a ".clap" library, walks entry and factory, creates
// instances and drives them through process and state calls like a real host would.
// Each instance gets a host object of its own, offering state, latency, tail, params and
// gui, and (unless switched off) timer and file-descriptor support; RunMainLoopUntil is
// the host's main loop: it fires registered timers, reports ready descriptors and calls
// on_main_thread only after the plug-in asked for it with request_callback.
// Main thread only (request_callback may come from any thread); helpers allocate freely,
// except Process, which only calls the plug-in.

#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tonewell::test {

// Input event list owned by the test; events are stored as raw byte copies.
class ClapInputEvents {
public:
    ClapInputEvents();
    template <typename Event>
    void Add(const Event& event) { AddBytes(&event, sizeof(event)); }
    void AddBytes(const void* data, size_t size);
    const clap_input_events_t* List() const { return &list_; }

private:
    std::vector<std::vector<uint64_t>> events_;  // 8-byte aligned storage
    clap_input_events_t list_{};
};

// A parameter value event as a host sends one: for every note, port, channel and key.
clap_event_param_value_t ClapParamValueEvent(clap_id id, double value, uint32_t time = 0);

// One event the plug-in pushed, with sysex payloads copied at push time. Fixed storage so
// that pushing from the audio thread does not allocate.
struct ClapOutputEvent {
    static constexpr size_t kMaxBytes = 512;
    uint32_t time = 0;
    uint16_t type = 0;
    uint32_t size = 0;  // MIDI bytes for MIDI and sysex events; longer sysex is refused
    uint8_t data[kMaxBytes]{};
    std::vector<uint8_t> Bytes() const { return {data, data + size}; }
};

class ClapOutputEvents {
public:
    ClapOutputEvents();
    // Room for this many events; pushes beyond are refused without allocating.
    explicit ClapOutputEvents(size_t capacity);
    const clap_output_events_t* List() const { return &list_; }
    const std::vector<ClapOutputEvent>& Events() const { return events_; }
    void Clear() { events_.clear(); }

private:
    static bool TryPush(const clap_output_events_t* list, const clap_event_header_t* event);
    std::vector<ClapOutputEvent> events_;
    clap_output_events_t list_{};
};

// A stereo in / stereo out block with separate buffers.
struct ClapStereoBlock {
    explicit ClapStereoBlock(uint32_t frames);
    // Fills a clap_process_t pointing at this block's buffers.
    clap_process_t Make(const clap_input_events_t* in, const clap_output_events_t* out);
    std::vector<float> in[2];
    std::vector<float> out[2];
    float* inPtrs[2];
    float* outPtrs[2];
    clap_audio_buffer_t inBuffer{};
    clap_audio_buffer_t outBuffer{};
    uint32_t frames;
};

// Which main-thread services the host offers its plug-ins.
struct ClapHostFeatures {
    bool timerSupport = true;
    bool posixFdSupport = true;
    // False: the timer extension is offered but every register_timer fails.
    bool timersRegister = true;
};

// What the host saw of one instance (main-thread counts unless said otherwise).
struct ClapHostRecord {
    int markDirty = 0;
    int latencyChanged = 0;
    int tailChanged = 0;
    int restartRequests = 0;
    int paramFlushRequests = 0;
    std::vector<uint32_t> rescans;                             // flags of each params rescan
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;  // gui request_resize
    int onMainThreadCalls = 0;
    int onTimerCalls = 0;
    int onFdCalls = 0;
    std::map<clap_id, uint32_t> timers;                // registered: id -> period in ms
    std::map<int, clap_posix_fd_flags_t> fds;          // registered: fd -> flags
    std::atomic<int> callbackRequests{0};              // any thread
    std::atomic<int> callsAfterDestroy{0};             // any host call once destroyed
    std::atomic<int> lastLateCallLine{0};              // source line in the host of the last such call
};

class ClapTestHost {
public:
    ClapTestHost();
    explicit ClapTestHost(ClapHostFeatures features);
    ~ClapTestHost();  // calls deinit and unloads

    ClapTestHost(const ClapTestHost&) = delete;
    ClapTestHost& operator=(const ClapTestHost&) = delete;

    // dlopen, clap_entry lookup, version check and init. False with a reason on failure.
    bool Load(const std::string& path, std::string* error);

    const clap_plugin_entry_t* Entry() const { return entry_; }
    const clap_plugin_factory_t* Factory() const;
    const clap_host_t* Host() const;
    const ClapHostFeatures& Features() const { return features_; }

    // create_plugin followed by init, with a host object of its own; null when either
    // refuses (a refused init is destroyed).
    const clap_plugin_t* CreatePlugin(const char* id);
    // Destroys an instance made by CreatePlugin; the main loop never calls it again, and
    // whatever it still had registered stays in its record for the test to see.
    void DestroyPlugin(const clap_plugin_t* plugin);
    // The record of an instance made by CreatePlugin (also after DestroyPlugin).
    const ClapHostRecord& Record(const clap_plugin_t* plugin) const;

    // The host's main loop until done() holds or the time is up; returns done().
    bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void RunMainLoop(std::chrono::milliseconds duration) { RunMainLoopUntil({}, duration); }

    template <typename Ext>
    static const Ext* Extension(const clap_plugin_t* plugin, const char* id) {
        return static_cast<const Ext*>(plugin->get_extension(plugin, id));
    }

    // Saves through a stream that takes at most maxChunk bytes per write; failAfter >= 0 makes
    // the stream fail once that many bytes have been taken.
    static std::optional<std::vector<uint8_t>> SaveState(const clap_plugin_t* plugin, size_t maxChunk,
                                                         int64_t failAfter = -1);
    // Loads through a stream that gives at most maxChunk bytes per read; failAfter as above.
    static bool LoadState(const clap_plugin_t* plugin, const std::vector<uint8_t>& bytes, size_t maxChunk,
                          int64_t failAfter = -1);

    // request_callback calls on Host() (the object handed out for direct factory calls).
    int CallbackRequests() const;

    struct Instance;

private:
    Instance& NewInstance();
    Instance* Find(const clap_plugin_t* plugin) const;
    void RunOnce(std::chrono::steady_clock::time_point deadline);

    ClapHostFeatures features_;
    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    bool initialised_ = false;
    int wakeFd_ = -1;  // request_callback from other threads wakes the main loop
    std::vector<std::unique_ptr<Instance>> instances_;
    Instance* spare_ = nullptr;
};

} // namespace tonewell::test
