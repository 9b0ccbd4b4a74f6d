#pragma once

// The page's structural graph edits: add a node into a connection (a split pair when the
// type is the splitter), give a node another effect type, move a node into another
// connection, delete a node. Each goes through the edit frame (GraphEditFrame.h): a
// success sends the short state, a failure one "error" with the action's title and the
// reason. Message thread; allocates.

#include <cstdint>
#include <functional>

#include "controller/MessageHandlerRegistry.h"
#include "controller/graph/GraphEditFrame.h"

namespace tonewell {

struct GraphStructureRequestContext {
    GraphEditFrame frame;
    // UTC now in tenths of a microsecond since 1970; new node ids are made from it.
    std::function<std::int64_t()> nowTicks;
    // Brings a custom effect node up to date with its module; may be empty.
    std::function<void(GraphNode&)> refreshCustomEffectNode;
};

// "addSignalPathNode", "replaceSignalPathNode", "reorderSignalPathNode",
// "deleteSignalPathNode". False when a type was taken already.
bool RegisterGraphStructureRequests(MessageHandlerRegistry& registry, GraphStructureRequestContext& context);

} // namespace tonewell
