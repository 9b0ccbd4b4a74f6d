#pragma once

// A preset as stored: identity, descriptive fields, its signal graph and the raw JSON
// of the parts the engine does not read (scenes, embedded resources). A plain record;
// the engine copies it and uses only the graph.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/graph/SignalGraph.h"

namespace tonewell {

struct PresetDocument {
    std::string id;
    std::string name;
    std::int32_t version = 1;
    std::string author;
    std::string category;
    std::string description;
    std::string createdAt;  // ISO 8601 text as stored
    std::string modifiedAt; // ISO 8601 text as stored
    std::vector<std::string> tags;
    double designedPeakInputDbfs = 0.0;
    SignalGraph graph;
    nlohmann::json scenes = nlohmann::json::array();
    nlohmann::json embeddedResources = nlohmann::json::array();
};

} // namespace tonewell
