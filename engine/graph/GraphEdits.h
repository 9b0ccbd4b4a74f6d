#pragma once

// Shape changes of a signal graph that the page's edit requests are built from: finding
// nodes, putting a node into a connection, the cycle test, new node ids and the starting
// parameters of a new node. They work on the graph they are given and know nothing of
// presets, scenes or the engine. Message thread; allocate.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/graph/SignalGraph.h"
#include "engine/EffectTypeDescriptor.h"

namespace tonewell {

// Input and output ports of every node lie in 0..3: the mixer node has four inputs and a
// split at most four branches; no other node has more than port 0.
inline constexpr std::int32_t kMaxGraphPort = 3;

// The splitter and the mixer of a split, by canonical key or by type id.
bool IsSplitterNode(const GraphNode& node);
bool IsMixerNode(const GraphNode& node);

// The first node with that id; null when none. The pointer lives until the node list
// changes.
GraphNode* FindGraphNode(SignalGraph& graph, const std::string& id);
const GraphNode* FindGraphNode(const SignalGraph& graph, const std::string& id);

// The edge X -> Y (ports a, b, gain g) becomes X -> node (port a to 0, gain 1) and the
// edge node -> Y (port 0 to b, gain g) is appended.
void InsertNodeIntoEdge(SignalGraph& graph, std::size_t edgeIndex, const std::string& nodeId);

// True when the edges contain a loop. Every id named by a node or by either end of an
// edge counts as a node.
bool GraphHasCycle(const SignalGraph& graph);

// prefix when no node carries it, else prefix1, prefix2, ... (the first that is free).
std::string MakePrefixedNodeId(const SignalGraph& graph, const std::string& prefix);

// typeKey + "_" + ticks (tenths of a microsecond since 1970). An id that is taken already
// (two adds within one clock tick) gets "_2", "_3", ... appended, the first that is free.
std::string MakeTimedNodeId(const SignalGraph& graph, const std::string& typeKey, std::int64_t ticks);

// Every parameter of the type at its default, then the values of its default factory
// preset (else its first factory preset); ids the preset adds beyond the parameters stay.
void ApplyDescriptorDefaultParams(std::map<std::string, double>& params, const EffectTypeDescriptor& descriptor);

} // namespace tonewell
