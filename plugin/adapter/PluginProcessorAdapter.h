#pragma once

// The one audio processor of every deliverable (standalone program, VST3, CLAP). It owns
// the controller for its whole life and is the controller's host: audio blocks, MIDI,
// host parameters, state and programs go in; UI messages, latency and host display
// updates come out.
//
// Threads: construction, prepare/release, state, programs, the editor, the UI filter and
// every setter run on the message thread (construction: the creating thread). The
// processBlock family and addOutboundEventsToQueue run on the audio thread and never
// allocate, free, wait or lock (try-lock only). SendMessageToUI may be called from any
// thread but the audio thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_core/juce_core.h>
#include <juce_gui_basics/juce_gui_basics.h>
#include <nlohmann/json.hpp>

#include "clap/ClapProcessorCapabilities.h"
#include "clap/abi/ClapCore.h"
#include "controller/IPluginHost.h"
#include "controller/PluginController.h"
#include "plugin/adapter/CallbackTimer.h"
#include "plugin/adapter/HostAutomationQueue.h"
#include "plugin/adapter/HostAutomationTarget.h"

namespace tonewell {

class PluginProcessorAdapter : public juce::AudioProcessor,
                               public IPluginHost,
                               public clap_juce_extensions::clap_juce_audio_processor_capabilities {
public:
    class AutomationSlotParameter; // plugin/adapter/AutomationSlotParameter.h

    static constexpr const char* kProductName = "Quillvane Guitar";
    static constexpr int kHostTickIntervalMs = 33;
    static constexpr std::size_t kOutboundSysExBytes = 512;
    static constexpr std::size_t kSysExTakeBytes = 39;
    static constexpr std::size_t kShortMidiTakeCount = 3;
    // A block the busy controller gave up fades from the last sample played to silence
    // over this many samples; the block after it fades back in over as many.
    static constexpr int kGivenUpFadeSamples = 64;
    // Exact reply of a processor without an audio-device handler (the plug-ins).
    static constexpr const char* kNoAudioDeviceReply = R"({"type":"audioDeviceState","available":false})";
    static constexpr const char* kUrlProtocolFailureLine =
        "[PluginProcessorAdapter] Failed to fully register quillvane:// URL protocol handler.";

    using UiMessageSink = std::function<void(const juce::String&)>;
    using AudioDeviceRequestHandler = std::function<void(const std::string&)>;
    using WindowChromeHandler = std::function<void(const juce::var&)>;
    // (active input channels, active output channels) of the standalone program's open
    // audio device, or nothing when no device is open.
    using DeviceChannelQuery = std::function<std::optional<std::pair<int, int>>()>;
    // Opens a checked http/https address in the user's browser; false when it could not.
    using UrlOpener = std::function<bool(const std::string&)>;

    // Creating thread (the message thread in the standalone program). Allocates; runs the
    // controller's start-up. Exceptions from the start-up reach the caller.
    PluginProcessorAdapter();
    ~PluginProcessorAdapter() override;

    PluginProcessorAdapter(const PluginProcessorAdapter&) = delete;
    PluginProcessorAdapter& operator=(const PluginProcessorAdapter&) = delete;

    // --- juce::AudioProcessor ---
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    // Any thread (CLAP: the audio thread); no allocation, no lock. The next block starts
    // from the state a fresh activation gives: every graph cleared, switches and fades
    // ended, the given-up fade and the bypass delay forgotten.
    void reset() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;
    double getTailLengthSeconds() const override { return 10.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    bool isMidiEffect() const override { return false; }
    void setNonRealtime(bool isNonRealtime) noexcept override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // --- CLAP capabilities (called only by the CLAP wrapper) ---
    bool supportsOutboundEvents() override { return true; }
    // Audio thread; no allocation. SysEx bytes stay in the adapter until the next call
    // with sampleOffset 0, so the pointers handed to the host stay valid meanwhile.
    void addOutboundEventsToQueue(const clap_output_events_t* queue, const juce::MidiBuffer& midi,
                                  int sampleOffset) override;

    // --- IPluginHost ---
    void SendMessageToUI(const std::string& message) override;
    void BrowseFileAsync(BrowseFileType type, const std::string& title, BrowseCallback callback) override;
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& suggestedName,
                       BrowseCallback callback) override;
    void PostToMessageThread(std::function<void()> work) override;
    bool IsMessageThread() const override;
    std::filesystem::path GetUserDataFolder() const override;
    std::filesystem::path GetResourceRoot() const override { return resourceRoot_; }
    // 0 while audio is not running: the standalone holder gives the processor a rate before any
    // device opens, and a released processor keeps its last one.
    double GetSampleRate() const override { return prepared_.load() ? getSampleRate() : 0.0; }
    int GetBlockSize() const override { return getBlockSize(); }
    bool HasAudioDeviceBridge() const override { return static_cast<bool>(audioDeviceRequestHandler_); }
    void HandleAudioDeviceRequest(const std::string& request) override;
    void NotifyHostStateChanged() override;
    void NotifyHostProgramChanged() override;
    void SetLatencySamples(int samples) override;
    double GetHostBpm() const override
    {
        const double bpm = hostTempo_.load(std::memory_order_relaxed);
        return bpm > 0.0 ? bpm : 120.0;
    }
    bool IsHostPlaying() const override { return hostPlaying_.load(std::memory_order_relaxed); }
    bool IsStandalone() const override;
    std::pair<int, int> GetChannelCounts() const override;

    // --- outbound UI path ---
    // Message thread (any thread is safe). The editor installs its page delivery after its
    // browser exists and removes it (empty function) first when it is destroyed.
    void setUiMessageSink(UiMessageSink sink);
    // Message thread. Copies the sink under the sink mutex and calls it outside the lock;
    // dropped when no sink is installed.
    void deliverToEditor(const juce::String& message);

    // --- UI filter ---
    // Message thread. Every page text enters here and is parsed once by the controller's
    // dispatcher; "openUrl" and "setWindowChrome" are the adapter's own handlers in the
    // same registry.
    void filterUiMessage(const juce::String& messageText);
    // Message thread. Raises a UI-style event as if the page had sent it.
    void dispatchUiEvent(const char* type, nlohmann::json payload);
    // Message thread. Standalone only, at most once per adapter: the per-user quillvane://
    // handler. Failures are logged, never thrown.
    void registerUrlProtocol();

    // --- host automation parameters ---
    // Audio thread without wait (try-lock only); message thread with wait.
    void applyPendingAutomation(bool wait);
    // Host changes that came while the queue was full and were folded into their
    // parameter's last value (any thread).
    std::uint64_t coalescedAutomationChanges() const noexcept { return coalescedAutomation_.load(); }
    // Slot id of each host parameter, by parameter index.
    const std::vector<std::string>& getHostParameterIds() const noexcept { return hostParameterIds_; }
    // Message thread (the host tick runs it). Each host parameter whose target another road
    // moved (the page, MIDI, a preset, a restored state) reads the target's value again;
    // with tellHost the host hears of each such change as the plug-in's own.
    void refreshHostParameterValues(bool tellHost);
    bool isPrepared() const noexcept { return prepared_.load(); }
    HostAutomationTarget& getAutomationTarget() noexcept { return *automationTarget_; }

    // --- standalone hooks (message thread; an empty function removes the handler) ---
    void setAudioDeviceRequestHandler(AudioDeviceRequestHandler handler);
    void setWindowChromeHandler(WindowChromeHandler handler);
    // Installed by the standalone program so the channel counts follow its open device.
    void setDeviceChannelQuery(DeviceChannelQuery query);

    // --- programs ---
    // Message thread: makes every current program name readable without allocation (the
    // host tick does this; a name published since then reads as its number until then).
    void refreshProgramNames();

    // --- accessors ---
    PluginController& getController() noexcept { return controller_; }
    const PluginController& getController() const noexcept { return controller_; }

    // Replaces the browser launcher (tests; a kiosk shell). Empty restores the default,
    // which starts the desktop's URL opener without a shell.
    void setUrlOpener(UrlOpener opener);

private:
    void registerUiRequests();
    friend class AutomationSlotParameter;

    void createAutomationSlotParameters();
    // One host block of at most the prepared size; false when the controller was busy.
    bool processChunk(juce::AudioBuffer<float>& buffer, int start, int length, int inputs, int outputs);
    // The host's timeline position into hostTransport_ (untouched when it gives none).
    void readTransportPosition(const juce::AudioPlayHead::PositionInfo& position) noexcept;
    // A chunk the controller gave up: the last sample played ramps down to silence.
    void fadeOutGivenUpChunk(juce::AudioBuffer<float>& buffer, int start, int length) noexcept;
    // A processed chunk: fades in after a given-up one and remembers its last samples.
    void finishProcessedChunk(juce::AudioBuffer<float>& buffer, int start, int length) noexcept;
    // Adds the MIDI the graphs produced in the chunk that just ran, at start + offset.
    void addGraphMidi(juce::MidiBuffer& midi, int start, int length);

    // Program names handed to the host, interned on the message thread. The pool only
    // grows (bounded), so a copy the host holds is never the last reference and its
    // release on the audio thread frees nothing.
    class ProgramNamePool {
    public:
        static constexpr std::size_t kCapacity = 512;
        // Any thread, no allocation: a copy of the interned name equal to the text.
        bool find(const char* utf8, juce::String& out) const noexcept;
        // Message thread; allocates. False when the pool is full.
        bool intern(const char* utf8);

    private:
        std::array<juce::String, kCapacity> names_;
        std::atomic<std::size_t> count_{0};
    };
    // Message thread: destroys a save dialog whose result has arrived.
    void releaseSaveChooser(const juce::FileChooser* chooser);
    // Message thread: asks whether to replace an existing file; `done` gets the answer, and
    // is not called when the adapter goes first.
    void confirmOverwrite(const juce::File& file, std::function<void(bool)> done);
    void updateHostDisplayWith(const juce::AudioProcessorListener::ChangeDetails& details);
    bool isVst3() const;

    // Member order is construction order; the destructor undoes it in reverse.
    PluginController controller_;
    UiMessageSink uiSink_;
    std::mutex uiSinkMutex_;
    AudioDeviceRequestHandler audioDeviceRequestHandler_;
    WindowChromeHandler windowChromeHandler_;
    DeviceChannelQuery deviceChannelQuery_;
    UrlOpener urlOpener_;
    std::filesystem::path resourceRoot_;
    std::unique_ptr<juce::FileChooser> activeFileChooser_;
    // Each open save dialog, owned until its result has arrived.
    std::vector<std::unique_ptr<juce::FileChooser>> saveChoosers_;
    // Each open "replace this file?" question of a save dialog.
    std::vector<std::unique_ptr<juce::AlertWindow>> overwriteAlerts_;
    ProgramNamePool programNames_;
    bool urlProtocolRegistered_ = false;
    std::unique_ptr<HostAutomationTarget> automationTarget_;
    // Changes queued while audio runs; the consumers (block, release) take the mutex, the
    // audio thread only tries it. The batch keeps what a busy controller could not take.
    std::unique_ptr<HostAutomationQueue> automationQueue_;
    std::mutex automationMutex_;
    std::vector<PendingHostAutomation> automationBatch_;
    std::atomic<std::uint64_t> coalescedAutomation_{0};
    std::vector<std::string> hostParameterIds_;
    // The value each host parameter's target stood at when last looked at (message thread),
    // and the value the host last wrote to each (any thread), which tells a change the host
    // made itself from one the page, MIDI or a preset made.
    std::vector<float> hostTargetValues_;
    std::unique_ptr<std::atomic<float>[]> hostWrittenValues_;
    // Read by parameter changes and controller queries on other threads.
    std::atomic<bool> prepared_{false};
    // Longest block the engine was prepared for; longer host blocks run in pieces.
    int preparedBlockSize_ = 0;
    std::array<std::uint8_t, kOutboundSysExBytes> outboundSysEx_{};
    std::size_t outboundSysExUsed_ = 0;
    std::unique_ptr<CallbackTimer> hostTickTimer_;
    std::atomic<double> hostTempo_{0.0};
    std::atomic<bool> hostPlaying_{false};
    // Audio thread only: the host's transport at the current block's first sample.
    HostTransport hostTransport_;
    // Audio thread only: the last sample of each channel played, and whether the chunk
    // before was given up.
    std::array<float, 2> lastPlayed_{};
    bool fadeInPending_ = false;
    // Set by reset on any thread, taken by the next block on the audio thread.
    std::atomic<bool> resetPending_{false};
    // Audio thread: a pending reset of the adapter's own per-block state.
    void takePendingReset() noexcept;
    // Bypass (audio thread but for prepare): the engine plays on while bypassed, and the
    // output crossfades between it and the input, delayed by the reported latency so both
    // line up. The ring carries the input always, so a bypass starts from what was played.
    juce::AudioBuffer<float> bypassRing_;
    int bypassWritePosition_ = 0;
    bool bypassRingPrimed_ = false;
    // One chunk of the delayed input, both channels (a mono input on both).
    juce::AudioBuffer<float> bypassDry_;
    // How much of the output is the delayed input: 0 processed, 1 bypassed; it moves by
    // bypassStep_ a sample toward where the host's bypass stands.
    float bypassMix_ = 0.0f;
    float bypassStep_ = 1.0f;
    // False until a block has played since prepare or reset: the first block takes the
    // host's bypass as it stands, without a fade.
    bool bypassPlayed_ = false;
    // Audio thread: the block, processed or (fading to) bypassed.
    void runBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassed);
    // Audio thread: the chunk's input into the ring and its delayed copy into bypassDry_.
    // False when the chunk is longer than the prepared block (no bypass then).
    bool takeBypassInput(const juce::AudioBuffer<float>& buffer, int start, int length, int inputs) noexcept;
    // Audio thread: the processed chunk crossfaded with bypassDry_ toward the target.
    void mixBypass(juce::AudioBuffer<float>& buffer, int start, int length, float target) noexcept;

    JUCE_DECLARE_WEAK_REFERENCEABLE(PluginProcessorAdapter)
};

} // namespace tonewell
