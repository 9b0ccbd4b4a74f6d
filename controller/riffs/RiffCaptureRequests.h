#pragma once

// The page's riff capture requests: "armRiffCapture" (records once the input gets loud
// after the count-in), "startRiffCapture" (records right after the count-in),
// "stopRiffCapture", "importRiffWav" (a dropped file becomes the captured take),
// "trimCapturedRiff", and the previews that play a take through the demo preview into the
// live input: "previewRiffTake", "previewCapturedRiff", "setRiffPreviewRegion". Results are
// events; refusals are {"type": "error"} with "Riff Capture", "Riff Library" or "Riff
// preview". Message thread; allocates, decodes and encodes audio outside the engine lock.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/MessageHandlerRegistry.h"
#include "controller/services/MetronomeEngine.h"

namespace tonewell {

class RiffCaptureService;
class RiffLibrary;

// Base64 text of a dropped file is refused above this size (about 48 MB of audio file).
inline constexpr std::size_t kMaxDroppedRiffBase64Bytes = 64u * 1024 * 1024;

struct RiffCaptureRequestContext {
    RiffCaptureService* capture = nullptr;
    RiffLibrary* library = nullptr;
    std::mutex* engineLock = nullptr;
    // The audio device's rate (not above 0 when there is none).
    std::function<double()> deviceSampleRate;
    // The metronome's effective tempo and current beat pattern: defaults of a capture.
    std::function<double()> metronomeBpm;
    std::function<std::string()> metronomeBeatPattern;
    // The active preset's id and its document's name (empty when none is loaded).
    std::function<std::pair<std::string, std::string>()> activePreset;
    // Engine lock held: the metronome guide, started (enable and tie as given) or
    // cancelled (only a preview's guide when onlyIfTied).
    std::function<void(const CountInRequest&, bool enable, bool tiedToPreview)> startGuide;
    std::function<void(bool onlyIfTied)> cancelGuide;
    // The demo preview, when the controller has one: whether it exists, a start from a
    // page payload, and a new region of the running preview (seconds). None takes the lock.
    std::function<bool()> hasPreview;
    std::function<void(const nlohmann::json& payload)> startPreview;
    std::function<void(double startSeconds, double endSeconds, bool looping)> setPreviewRegion;
    std::function<void(const std::string& message, const std::string& detail)> postError;
    std::function<void(const std::string& text)> sendToUi;
};

bool RegisterRiffCaptureRequests(MessageHandlerRegistry& registry, RiffCaptureRequestContext& context);

} // namespace tonewell
