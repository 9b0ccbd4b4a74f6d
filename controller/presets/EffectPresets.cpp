/*
 * Moves effect presets between a graph node, the entries kept per effect type in a JSON object,
 * and the blocks read from archives. An archive block first goes through ReadArchiveEffectPresets,
 * which keeps well-formed entries and strips file references. The factory loader hands that result
 * to ReadFactoryArchiveEffectPresets for scoped ids and mapped references, and
 * AppendEffectPresetsByType gathers the entries of several archives in one table. Finding,
 * scrubbing and visiting walk the same type-to-list shape and step over members of the wrong JSON
 * type. Nothing is remembered between calls.
 */
#include "controller/presets/EffectPresets.h"

#include <set>

#include "engine/graph/SignalGraphJson.h"
#include "controller/presets/FactoryArchiveLoader.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell {

using nlohmann::json;

namespace {

// This key is not among the transient ones below, so BuildEffectPresetFromNode saves the state
// itself; ScrubEffectPresetPluginState takes it out again.
constexpr const char* kPresetPluginStateKey = "pluginStateBase64";

// The type test must come before get_ref, which throws when the value is not a string. A missing
// key, another JSON type and an empty string all give false.
bool IsNonEmptyString(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// A value of the wrong type gives the fallback instead of throwing, so one bad member does not
// stop a walk over a whole document. An empty string still counts as a string and is returned as
// it is.
std::string StringOrFallback(const json& object, const char* key, const std::string& fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

} // namespace

// The length key is listed because ScrubEffectPresetPluginState writes it in place of the state;
// if it reaches a node's config, it is not saved into the next preset.
bool IsTransientEffectConfigKey(const std::string& key) {
    return key == "showPluginEditor" || key == "openPluginEditor" || key == "lastErrorCode" ||
           key == "pluginStateBase64Length";
}

bool IsUnsavedEffectParameter(const std::string& key) {
    return key == "calibrationInputLevel" || key == "calibrationInputLevelEnabled" || key == "calibrationOutputLevel";
}

json NormalizeEffectPresetsDocument(const json& document) {
    json out = document.is_object() ? document : json::object();
    auto it = out.find("byEffectType");
    if (it == out.end() || !it->is_object()) out["byEffectType"] = json::object();
    return out;
}

// All three members are present even when empty. There is no "id" or "name" in the result, so
// FindEffectPresetEntry cannot match it by id until the caller adds one.
json BuildEffectPresetFromNode(const GraphNode& node) {
    json parameters = json::object();
    for (const auto& [key, value] : node.params)
        if (!IsUnsavedEffectParameter(key)) parameters[key] = value;
    json resources = json::array();
    for (const ResourceRef& resource : node.resources) resources.push_back(NodeResourceToJson(resource));
    json config = json::object();
    for (const auto& [key, value] : node.config)
        if (!IsTransientEffectConfigKey(key)) config[key] = value;
    return json{{"config", std::move(config)}, {"parameters", std::move(parameters)}, {"resources", std::move(resources)}};
}

// The pointer aims into byType: it holds only while that JSON lives and its list is not changed,
// since adding an entry may move the elements.
const json* FindEffectPresetEntry(const json& byType, const std::string& effectType, const std::string& presetId) {
    if (!byType.is_object()) return nullptr;
    auto list = byType.find(effectType);
    if (list == byType.end() || !list->is_array()) return nullptr;
    for (const json& entry : *list)
        if (entry.is_object() && StringOrFallback(entry, "id", "") == presetId) return &entry;
    return nullptr;
}

// Works on its own copy, so a caller that passes an lvalue keeps the states. A config of
// {"pluginStateBase64": "QUJD"} comes back as {"pluginStateBase64Length": "4"}; entries without
// such text are unchanged.
json ScrubEffectPresetPluginState(json byType) {
    if (!byType.is_object()) return byType;
    for (auto& [type, list] : byType.items()) {
        (void)type;
        if (!list.is_array()) continue;
        for (json& entry : list) {
            if (!entry.is_object()) continue;
            auto config = entry.find("config");
            if (config == entry.end() || !config->is_object()) continue;
            auto state = config->find(kPresetPluginStateKey);
            if (state == config->end() || !state->is_string()) continue;
            // Characters, not bytes: base64 text is ASCII, so the two agree.
            const std::string length = std::to_string(state->get_ref<const std::string&>().size());
            // The length is taken before this step because erasing destroys the string it is
            // measured on.
            config->erase(kPresetPluginStateKey);
            (*config)["pluginStateBase64Length"] = length;
        }
    }
    return byType;
}

void VisitEffectPresetResources(const json& byType, const EffectPresetResourceVisitor& visit) {
    if (!byType.is_object()) return;
    for (const auto& [type, list] : byType.items()) {
        (void)type;
        if (!list.is_array()) continue;
        for (const json& entry : list) {
            if (!entry.is_object()) continue;
            auto resources = entry.find("resources");
            if (resources == entry.end() || !resources->is_array()) continue;
            // A missing, empty or non-text name falls back to the id, so an entry with only the id
            // "efp-7" is shown as "efp-7".
            std::string name = StringOrFallback(entry, "name", "");
            if (name.empty()) name = StringOrFallback(entry, "id", "Unnamed effect preset");
            for (const json& resource : *resources)
                if (resource.is_object()) visit(ReadNodeResourceJson(resource), name);
        }
    }
}

json EffectPresetEntryFromArchiveJson(const json& element) {
    // JSON null is the sign of refusal; ReadArchiveEffectPresets tests for it and drops the entry.
    if (!element.is_object() || !IsNonEmptyString(element, "id") || !IsNonEmptyString(element, "name")) return nullptr;
    json out = {{"id", element["id"]}, {"name", element["name"]}, {"parameters", json::object()}};
    // Of {"gain": 3, "on": true} only "gain" is kept, because the JSON library does not count a
    // boolean as a number.
    if (auto it = element.find("parameters"); it != element.end() && it->is_object())
        for (const auto& [key, value] : it->items())
            if (value.is_number()) out["parameters"][key] = value;
    if (auto it = element.find("resources"); it != element.end() && it->is_array()) {
        out["resources"] = json::array();
        for (const json& resource : *it) {
            if (!resource.is_object()) continue;
            ResourceRef ref = ReadNodeResourceJson(resource);
            // An archive names what a slot loads, never where a file lay on its maker's disk.
            ref.filePath.clear();
            ref.embeddedId.clear();
            out["resources"].push_back(NodeResourceToJson(ref));
        }
    }
    if (auto it = element.find("config"); it != element.end() && it->is_object()) {
        out["config"] = json::object();
        for (const auto& [key, value] : it->items())
            if (value.is_string()) out["config"][key] = value;
    }
    return out;
}

json ReadArchiveEffectPresets(const json& block) {
    json out = json::object();
    if (!block.is_object()) return out;
    for (const auto& [type, list] : block.items()) {
        if (type.empty() || !list.is_array()) continue;
        json kept = json::array();
        for (const json& element : list) {
            json entry = EffectPresetEntryFromArchiveJson(element);
            if (!entry.is_null()) kept.push_back(std::move(entry));
        }
        if (!kept.empty()) out[type] = std::move(kept);
    }
    return out;
}

// One unknown reference refuses the whole entry. The entry is rewritten as the walk goes, so after
// false it may be partly mapped; the caller then takes nothing but its name.
bool FactoryEffectPresetEntryFromJson(json& entry, const ArchiveIdMap& resourceIds, const ArchiveIdMap& blendIds) {
    if (auto it = entry.find("resources"); it != entry.end() && it->is_array()) {
        for (json& element : *it) {
            ResourceRef ref = ReadNodeResourceJson(element);
            if (ref.resourceType.empty() || ref.resourceId.empty()) return false;
            auto mapped = resourceIds.find(ref.resourceId);
            if (mapped == resourceIds.end()) return false;
            ref.resourceId = mapped->second;
            element = NodeResourceToJson(ref);
        }
    }
    if (auto it = entry.find("config"); it != entry.end() && it->is_object()) {
        if (auto blend = it->find("blendId"); blend != it->end()) {
            // A blendId that is not text is looked up as an empty string; the factory loader never
            // enters an empty key, so such an entry is refused.
            auto mapped = blendIds.find(blend->is_string() ? blend->get<std::string>() : std::string());
            if (mapped == blendIds.end()) return false;
            *blend = mapped->second;
        }
    }
    return true;
}

json ReadFactoryArchiveEffectPresets(const json& block, const std::string& prefix, const ArchiveIdMap& resourceIds,
                                     const ArchiveIdMap& blendIds, std::vector<std::string>& rejected) {
    json out = json::object();
    if (!block.is_object()) return out;
    std::set<std::string> seen;
    const EffectRegistry& registry = EffectRegistry::Instance();
    for (const auto& [type, list] : block.items()) {
        // An alias and its canonical type share one list, so the second of them to come up appends
        // to what the first left there.
        json& target = out[registry.ResolveAlias(type)];
        if (!target.is_array()) target = json::array();
        if (!list.is_array()) continue;
        for (const json& element : list) {
            json copy = element;
            // A non-string id or name is a type error for the caller, as for any bad archive.
            copy["id"] = MakeArchiveScopedId(prefix, copy.at("id").get<std::string>());
            // The set spans all types of the block: the first entry with a scoped id wins, and
            // later ones are dropped without being listed in rejected.
            if (!seen.insert(copy["id"].get<std::string>()).second) continue;
            if (FactoryEffectPresetEntryFromJson(copy, resourceIds, blendIds))
                target.push_back(std::move(copy));
            else
                rejected.push_back(copy.at("name").get<std::string>());
        }
    }
    // Types left with an empty list are removed. Erasing returns the next position, so the loop
    // steps forward itself only when it keeps a member.
    for (auto it = out.begin(); it != out.end();) {
        if (it->is_null() || (it->is_object() && it->empty()) || (it->is_array() && it->empty()))
            it = out.erase(it);
        else
            ++it;
    }
    return out;
}

// Entries already in target stay in front and the source's are copied behind them in order. Ids
// are not compared here; repeats were dropped earlier, within each archive.
void AppendEffectPresetsByType(json& target, const json& source) {
    if (!target.is_object()) target = json::object();
    if (!source.is_object()) return;
    for (const auto& [type, list] : source.items()) {
        json& into = target[type];
        if (!into.is_array()) into = json::array();
        if (!list.is_array()) continue;
        for (const json& entry : list) into.push_back(entry);
    }
}

} // namespace tonewell
