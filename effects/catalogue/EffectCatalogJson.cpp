/*
 * Turns effect type descriptors into JSON, from the whole catalog down to single parameters,
 * presets and resources. EffectCatalogToJson sorts the types and calls EffectTypeToCatalogJson for
 * each, which gathers the results of the three smaller converters. Optional fields are left out
 * when they are empty or hold their neutral value, so a reader has to treat a missing key as that
 * value. The functions share no state and leave their input unchanged.
 */
#include "effects/catalogue/EffectCatalogJson.h"

#include <algorithm>

namespace tonewell {

using nlohmann::json;

json ParameterToCatalogJson(const EffectParameterDescriptor& p) {
    json j = json::object();
    j["key"] = p.key;
    j["name"] = p.name;
    j["min"] = p.min;
    j["max"] = p.max;
    j["default"] = p.defaultValue;
    j["unit"] = p.unit;
    if (!p.group.empty())
        j["group"] = p.group;
    if (p.advanced)
        j["advanced"] = true;
    // A step of 0 is not written, so a missing "step" means 0.
    if (p.step != 0.0)
        j["step"] = p.step;
    if (!p.labels.empty())
        j["labels"] = p.labels;
    // Three outcomes: 0 writes no key, 1 writes "log", and any other value, such as 2, writes
    // "linear".
    if (p.taper == 1)
        j["taper"] = "log";
    else if (p.taper != 0)
        j["taper"] = "linear";
    // Extra label text only makes sense when it lines up with the labels.
    if (!p.labelInfo.empty() && p.labelInfo.size() == p.labels.size()) {
        json infos = json::array();
        for (const ParameterLabelInfo& info : p.labelInfo) {
            // Pushed even when it stays empty, because entries match labels by position: three
            // labels with an icon only on the second give {}, {"icon": ...}, {}.
            json e = json::object();
            if (!info.group.empty())
                e["group"] = info.group;
            if (!info.subgroup.empty())
                e["subgroup"] = info.subgroup;
            if (!info.icon.empty())
                e["icon"] = info.icon;
            if (!info.detail.empty())
                e["detail"] = info.detail;
            infos.push_back(std::move(e));
        }
        j["labelInfo"] = std::move(infos);
    }
    if (!p.control.empty())
        j["control"] = p.control;
    if (!p.visibleWhenKey.empty())
        j["visibleWhen"] = json{{"key", p.visibleWhenKey}, {"values", p.visibleWhenValues}};
    return j;
}

json FactoryPresetToCatalogJson(const FactoryPreset& preset) {
    // Explicitly an object: a default json is null, and a preset without parameters would
    // otherwise be written as null instead of {}.
    json params = json::object();
    for (const auto& [key, value] : preset.parameters)
        params[key] = value;
    // nlohmann::json sorts object keys by name, so the display order of the parameters would be
    // lost without the separate parameterOrder array.
    return json{{"id", preset.id},
                {"name", preset.name},
                {"source", preset.isFactory ? "factory" : "custom"},
                {"parameters", std::move(params)},
                {"parameterOrder", preset.parameterOrder}};
}

json ExposedResourceToCatalogJson(const ExposedResource& r) {
    json j = json{{"resourceId", r.resourceId},           {"displayName", r.displayName},
                  {"nodeId", r.nodeId},                   {"resourceType", r.resourceType},
                  {"resourceIndex", r.resourceIndex},     {"allowBrowseFile", r.allowBrowseFile}};
    if (!r.parameterId.empty())
        j["parameterId"] = r.parameterId;
    // Tests for presence, not for a non-zero number, so a parameterValue of 0 is still written.
    if (r.parameterValue.has_value())
        j["parameterValue"] = *r.parameterValue;
    return j;
}

json EffectTypeToCatalogJson(const EffectTypeDescriptor& d) {
    json j = json::object();
    j["type"] = d.uuid;
    j["name"] = d.name;
    j["category"] = d.category;
    j["requiresResource"] = d.requiresResource;
    if (!d.resourceType.empty())
        j["resourceType"] = d.resourceType;
    if (!d.resourceFilterHint.empty())
        j["resourceFilterHint"] = d.resourceFilterHint;
    // "parameters" is written even when empty, as []; "presets" and "exposedResources" are dropped
    // when they have no entries.
    json params = json::array();
    for (const EffectParameterDescriptor& p : d.parameters)
        params.push_back(ParameterToCatalogJson(p));
    j["parameters"] = std::move(params);
    if (!d.presets.empty()) {
        json presets = json::array();
        for (const FactoryPreset& p : d.presets)
            presets.push_back(FactoryPresetToCatalogJson(p));
        j["presets"] = std::move(presets);
    }
    if (!d.exposedResources.empty()) {
        json resources = json::array();
        for (const ExposedResource& r : d.exposedResources)
            resources.push_back(ExposedResourceToCatalogJson(r));
        j["exposedResources"] = std::move(resources);
    }
    return j;
}

json EffectCatalogToJson(const std::vector<EffectTypeDescriptor>& descriptors) {
    // Sorts pointers so that no descriptor is copied; they stay valid because the caller's vector
    // is not changed during the call.
    std::vector<const EffectTypeDescriptor*> sorted;
    sorted.reserve(descriptors.size());
    for (const EffectTypeDescriptor& d : descriptors)
        sorted.push_back(&d);
    // Stable, so descriptors with equal uuids keep the order they were passed in.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const EffectTypeDescriptor* a, const EffectTypeDescriptor* b) { return a->uuid < b->uuid; });
    json out = json::array();
    for (const EffectTypeDescriptor* d : sorted)
        out.push_back(EffectTypeToCatalogJson(*d));
    return out;
}

} // namespace tonewell
