#include "controller/PlannedUiMessages.h"

#include <iterator>

namespace tonewell {

namespace {

constexpr PlannedUiMessageType kPlanned[] = {
    // blends, layouts, custom and composite effects
    {"saveCustomEffectEntry", "custom"},
    {"saveCurrentCustomEffect", "custom"},
    {"importGeneratedCustomEffect", "custom"},
    {"exportGeneratedCustomEffectBundle", "custom"},
    {"deleteCustomEffectEntry", "custom"},
    {"saveEffectLayout", "custom"},
    {"deleteLayout", "custom"},
    {"exportEffectLayout", "custom"},
    {"browseLayoutImage", "custom"},
    {"saveLayoutImage", "custom"},
    {"requestLayoutImages", "custom"},
};

} // namespace

std::span<const PlannedUiMessageType> PlannedUiMessageTypes() { return kPlanned; }

const char* FindPlannedUiMessageArea(std::string_view type) {
    for (const PlannedUiMessageType& entry : kPlanned)
        if (type == entry.type) return entry.area;
    return nullptr;
}

} // namespace tonewell
