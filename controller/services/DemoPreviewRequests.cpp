#include "controller/services/DemoPreviewRequests.h"

#include <filesystem>
#include <system_error>

#include "controller/presets/PresetLevelRequests.h"
#include "controller/services/DemoPreviewService.h"
#include "controller/services/MetronomeEngine.h"
#include "storage/FileUtilities.h"

namespace tonewell {

namespace {

constexpr std::uintmax_t kMaxClipBytes = 256ull << 20;

void HandlePreviewDemoAudio(DemoPreviewRequestContext& c, const nlohmann::json& m) {
    if (c.preview == nullptr) return;
    if (!m.contains("clipId")) {
        c.preview->StartFromPayload(m);
        return;
    }
    const std::string id = m.value("clipId", std::string());
    const std::filesystem::path path = c.resourceRoot ? FindDemoClip(c.resourceRoot(), id) : std::filesystem::path();
    std::error_code ec;
    const bool file = !path.empty() && std::filesystem::is_regular_file(path, ec);
    const std::uintmax_t size = file ? std::filesystem::file_size(path, ec) : 0;
    // A clip is a short recording: anything larger than the preview would take is not read.
    const ByteBuffer bytes = file && !ec && size <= kMaxClipBytes ? ReadFileToString(path) : ByteBuffer();
    if (bytes.empty()) {
        if (c.postError) c.postError("Demo preview unavailable", "Unknown demo clip: " + id);
        return;
    }
    c.preview->Start(bytes, id, id, m.value("repeat", false));
}

void HandleStopDemoAudio(DemoPreviewRequestContext& c) {
    if (c.preview != nullptr) c.preview->Stop();
    if (c.metronome == nullptr || c.engineLock == nullptr) return;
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
