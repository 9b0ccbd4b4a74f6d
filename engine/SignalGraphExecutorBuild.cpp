// Building the schedule from a graph: node records, processors and their settings and
// resources, levels, the run order, channel modes, work weights, the multi-core decision
// and the graph's flags.

#include "engine/SignalGraphExecutor.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "engine/EffectTypeRegistry.h"
#include "engine/ExecutorMixerBridge.h"
#include "engine/PassthroughProcessor.h"
#include "engine/SignalGraphExecutorInternal.h"
#include "engine/graph/GraphNormalization.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

using executor_internal::kLogTag;

// Turns a graph description into a plan that can be run level by level. BuildFromGraph takes over
// the description, clears what the last build left, completes the nodes and edges, and then calls
// the steps in a fixed order. ComputeLevels sorts the nodes, BuildProcessors fills nodeStates and
// queues resource loads, BuildSchedule ties run records to those states, LoadPendingResources
// works off the queue and EvaluateGraphFlags reads the finished node types. The steps share graph,
// incomingEdges, nodeStates and schedule and keep pointers and indexes into them, so these
// containers must not be reshaped between steps. UpdateChannelModes also serves live edits, so it
// works from the schedule alone.
constexpr const char* kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
constexpr const char* kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
constexpr const char* kHostedPluginType = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
constexpr const char* kWasmType = "b96693c3-b1f4-44f8-99b4-016620f89d95";
constexpr const char* kGuitarToMidiType = "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33";

// Either the type or the reserved id is enough, so an input node may carry an id of its own.
bool IsInputNode(const std::string& id, const std::string& type) {
    return type == "input" || id == "__input__";
}

bool IsOutputNode(const std::string& id, const std::string& type) {
    return type == "output" || id == "__output__";
}

// Resource parameters are a string map in some record versions and a number map in
// others; numbers take only values that read as finite numbers.
template <typename Map>
bool HasResourceParameter(const Map& map, const std::string& key) {
    return map.find(key) != map.end();
}

// With overwrite false a key already in the map keeps its value, so library metadata only fills
// gaps.
template <typename Map>
void SetResourceParameter(Map& map, const std::string& key, const std::string& value, bool overwrite) {
    if (!overwrite && map.find(key) != map.end()) {
        return;
    }
    using Mapped = typename Map::mapped_type;
    // The choice has to be made at compile time: for a number map the string assignment would not
    // compile, and the branch not taken is never instantiated.
    if constexpr (std::is_same_v<Mapped, std::string>) {
        map[key] = value;
    } else {
        try {
            std::size_t used = 0;
            const double number = std::stod(value, &used);
            // std::stod stops at the first character it cannot use, so "48k" reads 2 of 3
            // characters and is refused. "inf" and "nan" are read in full, which is why the finite
            // check is needed as well.
            if (used == value.size() && std::isfinite(number)) {
                map[key] = static_cast<Mapped>(number);
            }
        } catch (const std::exception&) {
            // Not a number: a number map cannot hold it.
        }
    }
}

} // namespace

// The worker count is the smallest of three limits. With a widest level of 4 and 8 hardware
// threads the limits are 3 and 7, so the result is 3 unless kMaxWorkers is lower. A graph that is
// one long chain has a widest level of 1 and stays on one core whatever its weight.
SignalGraphExecutor::MultiCoreDecision SignalGraphExecutor::DecideMultiCore(int widest, int heaviest, int blockSize,
                                                                            unsigned hardwareThreads) {
    // A thread count of 0, which the standard library reports when it does not know the number, is
    // handled like a single core and gives no workers.
    const int fromHardware = hardwareThreads > 1 ? static_cast<int>(hardwareThreads) - 1 : 0;
    const int fromWidth = widest - 1 > 0 ? widest - 1 : 0;
    const int workers = std::min({fromHardware, fromWidth, kMaxWorkers});
    MultiCoreDecision decision;
    // The cast widens before the multiplication, so a large block times a heavy level cannot
    // overflow int.
    decision.multiCore = widest >= 2 && workers >= 1 &&
                         static_cast<long long>(blockSize) * heaviest >= kPoolWorkThreshold;
    decision.workers = decision.multiCore ? workers : 0;
    return decision;
}

