/*
 * Decodes a clip, converts it to the host's rate and mixes it block by block into the input, once
 * through or looping over a region with a precomputed crossfade. Both public ways to start end in
 * StartBuffer, which does the slow work unlocked and swaps in the result under the engine lock.
 * The playing flag links the threads: a start sets it, MixIntoInput clears it when a clip that is
 * not looping runs out, and PollCompletion takes a buffer held without playback as a finished
 * clip. Stop removes the buffer together with the flag, so a stopped clip is not also reported as
 * complete.
 */
#include "controller/services/DemoPreviewService.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "controller/IPluginHost.h"
#include "controller/services/AudioFile.h"
#include "controller/services/LoopSeam.h"
#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kErrorTitle = "Demo preview unavailable";
// The seam crossfade: 8 ms, never longer than this many samples.
constexpr double kCrossfadeSeconds = 0.008;
constexpr std::uint64_t kMaxCrossfade = 16384;
// A clip file may claim any rate, so its converted size is not bounded by the file's:
// previews are short clips, and ten minutes of stereo at 48 kHz is far above any of them.
constexpr double kMaxConvertedSamples = 600.0 * 48000.0 * 2.0;

// A region member of another kind counts as missing: a bad region only means none.
double NumberOr(const json& object, const char* key, double fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : fallback;
}

bool FlagOr(const json& object, const char* key, bool fallback) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

} // namespace

DemoPreviewService::DemoPreviewService(Environment environment) : env_(std::move(environment)) {}

// Whatever is still held goes with the service, on the thread that owns the controller.
DemoPreviewService::~DemoPreviewService() = default;

void DemoPreviewService::Refuse(const std::string& detail) {
    if (env_.postError) env_.postError(kErrorTitle, detail);
}

// True means the start is refused and the page has been told, so callers just return. Without a
// signalPathTestRunning port no test is taken to be running.
bool DemoPreviewService::RefuseWhileTestRuns() {
    if (!env_.signalPathTestRunning || !env_.signalPathTestRunning()) return false;
    Refuse("Signal path test is currently running");
    return true;
}

// Id and title are added only when there is a clip, so a Stop with nothing loaded sends the bare
// type.
void DemoPreviewService::SendClipMessage(const char* type, const DemoAudioBuffer* clip) {
    if (!env_.sendToUi) return;
    json message = {{"type", type}};
    if (clip != nullptr) {
        message["id"] = clip->id;
        message["title"] = clip->title;
    }
    env_.sendToUi(message.dump());
}

void DemoPreviewService::StartFromPayload(const json& payload) {
    if (RefuseWhileTestRuns()) return;
    // For a payload that is no object, end() merely fills the iterator; the is_object test in the
    // next line then short-circuits before the iterator is compared or dereferenced.
    const auto audio = payload.is_object() ? payload.find("audio") : payload.end();
    if (!payload.is_object() || audio == payload.end() || !audio->is_object()) {
        Refuse("Audio payload is missing");
        return;
    }
    // A "data", "id" or "title" of another kind throws; the dispatcher reports it.
    const std::string data = audio->value("data", std::string());
    if (data.empty()) {
        Refuse("Audio payload did not include data");
        return;
    }
    const std::vector<std::uint8_t> bytes = Base64Decode(data);
    if (bytes.empty()) {
        Refuse("Unable to decode audio data");
        return;
    }
    const std::string id = audio->value("id", std::string());
    // A missing title becomes the id here; one that is present but empty becomes the id in
    // StartBuffer.
    const std::string title = audio->value("title", id);
    const auto region = payload.find("region");
    // A region that is missing or no object is passed as null, and the clip then plays once from
    // start to end.
    StartBuffer(bytes, id, title, region != payload.end() && region->is_object() ? &*region : nullptr, false);
}

void DemoPreviewService::Start(const std::vector<std::uint8_t>& bytes, const std::string& id, const std::string& title,
                               bool loopWholeClip) {
    if (RefuseWhileTestRuns()) return;
    StartBuffer(bytes, id, title, nullptr, loopWholeClip);
}

