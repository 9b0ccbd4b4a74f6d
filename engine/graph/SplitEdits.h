#pragma once

// Splits: a splitter node feeding two to four parallel branches that meet again at a mixer
// node (inputs 0..3, with "level_", "pan_", "delay_" and "mute_" parameters per input).
// These make a split in one connection, change its branch count and fold it back into a
// plain chain. They touch only the graph they are given. Message thread; allocate.

#include <cstdint>
#include <string>

#include "engine/graph/SignalGraph.h"

namespace tonewell {

inline constexpr int kMinSplitBranches = 2;
inline constexpr int kMaxSplitBranches = 4;

// What a branch or collapse edit did: changed, or an error sentence for the page (then
// the graph is as it was).
struct SplitEditResult {
    bool changed = false;
    std::string error;
};

// Puts a new splitter ("split", "split1", ...) and mixer ("mix", "mix1", ...) with two
// empty branches into the edge at edgeIndex.
void InsertSplitPair(SignalGraph& graph, std::size_t edgeIndex);

// The id of the mixer where every branch of the splitter ends; empty when the node is no
// splitter, a branch runs dry, loops (500 steps), ends at another mixer than the others,
// or splits are nested deeper than 16 levels.
std::string FindSplitBranches(const SignalGraph& graph, const std::string& splitterId, int depth = 0);

// Adds empty branches on the mixer's free inputs or removes empty ones (highest splitter
// output first), clearing the mixer input parameters of the branches concerned.
SplitEditResult ChangeSplitBranchCount(SignalGraph& graph, const std::string& splitterId, std::int64_t count);

// Removes splitter and mixer and keeps the one branch that holds effects (or joins the
// two ends when none does); the gains along the way multiply.
SplitEditResult CollapseSplit(SignalGraph& graph, const std::string& splitterId, const std::string& mixerId);

} // namespace tonewell
