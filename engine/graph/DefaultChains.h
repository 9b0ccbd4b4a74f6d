#pragma once

// The default global chains around every preset, with fixed node ids and type keys.
// Message thread; reads the effect registry for parameter defaults; allocates.

#include "engine/graph/SignalGraph.h"
#include "engine/BuiltinTypeKeys.h"

namespace tonewell {

// "__input__" -> global_pickup -> global_gate -> global_transpose -> "__output__".
SignalGraph BuildDefaultPreChainGraph();
// "__input__" -> global_eq -> global_doubler -> "__output__".
SignalGraph BuildDefaultPostChainGraph();
// The disabled "global_pickup" node of the default pre-chain, params filled.
GraphNode MakeGlobalPickupNode();
// Default chains, zero gains, false flags, input channel 0.
GlobalSignalChain MakeDefaultGlobalSignalChain();

// Copy the chain's pre- or post-chain into graph.
void AssignPreChainGraph(const GlobalSignalChain& chain, SignalGraph& graph);
void AssignPostChainGraph(const GlobalSignalChain& chain, SignalGraph& graph);

} // namespace tonewell
