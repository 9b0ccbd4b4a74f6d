/*
 * Copies a stereo block, taking a missing right input from the left and writing silence where no
 * source remains.
 */
#include "tests/reference/reverb/ReverbCommon.h"

#include <algorithm>

namespace tonewell::reference {

void CopyStereoBlock(const float* const* inputs, float* const* outputs, int count) noexcept {
    if (outputs == nullptr || count <= 0) return;
    const float* left = inputs != nullptr ? inputs[0] : nullptr;
    const float* right = inputs != nullptr ? inputs[1] : nullptr;
    // One-way fallback: with a null left and a valid right, the left output is zeroed.
    if (right == nullptr) right = left;
    const float* sources[2] = {left, right};
    for (int ch = 0; ch < 2; ++ch) {
        float* out = outputs[ch];
        if (out == nullptr) continue;
        // A channel processed in place already holds its samples, and std::copy forbids a
        // destination starting inside the source range.
        if (sources[ch] == nullptr)
            std::fill(out, out + count, 0.0f);
        else if (sources[ch] != out)
            std::copy(sources[ch], sources[ch] + count, out);
    }
}

} // namespace tonewell::reference
