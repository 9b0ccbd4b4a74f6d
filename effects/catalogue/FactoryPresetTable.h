#pragma once

// Factory preset tables: an effect lists its presets as constant records holding only
// the values that differ from its parameter defaults; the registration turns the list
// into complete presets once, and the catalogue sends them to the page.
//
//   const FactoryPresetRecord kPresets[] = {
//       {"plain", "Plain", {}},                        // all defaults, the default preset
//       {"wide", "Wide", {{"width", 1.0}, {"mix", 0.4}}},
//   };
//   descriptor.parameters = CollectParameterDescriptors(kRows);
//   descriptor.presets = BuildFactoryPresets(descriptor.parameters, kPresets);
//
// Every preset holds every parameter of the table that is not excluded (defaults
// filled in, ids in table order in parameterOrder), is marked factory, and exactly one
// (the first unless told otherwise) is the type's default preset; the page applies the
// one with both flags when a node is inserted.
//
// Registration time only (message thread); allocates.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/EffectTypeDescriptor.h"
#include "effects/catalogue/FactoryPresetBuilder.h"

namespace tonewell {

// One entry of a preset table: the overrides are applied in order (the last wins).
struct FactoryPresetRecord {
    const char* id;
    const char* name;
    std::initializer_list<PresetOverride> overrides;
};

// One preset per record, in table order, each made by BuildFactoryPreset with the
// excluded keys; record defaultIndex (none when out of range) gets isDefault.
std::vector<FactoryPreset> BuildFactoryPresets(const std::vector<EffectParameterDescriptor>& parameters,
                                               std::span<const FactoryPresetRecord> records,
                                               const std::vector<std::string>& excludedKeys = {},
                                               std::size_t defaultIndex = 0);

// Every descriptor's default in descriptor order except the excluded ids, then the
// pairs in order; marked factory, not default.
FactoryPreset MakeFilteredFactoryPreset(const std::vector<EffectParameterDescriptor>& parameters,
                                        const std::vector<std::string>& excludedIds, const std::string& id,
                                        const std::string& name,
                                        const std::vector<std::pair<std::string, double>>& pairs);

// The preset with both isFactory and isDefault set, or null.
const FactoryPreset* FindDefaultFactoryPreset(const std::vector<FactoryPreset>& presets) noexcept;

} // namespace tonewell
