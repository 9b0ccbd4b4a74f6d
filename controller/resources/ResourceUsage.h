#pragma once

// Who uses a library resource: a walk over signal graphs and presets that reports each
// node resource slot naming a library record (type and id both set), with the holder's
// kind and display name, and the reply members that describe one use to the page.
//
// Pure: no state of its own. Message thread; allocates.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

struct ResourceUse {
    std::string usageKind; // "preset", "blend", "composite", "customEffect", "effectPreset", "globalChain"
    std::string usageName;
};

// (key "type:id", use) for every use met.
using ResourceUseVisitor = std::function<void(const std::string& key, const ResourceUse& use)>;

// Nodes in graph order, slots in order; bypassed nodes count, slots with only a file
// path or an embedded id do not.
void WalkGraphResourceUses(const SignalGraph& graph, const ResourceUse& use, const ResourceUseVisitor& visit);

// The preset's graph, then each scene's graph, as a "preset" use named by the preset's
// name, else its id, else "Unnamed preset".
void WalkPresetResourceUses(const Preset& preset, const ResourceUseVisitor& visit);

// "effect preset", "custom effect", "global chain"; any other kind as it is.
std::string UsageKindLabel(const std::string& usageKind);

// "detail" ("Used by <label>: <name>"), "usageKind", "usageName", and "presetName" or
// "blendName" for those kinds.
void AddResourceUsageDetail(nlohmann::json& reply, const ResourceUse& use);

} // namespace tonewell
