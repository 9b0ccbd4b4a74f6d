#include "effects/catalogue/EffectTypeDescriptor.h"

#include <cmath>

namespace tonewell {

double EffectParameterDescriptor::Clamp(const ParameterTableEntry& entry, double value) {
    // NaN fails both comparisons below, so test it first: it maps to the minimum.
    if (std::isnan(value) || value < entry.min)
        value = entry.min;
    else if (value > entry.max)
        value = entry.max;
    if (entry.step > 0.0) {
        const double k = std::round((value - entry.min) / entry.step); // halves away from zero
        value = entry.min + k * entry.step;
    }
    return value;
}

} // namespace tonewell
