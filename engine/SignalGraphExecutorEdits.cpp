// Live edits of a running graph: stereo input, dual-mono instances, switches, options,
// parameters and resources by node and by type, tempo, node queries, latency and
// deferred rebuild jobs.

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "engine/EffectTypeRegistry.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/SignalGraphExecutorInternal.h"
#include "platform/Log.h"

namespace tonewell {

namespace {

using executor_internal::kLogTag;

// Changes a built graph while its processors stay in place. Node setters for options, switches and
// parameters write to the graph description and to the main, right and spare processors, so an
// instance made later from the description matches those already playing. Edits that can alter the
// channel width go on to UpdateChannelModes once a schedule exists. Type searches and latency sums
// follow the run order and find nothing if the graph has no levels. Longer work leaves as a
// GraphRebuild job, and CommitGraphRebuild takes it back only if the build number and the
// processor still match.
std::atomic<SignalGraphExecutor::InnerExecutorFinder> innerExecutorFinder{nullptr};

// The three instances a node may have: main, right in use, right spare.
template <typename Fn>
void ForEachInstance(NodeState& state, Fn&& fn) {
    for (EffectProcessor* p : {state.processor.get(), state.rightProcessor.get(), state.spareRightProcessor.get()}) {
        if (p != nullptr) fn(*p);
    }
}

// The processor's own switch comes first, because a parameter may have turned it on or off without
// touching the description. A node with neither counts as enabled.
bool NodeIsEnabled(const NodeState& state, const GraphNode* node) {
    if (state.processor) return state.processor->enabled;
    if (node != nullptr) return node->enabled;
    return true;
}

} // namespace

// The finder is a callback, so this code can reach into composites without knowing their class.
// The release store pairs with the acquire load in InnerExecutorOf.
void SignalGraphExecutor::SetInnerExecutorFinder(InnerExecutorFinder finder) {
    innerExecutorFinder.store(finder, std::memory_order_release);
}

SignalGraphExecutor* SignalGraphExecutor::InnerExecutorOf(EffectProcessor* processor) {
    const InnerExecutorFinder finder = innerExecutorFinder.load(std::memory_order_acquire);
    // Until a finder is set, no processor counts as a composite and the recursive calls stop at
    // this level.
    return finder != nullptr && processor != nullptr ? finder(processor) : nullptr;
}

// ---------------------------------------------------------------------------------------
// Dual mono

bool SignalGraphExecutor::NeedsRightChannelInstance(const NodeState& state) {
    return state.processor && !state.processor->SupportsDualMono() && !state.processor->RequiresSerialPrepare();
}

// No queue is passed, so the resources are loaded before this returns and the caller gets an
// instance that only lacks Prepare and the tempo.
std::unique_ptr<EffectProcessor> SignalGraphExecutor::CreateRightChannelInstance(const GraphNode& node) {
    std::unique_ptr<EffectProcessor> instance = EffectTypes().Create(node.type);
    if (instance) {
        ApplyNodeSettings(*instance, node, nullptr);
        instance->SetStereoInput(false);
    }
    return instance;
}

void SignalGraphExecutor::SetDualMono(bool on) {
    dualMono = on;
    for (auto& [id, state] : nodeStates) {
        if (!state.processor) continue;
        if (on) {
            // Switching on uses a spare that was made ahead of time, so nothing is created or
            // prepared at this moment.
            if (state.spareRightProcessor && !state.rightProcessor) {
                state.rightProcessor = std::move(state.spareRightProcessor);
                // The prepared flag has to travel with the instance; otherwise one that failed to
                // prepare could be taken for a ready one.
                state.rightProcessorPrepared = state.spareRightProcessorPrepared;
                state.spareRightProcessorPrepared = false;
                // The spare may have been made before the last tempo change.
                if (tempo > 0.0 && std::find(tempoNodes.begin(), tempoNodes.end(), &state) != tempoNodes.end()) {
                    state.rightProcessor->SetParameter("bpm", tempo);
                }
            }
            // New instances are made here only before the graph is prepared. On a prepared graph a
            // node without a spare stays without a right instance, and
            // ListMissingRightChannelInstances reports it.
            if (!prepared && !state.rightProcessor && NeedsRightChannelInstance(state)) {
                if (const GraphNode* node = FindNodeDefinition(id)) {
                    state.rightProcessor = CreateRightChannelInstance(*node);
                    state.rightProcessorPrepared = false;
                }
            }
        }
        // Switching off leaves the right instance in the state for the next time;
        // UpdateChannelModes only detaches it from the run.
        state.processor->SetDualMono(on);
    }
    if (!schedule.empty()) {
        UpdateChannelModes(false);
    }
}

// Makes the second instances ahead of a switch to dual mono and parks them as spares, which the
// runs do not use. SetDualMono(true) later moves them into place.
void SignalGraphExecutor::EnsureRightChannelInstances() {
    for (auto& [id, state] : nodeStates) {
        if (!state.processor) continue;
        // A composite gets no second instance from this loop; the nodes inside it get theirs
        // instead.
        if (SignalGraphExecutor* inner = InnerExecutorOf(state.processor.get())) {
            inner->EnsureRightChannelInstances();
            continue;
        }
        if (state.rightProcessor || state.spareRightProcessor || !NeedsRightChannelInstance(state)) continue;
        const GraphNode* node = FindNodeDefinition(id);
        if (node == nullptr) continue;
        std::unique_ptr<EffectProcessor> spare = CreateRightChannelInstance(*node);
        if (!spare) continue;
        // Unlike the main processor, a new instance has missed every earlier SetTempo call.
        if (tempo > 0.0) spare->SetParameter("bpm", tempo);
        bool spareReady = false;
        if (prepared) {
            // An instance that fails to prepare is logged and still stored, with its flag false,
            // so the next call does not try to create it again.
            try {
                spare->Prepare(sampleRate, blockSize);
                spareReady = true;
            } catch (const std::exception& e) {
                LogLine("[GraphExecutor] node '" + id + "': right-channel instance failed to prepare: " + e.what());
            }
            // The right instance needs output buffers of its own, one block long, or its result
            // would overwrite that of the main processor.
            state.rightOutLeft.assign(static_cast<std::size_t>(blockSize), 0.0f);
            state.rightOutRight.assign(static_cast<std::size_t>(blockSize), 0.0f);
        }
        // Stored last, when the buffers and the outcome of Prepare are settled.
        state.spareRightProcessor = std::move(spare);
        state.spareRightProcessorPrepared = spareReady;
    }
}

// Only the instance in use counts: a node that has just a spare is still listed. With dual mono
// off nothing is missing and the list is empty.
std::vector<std::string> SignalGraphExecutor::ListMissingRightChannelInstances() const {
    std::vector<std::string> ids;
    if (!dualMono) return ids;
    for (const auto& [id, state] : nodeStates) {
        // Serial-prepare types (hosted plug-ins) never get a second instance; listing
        // them would keep the missing count above 0 for ever.
        if (NeedsRightChannelInstance(state) && !state.rightProcessor) {
            ids.push_back(id);
        }
    }
    return ids;
}

// ---------------------------------------------------------------------------------------
// Node options and switches

bool SignalGraphExecutor::IsEditorCommand(const std::string& key) {
    // These keys are actions, not settings. If they were kept in the description, every later
    // instance would be sent the command again through ApplyNodeSettings.
    return key == "showPluginEditor" || key == "openPluginEditor";
}

// Writes the description only and returns the main processor, or null for an unknown node; passing
// the value to the processors is left to the caller.
EffectProcessor* SignalGraphExecutor::StoreNodeConfig(const std::string& nodeId, const std::string& key,
                                                      const std::string& value) {
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr) return nullptr;
    if (!IsEditorCommand(key)) {
        for (GraphNode& node : graph.nodes) {
            if (node.id == nodeId) {
                node.config[key] = value;
                break;
            }
        }
    }
    return state->processor.get();
}

