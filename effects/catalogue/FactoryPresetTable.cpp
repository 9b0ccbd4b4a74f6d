/*
 * Builds complete presets by passing each entry to BuildFactoryPreset with the parameter table and
 * the excluded keys. The table form also marks the default; the single form takes string pairs and
 * leaves isDefault false.
 */
#include "effects/catalogue/FactoryPresetTable.h"

namespace tonewell {

std::vector<FactoryPreset> BuildFactoryPresets(const std::vector<EffectParameterDescriptor>& parameters,
                                               std::span<const FactoryPresetRecord> records,
                                               const std::vector<std::string>& excludedKeys,
                                               std::size_t defaultIndex) {
    // Refers to the caller's parameters without copying them, while the excluded keys are copied
    // once for the whole loop.
    const FactoryPresetContext context{parameters, excludedKeys};
    std::vector<FactoryPreset> out(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const FactoryPresetRecord& r = records[i];
        BuildFactoryPreset(context, out[i], r.id, r.name, std::vector<PresetOverride>(r.overrides));
        // An index past the end, such as 5 with three records, matches no i and leaves every
        // preset non-default.
        out[i].isDefault = i == defaultIndex;
    }
    return out;
}

FactoryPreset MakeFilteredFactoryPreset(const std::vector<EffectParameterDescriptor>& parameters,
                                        const std::vector<std::string>& excludedIds, const std::string& id,
                                        const std::string& name,
                                        const std::vector<std::pair<std::string, double>>& pairs) {
    std::vector<PresetOverride> overrides;
    overrides.reserve(pairs.size());
    // These pointers borrow from pairs, so its strings must stay unchanged until
    // BuildFactoryPreset returns.
    for (const auto& [key, value] : pairs) overrides.push_back({key.c_str(), value});
    FactoryPreset out;
    BuildFactoryPreset({parameters, excludedIds}, out, id.c_str(), name.c_str(), overrides);
    return out;
}

const FactoryPreset* FindDefaultFactoryPreset(const std::vector<FactoryPreset>& presets) noexcept {
    for (const FactoryPreset& p : presets)
        if (p.isFactory && p.isDefault) return &p;
    return nullptr;
}

} // namespace tonewell
