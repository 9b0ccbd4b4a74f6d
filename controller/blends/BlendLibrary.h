#pragma once

// Model blends: named definitions that tell a blend amplifier node which neural models it
// loads, where each sits on the node's parameters, how loud each is trimmed and whether
// the node interpolates or snaps. Graph nodes keep only the blend id; every preparation of
// a preset writes the current definition into its blend nodes.
//
// The library is one JSON array merged from the user's blends (document store items of
// type "blend"), the factory archives' blends and the open preset archive's blends.
//
// Pure functions and a plain state record; message thread; allocates. A member of the
// wrong JSON type where text or a boolean is read throws nlohmann's type error.

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "controller/presets/PresetDocument.h"
#include "storage/StoreItem.h"

namespace tonewell {

// The blend amplifier's type as nodes store it; aliases are not blend nodes here.
inline constexpr const char* kBlendAmpTypeId = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";
inline constexpr const char* kBlendStoreType = "blend";

struct BlendLibraryState {
    // Not an array before the first load: look-ups then find nothing.
    nlohmann::json library;
    // Each with "factory": true; filled by the factory archive loader.
    nlohmann::json factoryBlends = nlohmann::json::array();
    // Blends of the open preset archive.
    nlohmann::json archiveBlends = nlohmann::json::array();
    // Ids the last merge took from each list.
    std::set<std::string> factoryIds;
    std::set<std::string> archiveIds;
};

// The first object element whose "id" equals id; null for a non-array or an empty id.
const nlohmann::json* FindBlendById(const nlohmann::json& library, const std::string& id);

// Model resource ids the blend names, without repeats, first met first: the "modelMappings"
// ids, then the "models" strings (both read whatever the other holds).
std::vector<std::string> ForEachBlendModelResource(const nlohmann::json& blend);

// The id's text member, empty when missing; throws for a non-string.
std::string BlendTextMember(const nlohmann::json& object, const char* key);

// Drops the previous merge's factory and archive blends, then adds the factory blends that
// no user blend hides and lets the archive blends replace entries of the same id.
void MergeBlendLibrary(BlendLibraryState& state);

// The user blends as store items (compact JSON), in library order; blends without an id,
// and factory and archive blends, are left out.
std::vector<storage::StoreItem> UserBlendStoreItems(const BlendLibraryState& state);

// Model references that the map holds are renamed: "models" strings and "modelMappings" ids.
void RemapBlendModelIds(nlohmann::json& blend, const std::unordered_map<std::string, std::string>& resourceIds);

// A blank category or one of the five the page offers (exact case).
bool IsValidBlendCategory(const std::string& category);

// Blend nodes: the blend amplifier type exactly, naming a blend in config "blendId".
std::string GetNodeBlendId(const GraphNode& node);
// A blend node whose "blendId" was just cleared ("No blend") names no blend and plays no
// capture: the key and the blend's captures go, so the node passes the sound through.
void ForgetUnpickedBlend(GraphNode& node);
bool GraphUsesBlend(const SignalGraph& graph, const std::string& blendId);
// Whether a blend of the library is captured along the named parameter: a model mapping's
// "parameterId" or a key of its "parameters" (what a blend node's SetParameter moves).
bool BlendLibraryNamesParameter(const nlohmann::json& library, const std::string& parameterId);
bool PresetUsesBlend(const Preset& preset, const std::string& blendId);
// Name, else id, else "Unnamed preset".
std::string PresetDisplayName(const Preset& preset);

NodeResource BlendMappingToNodeResource(const nlohmann::json& mapping, std::size_t index, std::size_t count);
std::vector<NodeResource> BuildBlendNodeResources(const nlohmann::json& blend);
// Each parameter the resources give and the node lacks gets the median of their values.
void SeedBlendNodeParams(GraphNode& node);
void ApplyBlendDefinitionToNode(GraphNode& node, const nlohmann::json& blend);
// Every blend node takes its blend; one whose blend is missing loses its models.
void ApplyBlendLibraryToGraph(SignalGraph& graph, const nlohmann::json& library);
// The graph and each scene's graph; nothing while the library is not an array.
void ApplyBlendLibraryToPreset(Preset& preset, const nlohmann::json& library);

} // namespace tonewell