bool SignalGraphExecutor::SetNodeConfig(const std::string& nodeId, const std::string& key, const std::string& value) {
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr) return false;
    auto node =
        std::find_if(graph.nodes.begin(), graph.nodes.end(), [&](const GraphNode& n) { return n.id == nodeId; });
    // The old value is copied before StoreNodeConfig overwrites it, so that a refusal can be
    // undone. Empty means the key was not set, and undoing then erases it.
    std::optional<std::string> kept;
    if (node != graph.nodes.end())
        if (auto it = node->config.find(key); it != node->config.end()) kept = it->second;
    StoreNodeConfig(nodeId, key, value);
    SetConfigOnProcessors(*state, key, value);
    // An option may change how much delay the processor adds, so the stored figure is read again.
    RefreshNodeLatency(*state);
    // A node that refused the value plays the one it had; so does its description, which a
    // right-channel instance or a rebuild is made from.
    if (node != graph.nodes.end() && state->processor && !state->processor->ConfigRefusal().empty()) {
        if (kept) node->config[key] = *kept;
        else node->config.erase(key);
    }
    // True says that the node exists. A refused value returns true as well; the refusal itself has
    // to be read from the processor.
    return true;
}

void SignalGraphExecutor::SetConfigOnProcessors(NodeState& state, const std::string& key, const std::string& value) {
    ForEachInstance(state, [&](EffectProcessor& p) { p.SetConfig(key, value); });
}

