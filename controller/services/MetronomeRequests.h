#pragma once

// "setMetronome" {"bpm", "enabled", "volumeDb", "pan", "clickConfig", "clickType",
// "timeSigNum", "timeSigDen", "grouping", "beatPattern", "subdivision"; each optional}: the
// metronome takes what is given (standalone program only). A change sends the full state on
// the next tick, where the page reads the metronome back; a lasting change is saved. No reply
// of its own. Message thread.
//
// "browseMetronomeKitFile" {"kitId", "label" (optional), "sound": "low" | "high" | "sub"}:
// the native file chooser picks a sample for the user's kit of that id (made when new), which
// becomes the metronome's kit; "removeMetronomeKit" {"kitId"} removes one of the user's kits.
// Both answer with the state as "setMetronome" does, or an "error" and nothing changed.

#include <functional>
#include <string>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class MetronomeEngine;

struct MetronomeRequestContext {
    MetronomeEngine* metronome = nullptr;
    std::function<void()> broadcastFullStateSoon;
    std::function<void()> saveSettings;
    std::function<void(BrowseFileType, const std::string&, IPluginHost::BrowseCallback)> browseFile;
    // "error" {"message", "detail"} for the page.
    std::function<void(const std::string& message, const std::string& detail)> postError;
};

bool RegisterMetronomeRequests(MessageHandlerRegistry& registry, MetronomeRequestContext& context);

} // namespace tonewell
