/*
 * Carries an edit from the graph the page changes to the engine that plays it. An editor changes
 * the graph from GetEditableGraph, CommitActiveSceneGraph copies the scene into the working graph,
 * and PushWorkingCopyToEngine builds an instance from that and hands it to the mixer. Choosing a
 * scene runs through the same commit and push. While a composite is being edited, its inner graph
 * takes the place of the preset's.
 */
#include "controller/PluginController.h"

#include <chrono>
#include <exception>

#include "controller/graph/CustomEffectNodes.h"
#include "engine/graph/GraphNormalization.h"
#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/PresetDocumentJson.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell {

using nlohmann::json;

// ---------------------------------------------------------------------------------------
// Graph editing and scenes: the edit frame

SignalGraph* PluginController::GetEditableGraph() {
    // An open composite edit comes first, even with a preset loaded. The pointer returned leads
    // into compositeEdit_ or workingCopy_ and must not be kept once either is replaced; it is null
    // when neither exists.
    if (compositeEdit_) return &compositeEdit_->innerGraph;
    if (!workingCopy_) return nullptr;
    workingCopy_->EnsureScenes();
    PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId());
    // Without a matching scene the edit goes to the working graph itself.
    return scene != nullptr ? &scene->graph : &workingCopy_->graph;
}

// The scene's graph is the source and the working graph the copy, so edits made only to the
// working graph are overwritten here. Call it after an edit and before the push, which prepares
// the preset from the scenes.
void PluginController::CommitActiveSceneGraph() {
    if (!workingCopy_) return;
    workingCopy_->EnsureScenes();
    const std::string resolved = GetActiveSceneId();
    PresetScene* scene = workingCopy_->FindScene(resolved);
    // There is no scene graph to copy from, so the choice of scene is left to ActivateScene.
    if (scene == nullptr) {
        workingCopy_->ActivateScene(resolved, activeSceneId_);
        return;
    }
    NormalizeSignalGraph(scene->graph);
    workingCopy_->graph = scene->graph;
    NormalizeSignalGraph(workingCopy_->graph);
    activeSceneId_ = resolved;
}

// Everything is prepared on a copy, and the members are replaced only after the engine has the new
// instance. If the build fails, the working copy, the active ids and the sound stay as they were
// and the page gets the reason.
void PluginController::PushWorkingCopyToEngine() {
    if (!workingCopy_) return;
    PresetDocument prepared = *workingCopy_;
    std::string sceneId = activeSceneId_;
    // The scene id goes into a local variable, so activeSceneId_ does not move if the build below
    // fails.
    prepared.ActivateScene(GetActiveSceneId(), sceneId);
    // The edits refreshed the working copy from the modules already.
    for (GraphNode& node : prepared.graph.nodes) RefreshCustomEffectNode(node, CustomEffectDescriptorSource::CacheFirst);
    EmbedBlendDefinitionsInPreset(prepared);
    const std::string presetId = DefaultEditPresetId();
    std::vector<PresetProblem> problems;
    // Built outside the mutex: blocks keep running on the old instance meanwhile.
    std::string reason;
    std::unique_ptr<PresetInstance> instance = TryBuildPresetInstance(
        prepared, presetId, prepared.name, problems, "Cannot rebuild preset '" + presetId + "' after an edit", &reason);
    if (!instance) {
        PostError("The engine could not take the edit", reason);
        return;
    }
    // An edit keeps the slot's balance and the mix gain: the new instance crossfades in
    // place of the old one. A preset not in the mixer becomes the running preset.
    bool committed = false;
    std::vector<std::unique_ptr<PresetInstance>> incoming;
    incoming.push_back(std::move(instance));
    if (mixer_->GetSlotState(presetId)) {
        PresetSwitch swap;
        swap.kind = PresetSwitch::Kind::Swap;
        swap.presetId = presetId;
        swap.incoming = std::move(incoming);
        mixer_->MakeSwitch(swap, mutex_);
        // Taken back from the swap: an instance the mixer did not accept is still in here.
        incoming = std::move(swap.incoming);
    }
    // An instance left at this point was taken by no swap, either because the preset has no slot
    // or because the swap handed it back. Committing it covers both cases.
    if (!incoming.empty() && incoming.front()) {
        MakeEngineSwitch(PresetSwitch::Kind::Commit, std::move(incoming));
        committed = true;
    }
    // The preset now plays alone: the slots it replaced are gone with their edits and texts.
    if (committed) {
        unsavedEdits_.ForgetAllSlots();
        activePresetDocuments_.clear();
    }
    mixer_->CompleteInstanceHandOvers();
    workingCopy_ = std::move(prepared);
    activeSceneId_ = sceneId;
    activePresetId_ = presetId;
    RefreshWorkingCopyJson();
    // Must follow the clear above, which would otherwise remove this entry, and the JSON refresh,
    // which makes the text match the new working copy.
    activePresetDocuments_[presetId] = workingCopyJson_;
    // One report per new set of problems, not one per edit of a preset that keeps them.
    if (problems != lastPushProblems_) ReportPresetProblems(presetId, problems);
    lastPushProblems_ = std::move(problems);
    UpdateHostLatency();
    MarkHostStateDirty();
}