// ---------------------------------------------------------------------------------------
// Build

bool SignalGraphExecutor::BuildFromGraph(const SignalGraph& description) {
    // A caller may pass this executor's own graph to build it again; copying it onto itself is
    // skipped.
    if (&description != &graph) {
        graph = description;
    }
    // The counter is shared by every executor in the process, so no two builds get the same number
    // and a rebuild job cannot match a foreign executor. fetch_add returns the old value, so the
    // first build is number 1. Relaxed order is enough because only uniqueness matters.
    static std::atomic<std::uint64_t> buildCounter{0};
    buildNumber = buildCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    prepared = false;
    multiCore = false;
    // The schedule and the lists below hold pointers to node states, so they are emptied before
    // nodeStates.clear() destroys what they point to.
    schedule.clear();
    scheduleLevels.clear();
    inputRun = nullptr;
    outputRuns.clear();
    orderedNodes.clear();
    tempoNodes.clear();
    // Both gain pointers refer to values inside the nodes of graph, which may just have been
    // replaced. They stay null until BuildSchedule looks them up again.
    inputGainDb = nullptr;
    outputGainDb = nullptr;
    // The watch pointers are set to null before the node states go, so a reader that sees the new
    // value finds no node instead of a destroyed one.
    spectrumWatchNode.store(nullptr, std::memory_order_release);
    loudnessWatchNode.store(nullptr, std::memory_order_release);
    nodeStates.clear();
    handOvers.clear();
    pendingLoads.clear();
    // EvaluateGraphFlags only ever sets longTail and keepsRunning to true, so a value left from
    // the last build would stick without this reset.
    longTail = false;
    keepsRunning = false;
    producesStereo = false;

    // This runs on the executor's own copy, ahead of the gainDb check and of any processor reading
    // the parameters, so the later steps all see the same ids.
    for (GraphNode& node : graph.nodes) {
        CanonicalizeNodeParameterIds(node);
    }

    bool hasInput = false;
    bool hasOutput = false;
    for (const GraphNode& node : graph.nodes) {
        hasInput = hasInput || node.id == "__input__" || node.type == "input";
        hasOutput = hasOutput || node.id == "__output__" || node.type == "output";
    }
    // The end nodes are added only when an edge uses their reserved id; a graph without such edges
    // is left without them.
    bool usesInput = false;
    bool usesOutput = false;
    for (const GraphEdge& edge : graph.edges) {
        usesInput = usesInput || edge.from == "__input__";
        usesOutput = usesOutput || edge.to == "__output__";
    }
    // Without this node DropDanglingEdges would treat the edges from "__input__" as naming an
    // unknown id and remove them, cutting the signal off at its source.
    if (usesInput && !hasInput) {
        GraphNode input;
        input.id = "__input__";
        input.type = "input";
        input.enabled = true;
        // Inserting at the front moves the other nodes in memory. That does no harm here because
        // pointers into graph.nodes are taken later, in BuildSchedule.
        graph.nodes.insert(graph.nodes.begin(), std::move(input));
    }
    if (usesOutput && !hasOutput) {
        GraphNode output;
        output.id = "__output__";
        output.type = "output";
        output.enabled = true;
        graph.nodes.push_back(std::move(output));
    }
    // 0 dB leaves the level unchanged. The entry has to exist because BuildSchedule keeps the
    // address of the stored value, and a missing one would leave that pointer null.
    for (GraphNode& node : graph.nodes) {
        if ((node.type == "input" || node.type == "output") && node.params.find("gainDb") == node.params.end()) {
            node.params["gainDb"] = 0.0;
        }
    }

    // Must come before incomingEdges is filled: that table stores positions in graph.edges, and
    // erasing an edge shifts the ones after it.
    DropDanglingEdges();

    incomingEdges.clear();
    for (const GraphNode& node : graph.nodes) {
        // The bare lookup creates an empty list, so a node without incoming edges has an entry
        // too.
        incomingEdges[node.id];
    }
    // Edges are recorded by position and in the order of the description, so a node's inputs keep
    // that order in the schedule.
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        incomingEdges[graph.edges[i].to].push_back(i);
    }

    // BuildSchedule needs the levels from ComputeLevels and the states from BuildProcessors, so it
    // comes third. When the levels fail because of a cycle, the remaining steps still run:
    // processors exist, but scheduleLevels and orderedNodes stay empty.
    ComputeLevels();
    BuildProcessors();
    BuildSchedule();
    LoadPendingResources();
    EvaluateGraphFlags();
    // The result tells whether the graph has to keep running, not whether the build worked; for
    // that, the member named built is the one to read.
    return keepsRunning;
}

