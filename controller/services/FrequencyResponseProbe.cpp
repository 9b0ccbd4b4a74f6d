/*
 * Passes a one-point grid with a result sized to match and returns the processor's own answer.
 */
#include "controller/services/FrequencyResponseProbe.h"

#include <vector>

namespace tonewell {

bool HasFrequencyResponse(const EffectProcessor& processor) {
    const std::vector<double> frequencies = {1000.0};
    std::vector<double> response(1, 0.0);
    return processor.GetFrequencyResponseDb(frequencies, response);
}

} // namespace tonewell
