/*
 * Builds the blend library from user, factory and archive blends and expands blend definitions
 * into the resources and parameters of graph nodes. MergeBlendLibrary rebuilds the combined list
 * and the id sets that UserBlendStoreItems later uses to pick what is stored. Applying a library
 * walks a preset's main graph and its scenes, finds each node's blend by id, replaces the node's
 * resources and seeds parameters from them. The id sets describe the last merge, so the merge has
 * to run before the store items are taken.
 */
#include "controller/blends/BlendLibrary.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace tonewell {

using nlohmann::json;

namespace {

bool HasId(const json& element, const std::string& id) {
    if (!element.is_object()) return false;
    auto it = element.find("id");
    return it != element.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

bool IsFactoryBlend(const json& blend) {
    auto it = blend.find("factory");
    return it != blend.end() && it->get<bool>();
}

// Takes a copy because it sorts. The list must not be empty: n / 2 - 1 would wrap around. Values
// 9, 2 and 4 give 4, while 2 and 4 give 3.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Spreads entries evenly over 0..1: three entries sit at 0, 0.5 and 1. A lone entry sits at 0,
// which also avoids dividing by zero.
double Position(std::size_t index, std::size_t count) {
    return count >= 2 ? static_cast<double>(index) / static_cast<double>(count - 1) : 0.0;
}

} // namespace

// The result points into the library, so adding or removing elements there can invalidate it. The
// first match wins if an id occurs twice.
const json* FindBlendById(const json& library, const std::string& id) {
    if (!library.is_array() || id.empty()) return nullptr;
    for (const json& element : library)
        if (HasId(element, id)) return &element;
    return nullptr;
}

std::string BlendTextMember(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? std::string() : it->get<std::string>();
}

// Returns the distinct model ids in order of first appearance, mappings before plain models. Both
// members are read, unlike in BuildBlendNodeResources, where usable mappings hide the models list.
std::vector<std::string> ForEachBlendModelResource(const json& blend) {
    std::vector<std::string> ids;
    if (!blend.is_object()) return ids;
    auto add = [&ids](const std::string& id) {
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (auto mappings = blend.find("modelMappings"); mappings != blend.end() && mappings->is_array())
        for (const json& mapping : *mappings) {
            if (!mapping.is_object()) continue;
            auto id = mapping.find("id");
            if (id != mapping.end() && id->is_string()) add(id->get<std::string>());
        }
    if (auto models = blend.find("models"); models != blend.end() && models->is_array())
        for (const json& model : *models)
            if (model.is_string()) add(model.get<std::string>());
    return ids;
}

// Can be repeated when a source changes, because it first strips what earlier merges added.
// Precedence on equal ids: a user blend hides a factory one, and an archive blend replaces either.
void MergeBlendLibrary(BlendLibraryState& state) {
    json kept = json::array();
    if (state.library.is_array())
        for (const json& element : state.library) {
            if (!element.is_object() || IsFactoryBlend(element)) continue;
            // Uses the archive ids of the previous merge, which is why the sets are cleared only
            // after this loop. An archive blend that is gone from archiveBlends thus disappears
            // from the library too.
            if (state.archiveIds.count(BlendTextMember(element, "id")) != 0) continue;
            kept.push_back(element);
        }
    state.library = std::move(kept);
    state.factoryIds.clear();
    state.archiveIds.clear();
    if (state.factoryBlends.is_array())
        for (const json& blend : state.factoryBlends) {
            if (!blend.is_object()) continue;
            const std::string id = BlendTextMember(blend, "id");
            // The lookup also sees the factory blends added so far, so the first of two with the
            // same id is kept. A factory blend hidden by a user blend stays out of factoryIds, and
            // the user's version is still stored.
            if (id.empty() || FindBlendById(state.library, id) != nullptr) continue;
            state.library.push_back(blend);
            state.factoryIds.insert(id);
        }
    if (state.archiveBlends.is_array())
        for (const json& blend : state.archiveBlends) {
            if (!blend.is_object()) continue;
            const std::string id = BlendTextMember(blend, "id");
            if (id.empty()) continue;
            auto same = std::find_if(state.library.begin(), state.library.end(),
                                     [&id](const json& element) { return HasId(element, id); });
            // Replacing in place keeps the position in the list. If archiveBlends repeats an id,
            // the last one wins.
            if (same != state.library.end()) *same = blend;
            else state.library.push_back(blend);
            state.archiveIds.insert(id);
        }
}

std::vector<storage::StoreItem> UserBlendStoreItems(const BlendLibraryState& state) {
    std::vector<storage::StoreItem> items;
    if (!state.library.is_array()) return items;
    for (const json& element : state.library) {
        if (!element.is_object()) continue;
        const std::string id = BlendTextMember(element, "id");
        if (id.empty() || state.factoryIds.count(id) != 0 || state.archiveIds.count(id) != 0) continue;
        // The replace handler substitutes invalid UTF-8, where the default handler would throw and
        // abort the whole save.
        items.push_back({kBlendStoreType, id, element.dump(-1, ' ', false, json::error_handler_t::replace), 0});
    }
    return items;
}

// Each id is looked up once, so with a to b and b to c in the map, a becomes b and not c. Ids
// without an entry stay as they are.
void RemapBlendModelIds(json& blend, const std::unordered_map<std::string, std::string>& resourceIds) {
    if (!blend.is_object()) return;
    if (auto models = blend.find("models"); models != blend.end() && models->is_array())
        for (json& model : *models)
            if (model.is_string())
                if (auto it = resourceIds.find(model.get<std::string>()); it != resourceIds.end()) model = it->second;
    if (auto mappings = blend.find("modelMappings"); mappings != blend.end() && mappings->is_array())
        for (json& mapping : *mappings) {
            if (!mapping.is_object()) continue;
            auto id = mapping.find("id");
            if (id == mapping.end() || !id->is_string()) continue;
            if (auto it = resourceIds.find(id->get<std::string>()); it != resourceIds.end()) *id = it->second;
        }
}

bool IsValidBlendCategory(const std::string& category) {
    static const char* const kCategories[] = {"pedal", "preamp", "amp", "full-rig", "cab"};
    // No category counts as valid. Other texts must match exactly, including case.
    if (category.empty()) return true;
    return std::any_of(std::begin(kCategories), std::end(kCategories),
                       [&category](const char* c) { return category == c; });
}

std::string GetNodeBlendId(const GraphNode& node) {
    if (node.type != kBlendAmpTypeId) return {};
    auto it = node.config.find("blendId");
    return it == node.config.end() ? std::string() : it->second;
}

// Tells a blendId that is present but empty from one that is absent. The empty one is removed
// together with the node's resources, while a node without the key keeps the resources it has.
void ForgetUnpickedBlend(GraphNode& node) {
    if (node.type != kBlendAmpTypeId) return;
    const auto it = node.config.find("blendId");
    if (it == node.config.end() || !it->second.empty()) return;
    node.config.erase(it);
    node.resources.clear();
}

bool BlendLibraryNamesParameter(const json& library, const std::string& parameterId) {
    if (!library.is_array() || parameterId.empty()) return false;
    for (const json& blend : library) {
        // A non-object element gets the end iterator here, and the object test on the next line
        // skips it before the iterator is used.
        const auto mappings = blend.is_object() ? blend.find("modelMappings") : blend.end();
        if (!blend.is_object() || mappings == blend.end() || !mappings->is_array()) continue;
        for (const json& mapping : *mappings) {
            if (!mapping.is_object()) continue;
            const auto named = mapping.find("parameterId");
            if (named != mapping.end() && named->is_string() && named->get<std::string>() == parameterId) return true;
            const auto parameters = mapping.find("parameters");
            if (parameters != mapping.end() && parameters->is_object() && parameters->contains(parameterId)) return true;
        }
    }
    return false;
}

bool GraphUsesBlend(const SignalGraph& graph, const std::string& blendId) {
    // GetNodeBlendId returns an empty text for nodes of other types, so an empty id would match
    // nearly any graph.
    if (blendId.empty()) return false;
    return std::any_of(graph.nodes.begin(), graph.nodes.end(),
                       [&blendId](const GraphNode& node) { return GetNodeBlendId(node) == blendId; });
}

// Scenes carry graphs of their own, so a blend can be in use there even when the main graph does
// not name it.
bool PresetUsesBlend(const Preset& preset, const std::string& blendId) {
    if (GraphUsesBlend(preset.graph, blendId)) return true;
    return std::any_of(preset.scenes.begin(), preset.scenes.end(),
                       [&blendId](const PresetScene& scene) { return GraphUsesBlend(scene.graph, blendId); });
}

std::string PresetDisplayName(const Preset& preset) {
    if (!preset.name.empty()) return preset.name;
    if (!preset.id.empty()) return preset.id;
    return "Unnamed preset";
}

// The position value is chosen in three steps: an explicit numeric parameterValue, then the entry
// of parameters that parameterId names, then the even spacing from index and count. In the last
// case parameterId is left unset on the resource.
NodeResource BlendMappingToNodeResource(const json& mapping, std::size_t index, std::size_t count) {
    NodeResource resource;
    resource.resourceType = "nam";
    resource.resourceId = BlendTextMember(mapping, "id");
    if (auto parameters = mapping.find("parameters"); parameters != mapping.end() && parameters->is_object())
        for (auto it = parameters->begin(); it != parameters->end(); ++it)
            if (it.value().is_number()) resource.parameters[it.key()] = it.value().get<double>();
    if (auto trim = mapping.find("levelTrimDb"); trim != mapping.end() && trim->is_number()) {
        const double db = trim->get<double>();
        // A zero or non-finite trim leaves the field unset, and 30 dB is limited to 24.
        if (std::isfinite(db) && db != 0.0) resource.levelTrimDb = std::clamp(db, -24.0, 24.0);
    }
    const std::string parameterId = BlendTextMember(mapping, "parameterId");
    auto value = mapping.find("parameterValue");
    if (value != mapping.end() && value->is_number()) {
        const double v = value->get<double>();
        resource.parameterId = parameterId;
        resource.parameterValue = v;
        // Mirrors a single-parameter mapping into the parameters map, so that SeedBlendNodeParams,
        // which reads just that map, finds it too.
        if (resource.parameters.empty() && !parameterId.empty()) resource.parameters[parameterId] = v;
    } else if (auto at = resource.parameters.find(parameterId); at != resource.parameters.end()) {
        resource.parameterId = parameterId;
        resource.parameterValue = at->second;
    } else {
        resource.parameterValue = Position(index, count);
    }
    return resource;
}

std::vector<NodeResource> BuildBlendNodeResources(const json& blend) {
    std::vector<NodeResource> resources;
    auto mappings = blend.find("modelMappings");
    // A non-empty modelMappings array decides the result alone: if none of its entries is usable,
    // the list is empty and models is not consulted.
    if (mappings != blend.end() && mappings->is_array() && !mappings->empty()) {
        const std::size_t n = mappings->size();
        for (std::size_t j = 0; j < n; ++j) {
            const json& mapping = (*mappings)[j];
            if (!mapping.is_object()) continue;
            auto id = mapping.find("id");
            if (id == mapping.end() || id->get<std::string>().empty()) continue;
            // Position and count include skipped entries, so the spacing does not shift: with the
            // middle one of three skipped, the others stay at 0 and 1.
            resources.push_back(BlendMappingToNodeResource(mapping, j, n));
        }
        return resources;
    }
    auto models = blend.find("models");
    if (models == blend.end() || !models->is_array()) return resources;
    const std::size_t n = models->size();
    for (std::size_t i = 0; i < n; ++i) {
        const json& model = (*models)[i];
        if (!model.is_string()) continue;
        NodeResource resource;
        resource.resourceType = "nam";
        resource.resourceId = model.get<std::string>();
        resource.parameterValue = Position(i, n);
        resources.push_back(std::move(resource));
    }
    return resources;
}

// Gives each parameter found in the resources a starting value, the median over the resources that
// carry it. Values seeded earlier are kept as well, so picking another blend does not reset a
// parameter of the same name.
void SeedBlendNodeParams(GraphNode& node) {
    std::map<std::string, std::vector<double>> values;
    for (const NodeResource& resource : node.resources)
        for (const auto& [name, value] : resource.parameters) values[name].push_back(value);
    // A value the user set survives every re-application.
    for (auto& [name, list] : values)
        if (!list.empty() && node.params.count(name) == 0) node.params[name] = Median(std::move(list));
}

// Resources are replaced first because the seeding at the end reads them. A label already on the
// node is kept.
void ApplyBlendDefinitionToNode(GraphNode& node, const json& blend) {
    node.resources = BuildBlendNodeResources(blend);
    const std::string mode = BlendTextMember(blend, "blendMode");
    // The default applies only when the member is missing; an empty blendMode is passed on as
    // empty.
    node.config["blendMode"] = blend.contains("blendMode") ? mode : std::string("interpolate");
    if (node.label.empty()) node.label = BlendTextMember(blend, "name");
    SeedBlendNodeParams(node);
}

void ApplyBlendLibraryToGraph(SignalGraph& graph, const json& library) {
    for (GraphNode& node : graph.nodes) {
        const std::string id = GetNodeBlendId(node);
        if (id.empty()) continue;
        // A node whose blend is not in the library loses its resources but keeps its blendId, so
        // applying a library that has the blend fills it again.
        if (const json* blend = FindBlendById(library, id)) ApplyBlendDefinitionToNode(node, *blend);
        else node.resources.clear();
    }
}

void ApplyBlendLibraryToPreset(Preset& preset, const json& library) {
    // Without this check every lookup would fail and clear the resources of all blend nodes. An
    // empty array does pass and has that effect.
    if (!library.is_array()) return;
    ApplyBlendLibraryToGraph(preset.graph, library);
    for (PresetScene& scene : preset.scenes) ApplyBlendLibraryToGraph(scene.graph, library);
}

} // namespace tonewell