// One edge naming a node that does not exist would leave the whole graph without levels
// and so silent; only that edge is dropped instead.
void SignalGraphExecutor::DropDanglingEdges() {
    std::set<std::string> ids;
    for (const GraphNode& node : graph.nodes) {
        ids.insert(node.id);
    }
    auto dangling = [&](const GraphEdge& edge) {
        const bool fromKnown = ids.count(edge.from) > 0;
        const bool toKnown = ids.count(edge.to) > 0;
        if (fromKnown && toKnown) {
            return false;
        }
        // The log line names the id that is missing. If both ends are unknown it names the source.
        LogLine(std::string(kLogTag) + "dropped edge '" + edge.from + "' -> '" + edge.to +
                "': unknown node id '" + (fromKnown ? edge.to : edge.from) + "'");
        return true;
    };
    // remove_if calls the test once for each edge, so a dropped edge is logged once, and the edges
    // that stay keep their order.
    graph.edges.erase(std::remove_if(graph.edges.begin(), graph.edges.end(), dangling), graph.edges.end());
}

// Sorts the nodes by counting off incoming edges, one level at a time. With edges A to B, A to C,
// B to D, C to D and A to D the levels are {A}, {B, C}, {D}: D starts at 3, falls to 2 after A and
// reaches 0 after B and C. Nodes in one level do not depend on each other.
void SignalGraphExecutor::ComputeLevels() {
    order.clear();
    levels.clear();
    levelWeights.clear();
    built = false;

    std::map<std::string, int> inDegree;
    std::map<std::string, std::vector<std::string>> successors;
    for (const GraphNode& node : graph.nodes) {
        inDegree[node.id] = 0;
        successors[node.id];
    }
    for (const GraphEdge& edge : graph.edges) {
        if (inDegree.count(edge.from) == 0 || inDegree.count(edge.to) == 0) {
            // An edge with an unknown end leaves built false and the lists empty. In
            // BuildFromGraph DropDanglingEdges has already removed such edges.
            return;
        }
        successors[edge.from].push_back(edge.to);
        ++inDegree[edge.to];
    }

    std::vector<std::string> frontier;
    // The map is sorted by id, so the first level comes out in id order and the same graph gives
    // the same run order each time.
    for (const auto& [id, degree] : inDegree) {
        if (degree == 0) {
            frontier.push_back(id);
        }
    }
    std::size_t visited = 0;
    while (!frontier.empty()) {
        // The weight of a level is the sum over its nodes, a measure of how much work lies side by
        // side.
        int weight = 0;
        std::vector<std::string> next;
        for (const std::string& id : frontier) {
            if (const GraphNode* node = FindNodeDefinition(id)) {
                weight += NodeTypeWorkWeight(node->type);
            }
            for (const std::string& successor : successors[id]) {
                // A node moves on when its last incoming edge is counted off. Two edges between
                // the same pair were counted twice above and are taken off twice here, so the
                // figures still meet at 0.
                if (--inDegree[successor] == 0) {
                    next.push_back(successor);
                }
            }
        }
        // order, the weight and the visited count are all taken while frontier still holds the
        // ids; the move two steps below empties it.
        order.insert(order.end(), frontier.begin(), frontier.end());
        levelWeights.push_back(weight);
        visited += frontier.size();
        levels.push_back(std::move(frontier));
        frontier = std::move(next);
    }

    // Nodes on a cycle, or behind one, never reach 0 and are not visited. Duplicate ids share one
    // map entry, so three nodes with two equal ids give 2 visited against 3 listed. An empty graph
    // counts as built.
    built = visited == graph.nodes.size();
    if (!built) {
        order.clear();
        levels.clear();
        levelWeights.clear();
        LogLine(std::string(kLogTag) + "graph not built: it has a cycle or duplicate node ids");
    }
}

