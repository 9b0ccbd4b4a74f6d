#pragma once

// Plain records of a signal graph: nodes, edges and the resources a node loads.
// Header-only on purpose: the effect interface and the executor include it without
// linking the graph library. JSON forms live in SignalGraphJson.h, defaults and
// normalisation in DefaultChains.h / GraphNormalization.h.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tonewell {

// One resource reference of a node (library item, file, or embedded item).
struct ResourceRef {
    std::string resourceType;          // "nam", "ir", "wasm", "plugin", ...
    std::string resourceId;            // resource library id
    std::filesystem::path filePath;    // UTF-8 text in JSON
    std::string embeddedId;            // id of a resource carried by the preset
    std::string parameterId;           // node parameter that goes with the resource
    std::optional<double> parameterValue;
    std::map<std::string, double> parameters; // further numeric settings
    // Output trim of this model inside a blend, in dB (finite, not 0, within ±24 when
    // set). In memory only: written from the blend's model mappings, never to JSON.
    std::optional<double> levelTrimDb;

    bool operator==(const ResourceRef&) const = default;
};

// Older engine code names the resource record this way.
using NodeResource = ResourceRef;

// True when the reference names something loadable: type and id, a file, or an
// embedded item. Writers drop unset references.
inline bool IsNodeResourceSet(const ResourceRef& r) {
    return (!r.resourceType.empty() && !r.resourceId.empty()) || !r.filePath.empty() ||
           !r.embeddedId.empty();
}

struct GraphNode {
    std::string id;
    std::string type;        // registry key (UUID), type id or alias; "input"/"output" for pseudo nodes
    std::string category;
    std::string label;       // display name of the type, set when the node is made
    std::string title;       // user-given name
    bool enabled = true;     // false = bypassed
    std::string channelMode; // "", "mono", "monoLeft", "monoRight"
    std::map<std::string, double> params;
    std::map<std::string, std::string> config;
    std::vector<ResourceRef> resources;

    bool operator==(const GraphNode&) const = default;
};

struct GraphEdge {
    std::string from;
    std::string to;
    std::int32_t fromPort = 0;
    std::int32_t toPort = 0;
    double gain = 1.0; // linear factor

    bool operator==(const GraphEdge&) const = default;
};

struct SignalGraph {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;

    bool operator==(const SignalGraph&) const = default;
};

// The chains run before and after every preset. A default-constructed record has
// empty graphs; MakeDefaultGlobalSignalChain (DefaultChains.h) gives the defaults.
struct GlobalSignalChain {
    SignalGraph preChainGraph;
    SignalGraph postChainGraph;
    double inputGain = 0.0;  // dB
    bool monoMode = false;
    std::int32_t inputChannel = 0; // 0 left, 1 right, 2 both
    bool dualMono = false;
    double outputGain = 0.0; // dB
    // What a document says of the output limiter. The switch itself is an app setting; the
    // controller fills this from it when it writes a chain and routes a read one to it.
    bool limiterEnabled = false;

    bool operator==(const GlobalSignalChain&) const = default;
};

// Pseudo node ids and types every runnable graph carries.
inline constexpr const char* kGraphInputNodeId = "__input__";
inline constexpr const char* kGraphOutputNodeId = "__output__";
inline constexpr const char* kGraphInputNodeType = "input";
inline constexpr const char* kGraphOutputNodeType = "output";

} // namespace tonewell
