/*
 * Fallbacks for effects without a mono path or multi-file loading of their own, built on their
 * Process and LoadResource.
 */
#include "engine/EffectProcessor.h"

#include <algorithm>

namespace tonewell {

void EffectProcessor::ProcessMono(const float* input, float* output, int numSamples) {
    if (output == nullptr || numSamples < 1) {
        return;
    }
    if (input == nullptr) {
        std::fill(output, output + numSamples, 0.0f);
        return;
    }
    // Both sides share one buffer, so the output keeps whichever channel Process writes last.
    const float* inputs[2] = {input, input};
    float* outputs[2] = {output, output};
    Process(inputs, outputs, numSamples);
}

bool EffectProcessor::LoadResources(const std::vector<NodeResource>& resources,
                                    const std::vector<std::filesystem::path>& files) {
    // Calling front() on an empty list is undefined.
    if (files.empty()) {
        return false;
    }
    return LoadResource(files.front());
}

} // namespace tonewell
