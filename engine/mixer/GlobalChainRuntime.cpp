/*
 * Holds the pair of global graphs together with the two executors that run them, and repairs
 * incoming chain documents. A document enters through Assign or Stage, and both compare its graphs
 * with the held ones to decide whether anything must be built. After Assign, RebuildIfNeeded
 * reconfigures the live executors in place; after Stage, Commit swaps in a separately built pair.
 * ConfigureExecutor does the building on both paths. builtPre_ and builtPost_ remember what the
 * live pair was built from, so Commit can tell when an adopted document still needs a rebuild.
 */
#include "engine/mixer/GlobalChainRuntime.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "engine/graph/DefaultChains.h"
#include "engine/graph/GraphNormalization.h"
#include "engine/mixer/GlobalChainControls.h"

namespace tonewell {

namespace {

// Edges without nodes do not count as empty: a bare wire from input to output is kept and not
// replaced by the default chain.
bool IsEmpty(const SignalGraph& graph) { return graph.nodes.empty() && graph.edges.empty(); }

bool HasType(const SignalGraph& graph, const char* type) {
    for (const GraphNode& node : graph.nodes) {
        if (node.type == type) return true;
    }
    return false;
}

const GraphNode* NodeOfType(const SignalGraph& graph, const char* type) {
    for (const GraphNode& node : graph.nodes) {
        if (node.type == type) return &node;
    }
    return nullptr;
}

// The default node of a type from a default chain, with an id not yet used in graph.
GraphNode DefaultNode(const SignalGraph& defaults, const char* type, const SignalGraph& graph) {
    // Precondition: defaults holds a node of this type, because the lookup result is dereferenced
    // directly.
    GraphNode node = *NodeOfType(defaults, type);
    std::string id = node.id;
    const auto taken = [&graph](const std::string& candidate) {
        for (const GraphNode& existing : graph.nodes) {
            if (existing.id == candidate) return true;
        }
        return false;
    };
    // With "gate" taken it tries "gate_2", then "gate_3". node.id stays unchanged until the loop
    // ends, so suffixes do not pile up.
    for (int suffix = 2; taken(id); ++suffix) {
        id = node.id + "_" + std::to_string(suffix);
    }
    node.id = id;
    return node;
}

// Inserts a missing fixed node of `type` after the node of `afterType` (or the input).
void EnsureFixedNode(SignalGraph& graph, const SignalGraph& defaults, const char* type, const char* afterType) {
    // A node of the type counts wherever it sits and whether or not it is enabled.
    if (HasType(graph, type)) return;
    GraphNode node = DefaultNode(defaults, type, graph);
    const GraphNode* after = afterType != nullptr ? NodeOfType(graph, afterType) : nullptr;
    if (after != nullptr) {
        // Copied because `after` points into graph.nodes, which the insertion grows.
        const std::string afterId = after->id;
        GlobalChainRuntime::InsertAfterNode(graph, afterId, node);
    } else {
        // Also reached when afterType was given but the graph has no such node.
        GlobalChainRuntime::InsertAfterInput(graph, node);
    }
}

void DropNonFiniteParameters(SignalGraph& graph) {
    for (GraphNode& node : graph.nodes) {
        // The entry is removed, not zeroed, so the parameter reads as absent.
        std::erase_if(node.params, [](const auto& entry) { return !std::isfinite(entry.second); });
    }
}

} // namespace

// Both executors exist from the start, so they can be dereferenced before the first Rebuild. The
// queue is borrowed, not owned.
GlobalChainRuntime::GlobalChainRuntime(RetireQueue* queue)
    : retireQueue(queue),
      preExecutor(std::make_unique<SignalGraphExecutor>()),
      postExecutor(std::make_unique<SignalGraphExecutor>()) {}

double GlobalChainRuntime::ClampGainDb(double db) noexcept {
    // Finiteness is tested first because std::clamp would pass a NaN through. 35 gives 20, -100
    // gives -40, and infinity gives 0, not 20.
    return std::isfinite(db) ? std::clamp(db, kMinGainDb, kMaxGainDb) : 0.0;
}

// A NaN parameter would make a graph differ from its own copy and ask for a rebuild every time;
// EnsureGlobalChainNodes drops such values.
bool GlobalChainRuntime::SignalGraphsEqual(const SignalGraph& a, const SignalGraph& b) {
    // GraphNode and GraphEdge compare every member, maps in order and values as numbers.
    return a.nodes == b.nodes && a.edges == b.edges;
}

bool GlobalChainRuntime::Assign(GlobalSignalChain doc) {
    // Compared before doc is moved from. Gains and modes do not count: a document differing just
    // in those is adopted, yet the result is false.
    const bool changed = !(SignalGraphsEqual(doc.preChainGraph, chain.preChainGraph) &&
                           SignalGraphsEqual(doc.postChainGraph, chain.postChainGraph));
    chain = std::move(doc);
    // Set but not cleared here, so a rebuild already due survives an unchanged document.
    if (changed) needsRebuild = true;
    return changed;
}

void GlobalChainRuntime::ConfigureExecutor(SignalGraphExecutor& executor, const SignalGraph& graph,
                                           const double* gainDb, int stereoInput,
                                           const GlobalChainBuildContext& ctx) {
    // Context, channel modes and type options are in place before BuildFromGraph runs; Prepare
    // comes last, on the finished graph.
    executor.context = ctx.executorContext;
    executor.SetStereoInput(stereoInput);
    executor.SetDualMono(ctx.dualMono);
    if (ctx.typeConfigDefaults != nullptr) {
        for (const auto& [type, options] : *ctx.typeConfigDefaults) {
            // Merged key by key: options a reused executor already has under other keys remain.
            for (const auto& [key, value] : options) executor.typeConfig[type][key] = value;
        }
    }
    executor.BuildFromGraph(graph);
    if (gainDb != nullptr) executor.inputOffsetDb = *gainDb;
    executor.diagnosticsEnabled.store(ctx.diagnosticsEnabled);
    executor.Prepare(ctx.sampleRate, ctx.maxBlockSize);
}

void GlobalChainRuntime::Rebuild(const GlobalChainBuildContext& ctx) {
    SignalGraph pre = chain.preChainGraph;
    if (IsEmpty(pre)) {
        pre = BuildDefaultPreChainGraph();
        // Written back so that the document names the graph that is actually running.
        chain.preChainGraph = pre;
    }
    const double inputGain = chain.inputGain;
    // The executor gets the engine copy, while chain keeps the transpose node as the user set it.
    ConfigureExecutor(*preExecutor, CopyPreChainForEngine(pre), &inputGain, ctx.preChainStereoInput, ctx);
    SignalGraph post = chain.postChainGraph;
    if (IsEmpty(post)) {
        post = BuildDefaultPostChainGraph();
        chain.postChainGraph = post;
    }
    ConfigureExecutor(*postExecutor, post, nullptr, 1, ctx);
    // The document's form is recorded, not the engine copy, since Commit compares it with chain.
    builtPre_ = chain.preChainGraph;
    builtPost_ = chain.postChainGraph;
    needsRebuild = false;
}

bool GlobalChainRuntime::RebuildIfNeeded(const GlobalChainBuildContext& ctx) {
    // While unprepared the flag stays set, so the rebuild is postponed, not lost.
    if (!ctx.prepared || !needsRebuild) return false;
    Rebuild(ctx);
    return true;
}

bool GlobalChainRuntime::Stage(GlobalSignalChain doc, const GlobalChainBuildContext& ctx) {
    const bool changed = !(SignalGraphsEqual(doc.preChainGraph, chain.preChainGraph) &&
                           SignalGraphsEqual(doc.postChainGraph, chain.postChainGraph));
    // An unchanged document is still built when the live executors are already out of date.
    const bool build = ctx.prepared && (changed || needsRebuild);
    // The earlier pair goes first, so Commit cannot join old executors to a newer document.
    stagedPreExecutor.reset();
    stagedPostExecutor.reset();
    pendingChain = std::move(doc);
    if (!build) return false;
    auto pre = std::make_unique<SignalGraphExecutor>();
    auto post = std::make_unique<SignalGraphExecutor>();
    const double inputGain = pendingChain->inputGain;
    ConfigureExecutor(*pre, CopyPreChainForEngine(pendingChain->preChainGraph), &inputGain,
                      ctx.preChainStereoInput, ctx);
    ConfigureExecutor(*post, pendingChain->postChainGraph, nullptr, 1, ctx);
    // Published after both builds succeeded; if one throws, no half pair is left staged.
    stagedPreExecutor = std::move(pre);
    stagedPostExecutor = std::move(post);
    return true;
}

bool GlobalChainRuntime::Commit() {
    if (!pendingChain) return false;
    chain = std::move(*pendingChain);
    // Moving from an optional leaves it engaged; this reset makes a second Commit return false.
    pendingChain.reset();
    if (stagedPreExecutor && stagedPostExecutor) {
        // Handed over first, because assigning over the pointers would destroy the old executors
        // right here.
        retireQueue->EnqueueExecutor(std::move(preExecutor));
        retireQueue->EnqueueExecutor(std::move(postExecutor));
        preExecutor = std::move(stagedPreExecutor);
        postExecutor = std::move(stagedPostExecutor);
        builtPre_ = chain.preChainGraph;
        builtPost_ = chain.postChainGraph;
        needsRebuild = false;
    } else if (!SignalGraphsEqual(chain.preChainGraph, builtPre_) ||
               !SignalGraphsEqual(chain.postChainGraph, builtPost_)) {
        // The live executors still run the old graphs: the next rebuild must happen.
        needsRebuild = true;
    }
    stagedPreExecutor.reset();
    stagedPostExecutor.reset();
    return true;
}

SignalGraph GlobalChainRuntime::CopyPreChainForEngine(const SignalGraph& graph) {
    SignalGraph copy = graph;
    GraphNode* node = FindGlobalChainNode(copy, kGlobalTransposeNodeId, kTransposeTypeUuid);
    if (node == nullptr) return copy;
    // Read before enabled is forced on: a disabled node set to 5 must yield 0. An enabled 2.5
    // gives 3, and -14 gives -12.
    const double semitones = EffectiveTransposeSemitones(*node);
    node->params["semitones"] = semitones;
    node->params["engine"] = 1.0;
    node->enabled = true;
    return copy;
}

void GlobalChainRuntime::InsertAfterInput(SignalGraph& graph, const GraphNode& node) {
    InsertAfterNode(graph, kGraphInputNodeId, node);
}

void GlobalChainRuntime::InsertAfterNode(SignalGraph& graph, const std::string& afterId, const GraphNode& node) {
    for (GraphEdge& edge : graph.edges) {
        // Moved edges keep their target, ports and gain. Inserting P after A in A->B gives P->B,
        // then A->P below.
        if (edge.from == afterId) edge.from = node.id;
    }
    GraphEdge edge;
    edge.from = afterId;
    edge.to = node.id;
    edge.fromPort = 0;
    edge.toPort = 0;
    edge.gain = 1.0;
    // Added after the loop, which would otherwise turn it into an edge from the node to itself.
    graph.edges.push_back(edge);
    graph.nodes.push_back(node);
}

void GlobalChainRuntime::EnsureGlobalChainNodes(GlobalSignalChain& doc) {
    const SignalGraph defaultPre = BuildDefaultPreChainGraph();
    const SignalGraph defaultPost = BuildDefaultPostChainGraph();
    SignalGraph& pre = doc.preChainGraph;
    if (IsEmpty(pre)) {
        pre = defaultPre;
    } else {
        // Only the missing fixed node is added; the user's other nodes stay as they are.
        if (!HasType(pre, kPickupMatchTypeUuid)) InsertAfterInput(pre, MakeGlobalPickupNode());
        // The order matters, as each node anchors the next: a graph with none of the three becomes
        // input, pickup, gate, transpose, then what the input fed before.
        EnsureFixedNode(pre, defaultPre, kNoiseGateTypeUuid, kPickupMatchTypeUuid);
        EnsureFixedNode(pre, defaultPre, kTransposeTypeUuid, kNoiseGateTypeUuid);
    }
    SignalGraph& post = doc.postChainGraph;
    if (IsEmpty(post)) {
        post = defaultPost;
    } else {
        // The equalizer goes right after the input, and the doubler then anchors on it.
        EnsureFixedNode(post, defaultPost, kGlobalEqTypeUuid, nullptr);
        EnsureFixedNode(post, defaultPost, kDoublerTypeUuid, kGlobalEqTypeUuid);
    }
    for (GraphNode& node : pre.nodes) CanonicalizeNodeParameterIds(node);
    for (GraphNode& node : post.nodes) CanonicalizeNodeParameterIds(node);
    DropNonFiniteParameters(pre);
    DropNonFiniteParameters(post);
    doc.inputGain = ClampGainDb(doc.inputGain);
    doc.outputGain = ClampGainDb(doc.outputGain);
    doc.inputChannel = std::clamp(doc.inputChannel, 0, 2);
}

} // namespace tonewell
