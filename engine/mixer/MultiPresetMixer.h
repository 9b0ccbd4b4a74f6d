#pragma once

// The engine object every audio block passes through: the global pre-chain, the active
// presets (each its own graph executor, mixed with level, pan, mute and solo), the mix
// gain, the global post-chain and the output stage; plus input routing, the silence
// sleep, the tuner feed, block diagnostics and an output analyzer.
//
// Threads: Process runs on the audio thread while the caller holds the controller's
// mutex (try-locked) and never allocates, frees, locks (try-locks only) or waits. The
// other operations run on the message thread; those that change what a block sees run
// under the controller's mutex, the building ones (StageInstance, StageGlobalChain,
// EnsureRightChannelInstances, BuildDetachedExecutor, CompleteInstanceHandOvers)
// without it. Message-thread operations may allocate.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/GraphRebuild.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/NodeResourceResolver.h"
#include "engine/PerformanceStats.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/SignalStats.h"
#include "engine/loudness/LoudnessTap.h"
#include "engine/loudness/SpectrumTap.h"
#include "engine/mixer/DiagnosticsSnapshot.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/GlobalChainRuntime.h"
#include "engine/mixer/InputHistory.h"
#include "engine/mixer/PresetGraphSource.h"
#include "engine/mixer/PresetInstance.h"
#include "engine/mixer/PresetInstanceList.h"
#include "engine/mixer/RetireQueue.h"
#include "engine/mixer/TunerEngine.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "engine/workers/SplitBackoff.h"

namespace tonewell {

// One entry of the parallel instance table.
struct InstanceJob {
    PresetInstance* instance = nullptr;
    const float* inputLeft = nullptr;
    const float* inputRight = nullptr;
    int sampleCount = 0;
};

// Parameter values of one node, for a query spanning all graphs.
struct NodeParameterSnapshot {
    std::string scope;    // "pre", "preset" or "post"
    std::string presetId; // empty for the chains
    std::string nodeId;
    std::vector<double> values; // one per requested key, in key order
};

// A graph the mixer silenced because its output was not finite, for the page.
struct NonFiniteNotice {
    std::string scope;      // "pre", "preset" or "post"
    std::string presetId;   // empty for the chains
    std::string presetName; // empty for the chains
    std::string nodeId;     // the node found to have made it; empty when none was
    std::string nodeType;   // its type as stored; empty when unknown
    std::string nodeName;   // its label, else its effect's name, else its type
};

// A switch built (and warmed) on the message thread and made where the blocks are: by the
// audio thread at the start of its next block, or under the engine lock when no audio
// runs (MultiPresetMixer::MakeSwitch).
struct PresetSwitch {
    enum class Kind {
        Commit,     // the incoming instance becomes the one that sounds (its fade-in, the others fade out)
        Swap,       // the incoming instance replaces the live one with presetId in place
        Add,        // the incoming instance joins the mix
        ReplaceAll, // the incoming instances (a restored state) replace every instance
    };
    Kind kind = Kind::Commit;
    std::string presetId; // Swap: the slot to replace
    std::vector<std::unique_ptr<PresetInstance>> incoming;
    // Runs with the switch, where it is made (with the blocks kept out); must not
    // allocate, lock or free: a swap of strings built beforehand, say.
    std::function<void()> alongside;
    // Set by MakeSwitch: a node of an incoming instance is to take a live instance from an
    // outgoing node (a hosted plug-in) once the switch is made, so neither side sounds then
    // as it did when its level was taken.
    bool handsOver = false;
    bool made = false;          // the list operation's result
    std::atomic<bool> done{false};
};

// A non-interleaved block: either pointer may be null (neither read nor written).
struct ChannelPair {
    const float* left = nullptr;
    const float* right = nullptr;
};
struct OutputChannelPair {
    float* left = nullptr;
    float* right = nullptr;
};

class MultiPresetMixer {
public:
    static constexpr int kJobCount = 16;
    static constexpr double kMinMixGainDb = -60.0;
    static constexpr double kMaxMixGainDb = 24.0;
    static constexpr double kMaxOutputGain = 15.848931924611133; // +24 dB

