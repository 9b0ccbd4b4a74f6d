/*
 * Fills in the named fields of a node, an edge or a resource reference and leaves the other fields
 * at their record's own defaults, so a test that needs a port, a gain or a parameter sets it
 * afterwards.
 */
#pragma once

// Short builders for graph records in tests.

#include <filesystem>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell::test {

inline GraphNode MakeNode(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

inline GraphEdge MakeEdge(const std::string& from, const std::string& to) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    return edge;
}

inline ResourceRef MakeResource(const std::string& type, const std::string& id = {},
                                const std::filesystem::path& file = {}) {
    ResourceRef ref;
    ref.resourceType = type;
    ref.resourceId = id;
    ref.filePath = file;
    return ref;
}

} // namespace tonewell::test
