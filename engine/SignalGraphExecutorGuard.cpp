// Which node made a block that was not finite: looked for only after the block's output
// failed its check, so the blocks that pass pay nothing per node.

#include <algorithm>

#include "engine/SignalGraphExecutor.h"
#include "engine/dsp/FiniteSamples.h"

namespace tonewell {

const std::string* SignalGraphExecutor::FindNonFiniteSource(int numSamples) const noexcept {
    const int n = std::min(numSamples, blockSize);
    if (!built || !prepared || n < 1) return nullptr;
    // A node's buffers hold its output until the next Process clears them; a node that
    // did not run this block holds zeros. Walked as the block ran them (the input, then
    // the levels in topological order; the schedule itself is in id order), the first
    // node whose output is not finite is the one that made it (or its input edge's gain
    // did): every node after it only passed it on.
    const auto notFinite = [n](const NodeState& state) {
        return state.active && (!AllFinite(state.left.data(), n) || !AllFinite(state.right.data(), n));
    };
    if (inputRun != nullptr && notFinite(*inputRun->state)) return &inputRun->state->id;
    for (const std::vector<std::size_t>& level : scheduleLevels) {
        for (std::size_t index : level) {
            if (index < schedule.size() && notFinite(*schedule[index].state)) return &schedule[index].state->id;
        }
    }
    for (const NodeRun* run : outputRuns) {
        if (run->state->active) return &run->state->id;
    }
    return nullptr;
}

} // namespace tonewell
