#pragma once

// The demo preview's page requests. "previewDemoAudio" plays a clip into the live input:
// {"audio": {"id", "title", "data" (base64)}, "region": {"startSec", "endSec", "looping"}},
// or {"clipId", "repeat"} for a demo clip the clips' manifest lists. "stopDemoAudio" stops it and ends a count-in that was following it. The preview
// answers with its own messages and errors. Message thread.

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class DemoPreviewService;
class MetronomeEngine;

struct DemoPreviewRequestContext {
    DemoPreviewService* preview = nullptr;
    MetronomeEngine* metronome = nullptr;
    std::mutex* engineLock = nullptr; // the count-in changes only under it
    std::function<void(const std::string& title, const std::string& detail)> postError;
    std::function<std::filesystem::path()> resourceRoot; // where the demo clips' manifest lies
};

bool RegisterDemoPreviewRequests(MessageHandlerRegistry& registry, DemoPreviewRequestContext& context);

} // namespace tonewell
