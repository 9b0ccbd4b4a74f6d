#pragma once

// The page's setlist requests: read and replace the setlists document, pick a slot of the
// active setlist and make another setlist active. The work is the controller's (it loads
// presets, saves the document and sends the MIDI pick); this family only routes the
// types. Message thread; allocates.

#include <functional>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

struct SetlistRequestContext {
    std::function<void()> sendSetlists;                       // "getSetlists"
    std::function<void(const nlohmann::json&)> setSetlists;   // "setSetlists"
    std::function<void(const nlohmann::json&)> setCursor;     // "setSetlistCursor"
    std::function<void(const nlohmann::json&)> selectSetlist; // "selectSetlist"
};

bool RegisterSetlistRequests(MessageHandlerRegistry& registry, SetlistRequestContext& context);

} // namespace tonewell
