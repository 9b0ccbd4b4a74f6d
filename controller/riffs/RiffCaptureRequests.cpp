/*
 * Turns the page's capture, import, trim and preview messages into calls on the capture service,
 * the riff library and the ports of the context. A handler reads its members with defaults and
 * clamps, tests what could refuse the request, and then either posts an error or acts and answers.
 * The take in the capture service is the shared state: import installs one, trim swaps in a
 * shorter one, and the captured preview and region handlers read it. Audio is decoded, encoded and
 * summarised into peaks before anything is installed or played. The engine lock is taken just
 * around the calls that start or cancel the metronome guide.
 */
#include "controller/riffs/RiffCaptureRequests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "controller/resources/WavEncoder.h"
#include "controller/riffs/RiffCapture.h"
#include "controller/riffs/RiffLibrary.h"
#include "controller/riffs/RiffMessageMembers.h"
#include "controller/services/AudioFile.h"
#include "storage/FileUtilities.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;
using namespace riff_detail;

namespace {

constexpr const char* kCaptureArea = "Riff Capture";
constexpr const char* kLibraryArea = "Riff Library";
constexpr const char* kPreviewArea = "Riff preview";
// Used both for the early busy test and for an install that the service refuses, so the page sees
// one text for either case.
constexpr const char* kBusy = "Capture or arm is already active";

// Collects the settings of a take that is about to be recorded, with defaults for absent members
// and lower bounds that keep tempo, metre and bar count usable in the length planning. The
// metronome supplies the tempo and beat pattern the page leaves out.
RiffCaptureSettings ReadCaptureSettings(RiffCaptureRequestContext& c, const json& m, RiffCaptureService::Mode mode) {
    const bool armed = mode == RiffCaptureService::Mode::Armed;
    RiffCaptureSettings s;
    s.tempoBpm = ClampTempo(NumberMember(m, "tempoBpm", c.metronomeBpm()));
    s.timeSigNum = std::max(1, TruncatedIntMember(m, "timeSigNum", 4));
    s.timeSigDen = std::max(1, TruncatedIntMember(m, "timeSigDen", 4));
    // An armed take defaults to 16 bars and is held within 1 to 64; a started one defaults to 1
    // bar and has no upper bound here. With "bars" 100, arming gives 64, while starting keeps 100
    // and leaves the refusal to PlanRiffTake in the caller. Zero or a negative count becomes 1 in
    // both modes.
    const std::int32_t bars = TruncatedIntMember(m, "bars", armed ? 16 : 1);
    s.bars = armed ? std::clamp(bars, 1, 64) : std::max(1, bars);
    s.countInBars = std::max(0, TruncatedIntMember(m, "countInBars", 1));
    s.metronomeClickEnabled = Member<bool>(m, "metronomeClickEnabled", true);
    s.patternType = StringMember(m, "patternType", "click");
    s.patternId = StringMember(m, "patternId");
    // Presence decides, not content: an empty pattern sent by the page is kept, and the
    // metronome's own pattern is asked for only when the member is absent.
    s.beatPattern = m.contains("beatPattern") ? StringMember(m, "beatPattern") : c.metronomeBeatPattern();
    std::tie(s.presetId, s.presetName) = c.activePreset();
    return s;
}

// Serves both arming and starting; the mode changes the bar limits, the service call and the form
// of the reply. A refusal returns before the reply is built, so the page gets either an error or a
// take id.
void HandlePrepareCapture(RiffCaptureRequestContext& c, const json& m, RiffCaptureService::Mode mode) {
    // An earlier take's events go out before a new runtime replaces it.
    c.capture->FlushRiffCaptureEvents();
    // Tested early so that a busy service is reported ahead of any problem with the device rate or
    // the take's length.
    if (c.capture->IsBusy()) {
        c.postError(kCaptureArea, kBusy);
        return;
    }
    // Written as a negated comparison so that a NaN rate is refused along with zero and negative
    // ones.
    const double sampleRate = c.deviceSampleRate();
    if (!(sampleRate > 0.0)) {
        c.postError(kCaptureArea, "Audio device sample rate is unavailable");
        return;
    }
    // PlanRiffTake serves here only as a test of the length; its plan is dropped, and the service
    // gets the settings and rate instead.
    const RiffCaptureSettings settings = ReadCaptureSettings(c, m, mode);
    if (!PlanRiffTake(settings, sampleRate)) {
        c.postError(kCaptureArea, "A riff take can be at most 15 minutes long, count-in and take each");
        return;
    }
    // The service has the last word: it can decline to install the runtime even though the busy
    // test above passed, and then there is no take to announce.
    const RiffCaptureService::PrepareResult result = c.capture->PrepareRiffCapture(settings, sampleRate, mode);
    if (!result.installed) {
        c.postError(kCaptureArea, kBusy);
        return;
    }
    // The reply carries the settings after defaults and clamping, so the page learns the values in
    // force, which may differ from those it sent.
    json reply = {{"takeId", result.takeId},
                  {"tempoBpm", settings.tempoBpm},
                  {"timeSigNum", settings.timeSigNum},
                  {"timeSigDen", settings.timeSigDen},
                  {"countInBars", settings.countInBars},
                  {"bars", settings.bars},
                  {"metronomeClickEnabled", settings.metronomeClickEnabled}};
    if (mode == RiffCaptureService::Mode::Armed) {
        reply["type"] = "riffCaptureArmed";
    } else {
        reply["type"] = "riffCaptureStarted";
        // Only a started take gets an estimate, because an armed one begins when the input gets
        // loud. A take length of 96000 at 48000 Hz is reported as 2.0 seconds.
        reply["estimatedSeconds"] = static_cast<double>(result.takeLength) / sampleRate;
    }
    c.sendToUi(CompactJsonLenient(reply));
}

// The "riffCaptureStopped" form of a take made by a request (import, trim).
json CompletedTakeMessage(const RiffCaptureRuntime& take, json peaks, const char* source) {
    // The sample count comes from the left channel, while "hasAudio" needs both channels to be
    // non-empty. The message copies what it needs from the take, so it stays valid after the take
    // has been handed to the service.
    json message = {{"type", "riffCaptureStopped"},
                    {"takeId", take.takeId},
                    {"capturedSamples", take.left.size()},
                    {"sampleRate", take.sampleRate},
                    {"hasAudio", !take.left.empty() && !take.right.empty()},
                    {"waveformPeaks", std::move(peaks)},
                    {"bars", take.settings.bars},
                    {"tempoBpm", take.settings.tempoBpm},
                    {"timeSigNum", take.settings.timeSigNum},
                    {"timeSigDen", take.settings.timeSigDen},
                    {"metronomeClickEnabled", take.settings.metronomeClickEnabled},
                    {"patternType", take.settings.patternType},
                    {"source", source}};
    // Left out when empty, so the page can tell a take without a pattern id by the missing member.
    if (!take.settings.patternId.empty()) message["patternId"] = take.settings.patternId;
    return message;
}

// Runs its tests from cheap to costly: presence, text size, Base64, audio format, then samples.
// The current take is replaced only after all of them pass, so a bad file leaves it untouched.
void HandleImportRiffWav(RiffCaptureRequestContext& c, const json& m) {
    const std::string data = StringMember(m, "data");
    if (data.empty()) {
        c.postError(kLibraryArea, "Dropped audio data is missing");
        return;
    }
    // The page's text is untrusted: the decoders must never see an unbounded buffer.
    if (data.size() > kMaxDroppedRiffBase64Bytes) {
        c.postError(kLibraryArea, "Dropped audio file is too large (at most 48 MB)");
        return;
    }
    const ByteBuffer bytes = Base64Decode(data);
    if (bytes.empty()) {
        c.postError(kLibraryArea, "Failed to decode dropped audio data");
        return;
    }
    const std::optional<DecodedAudio> audio = DecodeAudioBytes(bytes);
    if (!audio) {
        c.postError(kLibraryArea, "Unsupported audio format (expected WAV, AIFF, or MP3)");
        return;
    }
    if (audio->channels.empty() || audio->channels[0].empty()) {
        c.postError(kLibraryArea, "Dropped audio file has no audio samples");
        return;
    }

    // The recording already exists, so there is no count-in to plan; tempo and metre serve to
    // describe the audio and to estimate its bars.
    RiffCaptureSettings settings;
    settings.tempoBpm = ClampTempo(NumberMember(m, "tempoBpm", c.metronomeBpm()));
    settings.timeSigNum = std::max(1, TruncatedIntMember(m, "timeSigNum", 4));
    settings.timeSigDen = std::max(1, TruncatedIntMember(m, "timeSigDen", 4));
    settings.countInBars = 0;
    settings.patternType = StringMember(m, "patternType", "click");
    settings.patternId = StringMember(m, "patternId");
    settings.metronomeClickEnabled = true;
    std::tie(settings.presetId, settings.presetName) = c.activePreset();
    // A decoded file that reports no usable rate is taken to run at the device's rate. The bit
    // depth falls back to 16 when unknown and is capped at 64 before the narrowing cast, so 24
    // stays 24 and 0 becomes 16.
    const double sampleRate = audio->sampleRate > 0.0 ? audio->sampleRate : c.deviceSampleRate();
    const std::int32_t bits =
        audio->bitsPerSample > 0 ? static_cast<std::int32_t>(std::min<std::uint32_t>(audio->bitsPerSample, 64)) : 16;
    const std::uint64_t frames = audio->channels[0].size();
    // A bar count from the page wins over the estimate, with 1 as its minimum. Without one, the
    // count follows from the frames, rate, tempo and metre, and is capped at the largest 32-bit
    // value because the estimate is 64 bits wide.
    if (m.contains("bars")) {
        settings.bars = std::max(1, TruncatedIntMember(m, "bars", 1));
    } else {
        const std::uint64_t estimate = BarCountForSamples(frames, sampleRate, settings.tempoBpm, settings.timeSigNum,
                                                          settings.timeSigDen);
        settings.bars = static_cast<std::int32_t>(
            std::min<std::uint64_t>(estimate, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
    }

    std::vector<float> left, right;
    RiffChannelsFromAudio(*audio, left, right);
    std::shared_ptr<RiffCaptureRuntime> take =
        MakeCompletedRiffTake(NewRiffTakeId(), settings, std::move(left), std::move(right), sampleRate, bits);
    // Built while this function still owns the take; the install below moves the pointer away,
    // after which it can't be read here.
    json message = CompletedTakeMessage(*take, WaveformPeaksJson(take->left, take->right, kRiffPeakBins), "import");
    // No busy check: a dropped file replaces a capture in progress too.
    c.capture->InstallCompletedTake(std::move(take));
    c.sendToUi(CompactJsonLenient(message));
}

// Cuts the completed take to a range given as ratios of its length and swaps the result in under
// the same take id. The cut is made on copies, so the old take stays whole if the swap is refused.
void HandleTrimCapturedRiff(RiffCaptureRequestContext& c, const json& m) {
    const double startRatio = std::clamp(NumberMember(m, "startRatio", 0.0), 0.0, 1.0);
    const double endRatio = std::clamp(NumberMember(m, "endRatio", 1.0), 0.0, 1.0);
    // The shared pointer keeps this take's samples alive during the copy, even if the service
    // moves on to another take meanwhile.
    const std::shared_ptr<RiffCaptureRuntime> take = c.capture->CompletedTake();
    if (!take) {
        c.postError(kLibraryArea, "No captured take available to trim");
        return;
    }
    const std::uint64_t n = take->left.size();
    // Start rounds down and end rounds up, so partly selected samples are kept: for 1000 samples
    // and ratios 0.2505 and 0.5005 the range is 250 up to but not including 501. The end is at
    // least start + 1, so ratios 0.8 and 0.2 give the single sample 800, and a start ratio of 1.0
    // gives the last sample, 999.
    const auto start = std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(std::floor(static_cast<double>(n) * startRatio)));
    const auto end = std::min<std::uint64_t>(
        n, std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * endRatio)), start + 1));
    std::vector<float> left(take->left.begin() + static_cast<std::ptrdiff_t>(start),
                            take->left.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<float> right(take->right.begin() + static_cast<std::ptrdiff_t>(start),
                             take->right.begin() + static_cast<std::ptrdiff_t>(end));
    std::shared_ptr<RiffCaptureRuntime> trimmed = MakeCompletedRiffTake(
        take->takeId, take->settings, std::move(left), std::move(right), take->sampleRate, take->bitsPerSample);
    // MakeCompletedRiffTake isn't given the start time, so it's carried over by hand to keep the
    // trimmed take's original time.
    trimmed->startTime = take->startTime;
    json message = CompletedTakeMessage(*trimmed, WaveformPeaksJson(trimmed->left, trimmed->right, kRiffPeakBins), "trim");
    // The swap happens only if the take that was cut is still the current one; otherwise a newer
    // take would be overwritten by a piece of the old. The message was built beforehand because
    // the trimmed take is moved in here.
    if (!c.capture->ReplaceIfCurrent(take.get(), std::move(trimmed))) {
        c.postError(kLibraryArea, "Captured take changed while trimming; please try again");
        return;
    }
    c.sendToUi(CompactJsonLenient(message));
}

