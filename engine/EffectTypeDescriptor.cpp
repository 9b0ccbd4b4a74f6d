/*
 * Copies static parameter rows into descriptors that own their text, and routes both entry-based
 * snapping calls to one overload on plain numbers.
 */
#include "engine/EffectTypeDescriptor.h"

#include "engine/dsp/ParameterLabels.h"

#include <cmath>

namespace tonewell {

double EffectParameterDescriptor::Clamp(const ParameterTableEntry& entry, double value) {
    return SnapParameterValue(entry, value);
}

std::vector<EffectParameterDescriptor> CollectParameterDescriptors(std::span<const ParameterTableEntry> table) {
    std::vector<EffectParameterDescriptor> out;
    out.reserve(table.size());
    for (const ParameterTableEntry& e : table) {
        // Aliases, labelInfo and control have no column in the table, so they keep their empty
        // defaults.
        EffectParameterDescriptor d;
        // Building a std::string from a null pointer is undefined, so null text becomes empty.
        d.key = e.key ? e.key : "";
        d.name = e.name ? e.name : "";
        d.defaultValue = e.defaultValue;
        d.min = e.min;
        d.max = e.max;
        d.unit = e.unit ? e.unit : "";
        d.group = e.group ? e.group : "";
        d.advanced = e.advanced;
        d.step = e.step;
        if (e.labels != nullptr) {
            d.labels.reserve(e.labelCount);
            // A null label still takes its slot, keeping later indices: "A", null, "C" gives "A",
            // "", "C".
            for (std::size_t i = 0; i < e.labelCount; ++i) d.labels.emplace_back(e.labels[i] ? e.labels[i] : "");
        }
        d.taper = e.taper;
        // Without a key, any listed values are ignored.
        if (e.visibleWhenKey != nullptr) {
            d.visibleWhenKey = e.visibleWhenKey;
            if (e.visibleWhenValues != nullptr)
                d.visibleWhenValues.assign(e.visibleWhenValues, e.visibleWhenValues + e.visibleWhenCount);
        }
        out.push_back(std::move(d));
    }
    return out;
}

double SnapParameterValue(const ParameterTableEntry& entry, double value) noexcept {
    // Four arguments select the other overload, so this does not recurse.
    return SnapParameterValue(entry.min, entry.max, entry.step, value);
}

} // namespace tonewell
