#pragma once

// Runs one signal graph: one effect processor per node, a topological order cut into
// levels of independent nodes, a schedule of run records and per-node buffers.
//
// Threads: BuildFromGraph, Prepare, the node and type edits, CompleteHandOvers, the
// rebuild jobs and the queries run on the owner's (message) thread while the audio
// thread does not run this executor; they allocate. The tap operations, diagnostics
// and performance figures may run on the message or a service thread while the audio
// thread processes. Process, Reset and SetTempo run on the audio thread and never
// allocate, lock, wait or free; wide levels go to the executor's own worker pool.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/EffectProcessor.h"
#include "engine/GraphNodeRecords.h"
#include "engine/GraphQueryRecords.h"
#include "engine/GraphRebuild.h"
#include "engine/HostTransport.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/NodeResourceResolver.h"
#include "engine/NonFiniteGuard.h"
#include "engine/PerformanceStats.h"
#include "engine/loudness/LoudnessTap.h"
#include "engine/loudness/SpectrumTap.h"
#include "engine/workers/RealtimeWorkerPool.h"
#include "engine/workers/SplitBackoff.h"

namespace tonewell {

class SignalGraphExecutor {
public:
    // Level work below this (weight x samples per block) stays on the calling thread.
    static constexpr int kParallelWorkThreshold = 1800;
    // Weight x samples from which a wide graph gets its own workers at preparation; whether
    // a level is split is then decided per block from the nodes' measured costs.
    static constexpr int kPoolWorkThreshold = 1024;
    // What handing a level to the workers and joining them costs, in microseconds; a split
    // must save more than this.
    static constexpr double kForkJoinUs = 5.0;
    // Node costs are measured on one block in this many (and on every block until each
    // node has a figure), so the clock stays off most blocks.
    static constexpr int kCostSamplePeriod = 8;
    static constexpr int kMaxWorkers = 7;
    // Length of the bypass and un-bypass crossfade of every node.
    static constexpr double kBypassFadeSeconds = 0.01;

    struct PendingLoad {
        EffectProcessor* processor = nullptr;
        std::vector<NodeResource> resources;
        std::vector<std::filesystem::path> files;
    };

    struct MultiCoreDecision {
        bool multiCore = false;
        int workers = 0; // workers the pool gets (0 when not multi-core)
    };

    SignalGraph graph;
    const NodeResourceResolver* context = nullptr;
    std::map<std::string, NodeState> nodeStates;
    std::vector<PendingLoad> pendingLoads;
    SignalGraphExecutor* predecessor = nullptr;
    std::vector<std::pair<std::string, EffectProcessor*>> handOvers;
    std::map<std::string, std::map<std::string, std::string>> typeConfig;
    // The processors' PrepareNotice texts from the last Prepare, in node order.
    std::vector<std::string> prepareNotices;
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> levels;
    std::vector<NodeRun> schedule;
    std::vector<std::vector<std::size_t>> scheduleLevels;
    NodeRun* inputRun = nullptr;
    std::vector<NodeRun*> outputRuns;
    std::vector<std::pair<NodeState*, const GraphNode*>> orderedNodes;
    std::vector<NodeState*> tempoNodes;
    double tempo = 0.0;
    // The host's transport at the next block's first sample; each Process moves it on.
    HostTransport transport;
    double* inputGainDb = nullptr;
    double* outputGainDb = nullptr;
    std::pair<double, float> inputGainCache{0.0, 1.0f};
    std::pair<double, float> outputGainCache{0.0, 1.0f};
    int readoutCountdown = 0;
    std::vector<int> levelWeights;
    std::map<std::string, std::vector<std::size_t>> incomingEdges;
    double sampleRate = 44100.0;
    int blockSize = 512;
    double inputOffsetDb = 0.0;
    double outputOffsetDb = 0.0;
    bool built = false;
    bool prepared = false;
    int stereoInput = 1;
    bool producesStereo = false;
    bool dualMono = false;
    // Written by the thread running Process, read by diagnostics on other threads and by
    // the mixer after a split. A line of their own: when a worker runs this graph, its
    // per-block writes would otherwise take the owner's flags below away from both.
    alignas(64) std::atomic<double> lastProcessUs{0.0};
    std::atomic<double> blockDurationUs{0.0};
    std::atomic<double> loadPercent{0.0};
    // Smoothed measured time of one whole block in microseconds (-1 before the first
    // measurement); written by the thread running Process, read by the mixer's split.
    float measuredCostUs = -1.0f;
    // Set by the owner on any thread; read once per block.
    alignas(64) std::atomic<bool> diagnosticsEnabled{true};
    bool parallelLevelsAllowed = true;
    bool longTail = false;
    bool keepsRunning = false;
    alignas(64) RealtimeWorkerPool pool;
    bool multiCore = false;
    // Process-wide unique number of the current build; rebuild jobs remember it.
    std::uint64_t buildNumber = 0;
    // Off: no costs are measured and those set stay as they are (tests set them by hand).
    bool measureNodeCosts = true;
    // Whether `count` jobs whose measured costs sum to sumUs, the largest maxUs, are worth
    // handing to `workers` workers plus the calling thread: the split must finish sooner
    // than the jobs run one after another, fork and join included.
    static bool SplitPays(double sumUs, double maxUs, int count, int workers);
    // Folds one measurement into a smoothed cost (-1: none yet).
    static void UpdateCost(float& cost, double us);
    // Levels handed to the pool since construction (diagnostics and tests).
    std::atomic<std::uint64_t> parallelBatches{0};
    // Kept by the owner that runs this graph and checks its output (the mixer); the
    // executor itself never reads it.
    NonFiniteGuard nonFiniteGuard;

