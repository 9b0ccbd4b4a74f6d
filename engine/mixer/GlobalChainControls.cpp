/*
 * Applies edits of the global controls to two places at once: the stored chain graph and the
 * executor that runs it. Most setters pick the pre- or post-chain, find the node by id or type,
 * write the value into the node and send the same value to the executor under the node's own id.
 * Transpose is the exception, as its executor node stays enabled and off is expressed as 0
 * semitones. The input and output gains are fields of the chain and involve no node.
 */
#include "engine/mixer/GlobalChainControls.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/graph/DefaultChains.h"
#include "engine/EffectTypeRegistry.h"
#include "engine/dsp/ParameterLabels.h"
#include "engine/mixer/GlobalChainRuntime.h"

namespace tonewell {

namespace {

struct PickupEntry {
    const char* key;
    double min;
    double max;
    double step;
};

// The pickup-match parameter table, used when the type is not registered.
constexpr std::array<PickupEntry, 23> kPickupTable{{
    {"source", 0, 257, 1},           {"target", 0, 257, 1},
    {"amount", 0, 3, 0},             {"levelMode", 0, 1, 1},
    {"maxBoost", 0, 24, 0},          {"output", -12, 12, 0},
    {"sourceDesignType", 0, 2, 1},   {"sourceResistance", 3, 20, 0.05},
    {"sourceGauge", 42, 44, 1},      {"sourceMagnet", 0, 3, 1},
    {"sourceCover", 0, 2, 1},        {"sourceWiring", 0, 2, 1},
    {"sourceCapacitanceTrim", -50, 50, 1},
    {"targetDesignType", 0, 2, 1},   {"targetResistance", 3, 20, 0.05},
    {"targetGauge", 42, 44, 1},      {"targetMagnet", 0, 3, 1},
    {"targetCover", 0, 2, 1},        {"targetWiring", 0, 2, 1},
    {"targetCapacitanceTrim", -50, 50, 1},
    {"sensing", 0, 1, 0},            {"sourcePosition", 0, 3, 1},
    {"targetPosition", 0, 3, 1},
}};

// Returns the stored graph itself, so edits through the reference persist. A graph with neither
// nodes nor edges is first replaced by the default chain, which means that even a setter that then
// finds no node can fill an empty chain.
SignalGraph& ChainGraph(GlobalChainView view, bool pre) {
    SignalGraph& graph = pre ? view.chain.preChainGraph : view.chain.postChainGraph;
    if (graph.nodes.empty() && graph.edges.empty()) {
        graph = pre ? BuildDefaultPreChainGraph() : BuildDefaultPostChainGraph();
    }
    return graph;
}

// Call with the same pre flag as ChainGraph, or the edit reaches the executor of the other chain.
SignalGraphExecutor& ChainExecutor(GlobalChainView view, bool pre) {
    return pre ? view.preExecutor : view.postExecutor;
}

// Null for a band outside 0..3 makes the EQ setters ignore the call. The parameter type accepts
// only arrays of exactly four keys, so a list of another length does not compile.
const char* BandKey(int band, const char* const (&keys)[4]) {
    return band >= 0 && band < 4 ? keys[band] : nullptr;
}

} // namespace

// The id is searched through the whole graph before the type is tried, so an exact id wins even if
// a node of the same type comes earlier. With the type fallback the first match is taken, and its
// id may differ from nodeId; callers therefore go on with node->id. Null when neither matches.
const GraphNode* FindGlobalChainNode(const SignalGraph& graph, const std::string& nodeId,
                                     const std::string& typeUuid) {
    for (const GraphNode& node : graph.nodes) {
        if (node.id == nodeId) return &node;
    }
    for (const GraphNode& node : graph.nodes) {
        if (node.type == typeUuid) return &node;
    }
    return nullptr;
}

GraphNode* FindGlobalChainNode(SignalGraph& graph, const std::string& nodeId, const std::string& typeUuid) {
    // The cast to const selects the other overload; without it this function would call itself
    // forever. Removing const from the result is allowed because the caller passed a graph it may
    // modify.
    return const_cast<GraphNode*>(FindGlobalChainNode(static_cast<const SignalGraph&>(graph), nodeId, typeUuid));
}

// The shift that should sound, as opposed to the one stored: a disabled node, a missing key or a
// value that is not finite gives 0. Halves round away from zero, so 2.5 becomes 3, and -13 is
// limited to -12.
double EffectiveTransposeSemitones(const GraphNode& node) {
    if (!node.enabled) return 0.0;
    const auto it = node.params.find("semitones");
    if (it == node.params.end() || !std::isfinite(it->second)) return 0.0;
    return std::clamp(std::round(it->second), -12.0, 12.0);
}

// The table decides which ids exist, even when the type is registered: an id known only to the
// registry still yields no range. For a listed id the registered limits take precedence over the
// table's.
std::optional<GlobalChainControls::Range> GlobalChainControls::PickupParameterRange(const std::string& id) {
    const auto entry = std::find_if(kPickupTable.begin(), kPickupTable.end(),
                                    [&](const PickupEntry& e) { return id == e.key; });
    if (entry == kPickupTable.end()) return std::nullopt;
    if (const EffectParameterDescriptor* descriptor =
            EffectTypes().FindParameterDescriptor(kPickupMatchTypeUuid, id)) {
        return Range{descriptor->min, descriptor->max, descriptor->step};
    }
    return Range{entry->min, entry->max, entry->step};
}

void GlobalChainControls::SetEnabled(GlobalChainView view, bool pre, const char* nodeId, const char* type, bool on) {
    GraphNode* node = FindGlobalChainNode(ChainGraph(view, pre), nodeId, type);
    if (node == nullptr) return;
    node->enabled = on;
    ChainExecutor(view, pre).SetNodeEnabled(node->id, on);
}

// Stores a finite value as given, so a setter with limits must apply them before calling. A value
// that is not finite is refused before ChainGraph runs and leaves even an empty chain untouched. A
// key the node lacks is added to its params.
void GlobalChainControls::SetParameter(GlobalChainView view, bool pre, const char* nodeId, const char* type,
                                       const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    GraphNode* node = FindGlobalChainNode(ChainGraph(view, pre), nodeId, type);
    if (node == nullptr) return;
    node->params[key] = value;
    ChainExecutor(view, pre).SetNodeParameter(node->id, key, value);
}

void GlobalChainControls::SetGlobalPickupEnabled(GlobalChainView view, bool on) {
    SetEnabled(view, true, kGlobalPickupNodeId, kPickupMatchTypeUuid, on);
}

// Returns false when the id has no range or the node is not found, and then sets no parameter. The
// id is checked first, so an unknown one does not cause the default chain to be built.
bool GlobalChainControls::SetGlobalPickupParameter(GlobalChainView view, const std::string& id, double value) {
    const std::optional<Range> range = PickupParameterRange(id);
    if (!range) return false;
    GraphNode* node = FindGlobalChainNode(ChainGraph(view, true), kGlobalPickupNodeId, kPickupMatchTypeUuid);
    if (node == nullptr) return false;
    // Snapped once, so that the graph and the executor hold the same number.
    const double v = SnapParameterValue(range->min, range->max, range->step, value);
    node->params[id] = v;
    view.preExecutor.SetNodeParameter(node->id, id, v);
    return true;
}

void GlobalChainControls::SetGlobalGateEnabled(GlobalChainView view, bool on) {
    SetEnabled(view, true, kGlobalGateNodeId, kNoiseGateTypeUuid, on);
}

void GlobalChainControls::SetGlobalGateParameter(GlobalChainView view, const std::string& id, double value) {
    SetParameter(view, true, kGlobalGateNodeId, kNoiseGateTypeUuid, id, value);
}

// Sends the stored transpose state to the executor without changing the graph. With 5 semitones
// stored and the node disabled, the executor gets an enabled node at 0 while the graph keeps 5, so
// switching on again brings the 5 back. It reads the graph directly, not through ChainGraph, so an
// empty chain stays empty. The "engine" value goes to the executor only and is not written to the
// node.
void GlobalChainControls::SyncTranspose(GlobalChainView view) {
    const GraphNode* node = FindGlobalChainNode(view.chain.preChainGraph, kGlobalTransposeNodeId, kTransposeTypeUuid);
    if (node == nullptr) return;
    view.preExecutor.SetNodeEnabled(node->id, true);
    view.preExecutor.SetNodeParameter(node->id, "engine", 1.0);
    view.preExecutor.SetNodeParameter(node->id, "semitones", EffectiveTransposeSemitones(*node));
}

void GlobalChainControls::SetGlobalTransposeEnabled(GlobalChainView view, bool on) {
    GraphNode* node = FindGlobalChainNode(ChainGraph(view, true), kGlobalTransposeNodeId, kTransposeTypeUuid);
    if (node == nullptr) return;
    node->enabled = on;
    SyncTranspose(view);
}

// The amount also decides the switch: 0 disables the node, and any other value enables it even if
// it was off. An input of 15 is stored as 12.
void GlobalChainControls::SetGlobalTransposeSemitones(GlobalChainView view, int semitones) {
    GraphNode* node = FindGlobalChainNode(ChainGraph(view, true), kGlobalTransposeNodeId, kTransposeTypeUuid);
    if (node == nullptr) return;
    const int clamped = std::clamp(semitones, -12, 12);
    node->params["semitones"] = static_cast<double>(clamped);
    node->enabled = clamped != 0;
    SyncTranspose(view);
}

void GlobalChainControls::SetGlobalEqEnabled(GlobalChainView view, bool on) {
    SetEnabled(view, false, kGlobalEqNodeId, kGlobalEqTypeUuid, on);
}

void GlobalChainControls::SetGlobalEqBandGain(GlobalChainView view, int band, double value) {
    // The order is the band number, 0 lowest to 3 highest; the frequency and Q setters list their
    // keys in the same order, so one band index addresses the same band in all three.
    static const char* const keys[4] = {"lowGain", "lowMidGain", "highMidGain", "highGain"};
    if (const char* key = BandKey(band, keys)) SetParameter(view, false, kGlobalEqNodeId, kGlobalEqTypeUuid, key, value);
}

void GlobalChainControls::SetGlobalEqBandFrequency(GlobalChainView view, int band, double value) {
    static const char* const keys[4] = {"lowFreq", "lowMidFreq", "highMidFreq", "highFreq"};
    if (const char* key = BandKey(band, keys)) SetParameter(view, false, kGlobalEqNodeId, kGlobalEqTypeUuid, key, value);
}

void GlobalChainControls::SetGlobalEqBandQ(GlobalChainView view, int band, double value) {
    static const char* const keys[4] = {"lowQ", "lowMidQ", "highMidQ", "highQ"};
    if (const char* key = BandKey(band, keys)) SetParameter(view, false, kGlobalEqNodeId, kGlobalEqTypeUuid, key, value);
}

// Only the outer bands, 0 and 3, have a shape; 1 and 2 are ignored. The value acts as a switch at
// 0.5, so 0.7 stores 1 and 0.49 stores 0. Unlike in the other EQ setters, a value that is not
// finite is not dropped but stores 0.
void GlobalChainControls::SetGlobalEqShelfShape(GlobalChainView view, int band, double value) {
    const char* key = band == 0 ? "lowShape" : band == 3 ? "highShape" : nullptr;
    if (key == nullptr) return;
    const double shape = std::isfinite(value) && value >= 0.5 ? 1.0 : 0.0;
    SetParameter(view, false, kGlobalEqNodeId, kGlobalEqTypeUuid, key, shape);
}

void GlobalChainControls::SetGlobalDoublerEnabled(GlobalChainView view, bool on) {
    SetEnabled(view, false, kGlobalDoublerNodeId, kDoublerTypeUuid, on);
}

void GlobalChainControls::SetGlobalDoublerTime(GlobalChainView view, double ms) {
    // Tested before the clamp because infinity would otherwise come out as 100 and pass the finite
    // check in SetParameter. Ordinary values are limited: 0.2 becomes 0.5 and 250 becomes 100.
    if (!std::isfinite(ms)) return;
    SetParameter(view, false, kGlobalDoublerNodeId, kDoublerTypeUuid, "time", std::clamp(ms, 0.5, 100.0));
}

void GlobalChainControls::SetGlobalDoublerMix(GlobalChainView view, double mix) {
    // Same order as for the time: an infinite mix would otherwise be clamped to 1 and stored as
    // fully mixed.
    if (!std::isfinite(mix)) return;
    SetParameter(view, false, kGlobalDoublerNodeId, kDoublerTypeUuid, "mix", std::clamp(mix, 0.0, 1.0));
}

void GlobalChainControls::SetGlobalDoublerDetune(GlobalChainView view, double detune) {
    SetParameter(view, false, kGlobalDoublerNodeId, kDoublerTypeUuid, "detune", detune);
}

void GlobalChainControls::SetGlobalInputGain(GlobalChainView view, double db) {
    if (!std::isfinite(db)) return;
    view.chain.inputGain = GlobalChainRuntime::ClampGainDb(db);
    // Takes the stored value, not the argument, so the executor gets the clamped gain. It stays in
    // dB, unlike the result of SetGlobalOutputGain.
    view.preExecutor.inputOffsetDb = view.chain.inputGain;
}

// Returns the stored gain as a linear factor and tells no executor, so applying it is up to the
// caller. A value that is not finite keeps the previous gain and returns its factor: a stored 0 dB
// gives 1.0, and -6 dB about 0.501.
double GlobalChainControls::SetGlobalOutputGain(GlobalChainView view, double db) {
    if (std::isfinite(db)) view.chain.outputGain = GlobalChainRuntime::ClampGainDb(db);
    return std::pow(10.0, view.chain.outputGain / 20.0);
}

} // namespace tonewell