json PreviewAudio(const std::string& id, const std::string& title, const ByteBuffer& wav) {
    return {{"id", id}, {"title", title}, {"data", Base64Encode(wav)}, {"contentType", "audio/wav"}};
}

// Sends the whole take as WAV and marks the selection as a region in seconds, so the region can
// later be moved without encoding the audio again.
void HandlePreviewCapturedRiff(RiffCaptureRequestContext& c, const json& m) {
    const double startRatio = std::clamp(NumberMember(m, "startRatio", 0.0), 0.0, 1.0);
    const double endRatio = std::clamp(NumberMember(m, "endRatio", 1.0), 0.0, 1.0);
    const bool repeat = Member<bool>(m, "repeat", false);
    const std::shared_ptr<RiffCaptureRuntime> take = c.capture->CompletedTake();
    if (!take) {
        c.postError(kPreviewArea, "No captured take available yet");
        return;
    }
    const ByteBuffer wav = EncodeStereoWav(take->left, take->right, RiffWavSampleRate(take->sampleRate));
    if (wav.empty()) {
        c.postError(kPreviewArea, "Unable to encode captured take");
        return;
    }
    // The rate is replaced by 1 when it isn't positive, which avoids a division by zero. A take of
    // 96000 samples at 48000 Hz lasts 2 seconds, so ratios 0.25 and 0.75 give a region from 0.5 to
    // 1.5 seconds.
    const double duration = static_cast<double>(take->left.size()) / (take->sampleRate > 0.0 ? take->sampleRate : 1.0);
    const json payload = {{"audio", PreviewAudio(take->takeId, "Captured Riff", wav)},
                          {"region", {{"startSec", duration * startRatio}, {"endSec", duration * endRatio}, {"looping", repeat}}}};
    if (!c.hasPreview()) return;
    {
        // The scope ends the lock before the preview starts, so the engine lock covers the guide
        // call alone. The last argument ties the guide to the preview.
        std::lock_guard<std::mutex> lock(*c.engineLock);
        c.startGuide(MakeRiffCountInRequest(take->settings), take->settings.metronomeClickEnabled, true);
    }
    c.startPreview(payload);
}