void PluginController::SelectSceneByIndex(std::size_t index) {
    if (!workingCopy_) return;
    // Done while the old scene is still the active one, so the plug-in states are kept with the
    // scene they belong to.
    FoldHostedPluginLiveStateIntoWorkingCopy();
    workingCopy_->EnsureScenes();
    // Indexes count from 0: with three scenes, 3 is ignored.
    if (index >= workingCopy_->scenes.size()) return;
    const std::string sceneId = workingCopy_->scenes[index].id;
    // Choosing the scene that already plays does not rebuild the engine.
    if (sceneId == GetActiveSceneId()) return;
    // The scene must be active before the commit, which looks up the active scene to decide which
    // graph to copy.
    workingCopy_->ActivateScene(sceneId, activeSceneId_);
    CommitActiveSceneGraph();
    PushWorkingCopyToEngine();
    NotifyPresetLoaded();
}

void PluginController::EnsureWorkingCopyEndpoints() {
    if (!workingCopy_) return;
    SignalGraph& graph = workingCopy_->graph;
    // Only a graph with no nodes at all gets this start: an input wired straight to an output at
    // gain 1.0, so the signal passes unchanged. A graph that has nodes is left to the
    // normalization below.
    if (graph.nodes.empty()) {
        GraphNode input;
        input.id = kGraphInputNodeId;
        input.type = kGraphInputNodeType;
        GraphNode output;
        output.id = kGraphOutputNodeId;
        output.type = kGraphOutputNodeType;
        graph.nodes = {std::move(input), std::move(output)};
        graph.edges = {GraphEdge{kGraphInputNodeId, kGraphOutputNodeId, 0, 0, 1.0}};
    }
    NormalizeSignalGraph(graph);
}

void PluginController::RefreshCustomEffectNode(GraphNode& node, CustomEffectDescriptorSource source) {
    CustomEffectNodeContext context;
    context.source = source;
    // The file the engine will load for the same reference, so the parameters shown are
    // those of the module that runs.
    context.resolvePath = [this](const ResourceRef& resource) {
        return SignalGraphExecutor::ResolveResourcePath(resource, &resourceResolver_);
    };
    context.log = [this](const std::string& line) { Log(line); };
    // The qualification is needed: inside the class the plain name finds this member and hides the
    // free function.
    tonewell::RefreshCustomEffectNode(context, node);
}

// Replaces an edit that was already open, along with its changes. From here on GetEditableGraph
// returns the inner graph of this definition.
void PluginController::BeginCompositeEdit(CompositeEffectDefinition definition) {
    compositeEdit_ = std::move(definition);
    SendCompositeEditState();
}

namespace {

// The page is told bypassed, the opposite of enabled. params and config start as objects, so a
// node without entries sends {} and not null; title and resources are left out when empty.
json CompositeEditNodeJson(const GraphNode& node) {
    json j = {{"id", node.id},
              {"type", node.type},
              {"displayName", node.label},
              {"category", node.category},
              {"bypassed", !node.enabled},
              {"params", json::object()},
              {"config", json::object()}};
    if (!node.title.empty()) j["title"] = node.title;
    for (const auto& [key, value] : node.params) j["params"][key] = value;
    for (const auto& [key, value] : node.config) j["config"][key] = value;
    if (!node.resources.empty()) {
        json resources = json::array();
        // A resource without a parameter value still sends the key, with null, so the page can
        // tell unset from 0.
        for (const ResourceRef& r : node.resources)
            resources.push_back({{"resourceType", r.resourceType},
                                 {"resourceId", r.resourceId},
                                 {"filePath", r.filePath.string()},
                                 {"embeddedId", r.embeddedId},
                                 {"parameterId", r.parameterId},
                                 {"parameterValue", r.parameterValue ? json(*r.parameterValue) : json()}});
        j["resources"] = std::move(resources);
    }
    return j;
}

} // namespace

// Does nothing unless a composite is open, so it can be called after an edit without asking first.
// The graph goes out twice, inside the definition and as the node and edge lists built here.
void PluginController::SendCompositeEditState() {
    if (!compositeEdit_) return;
    const CompositeEffectDefinition& d = *compositeEdit_;
    json nodes = json::array();
    for (const GraphNode& node : d.innerGraph.nodes) nodes.push_back(CompositeEditNodeJson(node));
    json edges = json::array();
    for (const GraphEdge& e : d.innerGraph.edges)
        edges.push_back({{"from", e.from}, {"to", e.to}, {"fromPort", e.fromPort}, {"toPort", e.toPort}, {"gain", e.gain}});
    SendToUI(ToCompactJson(json{{"type", "compositeEditState"},
                                {"compositeId", d.id},
                                {"name", d.name},
                                {"category", d.category},
                                {"description", d.description},
                                {"author", d.author},
                                {"tags", d.tags},
                                {"definition", CompositeEffectDefinitionToJson(d)},
                                {"graph", {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}}}));
}

// The flag is kept in two places, the controller's own and the mixer's, and both must be set
// together; this is the place that does so.
void PluginController::SetOutputMuted(bool muted) {
    outputMuted_ = muted;
    mixer_->outputMuted.store(muted);
}

// Time in steps of 100 ns, ten million to the second, so 1.5 s counts as 15000000. A clock set in
// nodeIdClock_ replaces the system clock and must count in the same unit if its ids are to be
// comparable.
std::int64_t PluginController::NodeIdTicks() const {
    if (nodeIdClock_) return nodeIdClock_();
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    // The cast drops what is finer than one step. The system clock can be set back, so later calls
    // are not certain to give larger numbers.
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace tonewell
