// Fills the node-resource requests' ports: the edit frame, the working copy and the
// active scene's graph, the library's records and its save handler, composites, the
// host's file chooser, input calibration, and the hosted plug-in resource loads.

#include "controller/PluginController.h"

#include "controller/graph/NodeResourceRequests.h"

namespace tonewell {

using nlohmann::json;

void PluginController::FillNodeResourcePorts(NodeResourceRequestContext& c) {
    c.frame = MakeGraphEditFrame();
    c.workingCopy = [this]() -> PresetDocument* { return workingCopy_ ? &*workingCopy_ : nullptr; };
    c.sceneGraph = [this]() -> SignalGraph* {
        if (!workingCopy_) return nullptr;
        workingCopy_->EnsureScenes();
        PresetScene* scene = workingCopy_->FindScene(GetActiveSceneId());
        return scene != nullptr ? &scene->graph : &workingCopy_->graph;
    };
    c.ensureWorkingCopyEndpoints = [this] { EnsureWorkingCopyEndpoints(); };
    c.listByType = [this](const std::string& type) { return resourceLibrary_.ListByType(type); };
    c.findComposite = [this](const std::string& id) { return composites_ ? composites_->Find(id) : nullptr; };
    c.applyInputCalibration = [this](const std::string& nodeId) { ApplyInputCalibrationToNode(nodeId); };
    c.browseFile = [this](BrowseFileType kind, const std::string& title, IPluginHost::BrowseCallback done) {
        host_.BrowseFileAsync(kind, title, std::move(done));
    };
    c.saveLocalResource = [this](const json& request) { registry_.TryDispatch("saveLocalLibraryResource", request); };
    c.refreshCustomEffectNode = [this](GraphNode& node) { RefreshCustomEffectNode(node); };
    c.sendToUi = [this](const std::string& text) { SendToUI(text); };
    c.setNodePrimaryResource = [this](const std::string& nodeId, const ResourceRef& ref, bool push) {
        return SetNodePrimaryResource(nodeId, ref, push);
    };
    c.reportLoadFailure = [this](const std::string& nodeId, const ResourceRef& ref, int index) {
        return ReportHostedPluginResourceLoadFailure(nodeId, ref, index);
    };
    c.reportLoadCompleted = [this](const std::string& nodeId, const ResourceRef& ref, int index) {
        ReportHostedPluginResourceLoadCompleted(nodeId, ref, index);
    };
    c.dropFailedResource = [this](const std::string& nodeId, const ResourceRef& ref, int index) {
        DropFailedHostedPluginResource(nodeId, ref, index);
    };
    c.openEditorAfterLoad = [this](const std::string& nodeId, const ResourceRef& ref, bool open) {
        OpenPluginEditorAfterLoad{*this, open}(nodeId, ref);
    };
}

} // namespace tonewell