    struct SlotState {
        std::string presetId;
        std::string name;
        double mix = 1.0;
        bool muted = false;
        bool solo = false;
        double pan = 0.0;
        bool operator==(const SlotState&) const = default;
    };
    struct NodeLocation {
        std::string presetId;
        std::string nodeId;
    };
    using RebuildBatch = std::vector<std::pair<SignalGraphExecutor*, std::unique_ptr<GraphRebuild>>>;

    const NodeResourceResolver* executorContext = nullptr;
    TypeConfigDefaults typeConfigDefaults;
    RetireQueue retireQueue;
    PresetInstanceList instanceList{&retireQueue};
    GlobalChainRuntime globalChain{&retireQueue};
    double sampleRate = 44100.0;
    int maxBlockSize = 512;
    bool prepared = false;
    // A block has been rendered since the last Prepare or Reset. Written by the audio
    // thread (and by Prepare and Reset); read anywhere. While it is clear nothing was
    // heard, so a switch has nothing to fade from: it is made at once.
    std::atomic<bool> audioRan{false};
    double mixGainDb = 0.0;
    // Read by the audio thread; written on the message thread.
    std::atomic<double> mixGainTarget{1.0};
    float mixGainCurrent = 1.0f;
    std::atomic<double> outputGain{1.0};
    std::atomic<bool> outputMuted{false};
    std::atomic<bool> monoOutputUnity{false};
    std::atomic<bool> outputProtection{false};
    std::atomic<bool> multiCoreEnabled{true};
    bool silenceSkipEnabled = true;
    bool silenceSkipBlocked = false;
    std::int64_t silenceHoldShort = 48000;
    std::int64_t silenceHoldLong = 240000;
    std::int64_t quietSamples = 0;
    float quietInputPeak = 0.0f;
    float wakeThreshold = 0.000001f;
    bool sleeping = false;
    double inputCalibrationDb = 0.0;
    float inputCalibrationGain = 1.0f;
    bool monoMode = false;
    bool dualMono = false;
    int inputChannel = 0;
    bool forceStereoInput = false;
    int hostInputChannels = 2;
    int hostOutputChannels = 2;
    int inputRouting = 1;  // 0 mono, 1 stereo, 2 dual mono
    int monoSource = 0;    // mono routing: 0 first channel, 1 second, 2 average
    // Updated by the audio thread's mono detection; read by builds on the message thread.
    std::atomic<int> instancesStereoInput{1};
    bool dualMonoActive = false;
    std::int64_t monoDetectSamples = 48000;
    std::int64_t identicalSamples = 0;
    bool identicalLatched = false;
    bool inputIsMono = false;
    bool autoDetectMonoInput = true;
    std::vector<float> conditionedLeft, conditionedRight;
    std::vector<float> preOutLeft, preOutRight;
    std::vector<float> postOutLeft, postOutRight;
    std::vector<float> foldLeft, foldRight;
    std::unique_ptr<TunerEngine> pitchTracker;
    SignalDiagnostics diagnostics;
    std::atomic<double> peakDspLoadPercent{0.0};
    std::unique_ptr<LoudnessTap> outputAnalyzer;
    std::atomic<LoudnessTap*> activeOutputAnalyzer{nullptr};
    std::array<InstanceJob, kJobCount> jobs{};
    // Holds presets serial for a while after a split took as long as the presets'
    // measured times added up (the workers did not get the processor in time, as on a
    // loaded machine). Audio thread only.
    SplitBackoff splitBackoff;
    // The last block split its presets. A split right after serial blocks is not judged:
    // its workers were asleep, and the first block's wake-up alone would back it off again
    // after every back-off. Audio thread only.
    bool splitLastBlock = false;
    // Blocks whose presets were split over the workers. Written by the audio thread only
    // (a relaxed load and store), read anywhere for diagnostics and benchmarks.
    std::atomic<std::uint64_t> presetSplitBlocks{0};
    RealtimeWorkerPool workerPool;
    // What the graphs' MIDI-producing nodes wrote during the last Process (pre-chain,
    // presets, post-chain), offsets from the start of that call's block. Written and
    // read on the audio thread only: the adapter reads it after each Process.
    EngineMidiOutput midiOutput;

