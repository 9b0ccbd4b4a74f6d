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

#include "engine/graph/GraphNormalization.h"
#include "engine/EffectTypeRegistry.h"
#include "engine/ExecutorMixerBridge.h"
#include "engine/PassthroughProcessor.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

constexpr const char* kLogTag = "[GraphExecutor] ";

constexpr const char* kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
constexpr const char* kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
constexpr const char* kHostedPluginType = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";
constexpr const char* kWasmType = "b96693c3-b1f4-44f8-99b4-016620f89d95";
constexpr const char* kGuitarToMidiType = "c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33";

bool IsInputNode(const std::string& id, const std::string& type) {
    return type == "input" || id == "__input__";
}

bool IsOutputNode(const std::string& id, const std::string& type) {
    return type == "output" || id == "__output__";
}

double ElapsedUs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The graph's input and output trims stay within the ±24 dB their controls offer,
// whatever a document or an edit holds; the owner bounds its own offset.
constexpr double kMaxTrimDb = 24.0;

// dB (plus offset) to a linear factor, converted only when the value changes. A
// non-finite dB value counts as 0 dB so the output never turns into NaN.
float CachedGain(const double* db, double offsetDb, std::pair<double, float>& cache) {
    const double trim = db != nullptr && std::isfinite(*db) ? std::clamp(*db, -kMaxTrimDb, kMaxTrimDb) : 0.0;
    double value = trim + offsetDb;
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    if (value != cache.first) {
        cache.first = value;
        cache.second = static_cast<float>(std::pow(10.0, value / 20.0));
    }
    return cache.second;
}

// Resource parameters are a string map in some record versions and a number map in
// others; numbers take only values that read as finite numbers.
template <typename Map>
bool HasResourceParameter(const Map& map, const std::string& key) {
    return map.find(key) != map.end();
}

template <typename Map>
void SetResourceParameter(Map& map, const std::string& key, const std::string& value, bool overwrite) {
    if (!overwrite && map.find(key) != map.end()) {
        return;
    }
    using Mapped = typename Map::mapped_type;
    if constexpr (std::is_same_v<Mapped, std::string>) {
        map[key] = value;
    } else {
        try {
            std::size_t used = 0;
            const double number = std::stod(value, &used);
            if (used == value.size() && std::isfinite(number)) {
                map[key] = static_cast<Mapped>(number);
            }
        } catch (const std::exception&) {
            // Not a number: a number map cannot hold it.
        }
    }
}

void CopyBuffer(const std::vector<float>& from, std::vector<float>& to, int n) {
    std::copy(from.begin(), from.begin() + n, to.begin());
}

} // namespace

SignalGraphExecutor::~SignalGraphExecutor() {
    pool.Stop();
    schedule.clear();
    nodeStates.clear();
}

int SignalGraphExecutor::NodeWorkWeight(const std::string& type) {
    static const char* const kNeural[] = {"2eb53b40-6139-4696-8820-387ac56ffa91",
                                          "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
                                          "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
                                          "c3263344-65e4-4b7e-b102-ea625700e12f"};
    static const char* const kConvolution[] = {"94fa2577-e904-43b8-968b-9c569c511160",
                                               "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc"};
    static const char* const kReverb[] = {"92558944-f0da-4d97-ab75-bed8b63abc31",
                                          "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc",
                                          "7467cbf1-6c7f-4f07-b5dd-a303d25b475c",
                                          "0df83b32-23d0-4530-a50e-e0824a5ccf01",
                                          "db5be015-42c7-4bc2-a890-cad6478a6c93"};
    static const char* const kLight[] = {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed",
                                         "778aaef4-40e3-4efa-8782-6a8bfa1d1661",
                                         "4b4025ca-64cd-4180-be79-81873b618dba"};
    for (const char* t : kNeural) {
        if (type == t) return 14;
    }
    for (const char* t : kConvolution) {
        if (type == t) return 12;
    }
    for (const char* t : kReverb) {
        if (type == t) return 6;
    }
    for (const char* t : kLight) {
        if (type == t) return 3;
    }
    if (type == "input" || type == "output" || type == kSplitterType) return 0;
    if (type == kMixerType || type == "0bcd895e-5d36-4247-a351-6bed1fcb37a8") return 1;
    return 2;
}

SignalGraphExecutor::MultiCoreDecision SignalGraphExecutor::DecideMultiCore(int widest, int heaviest, int blockSize,
                                                                            unsigned hardwareThreads) {
    const int fromHardware = hardwareThreads > 1 ? static_cast<int>(hardwareThreads) - 1 : 0;
    const int fromWidth = widest - 1 > 0 ? widest - 1 : 0;
    const int workers = std::min({fromHardware, fromWidth, kMaxWorkers});
    MultiCoreDecision decision;
    decision.multiCore = widest >= 2 && workers >= 1 &&
                         static_cast<long long>(blockSize) * heaviest >= kPoolWorkThreshold;
    decision.workers = decision.multiCore ? workers : 0;
    return decision;
}

// ---------------------------------------------------------------------------------------
// Build

