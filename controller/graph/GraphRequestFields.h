#pragma once

// Readers of the members the graph edit requests share. Members read as strings,
// booleans or numbers throw the JSON library's type error when present with another
// kind (the dispatcher then drops the request before anything changed); the starting
// "params", "config" and "resources" of a node skip what has the wrong kind. Message
// thread; allocates.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/graph/GraphEdits.h"
#include "engine/graph/SignalGraph.h"
#include "controller/ControllerHelpers.h"
#include "engine/graph/SignalGraphJson.h"

namespace tonewell {

// A string member, empty when absent; another kind throws.
inline std::string RequestText(const nlohmann::json& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->get<std::string>();
}

// The connection an edit names.
struct RequestEdge {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0;
};

// One port of a requested edge: absent 0, a fraction truncated. A value outside 0..3 (or
// not finite) connects nothing: portError then names it and the caller refuses the
// request. A port that is no number throws.
inline std::int32_t RequestPort(const nlohmann::json& edge, const char* key, std::string& portError) {
    auto it = edge.find(key);
    if (it == edge.end()) return 0;
    if (!it->is_number()) (void)it->get<std::int32_t>(); // the library's type error
    const double value = std::trunc(it->get<double>());
    if (!std::isfinite(value) || value < 0.0 || value > kMaxGraphPort) {
        if (portError.empty()) portError = std::string("The edge's ") + key + " " + it->dump() + " is not a port from 0 to 3";
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

// "edge" when it is an object; "from" and "to" must then be strings and "gain", when
// given, a number.
inline std::optional<RequestEdge> ReadRequestEdge(const nlohmann::json& m, std::string& portError) {
    auto it = m.find("edge");
    if (it == m.end() || !it->is_object()) return std::nullopt;
    const nlohmann::json& e = *it;
    RequestEdge edge;
    edge.from = RequestText(e, "from");
    edge.to = RequestText(e, "to");
    edge.fromPort = RequestPort(e, "fromPort", portError);
    edge.toPort = RequestPort(e, "toPort", portError);
    if (auto gain = e.find("gain"); gain != e.end() && !gain->is_number()) (void)gain->get<double>();
    return edge;
}

// The first edge with those ends and ports; the edge count when none.
inline std::size_t FindRequestedEdge(const SignalGraph& graph, const RequestEdge& wanted) {
    for (std::size_t i = 0; i < graph.edges.size(); ++i) {
        const GraphEdge& e = graph.edges[i];
        if (e.from == wanted.from && e.to == wanted.to && e.fromPort == wanted.fromPort && e.toPort == wanted.toPort)
            return i;
    }
    return graph.edges.size();
}

// The starting contents a new or replaced node takes from the request.
struct RequestedNodeContents {
    std::string label;
    std::string category;
    std::map<std::string, double> params;
    std::map<std::string, std::string> config;
    std::vector<ResourceRef> resources;
};

inline RequestedNodeContents ReadRequestedNodeContents(const nlohmann::json& m) {
    RequestedNodeContents out;
    out.label = RequestText(m, "label");
    out.category = RequestText(m, "category");
    if (auto p = m.find("params"); p != m.end() && p->is_object())
        for (const auto& [key, value] : p->items())
            if (value.is_number() && std::isfinite(value.get<double>())) out.params[key] = value.get<double>();
    if (auto c = m.find("config"); c != m.end() && c->is_object())
        for (const auto& [key, value] : c->items())
            if (value.is_string()) out.config[key] = value.get<std::string>();
    if (auto r = m.find("resources"); r != m.end() && r->is_array())
        for (const nlohmann::json& element : *r) {
            if (!element.is_object()) continue;
            ResourceRef resource = ReadNodeResourceJson(element);
            if (IsNodeResourceSet(resource)) out.resources.push_back(std::move(resource));
        }
    return out;
}

inline void ApplyRequestedNodeContents(GraphNode& node, const RequestedNodeContents& contents) {
    for (const auto& [key, value] : contents.params) node.params[key] = value;
    for (const auto& [key, value] : contents.config) node.config[key] = value;
    for (const ResourceRef& resource : contents.resources) node.resources.push_back(resource);
    if (!contents.label.empty()) node.label = contents.label;
    if (!contents.category.empty()) node.category = contents.category;
}

} // namespace tonewell
