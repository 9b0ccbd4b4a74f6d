#pragma once

// Factory presets checked value by value against tables typed in the test: the type's
// parameter table at its defaults, and per preset either the overrides of the seeded
// builder or the exact list of values the preset holds. The page's catalog entry must
// carry the same values.

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "effects/catalogue/EffectCatalogJson.h"
#include "effects/catalogue/EffectRegistry.h"

namespace tonewell::test {

using PresetValue = std::pair<std::string, double>;

enum class PresetSeeding {
    kSeeded, // every table default but the excluded keys, then the values; table order
    kExact,  // exactly the values, in the order given
};
inline constexpr PresetSeeding kSeeded = PresetSeeding::kSeeded;
inline constexpr PresetSeeding kExact = PresetSeeding::kExact;

struct PresetValuesRow {
    const char* id;
    const char* name;
    std::vector<PresetValue> values;
};

struct PresetTypeTable {
    const char* type;
    std::vector<PresetValue> defaults; // the parameter table in its order
    std::vector<std::string> excluded;
    PresetSeeding seeding;
    const char* defaultId; // "" when no preset is the default
    std::vector<PresetValuesRow> presets;
};

inline void PrintTo(const PresetTypeTable& t, std::ostream* os) { *os << t.type; }

inline std::string PresetTypeName(const ::testing::TestParamInfo<PresetTypeTable>& info) { return info.param.type; }

// The parameters and key order a preset row must come out as.
inline void ExpectedPreset(const PresetTypeTable& t, const PresetValuesRow& row, std::map<std::string, double>& values,
                           std::vector<std::string>& order) {
    values.clear();
    order.clear();
    if (t.seeding == kExact) {
        for (const auto& [key, value] : row.values) {
            values[key] = value;
            order.push_back(key);
        }
        return;
    }
    auto excluded = [&](const std::string& key) {
        for (const std::string& e : t.excluded)
            if (e == key) return true;
        return false;
    };
    for (const auto& [key, value] : t.defaults)
        if (!excluded(key)) values[key] = value;
    for (const auto& [key, value] : row.values) values[key] = value;
    for (const auto& [key, value] : t.defaults)
        if (values.count(key)) order.push_back(key);
}

inline void ExpectFactoryPresetsMatch(const PresetTypeTable& t) {
    RegisterAllEffects();
    const auto d = EffectRegistry::Instance().FindDescriptor(t.type);
    ASSERT_TRUE(d) << t.type;
    ASSERT_EQ(d->parameters.size(), t.defaults.size());
    for (std::size_t i = 0; i < t.defaults.size(); ++i) {
        EXPECT_EQ(d->parameters[i].key, t.defaults[i].first) << i;
        EXPECT_DOUBLE_EQ(d->parameters[i].defaultValue, t.defaults[i].second) << t.defaults[i].first;
    }
    ASSERT_EQ(d->presets.size(), t.presets.size());
    const nlohmann::json catalog = EffectTypeToCatalogJson(*d).value("presets", nlohmann::json::array());
    ASSERT_EQ(catalog.size(), t.presets.size());
    for (std::size_t i = 0; i < t.presets.size(); ++i) {
        const PresetValuesRow& row = t.presets[i];
        const FactoryPreset& p = d->presets[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(p.id, row.id);
        EXPECT_EQ(p.name, row.name);
        EXPECT_TRUE(p.isFactory);
        EXPECT_EQ(p.isDefault, std::string(t.defaultId) == row.id);
        std::map<std::string, double> values;
        std::vector<std::string> order;
        ExpectedPreset(t, row, values, order);
        for (const auto& [key, value] : values) {
            const auto found = p.parameters.find(key);
            if (found == p.parameters.end()) {
                ADD_FAILURE() << key << " is missing";
                continue;
            }
            EXPECT_DOUBLE_EQ(found->second, value) << key;
        }
        for (const auto& [key, value] : p.parameters)
            EXPECT_EQ(values.count(key), 1u) << key << " = " << value << " is not in the table";
        EXPECT_EQ(p.parameterOrder, order);
        nlohmann::json parameters = nlohmann::json::object();
        for (const auto& [key, value] : values) parameters[key] = value;
        EXPECT_EQ(catalog[i], (nlohmann::json{{"id", row.id},
                                              {"name", row.name},
                                              {"source", "factory"},
                                              {"parameters", parameters},
                                              {"parameterOrder", order}}));
    }
}

} // namespace tonewell::test
