/*
 * Hands out a processor's mixer stage as an untyped pointer and mixes branches through it.
 */
#include "engine/ExecutorMixerBridge.h"

namespace tonewell {

void* FindMixerInputStage(EffectProcessor* processor) {
    return dynamic_cast<MixerInputStage*>(processor);
}

void AccumulateMixerInput(void* mixer, int port, const float* sourceLeft, const float* sourceRight,
                          float* destLeft, float* destRight, int n, float gain) {
    if (mixer == nullptr || port < 0 || port >= kMixerInputPorts) {
        return;
    }
    // The cast from void* adjusts no address, so mixer must come from FindMixerInputStage, not
    // from an EffectProcessor pointer.
    static_cast<MixerInputStage*>(mixer)->MixBranch(port, sourceLeft, sourceRight, destLeft, destRight, n, gain);
}

} // namespace tonewell
