#include "controller/PlannedUiMessages.h"

#include <array>

namespace tonewell {

namespace {

// Page types whose handlers are not built yet, with their area; none at present.
constexpr std::array<PlannedUiMessageType, 0> kPlanned{};

} // namespace

std::span<const PlannedUiMessageType> PlannedUiMessageTypes() { return kPlanned; }

const char* FindPlannedUiMessageArea(std::string_view type) {
    for (const PlannedUiMessageType& entry : kPlanned)
        if (type == entry.type) return entry.area;
    return nullptr;
}

} // namespace tonewell
