#pragma once

// Who uses a library resource: a walk over signal graphs and presets that reports each
// node resource slot naming a library record (type and id both set), with the holder's
// kind and display name, and the reply members that describe one use to the page.
//
// Pure: no state of its own. Message thread; allocates.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"

namespace tonewell {

struct ResourceUse {
    std::string usageKind; // "preset", "blend", "composite", "customEffect", "effectPreset", "globalChain"
    std::string usageName;
};

// Where a walk over every use reads the stored presets and effect presets from.
enum class StoredUseSource {
    Live,      // read them all now: a delete is decided on what is stored this moment
    DiskIndex, // the controller's first use per key, read once until the stored documents change
};

// (key "type:id", use) for every use met.
using ResourceUseVisitor = std::function<void(const std::string& key, const ResourceUse& use)>;

// Nodes in graph order, slots in order; bypassed nodes count, slots with only a file
// path or an embedded id do not.
void WalkGraphResourceUses(const SignalGraph& graph, const ResourceUse& use, const ResourceUseVisitor& visit);

// The preset's graph, each scene's graph, then the pre- and post-chain of the global
// chain copy it holds (activated or saved presets only), as a "preset" use named by the
// preset's name, else its id, else "Unnamed preset".
void WalkPresetResourceUses(const Preset& preset, const ResourceUseVisitor& visit);

// "effect preset", "custom effect", "global chain"; any other kind as it is.
std::string UsageKindLabel(const std::string& usageKind);

// "detail" ("Used by <label>: <name>"), "usageKind", "usageName", and "presetName" or
// "blendName" for those kinds.
void AddResourceUsageDetail(nlohmann::json& reply, const ResourceUse& use);

// The same for every use (none: nothing is added): the first use's members, "uses" (one
// {"usageKind", "usageName"} each) and a "detail" that names them all ("Used by preset: A,
// preset: B, blend: C").
void AddResourceUsesDetail(nlohmann::json& reply, const std::vector<ResourceUse>& uses);

} // namespace tonewell
