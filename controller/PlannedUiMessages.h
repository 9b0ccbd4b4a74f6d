#pragma once

// Page message types whose handlers are not built yet, each with the area that will own
// it. The dispatcher logs such a type once per session as not built; it is never
// answered as if handled. Building a handler moves its type from this table into its
// area's Register…Requests function.

#include <span>
#include <string_view>

namespace tonewell {

struct PlannedUiMessageType {
    const char* type;
    const char* area;
};

std::span<const PlannedUiMessageType> PlannedUiMessageTypes();

// The owning area, or null for a type that is not planned.
const char* FindPlannedUiMessageArea(std::string_view type);

} // namespace tonewell
