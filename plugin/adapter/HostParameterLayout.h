#pragma once

// The fixed order in which automation slots become host parameters: the first 13 default
// slots, then every other slot (custom and preset-bound), padded with reserved
// placeholders to 16, then the remaining default slots. Hosts address parameters by
// index, so this order must never change between versions.
//
// Message thread; allocates.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tonewell {

struct HostParameterEntry {
    std::string slotId;
    std::string name;
};

inline constexpr int kLeadingDefaultSlots = 13;
inline constexpr int kOtherSlotBlock = 16;
inline constexpr const char* kReservedSlotPrefix = "custom._reserved_";

// slotIds in table order; labelOf gives a slot's label (nothing: the id is the name).
std::vector<HostParameterEntry> BuildHostParameterLayout(
    const std::vector<std::string>& slotIds,
    const std::function<std::optional<std::string>(const std::string&)>& labelOf);

} // namespace tonewell