void SignalGraphExecutor::BuildProcessors() {
    pendingLoads.clear();
    EffectTypeRegistry& registry = EffectTypes();
    // Composite factories resolve their inner graphs through this executor's library.
    const CreatingResolverScope creatingResolver(context);
    for (const GraphNode& node : graph.nodes) {
        // A repeated id comes back to the same state, whose fields the later node then overwrites.
        NodeState& state = nodeStates[node.id];
        state.id = node.id;
        // Held by shared pointer so that a node reference from FindNodeOfType can carry the id
        // without depending on the life of this state.
        state.idRef = std::make_shared<const std::string>(node.id);
        state.type = node.type;
        state.category = node.category;
        // 0 means no forced mode, and any text other than the three known ones ends there too.
        // UpdateChannelModes treats every value other than 0 as forced.
        state.channelMode = node.channelMode == "mono"        ? 1
                            : node.channelMode == "monoLeft"  ? 2
                            : node.channelMode == "monoRight" ? 3
                                                              : 0;

        std::unique_ptr<EffectProcessor> processor;
        if (node.type == "input" || node.type == "output" || node.type == kSplitterType) {
            processor = std::make_unique<PassthroughProcessor>();
        } else if (node.type == kMixerType) {
            // A mixer type that the registry cannot create still passes sound on through the
            // fallback.
            processor = registry.Create(node.type);
            if (!processor) {
                processor = std::make_unique<PassthroughProcessor>();
            }
        } else {
            // An unknown type gives null here. The state then stays without a processor, so later
            // code has to test the pointer before using it.
            processor = registry.Create(node.type);
        }
        // A duplicate id reuses the state: loads queued for the processors it replaces
        // must go with them, or they would run on freed objects.
        if (state.processor || state.rightProcessor) {
            const EffectProcessor* oldMain = state.processor.get();
            const EffectProcessor* oldRight = state.rightProcessor.get();
            pendingLoads.erase(std::remove_if(pendingLoads.begin(), pendingLoads.end(),
                                              [&](const PendingLoad& load) {
                                                  return load.processor == oldMain || load.processor == oldRight;
                                              }),
                               pendingLoads.end());
            state.rightProcessor.reset();
        }
        state.processor = std::move(processor);
        state.processorPrepared = false;
        if (!state.processor) {
            continue;
        }
        EffectProcessor& created = *state.processor;

        // When this executor replaces another, a node with the same id and type may take over the
        // old processor's instance. Only the pair is noted here; the pointer still belongs to the
        // predecessor, which has to stay alive until the hand-over is done.
        if (predecessor != nullptr) {
            const NodeState* old = predecessor->FindNodeState(node.id);
            if (old != nullptr && old->type == node.type && old->processor &&
                created.CanTakeInstanceFrom(old->processor.get())) {
                handOvers.emplace_back(node.id, old->processor.get());
            }
        }

        ApplyNodeSettings(created, node, &pendingLoads);
        created.SetDualMono(dualMono);

        // The same rule as NeedsRightChannelInstance: a second processor is made only for types
        // that cannot handle two separate channels themselves and need no serial preparation.
        if (dualMono && !created.SupportsDualMono() && !created.RequiresSerialPrepare()) {
            std::unique_ptr<EffectProcessor> right = registry.Create(node.type);
            if (right) {
                // The right instance queues a load of its own. Its address stays good after the
                // move into state below, because moving a unique_ptr does not move the object it
                // owns.
                ApplyNodeSettings(*right, node, &pendingLoads);
                // This instance hears one channel only, so its input is mono whatever the graph
                // carries.
                right->SetStereoInput(false);
            }
            state.rightProcessor = std::move(right);
            state.rightProcessorPrepared = false;
        }
    }
}