    // Node watches: created on first use, never destroyed while the executor lives.
    std::unique_ptr<SpectrumTap> inputTap;
    std::string inputTapNodeId;
    std::unique_ptr<LoudnessTap> outputTap;
    std::string outputTapNodeId;
    // The watched nodes as the audio thread sees them; loaded once per block.
    std::atomic<NodeState*> spectrumWatchNode{nullptr};
    std::atomic<NodeState*> loudnessWatchNode{nullptr};

    SignalGraphExecutor() = default;
    ~SignalGraphExecutor();
    SignalGraphExecutor(const SignalGraphExecutor&) = delete;
    SignalGraphExecutor& operator=(const SignalGraphExecutor&) = delete;

    // Builds processors, levels and schedule from the description (copied in). Returns
    // keepsRunning. Dangling edges are dropped and logged; a cycle leaves the graph
    // unbuilt (it then outputs silence). Exceptions of processor configuration or
    // resource loading propagate. Message thread; allocates.
    bool BuildFromGraph(const SignalGraph& description);

    // Sizes every node buffer to blockSize samples, prepares every processor (in
    // parallel where allowed) and decides on multi-core work. A processor whose Prepare
    // throws is not run (its input passes through); the first such error is rethrown
    // as std::runtime_error naming the node, after everything else is prepared.
    // blockSize below 1 or a non-positive rate: logged, nothing changes.
    // Message thread; allocates.
    void Prepare(double sampleRate, int blockSize);

    // Clears the signal state of every processor and right-channel instance in use, and
    // ends the graph's own fades (bypass crossfades and holds, stereo widening), so the
    // next block plays as the first one after Prepare. Audio thread allowed; no allocation.
    void Reset();

    // Processes min(numSamples, blockSize) samples; the rest of a longer block is
    // written as zeros. inputs/outputs point to two channel pointers; a null right
    // channel is allowed. Silence when not built/prepared or no output node ran.
    // Audio thread; never allocates.
    void Process(const float* const* inputs, float* const* outputs, int numSamples);

    // Appends the MIDI that the producing nodes wrote in the last Process, in schedule
    // order, each offset moved by offsetBase; nothing when that Process ran no nodes.
    // Call after Process has returned and before the next one: on the thread that ran it,
    // or on the one that waited for the worker that ran it. No allocation.
    void AppendMidiOutput(EngineMidiOutput& out, int offsetBase) const noexcept;

    // Multi-core rule: workers = min(hardware - 1, widest - 1, 7) (each at least 0);
    // multi-core when widest >= 2, workers >= 1 and blockSize * heaviest >= 1800.
    static MultiCoreDecision DecideMultiCore(int widest, int heaviest, int blockSize, unsigned hardwareThreads);

