#pragma once

// The page's split requests: split a connection into two empty branches, change the
// branch count of a split (2 to 4), collapse a split back into a plain chain. Each goes
// through the edit frame (GraphEditFrame.h). Message thread; allocates.

#include "controller/MessageHandlerRegistry.h"
#include "controller/graph/GraphEditFrame.h"

namespace tonewell {

struct SplitRequestContext {
    GraphEditFrame frame;
};

// "splitSignalPathEdge", "setSplitBranchCount", "collapseSignalPathSplit". False when a
// type was taken already.
bool RegisterSplitRequests(MessageHandlerRegistry& registry, SplitRequestContext& context);

} // namespace tonewell
