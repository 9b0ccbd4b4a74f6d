/*
 * Builds factory presets by laying overrides over the parameter defaults, and records the display
 * order in the sequence of the descriptors. Both builders blank the output first, so a reused
 * preset carries nothing over.
 */
#include "effects/catalogue/FactoryPresetBuilder.h"

#include <algorithm>

namespace tonewell {

FactoryPreset& BuildFactoryPreset(const FactoryPresetContext& context, FactoryPreset& out, const char* id,
                                  const char* name, const std::vector<PresetOverride>& overrides) {
    out = FactoryPreset{};
    // Constructing a std::string from a null pointer is undefined, so null becomes an empty text.
    out.id = id ? id : "";
    out.name = name ? name : "";
    out.isFactory = true;
    const auto& excluded = context.excludedKeys;
    for (const EffectParameterDescriptor& p : context.parameters) {
        if (std::find(excluded.begin(), excluded.end(), p.key) == excluded.end())
            out.parameters[p.key] = p.defaultValue;
    }
    // Runs after the defaults, so an override wins and can also bring back an excluded key; for a
    // repeated key the last one counts.
    for (const PresetOverride& o : overrides) {
        if (o.key != nullptr)
            out.parameters[o.key] = o.value;
    }
    // Built after the overrides so that a key they brought back gets its slot. An override key
    // without a descriptor keeps its value but has no place in the order.
    for (const EffectParameterDescriptor& p : context.parameters) {
        if (out.parameters.count(p.key) != 0 &&
            std::find(out.parameterOrder.begin(), out.parameterOrder.end(), p.key) == out.parameterOrder.end())
            out.parameterOrder.push_back(p.key);
    }
    return out;
}

void MakeFactoryPreset(FactoryPreset& out, const std::vector<EffectParameterDescriptor>& parameters,
                       const std::string& id, const std::string& name, bool isDefault,
                       const std::vector<std::pair<std::string, double>>& overrides) {
    // Clears out before the arguments are read, so id, name and overrides must not refer to parts
    // of out.
    out = FactoryPreset{};
    out.id = id;
    out.name = name;
    out.isFactory = true;
    out.isDefault = isDefault;
    for (const EffectParameterDescriptor& p : parameters) {
        if (p.key == "outputGain")
            continue;
        // A table that repeats a key keeps one entry and one order slot.
        if (out.parameters.emplace(p.key, p.defaultValue).second)
            out.parameterOrder.push_back(p.key);
    }
    // Changes values only: an override for "outputGain" is stored but gets no order slot.
    for (const auto& [key, value] : overrides)
        out.parameters[key] = value;
}

FactoryPreset MakeFactoryPreset(const std::vector<EffectParameterDescriptor>& parameters, const std::string& id,
                                const std::string& name, bool isDefault,
                                const std::vector<std::pair<std::string, double>>& overrides) {
    FactoryPreset out;
    MakeFactoryPreset(out, parameters, id, name, isDefault, overrides);
    return out;
}

} // namespace tonewell
