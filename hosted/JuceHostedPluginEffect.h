#pragma once

// The graph node that runs another maker's VST3 or LV2 plug-in through JUCE's hosting.
//
// Threads: Process and SetMidiInputs run on the audio thread and only try instanceLock
// once (a busy lock passes the block through). Loading, state capture and application
// and the editor window always do their work on the JUCE message thread; callers on
// other threads block in callSync until it has run. All hosted nodes of the process
// share one SharedPluginFormats (formats and description cache) while any node lives.
//
// No switch is heard as a step. Mix and gains glide over 10 ms. Work that holds the
// plug-in for long (its editor opening or closing, a state going in, preparing, releasing)
// first asks the audio thread to fade the plug-in out to the input, waiting for that only
// while an audio thread is running this node, and lets it fade back in afterwards. A block
// that finds the plug-in busy unannounced passes its input on with the last block's
// difference from it fading away, so the output stays continuous.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/EffectProcessor.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/dsp/LinearGlide.h"
#include "hosted/HostedPluginMidiState.h"

namespace tonewell {

class HostedPluginEditorWindow;
struct HostedPluginState;

// Identity of a predecessor's live instance that a node of a new graph may take over.
struct HandOverCandidate {
    bool present = false;
    std::filesystem::path pluginPath;
    std::string pluginFormat;
    std::string pluginIdentifier;
    juce::PluginDescription description;
    int latencySamples = 0;

