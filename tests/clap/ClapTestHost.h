#pragma once

// A minimal CLAP host for tests: loads a ".clap" library, walks entry and factory, creates
// instances and drives them through process and state calls like a real host would.
// Main thread only; helpers allocate freely, except Process, which only calls the plug-in.

#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <cstdint>
#include <optional>
#include <string>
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

class ClapTestHost {
public:
    ClapTestHost();
    ~ClapTestHost();  // calls deinit and unloads

    ClapTestHost(const ClapTestHost&) = delete;
    ClapTestHost& operator=(const ClapTestHost&) = delete;

    // dlopen, clap_entry lookup, version check and init. False with a reason on failure.
    bool Load(const std::string& path, std::string* error);

    const clap_plugin_entry_t* Entry() const { return entry_; }
    const clap_plugin_factory_t* Factory() const;
    const clap_host_t* Host() const { return &host_; }

    // create_plugin followed by init; null when either refuses (a refused init is destroyed).
    const clap_plugin_t* CreatePlugin(const char* id);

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

    int CallbackRequests() const { return callbackRequests_; }

private:
    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    bool initialised_ = false;
    clap_host_t host_{};
    int callbackRequests_ = 0;
};

} // namespace tonewell::test