    MultiPresetMixer();
    ~MultiPresetMixer();
    MultiPresetMixer(const MultiPresetMixer&) = delete;
    MultiPresetMixer& operator=(const MultiPresetMixer&) = delete;

    // ---- Preparation (message thread, controller's mutex) -----------------------------
    // Also ends every switch and fade in progress (outgoing instances fall silent).
    void Prepare(double rate, int blockSize);
    // Every graph (pre-chain, presets, post-chain) back to its state right after Prepare:
    // processors cleared, switches, fades, holds and the gain ramps ended, the silence
    // sleep and the mono detection started afresh. Runs on the message thread or, under
    // the controller's mutex, on the audio thread: no allocation, no lock, nothing freed.
    void Reset();
    void SetMultiCoreEnabled(bool on);
    // Workers for the mixer's pool on a machine with that many logical processors.
    static int WorkerCountFor(unsigned logicalProcessors) noexcept;

    // ---- Instances --------------------------------------------------------------------
    // Which running instance the new one's processors may take live state from (a hosted
    // plug-in's instance and editor): always the live one of the same preset id; for a
    // switch that will replace every running preset, otherwise the newest audible one, so
    // a plug-in that both presets hold at the same node id is not loaded again. Fresh takes
    // from none: a restored host state brings every node's state with it.
    enum class Succession { SamePreset, ReplacesLive, Fresh };
    std::unique_ptr<PresetInstance> CreateInstance(PresetGraphSource preset, const std::string& presetId,
                                                   const std::string& name,
                                                   Succession succession = Succession::SamePreset);
    std::unique_ptr<SignalGraphExecutor> BuildDetachedExecutor(PresetGraphSource preset, bool stereoInput) const;
    bool AddInstance(PresetGraphSource preset, const std::string& presetId, const std::string& name);
    void StageInstance(PresetGraphSource preset, const std::string& presetId, const std::string& name);
    bool AddStagedInstance(const std::string& presetId);
    // The switch with fades. The user's mix gain is kept: resetting it to 0 dB on a
    // switch would make the new preset jump in loudness when the user had lowered it.
    void CommitStagedInstance();
    bool SwapStagedInstance(const std::string& presetId);
    bool ReplaceInstance(PresetGraphSource preset, const std::string& presetId, const std::string& name);
    // A restored state: the built instances (in mix order, each with its slot settings)
    // replace every instance there. Before any block since Prepare or Reset they sound
    // alone from the next block; while audio runs the old ones fade out and the new ones
    // fade in, after the new ones' latency. The vector is
    // emptied. Message thread, controller's mutex held.
    // Timed as every switch (ComputeSwitchTiming, from the slowest newcomer).
    void ReplaceAllInstances(std::vector<std::unique_ptr<PresetInstance>>& incoming);