// Plays a stored take by id. The message decides just the take and whether the guide clicks;
// tempo, metre and pattern come from the stored record, with the metronome filling in a missing
// tempo or beat pattern.
void HandlePreviewRiffTake(RiffCaptureRequestContext& c, const json& m) {
    const std::string takeId = StringMember(m, "takeId");
    const bool guidance = Member<bool>(m, "enableGuidance", true);
    const RiffTakeRead read = ReadRiffTakeById(*c.library, takeId, "Missing takeId");
    if (!read.error.empty()) {
        c.postError(kPreviewArea, read.error);
        return;
    }
    const json& stored = read.take;
    const json payload = {{"audio", PreviewAudio(takeId, StringMember(stored, "title", "Riff Take"), read.bytes)},
                          {"region", {{"startSec", 0.0}, {"endSec", 0.0}, {"looping", true}}}};
    RiffCaptureSettings settings;
    settings.tempoBpm = ClampTempo(NumberMember(stored, "tempoBpm", c.metronomeBpm()));
    settings.timeSigNum = std::max(1, TruncatedIntMember(stored, "timeSigNum", 4));
    settings.timeSigDen = std::max(1, TruncatedIntMember(stored, "timeSigDen", 4));
    settings.metronomeClickEnabled = Member<bool>(stored, "metronomeClickEnabled", true);
    settings.patternType = StringMember(stored, "patternType", "click");
    settings.patternId = StringMember(stored, "patternId");
    settings.beatPattern = stored.contains("beatPattern") ? StringMember(stored, "beatPattern") : c.metronomeBeatPattern();
    if (!c.hasPreview()) return;
    {
        std::lock_guard<std::mutex> lock(*c.engineLock);
        // Without guidance only a preview's guide stops; a capture's guide keeps clicking.
        if (guidance)
            c.startGuide(MakeRiffCountInRequest(settings), settings.metronomeClickEnabled, true);
        else
            c.cancelGuide(true);
    }
    c.startPreview(payload);
}

