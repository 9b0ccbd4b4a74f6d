// PluginController: the resource library: start-up, the walk over every use of a library
// resource (the usage, delete and cleanup requests read it), and files given to nodes.

#include "controller/PluginController.h"

#include <algorithm>
#include <stdexcept>

#include "engine/graph/GraphEdits.h"
#include "controller/presets/EffectPresets.h"
#include "controller/presets/PresetDocumentJson.h"
#include "controller/presets/PresetSources.h"
#include "effects/neural/models/NamModelMetadata.h"

namespace tonewell {

void PluginController::InitializeResourceLibrary() {
    ResourceLibraryService::Environment env{resourceLibrary_,
                                            [this]() -> storage::JsonStore& { return GetJsonStore(); },
                                            dataRoot_ / "resources",
                                            [this](const std::string& line) { Log(line); }};
    resourceService_ = std::make_unique<ResourceLibraryService>(std::move(env));
    resourceService_->LoadFromStore();
    if (resourceService_->CollapseDoubledHashFileNames()) TouchSharedSyncState({"resourceLibrary"});
    resourceService_->NormalizeCategoriesAndMetadata();
    Log("Loaded " + std::to_string(resourceLibrary_.Size()) + " resources from " +
        GetJsonStore().Path().generic_string());
}

ResourceLibraryService& PluginController::Resources() {
    if (!resourceService_) throw std::runtime_error("the resource library is not ready before start-up");
    return *resourceService_;
}

void PluginController::ForEachResourceUse(StoredUseSource source, const ResourceUseVisitor& visit) {
    if (workingCopy_) WalkPresetResourceUses(*workingCopy_, visit);
    // Only presets that still have a mixer slot: the document cache can outlive a switch.
    std::vector<std::string> slots = GetActivePresetIds();
    std::sort(slots.begin(), slots.end());
    for (const std::string& id : slots) {
        auto text = activePresetDocuments_.find(id);
        if (text == activePresetDocuments_.end()) continue;
        if (std::optional<Preset> preset = PresetDocumentFromJson(text->second)) WalkPresetResourceUses(*preset, visit);
    }
    if (source == StoredUseSource::Live) {
        ForEachStoredResourceUse(visit);
    } else {
        EnsureResourceUsageDiskIndex();
        for (const auto& [key, uses] : resourceUsageDiskIndex_)
            for (const ResourceUse& use : uses) visit(key, use);
    }
    // Model blends: every model a blend names is a "nam" use, whatever its library type.
    if (blends_.library.is_array()) {
        for (const nlohmann::json& blend : blends_.library) {
            if (!blend.is_object()) continue;
            std::string name = BlendTextMember(blend, "name");
            if (name.empty()) name = BlendTextMember(blend, "id");
            if (name.empty()) name = "Unnamed blend";
            for (const std::string& model : ForEachBlendModelResource(blend))
                visit(ResourceKey("nam", model), ResourceUse{"blend", name});
        }
    }
    // Composites: the copy open in edit mode (its unsaved inner graph), then every
    // definition of the library.
    {
        auto compositeUse = [](const CompositeEffectDefinition& d) {
            return ResourceUse{"composite", !d.name.empty() ? d.name
                                            : !d.id.empty() ? d.id
                                                            : std::string("Unnamed composite")};
        };
        if (compositeEdit_) WalkGraphResourceUses(compositeEdit_->innerGraph, compositeUse(*compositeEdit_), visit);
        for (const CompositeEffectDefinition& d : composites_->Definitions())
            WalkGraphResourceUses(d.innerGraph, compositeUse(d), visit);
    }
    // Custom effect entries: the module each one runs.
    for (const CustomEffectEntry& entry : customEffects_.Entries()) {
        if (entry.moduleResourceType.empty() || entry.moduleResourceId.empty()) continue;
        visit(ResourceKey(entry.moduleResourceType, entry.moduleResourceId),
              ResourceUse{"customEffect", !entry.name.empty() ? entry.name
                                          : !entry.id.empty() ? entry.id
                                                              : std::string("Unnamed custom effect")});
    }
    WalkGraphResourceUses(globalChain_.preChainGraph, {"globalChain", "pre-chain"}, visit);
    WalkGraphResourceUses(globalChain_.postChainGraph, {"globalChain", "post-chain"}, visit);
}

void PluginController::ForEachStoredResourceUse(const ResourceUseVisitor& visit) {
    ForEachStoredPresetResourceUse([&visit](const Preset& preset) { WalkPresetResourceUses(preset, visit); });
    // The user's effect presets, then the factory ones (whether or not they are shown).
    auto visitEffectPreset = [&visit](const ResourceRef& slot, const std::string& name) {
        if (!slot.resourceType.empty() && !slot.resourceId.empty())
            visit(ResourceKey(slot.resourceType, slot.resourceId), ResourceUse{"effectPreset", name});
    };
    const nlohmann::json effectPresets =
        NormalizeEffectPresetsDocument(documents_->LoadUIStorageDocument(kEffectPresetsDocument, nlohmann::json()));
    VisitEffectPresetResources(effectPresets["byEffectType"], visitEffectPreset);
    VisitEffectPresetResources(factoryArchives_.effectPresets, visitEffectPreset);
}

void PluginController::ForEachStoredPresetResourceUse(const std::function<void(const Preset&)>& visit) {
    for (const PresetDocument& stored : ListPresetDocuments()) visit(stored);
    // Shipped presets can be played without ever reaching the store: their resources are
    // in use as long as they ship. The throwing exists(): a folder that is there but cannot
    // be looked at must stop a delete rather than pass as empty.
    const std::filesystem::path factory = FactoryPresetsFolder(host_.GetResourceRoot(), userDataFolder_);
    if (std::filesystem::exists(factory))
        for (const PresetDocument& shipped : ScanPresetFolder(factory)) visit(shipped);
    for (const auto& [id, preset] : factoryArchives_.presets) visit(preset);
}

void PluginController::EnsureResourceUsageDiskIndex() {
    if (resourceUsageDiskIndexBuilt_) return;
    resourceUsageDiskIndex_.clear();
    // Built aside: a walk that throws leaves the index unbuilt for the next query.
    std::unordered_map<std::string, std::vector<ResourceUse>> index;
    ForEachStoredResourceUse([&index](const std::string& key, const ResourceUse& use) {
        std::vector<ResourceUse>& uses = index[key];
        const bool seen = std::any_of(uses.begin(), uses.end(), [&](const ResourceUse& u) {
            return u.usageKind == use.usageKind && u.usageName == use.usageName;
        });
        if (!seen) uses.push_back(use);
    });
    resourceUsageDiskIndex_ = std::move(index);
    resourceUsageDiskIndexBuilt_ = true;
}

void PluginController::InvalidateResourceUsageDiskIndex() {
    resourceUsageDiskIndexBuilt_ = false;
    resourceUsageDiskIndex_.clear();
}

std::optional<ResourceUse> PluginController::FindFirstResourceUse(const std::string& type, const std::string& id,
                                                                  StoredUseSource source) {
    const std::string key = ResourceKey(type, id);
    std::optional<ResourceUse> first;
    ForEachResourceUse(source, [&](const std::string& used, const ResourceUse& use) {
        if (!first && used == key) first = use;
    });
    return first;
}

std::vector<ResourceUse> PluginController::FindResourceUses(const std::string& type, const std::string& id,
                                                          StoredUseSource source) {
    const std::string key = ResourceKey(type, id);
    std::vector<ResourceUse> uses;
    ForEachResourceUse(source, [&](const std::string& used, const ResourceUse& use) {
        if (used != key) return;
        const bool seen = std::any_of(uses.begin(), uses.end(), [&](const ResourceUse& u) {
            return u.usageKind == use.usageKind && u.usageName == use.usageName;
        });
        if (!seen) uses.push_back(use);
    });
    return uses;
}

std::unordered_set<std::string> PluginController::CollectResourceKeysInUse() {
    std::unordered_set<std::string> keys;
    ForEachResourceUse(StoredUseSource::Live, [&](const std::string& key, const ResourceUse&) { keys.insert(key); });
    return keys;
}

std::vector<MissingResource> PluginController::WorkingCopyUnplayableResources() {
    if (!workingCopy_) return {};
    const SignalGraph& graph = workingCopy_->graph;
    std::vector<std::string> ids;
    for (const GraphNode& node : graph.nodes)
        if (node.enabled && !node.resources.empty()) ids.push_back(node.id);
    // Asked of the running nodes, only when a pedal has files: every full state asks, so
    // the read takes no lock the blocks try.
    std::unordered_set<std::string> silent;
    if (!ids.empty()) {
        ReadMixerList([&] {
            if (const PresetInstance* instance = mixer_->instanceList.FindLive(DefaultEditPresetId()))
                for (const std::string& id : ids)
                    if (const EffectProcessor* processor = instance->executor.GetNodeProcessor(id))
                        // A node that read its file and waits for the preparation to build it plays it then.
                        if (!processor->IsReady() && (instance->executor.prepared || processor->GetResourcePath().empty()))
                            silent.insert(id);
        });
    }
    if (silent.empty()) return {};
    return missingResources_.UnplayableOf(graph, [&](const GraphNode& node) { return silent.count(node.id) > 0; });
}

bool PluginController::SetNodeResourceFromFile(const std::string& effectType, const std::string& resourceType,
                                               const std::filesystem::path& file, bool push) {
    return tonewell::SetNodeResourceFromFile(graphContexts_->nodeResources, effectType, resourceType, file, push);
}

void PluginController::ApplyInputCalibrationToNode(const std::string& nodeId) {
    if (nodeId.empty() || !workingCopy_) return;
    GraphNode* node = FindGraphNode(workingCopy_->graph, nodeId);
    if (node == nullptr || !IsNamEffectType(node->type)) return;
    // The interface level and its switch are set on live nodes only, never stored. The
    // active scene's copy of the node changes too: the next commit copies it over.
    auto tidy = [](GraphNode& n) {
        for (const char* runtime : {"calibrationInputLevel", "calibrationInputLevelEnabled", "calibrationOutputLevel"})
            n.params.erase(runtime);
        n.params.emplace("useCalibration", 1.0);
    };
    tidy(*node);
    const double live = node->params["useCalibration"] <= 0.5 ? 0.0 : 1.0;
    if (PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId()))
        if (GraphNode* inScene = FindGraphNode(scene->graph, nodeId)) tidy(*inScene);
    RefreshWorkingCopyJson();
    MarkHostStateDirty();
    if (activePresetId_.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    mixer_->SetInstanceNodeParameter(activePresetId_, nodeId, "useCalibration", live);
    if (namCalibrationLevelDbu_)
        mixer_->SetInstanceNodeParameter(activePresetId_, nodeId, "calibrationInputLevel", *namCalibrationLevelDbu_);
    mixer_->SetInstanceNodeParameter(activePresetId_, nodeId, "calibrationInputLevelEnabled",
                                     namCalibrationLevelDbu_ ? 1.0 : 0.0);
}

} // namespace tonewell