    // ---- Switches that never keep a block waiting -------------------------------------
    // The recent input the presets were given (written by the audio thread every block).
    static constexpr double kInputHistorySeconds = 1.0;
    // The least of it a warm run plays: a filter's state and a gate's or a detector's
    // envelope stand where a note put them after this long; effects with a longer memory
    // ask for more (a model's reach, a compressor's release), up to the whole history.
    static constexpr double kMinWarmSeconds = 0.3;
    InputHistory inputHistory;
    // The mix the presets made of it (before the mix gain), written beside it block for
    // block, so that a warm run can set the new instance against what sounds.
    static constexpr double kMixHistorySeconds = 0.1;
    InputHistory mixHistory;
    // Plays an instance that is not in the list (nothing else runs it) over the input of
    // the last moments, as long as its graph needs to settle (GetWarmUpSamples, with
    // envelopes GetEnvelopeSettleSamples too, at least leastSeconds, at most the history),
    // then over what came in meanwhile; its outputs
    // are dropped. Afterwards it plays on from where the live input has put it. Nothing is
    // done before the first block or without a history. Message thread, no lock; allocates.
    void WarmInstance(PresetInstance& instance, double leastSeconds = kMinWarmSeconds, bool envelopes = true);
    // Warms the incoming instances, then makes the switch where the blocks are: when
    // another thread renders blocks, it is handed to that thread, which makes it at the
    // start of its next block, and this thread waits for it (polling, with a deadline of a
    // few blocks; the switch is taken back and made here when no block came). Otherwise
    // it is made here under engineLock (the lock the audio thread holds around Process).
    // engineLock is taken only when the list must grow or no other thread renders. The
    // result is the list operation's (change.made). Message thread.
    bool MakeSwitch(PresetSwitch& change, std::mutex& engineLock);
    // Another thread than this one rendered a block in the last few block lengths.
    bool AudioRunsElsewhere() const noexcept;
    void RemoveInstance(const std::string& presetId);
    bool RenameInstance(const std::string& oldId, const std::string& newId, const std::string& name);
    void SetSwitchTailSeconds(double seconds) { instanceList.SetSwitchTailSeconds(seconds); }
    void ServiceMessageThread();
    void CompleteInstanceHandOvers();

    // ---- Slot settings (non-finite values are ignored) ------------------------------
    void SetInstanceMix(const std::string& presetId, double mix);
    void SetInstancePan(const std::string& presetId, double pan);
    void SetInstanceMute(const std::string& presetId, bool muted);
    void SetInstanceSolo(const std::string& presetId, bool solo);
    std::optional<SlotState> GetSlotState(const std::string& presetId) const;
    std::vector<std::string> GetActivePresetIds() const;

    // ---- Gains and output ---------------------------------------------------------------
    // The master gain (outputGain, times the mono fold's gain) glides to a new value over
    // kMasterGainRampSeconds whatever the block size, so a drag or host automation moving
    // it once a block gives no steps. The first block after Prepare or Reset starts at the
    // value.
    static constexpr double kMasterGainRampSeconds = 0.02;
    // The output mute (outputMuted) fades the output out and back in over this long, as
    // every other switch does, so muting does not click. A block after Prepare or Reset
    // starts where the flag points.
    static constexpr double kOutputMuteFadeSeconds = 0.005;
    // dB clamped to [−60, +24]; non-finite ignored.
    void SetMixGainDb(double db);
    // Linear master gain clamped to [0, +24 dB]; non-finite ignored.
    void SetMasterGain(double linear);
    void SetInputCalibrationDb(double db);
    // The held peak of the selected input (after routing and the calibration gain): the
    // largest sample magnitude of every block since the hold began, so a short attack
    // between two meter reads still counts. Begin restarts it from 0; the audio thread
    // adds each block's peak while it is on. Any thread; no lock.
    void BeginInputPeakHold() noexcept;
    void EndInputPeakHold() noexcept { inputPeakHoldOn_.store(false, std::memory_order_release); }
    bool InputPeakHoldOn() const noexcept { return inputPeakHoldOn_.load(std::memory_order_acquire); }
    float HeldInputPeak() const noexcept { return heldInputPeak_.load(std::memory_order_acquire); }
    void SetTempo(double bpm);
    // The host's transport at the next Process's first sample, for every graph (each
    // moves it on as it processes). Audio thread, before Process; no allocation.
    void SetTransport(const HostTransport& transport) noexcept;
    // The position the engine's clock gives the input history's sample `index`.
    std::int64_t ClockAt(std::int64_t index) const noexcept {
        return index + clockOffset_.load(std::memory_order_acquire);
    }
    // Clamped to [400, 480] Hz; non-finite ignored.
    void SetTunerReference(double hz);
    void SetTunerActive(bool on);
    // The tuner's worker thread started ahead of SetTunerActive(true), outside the engine lock.
    void StartTunerWorker() { pitchTracker->StartWorker(); }
    void SetTunerCallback(TunerEngine::Callback callback);
    // The page's live-mode switch, kept with the tuner for the page to read back.
    void SetTunerLiveMode(bool on) noexcept { pitchTracker->SetLiveMode(on); }
    bool TunerLiveMode() const noexcept { return pitchTracker->IsLiveMode(); }
    double TunerReference() const noexcept { return pitchTracker->ReferenceHz(); }
    // Set by the gate-learning service while a run listens: the engine stays awake so the
    // gate hears an idle instrument below the silence level.
    std::atomic<bool> gateLearning{false};