bool SignalGraphExecutor::BuildFromGraph(const SignalGraph& description) {
    if (&description != &graph) {
        graph = description;
    }
    static std::atomic<std::uint64_t> buildCounter{0};
    buildNumber = buildCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    prepared = false;
    multiCore = false;
    schedule.clear();
    scheduleLevels.clear();
    inputRun = nullptr;
    outputRuns.clear();
    orderedNodes.clear();
    tempoNodes.clear();
    inputGainDb = nullptr;
    outputGainDb = nullptr;
    spectrumWatchNode.store(nullptr, std::memory_order_release);
    loudnessWatchNode.store(nullptr, std::memory_order_release);
    nodeStates.clear();
    handOvers.clear();
    pendingLoads.clear();
    longTail = false;
    keepsRunning = false;
    producesStereo = false;

    for (GraphNode& node : graph.nodes) {
        CanonicalizeNodeParameterIds(node);
    }

    bool hasInput = false;
    bool hasOutput = false;
    for (const GraphNode& node : graph.nodes) {
        hasInput = hasInput || node.id == "__input__" || node.type == "input";
        hasOutput = hasOutput || node.id == "__output__" || node.type == "output";
    }
    bool usesInput = false;
    bool usesOutput = false;
    for (const GraphEdge& edge : graph.edges) {
        usesInput = usesInput || edge.from == "__input__";
        usesOutput = usesOutput || edge.to == "__output__";
    }
    if (usesInput && !hasInput) {
        GraphNode input;
        input.id = "__input__";
        input.type = "input";
        input.enabled = true;
        graph.nodes.insert(graph.nodes.begin(), std::move(input));
    }
    if (usesOutput && !hasOutput) {
        GraphNode output;
        output.id = "__output__";
        output.type = "output";
        output.enabled = true;
        graph.nodes.push_back(std::move(output));
    }
    for (GraphNode& node : graph.nodes) {
        if ((node.type == "input" || node.type == "output") && node.params.find("gainDb") == node.params.end()) {
            node.params["gainDb"] = 0.0;
        }
    }

    DropDanglingEdges();

    incomingEdges.clear();
    for (const GraphNode& node : graph.nodes) {
        incomingEdges[node.id];
    }
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        incomingEdges[graph.edges[i].to].push_back(i);
    }

    ComputeLevels();
    BuildProcessors();
    BuildSchedule();
    LoadPendingResources();
    EvaluateGraphFlags();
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
        LogLine(std::string(kLogTag) + "dropped edge '" + edge.from + "' -> '" + edge.to +
                "': unknown node id '" + (fromKnown ? edge.to : edge.from) + "'");
        return true;
    };
    graph.edges.erase(std::remove_if(graph.edges.begin(), graph.edges.end(), dangling), graph.edges.end());
}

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
            return;
        }
        successors[edge.from].push_back(edge.to);
        ++inDegree[edge.to];
    }

    std::vector<std::string> frontier;
    for (const auto& [id, degree] : inDegree) {
        if (degree == 0) {
            frontier.push_back(id);
        }
    }
    std::size_t visited = 0;
    while (!frontier.empty()) {
        int weight = 0;
        std::vector<std::string> next;
        for (const std::string& id : frontier) {
            if (const GraphNode* node = FindNodeDefinition(id)) {
                weight += NodeWorkWeight(node->type);
            }
            for (const std::string& successor : successors[id]) {
                if (--inDegree[successor] == 0) {
                    next.push_back(successor);
                }
            }
        }
        order.insert(order.end(), frontier.begin(), frontier.end());
        levelWeights.push_back(weight);
        visited += frontier.size();
        levels.push_back(std::move(frontier));
        frontier = std::move(next);
    }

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
        NodeState& state = nodeStates[node.id];
        state.id = node.id;
        state.idRef = std::make_shared<const std::string>(node.id);
        state.type = node.type;
        state.category = node.category;
        state.channelMode = node.channelMode == "mono"        ? 1
                            : node.channelMode == "monoLeft"  ? 2
                            : node.channelMode == "monoRight" ? 3
                                                              : 0;

        std::unique_ptr<EffectProcessor> processor;
        if (node.type == "input" || node.type == "output" || node.type == kSplitterType) {
            processor = std::make_unique<PassthroughProcessor>();
        } else if (node.type == kMixerType) {
            processor = registry.Create(node.type);
            if (!processor) {
                processor = std::make_unique<PassthroughProcessor>();
            }
        } else {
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

        if (predecessor != nullptr) {
            const NodeState* old = predecessor->FindNodeState(node.id);
            if (old != nullptr && old->type == node.type && old->processor &&
                created.CanTakeInstanceFrom(old->processor.get())) {
                handOvers.emplace_back(node.id, old->processor.get());
            }
        }

        ApplyNodeSettings(created, node, &pendingLoads);
        created.SetDualMono(dualMono);

        if (dualMono && !created.SupportsDualMono() && !created.RequiresSerialPrepare()) {
            std::unique_ptr<EffectProcessor> right = registry.Create(node.type);
            if (right) {
                ApplyNodeSettings(*right, node, &pendingLoads);
                right->SetStereoInput(false);
            }
            state.rightProcessor = std::move(right);
            state.rightProcessorPrepared = false;
        }
    }
}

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
    if (!files.empty() || processor.IsReady()) {
        if (pending != nullptr) {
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
    if (!record->contentHash.empty() && !HasResourceParameter(enriched.parameters, "resourceHash")) {
        SetResourceParameter(enriched.parameters, "resourceHash", record->contentHash, false);
    }
    return enriched;
}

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
    for (PendingLoad* load : serial) {
        load->processor->LoadResources(load->resources, load->files);
    }
    if (parallel.size() >= 2) {
        std::vector<std::future<bool>> tasks;
        tasks.reserve(parallel.size());
        for (PendingLoad* load : parallel) {
            tasks.push_back(std::async(std::launch::async, [load] {
                return load->processor->LoadResources(load->resources, load->files);
            }));
        }
        for (std::future<bool>& task : tasks) {
            try {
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
    pendingLoads.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

bool SignalGraphExecutor::ReloadNodeResource(const std::string& nodeId, const NodeResource& resource) {
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr || !state->processor) {
        return false;
    }
    NodeResource enriched = EnrichResourceRef(resource, context);
    std::optional<std::filesystem::path> file = ResolveResourcePath(enriched, context);
    if (!file) {
        return false;
    }
    const std::vector<NodeResource> resources{enriched};
    const std::vector<std::filesystem::path> files{*file};
    if (state->rightProcessor) {
        state->rightProcessor->LoadResources(resources, files);
    }
    if (state->spareRightProcessor) {
        state->spareRightProcessor->LoadResources(resources, files);
    }
    return state->processor->LoadResources(resources, files);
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
    std::map<std::string, std::size_t> runIndex;
    std::map<const NodeState*, std::size_t> runOfState;
    schedule.reserve(nodeStates.size());
    for (auto& [id, state] : nodeStates) {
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
        run.sumInputs = run.isMixer || run.inputs.size() > 1;
    }

    for (NodeRun& run : schedule) {
        if (!run.acceptsMidi) {
            continue;
        }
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
    orderedNodes.clear();
    for (const std::string& id : order) {
        auto it = nodeStates.find(id);
        if (it != nodeStates.end()) {
            orderedNodes.emplace_back(&it->second, FindNodeDefinition(id));
        }
    }

    UpdateChannelModes(true);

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
            const bool routing = run.isInput || run.isOutput || run.isSplitter;
            const bool modeForced = !routing && !dualMono && state.channelMode != 0;
            const bool widens = processor != nullptr && processor->CanWidenToStereo();
            const bool widening = widens && (processor->enabled || state.bypassHold > 0 || run.isMixer);
            const bool stereoOut = !modeForced && (stereoIn || widening);
            const bool effectiveStereoIn = stereoIn && !modeForced;

            const bool oldStereoIn = state.stereoIn;
            state.stereoIn = stereoIn;
            state.stereoOut = stereoOut;

            run.applyChannelMode = modeForced && (stereoIn || run.isMixer);
            run.averageAfter = modeForced && widens;

            const bool oldRunMono = run.runMono;
            run.runMono = !effectiveStereoIn && !widens && processor != nullptr && !routing && !run.isMixer &&
                          processor->SupportsMonoProcessing();
            run.rightProcessor = dualMono ? state.rightProcessor.get() : nullptr;

            if (run.runMono || !stereoOut) {
                state.widenPosition = -1;
            } else if (oldRunMono && run.rightProcessor == nullptr) {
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
    producesStereo = !outputRuns.empty() && outputRuns.front()->state->stereoIn;
}

void SignalGraphExecutor::SetStereoInput(int stereo) {
    const int value = stereo != 0 ? 1 : 0;
    const bool changed = value != stereoInput;
    stereoInput = value;
    if (changed && !schedule.empty()) {
        UpdateChannelModes(false);
    }
}

bool SignalGraphExecutor::SetNodeEnabled(const std::string& nodeId, bool on) {
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr) {
        return false;
    }
    for (GraphNode& node : graph.nodes) {
        if (node.id == nodeId) {
            node.enabled = on;
        }
    }
    if (!state->processor) {
        return true;
    }
    const bool was = state->processor->enabled;
    state->processor->enabled = on;
    if (state->rightProcessor) state->rightProcessor->enabled = on;
    if (state->spareRightProcessor) state->spareRightProcessor->enabled = on;
    ApplyBypassHold(*state, was, on);
    if (on) RefreshNodeLatency(*state);
    return true;
}

// A widening node that is bypassed keeps counting as stereo for a quarter second, so
// the nodes after it do not flip to mono while its tail still sounds.
void SignalGraphExecutor::ApplyBypassHold(NodeState& state, bool was, bool on) {
    if (was == on || schedule.empty() || !state.processor || !state.processor->CanWidenToStereo()) {
        return;
    }
    if (on) {
        state.bypassHold = 0;
        UpdateChannelModes(false);
    } else {
        state.bypassHold = std::max(static_cast<int>(sampleRate * 0.25), 1);
    }
}

bool SignalGraphExecutor::SetNodeParameter(const std::string& nodeId, const std::string& parameterId, double value) {
    if (!std::isfinite(value)) {
        LogLine(std::string(kLogTag) + "node '" + nodeId + "': parameter '" + parameterId +
                "' is not a finite number; ignored");
        return false;
    }
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr) {
        return false;
    }
    for (GraphNode& node : graph.nodes) {
        if (node.id == nodeId) {
            node.params[parameterId] = value;
            break;
        }
    }
    for (EffectProcessor* p : {state->processor.get(), state->rightProcessor.get(), state->spareRightProcessor.get()}) {
        if (p != nullptr) p->SetParameter(parameterId, value);
    }
    // A parameter may switch the effect on or change its latency.
    RefreshNodeLatency(*state);
    return true;
}

bool SignalGraphExecutor::CanWidenToStereo() const {
    for (const auto& [id, state] : nodeStates) {
        if (state.processor && state.processor->CanWidenToStereo()) {
            return true;
        }
    }
    return false;
}

bool SignalGraphExecutor::HasSerialPrepareNode() const {
    for (const auto& [id, state] : nodeStates) {
        if (state.processor && state.processor->RequiresSerialPrepare()) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Graph flags, queries and hand-over

void SignalGraphExecutor::EvaluateGraphFlags() {
    EffectTypeRegistry& registry = EffectTypes();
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

const GraphNode* SignalGraphExecutor::FindNodeDefinition(const std::string& nodeId) const {
    for (const GraphNode& node : graph.nodes) {
        if (node.id == nodeId) {
            return &node;
        }
    }
    return nullptr;
}

NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) {
    auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

const NodeState* SignalGraphExecutor::FindNodeState(const std::string& nodeId) const {
    auto it = nodeStates.find(nodeId);
    return it != nodeStates.end() ? &it->second : nullptr;
}

void SignalGraphExecutor::CompleteHandOvers(const std::function<bool(EffectProcessor*)>& stillAlive) {
    std::vector<std::pair<std::string, EffectProcessor*>> entries;
    entries.swap(handOvers);
    for (const auto& [id, old] : entries) {
        NodeState* state = FindNodeState(id);
        if (state == nullptr || !state->processor) {
            continue;
        }
        state->processor->TakeInstanceFrom(stillAlive(old) ? old : nullptr);
    }
}

bool SignalGraphExecutor::ContainsProcessor(const EffectProcessor* processor) const {
    if (processor == nullptr) {
        return false;
    }
    for (const auto& [id, state] : nodeStates) {
        if (state.processor.get() == processor) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Preparation

void SignalGraphExecutor::Prepare(double newSampleRate, int newBlockSize) {
    if (!(newSampleRate > 0.0) || !std::isfinite(newSampleRate) || newBlockSize < 1) {
        LogLine(std::string(kLogTag) + "Prepare ignored: sample rate " + std::to_string(newSampleRate) +
                " and block size " + std::to_string(newBlockSize) + " must both be positive");
        return;
    }
    sampleRate = newSampleRate;
    blockSize = newBlockSize;
    prepared = true;
    bypassFadeSamples_ = std::max(static_cast<int>(std::lround(sampleRate * kBypassFadeSeconds)), 1);

    const std::size_t size = static_cast<std::size_t>(blockSize);
    for (auto& [id, state] : nodeStates) {
        state.left.assign(size, 0.0f);
        state.right.assign(size, 0.0f);
        state.scratchLeft.assign(size, 0.0f);
        state.scratchRight.assign(size, 0.0f);
        state.dryLeft.assign(size, 0.0f);
        state.dryRight.assign(size, 0.0f);
        state.bypassHeard = false;
        if (state.rightProcessor || state.spareRightProcessor) {
            state.rightOutLeft.assign(size, 0.0f);
            state.rightOutRight.assign(size, 0.0f);
        }
    }

    struct Item {
        EffectProcessor* processor;
        bool* preparedFlag;
        const std::string* nodeId;
    };
    std::vector<Item> serial;
    std::vector<Item> parallel;
    for (auto& [id, state] : nodeStates) {
        bool* mainFlag = &state.processorPrepared;
        bool* rightFlag = &state.rightProcessorPrepared;
        bool* spareFlag = &state.spareRightProcessorPrepared;
        for (auto [processor, flag] : {std::pair{state.processor.get(), mainFlag},
                                       std::pair{state.rightProcessor.get(), rightFlag},
                                       std::pair{state.spareRightProcessor.get(), spareFlag}}) {
            if (processor == nullptr) continue;
            if (flag != nullptr) *flag = false;
            (processor->RequiresSerialPrepare() ? serial : parallel).push_back(Item{processor, flag, &state.id});
        }
    }

    std::string firstError;
    auto prepareOne = [&](const Item& item) {
        item.processor->Prepare(sampleRate, blockSize);
        if (item.preparedFlag != nullptr) *item.preparedFlag = true;
    };
    auto noteFailure = [&](const Item& item, const std::string& what) {
        const std::string line = "node '" + *item.nodeId + "' failed to prepare: " + what;
        LogLine(std::string(kLogTag) + line);
        if (firstError.empty()) firstError = line;
    };
    auto describe = [](std::exception_ptr error) -> std::string {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown error";
        }
    };

    for (const Item& item : serial) {
        try {
            prepareOne(item);
        } catch (...) {
            noteFailure(item, describe(std::current_exception()));
        }
    }
    if (parallel.size() >= 2) {
        std::vector<std::future<void>> tasks;
        tasks.reserve(parallel.size());
        for (const Item& item : parallel) {
            EffectProcessor* processor = item.processor;
            const double rate = sampleRate;
            const int block = blockSize;
            tasks.push_back(std::async(std::launch::async, [processor, rate, block] { processor->Prepare(rate, block); }));
        }
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            try {
                tasks[i].get();
                if (parallel[i].preparedFlag != nullptr) *parallel[i].preparedFlag = true;
            } catch (...) {
                noteFailure(parallel[i], describe(std::current_exception()));
            }
        }
    } else if (parallel.size() == 1) {
        try {
            prepareOne(parallel.front());
        } catch (...) {
            noteFailure(parallel.front(), describe(std::current_exception()));
        }
    }

    // A node's two channel instances give the same notice once.
    prepareNotices.clear();
    for (const std::vector<Item>* items : {&serial, &parallel}) {
        for (const Item& item : *items) {
            std::string notice = item.processor->PrepareNotice();
            if (notice.empty()) continue;
            if (std::find(prepareNotices.begin(), prepareNotices.end(), notice) == prepareNotices.end())
                prepareNotices.push_back(std::move(notice));
        }
    }

    int widest = 0;
    int heaviest = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        widest = std::max(widest, static_cast<int>(levels[i].size()));
        if (i < levelWeights.size()) heaviest = std::max(heaviest, levelWeights[i]);
    }
    // Costs depend on the block size: measure afresh.
    costBlocks_ = 0;
    splitBackoff_.Reset();
    splitThisBlock_ = splitLastBlock_ = false;
    if (measureNodeCosts) {
        measuredCostUs = -1.0f;
        for (auto& [id, state] : nodeStates) state.costUs = -1.0f;
    }
    const MultiCoreDecision decision = DecideMultiCore(widest, heaviest, blockSize, std::thread::hardware_concurrency());
    multiCore = decision.multiCore;
    // Configuring joins and restarts the threads; skip it when nothing would change.
    if (pool.WorkerCount() != decision.workers) {
        pool.Configure(decision.workers, false);
    }
    readoutCountdown = 0;
    for (auto& [id, state] : nodeStates) RefreshNodeLatency(state);

    if (!firstError.empty()) {
        throw std::runtime_error(firstError);
    }
}

void SignalGraphExecutor::Reset() {
    for (auto& [id, state] : nodeStates) {
        if (state.processor && state.processorPrepared) state.processor->Reset();
        if (state.rightProcessor && state.rightProcessorPrepared) state.rightProcessor->Reset();
    }
}

// ---------------------------------------------------------------------------------------
// Processing

void SignalGraphExecutor::WriteSilence(float* const* outputs, int from, int to) {
    if (outputs == nullptr || to <= from) return;
    for (int ch = 0; ch < 2; ++ch) {
        if (outputs[ch] != nullptr) std::fill(outputs[ch] + from, outputs[ch] + to, 0.0f);
    }
}

bool SignalGraphExecutor::SplitPays(double sumUs, double maxUs, int count, int workers) {
    const int threads = std::max(1, std::min(count, workers + 1));
    const double split = std::max(maxUs, sumUs / threads) + kForkJoinUs;
    return count >= 2 && workers >= 1 && split < sumUs;
}

void SignalGraphExecutor::UpdateCost(float& cost, double us) {
    const float v = static_cast<float>(us);
    cost = cost < 0.0f ? v : cost + 0.25f * (v - cost);
}

void SignalGraphExecutor::AppendMidiOutput(EngineMidiOutput& out, int offsetBase) const noexcept {
    if (!nodesRanLastProcess_) return;
    for (const NodeRun& run : schedule) {
        if (run.midiOutput != nullptr && run.state->ranThisBlock) out.Append(*run.midiOutput, offsetBase);
    }
}

bool SignalGraphExecutor::LevelPays(const std::vector<std::size_t>& level, int weight, int n,
                                    double& measuredSumUs, bool& held) const {
    double sum = 0.0, largest = 0.0;
    measuredSumUs = -1.0;
    held = false;
    for (std::size_t index : level) {
        const float c = schedule[index].state->costUs;
        if (c < 0.0f) {
            // Not measured yet: the type weights stand in.
            return static_cast<long long>(weight) * n >= kParallelWorkThreshold;
        }
        sum += c;
        largest = std::max(largest, static_cast<double>(c));
    }
    measuredSumUs = sum;
    if (!SplitPays(sum, largest, static_cast<int>(level.size()), pool.WorkerCount())) return false;
    held = splitBackoff_.Holding();
    return !held;
}

void SignalGraphExecutor::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    const bool timing = diagnosticsEnabled;
    // Costs are measured on the first blocks and then on one block in kCostSamplePeriod.
    measureCosts_ = measureNodeCosts && (costBlocks_ < kCostSamplePeriod || costBlocks_ % kCostSamplePeriod == 0);
    splitBackoff_.Tick();
    splitLastBlock_ = std::exchange(splitThisBlock_, false);
    costBlocks_ = costBlocks_ >= (1 << 30) ? kCostSamplePeriod : costBlocks_ + 1;
    const auto start =
        timing || measureCosts_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    nodesRanLastProcess_ = false;
    if (numSamples < 1) {
        return;
    }
    const int n = std::min(numSamples, blockSize);
    if (!built || !prepared || inputs == nullptr) {
        WriteSilence(outputs, 0, numSamples);
        return;
    }
    if (outputs == nullptr) {
        return;
    }

    bool readouts = false;
    if (timing) {
        readoutCountdown -= n;
        if (readoutCountdown <= 0) {
            readouts = true;
            readoutCountdown = std::max(static_cast<int>(sampleRate / 30.0), 1);
        }
    }

    blockSpectrumNode_ = spectrumWatchNode.load(std::memory_order_acquire);
    blockLoudnessNode_ = loudnessWatchNode.load(std::memory_order_acquire);

    bool holdEnded = false;
    for (NodeRun& run : schedule) {
        NodeState& state = *run.state;
        std::fill(state.left.begin(), state.left.begin() + n, 0.0f);
        std::fill(state.right.begin(), state.right.begin() + n, 0.0f);
        state.ranLastBlock = state.ranThisBlock;
        state.active = false;
        state.timed = false;
        state.ranThisBlock = false;
        if (state.bypassHold > 0) {
            state.bypassHold = std::max(state.bypassHold - n, 0);
            holdEnded = holdEnded || state.bypassHold == 0;
        }
    }
    if (holdEnded) {
        UpdateChannelModes(false);
    }
    nodesRanLastProcess_ = true;

    const float inputGain = CachedGain(inputGainDb, inputOffsetDb, inputGainCache);
    if (inputRun != nullptr) {
        NodeState& state = *inputRun->state;
        // A bypassed input node gives silence, reached through the bypass fade.
        const bool on = !state.processor || state.processor->enabled;
        const BypassBlock bypass =
            state.processor ? BeginBypassBlock(state, on, nullptr, nullptr) : BypassBlock::Steady;
        if (bypass != BypassBlock::Bypassed) {
            if (inputs[0] != nullptr) {
                const float* src = inputs[0];
                float* dst = state.left.data();
                for (int i = 0; i < n; ++i) dst[i] = inputGain * src[i];
            }
            if (state.stereoOut && inputs[1] != nullptr) {
                const float* src = inputs[1];
                float* dst = state.right.data();
                for (int i = 0; i < n; ++i) dst[i] = inputGain * src[i];
            } else {
                CopyBuffer(state.left, state.right, n);
            }
            if (bypass == BypassBlock::Fading) BlendBypassFade(state, on, nullptr, nullptr, n);
        }
        state.active = true;
        state.channels.store(state.stereoOut ? 2 : 1, std::memory_order_relaxed);
        if (&state == blockLoudnessNode_) {
            outputTap->Push(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n);
        }
        if (readouts) {
            state.SetStats(MeasureSignalStats(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n));
        }
    }

    for (std::size_t i = 0; i < scheduleLevels.size(); ++i) {
        const int weight = i < levelWeights.size() ? levelWeights[i] : 0;
        RunLevel(scheduleLevels[i], weight, n, timing, readouts);
    }

    for (NodeRun& run : schedule) {
        NodeState& state = *run.state;
        if (!state.active) {
            state.channels.store(0, std::memory_order_relaxed);
            if (readouts) state.SetStats(SignalStats{});
        }
        if (timing && !state.timed) {
            state.processUs.store(-1.0, std::memory_order_relaxed);
        }
    }

    const float outputGain = CachedGain(outputGainDb, outputOffsetDb, outputGainCache);
    const NodeState* out = nullptr;
    for (const NodeRun* run : outputRuns) {
        if (run->state->active) {
            out = run->state;
            break;
        }
    }
    if (out == nullptr) {
        // Nothing reached an output node: silence rather than whatever the caller's
        // buffers held.
        WriteSilence(outputs, 0, n);
    } else {
        // A bypassed output node has faded its buffers to silence already; one whose
        // processor could not be prepared keeps the plain switch.
        const bool passes = !out->processor || out->processorPrepared || out->processor->enabled;
        const float* from[2] = {out->left.data(), out->right.data()};
        for (int c = 0; c < 2; ++c) {
            float* to = outputs[c];
            if (to == nullptr) continue;
            // Decided outside the loop, so the loop stays vector code.
            if (passes) {
                const float* src = from[c];
                for (int i = 0; i < n; ++i) to[i] = outputGain * src[i];
            } else {
                std::fill(to, to + n, 0.0f);
            }
        }
    }
    // Samples past the prepared block size are not processed; they are cleared so the
    // caller never plays stale data.
    WriteSilence(outputs, n, numSamples);

    // One clock read serves both.
    const double elapsed = timing || measureCosts_ ? ElapsedUs(start) : 0.0;
    if (measureCosts_) UpdateCost(measuredCostUs, elapsed);
    if (timing) {
        const double duration = static_cast<double>(n) / sampleRate * 1000000.0;
        lastProcessUs.store(elapsed, std::memory_order_relaxed);
        blockDurationUs.store(duration, std::memory_order_relaxed);
        loadPercent.store(duration > 0.0 ? elapsed / duration * 100.0 : 0.0, std::memory_order_relaxed);
    }
}

void SignalGraphExecutor::RunLevel(const std::vector<std::size_t>& level, int weight, int n, bool timing,
                                   bool readouts) {
    const int count = static_cast<int>(level.size());
    double measuredSumUs = -1.0;
    bool held = false;
    if (multiCore && parallelLevelsAllowed && pool.WorkerCount() >= 1 && count >= 2 &&
        LevelPays(level, weight, n, measuredSumUs, held)) {
        batch_.self = this;
        batch_.level = &level;
        batch_.n = n;
        batch_.timing = timing;
        batch_.readouts = readouts;
        parallelBatches.store(parallelBatches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const auto start = measuredSumUs >= 0.0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        pool.ReleaseWorkers(&SignalGraphExecutor::RunNodeJob, &batch_, count);
        // A split that saved nothing against the nodes' serial time is not tried again for a while.
        const bool judged = splitThisBlock_ || splitLastBlock_;
        splitThisBlock_ = true;
        if (judged && measuredSumUs >= 0.0) splitBackoff_.Judge(ElapsedUs(start) >= measuredSumUs);
        return;
    }
    if (held) pool.HeldBatch();
    for (std::size_t index : level) {
        RunNode(schedule[index], n, timing, readouts);
    }
}

void SignalGraphExecutor::RunNodeJob(void* context, int index) {
    LevelBatch& batch = *static_cast<LevelBatch*>(context);
    SignalGraphExecutor& self = *batch.self;
    self.RunNode(self.schedule[(*batch.level)[static_cast<std::size_t>(index)]], batch.n, batch.timing,
                 batch.readouts);
}

void SignalGraphExecutor::RunNode(NodeRun& run, int n, bool timing, bool readouts) {
    if (run.isInput) {
        return;
    }
    NodeState& state = *run.state;
    float* left = state.left.data();
    float* right = state.right.data();

    for (const NodeRunInput& input : run.inputs) {
        if (input.source == nullptr || !input.source->active) {
            continue;
        }
        state.active = true;
        const float* srcL = input.source->left.data();
        const float* srcR = input.source->right.data();
        const float g = input.gain;
        if (run.isMixer && run.mixer != nullptr) {
            if (input.port >= 0 && input.port < kMixerInputPorts) {
                AccumulateMixerInput(run.mixer, input.port, srcL, srcR, left, right, n, g);
            }
        } else if (run.sumInputs) {
            for (int i = 0; i < n; ++i) {
                left[i] += g * srcL[i];
                right[i] += g * srcR[i];
            }
        } else {
            for (int i = 0; i < n; ++i) {
                left[i] = g * srcL[i];
                right[i] = g * srcR[i];
            }
        }
    }
    if (!state.active) {
        return;
    }

    if (&state == blockSpectrumNode_) {
        inputTap->Push(left, state.stereoIn ? right : nullptr, n);
    }

    if (run.applyChannelMode) {
        if (state.channelMode == 2) {
            std::copy(left, left + n, right);
        } else if (state.channelMode == 3) {
            std::copy(right, right + n, left);
        } else {
            for (int i = 0; i < n; ++i) {
                const float m = (left[i] + right[i]) * 0.5f;
                left[i] = m;
                right[i] = m;
            }
        }
    }

    // A processor that failed to prepare is treated like none: its input passes on.
    EffectProcessor* processor = state.processorPrepared ? state.processor.get() : nullptr;
    if (processor != nullptr && !run.isSplitter) {
        const bool on = processor->enabled;
        EffectProcessor* rightInstance =
            run.rightProcessor != nullptr && state.rightProcessorPrepared ? run.rightProcessor : nullptr;
        const BypassBlock bypass =
            BeginBypassBlock(state, on, run.isOutput ? nullptr : processor, run.isOutput ? nullptr : rightInstance);
        if (run.isOutput) {
            // The output node's processed signal is its input; bypassed, it mutes the graph.
            if (bypass == BypassBlock::Bypassed) {
                std::fill(state.left.begin(), state.left.begin() + n, 0.0f);
                std::fill(state.right.begin(), state.right.begin() + n, 0.0f);
            } else if (bypass == BypassBlock::Fading) {
                BlendBypassFade(state, on, nullptr, nullptr, n);
            }
        } else if (bypass != BypassBlock::Bypassed) {
            // The summed input is what a bypassed node outputs.
            if (bypass == BypassBlock::Fading) {
                CopyBuffer(state.left, state.dryLeft, n);
                CopyBuffer(state.right, state.dryRight, n);
            }
            if (state.bypassFeed >= 0) FadeInRestartedInput(state, n);
            // A node fading out still sounds as processed: effects that read their own
            // switch must not fall back to their input inside the fade.
            const bool forced = !on;
            if (forced) {
                processor->enabled.store(true, std::memory_order_relaxed);
                if (rightInstance != nullptr) rightInstance->enabled.store(true, std::memory_order_relaxed);
            }
            RunProcessor(run, state, *processor, n, timing);
            if (forced) {
                processor->enabled.store(false, std::memory_order_relaxed);
                if (rightInstance != nullptr) rightInstance->enabled.store(false, std::memory_order_relaxed);
            }
            if (bypass == BypassBlock::Fading) {
                BlendBypassFade(state, on, state.dryLeft.data(), state.dryRight.data(), n);
            }
        }
    }

    state.channels.store(state.stereoOut ? 2 : 1, std::memory_order_relaxed);
    if (&state == blockLoudnessNode_) {
        outputTap->Push(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n);
    }
    if (readouts) {
        state.SetStats(MeasureSignalStats(state.left.data(), state.right.data(), n));
    }
}

void SignalGraphExecutor::RunProcessor(NodeRun& run, NodeState& state, EffectProcessor& processor, int n,
                                       bool timing) {
    auto stereoStep = [&] {
        const float* in[2] = {state.left.data(), state.right.data()};
        float* outp[2] = {state.scratchLeft.data(), state.scratchRight.data()};
        processor.Process(in, outp, n);
        state.left.swap(state.scratchLeft);
        state.right.swap(state.scratchRight);
    };
    const bool measure = timing || measureCosts_;
    const auto t0 = measure ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (run.isMixer) {
        stereoStep();
    } else {
        EffectProcessor* rightInstance =
            run.rightProcessor != nullptr && state.rightProcessorPrepared ? run.rightProcessor : nullptr;
        if (run.midiOutput != nullptr) {
            if (!state.ranLastBlock) {
                processor.Reset();
                if (rightInstance != nullptr) rightInstance->Reset();
            }
            state.ranThisBlock = true;
        }
        if (run.acceptsMidi) {
            int count = 0;
            for (NodeRun* source : run.midiSources) {
                if (source->state->ranThisBlock && count < static_cast<int>(run.midiScratch.size())) {
                    run.midiScratch[static_cast<std::size_t>(count++)] = source->midiOutput;
                }
            }
            processor.SetMidiInputs(run.midiScratch.data(), count);
            if (rightInstance != nullptr) rightInstance->SetMidiInputs(run.midiScratch.data(), count);
        }
        if (rightInstance != nullptr) {
            const float* inL[2] = {state.left.data(), state.left.data()};
            float* outL[2] = {state.scratchLeft.data(), state.scratchRight.data()};
            processor.Process(inL, outL, n);
            const float* inR[2] = {state.right.data(), state.right.data()};
            float* outR[2] = {state.rightOutLeft.data(), state.rightOutRight.data()};
            rightInstance->Process(inR, outR, n);
            state.left.swap(state.scratchLeft);
            state.right.swap(state.rightOutRight);
        } else if (run.runMono) {
            processor.ProcessMono(state.left.data(), state.scratchLeft.data(), n);
            state.left.swap(state.scratchLeft);
            CopyBuffer(state.left, state.right, n);
        } else {
            stereoStep();
            float* l = state.left.data();
            float* r = state.right.data();
            if (run.averageAfter) {
                for (int i = 0; i < n; ++i) {
                    const float m = (l[i] + r[i]) * 0.5f;
                    l[i] = m;
                    r[i] = m;
                }
            } else if (state.stereoOut) {
                for (int i = 0; i < n && state.widenPosition >= 0; ++i) {
                    int m = state.widenPosition;
                    if (m < state.widenDelay) {
                        r[i] = l[i];
                    } else {
                        m -= state.widenDelay;
                        if (m >= state.widenFade) {
                            state.widenPosition = -1;
                            break;
                        }
                        r[i] = l[i] + (static_cast<float>(m) / static_cast<float>(state.widenFade)) * (r[i] - l[i]);
                    }
                    ++state.widenPosition;
                }
            } else {
                CopyBuffer(state.left, state.right, n);
            }
        }
    }
    if (measure) {
        const double us = ElapsedUs(t0);
        if (timing) {
            state.processUs.store(us, std::memory_order_relaxed);
            state.timed = true;
        }
        if (measureCosts_) UpdateCost(state.costUs, us);
    }
}

// ---------------------------------------------------------------------------------------
// Bypass crossfade

SignalGraphExecutor::BypassBlock SignalGraphExecutor::BeginBypassBlock(NodeState& state, bool on,
                                                                       EffectProcessor* processor,
                                                                       EffectProcessor* right) {
    if (!state.bypassHeard) {
        // Nothing of this node has sounded since Prepare: the switch holds as it is.
        state.bypassHeard = true;
        state.bypassRunning = on;
        state.bypassPosition = on ? bypassFadeSamples_ : 0;
        state.bypassWait = 0;
        state.bypassFeed = -1;
    }
    if (!state.bypassRunning) {
        if (!on) return BypassBlock::Bypassed;
        state.bypassRunning = true;
        state.bypassPosition = 0;
        if (processor != nullptr) {
            // Back from full bypass: from reset state, so no stale tail or history plays.
            processor->Reset();
            if (right != nullptr) right->Reset();
            // Its input fades in first while the output stays dry, so what it builds up
            // (delay lines, tanks) starts from silence and its own start is not heard; a
            // latent node stays dry for its latency on top, or it would fade into its
            // empty delay line.
            state.bypassFeed = 0;
            state.bypassWait =
                bypassFadeSamples_ + std::clamp(state.latencySamples, 0, static_cast<int>(std::min(sampleRate, 1.0e7)));
        } else {
            state.bypassFeed = -1;
            state.bypassWait = 0;
        }
    }
    return on && state.bypassPosition >= bypassFadeSamples_ ? BypassBlock::Steady : BypassBlock::Fading;
}

void SignalGraphExecutor::BlendBypassFade(NodeState& state, bool on, const float* bypassedLeft,
                                          const float* bypassedRight, int n) {
    const int length = bypassFadeSamples_;
    const float scale = 1.0f / static_cast<float>(length);
    int position = std::min(state.bypassPosition, length);
    int wait = state.bypassWait;
    float* left = state.left.data();
    float* right = state.right.data();
    for (int i = 0; i < n; ++i) {
        if (!on) {
            position = std::max(position - 1, 0);
        } else if (wait > 0) {
            --wait;
        } else {
            position = std::min(position + 1, length);
        }
        // Smoothstep: no corner at either end, so the blend itself adds no step in slope.
        const float mix = static_cast<float>(position) * scale;
        const float w = mix * mix * (3.0f - 2.0f * mix);
        if (position == length) continue; // processed as it is
        const float dl = bypassedLeft != nullptr ? bypassedLeft[i] : 0.0f;
        const float dr = bypassedRight != nullptr ? bypassedRight[i] : 0.0f;
        left[i] = position == 0 ? dl : dl + w * (left[i] - dl);
        right[i] = position == 0 ? dr : dr + w * (right[i] - dr);
    }
    state.bypassPosition = position;
    state.bypassWait = wait;
    if (!on && position == 0) state.bypassRunning = false;
}

void SignalGraphExecutor::FadeInRestartedInput(NodeState& state, int n) {
    const int length = bypassFadeSamples_;
    const float scale = 1.0f / static_cast<float>(length);
    int feed = state.bypassFeed;
    float* left = state.left.data();
    float* right = state.right.data();
    for (int i = 0; i < n && feed < length; ++i) {
        ++feed;
        const float x = static_cast<float>(feed) * scale;
        const float w = x * x * (3.0f - 2.0f * x);
        left[i] *= w;
        right[i] *= w;
    }
    state.bypassFeed = feed >= length ? -1 : feed;
}

void SignalGraphExecutor::RefreshNodeLatency(NodeState& state) {
    state.latencySamples = state.processor ? std::max(state.processor->GetLatencySamples(), 0) : 0;
}

} // namespace tonewell
