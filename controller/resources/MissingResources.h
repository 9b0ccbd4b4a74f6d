#pragma once

// The files a graph's pedals name that are not there: each enabled node's model, impulse
// or module slot whose file (the library's file for its record, else the slot's own path)
// does not exist, told with the names a player gave and the file's name, so the page can
// say what is missing and offer to relink it.
//
// Pure: the lookup says which files are there. Message thread; allocates.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/resources/ResourceRecord.h"
#include "engine/graph/SignalGraph.h"

namespace tonewell {

struct MissingResource {
    std::string nodeId;
    std::string nodeType;
    std::size_t resourceIndex = 0;
    std::string resourceType; // "nam", "ir" or "wasm"
    std::string resourceId;   // empty for a slot that names only a file
    std::string name;         // the record's name, else the file's stem
    std::string fileName;     // the file the slot played, without its folder
};

struct MissingResourceLookup {
    // The existing file a slot plays (the library's, else the slot's own), or none.
    std::function<std::optional<std::filesystem::path>(const ResourceRef&)> resolvePath;
    std::function<std::optional<ResourceRecord>(const std::string& type, const std::string& id)> findRecord;
};

// Nodes in graph order, slots in order; bypassed nodes and slots of other kinds (plug-ins,
// embedded items) are left out.
std::vector<MissingResource> FindMissingResources(const SignalGraph& graph, const MissingResourceLookup& lookup);

// The enabled nodes whose model or impulse file is there (not among `missing`) and still
// plays nothing: `loadedNothing` says it of a node's running processor. Each is told by its
// first set slot, as a missing one is.
std::vector<MissingResource> FindUnplayableResources(const SignalGraph& graph, const std::vector<MissingResource>& missing,
                                                     const std::function<bool(const GraphNode&)>& loadedNothing,
                                                     const MissingResourceLookup& lookup);

// What the list of a graph depends on in it: each enabled node's id and type and its
// slots' types, ids and paths, in order. Equal keys and an unchanged library give the
// same list while no file comes or goes.
std::string MissingResourcesGraphKey(const SignalGraph& graph);

// One entry per missing slot: "nodeId", "nodeType", "resourceIndex", "resourceType",
// "resourceId", "name", "fileName".
nlohmann::json MissingResourcesJson(const std::vector<MissingResource>& missing);

// A sentence for the player: what is missing, by its name and file, on which pedal, and
// what the pedal does meanwhile. The pedal is named by pedalName.
std::string DescribeMissingResource(const MissingResource& missing, const std::string& pedalName);

} // namespace tonewell
