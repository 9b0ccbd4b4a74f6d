/*
 * Sorts the slot ids into defaults and others by prefix, keeping table order within each group,
 * then emits them in blocks. With 20 defaults and 2 others the result is 13 defaults, 2 others, 14
 * placeholders and 7 defaults, 36 entries in all.
 */
#include "plugin/adapter/HostParameterLayout.h"

#include <algorithm>
#include <cstddef>

namespace tonewell {

std::vector<HostParameterEntry> BuildHostParameterLayout(
    const std::vector<std::string>& slotIds,
    const std::function<std::optional<std::string>(const std::string&)>& labelOf)
{
    std::vector<std::string> defaults;
    std::vector<std::string> others;
    for (const auto& id : slotIds) {
        if (id.size() >= 8 && id.compare(0, 8, "default.") == 0)
            defaults.push_back(id);
        else
            others.push_back(id);
    }

    std::vector<HostParameterEntry> layout;
    layout.reserve(defaults.size() + std::max<std::size_t>(others.size(), kOtherSlotBlock));
    auto add = [&](const std::string& id) {
        // Calling an empty std::function would throw, so without a lookup the id serves as the
        // name.
        std::optional<std::string> label = labelOf ? labelOf(id) : std::nullopt;
        layout.push_back({id, label ? *label : id});
    };

    const std::size_t leading = std::min<std::size_t>(kLeadingDefaultSlots, defaults.size());
    for (std::size_t i = 0; i < leading; ++i)
        add(defaults[i]);
    for (const auto& id : others)
        add(id);
    // Numbers continue from the count of others: with 2 of them the placeholders run from 2 to 15,
    // and the next default stays at index 29.
    for (std::size_t n = others.size(); n < static_cast<std::size_t>(kOtherSlotBlock); ++n)
        layout.push_back({kReservedSlotPrefix + std::to_string(n), "Reserved " + std::to_string(n)});
    for (std::size_t i = leading; i < defaults.size(); ++i)
        add(defaults[i]);
    return layout;
}

} // namespace tonewell
