#pragma once

// Runs one signal graph: one effect processor per node, a topological order cut into
// levels of independent nodes, a schedule of run records and per-node buffers.
//
// Threads: BuildFromGraph, Prepare, SetNodeEnabled, CompleteHandOvers and the queries
// run on the owner's (message) thread while the audio thread does not run this
// executor; they allocate. Process and Reset run on the audio thread and never allocate,
// lock, wait or free.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "controller/graph/SignalGraph.h"
#include "engine/EffectProcessor.h"
#include "engine/GraphNodeRecords.h"
#include "engine/LevelJobRunner.h"
#include "engine/NodeResourceResolver.h"

namespace tonewell {

class SignalGraphExecutor {
public:
    // Level work below this (weight x samples per block) stays on the calling thread.
    static constexpr int kParallelWorkThreshold = 1800;
    static constexpr int kMaxWorkers = 7;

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
    std::vector<std::string> order;
    std::vector<std::vector<std::string>> levels;
    std::vector<NodeRun> schedule;
    std::vector<std::vector<std::size_t>> scheduleLevels;
    NodeRun* inputRun = nullptr;
    std::vector<NodeRun*> outputRuns;
    std::vector<std::pair<NodeState*, const GraphNode*>> orderedNodes;
    std::vector<NodeState*> tempoNodes;
    double tempo = 0.0;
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
    double lastProcessUs = 0.0;
    double blockDurationUs = 0.0;
    double loadPercent = 0.0;
    bool diagnosticsEnabled = true;
    bool parallelLevelsAllowed = true;
    bool longTail = false;
    bool keepsRunning = false;
    LevelJobRunner pool;
    bool multiCore = false;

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

    // Clears the signal state of every processor and right-channel instance in use.
    // Audio thread allowed; no allocation.
    void Reset();

    // Processes min(numSamples, blockSize) samples; the rest of a longer block is
    // written as zeros. inputs/outputs point to two channel pointers; a null right
    // channel is allowed. Silence when not built/prepared or no output node ran.
    // Audio thread; never allocates.
    void Process(const float* const* inputs, float* const* outputs, int numSamples);

    // Multi-core rule: workers = min(hardware - 1, widest - 1, 7) (each at least 0);
    // multi-core when widest >= 2, workers >= 1 and blockSize * heaviest >= 1800.
    static MultiCoreDecision DecideMultiCore(int widest, int heaviest, int blockSize, unsigned hardwareThreads);

    // Work weight of a node type string as stored (no alias resolution).
    static int NodeWorkWeight(const std::string& type);

    // Stores 1 (two different channels) or 0 (mono); recomputes channel modes on change.
    void SetStereoInput(int stereo);
    // Recomputes mono/stereo decisions; with notifyAll every processor is told its
    // stereo input again. Audio thread allowed (no allocation).
    void UpdateChannelModes(bool notifyAll);
    // Enables or bypasses a node; a widening node keeps counting as stereo for 0.25 s
    // after being bypassed. False for an unknown node. Message thread.
    bool SetNodeEnabled(const std::string& nodeId, bool enabled);
    // Stores the value in the description (added when missing) and passes it to the
    // node's processor and right-channel instances. A non-finite value is logged and
    // changes nothing; false then, and for an unknown node. Message thread.
    bool SetNodeParameter(const std::string& nodeId, const std::string& parameterId, double value);

    bool CanWidenToStereo() const;
    bool HasSerialPrepareNode() const;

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
    void ComputeLevels();
    void DropDanglingEdges();
    void BuildProcessors();
    void BuildSchedule();
    void LoadPendingResources();
    void EvaluateGraphFlags();
    void RunNode(NodeRun& run, int n, bool timing, bool readouts);
    void RunLevel(const std::vector<std::size_t>& level, int weight, int n, bool timing, bool readouts);
    static void RunNodeJob(void* context, int index);
    void WriteSilence(float* const* outputs, int from, int to);

    // Context of one parallel level batch; lives in the executor so the audio thread
    // does not allocate it.
    struct LevelBatch {
        SignalGraphExecutor* self = nullptr;
        const std::vector<std::size_t>* level = nullptr;
        int n = 0;
        bool timing = false;
        bool readouts = false;
    } batch_;
};

} // namespace tonewell