std::string SignalGraphExecutor::GetNodeConfig(const std::string& nodeId, const std::string& key) const {
    const NodeState* state = FindNodeState(nodeId);
    // The live processor answers if there is one, since it knows the value in effect. The
    // description is the fallback for a node whose type could not be created.
    if (state != nullptr && state->processor) {
        return state->processor->GetConfig(key);
    }
    if (const GraphNode* node = FindNodeDefinition(nodeId)) {
        auto it = node->config.find(key);
        if (it != node->config.end()) return it->second;
    }
    return "";
}

EffectProcessor* SignalGraphExecutor::GetNodeProcessor(const std::string& nodeId) const {
    const NodeState* state = FindNodeState(nodeId);
    return state != nullptr ? state->processor.get() : nullptr;
}

// Applies an option to all nodes of one type, also inside composites, and returns the first
// refusal met, or an empty text. The type must match exactly, without alias lookup. This
// executor's own typeConfig is not changed here; SetTypeConfig does that.
std::string SignalGraphExecutor::SetConfigForType(const std::string& type, const std::string& key,
                                                  const std::string& value) {
    std::string refusal;
    for (auto& [id, state] : nodeStates) {
        if (!state.processor) continue;
        if (state.type == type) {
            SetConfigOnProcessors(state, key, value);
            if (refusal.empty()) refusal = state.processor->ConfigRefusal();
        } else if (SignalGraphExecutor* inner = InnerExecutorOf(state.processor.get())) {
            // Recorded in the inner executor as well, so a node it builds later starts with the
            // option.
            inner->typeConfig[type][key] = value;
            std::string innerRefusal = inner->SetConfigForType(type, key, value);
            if (refusal.empty()) refusal = std::move(innerRefusal);
        }
    }
    return refusal;
}

void SignalGraphExecutor::SetTypeConfig(const std::string& type, const std::string& key, const std::string& value) {
    // Stored before it is applied, so nodes made by a later build or as right-channel instances
    // receive it through ApplyNodeSettings.
    typeConfig[type][key] = value;
    SetConfigForType(type, key, value);
}

// Merges rather than replaces: keys in options overwrite, and keys that only this executor has
// stay as they are.
void SignalGraphExecutor::ImportTypeConfig(const std::map<std::string, std::map<std::string, std::string>>& options) {
    for (const auto& [type, entries] : options) {
        for (const auto& [key, value] : entries) {
            typeConfig[type][key] = value;
            SetConfigForType(type, key, value);
        }
    }
}