    // Stores 1 (two different channels) or 0 (mono); recomputes channel modes on change.
    void SetStereoInput(int stereo);
    // Recomputes mono/stereo decisions; with notifyAll every processor is told its
    // stereo input again. Audio thread allowed (no allocation).
    void UpdateChannelModes(bool notifyAll);
    // Enables or bypasses a node; a widening node keeps counting as stereo for 0.25 s
    // after being bypassed. The switch and what the node reports (latency, queries) change
    // at once; the sound follows over a kBypassFadeSeconds crossfade. False for an unknown
    // node. Message thread.
    bool SetNodeEnabled(const std::string& nodeId, bool enabled);
    // Stores the value in the description (added when missing) and passes it to the
    // node's processor and right-channel instances. A non-finite value is logged and
    // changes nothing; false then, and for an unknown node. Message thread.
    bool SetNodeParameter(const std::string& nodeId, const std::string& parameterId, double value);

    bool CanWidenToStereo() const;
    bool HasSerialPrepareNode() const;

    // Composite effects run a graph of their own; their library installs this lookup so
    // type edits and right-channel preparation reach inner graphs. Any thread.
    using InnerExecutorFinder = SignalGraphExecutor* (*)(EffectProcessor* processor);
    static void SetInnerExecutorFinder(InnerExecutorFinder finder);
    // The inner executor of a composite processor, else null.
    static SignalGraphExecutor* InnerExecutorOf(EffectProcessor* processor);

    // ---- Dual mono (two independent channels) ----------------------------------------
    // Switches dual mono; moves spare right-channel instances into use. Before the first
    // Prepare it creates missing instances directly; once prepared it only moves
    // pointers (no allocation). Message thread, audio thread kept out.
    void SetDualMono(bool on);
    // Makes a prepared spare right-channel instance for every node that needs one and has
    // none (composites recurse into their inner graph). Message thread; allocates.
    void EnsureRightChannelInstances();
    // Ids (ascending) of nodes that should, but cannot yet, run a right-channel instance;
    // empty when dual mono is off. Nodes that never get one (serial-prepare types such
    // as hosted plug-ins) are not listed, so the count can reach 0.
    std::vector<std::string> ListMissingRightChannelInstances() const;
    // A configured right-channel instance for the node (resources loaded at once), or
    // null when its type cannot be created. Message thread; allocates.
    std::unique_ptr<EffectProcessor> CreateRightChannelInstance(const GraphNode& node);
    // True when the node's processor needs a second instance for dual mono.
    static bool NeedsRightChannelInstance(const NodeState& state);

