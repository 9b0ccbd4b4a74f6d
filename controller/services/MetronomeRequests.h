#pragma once

// "setMetronome" {"bpm", "enabled", "volumeDb", "pan", "clickConfig", "clickType",
// "timeSigNum", "timeSigDen", "grouping", "beatPattern", "subdivision"; each optional}: the
// metronome takes what is given (standalone program only). A change sends the full state on
// the next tick, where the page reads the metronome back; a lasting change is saved. No reply
// of its own. Message thread.

#include <functional>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class MetronomeEngine;

struct MetronomeRequestContext {
    MetronomeEngine* metronome = nullptr;
    std::function<void()> broadcastFullStateSoon;
    std::function<void()> saveSettings;
};

bool RegisterMetronomeRequests(MessageHandlerRegistry& registry, MetronomeRequestContext& context);

} // namespace tonewell