bool SignalGraphExecutor::SetEnabledForType(const std::string& type, bool on) {
    bool matched = false;
    // Walks the nodes in run order; a graph that could not be sorted has none here, so the result
    // is false.
    for (const auto& [statePtr, nodePtr] : orderedNodes) {
        NodeState& state = *statePtr;
        if (state.type != type) continue;
        matched = true;
        for (GraphNode& node : graph.nodes) {
            if (node.id == state.id) node.enabled = on;
        }
        if (!state.processor) continue;
        // The old state has to be read before the loop changes it, because ApplyBypassHold acts
        // only on a real change.
        const bool was = state.processor->enabled;
        ForEachInstance(state, [&](EffectProcessor& p) { p.enabled = on; });
        ApplyBypassHold(state, was, on);
        if (on) RefreshNodeLatency(state);
    }
    return matched;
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
    // A node without a processor still succeeds: its description has been changed, and a later
    // build will use it.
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
    // Nothing to do if the switch did not move, if there is no schedule yet, or if the node cannot
    // widen, since then its bypass leaves the channel count alone.
    if (was == on || schedule.empty() || !state.processor || !state.processor->CanWidenToStereo()) {
        return;
    }
    if (on) {
        // Enabled again, the node widens by itself. The hold is dropped and the modes are worked
        // out at once.
        state.bypassHold = 0;
        UpdateChannelModes(false);
    } else {
        // The hold is counted in samples, 12000 at 48000 Hz and at least 1. The channel modes are
        // not updated here, so the nodes behind stay in stereo for now.
        state.bypassHold = std::max(static_cast<int>(sampleRate * 0.25), 1);
    }
}

bool SignalGraphExecutor::SetNodeParameter(const std::string& nodeId, const std::string& parameterId, double value) {
    // Refused before anything is stored, so a NaN reaches neither the description nor a processor.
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
    // All three instances get the value. A spare left out would sound different once dual mono
    // switches it in.
    for (EffectProcessor* p : {state->processor.get(), state->rightProcessor.get(), state->spareRightProcessor.get()}) {
        if (p != nullptr) p->SetParameter(parameterId, value);
    }
    // A parameter may switch the effect on or change its latency.
    RefreshNodeLatency(*state);
    return true;
}

void SignalGraphExecutor::RefreshNodeLatency(NodeState& state) {
    // A negative figure or a missing processor counts as no delay.
    state.latencySamples = state.processor ? std::max(state.processor->GetLatencySamples(), 0) : 0;
}

// ---------------------------------------------------------------------------------------
// Stereo input and resources

void SignalGraphExecutor::SetStereoInput(int stereo) {
    // Reduced to 0 or 1 first, so going from 1 to 2 is no change and costs no update.
    const int value = stereo != 0 ? 1 : 0;
    const bool changed = value != stereoInput;
    stereoInput = value;
    if (changed && !schedule.empty()) {
        UpdateChannelModes(false);
    }
}

bool SignalGraphExecutor::ReloadNodeResource(const std::string& nodeId, const NodeResource& resource) {
    NodeState* state = FindNodeState(nodeId);
    if (state == nullptr || !state->processor) {
        return false;
    }
    // The same lookup as during a build, so library metadata reaches the processor here too.
    NodeResource enriched = EnrichResourceRef(resource, context);
    std::optional<std::filesystem::path> file = ResolveResourcePath(enriched, context);
    // If no file can be found, the processors are left alone and go on with what they have loaded.
    if (!file) {
        return false;
    }
    const std::vector<NodeResource> resources{enriched};
    const std::vector<std::filesystem::path> files{*file};
    // The second instances load the same file so both channels sound alike. The result returned is
    // that of the main processor, which loads last.
    if (state->rightProcessor) {
        state->rightProcessor->LoadResources(resources, files);
    }
    if (state->spareRightProcessor) {
        state->spareRightProcessor->LoadResources(resources, files);
    }
    return state->processor->LoadResources(resources, files);
}