// Parameters go in first, then the options for the whole type, then the node's own options. For a
// key present in both option sets the node's value is sent last. With a queue the resource load is
// postponed; without one, as for a right-channel instance made later, it runs before this returns.
void SignalGraphExecutor::ApplyNodeSettings(EffectProcessor& processor, const GraphNode& node,
                                            std::vector<PendingLoad>* pending) {
    // A composite's inner graph runs with this graph's resource context and per-type
    // options (a neural amp inside follows the quality settings like one outside).
    if (SignalGraphExecutor* inner = InnerExecutorOf(&processor)) {
        if (context != nullptr) inner->context = context;
        inner->ImportTypeConfig(typeConfig);
    }
    processor.enabled = node.enabled;
    for (const auto& [id, value] : node.params) {
        // One NaN or infinite value is skipped and logged, and the node's other parameters still
        // apply.
        if (!std::isfinite(value)) {
            LogLine(std::string(kLogTag) + "node '" + node.id + "': parameter '" + id +
                    "' is not a finite number; ignored");
            continue;
        }
        processor.SetParameter(id, value);
    }
    const auto typeOptions = typeConfig.find(node.type);
    if (typeOptions != typeConfig.end()) {
        for (const auto& [key, value] : typeOptions->second) {
            processor.SetConfig(key, value);
        }
    }
    for (const auto& [key, value] : node.config) {
        processor.SetConfig(key, value);
    }

    std::vector<NodeResource> resources;
    std::vector<std::filesystem::path> files;
    CollectNodeResources(node, resources, files);
    // A processor that already reports ready gets the call even with no files. One that is not
    // ready is called only when there is at least one file to load.
    if (!files.empty() || processor.IsReady()) {
        if (pending != nullptr) {
            // The queue holds a plain pointer, so an entry must be removed if its processor is
            // destroyed before LoadPendingResources runs.
            pending->push_back(PendingLoad{&processor, std::move(resources), std::move(files)});
        } else {
            processor.LoadResources(resources, files);
        }
    }
}

// ---------------------------------------------------------------------------------------
// Resources

NodeResource SignalGraphExecutor::EnrichResourceRef(const NodeResource& resource,
                                                    const NodeResourceResolver* context) {
    NodeResource enriched = resource;
    // A library lookup needs both type and id. A record that only has a file path comes back as an
    // unchanged copy.
    if (context == nullptr || resource.resourceType.empty() || resource.resourceId.empty()) {
        return enriched;
    }
    const std::optional<ResourceLookup> record = context->Find(resource.resourceType, resource.resourceId);
    if (!record) {
        return enriched;
    }
    for (const auto& [key, value] : record->metadata) {
        SetResourceParameter(enriched.parameters, key, value, false);
    }
    // A hash given by the node or found in the metadata wins over the record's own.
    if (!record->contentHash.empty() && !HasResourceParameter(enriched.parameters, "resourceHash")) {
        SetResourceParameter(enriched.parameters, "resourceHash", record->contentHash, false);
    }
    return enriched;
}

// The resolver is asked first; the path stored in the resource is used only when there is no
// resolver or it finds nothing.
std::optional<std::filesystem::path> SignalGraphExecutor::ResolveResourcePath(const NodeResource& resource,
                                                                             const NodeResourceResolver* context) {
    if (context != nullptr) {
        if (std::optional<std::filesystem::path> file = context->ResolveFilePath(resource)) {
            return file;
        }
    }
    if (!resource.filePath.empty()) {
        return resource.filePath;
    }
    return std::nullopt;
}

// The two lists run in step: files[k] belongs to resources[k]. A record that resolves to no file
// is left out of both, so the lists may be shorter than node.resources.
void SignalGraphExecutor::CollectNodeResources(const GraphNode& node, std::vector<NodeResource>& resources,
                                               std::vector<std::filesystem::path>& files) const {
    for (std::size_t i = 0; i < node.resources.size(); ++i) {
        const NodeResource& record = node.resources[i];
        const bool usable = (!record.resourceType.empty() && !record.resourceId.empty()) ||
                            !record.filePath.empty() || !record.embeddedId.empty();
        if (!usable) {
            continue;
        }
        NodeResource enriched = EnrichResourceRef(record, context);
        // The index is the position in node.resources, not in the result. If slot 0 resolves to
        // nothing and slot 1 does, the only entry returned carries "1". It overwrites any index
        // stored with the record.
        SetResourceParameter(enriched.parameters, "resourceSlotIndex", std::to_string(i), true);
        if (std::optional<std::filesystem::path> file = ResolveResourcePath(enriched, context)) {
            resources.push_back(std::move(enriched));
            files.push_back(std::move(*file));
        }
    }
}

