#pragma once

// Maps the CLAP plug-in calls of one instance onto a juce::AudioProcessor.
//
// Threads: construction, init, activate, state, parameter info, the editor, timers,
// descriptors and destroy run on the host's main thread, which is JUCE's message thread;
// start_processing, process, reset and (while processing) params flush run on the audio
// thread and never allocate, lock (try-lock only) or block.

#include "clap/ClapEditor.h"
#include "clap/ClapMainThread.h"
#include "clap/ClapProcessorCapabilities.h"
#include "clap/abi/ClapCore.h"
#include "clap/abi/ClapExtensions.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace tonewell::clap {

// Transport of the current host block as a JUCE play head; set on the audio thread
// before each processBlock. A host block processed in pieces gives each piece its own
// position: the block's plus the piece's offset (samples at `sampleRate`).
class ClapPlayHead final : public juce::AudioPlayHead {
public:
    void Set(const clap_event_transport_t* transport) noexcept { transport_ = transport; }
    void SetOffset(std::uint32_t samples, double sampleRate) noexcept {
        offset_ = samples;
        sampleRate_ = sampleRate;
    }
    juce::Optional<PositionInfo> getPosition() const override;

private:
    const clap_event_transport_t* transport_ = nullptr;
    std::uint32_t offset_ = 0;
    double sampleRate_ = 0.0;
};

class ClapJuceWrapper final : private juce::AudioProcessorListener {
public:
    // Largest block handed to processBlock; longer host blocks are split.
    static constexpr uint32_t kMaxInternalBlock = 8192;
    // Bytes reserved for one sub-block's MIDI (JUCE stores 6 bytes of header per event).
    static constexpr int kMidiCapacityBytes = 64 * 1024;
    // Bytes for outgoing system-exclusive data of one host block.
    static constexpr size_t kSysexOutBytes = 8 * 1024;
    // Largest state accepted from a host stream.
    static constexpr uint64_t kMaxStateBytes = 256ull * 1024 * 1024;

    // Takes ownership of the processor; descriptor must outlive the wrapper. Allocates.
    ClapJuceWrapper(const clap_host_t* host, std::unique_ptr<juce::AudioProcessor> processor,
                    const clap_plugin_descriptor_t* descriptor);
    ~ClapJuceWrapper() override;

    ClapJuceWrapper(const ClapJuceWrapper&) = delete;
    ClapJuceWrapper& operator=(const ClapJuceWrapper&) = delete;

    // The CLAP object handed to the host; its destroy deletes this wrapper.
    const clap_plugin_t* GetPlugin() const noexcept { return &plugin_; }
    juce::AudioProcessor& GetProcessor() noexcept { return *processor_; }

private:
    static ClapJuceWrapper* From(const clap_plugin_t* plugin) noexcept;

    bool Init();
    bool Activate(double sampleRate, uint32_t minFrames, uint32_t maxFrames);
    void Deactivate();
    bool StartProcessing();
    void StopProcessing();
    void Reset();
    clap_process_status Process(const clap_process_t* process);
    const void* GetExtension(const char* id);
    // Host notifications that must come from the main thread (state, latency, parameters).
    void RunMainThreadWork();
    static ClapEditor* Gui(const clap_plugin_t* plugin) noexcept { return From(plugin)->editor_.get(); }

    // Events of [start, start + length) of the host block into midi_ and the parameters.
    void ReadInputEvents(const clap_input_events_t* in, uint32_t start, uint32_t length, bool withMidi);
    void ApplyEvent(const clap_event_header_t* event, uint32_t start, bool withMidi);
    void AddMidi(const uint8_t* bytes, int size, int samplePosition);
    void WriteOutputEvents(const clap_output_events_t* out, uint32_t start, uint32_t length);

    uint32_t AudioPortCount(bool isInput) const;
    bool AudioPortInfo(uint32_t index, bool isInput, clap_audio_port_info_t* info) const;
    uint32_t NotePortCount(bool isInput) const;
    bool NotePortInfo(uint32_t index, bool isInput, clap_note_port_info_t* info) const;
    bool ParamInfo(uint32_t index, clap_param_info_t* info) const;
    bool ParamValue(clap_id id, double* value) const;
    bool ParamValueToText(clap_id id, double value, char* out, uint32_t capacity) const;
    bool ParamTextToValue(clap_id id, const char* text, double* value) const;
    void ParamFlush(const clap_input_events_t* in, const clap_output_events_t* out);
    bool SaveState(const clap_ostream_t* stream);
    bool LoadState(const clap_istream_t* stream);
    uint32_t Latency() const;
    uint32_t Tail() const;
    bool SetRenderMode(clap_plugin_render_mode mode);

    // A value the processor moved itself (the page, MIDI, a preset): the host reads the
    // values again, without taking them as automation.
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override;
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override;

    static const clap_plugin_audio_ports_t kAudioPorts;
    static const clap_plugin_note_ports_t kNotePorts;
    static const clap_plugin_params_t kParams;
    static const clap_plugin_state_t kState;
    static const clap_plugin_latency_t kLatency;
    static const clap_plugin_tail_t kTail;
    static const clap_plugin_render_t kRender;
    static const clap_plugin_gui_t kGui;
    static const clap_plugin_timer_support_t kTimerSupport;
    static const clap_plugin_posix_fd_support_t kPosixFdSupport;

    juce::ScopedJuceInitialiser_GUI libraryInitialiser_;
    const clap_host_t* host_;
    std::unique_ptr<juce::AudioProcessor> processor_;
    ClapAudioProcessorCapabilities* capabilities_ = nullptr;
    clap_plugin_t plugin_{};
    ClapPlayHead playHead_;

    std::vector<juce::AudioProcessorParameter*> params_;
    juce::MidiBuffer midi_;
    int midiBytes_ = 0;
    juce::AudioBuffer<float> scratch_;
    std::array<float*, 32> channels_{};
    std::vector<uint8_t> sysexOut_;
    size_t sysexOutUsed_ = 0;

    bool active_ = false;
    bool processing_ = false;
    double sampleRate_ = 0.0;
    uint32_t blockSize_ = 0;

    // The host's render mode (main thread); the audio thread hands it to the processor at
    // the start of its next block, so JUCE's flag has one writer.
    std::atomic<bool> renderOffline_{false};
    std::atomic<bool> stateDirty_{false};
    std::atomic<bool> latencyChanged_{false};
    std::atomic<uint32_t> paramsRescan_{0};

    // Built in init, gone first in destroy (editor, then the main-thread driver).
    std::unique_ptr<ClapMainThread> mainThread_;
    std::unique_ptr<ClapEditor> editor_;
};

} // namespace tonewell::clap