    // ---- Node and type edits (message thread, under the controller's mutex) -----------
    // Stores the option (editor commands are never stored) and passes it to the node's
    // processor and both right-channel instances. False for an unknown node.
    bool SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value);
    // Stores the option as SetNodeConfig does without telling any processor; returns the
    // node's processor (or null) for the caller to apply it.
    EffectProcessor* StoreNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value);
    // The processor's answer, else the stored description value, else "".
    std::string GetNodeConfig(const std::string& nodeId, const std::string& key) const;
    EffectProcessor* GetNodeProcessor(const std::string& nodeId) const;
    // Passes an option to every node of exactly this type (composites recurse). Returns why
    // the first node that refused it did (it keeps what it had), else empty.
    std::string SetConfigForType(const std::string& type, const std::string& key, const std::string& value);
    // Remembers the option for nodes of the type built later, then SetConfigForType.
    void SetTypeConfig(const std::string& type, const std::string& key, const std::string& value);
    void ImportTypeConfig(const std::map<std::string, std::map<std::string, std::string>>& options);
    // Enables or bypasses every node of exactly this type; true when one matched.
    bool SetEnabledForType(const std::string& type, bool on);

    // Sends "bpm" to the processors (and right-channel instances, spare ones included)
    // of the nodes whose type takes the tempo; nothing when unchanged or not a number.
    // Audio thread between blocks; no allocation.
    void SetTempo(double bpm);
    // The host's transport at the next block's first sample, handed to every node before
    // it processes (EffectProcessor::SetTransport); each Process moves the position on by
    // its length. Audio thread between blocks; no allocation.
    void SetTransport(const HostTransport& t) noexcept { transport = t; }

    // ---- Queries (message thread) ---------------------------------------------------
    // First node of exactly this type in topological order that is not bypassed.
    NodeRef FindNodeOfType(const std::string& type);
    // Stores the value when the description already has the parameter, and passes it to
    // the reference's processor and right-channel instances. Non-finite values ignored.
    void SetNodeRefParameter(const NodeRef& ref, const std::string& parameterId, double value);
    // Ids of nodes of the type (aliases resolved) in topological order.
    std::vector<std::string> NodeIdsOfType(const std::string& type, bool includeBypassed) const;
    std::string FirstNodeIdOfType(const std::string& type) const;
    std::vector<std::string> ListNodeTypes() const;
    // Samples of latency from the input to "__output__" (or the largest node latency).
    int GetLatencySamples() const;
    // Samples of input a freshly built graph needs before it plays as it settles: along the
    // path to "__output__" with the most, each enabled node's GetWarmUpSamples added up (a
    // model after another hears settled input only once the first has warmed up).
    int GetWarmUpSamples() const;

    // ---- Deferred rebuilds ------------------------------------------------------------
    // Collects the processors' pending rebuild jobs; null when there is none. Message
    // thread under the controller's mutex; run the job off it, then commit under it.
    std::unique_ptr<GraphRebuild> CreateGraphRebuild();
    // Commits each entry whose target is still the node's processor or right-channel
    // instance in use; others are skipped. Any job that is not a GraphRebuild is ignored.
    void CommitGraphRebuild(DeferredRebuild* job);

    // ---- Taps, diagnostics and performance figures ------------------------------------
    // Watch one node's summed input with the spectrum tap / output with the loudness tap.
    // False (and the watch switched off) for an unknown node. Pointing again at the
    // watched node keeps the measurement. Message or service thread; allocates the tap
    // on first use.
    bool PointSpectrumTapAt(const std::string& nodeId);
    bool PointLoudnessTapAt(const std::string& nodeId);
    void ClearSpectrumTap();
    void ClearLoudnessTap();
    // Reads the watch (128 dB values / a loudness reading) with nowNs a steady-clock time
    // in ns. False when the tap does not exist or watches nothing. Reading thread.
    bool ReadTap(std::array<float, SpectrumTap::kBandCount>& bands, std::int64_t nowNs);
    bool ReadTap(LoudnessReading& reading, std::int64_t nowNs);
    // One record per node, ascending id; values may mix two blocks. Message or service
    // thread; the analyzer figures are copied from the effect, so call it with the
    // audio thread kept out of this executor (the controller's mutex). Allocates.
    std::vector<NodeDiagnosticsRecord> CollectNodeDiagnostics() const;
    // Block and per-node processing times (only while diagnostics are on) and per-node
    // latencies (samples). Any thread; allocates.
    PerformanceStats GetPerformanceStats() const;

    // After a Process whose output was not finite: the id of the first node, in schedule
    // order, whose output holds a sample that is not finite among the first numSamples;
    // else the output node's (its trim made it); else null. On the thread that ran that
    // Process (or one that waited for it), before the next one. No allocation.
    const std::string* FindNonFiniteSource(int numSamples) const noexcept;

    const GraphNode* FindNodeDefinition(const std::string& nodeId) const;
    NodeState* FindNodeState(const std::string& nodeId);
    const NodeState* FindNodeState(const std::string& nodeId) const;
    std::vector<std::string> CollectNodeTypes() const;

    // Configures one processor from one graph node; with a pending list, resource loads
    // are queued there, otherwise they run at once. Non-finite parameter values are
    // skipped and logged. Message thread.
    void ApplyNodeSettings(EffectProcessor& processor, const GraphNode& node, std::vector<PendingLoad>* pending);

    // Hands predecessor state to the new processors; predecessor pointers for which
    // stillAlive answers false are replaced by null. Message thread.
    void CompleteHandOvers(const std::function<bool(EffectProcessor*)>& stillAlive);
    bool ContainsProcessor(const EffectProcessor* processor) const;

    // Reloads one resource of a built node at once. Message thread.
    bool ReloadNodeResource(const std::string& nodeId, const NodeResource& resource);

    // Resource reference helpers (exposed for the owner and for tests).
    static NodeResource EnrichResourceRef(const NodeResource& resource, const NodeResourceResolver* context);
    static std::optional<std::filesystem::path> ResolveResourcePath(const NodeResource& resource,
                                                                    const NodeResourceResolver* context);
    // The usable resources of a node with their files, as LoadResources receives them.
    void CollectNodeResources(const GraphNode& node, std::vector<NodeResource>& resources,
                              std::vector<std::filesystem::path>& files) const;

