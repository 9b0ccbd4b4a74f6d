/*
 * Copies two channels sample for sample; the rate and block size that Prepare keeps play no part
 * in the copying.
 */
#include "engine/PassthroughProcessor.h"

#include <algorithm>

namespace tonewell {

void PassthroughProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    if (newSampleRate > 0.0 && newMaxBlockSize > 0) {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
}

void PassthroughProcessor::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    if (inputs == nullptr || outputs == nullptr || numSamples < 1) {
        return;
    }
    for (int ch = 0; ch < 2; ++ch) {
        const float* in = inputs[ch];
        float* out = outputs[ch];
        // Equal pointers mean the block is processed in place and the output already holds the
        // input.
        if (in != nullptr && out != nullptr && in != out) {
            std::copy(in, in + numSamples, out);
        }
    }
}

} // namespace tonewell