// Moves the region of the preview without restarting it, converting ratios to seconds by the
// current runtime's length. With no preview, no runtime or no duration it returns without an
// error.
void HandleSetRiffPreviewRegion(RiffCaptureRequestContext& c, const json& m) {
    const double startRatio = std::clamp(NumberMember(m, "startRatio", 0.0), 0.0, 1.0);
    const double endRatio = std::clamp(NumberMember(m, "endRatio", 1.0), 0.0, 1.0);
    const bool repeat = Member<bool>(m, "repeat", false);
    if (!c.hasPreview()) return;
    const std::shared_ptr<RiffCaptureRuntime> take = c.capture->Current();
    // The length and rate of a runtime never change while the audio thread writes it.
    if (!take || !(take->sampleRate > 0.0)) return;
    const double duration = static_cast<double>(take->left.size()) / take->sampleRate;
    if (!(duration > 0.0)) return;
    c.setPreviewRegion(duration * startRatio, duration * endRatio, repeat);
}

} // namespace

// The handlers hold the context by reference and read its ports when a message arrives, so the
// context must outlive the registry's use of them.
bool RegisterRiffCaptureRequests(MessageHandlerRegistry& registry, RiffCaptureRequestContext& c) {
    // Stopping goes straight to the service and sends no reply from here; a missing "canceled"
    // counts as a normal finish.
    return registry.RegisterAll({
        {"armRiffCapture", [&c](const json& m) { HandlePrepareCapture(c, m, RiffCaptureService::Mode::Armed); }},
        {"startRiffCapture", [&c](const json& m) { HandlePrepareCapture(c, m, RiffCaptureService::Mode::Started); }},
        {"stopRiffCapture", [&c](const json& m) { c.capture->FinishRiffCapture(Member<bool>(m, "canceled", false)); }},
        {"importRiffWav", [&c](const json& m) { HandleImportRiffWav(c, m); }},
        {"trimCapturedRiff", [&c](const json& m) { HandleTrimCapturedRiff(c, m); }},
        {"previewRiffTake", [&c](const json& m) { HandlePreviewRiffTake(c, m); }},
        {"previewCapturedRiff", [&c](const json& m) { HandlePreviewCapturedRiff(c, m); }},
        {"setRiffPreviewRegion", [&c](const json& m) { HandleSetRiffPreviewRegion(c, m); }},
    });
}

} // namespace tonewell
