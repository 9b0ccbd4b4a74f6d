/*
 * Passes the min, max and step of a table entry to the four-argument SnapParameterValue, so both
 * entry-based calls follow one rule.
 */
#include "effects/catalogue/EffectTypeDescriptor.h"

#include "engine/dsp/ParameterLabels.h"

#include <cmath>

namespace tonewell {

double EffectParameterDescriptor::Clamp(const ParameterTableEntry& entry, double value) {
    return SnapParameterValue(entry, value);
}

double SnapParameterValue(const ParameterTableEntry& entry, double value) noexcept {
    return SnapParameterValue(entry.min, entry.max, entry.step, value);
}

} // namespace tonewell
