#pragma once

// Builders that turn a short override list into a complete factory preset.
// Registration time only (message thread); allocates.

#include <string>
#include <utility>
#include <vector>

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

// One (parameter key, value) override of a preset table.
struct PresetOverride {
    const char* key;
    double value;
};

// Shared by all presets of one table: the type's parameters and the keys left out.
struct FactoryPresetContext {
    const std::vector<EffectParameterDescriptor>& parameters;
    std::vector<std::string> excludedKeys;
};

// Every table parameter not excluded at its default, then the overrides in order
// (absent keys added); parameterOrder lists the table keys present, in table order.
// isDefault stays false. Returns out.
FactoryPreset& BuildFactoryPreset(const FactoryPresetContext& context, FactoryPreset& out, const char* id,
                                  const char* name, const std::vector<PresetOverride>& overrides);

// Same builder under the name other callers use.
inline FactoryPreset& MakeFactoryPresetExcept(const FactoryPresetContext& context, FactoryPreset& out,
                                              const char* id, const char* name,
                                              const std::vector<PresetOverride>& overrides) {
    return BuildFactoryPreset(context, out, id, name, overrides);
}

// Every parameter except "outputGain" at its default (ids in parameterOrder), then the
// overrides: a present id takes the value, any other id is added to parameters only.
FactoryPreset MakeFactoryPreset(const std::vector<EffectParameterDescriptor>& parameters, const std::string& id,
                                const std::string& name, bool isDefault,
                                const std::vector<std::pair<std::string, double>>& overrides);

// Fill-in form of the same builder.
void MakeFactoryPreset(FactoryPreset& out, const std::vector<EffectParameterDescriptor>& parameters,
                       const std::string& id, const std::string& name, bool isDefault,
                       const std::vector<std::pair<std::string, double>>& overrides);

} // namespace tonewell