    void Clear() {
        present = false;
        pluginPath.clear();
        pluginFormat.clear();
        pluginIdentifier.clear();
        description = juce::PluginDescription();
        latencySamples = 0;
    }
};

class JuceHostedPluginEffect : public EffectProcessor,
                               public juce::AudioProcessorListener,
                               public juce::AudioProcessorParameter::Listener,
                               public juce::AsyncUpdater {
public:
    static constexpr const char* kTypeUuid = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
    // Fades into and out of the pass-through of a busy plug-in, and the glide of mix and gains.
    static constexpr double kFadeSeconds = 0.01;

    // One per process while any hosted node lives: formats and the description cache.
    // Every member is guarded by lock, which is only taken on the message thread.
    struct SharedPluginFormats {
        juce::CriticalSection lock;
        juce::AudioPluginFormatManager formats;
        bool formatsAdded = false;
        juce::XmlElement descriptionCache{"HOSTEDPLUGINDESCRIPTIONS"};
        bool descriptionCacheLoaded = false;
    };

    JuceHostedPluginEffect();
    ~JuceHostedPluginEffect() override;

    JuceHostedPluginEffect(const JuceHostedPluginEffect&) = delete;
    JuceHostedPluginEffect& operator=(const JuceHostedPluginEffect&) = delete;

    // --- effect interface (JuceHostedPluginEffect.cpp) ---
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    void SetParameter(const std::string& id, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParameter(const std::string& id) const override;
    std::string GetConfig(const std::string& key) const override;
    void SetRuntimeConfigCallback(RuntimeConfigCallback callback) override;

    bool LoadResource(const std::filesystem::path& file) override;
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;

    bool HostsExternalCode() const override { return true; }
    bool IsReady() const override;
    bool RequiresSerialPrepare() const override { return true; }
    // defined in HostedPluginHandOver.cpp
    bool CanTakeInstanceFrom(EffectProcessor* predecessor) override;
    void TakeInstanceFrom(EffectProcessor* predecessor) override;

    std::filesystem::path GetResourcePath() const override;
    int GetLatencySamples() const override;
    bool AcceptsMidiInput() const override { return true; }
    void SetMidiInputs(const NodeMidiBuffer* const* inputs, int count) override;

    std::string GetTypeId() const override { return "plugin_host"; }
    std::string GetGroup() const override { return "utility"; }

    // --- loading (HostedPluginLoading.cpp) ---
    // True when an instance runs, or a pending hand-over will complete the load.
    bool LoadPluginFromPath(const std::filesystem::path& path);
    void EnsureFormatsAdded();

    // --- state application and preparation (JuceHostedPluginEffect.cpp) ---
    void ApplyPluginStateBase64(const std::string& text);
    void ApplyPendingPluginState();
    void PrepareLoadedPlugin();
    void EnsureWorkBuffer();
    void SetError(const std::string& message, const std::string& code);
    void ReleasePluginInstance();
    void ClearPluginIdentity();

    // --- capture and publication (defined in HostedPluginCapture.cpp) ---
    std::string CapturePluginStateBase64() const;
    void PublishCapturedPluginState(const std::string& captured, bool force);
    void CaptureAndPublishState(bool force);
    void ScheduleStateCapture(bool force);
    void EnsureBaselineCapture();
    void AttachPluginListeners();
    void RefreshParameterListeners();
    void RemoveParameterListeners();
    static void LogLine(const std::string& text);

    void audioProcessorParameterChanged(juce::AudioProcessor* processor, int parameterIndex,
                                        float newValue) override;
    void audioProcessorChanged(juce::AudioProcessor* processor,
                               const juce::AudioProcessorListener::ChangeDetails& details) override;
    void parameterValueChanged(int parameterIndex, float newValue) override;
    void parameterGestureChanged(int parameterIndex, bool gestureIsStarting) override;
    void handleAsyncUpdate() override;

    // --- hand-over (defined in HostedPluginHandOver.cpp) ---
    // True when the loader must not load now because a predecessor's instance will come.
    bool TryAwaitHandOver(const std::filesystem::path& requestedPath);

    // --- editor window (defined in HostedPluginEditorWindow.cpp) ---
    void OpenPluginEditor();
    bool ClosePluginEditor();
    void CreateEditorWindow();
    std::function<void()> MakeEditorClosedCallback();

    // Read-only views for tests and the hand-over.
    const std::shared_ptr<SharedPluginFormats>& GetSharedFormats() const { return sharedFormats; }
    juce::AudioPluginInstance* GetInstance() const { return instance.get(); }
    bool IsPrepared() const { return prepared; }
    bool IsAwaitingHandOver() const { return awaitingHandOver; }
    const std::string& GetAppliedStateBase64() const { return appliedStateBase64; }
    const std::string& GetPendingStateBase64() const { return pluginStateBase64; }
    juce::SpinLock& GetInstanceLock() { return instanceLock; }
    int GetWorkBufferChannels() const { return workBuffer.getNumChannels(); }
    int GetWorkBufferSamples() const { return workBuffer.getNumSamples(); }
    // True while the audio thread has faded the plug-in out for announced work and keeps
    // away from it. Any thread.
    bool IsQuietForWork() const { return quiet.load(std::memory_order_acquire); }
    // Blocks that found the plug-in held without notice and passed their input on. Any thread.
    std::uint64_t UnannouncedBusyBlocks() const { return unannouncedBusyBlocks.load(std::memory_order_relaxed); }

    // Holds instanceLock for long work (message thread): the audio thread is asked to fade
    // the plug-in out first, and may fade it back in once the hold ends.
    class BusyHold {
    public:
        explicit BusyHold(JuceHostedPluginEffect& node);
        ~BusyHold();
        BusyHold(const BusyHold&) = delete;
        BusyHold& operator=(const BusyHold&) = delete;

    private:
        JuceHostedPluginEffect& node_;
    };

    // Installs an instance directly, as a load would after creation and bus negotiation
    // (tests host in-process fakes this way). Message thread.
    void InstallInstanceForTesting(std::unique_ptr<juce::AudioPluginInstance> newInstance,
                                   const juce::PluginDescription& description);

private:
    // The process-wide formats object, created when no node holds one.
    static std::shared_ptr<SharedPluginFormats> AcquireSharedFormats();

    // Message-thread bodies.
    bool LoadPluginOnMessageThread(const std::filesystem::path& path);
    std::string ApplyStateOnMessageThread(const HostedPluginState& state);
    std::string CaptureStateOnMessageThread() const; // defined in HostedPluginCapture.cpp

    // Members, in declaration order.
    std::shared_ptr<SharedPluginFormats> sharedFormats;
    juce::AudioBuffer<float> workBuffer;
    juce::MidiBuffer pluginMidiBuffer;
    const NodeMidiBuffer* const* midiInputs = nullptr;
    int midiInputCount = 0;
    HostedPluginMidiState midiState;
    juce::SpinLock instanceLock;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<HostedPluginEditorWindow> editorWindow;
    juce::PluginDescription pluginDescription;
    std::filesystem::path pluginPath;
    std::string pluginFormat;
    std::string pluginIdentifier;
    std::string pluginStateBase64;
    std::string appliedStateBase64;
    mutable std::string lastCapturedStateBase64;
    HandOverCandidate handOverCandidate;
    bool awaitingHandOver = false;
    std::string lastError;
    std::string lastErrorCode;
    RuntimeConfigCallback runtimeConfigCallback;
    std::vector<juce::AudioProcessorParameter*> listenedParameters;
    double mix = 1.0;
    double inputGainDb = 0.0;
    double outputGainDb = 0.0;

    // Audio thread: what the samples hear of mix and the gains (linear), and the fades of
    // the busy pass-through.
    LinearGlide mixGlide{1.0, 1.0}, inputGlide{1.0, 1.0}, outputGlide{1.0, 1.0};
    bool glidesPrimed = false;
    int fadeLength = 480;           // samples, set by Prepare
    float runShare = 1.0f;          // 1: the plug-in is heard, 0: the input passes
    float lastDifference[2] = {};   // output minus input of each side's last sample
    float busyOffset[2] = {};       // the difference fading away over an unannounced busy spell
    int busyOffsetRemaining = 0;
    // Announced work: requests from the message thread, and the audio thread's answer that
    // it has faded out and does not touch the plug-in.
    std::atomic<int> quietRequests{0};
    std::atomic<bool> quiet{false};
    std::atomic<std::int64_t> lastProcessNs{0}; // steady clock at the last Process, 0: never
    std::atomic<std::uint64_t> unannouncedBusyBlocks{0};
    // Samples over which the difference of an unannounced busy spell fades (30 ms).
    int BusyOffsetLength() const { return 3 * std::max(fadeLength, 1); }
    void RequestQuiet();
    void EndQuiet();
    // Writes in + the fading busy offset to the outputs (the plug-in did not run).
    void PassThroughFading(const float* const* inputs, float* const* outputs, int numSamples);
    std::atomic<int> captureSuppressionDepth{0};
    std::atomic<int> openGestureCount{0};
    std::atomic<bool> forcePublishPending{false};
    bool prepared = false;
    bool pluginListenersAttached = false;

    // capture, hand-over and editor window helpers
    // True on the JUCE message thread (a message manager exists and this thread runs it).
    static bool IsOnMessageThread();
    // The hosted node whose editor window was shown last; message thread only, not owning.
    static JuceHostedPluginEffect* activeEditorOwner;
    // An editor open posted from another thread checks this before it touches the node:
    // a node destroyed while the open waits in the message queue is skipped, not used.
    struct LifeToken {
        juce::CriticalSection lock;
        bool alive = true;
    };
    struct LifeTokenHolder {
        std::shared_ptr<LifeToken> token = std::make_shared<LifeToken>();
        LifeTokenHolder() = default;
        LifeTokenHolder(const LifeTokenHolder&) = delete;
        LifeTokenHolder& operator=(const LifeTokenHolder&) = delete;
        ~LifeTokenHolder();
    };
    LifeTokenHolder lifeToken;

    // Changes the plug-in reports from inside its processBlock arrive on the audio thread,
    // where posting a message would lock and allocate. They only raise these flags; a
    // message-thread timer turns them into the asynchronous capture.
    // The thread inside this node's plug-in processBlock, or none. Not a thread-local: in a
    // loadable module a thread's first read of one can allocate the module's TLS block, and
    // this is read first on the host's audio thread.
    std::atomic<std::thread::id> processingThread{};
    bool IsInsideOwnProcess() const {
        return processingThread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }
    std::atomic<bool> audioCaptureRequested{false};
    std::atomic<bool> parameterRefreshPending{false};
    struct AudioCapturePoll : juce::Timer {
        explicit AudioCapturePoll(JuceHostedPluginEffect& owner) : node(owner) {}
        void timerCallback() override;
        JuceHostedPluginEffect& node;
    };
    AudioCapturePoll audioCapturePoll{*this};
    void StopAudioCapturePoll();

public:
    static JuceHostedPluginEffect* GetActiveEditorOwner() { return activeEditorOwner; }
    HostedPluginEditorWindow* GetEditorWindow() const { return editorWindow.get(); }
    const std::string& GetLastCapturedStateBase64() const { return lastCapturedStateBase64; }
    const HostedPluginMidiState& GetMidiState() const { return midiState; }
    int GetOpenGestureCount() const { return openGestureCount.load(); }
};

// Registers the "plugin_host" effect type; registering again replaces the entry.
void RegisterJuceHostedPluginEffect();

} // namespace tonewell