void DemoPreviewService::StartBuffer(const std::vector<std::uint8_t>& bytes, const std::string& id,
                                     const std::string& title, const json* region, bool loopWholeClip) {
    // All work up to the swap runs without the engine lock, so a clip already playing goes on
    // during decoding, and each refusal on the way leaves it untouched.
    const std::optional<DecodedAudio> decoded = DecodeAudioBytes(bytes);
    if (!decoded) {
        Refuse("Unsupported audio format (expected WAV, AIFF, or MP3)");
        return;
    }
    const double hostRate = env_.host != nullptr ? env_.host->GetSampleRate() : 0.0;
    // Without a host rate the clip keeps its own. The negated test below catches NaN as well as
    // zero and negative rates; isfinite catches infinity.
    const double rate = hostRate > 0.0 ? hostRate : decoded->sampleRate;
    if (!(rate > 0.0) || !std::isfinite(rate)) {
        Refuse("Target sample rate is invalid");
        return;
    }
    if (!decoded->channels.empty()) {
        const double frames = static_cast<double>(decoded->channels.front().size());
        // The size is estimated before resampling, so an oversized result is never allocated. For
        // example, 80000 stereo frames at 8000 Hz become 480000 per channel at 48000 Hz, 960000
        // samples in all, against a limit of 57600000. The negated comparison below also refuses a
        // NaN or infinite estimate.
        const double converted =
            decoded->sampleRate > 0.0 ? std::ceil(frames * (rate / decoded->sampleRate)) : frames;
        if (!(converted * static_cast<double>(decoded->channels.size()) <= kMaxConvertedSamples)) {
            Refuse("Audio clip is too long to preview");
            return;
        }
    }

    auto clip = std::make_shared<DemoAudioBuffer>();
    clip->channels = ResampleAudio(*decoded, rate);
    // Channels are cut to the shortest one, so the first channel's size holds for all of them. A
    // clip without channels, or with an empty one, is refused.
    const auto shortest = std::min_element(clip->channels.begin(), clip->channels.end(),
                                           [](const auto& a, const auto& b) { return a.size() < b.size(); });
    if (shortest == clip->channels.end() || shortest->empty()) {
        Refuse("Audio buffer is empty");
        return;
    }
    const std::size_t length = shortest->size();
    for (std::vector<float>& channel : clip->channels) channel.resize(length);
    clip->id = id;
    clip->title = title.empty() ? id : title;
    clip->sampleRate = rate;
    clip->channelCount = static_cast<std::int32_t>(clip->channels.size());

    std::shared_ptr<const PreviewRegion> newRegion;
    // A given region takes precedence over loopWholeClip. If MakeRegion rejects its times, the
    // region stays null and the clip plays once in full.
    if (region != nullptr)
        newRegion = MakeRegion(*clip, NumberOr(*region, "startSec", 0.0), NumberOr(*region, "endSec", 0.0),
                               FlagOr(*region, "looping", false));
    else if (loopWholeClip)
        newRegion = MakeRegion(*clip, 0.0, static_cast<double>(length) / rate, true);

    std::shared_ptr<const DemoAudioBuffer> buffer = std::move(clip);
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        // Positions, region and buffer change in one locked step, so no block mixes old with new.
        // A crossfade position equal to the seam's length means the seam is done, which sends
        // MixIntoInput straight to startSample.
        playPosition_ = newRegion ? newRegion->startSample : 0;
        // The first pass starts in the clip itself, not in the seam.
        crossfadePosition_ = newRegion ? newRegion->crossfadeLeft.size() : 0;
        region_.swap(newRegion);
        buffer_.swap(buffer);
        playing_.store(true, std::memory_order_release);
    }
    // The replaced clip and region are released here, off the audio thread.
    SendClipMessage("previewStarted", buffer_.get());
}

// The play position is kept. If it already lies past the new limit, the next block jumps to the
// seam when looping and otherwise ends playback. Times that make no valid region clear the old
// one, and the clip then runs on to its own end.
void DemoPreviewService::SetRegion(double startSeconds, double endSeconds, bool looping) {
    if (!buffer_) return;
    std::shared_ptr<const PreviewRegion> region = MakeRegion(*buffer_, startSeconds, endSeconds, looping);
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        crossfadePosition_ = region ? region->crossfadeLeft.size() : 0;
        region_.swap(region);
    }
    // The old region goes here, outside the lock.
}

void DemoPreviewService::Stop() {
    // These locals take over the old clip and region: the clip still supplies id and title for the
    // message, and both are let go after the lock.
    std::shared_ptr<const DemoAudioBuffer> buffer;
    std::shared_ptr<const PreviewRegion> region;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        playing_.store(false, std::memory_order_release);
        region.swap(region_);
        buffer.swap(buffer_);
    }
    SendClipMessage("previewStopped", buffer.get());
}

// A buffer still held while the playing flag is false marks a clip that ran out by itself. Taking
// the buffer away here is what makes the message go out only once.
void DemoPreviewService::PollCompletion() {
    // Only this thread replaces the buffer, so reading it here needs no lock.
    if (!buffer_ || playing_.load(std::memory_order_acquire)) return;
    std::shared_ptr<const DemoAudioBuffer> ended;
    {
        std::lock_guard<std::mutex> lock(EngineLock());
        ended.swap(buffer_);
    }
    SendClipMessage("previewComplete", ended.get());
}