void SignalGraphExecutor::LoadPendingResources() {
    std::vector<PendingLoad*> serial;
    std::vector<PendingLoad*> parallel;
    for (PendingLoad& load : pendingLoads) {
        (load.processor->RequiresSerialPrepare() ? serial : parallel).push_back(&load);
    }
    std::exception_ptr failure;
    // These loads run one after another on the calling thread and finish before the first parallel
    // task starts.
    for (PendingLoad* load : serial) {
        load->processor->LoadResources(load->resources, load->files);
    }
    // Threads are started only for two or more loads; a single one runs on the calling thread.
    if (parallel.size() >= 2) {
        std::vector<std::future<bool>> tasks;
        tasks.reserve(parallel.size());
        for (PendingLoad* load : parallel) {
            // The task captures a pointer into pendingLoads, so that list must stay untouched
            // until all tasks have been waited for.
            tasks.push_back(std::async(std::launch::async, [load] {
                return load->processor->LoadResources(load->resources, load->files);
            }));
        }
        for (std::future<bool>& task : tasks) {
            try {
                // Each task is waited for even after one has thrown, since the others still use
                // the queue. Only the first exception is kept.
                task.get();
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        }
    } else if (parallel.size() == 1) {
        parallel.front()->processor->LoadResources(parallel.front()->resources, parallel.front()->files);
    }
    // The queue is emptied before the rethrow, so no entry is left behind for a later build.
    pendingLoads.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------------------------------
// Schedule and channel modes

void SignalGraphExecutor::BuildSchedule() {
    schedule.clear();
    scheduleLevels.clear();
    outputRuns.clear();
    tempoNodes.clear();
    inputRun = nullptr;

    inputGainDb = nullptr;
    outputGainDb = nullptr;
    for (GraphNode& node : graph.nodes) {
        // Only the reserved id counts here, not the type. The pointer refers to the stored value
        // itself, so a later SetNodeParameter on gainDb is seen without a new build.
        if (node.id == "__input__" && inputGainDb == nullptr) {
            auto it = node.params.find("gainDb");
            inputGainDb = it != node.params.end() ? &it->second : nullptr;
            break;
        }
    }
    for (GraphNode& node : graph.nodes) {
        if (node.id == "__output__") {
            auto it = node.params.find("gainDb");
            outputGainDb = it != node.params.end() ? &it->second : nullptr;
            break;
        }
    }

    EffectTypeRegistry& registry = EffectTypes();
    // Runs are named by index while schedule is still growing. Pointers into it are taken only
    // after the loop, when its elements no longer move.
    std::map<std::string, std::size_t> runIndex;
    std::map<const NodeState*, std::size_t> runOfState;
    schedule.reserve(nodeStates.size());
    for (auto& [id, state] : nodeStates) {
        // Descriptors are looked up under the resolved name, so a node saved under an older alias
        // still receives tempo.
        state.resolvedType = registry.ResolveAlias(state.type);
        runIndex[id] = schedule.size();
        runOfState[&state] = schedule.size();

        NodeRun run;
        run.state = &state;
        run.isInput = state.type == "input";
        run.isOutput = IsOutputNode(state.id, state.type);
        run.isSplitter = state.type == kSplitterType;
        run.isMixer = state.type == kMixerType;
        if (state.processor) {
            if (run.isMixer) {
                run.mixer = FindMixerInputStage(state.processor.get());
            }
            run.midiOutput = state.processor->GetMidiOutput();
            run.acceptsMidi = state.processor->AcceptsMidiInput();
            const std::optional<EffectTypeDescriptor> descriptor = registry.FindDescriptor(state.resolvedType);
            if (descriptor && descriptor->receivesTempo) {
                tempoNodes.push_back(&state);
            }
        }
        schedule.push_back(std::move(run));
    }

    for (const auto& [id, edgeIndexes] : incomingEdges) {
        auto found = runIndex.find(id);
        if (found == runIndex.end()) {
            continue;
        }
        NodeRun& run = schedule[found->second];
        for (std::size_t edgeIndex : edgeIndexes) {
            if (edgeIndex >= graph.edges.size()) {
                continue;
            }
            const GraphEdge& edge = graph.edges[edgeIndex];
            NodeRunInput input;
            auto source = nodeStates.find(edge.from);
            input.source = source != nodeStates.end() ? &source->second : nullptr;
            input.gain = static_cast<float>(edge.gain);
            input.port = edge.toPort;
            run.inputs.push_back(input);
        }
        // A mixer always sums, even with one input; other nodes only when several edges arrive.
        run.sumInputs = run.isMixer || run.inputs.size() > 1;
    }

    for (NodeRun& run : schedule) {
        if (!run.acceptsMidi) {
            continue;
        }
        // Walks backwards from a node that accepts MIDI and collects every producer upstream, also
        // through nodes that carry no MIDI. With A making MIDI and the chain A, B, C, node C lists
        // A even though B lies between. The visited marks keep a node reached over two branches
        // from being listed twice.
        std::vector<bool> visited(schedule.size(), false);
        std::vector<std::size_t> stack;
        auto pushSources = [&](const NodeRun& from) {
            for (const NodeRunInput& input : from.inputs) {
                if (input.source == nullptr) continue;
                auto it = runOfState.find(input.source);
                if (it != runOfState.end() && !visited[it->second]) {
                    visited[it->second] = true;
                    stack.push_back(it->second);
                }
            }
        };
        pushSources(run);
        std::vector<std::size_t> sources;
        while (!stack.empty()) {
            const std::size_t index = stack.back();
            stack.pop_back();
            if (schedule[index].midiOutput != nullptr) {
                sources.push_back(index);
            }
            pushSources(schedule[index]);
        }
        // Sorting by index makes the order of the sources independent of the path the walk took.
        std::sort(sources.begin(), sources.end());
        run.midiSources.clear();
        for (std::size_t index : sources) {
            run.midiSources.push_back(&schedule[index]);
        }
        run.midiScratch.assign(run.midiSources.size(), nullptr);
    }

    for (NodeRun& run : schedule) {
        if (IsInputNode(run.state->id, run.state->type)) {
            inputRun = &run;
            break;
        }
    }
    for (NodeRun& run : schedule) {
        if (run.isOutput) {
            outputRuns.push_back(&run);
        }
    }
    // The levels hold ids; here they become positions in schedule, so running a level needs no
    // lookup by name.
    for (const std::vector<std::string>& level : levels) {
        std::vector<std::size_t> indexes;
        for (const std::string& id : level) {
            auto it = runIndex.find(id);
            if (it != runIndex.end()) {
                indexes.push_back(it->second);
            }
        }
        scheduleLevels.push_back(std::move(indexes));
    }
    // Follows the run order, so searches by type meet the node nearest the input first. The second
    // part of each pair points into graph.nodes.
    orderedNodes.clear();
    for (const std::string& id : order) {
        auto it = nodeStates.find(id);
        if (it != nodeStates.end()) {
            orderedNodes.emplace_back(&it->second, FindNodeDefinition(id));
        }
    }

    // The processors are new and have not been told their input width, so all of them are
    // notified. Needs inputRun and scheduleLevels, which are set above.
    UpdateChannelModes(true);

    // New processors have not heard the current tempo. It is sent after the saved parameters, so
    // it replaces a stored bpm; 0 means no tempo has been set.
    if (tempo > 0.0) {
        for (NodeState* state : tempoNodes) {
            for (EffectProcessor* p : {state->processor.get(), state->rightProcessor.get(),
                                       state->spareRightProcessor.get()}) {
                if (p != nullptr) p->SetParameter("bpm", tempo);
            }
        }
    }
    RebindTaps();
}

// Works out for each node whether its input and output are stereo. The level order matters: a node
// reads stereoOut of its sources, which must already be settled in this pass. notifyAll tells
// every processor its width instead of only those whose input changed.
void SignalGraphExecutor::UpdateChannelModes(bool notifyAll) {
    for (const std::vector<std::size_t>& level : scheduleLevels) {
        for (std::size_t index : level) {
            NodeRun& run = schedule[index];
            NodeState& state = *run.state;
            EffectProcessor* processor = state.processor.get();

            bool stereoIn = false;
            if (&run == inputRun) {
                stereoIn = stereoInput == 1;
            } else {
                for (const NodeRunInput& input : run.inputs) {
                    if (input.source != nullptr && input.source->stereoOut) {
                        stereoIn = true;
                        break;
                    }
                }
            }
            // Routing nodes ignore a channel mode, so the signal's width passes through them
            // unchanged. In dual mono the forced modes are off for every node.
            const bool routing = run.isInput || run.isOutput || run.isSplitter;
            const bool modeForced = !routing && !dualMono && state.channelMode != 0;
            const bool widens = processor != nullptr && processor->CanWidenToStereo();
            // A widening node counts while it is enabled, while its bypass hold still runs, or if
            // it is a mixer. Fed with mono, an enabled one gives stereo out; with a forced channel
            // mode the same node gives mono.
            const bool widening = widens && (processor->enabled || state.bypassHold > 0 || run.isMixer);
            const bool stereoOut = !modeForced && (stereoIn || widening);
            const bool effectiveStereoIn = stereoIn && !modeForced;

            const bool oldStereoIn = state.stereoIn;
            state.stereoIn = stereoIn;
            state.stereoOut = stereoOut;

            run.applyChannelMode = modeForced && (stereoIn || run.isMixer);
            run.averageAfter = modeForced && widens;

            const bool oldRunMono = run.runMono;
            // One channel is enough only if the input is effectively mono, the processor cannot
            // widen and says it can work in mono. Routing nodes and mixers are left out.
            run.runMono = !effectiveStereoIn && !widens && processor != nullptr && !routing && !run.isMixer &&
                          processor->SupportsMonoProcessing();
            run.rightProcessor = dualMono ? state.rightProcessor.get() : nullptr;

            if (run.runMono || !stereoOut) {
                // -1 marks that no widening fade is under way.
                state.widenPosition = -1;
            } else if (oldRunMono && run.rightProcessor == nullptr) {
                // A node going from mono to stereo processing starts a delayed fade. At 48000 Hz
                // the delay is 8160 samples and the fade 1440; the fade is kept at 1 or more. A
                // node with a right instance does not need it.
                state.widenPosition = 0;
                const int delay = static_cast<int>(sampleRate * 0.17);
                state.widenDelay = delay > 0 ? delay : 0;
                state.widenFade = std::max(static_cast<int>(sampleRate * 0.03), 1);
            }

            if (processor != nullptr && (notifyAll || stereoIn != oldStereoIn)) {
                processor->SetStereoInput(effectiveStereoIn);
            }
        }
    }
    // What arrives at the first output node decides, so the flag follows the input side of that
    // node.
    producesStereo = !outputRuns.empty() && outputRuns.front()->state->stereoIn;
}

// ---------------------------------------------------------------------------------------
// Graph flags

void SignalGraphExecutor::EvaluateGraphFlags() {
    EffectTypeRegistry& registry = EffectTypes();
    // The types include those inside composites. A hosted plug-in or WASM node sets both flags,
    // the guitar-to-MIDI type only keepsRunning, and a delay or reverb category only longTail.
    for (const std::string& type : CollectNodeTypes()) {
        if (type == kHostedPluginType || type == kWasmType) {
            longTail = true;
            keepsRunning = true;
            continue;
        }
        if (registry.ResolveAlias(type) == kGuitarToMidiType) {
            keepsRunning = true;
            continue;
        }
        const std::optional<EffectTypeDescriptor> descriptor = registry.FindDescriptor(type);
        if (descriptor && (descriptor->category == "delay" || descriptor->category == "reverb")) {
            longTail = true;
        }
    }
}

// Names come in nodeStates order, not run order, with one entry per node, so a type may appear
// several times. Nodes without a processor are listed too.
std::vector<std::string> SignalGraphExecutor::CollectNodeTypes() const {
    std::vector<std::string> types;
    types.reserve(nodeStates.size());
    for (const auto& [id, state] : nodeStates) {
        types.push_back(state.type);
        // What a composite holds counts for this graph: a reverb inside still rings out.
        if (const SignalGraphExecutor* inner = InnerExecutorOf(state.processor.get())) {
            for (std::string& type : inner->CollectNodeTypes()) types.push_back(std::move(type));
        }
    }
    return types;
}

} // namespace tonewell
