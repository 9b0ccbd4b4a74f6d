/*
 * Answers one page message in two stages. The first settles the render rate and opens the save
 * dialog; the second runs from the dialog's callback, turns the request into a decoded clip,
 * quiets the live sources, renders through the mixer, writes the WAV file and replies. Both stages
 * share the context by address, so it must outlive the registered handler. A failed step ends the
 * request with one failure message and skips the steps after it.
 */
#include "controller/services/DemoRenderRequests.h"

#include <cmath>
#include <filesystem>
#include <new>
#include <optional>
#include <vector>

#include "controller/ControllerHelpers.h"
#include "controller/resources/WavEncoder.h"
#include "controller/riffs/RiffLibrary.h"
#include "controller/services/AudioFile.h"
#include "controller/services/DemoClips.h"
#include "controller/services/DemoPreviewService.h"
#include "controller/services/DemoRender.h"
#include "controller/services/MetronomeEngine.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Dropped audio arrives as base64 inside one page message.
constexpr std::size_t kMaxPayloadText = 64u << 20;
// A render is held in memory whole, input and output, and the live sound waits for it.
constexpr double kMaxRenderSeconds = 600.0;

std::string TitleOr(const json& request, const std::string& fallback) {
    const std::string title = TextOrEmpty(request, "title");
    return title.empty() ? fallback : title;
}

void SendFailed(DemoRenderRequestContext& c, const std::string& message) {
    if (c.sendToUi) c.sendToUi(CompactJsonLenient(json{{"type", "demoAudioRenderFailed"}, {"message", message}}));
}

// Either clip is set, or error says why it is not; the caller tests clip and reads error only when
// it is empty.
struct Source {
    std::optional<ClipAudio> clip;
    std::string error;
};

Source FailedSource(std::string error) { return Source{std::nullopt, std::move(error)}; }

// Shared last step of the three sources. The length limit is passed in samples at the render rate,
// so 600 s at 48000 Hz is 28,800,000. The fallback text is used when decoding fails without giving
// a reason.
Source Decode(const std::vector<std::uint8_t>& bytes, double rate, const std::string& id, const std::string& title,
              const char* fallback) {
    std::string error;
    std::optional<ClipAudio> clip = DecodeAndResampleClip(bytes, rate, id, title, error, kMaxRenderSeconds * rate,
                                                          "Audio clip is too long to render (at most 10 minutes)");
    if (!clip) return FailedSource(error.empty() ? fallback : error);
    return Source{std::move(clip), {}};
}

// Call only when "takeId" is present and a string: the const lookup needs the key to exist, and
// get throws on another type.
Source TakeSource(DemoRenderRequestContext& c, const json& request, double rate) {
    const std::string takeId = request["takeId"].get<std::string>();
    if (c.riffs == nullptr) return FailedSource("Take not found");
    RiffTakeRead read;
    try {
        read = ReadRiffTakeById(*c.riffs, takeId, {});
    } catch (const std::exception&) {
        // The file system could not say whether the file is there.
        return FailedSource("Unable to open take WAV file");
    }
    if (!read.error.empty()) return FailedSource(read.error);
    // The request's title wins, then the one stored with the take, then a fixed one.
    std::string title = TextOrEmpty(request, "title");
    if (title.empty()) title = TextOrEmpty(read.take, "title");
    if (title.empty()) title = "Riff Take";
    return Decode(read.bytes, rate, takeId, title, "Unable to prepare riff take audio");
}

Source ClipSource(DemoRenderRequestContext& c, const json& request, double rate) {
    const std::string id = TextOrEmpty(request, "clipId");
    std::string clipTitle;
    // With no resource root the bytes stay empty, which gives the same answer as an id that yields
    // no data. The call also fills clipTitle, so it has to come before TitleOr reads it.
    const std::vector<std::uint8_t> bytes =
        c.resourceRoot ? ReadDemoClipFile(c.resourceRoot(), id, &clipTitle) : std::vector<std::uint8_t>();
    if (bytes.empty()) return FailedSource("Unknown demo clip: " + id);
    return Decode(bytes, rate, id, TitleOr(request, clipTitle), "Unable to prepare demo audio");
}

Source PayloadSource(const json& request, double rate) {
    auto audio = request.find("audio");
    if (audio == request.end() || !audio->is_object()) return FailedSource("Audio payload is missing");
    const std::string data = TextOrEmpty(*audio, "data");
    if (data.empty()) return FailedSource("Audio payload did not include data");
    // Checked on the text, before any decoding. Base64 carries 3 bytes in 4 characters, so 64 MiB
    // of text is at most 48 MiB of audio.
    if (data.size() > kMaxPayloadText) return FailedSource("Dropped audio file is too large (at most 48 MB)");
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) return FailedSource("Unable to decode audio data");
    std::string title = TextOrEmpty(request, "title");
    if (title.empty()) title = TextOrEmpty(*audio, "title");
    if (title.empty()) title = "Demo Audio";
    return Decode(bytes, rate, TextOrEmpty(*audio, "id"), title, "Unable to prepare demo audio");
}

