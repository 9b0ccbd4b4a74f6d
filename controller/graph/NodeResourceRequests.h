#pragma once

// The page's changes of a node's resource slots: "updateNodeResource" sets a slot from a
// library id, a file, an embedded id or a parameter; "browseNodeResource" asks the host's
// file chooser for a file, which the library then adds and gives to the node. The model
// and impulse-response load requests assign a file to the first node of a type through
// SetNodeResourceFromFile. A resource change rebuilds the edited preset's instance; a
// hosted plug-in node then tells the page whether its new plug-in loaded (one that failed
// is taken off the node again) and opens its editor when the page asked for it.
// Message thread; allocates.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"
#include "controller/graph/GraphEditFrame.h"
#include "controller/presets/PresetDocument.h"
#include "controller/resources/ResourceRecord.h"
#include "engine/composite/CompositeEffectDefinition.h"

namespace tonewell {

struct NodeResourceRequestContext {
    GraphEditFrame frame;
    std::function<PresetDocument*()> workingCopy;
    // The working copy's active scene graph, whatever the composite edit mode; null
    // without a working copy.
    std::function<SignalGraph*()> sceneGraph;
    std::function<void()> ensureWorkingCopyEndpoints;
    // The library's records of a type, in its order.
    std::function<std::vector<ResourceRecord>(const std::string& type)> listByType;
    // The composite definition of this id, or null.
    std::function<const CompositeEffectDefinition*(const std::string& id)> findComposite;
    // Puts the node's neural amp calibration parameters in order after its model changed.
    std::function<void(const std::string& nodeId)> applyInputCalibration;
    // May be empty.
    std::function<void(GraphNode&)> refreshCustomEffectNode;
    std::function<void(BrowseFileType, const std::string& title, IPluginHost::BrowseCallback)> browseFile;
    // The library's "saveLocalLibraryResource" handler: adds the file and, with a
    // "nodeId", gives the new record to that node.
    std::function<void(const nlohmann::json& request)> saveLocalResource;
    std::function<void(const std::string& text)> sendToUi;
    // The hosted plug-in steps of a change (see PluginController): the first slot set
    // with the stale-state drop, then after a rebuild the load report, the removal of a
    // plug-in that failed and the editor the page asked to see.
    std::function<bool(const std::string& nodeId, const ResourceRef& reference, bool push)> setNodePrimaryResource;
    std::function<bool(const std::string& nodeId, const ResourceRef& reference, int index)> reportLoadFailure;
    std::function<void(const std::string& nodeId, const ResourceRef& reference, int index)> reportLoadCompleted;
    std::function<void(const std::string& nodeId, const ResourceRef& reference, int index)> dropFailedResource;
    std::function<void(const std::string& nodeId, const ResourceRef& reference, bool open)> openEditorAfterLoad;
};

// "updateNodeResource", "browseNodeResource". False when a type was taken already.
bool RegisterNodeResourceRequests(MessageHandlerRegistry& registry, NodeResourceRequestContext& context);

// Gives the first node of exactly this type in the working copy's active scene graph a
// reference to the file (to the library record of that type naming the same file, when
// there is one) in its first slot, commits the scene and, with push, rebuilds the preset
// instance. False without a working copy or such a node.
bool SetNodeResourceFromFile(NodeResourceRequestContext& context, const std::string& effectType,
                             const std::string& resourceType, const std::filesystem::path& file, bool push);

// Lexically normal, "/" for "\\", UTF-8, ASCII lower case: two spellings of one path
// compare equal.
std::string ResourcePathKey(const std::filesystem::path& path);

// Chooser kind of a resource type: "nam" models, "ir" impulses, "plugin" plug-ins, any file.
BrowseFileType BrowseFileTypeForResource(const std::string& resourceType);

// The highest slot index "updateNodeResource" accepts; a larger one changes nothing.
inline constexpr int kMaxNodeResourceIndex = 63;

} // namespace tonewell
