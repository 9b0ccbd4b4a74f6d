#include "controller/PlannedUiMessages.h"

#include <iterator>

namespace tonewell {

namespace {

constexpr PlannedUiMessageType kPlanned[] = {
    // custom effects
    {"saveCustomEffectEntry", "custom"},
    {"saveCurrentCustomEffect", "custom"},
    {"importGeneratedCustomEffect", "custom"},
    {"exportGeneratedCustomEffectBundle", "custom"},
    {"deleteCustomEffectEntry", "custom"},
};

} // namespace

std::span<const PlannedUiMessageType> PlannedUiMessageTypes() { return kPlanned; }

const char* FindPlannedUiMessageArea(std::string_view type) {
    for (const PlannedUiMessageType& entry : kPlanned)
        if (type == entry.type) return entry.area;
    return nullptr;
}

} // namespace tonewell
