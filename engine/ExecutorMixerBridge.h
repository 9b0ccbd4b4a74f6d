#pragma once

// The executor's link to the mixer node's per-input stage (level, pan, delay per port).
// Kept behind two functions so the executor core does not depend on the effect class;
// the mixer effect implements MixerInputStage, the one call the executor makes into it.

#include "engine/EffectProcessor.h"

namespace tonewell {

// Number of mixer inputs; ports outside [0, kMixerInputPorts) contribute nothing.
inline constexpr int kMixerInputPorts = 4;

// A node that takes each incoming branch through its own input stage.
class MixerInputStage {
public:
    // Adds branch `branch` into nodeLeft/nodeRight with the stage's settings and the
    // edge's linear gain. Audio thread; no allocation.
    virtual void MixBranch(int branch, const float* branchLeft, const float* branchRight, float* nodeLeft,
                           float* nodeRight, int numSamples, float edgeGain) = 0;

protected:
    ~MixerInputStage() = default;
};

// The processor's mixer input stage, or null when it has none.
void* FindMixerInputStage(EffectProcessor* processor);

// Adds edge gain x port level x delayed source x pan gain into the destination pair.
// A port outside [0, 3] is ignored. Audio thread; no allocation.
void AccumulateMixerInput(void* mixer, int port, const float* sourceLeft, const float* sourceRight,
                          float* destLeft, float* destRight, int n, float gain);

} // namespace tonewell
