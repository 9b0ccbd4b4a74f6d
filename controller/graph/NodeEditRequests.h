#pragma once

// The page's edits of single nodes: channel mode, parameter value (a choice of the type's
// factory presets applies the chosen one's parameter set), bypass, title and config (with
// the capture of a hosted plug-in's state). Parameter, bypass and config changes go live
// on the running preset instance without a rebuild; a channel mode change rebuilds it; a
// title touches only the document. The live changes are skipped in composite edit mode:
// the composite's inner graph does not run under the ids it edits.
// Message thread; allocates.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "controller/MessageHandlerRegistry.h"
#include "controller/graph/GraphEditFrame.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

struct NodeEditRequestContext {
    GraphEditFrame frame;
    // The working copy, null without one.
    std::function<PresetDocument*()> workingCopy;
    std::function<std::string()> activePresetId;
    // The preset a live change without its own preset id goes to.
    std::function<std::string()> defaultPresetId;
    // Live changes of a running node (under the controller mutex); nothing when the
    // preset or the node is not running.
    std::function<void(const std::string& presetId, const std::string& nodeId, const std::string& key, double value)>
        setLiveParameter;
    // Several values in one step (one lock), in order.
    std::function<void(const std::string& presetId, const std::string& nodeId,
                       const std::vector<std::pair<std::string, double>>& values)>
        setLiveParameters;
    std::function<void(const std::string& presetId, const std::string& nodeId, bool enabled)> setLiveEnabled;
    // Returns why the running node refused the value (it keeps the one it had), else empty.
    std::function<std::string(const std::string& presetId, const std::string& nodeId, const std::string& key,
                              const std::string& value)>
        setLiveConfig;
    // The running node's config value (its processor's, else the stored one); empty when none.
    std::function<std::string(const std::string& presetId, const std::string& nodeId, const std::string& key)>
        liveConfig;
    std::function<void()> runPendingGraphRebuilds;
    // Brings a custom effect node up to date with its module; may be empty.
    std::function<void(GraphNode&)> refreshCustomEffectNode;
    // A config value just written into the edited graph's node, before its commit; may
    // change the node further. May be empty.
    std::function<void(GraphNode& node, const std::string& key)> configWritten;
    // A stored config change of the working copy, after its commit: a blend node that names
    // another blend is rebuilt with it. May be empty.
    std::function<void(const GraphNode& node, const std::string& key)> configCommitted;
    // Says why and returns true when the node of the edited graph cannot take the config
    // value; nothing has changed then. May be empty.
    std::function<bool(const GraphNode& node, const std::string& key, const std::string& value)> refuseConfig;
    std::function<void(const std::string& text)> sendToUi;
};

// "setSignalPathNodeChannelMode", "updateSignalPathNodeParam", "updateSignalPathNodeBypass",
// "renameSignalPathNode", "updateSignalPathNodeConfig". False when a type was taken already.
bool RegisterNodeEditRequests(MessageHandlerRegistry& registry, NodeEditRequestContext& context);

// Trimmed of spaces, tabs, CR and LF, then cut to at most 128 bytes without splitting a
// UTF-8 character.
std::string CleanNodeTitle(const std::string& title);

} // namespace tonewell
