#pragma once

// How a host parameter shows its value. A slot whose target has a unit (the trims) shows
// the value it sets ("-25.0 dB") and reads such a text back; every other slot shows its
// normalised value with three decimals, as hosts have always seen it.
//
// Any thread; the texts allocate.

#include <optional>
#include <string>
#include <string_view>

namespace tonewell {

// The target's range: the value at slot value 0 and at 1, and its unit.
struct HostValueScale {
    double min = 0.0;
    double max = 1.0;
    std::string unit;
};

// The text for a normalised value (cleaned to 0..1 first).
std::string FormatHostValue(float normalised, const HostValueScale& scale);

// The normalised value for a text such as "-25", "-25 dB" or " +6.5db", clamped to 0..1;
// nothing when the text does not start with a number or ends in anything but the unit.
// Without a unit the number is the normalised value itself.
std::optional<float> ParseHostValueText(std::string_view text, const HostValueScale& scale);

} // namespace tonewell
