#pragma once

// The effect type record and its sub-records, as kept by the effect registry and
// written to the page's effect catalog. Plain values: copying a descriptor copies
// everything it says about the type. Built on the message thread; never touched by
// the audio thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tonewell {

class EffectProcessor;

// Extra text for one choice label (parallel to EffectParameterDescriptor::labels).
struct ParameterLabelInfo {
    std::string group;
    std::string subgroup;
    std::string icon;
    std::string detail;

    bool operator==(const ParameterLabelInfo&) const = default;
};

// Constant form of one parameter row; registrations keep static arrays of these.
struct ParameterTableEntry {
    const char* key = "";
    const char* name = "";
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 1.0;
    const char* unit = "";  // never null
    const char* group = ""; // never null
    bool advanced = false;
    double step = 0.0;      // 0 = continuous
    const char* const* labels = nullptr;
    std::size_t labelCount = 0;
    std::int32_t taper = 0; // 0 none, 1 logarithmic, other = linear
    const char* visibleWhenKey = nullptr;
    const std::int32_t* visibleWhenValues = nullptr;
    std::size_t visibleWhenCount = 0;
};

// One parameter of an effect type.
struct EffectParameterDescriptor {
    std::string key;
    std::string name;
    double defaultValue = 0.0;
    double min = 0.0;
    double max = 1.0;
    std::string unit;  // display unit, or "enum" / "toggle" / "amount"
    std::string group;
    bool advanced = false;
    double step = 0.0; // 0 = continuous
    std::vector<std::string> labels;
    std::vector<std::string> aliases; // older ids that stored params may still use
    std::int32_t taper = 0;           // 0 none, 1 logarithmic, other = linear
    std::vector<ParameterLabelInfo> labelInfo;
    std::string control;
    std::string visibleWhenKey;
    std::vector<std::int32_t> visibleWhenValues;

    bool operator==(const EffectParameterDescriptor&) const = default;

    // Clamps value to the entry's [min, max] (NaN gives min) and, for a stepped
    // entry, snaps it to min + step * k with k rounded half away from zero.
    // Allocation-free; safe on the audio thread.
    static double Clamp(const ParameterTableEntry& entry, double value);
};

// Brings a requested value into the entry's range and onto its step grid (the grid
// starts at min; NaN gives min). Allocation-free; safe on the audio thread.
double SnapParameterValue(const ParameterTableEntry& entry, double value) noexcept;

struct FactoryPreset {
    std::string id;   // kebab-case
    std::string name; // title case
    bool isFactory = true;
    bool isDefault = false;
    std::map<std::string, double> parameters;
    std::vector<std::string> parameterOrder;

    bool operator==(const FactoryPreset&) const = default;
};

// A named resource slot of a node (for types with several resources).
struct ExposedResource {
    std::string resourceId;
    std::string displayName;
    std::string nodeId;
    std::string resourceType;
    std::int32_t resourceIndex = 0;
    bool allowBrowseFile = false;
    std::string parameterId; // empty = none
    std::optional<double> parameterValue;

    bool operator==(const ExposedResource&) const = default;
};

// Makes a new, unprepared instance of one effect type.
using EffectFactory = std::function<std::unique_ptr<EffectProcessor>()>;

// The record of one effect type.
struct EffectTypeDescriptor {
    std::string uuid;        // registry key; written to the catalog as "type"
    std::string name;
    std::string category;
    std::string description;
    bool requiresResource = false;
    bool receivesTempo = false;
    std::string resourceType;
    std::vector<std::string> resourceFilterHint;
    std::vector<EffectParameterDescriptor> parameters;
    std::vector<FactoryPreset> presets;
    std::vector<ExposedResource> exposedResources;
    std::vector<std::string> typeIds; // own snake_case id first, then aliases
    // What one instance costs per sample, relative to the others: the executor's level
    // weights and the mixer's instance weights add these up to decide when parallel work
    // pays. 0 routing, 1 a gain or a sum, 2 most effects, 3 a delay line or a few filters,
    // 6 an algorithmic reverb, 12 a convolution, 14 a neural model.
    int workWeight = kDefaultWorkWeight;

    static constexpr int kDefaultWorkWeight = 2;

    bool operator==(const EffectTypeDescriptor&) const = default;
};

// Names other parts of the code base use for the same records.
using EffectDescriptor = EffectTypeDescriptor;
using ParameterDescriptor = EffectParameterDescriptor;

// Turns a static parameter table into descriptors, in table order. Allocates.
std::vector<EffectParameterDescriptor> CollectParameterDescriptors(std::span<const ParameterTableEntry> table);

template <std::size_t N>
std::vector<EffectParameterDescriptor> CollectParameterDescriptors(const ParameterTableEntry (&table)[N]) {
    return CollectParameterDescriptors(std::span<const ParameterTableEntry>(table, N));
}

} // namespace tonewell