    // ---- Input mode -------------------------------------------------------------------
    void SetForceStereoInput(bool on);
    void SetHostChannelCounts(int inputs, int outputs);
    void SetMonoMode(bool on);
    void SetDualMono(bool on);
    void SetInputChannel(int channel);
    void EnsureRightChannelInstances();
    int CountNodesMissingRightChannel() const;
    void ApplyChainScalars(const GlobalSignalChain& chain);
    void RecomputeChannelRouting();

    // ---- Node operations inside one instance ------------------------------------------
    bool SetInstanceNodeEnabled(const std::string& presetId, const std::string& nodeId, bool on);
    bool SetInstanceNodeParameter(const std::string& presetId, const std::string& nodeId, const std::string& key,
                                  double value);
    bool SetInstanceNodeConfig(const std::string& presetId, const std::string& nodeId, const std::string& key,
                               const std::string& value);
    EffectProcessor* StoreInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                             const std::string& key, const std::string& value);
    std::string GetInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                      const std::string& key) const;
    EffectProcessor* FindInstanceNodeProcessor(const std::string& presetId, const std::string& nodeId) const;
    EffectProcessor* FindPreChainNodeProcessor(const std::string& nodeId) const;
    // The node of that id in the pre-chain, else in the post-chain; null when neither has it.
    EffectProcessor* FindGlobalChainNodeProcessor(const std::string& nodeId) const;
    bool LoadInstanceNodeResource(const std::string& presetId, const std::string& nodeId,
                                  const NodeResource& resource);
    std::vector<std::string> GetInstanceNodeTypes(const std::string& presetId) const;

    // The prepare notices of the presets' graphs (SignalGraphExecutor::prepareNotices)
    // gathered since the last call, oldest first; the newest 16 at most. Any thread but
    // the audio thread.
    std::vector<std::string> TakePrepareNotices();

    // ---- Output that is not finite ----------------------------------------------------
    // Each block of the pre-chain's, every preset's and the post-chain's output is
    // checked: one that is not finite (NaN, an infinity) is replaced by silence and that
    // graph is held silent (no longer run) until ServiceNonFiniteHolds resets it; it then
    // fades in. The output stage replaces whatever is still not finite after the gains.
    // Whether a graph is held; any thread.
    bool NonFiniteHoldsPending() const noexcept { return nonFiniteWork_.load(std::memory_order_acquire); }
    // Resets the held graphs and clears their hold: at once a graph's first trip, one
    // after a second of finite output and a preset edited since (SetInstanceNode...,
    // LoadInstanceNodeResource); one that failed again sooner (a stored gain that makes
    // infinite samples fails at once) after a second of held audio, so it costs a reset
    // a second. Returns one notice per trip the page should hear of: a graph's
    // first, and any after it had played finite output for a second. Message thread,
    // under the controller's mutex (the audio thread kept out); allocates.
    std::vector<NonFiniteNotice> ServiceNonFiniteHolds();

    // ---- Operations by effect type ----------------------------------------------------
    // Returns why the first node that refused the option did, else empty.
    std::string SetTypeConfig(const std::string& type, const std::string& key, const std::string& value);
    void ApplyConfigForType(const std::string& type, const std::string& key, const std::string& value);
    std::optional<NodeLocation> FindFirstNodeOfType(const std::string& type) const;
    NodeRef FindNodeOfType(const std::string& type);
    bool SetParameterForType(const std::string& type, const std::string& key, double value);
    bool SetEnabledForType(const std::string& type, bool on);
    // With resolveAliases set, the type is first resolved through the effect registry's
    // aliases (a snake_case id or another name reaches the nodes stored under the key).
    bool SetEnabledForType(const std::string& type, bool on, bool resolveAliases);

    // ---- Global chain -----------------------------------------------------------------
    void SetGlobalChain(GlobalSignalChain chain);
    bool StageGlobalChain(GlobalSignalChain chain);
    void CommitGlobalChain();
    void ApplyGlobalChain();
    GlobalChainBuildContext MakeBuildContext() const;
    void SetGlobalPickupEnabled(bool on);
    bool SetGlobalPickupParameter(const std::string& id, double value);
    void SetGlobalGateEnabled(bool on);
    void SetGlobalGateThreshold(double value);
    void SetGlobalGateAttack(double value);
    void SetGlobalGateHold(double value);
    void SetGlobalGateRelease(double value);
    void SetGlobalGateHysteresis(double value);
    void SetGlobalGateRange(double value);
    void SetGlobalGateStereoLink(bool on);
    void SetGlobalTransposeEnabled(bool on);
    void SetGlobalTransposeSemitones(int semitones);
    void SetGlobalEqEnabled(bool on);
    void SetGlobalEqBandGain(int band, double value);
    void SetGlobalEqBandFrequency(int band, double value);
    void SetGlobalEqBandQ(int band, double value);
    void SetGlobalEqShelfShape(int band, double value);
    void SetGlobalDoublerEnabled(bool on);
    void SetGlobalDoublerTime(double ms);
    void SetGlobalDoublerMix(double mix);
    void SetGlobalDoublerDetune(double detune);
    void SetGlobalInputGain(double db);
    void SetGlobalOutputGain(double db);

    // ---- Deferred rebuilds (controller's mutex) ---------------------------------------
    void CollectGraphRebuilds(RebuildBatch& batch);
    void CommitGraphRebuilds(RebuildBatch& batch);

    // ---- Diagnostics and analysis (reader guard; message or service thread) ----------
    int GetLatencySamples() const;
    PerformanceStats CollectPerformanceStats() const;
    void SetDiagnosticsEnabled(bool on);
    // Stage levels of the last block, then the node records of the pre-chain ("pre"),
    // every live instance ("preset", its id) and the post-chain ("post"). Call it with
    // the audio thread kept out (the controller's mutex); takes the reader guard. Allocates.
    DiagnosticsSnapshot CollectSignalDiagnostics() const;
    SignalGraphExecutor* FindScopedExecutor(const std::string& scope, const std::string& presetId) const;
    bool ReadNodeTap(const std::string& scope, const std::string& presetId, const std::string& nodeId,
                     std::array<float, SpectrumTap::kBandCount>& bands);
    bool ReadNodeTap(const std::string& scope, const std::string& presetId, const std::string& nodeId,
                     LoudnessReading& reading);
    void ClearSpectrumNodeTaps();
    void ClearLoudnessNodeTaps();
    bool ReadOutputAnalyzer(LoudnessReading& reading);
    void StopOutputAnalyzer();
    std::vector<NodeParameterSnapshot> CollectNodeParameterSnapshots(const std::string& type,
                                                                     const std::vector<std::string>& keys) const;
    // What each running node of `type` that makes MIDI holds after its last block: the
    // sounding note (-1 for none), its velocity, the channel index and the last pitch bend, in
    // that order, scoped as CollectNodeParameterSnapshots. Message thread; read without a
    // lock, as the parameters are, so a block ending meanwhile can leave one figure stale.
    std::vector<NodeParameterSnapshot> CollectNodeMidiReadbacks(const std::string& type) const;

    // ---- Audio thread -----------------------------------------------------------------
    // Renders one block; nothing when output is absent or sampleCount <= 0. Blocks
    // longer than maxBlockSize are split. Never allocates, locks or waits. Starts
    // midiOutput afresh.
    void Process(const ChannelPair* input, const OutputChannelPair* output, int sampleCount) noexcept;
    void RenderBlock(const ChannelPair* input, const OutputChannelPair& output, int sampleCount,
                     float foldGain) noexcept;