void DemoPreviewService::MixIntoInput(float* left, float* right, int samples) noexcept {
    if (!playing_.load(std::memory_order_acquire) || left == nullptr || samples <= 0) return;
    const DemoAudioBuffer* clip = buffer_.get();
    if (clip == nullptr || clip->channelCount < 1 || clip->channels.empty()) return;
    const std::vector<float>& sourceL = clip->channels[0];
    const std::vector<float>& sourceR = clip->channelCount >= 2 && clip->channels.size() >= 2 ? clip->channels[1] : sourceL;
    const std::uint64_t m = std::min<std::uint64_t>(sourceL.size(), sourceR.size());
    const PreviewRegion* region = region_.get();
    const bool looping = region != nullptr && region->looping;
    // A looping pass leaves the clip at seamStart, because the crossfade buffers take over from
    // there; a single pass runs up to endSample, which is exclusive.
    const std::uint64_t limit = region == nullptr ? m : std::min(m, looping ? region->seamStart : region->endSample);
    const std::uint64_t seam =
        looping ? std::min<std::uint64_t>(region->crossfadeLeft.size(), region->crossfadeRight.size()) : 0;

    const auto add = [&](const float* l, const float* r, std::uint64_t count, std::uint64_t at) {
        if (right != nullptr) {
            for (std::uint64_t i = 0; i < count; ++i) {
                left[at + i] += l[i];
                right[at + i] += r[i];
            }
        } else {
            // For a mono clip l and r are the same samples, so halving the sum keeps its level.
            for (std::uint64_t i = 0; i < count; ++i) left[at + i] += 0.5f * (l[i] + r[i]);
        }
    };

    const auto k = static_cast<std::uint64_t>(samples);
    std::uint64_t written = 0;
    std::uint64_t p = playPosition_;
    // Each turn adds one contiguous run from the seam or the clip, or jumps back. With seamStart
    // 1000, a 384-sample seam, resumeSample 400 and the position at 900, a block of 512 takes 100
    // clip samples, the 384 of the seam, then 28 from 400 on, and ends at position 428.
    while (written < k) {
        if (looping && crossfadePosition_ < seam) {
            const std::uint64_t j = std::min(k - written, seam - crossfadePosition_);
            add(region->crossfadeLeft.data() + crossfadePosition_, region->crossfadeRight.data() + crossfadePosition_,
                j, written);
            crossfadePosition_ += j;
            written += j;
        } else if (p < limit) {
            const std::uint64_t j = std::min(k - written, limit - p);
            add(sourceL.data() + p, sourceR.data() + p, j, written);
            p += j;
            written += j;
        } else if (looping) {
            // The clip position moves to resumeSample as the seam begins, not after it: the seam
            // plays from its own buffers and does not advance p.
            crossfadePosition_ = 0;
            p = region->resumeSample;
            if (seam == 0 && p >= limit) break; // an empty region: never made, but never spin
        } else {
            break;
        }
    }
    playPosition_ = p;
    // Tested after the loop, so a clip whose last sample exactly fills the block ends with that
    // block. The buffer stays in place for PollCompletion, since nothing may be freed on this
    // thread.
    if (!looping && p >= limit) playing_.store(false, std::memory_order_release);
}

std::shared_ptr<const DemoPreviewService::PreviewRegion> DemoPreviewService::MakeRegion(const DemoAudioBuffer& buffer,
                                                                                        double startSeconds,
                                                                                        double endSeconds, bool looping) {
    const double r = buffer.sampleRate;
    if (buffer.channels.empty() || !(r > 0.0) || buffer.channels.front().empty()) return nullptr;
    const std::uint64_t m = buffer.channels.front().size();
    const double md = static_cast<double>(m);
    const double end = endSeconds > 0.0 ? endSeconds : md / r;
    if (!(startSeconds < end)) return nullptr; // also refuses NaN
    // Both times are clamped as doubles before the cast, because converting a double that does not
    // fit the integer type is undefined.
    const auto start = std::min<std::uint64_t>(
        m - 1, static_cast<std::uint64_t>(std::floor(std::min(md, std::max(startSeconds, 0.0) * r))));
    const auto stop = std::min<std::uint64_t>(m, static_cast<std::uint64_t>(std::floor(std::min(std::max(end, 0.0) * r, md))));
    // Times that fall into the same frame make no region, which keeps endSample above startSample.
    if (start >= stop) return nullptr;

    auto region = std::make_shared<PreviewRegion>();
    region->startSample = start;
    region->endSample = stop;
    region->looping = looping;
    region->seamStart = stop;
    region->resumeSample = start;
    if (looping) {
        // At 48000 Hz this is 384 samples. Below 125 Hz the product would truncate to zero, hence
        // the minimum of one; the cap takes effect only above 2048000 Hz.
        const auto eightMs = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(r * kCrossfadeSeconds));
        const std::vector<float>& x0 = buffer.channels[0];
        const std::vector<float>& x1 = buffer.channels.size() >= 2 ? buffer.channels[1] : x0;
        // A second channel shorter than the first bounds the material the seam may use.
        const LoopSeam seam =
            PlanLoopSeam(start, stop, std::min<std::uint64_t>(m, x1.size()), std::min(eightMs, kMaxCrossfade));
        region->seamStart = seam.fadeOutAt;
        region->resumeSample = seam.ResumeAt();
        // The buffers follow the planned length, not the requested one. They are filled here,
        // before the region is published, so the audio thread only reads them.
        region->crossfadeLeft.resize(seam.length);
        region->crossfadeRight.resize(seam.length);
        FillLoopSeam(seam, x0.data(), x1.data(), region->crossfadeLeft.data(), region->crossfadeRight.data());
    }
    return region;
}

} // namespace tonewell
