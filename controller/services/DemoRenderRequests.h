#pragma once

// "renderDemoAudio": renders a riff take ("takeId"), a demo clip ("clipId") or audio the page
// sends ("audio": {"data" base64, "id", "title"}) through the whole chain offline at
// "renderSampleRate" (the engine's rate when none) and saves it where the save dialog
// says, as a 16-bit stereo WAV file. Answers {"type":"demoAudioRenderSaved","path",
// "sampleRate"} or {"type":"demoAudioRenderFailed","message"}. The render runs on the
// message thread and holds the engine lock to its end, so the live output is silent
// meanwhile. Message thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

class DemoPreviewService;
class MetronomeEngine;
class MultiPresetMixer;
class RiffLibrary;

struct DemoRenderRequestContext {
    MultiPresetMixer* mixer = nullptr;
    std::mutex* engineLock = nullptr;
    DemoPreviewService* preview = nullptr;
    MetronomeEngine* metronome = nullptr;
    RiffLibrary* riffs = nullptr;
    std::function<double()> sampleRate;
    std::function<int()> blockSize;
    std::function<bool()> signalPathTestRunning;
    std::function<std::filesystem::path()> resourceRoot;
    IPluginHost::SaveFileFunction saveFileAsync;
    std::function<void(const std::string&)> sendToUi;
    std::function<void(const std::string&)> log;
    std::weak_ptr<const bool> alive; // the dialog may answer after the controller is gone
};

// The render once the save dialog answered; sends the reply.
void RenderDemoAudioToFile(DemoRenderRequestContext& context, const nlohmann::json& request, double rate,
                           const BrowseFileResult& result);

bool RegisterDemoRenderRequests(MessageHandlerRegistry& registry, DemoRenderRequestContext& context);

} // namespace tonewell
