#pragma once

// The executor's link to the mixer node's per-input stage (level, pan, delay per port).
// Kept behind two functions so the executor core does not depend on the effect class.

#include "engine/EffectProcessor.h"

namespace tonewell {

// Number of mixer inputs; ports outside [0, kMixerInputPorts) contribute nothing.
inline constexpr int kMixerInputPorts = 4;

// The processor's mixer input stage, or null when it is not a mixer effect.
void* FindMixerInputStage(EffectProcessor* processor);

// Adds edge gain x port level x delayed source x pan gain into the destination pair.
// A port outside [0, 3] is ignored. Audio thread; no allocation.
void AccumulateMixerInput(void* mixer, int port, const float* sourceLeft, const float* sourceRight,
                          float* destLeft, float* destRight, int n, float gain);

} // namespace tonewell
