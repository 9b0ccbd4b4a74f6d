/*
 * Converts constant parameter rows into descriptors at registration, and finds rows and cleans
 * values when a parameter is set. A setter first asks FindParameterRow for an index, then lets
 * CleanParameterValue or TruncatedParameterValue fit the value to that row. Nothing is kept
 * between calls, so the results depend on the arguments alone.
 */
#include "effects/catalogue/ParameterTable.h"

#include <cmath>

namespace tonewell {

std::vector<EffectParameterDescriptor> CollectParameterDescriptors(std::span<const ShortParameterTableRow> table,
                                                                   ParameterLabelProvider labels) {
    std::vector<EffectParameterDescriptor> out;
    out.reserve(table.size());
    for (const ShortParameterTableRow& row : table) {
        EffectParameterDescriptor d;
        // A null text becomes an empty string, because a std::string must not be built from a null
        // pointer.
        d.key = row.key ? row.key : "";
        d.name = row.name ? row.name : "";
        d.defaultValue = row.defaultValue;
        d.min = row.min;
        d.max = row.max;
        d.unit = row.unit ? row.unit : "";
        d.group = row.group ? row.group : "";
        d.advanced = row.advanced;
        d.step = row.step;
        // The provider gets the copied key, so a null row key reaches it as an empty string.
        if (labels != nullptr) labels(d.labels, d.key);
        out.push_back(std::move(d));
    }
    return out;
}

EffectParameterDescriptor MakeParameterDescriptor(const std::string& key, const std::string& name,
                                                  double defaultValue, double min, double max,
                                                  const std::string& unit, const std::string& group, bool advanced) {
    EffectParameterDescriptor d;
    d.key = key;
    d.name = name;
    d.defaultValue = defaultValue;
    d.min = min;
    d.max = max;
    d.unit = unit;
    d.group = group;
    d.advanced = advanced;
    return d;
}

void AppendLogTaperDescriptor(std::vector<EffectParameterDescriptor>& list, const std::string& key,
                              const std::string& name, double defaultValue, double min, double max,
                              const std::string& unit, const std::string& group, bool advanced) {
    AppendLogTaperParameter(list, MakeParameterDescriptor(key, name, defaultValue, min, max, unit, group, advanced));
}

void AppendLogTaperParameter(std::vector<EffectParameterDescriptor>& list, EffectParameterDescriptor parameter) {
    parameter.taper = 1;
    list.push_back(std::move(parameter));
}

// The two arguments must be different objects: the source is cleared after the move, which would
// wipe the slot too.
void WithLogTaper(EffectParameterDescriptor& slot, EffectParameterDescriptor&& descriptor) {
    descriptor.taper = 1;
    slot = std::move(descriptor);
    // A moved-from string or vector is only "valid but unspecified"; say what is left.
    descriptor = EffectParameterDescriptor{};
}

std::size_t FindParameterRow(std::span<const ParameterTableRow> table, std::string_view id) noexcept {
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].key != nullptr && id == table[i].key) return i;
    return kNoParameterRow;
}

// The table is searched first, so an alias spelled like a real key is never used. With "wet"
// aliased to "mix", "wet" misses the table and yields the row of "mix". The first matching alias
// decides and is not followed further, even when its key has no row.
std::size_t FindParameterRow(std::span<const ParameterTableRow> table, std::span<const ParameterAlias> aliases,
                             std::string_view id) noexcept {
    const std::size_t row = FindParameterRow(table, id);
    if (row != kNoParameterRow) return row;
    for (const ParameterAlias& a : aliases)
        if (a.alias != nullptr && a.key != nullptr && id == a.alias) return FindParameterRow(table, a.key);
    return kNoParameterRow;
}

double ClampToDescriptor(const ParameterTableRow& row, double value) noexcept {
    return SnapParameterValue(row, value);
}

bool CleanParameterValue(const ParameterTableRow& row, double value, double& clean) noexcept {
    // On rejection clean keeps whatever the caller had in it.
    if (!std::isfinite(value)) return false;
    clean = ClampToDescriptor(row, value);
    return true;
}

bool TruncatedParameterValue(const ParameterTableRow& row, double value, double& clean) noexcept {
    if (!std::isfinite(value)) return false;
    // The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires. For a 0..1 row, 0.9 is cut to 0, while 1.7 is clamped to 1 and stays 1.
    clean = std::trunc(std::clamp(value, row.min, std::max(row.min, row.max)));
    return true;
}

ParameterRange ParameterRangeOf(const ParameterTableRow& row) noexcept {
    return ParameterRange{row.min, row.max, row.step};
}

} // namespace tonewell
