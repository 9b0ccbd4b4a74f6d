#pragma once

// What the mixer takes of a preset document: its working graph, borrowed for the length
// of the call. The document type belongs to the controller; any record with a SignalGraph
// member named graph converts implicitly, so callers hand over the document itself.

#include <concepts>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

class PresetGraphSource {
public:
    template <typename Document>
        requires requires(const Document& document) {
            { document.graph } -> std::convertible_to<const SignalGraph&>;
        }
    PresetGraphSource(const Document& document) noexcept : graph(document.graph) {}

    const SignalGraph& graph;
};

} // namespace tonewell
