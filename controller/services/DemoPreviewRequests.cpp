/*
 * Turns two page messages into calls on the preview service and the metronome. A preview request
 * either goes to the service as it came or first has a listed clip's file read from disk. A stop
 * request ends the preview, then the count-in. The registered handlers hold the context by
 * reference, so it must outlive them.
 */
#include "controller/services/DemoPreviewRequests.h"

#include <cstdint>
#include <vector>

#include "controller/services/DemoClips.h"
#include "controller/services/DemoPreviewService.h"
#include "controller/services/MetronomeEngine.h"

namespace tonewell {

namespace {

void HandlePreviewDemoAudio(DemoPreviewRequestContext& c, const nlohmann::json& m) {
    if (c.preview == nullptr) return;
    if (!m.contains("clipId")) {
        c.preview->StartFromPayload(m);
        return;
    }
    const std::string id = m.value("clipId", std::string());
    std::string title;
    const std::vector<std::uint8_t> bytes =
        c.resourceRoot ? ReadDemoClipFile(c.resourceRoot(), id, &title) : std::vector<std::uint8_t>();
    // A clip that could not be read, or a context without a resource root, ends here just as an
    // unlisted id does.
    if (bytes.empty()) {
        if (c.postError) c.postError("Demo preview unavailable", "Unknown demo clip: " + id);
        return;
    }
    c.preview->Start(bytes, id, title, m.value("repeat", false));
}

void HandleStopDemoAudio(DemoPreviewRequestContext& c) {
    if (c.preview != nullptr) c.preview->Stop();
    if (c.metronome == nullptr || c.engineLock == nullptr) return;
    // Taken only after Stop has returned: Stop locks the engine mutex itself, and a std::mutex
    // must not be locked twice by one thread.
    std::lock_guard<std::mutex> lock(*c.engineLock);
    c.metronome->CancelCountIn(true);
}

} // namespace

bool RegisterDemoPreviewRequests(MessageHandlerRegistry& registry, DemoPreviewRequestContext& c) {
    return registry.RegisterAll({
        {"previewDemoAudio", [&c](const nlohmann::json& m) { HandlePreviewDemoAudio(c, m); }},
        {"stopDemoAudio", [&c](const nlohmann::json&) { HandleStopDemoAudio(c); }},
    });
}

} // namespace tonewell