private:
    // Each enabled node's figure added up along the path to "__output__" with the largest
    // sum (without an output node, the largest sum at any node). Message thread.
    int SumAlongLongestPath(int (*own)(const EffectProcessor&)) const;
    void ComputeLevels();
    void DropDanglingEdges();
    void BuildProcessors();
    void BuildSchedule();
    void LoadPendingResources();
    void EvaluateGraphFlags();
    void RunNode(NodeRun& run, int n, bool timing, bool readouts);
    // The effect step of an enabled (or fading) node: dual mono, mono path or the stereo
    // step with its widening, MIDI and timing; the output lands in the node's buffers.
    void RunProcessor(NodeRun& run, NodeState& state, EffectProcessor& processor, int n, bool timing);

    // Bypass and un-bypass crossfade over kBypassFadeSeconds. What a block of a node does:
    // Bypassed passes the input (input and output nodes: silence); Steady runs the
    // processor; Fading runs it and blends with the bypassed signal.
    enum class BypassBlock { Bypassed, Steady, Fading };
    // Follows the switch `on`: a node coming back from full bypass is reset (its
    // right-channel instance too) and, when it has latency, stays dry for that long so its
    // own start is not heard. Audio thread; no allocation.
    BypassBlock BeginBypassBlock(NodeState& state, bool on, EffectProcessor* processor, EffectProcessor* right);
    // Advances the fade over n samples and blends the node's buffers with the bypassed
    // signal (null channels: silence). Audio thread; no allocation.
    void BlendBypassFade(NodeState& state, bool on, const float* bypassedLeft, const float* bypassedRight, int n);
    // Fades the input of a node restarted from reset in over the fade length, in its
    // buffers. Audio thread; no allocation.
    void FadeInRestartedInput(NodeState& state, int n);
    // Caches the processor's latency for the fade-in wait (reading it may allocate, as a
    // composite's does). Message thread.
    static void RefreshNodeLatency(NodeState& state);
    int bypassFadeSamples_ = 480;
    void RunLevel(const std::vector<std::size_t>& level, int weight, int n, bool timing, bool readouts);
    // Whether the level is worth splitting; sets measuredSumUs to the level's measured
    // serial time (-1 when a node has no figure yet).
    // `held`: the level would split but the backoff holds it serial.
    bool LevelPays(const std::vector<std::size_t>& level, int weight, int n, double& measuredSumUs,
                   bool& held) const;
    // Holds levels serial for a while after a split took as long as its nodes' measured
    // times added up (the workers did not get the processor in time).
    SplitBackoff splitBackoff_;
    // A level split in this block or the one before: only then are the workers awake,
    // and only then is a split judged (the first one after serial blocks pays their wake).
    bool splitThisBlock_ = false;
    bool splitLastBlock_ = false;
    int costBlocks_ = 0;
    bool measureCosts_ = false;
    // The last Process walked the schedule, so the producers' flags belong to it.
    bool nodesRanLastProcess_ = false;
    // The transport at this block's first sample, as the nodes are handed it.
    HostTransport blockTransport_;
    static void RunNodeJob(void* context, int index);
    void WriteSilence(float* const* outputs, int from, int to);
    void RebindTaps();
    void ApplyBypassHold(NodeState& state, bool was, bool on);
    void SetConfigOnProcessors(NodeState& state, const std::string& key, const std::string& value);
    static bool IsEditorCommand(const std::string& key);

    // Context of one parallel level batch; lives in the executor so the audio thread
    // does not allocate it.
    struct LevelBatch {
        SignalGraphExecutor* self = nullptr;
        const std::vector<std::size_t>* level = nullptr;
        int n = 0;
        bool timing = false;
        bool readouts = false;
    } batch_;
    // Watched nodes of the running block (audio thread; workers read them in the batch).
    const NodeState* blockSpectrumNode_ = nullptr;
    const NodeState* blockLoudnessNode_ = nullptr;
};

} // namespace tonewell
