#pragma once

// Keeping graphs well-formed: pseudo nodes, canonical parameter ids, default params.
// Message thread (and executor build); reads the effect registry; allocates.

#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

// Makes sure "__input__" (type "input") and "__output__" (type "output") exist, each
// with a "gainDb" param (0.0 when missing). Changes nothing else.
void NormalizeSignalGraph(SignalGraph& graph);

// Returns the node that now carries id: an existing node with the id gets the type; else
// the first node of the type is renamed (edges re-pointed); else a new node is appended.
// The reference is valid until the node list changes.
GraphNode& EnsurePseudoNode(SignalGraph& graph, const std::string& id, const std::string& type);

// Renames params stored under a parameter alias of the node's type to the canonical id
// (canonical id wins, then the first alias in descriptor order). Unknown type: no change.
void CanonicalizeNodeParameterIds(GraphNode& node);

// Canonicalises, then adds every parameter of the node's type that params lack, at its
// default. Unknown type: no change.
void FillDefaultNodeParameters(GraphNode& node);

// True when the graph has at least one node or one edge.
bool GraphHasContent(const SignalGraph& graph);

// Semitones of the pre-chain's enabled transpose node ("semitones" clamped to [−12, 12],
// rounded half away from zero; the effect itself goes down to −36, the stamp only an
// octave either way); 0 when there is none.
int GetGlobalTransposeSemitones(const SignalGraph& graph);

} // namespace tonewell
