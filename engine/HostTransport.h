#pragma once

// Where the host's transport stands for one block: whether it rolls and, when the host
// says, the timeline position of the block's first sample. The plug-in adapter reads it
// from the host's play head; the controller hands it to the mixer each block, the mixer to
// every graph, the graphs to their nodes (EffectProcessor::SetTransport). The standalone
// program has no transport: it stays stopped there. Plain record, audio-thread safe.

#include <cstdint>

namespace tonewell {

struct HostTransport {
    // The host plays (or records).
    bool playing = false;
    // The host gave a position for this block; without one nothing follows the timeline.
    bool hasPosition = false;
    // Timeline position of the block's first sample, in samples at the processing rate
    // (negative before the timeline's start, as some hosts count a pre-roll).
    std::int64_t samplePosition = 0;

    // The engine's own count of samples, for a modulator while the transport stands: it
    // goes on from the timeline's position where the host stopped. A preset built while
    // a note rings takes its modulators' phases from it, so it comes in where it would
    // stand had it been playing since the engine started (a scene's tremolo pulses on).
    bool hasClock = false;
    std::int64_t clockPosition = 0;
    // Rolling with a position: what follows the timeline follows it.
    bool Rolling() const noexcept { return playing && hasPosition; }
    // The same transport `samples` later in the block.
    HostTransport Advanced(std::int64_t samples) const noexcept {
        HostTransport t = *this;
        if (t.hasPosition) t.samplePosition += samples;
        if (t.hasClock) t.clockPosition += samples;
        return t;
    }
};

} // namespace tonewell
