#pragma once

// What tells two hosted plug-in nodes apart: the resource key (the first "plugin" slot
// naming a library id or a file) and the identity key (what the running plug-in reported
// about itself, else the resource key). A node whose plug-in resource changed drops the
// state and identity it kept for the previous plug-in. Any thread; allocates.

#include <string>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

// "res:" + id of the first "plugin" slot with an id, else "path:" + the first one's file
// (UTF-8, "/" for "\\"); an entry with neither is passed over. Empty without such a slot.
std::string HostedPluginResourceKey(const GraphNode& node);
// "stable:" + "pluginStableId", else "id:" + "pluginIdentifier", else the resource key.
std::string HostedPluginIdentityKey(const GraphNode& node);
// Identity keys equal byte for byte (two empty ones too). A node stored before its
// plug-in's stable id was kept is compared by identifier with one that has it.
bool SameHostedPluginIdentity(const GraphNode& a, const GraphNode& b);
// The config value, empty when the key is absent.
std::string NodeConfigValue(const GraphNode& node, const std::string& key);
// One of the five keys a running plug-in reports about itself ("pluginStableId",
// "pluginIdentifier", "pluginName", "pluginManufacturer", "pluginFormat").
bool IsHostedPluginIdentityKey(const std::string& key);
// A hosted plug-in node of any of the type's names.
bool IsHostedPluginNode(const GraphNode& node);
// After a resource change: a hosted node whose resource key is no longer previousKey and
// that keeps a plug-in state loses the state and the five identity keys. True when it did;
// the caller logs it. Identity keys without a state stay.
bool DropStaleHostedPluginState(GraphNode& node, const std::string& previousKey);

// The page's copy of a graph: every hosted node holding "pluginStateBase64" (an empty one
// too) gets "pluginStateBase64Length" (its length as decimal text) instead. The state
// text never reaches the page; a preset sent back is rehydrated on load.
void ScrubHostedPluginStateInGraph(SignalGraph& graph);
// A preset document as the page gets it: its graph and every scene's scrubbed, in the
// store form parsed back into a JSON value.
nlohmann::json PresetToUiJson(const PresetDocument& preset);

// "Hosted plugin resource changed, dropped stale plugin state nodeId=" + id.
std::string DroppedStaleHostedPluginStateLogLine(const std::string& nodeId);

} // namespace tonewell