// ---------------------------------------------------------------------------------------
// Tempo

void SignalGraphExecutor::SetTempo(double bpm) {
    // NaN compares unequal to everything, including itself, so without this test it would be
    // stored and sent on. An unchanged tempo is not sent again.
    if (std::isnan(bpm) || std::isnan(tempo) || bpm == tempo) return;
    tempo = bpm;
    for (NodeState* state : tempoNodes) {
        // Spare instances too, so one switched into use later plays in time.
        ForEachInstance(*state, [&](EffectProcessor& p) { p.SetParameter("bpm", bpm); });
    }
}

// ---------------------------------------------------------------------------------------
// Queries

NodeRef SignalGraphExecutor::FindNodeOfType(const std::string& type) {
    // Gives the first enabled node of exactly this type in run order, or an empty reference.
    for (const auto& [state, node] : orderedNodes) {
        if (state->type != type || !NodeIsEnabled(*state, node)) continue;
        NodeRef ref;
        ref.processor = state->processor.get();
        ref.rightProcessor = state->rightProcessor.get();
        for (GraphNode& candidate : graph.nodes) {
            if (candidate.id == state->id) {
                // Points into graph.nodes, and the processor pointers into the node state, so the
                // reference must not be used once the graph is built again.
                ref.node = &candidate;
                break;
            }
        }
        ref.id = state->idRef;
        return ref;
    }
    return NodeRef{};
}

void SignalGraphExecutor::SetNodeRefParameter(const NodeRef& ref, const std::string& parameterId, double value) {
    if (!std::isfinite(value)) {
        LogLine("[GraphExecutor] parameter '" + parameterId + "' is not a finite number; ignored");
        return;
    }
    if (ref.node != nullptr) {
        // Only a parameter the description already has is updated; unlike SetNodeParameter, this
        // adds no new entry.
        auto it = ref.node->params.find(parameterId);
        if (it != ref.node->params.end()) it->second = value;
    }
    if (ref.processor != nullptr) ref.processor->SetParameter(parameterId, value);
    if (ref.rightProcessor != nullptr) ref.rightProcessor->SetParameter(parameterId, value);
    // The spare instance of the same node stays in step as well.
    if (ref.id) {
        NodeState* state = FindNodeState(*ref.id);
        // The id may by now belong to a node with another processor. Comparing the pointer makes
        // sure the spare and the stored latency belong to the node that was meant.
        if (state != nullptr && state->processor.get() == ref.processor && state->spareRightProcessor) {
            state->spareRightProcessor->SetParameter(parameterId, value);
        }
        if (state != nullptr && state->processor.get() == ref.processor) RefreshNodeLatency(*state);
    }
}

std::vector<std::string> SignalGraphExecutor::NodeIdsOfType(const std::string& type, bool includeBypassed) const {
    const EffectTypeRegistry& registry = EffectTypes();
    // Both sides are resolved, so asking by an old alias finds nodes saved under the new name and
    // the other way round.
    const std::string wanted = registry.ResolveAlias(type);
    std::vector<std::string> ids;
    for (const auto& [state, node] : orderedNodes) {
        if (registry.ResolveAlias(state->type) != wanted) continue;
        if (!includeBypassed && !NodeIsEnabled(*state, node)) continue;
        ids.push_back(state->id);
    }
    return ids;
}

// Bypassed nodes count too, so this can name another node than FindNodeOfType does for the same
// type.
std::string SignalGraphExecutor::FirstNodeIdOfType(const std::string& type) const {
    std::vector<std::string> ids = NodeIdsOfType(type, true);
    return ids.empty() ? std::string() : ids.front();
}

std::vector<std::string> SignalGraphExecutor::ListNodeTypes() const {
    return CollectNodeTypes();
}

int SignalGraphExecutor::GetLatencySamples() const {
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // SumAlongLongestPath takes.
    return SumAlongLongestPath([](const EffectProcessor& p) { return p.GetLatencySamples(); });
}