private:
    // Makes a switch; drop tells how instances dropped at once leave. Audio thread (with
    // FallSilent, readers kept out) or message thread under the engine lock.
    void ApplySwitch(PresetSwitch& change, PresetInstanceList::Drop drop) noexcept;
    void ReplaceAllTimed(std::vector<std::unique_ptr<PresetInstance>>& incoming, PresetInstanceList::Drop drop,
                         float crossing = PresetInstance::kNoShape);
    // Audio thread, start of a block: makes a handed-over switch unless a guarded reader
    // is inside the list (then at the next block).
    void TakePendingSwitch() noexcept;
    std::atomic<PresetSwitch*> pendingSwitch_{nullptr};
    std::atomic<std::int64_t> lastBlockNanos_{0};
    std::atomic<int> lastBlockSize_{0};
    std::atomic<std::thread::id> audioThread_{};
    static_assert(std::atomic<std::thread::id>::is_always_lock_free, "the audio thread notes itself lock-free");

    // The overlap of a switch is held to the line between the two sides' levels: a gain
    // on the mix, from the fade-in's first sample to its last, so that two driven presets
    // at nearly full level together do not bump, and two that cancel in part do not dip.
    // Audio thread only (ApplySwitch sets the ratio where the switch is made).
    struct OverlapLevel {
        float ratio = -1.0f;  // outgoing level over incoming level as the switch was made; < 0: none
        // Smoothed mean products of the three parts of the mix (0 steady, 1 outgoing as
        // if not faded, 2 incoming as if faded in): 00, 11, 22, 01, 02, 12.
        std::array<float, 6> power{};
        float gain = 1.0f;
        bool primed = false;
        bool mayRaise = true;  // false: the gain only keeps the overlap from adding up
        bool fromFades = false; // the target follows from the warm run's levels and the fades
        // The gain's target is continuous through the switch (its bounds open and close
        // with the fades) and the gain follows it by at most overlapSlew_ a sample, so the
        // overlap gain makes no step of its own.
    };
    OverlapLevel overlap_;
    float overlapSmoothing_ = 0.1f;   // per chunk
    float levelSmoothing_ = 0.02f;    // per block sample, for PresetInstance::outputLevel
    float overlapSlew_ = 0.0002f;     // per sample: the most the overlap gain moves, either way
    // The mix of a switch's block in its three parts (see OverlapLevel), left and right.
    std::array<std::vector<float>, 6> overlapParts_;
    bool newSideActive_ = false;
    PresetInstance* incomingNow_ = nullptr;
    PresetInstance* outgoingNow_ = nullptr;
    // The held outgoing side's tail against the new sound: where it would lift the mix over
    // the louder preset's peak, or cancel the new preset's note, only the tail is ducked (the
    // new preset plays as it would alone), and it comes back as the clash passes.
    struct TailGuard {
        float gain = 1.0f;        // on the outgoing side's share of the mix
        float wholeGain = 1.0f;   // on the whole mix, where the new side alone is over
        // Per channel: the mix's peak before the switch (the outgoing preset's), and the new
        // side's since the switch, as if alone.
        std::array<float, 2> ceiling{};
        std::array<float, 2> newPeak{};
        // Smoothed, per sample: the new side alone and as heard, the tail, their product.
        float alonePower = 0.0f;
        float newPower = 0.0f;
        float tailPower = 0.0f;
        float product = 0.0f;
    };
    TailGuard tailGuard_;
    // The clock is the input history's count plus this; while the host rolls, its
    // position. Written by the audio thread.
    std::atomic<std::int64_t> clockOffset_{0};
    HostTransport clockedTransport_; // this block's, with the clock
    std::array<float, 2> recentPeak_{}; // the mix's peak per channel, decaying over tailPeakSeconds_
    float tailPeakSeconds_ = 0.2f;
    float tailPowerSmoothing_ = 0.1f; // per chunk
    float tailRelease_ = 0.0005f;     // per sample: how fast a ducked tail comes back
    std::vector<float> overlapGainTrace_; // the overlap gain at each sample of the block
    // After the overlap gain: the tail ducked in the block's mix. Audio thread.
    void GuardHeldTail(const OutputChannelPair& output, int n) noexcept;
    // Both histories: n samples of silence. Audio thread.
    void WriteHistorySilence(int n) noexcept;
    // After mixing: the overlap gain over the block's mix. Audio thread.
    void HoldOverlapLevel(const OutputChannelPair& output, int n) noexcept;
    // After mixing, before the overlap gain: an open crossing settled at the first sample
    // where the two sides' waveforms meet (their difference crosses zero, or will within
    // the crossing's half-width), and the block's mix from there made again from its
    // parts. Audio thread.
    void SettleOpenCrossing(const OutputChannelPair& output, int n) noexcept;
    float crossingDifference_ = 0.0f; // the two sides' difference at the last sample looked at
    bool crossingLooked_ = false;
    float crossingScale_ = 0.0f;           // the two sides' summed size, over about 5 ms
    float crossingScaleSmoothing_ = 0.004f; // per sample

    // Audio thread: the graph's output block checked (see NonFiniteHoldsPending). False
    // when the block is silence instead: the graph is held or has just tripped.
    bool GuardGraphOutput(SignalGraphExecutor& executor, float* left, float* right, int n) noexcept;
    // A held preset the page or the host has just edited is reset at the next service
    // rather than after its second of held audio. Returns changed.
    static bool RetryAfterEdit(PresetInstance& instance, bool changed) noexcept;
    // Clears every graph's hold without telling anyone: the graphs were just reset or
    // prepared. Message thread, the audio thread kept out.
    void ClearNonFiniteHolds() noexcept;
    // Audio thread: the master gain's ramp over the output block, times the mute fade.
    void ApplyMasterGain(const OutputChannelPair& output, int n, float target, bool muted) noexcept;

    std::atomic<bool> nonFiniteWork_{false};
    int resumeFadeSamples_ = 480;
    // Master gain ramp; audio thread (Prepare and Reset unseed it).
    bool masterGainSeeded_ = false;
    double masterGainCurrent_ = 1.0;
    float masterGainTarget_ = 1.0f;
    double masterGainStep_ = 0.0;
    int masterGainRampLeft_ = 0;
    int masterGainRampSamples_ = 960;
    // Mute fade: the gain is muteFadePos_ / muteFadeSamples_, the position moving one a
    // sample toward 0 (muted) or muteFadeSamples_ (playing); whole steps end exactly.
    int muteFadePos_ = 240;
    int muteFadeSamples_ = 240;

    // Audio thread: one block's peak into the held peak.
    void HoldInputPeak(float peak) noexcept;
    // Moves the executor's prepare notices to the ones TakePrepareNotices gives.
    void KeepPrepareNotices(SignalGraphExecutor& executor);

    std::mutex prepareNoticesMutex_;
    std::vector<std::string> prepareNotices_;

    std::atomic<bool> inputPeakHoldOn_{false};
    std::atomic<float> heldInputPeak_{0.0f};
    static_assert(std::atomic<float>::is_always_lock_free, "the audio thread publishes the held peak lock-free");

    struct BlockContext {
        double* blockTime = nullptr;
        const bool* anySolo = nullptr;
        const int* sampleCount = nullptr;
        const OutputChannelPair* output = nullptr;
    };

    void ProcessPiece(const ChannelPair* input, const OutputChannelPair* output, int sampleCount) noexcept;
    void MixInstance(const BlockContext& context, PresetInstance& instance) noexcept;
    // Where the piece being rendered starts in the block Process was given.
    int midiOffset_ = 0;
    static void RunInstanceJob(void* context, int index) noexcept;
    // Mixes a finished job's preset while later jobs still run (in job order).
    static void JoinInstanceJob(void* context, int index) noexcept;
    // The block being split, for JoinInstanceJob; set only while the split runs.
    const BlockContext* splitContext_ = nullptr;
    PresetInstance* FindLive(const std::string& presetId) const { return instanceList.FindLive(presetId); }
    GlobalChainView ChainView();
    void ResetDetection() noexcept;
    template <typename Fn>
    void ForEachExecutor(Fn&& fn);
};

} // namespace tonewell
