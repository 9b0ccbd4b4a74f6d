#pragma once

// Effect presets: named snapshots of one effect node's numbers, resource slots and text
// configuration, kept per effect type in the UI storage document "effect-presets.json"
// ({"byEffectType": {type: [entry, ...]}}), plus the read-only factory entries that
// factory archives bring. An entry is {"config", "id", "name", "parameters",
// "resources"}; one saved without a node has only "id", "name" and "parameters".
// Free functions over JSON values; message thread; allocate.

#include <functional>
#include <unordered_map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

inline constexpr const char* kEffectPresetsDocument = "effect-presets.json";
inline constexpr const char* kEffectPresetIdPrefix = "efp-";

// Keys that describe the running node and never travel with an entry.
bool IsTransientEffectConfigKey(const std::string& key);
// The input calibration of neural amp nodes belongs to the machine, not to the sound.
bool IsUnsavedEffectParameter(const std::string& key);

// A missing, null or non-object document becomes {}; a "byEffectType" that is no object
// becomes {}. Other members pass through.
nlohmann::json NormalizeEffectPresetsDocument(const nlohmann::json& document);

// {"config", "parameters", "resources"} of the node (calibration and transient keys left out).
nlohmann::json BuildEffectPresetFromNode(const GraphNode& node);

// The first object element of byType[effectType] whose "id" equals presetId; null when none.
const nlohmann::json* FindEffectPresetEntry(const nlohmann::json& byType, const std::string& effectType,
                                            const std::string& presetId);

// A hosted plug-in's state replaced by its length ("pluginStateBase64Length", digits as text).
nlohmann::json ScrubEffectPresetPluginState(nlohmann::json byType);

// Each resource slot held by an entry, with the entry's display name.
using EffectPresetResourceVisitor = std::function<void(const ResourceRef&, const std::string& displayName)>;
void VisitEffectPresetResources(const nlohmann::json& byType, const EffectPresetResourceVisitor& visit);

// The "effectPresets" block of a preset archive: entries without a non-empty "id" and
// "name" are dropped; resource slots keep their type and id, never a file.
nlohmann::json EffectPresetEntryFromArchiveJson(const nlohmann::json& element);
nlohmann::json ReadArchiveEffectPresets(const nlohmann::json& block);

// Factory entries of one archive: ids scoped by the archive prefix, types made canonical,
// resource and blend ids mapped into the library. An entry naming something the maps lack
// is refused and its name added to rejected.
using ArchiveIdMap = std::unordered_map<std::string, std::string>; // the archive reader's IdMap
bool FactoryEffectPresetEntryFromJson(nlohmann::json& entry, const ArchiveIdMap& resourceIds,
                                      const ArchiveIdMap& blendIds);
nlohmann::json ReadFactoryArchiveEffectPresets(const nlohmann::json& block, const std::string& prefix,
                                               const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds,
                                               std::vector<std::string>& rejected);
void AppendEffectPresetsByType(nlohmann::json& target, const nlohmann::json& source);

} // namespace tonewell
