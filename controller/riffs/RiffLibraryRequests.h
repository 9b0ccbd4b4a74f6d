#pragma once

// The page's riff library requests: "getRiffLibrary", "setRiffLibraryPath",
// "saveRiffTake" (the captured take becomes a WAV file and a library entry),
// "loadRiffTakeForEdit" (a saved take becomes the captured take again), "deleteRiff",
// "setRiffFavorite" and "markRiffUsed". Answers are "riffLibraryState", "riffSaved" and
// "riffCaptureStopped"; refusals are {"type": "error", "message": "Riff Library"}.
// Message thread; allocates, reads and writes files and the store.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class RiffCaptureService;
class RiffLibrary;

struct RiffLibraryRequestContext {
    RiffLibrary* library = nullptr;
    RiffCaptureService* capture = nullptr;
    // The application settings object and its save (which only logs a failure).
    std::function<nlohmann::json&()> settings;
    std::function<void()> saveSettings;
    // The metronome's effective tempo: the default of a stored take without one.
    std::function<double()> metronomeBpm;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& text)> sendToUi;
};

bool RegisterRiffLibraryRequests(MessageHandlerRegistry& registry, RiffLibraryRequestContext& context);

} // namespace tonewell