int SignalGraphExecutor::GetWarmUpSamples() const {
    return SumAlongLongestPath([](const EffectProcessor& p) { return std::max(0, p.GetWarmUpSamples()); });
}

int SignalGraphExecutor::GetEnvelopeSettleSamples() const {
    return SumAlongLongestPath([](const EffectProcessor& p) { return std::max(0, p.GetEnvelopeSettleSamples()); });
}

// Each node's sum is its own figure plus the largest sum among its sources. With A of 10 feeding B
// of 20 and C of 5, and both feeding the output, B has 30, C has 15 and the output 30. Parallel
// branches are compared, not added.
int SignalGraphExecutor::SumAlongLongestPath(int (*own)(const EffectProcessor&)) const {
    std::map<std::string, int> sum;
    for (const std::string& id : order) {
        int incoming = 0;
        auto edges = incomingEdges.find(id);
        if (edges != incomingEdges.end()) {
            for (std::size_t index : edges->second) {
                if (index >= graph.edges.size()) continue;
                // order lists sources before the nodes they feed, so their sums are already in the
                // map.
                auto from = sum.find(graph.edges[index].from);
                if (from != sum.end()) incoming = std::max(incoming, from->second);
            }
        }
        const NodeState* state = FindNodeState(id);
        // A bypassed node, or one without a processor, adds nothing but passes on what came in.
        const int figure = state != nullptr && state->processor && state->processor->enabled ? own(*state->processor) : 0;
        sum[id] = incoming + figure;
    }
    // The output node's sum is the answer even if a side branch is longer. Without that node the
    // longest path anywhere counts, and an unsorted graph gives 0.
    auto output = sum.find("__output__");
    if (output != sum.end()) return output->second;
    int largest = 0;
    for (const auto& [id, value] : sum) largest = std::max(largest, value);
    return largest;
}

// ---------------------------------------------------------------------------------------
// Deferred rebuilds

std::unique_ptr<GraphRebuild> SignalGraphExecutor::CreateGraphRebuild() {
    // The controller polls this under its mutex on every tick, while blocks try to take
    // that mutex: with nothing pending it must not allocate.
    std::unique_ptr<GraphRebuild> rebuild;
    for (auto& [id, state] : nodeStates) {
        // Spares are not asked, in line with CommitGraphRebuild, which accepts only the main and
        // the right processor.
        for (EffectProcessor* p : {state.processor.get(), state.rightProcessor.get()}) {
            if (p == nullptr) continue;
            if (std::unique_ptr<DeferredRebuild> job = p->CreateDeferredRebuild()) {
                if (!rebuild) rebuild = std::make_unique<GraphRebuild>();
                rebuild->entries.push_back(GraphRebuild::Entry{id, p, std::move(job)});
            }
        }
    }
    // The number ties the job to the processors of this build; null is returned when no processor
    // had work to hand out.
    if (rebuild) rebuild->graphBuild = buildNumber;
    return rebuild;
}

void SignalGraphExecutor::CommitGraphRebuild(DeferredRebuild* job) {
    // The cast gives null for a null job and for a job of another kind, and both are ignored.
    auto* rebuild = dynamic_cast<GraphRebuild*>(job);
    if (rebuild == nullptr) return;
    // A job from before the last rebuild (or from another executor) targets processors
    // that are gone, even where a new one happens to sit at the same address.
    if (rebuild->graphBuild != buildNumber) return;
    for (GraphRebuild::Entry& entry : rebuild->entries) {
        NodeState* state = FindNodeState(entry.nodeId);
        if (state == nullptr || entry.target == nullptr) continue;
        // The stored pointer is only compared until it matches a living processor of the same
        // node, and used after that.
        if (entry.target == state->processor.get() || entry.target == state->rightProcessor.get()) {
            entry.target->CommitDeferredRebuild(entry.job.get());
        }
        // Otherwise the processor was replaced while the job ran: the result is stale.
    }
}

} // namespace tonewell