void HandleRenderDemoAudio(DemoRenderRequestContext& c, const json& request) {
    std::string error;
    // The device rate is passed as 0 when there is no callback for it; a result of 0 or less ends
    // the request before a dialog opens.
    const double rate = ResolveRenderSampleRate(request, c.sampleRate ? c.sampleRate() : 0.0, error);
    if (rate <= 0.0) {
        SendFailed(c, error.empty() ? "Render sample rate is invalid" : error);
        return;
    }
    auto suggested = request.find("suggestedName");
    const std::string name = MakeRenderFileName(
        suggested != request.end() && suggested->is_string() ? suggested->get<std::string>() : "demo-audio.wav",
        rate);
    if (!c.saveFileAsync) return;
    c.saveFileAsync(BrowseFileType::Audio, "Render Demo Audio", name,
                    [context = &c, alive = c.alive, request, rate](const BrowseFileResult& result) {
                        if (alive.expired()) return;
                        RenderDemoAudioToFile(*context, request, rate, result);
                    });
}

} // namespace

void RenderDemoAudioToFile(DemoRenderRequestContext& c, const json& request, double rate,
                           const BrowseFileResult& result) {
    if (!result.success || result.path.empty()) return SendFailed(c, "Save cancelled");
    // Tested after the dialog, not before it, because a test can start while the dialog is open.
    // The engine rate and block size are read late for the same reason.
    if (c.signalPathTestRunning && c.signalPathTestRunning())
        return SendFailed(c, "Signal path test is currently running");
    const double engineRate = c.sampleRate ? c.sampleRate() : 0.0;
    // Written as a negated comparison so that NaN is refused along with zero and negative rates.
    if (!(engineRate > 0.0)) return SendFailed(c, "Audio device sample rate is unavailable");
    const int block = std::max(1, c.blockSize ? c.blockSize() : 1);

    auto takeId = request.find("takeId");
    Source source;
    try {
        // A string "takeId" wins over "clipId", which wins over "audio". A "takeId" of another
        // type is passed over, while "clipId" counts as soon as the key exists.
        source = takeId != request.end() && takeId->is_string() ? TakeSource(c, request, rate)
                 : request.contains("clipId")                  ? ClipSource(c, request, rate)
                                                                : PayloadSource(request, rate);
    } catch (const std::bad_alloc&) {
        return SendFailed(c, "Unable to prepare demo audio");
    }
    if (!source.clip) return SendFailed(c, source.error);

    // Playback is stopped only once the source is ready, so a request with a bad source leaves the
    // preview playing.
    if (c.preview != nullptr) c.preview->Stop();
    if (c.metronome != nullptr && c.engineLock != nullptr) {
        // This lock must be released before the render, which is handed the same mutex; std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(*c.engineLock);
        c.metronome->CancelCountIn(true);
    }
    const double tempo = c.metronome != nullptr ? c.metronome->EffectiveBpm() : 120.0;

    std::vector<float> left, right;
    bool rendered = false;
    try {
        // A missing mixer or lock counts as a failed render. The clip is already at the render
        // rate, while engineRate and block describe the live device.
        rendered = c.mixer != nullptr && c.engineLock != nullptr &&
                   RenderClipThroughChain(*c.mixer, *c.engineLock, *source.clip, block, engineRate, block, tempo,
                                          left, right);
    } catch (const std::exception&) {
        rendered = false;
    }
    if (!rendered) return SendFailed(c, "Failed to render demo audio");
    // The WAV writer takes a whole number, so the rate is rounded for the file; the reply carries
    // it as resolved.
    const auto writtenRate = static_cast<std::int32_t>(std::llround(rate));
    if (!WriteStereoWavFile(result.path, left, right, writtenRate)) return SendFailed(c, "Failed to write WAV file");

    // Copied byte by byte because u8string yields char8_t. path::string() would use the platform's
    // narrow encoding, which on Windows need not be the UTF-8 that JSON requires.
    const std::u8string utf8 = result.path.u8string();
    const std::string path(utf8.begin(), utf8.end());
    if (c.sendToUi)
        c.sendToUi(CompactJsonLenient(json{{"type", "demoAudioRenderSaved"}, {"path", path}, {"sampleRate", rate}}));
    if (c.log) c.log("Demo audio rendered (" + std::to_string(writtenRate) + " Hz): " + path);
}

bool RegisterDemoRenderRequests(MessageHandlerRegistry& registry, DemoRenderRequestContext& c) {
    return registry.RegisterAll({
        {"renderDemoAudio", [&c](const json& m) { HandleRenderDemoAudio(c, m); }},
    });
}

} // namespace tonewell
