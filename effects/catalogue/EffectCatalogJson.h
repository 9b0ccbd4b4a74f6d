#pragma once

// The JSON form in which effect type records reach the page's effect catalog.
// Message thread; allocates.

#include <vector>

#include <nlohmann/json.hpp>

#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

nlohmann::json ParameterToCatalogJson(const EffectParameterDescriptor& parameter);
nlohmann::json FactoryPresetToCatalogJson(const FactoryPreset& preset);
nlohmann::json ExposedResourceToCatalogJson(const ExposedResource& resource);
// One catalog entry; description and typeIds are not written.
nlohmann::json EffectTypeToCatalogJson(const EffectTypeDescriptor& descriptor);
// Array of entries in ascending order of uuid (the order the registry lists them in).
nlohmann::json EffectCatalogToJson(const std::vector<EffectTypeDescriptor>& descriptors);

} // namespace tonewell
