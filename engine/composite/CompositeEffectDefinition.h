#pragma once

// A composite effect definition: an inner signal graph offered as one effect type
// ("composite:" + id), with the parameters and resource slots it shows outside, and
// its JSON form (definition files and page messages).
//
// Plain values, copied by the library, by every composite processor and by the editor.
// Message thread (or a graph-building task); everything here allocates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

// One parameter of the composite node, forwarded to a parameter of an inner node.
struct CompositeExposedParam {
    std::string paramId;      // id on the composite node
    std::string displayName;
    std::string nodeId;       // inner node that receives the value
    std::string nodeParamKey; // parameter id on that node
    double minValue = 0.0;
    double maxValue = 1.0;
    double defaultValue = 0.0;
    std::string unit;
    std::string curve = "linear"; // "log" gives the type record a logarithmic taper

    bool operator==(const CompositeExposedParam&) const = default;
};

// One resource slot of the composite node, loaded into an inner node.
struct CompositeExposedResource {
    std::string resourceId; // id of the slot on the composite node
    std::string displayName;
    std::string nodeId;     // inner node that owns the resource
    std::string resourceType;
    std::int32_t resourceIndex = 0;
    bool allowBrowseFile = true;
    std::string parameterId; // empty = none
    std::optional<double> parameterValue;

    bool operator==(const CompositeExposedResource&) const = default;
};

struct CompositeEffectDefinition {
    std::string id;
    std::string name;
    std::string category;
    std::string description;
    std::string author;
    std::vector<std::string> tags;
    std::int32_t version = 1;
    SignalGraph innerGraph;
    std::vector<CompositeExposedParam> exposedParams;
    std::vector<CompositeExposedResource> exposedResources;
    std::string layout; // compact JSON text owned by the page
    std::string createdAt;
    std::string modifiedAt;

    bool operator==(const CompositeEffectDefinition&) const = default;

    // "composite:" + id.
    std::string TypeId() const;
    // Id and name set and at least one inner node.
    bool IsValid() const;
};

// Registry key prefix of every composite type.
inline constexpr const char* kCompositeTypePrefix = "composite:";

// JSON forms. Readers take absent members as their defaults; a present member of the
// wrong JSON type (or a value that is not an object) throws nlohmann::json::type_error.
// Writers emit members in the JSON library's key order.
nlohmann::json CompositeExposedParamToJson(const CompositeExposedParam& param);
CompositeExposedParam CompositeExposedParamFromJson(const nlohmann::json& json);
nlohmann::json CompositeExposedResourceToJson(const CompositeExposedResource& resource);
CompositeExposedResource CompositeExposedResourceFromJson(const nlohmann::json& json);
nlohmann::json CompositeEffectDefinitionToJson(const CompositeEffectDefinition& definition);
CompositeEffectDefinition CompositeEffectDefinitionFromJson(const nlohmann::json& json);

} // namespace tonewell
