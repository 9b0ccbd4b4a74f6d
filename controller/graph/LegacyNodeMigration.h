#pragma once

// Upgrade of old parameter layouts of built-in effects, run on every node the graph
// readers return. The per-type upgrades are added here as those effects land; until then
// it leaves the node unchanged. Message thread; may allocate.

#include "controller/graph/SignalGraph.h"

namespace tonewell {

void MigrateLegacyNodeParameters(GraphNode& node);

} // namespace tonewell
