/*
 * Loads a backing track at the device rate, keeps the transport, loop and equaliser settings, and
 * reports them to the page. Loading builds a complete track off to the side and then swaps it in
 * through a shared pointer, so a reader sees either the old track or the new one. Setters that
 * affect rendering store their value first and then call MarkChanged, which bumps a counter and
 * wakes the worker; gain and balance skip that step. Seeks travel in seconds, so they stay valid
 * when a rate change replaces the track. Prepare has to run before anything is rendered, because
 * it creates the ring and starts the worker.
 */
#include "controller/services/PracticeToolService.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "controller/IPluginHost.h"
#include "controller/services/AudioFile.h"
#include "platform/BoundedFileRead.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kLoadError = "Unable to load audio file";
// A backing track is a song, not an album: the read and the converted length are bounded so
// a huge file, or one that claims a tiny rate, cannot take the memory.
constexpr std::uint64_t kMaxFileBytes = 512ull << 20;
// At 48 kHz this allows 1800 * 48000 = 86,400,000 frames per channel.
constexpr double kMaxTrackSeconds = 30.0 * 60.0;
constexpr std::size_t kWaveformPeaks = 256;
// The 64-taps-a-side windowed sinc: linear interpolation loses 3.4 dB at 15 kHz and leaves
// images 15 dB down when a 44.1 kHz track plays at 48 kHz.
constexpr int kSincQuality = 2;

// x rounded to the nearest frame, halves to even, kept inside the 64-bit range.
std::uint64_t NearestFrame(double x) {
    // Written as a negated comparison so that NaN gives 0 too, along with zero and negative
    // values.
    if (!(x > 0.0)) return 0;
    // Just below 2^63. Converting a double that is too large for the integer type is undefined, so
    // the value is capped before the cast.
    constexpr double kLimit = 9.0e18;
    if (x >= kLimit) return static_cast<std::uint64_t>(kLimit);
    // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
    return static_cast<std::uint64_t>(std::nearbyint(x));
}

// Relies on the numeric order of the states: values above kPlaying read as paused, and those below
// it as stopped.
const char* StateName(PracticeToolService::TransportState state) {
    if (state == PracticeToolService::kPlaying) return "playing";
    if (state > PracticeToolService::kPlaying) return "paused";
    return "stopped";
}

// Backslashes become slashes first, so a Windows path is split on other platforms as well:
// "C:\Music\song.wav" gives "song.wav". Going through char8_t makes the path class read the bytes
// as UTF-8 instead of the platform's narrow encoding.
std::string TitleOf(const std::string& name) {
    std::string generic = name;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    const std::filesystem::path path(std::u8string(generic.begin(), generic.end()));
    const std::u8string file = path.filename().u8string();
    return std::string(file.begin(), file.end());
}

// Frames of `frames` at `fromRate` once converted to `toRate`.
double ConvertedFrames(double frames, double fromRate, double toRate) {
    // Rounds up, so the estimate does not fall short: 44100 frames at 44.1 kHz become 48000 at 48
    // kHz. Without a usable source rate the count is returned unchanged.
    return fromRate > 0.0 ? std::ceil(frames * (toRate / fromRate)) : frames;
}

} // namespace

// slotCount must be a power of two, since mask is slotCount - 1: 4096 slots give mask 4095, and
// position & mask is then the slot index. The positions themselves are running counts, not
// indices.
PracticeToolService::PlaybackRing::PlaybackRing(std::uint64_t slotCount)
    : capacity(slotCount), mask(slotCount - 1), slots(slotCount), sourceFrames(slotCount, 0.0) {}

std::uint64_t PracticeToolService::PlaybackRing::Buffered() const noexcept {
    return writePosition.load(std::memory_order_acquire) - readPosition.load(std::memory_order_acquire);
}

// A difference at or above capacity, including one that wrapped below zero, counts as no room, so
// the subtraction cannot underflow.
std::uint64_t PracticeToolService::PlaybackRing::Free() const noexcept {
    const std::uint64_t used = Buffered();
    return used >= capacity ? 0 : capacity - used;
}

// Stops at whichever comes first, the write position or the limit. With 4000 read, 5000 written
// and the limit at 4200, 200 frames are ready; a limit behind the reader gives 0.
std::uint64_t PracticeToolService::PlaybackRing::Ready() const noexcept {
    const std::uint64_t read = readPosition.load(std::memory_order_acquire);
    const std::uint64_t end = std::min(writePosition.load(std::memory_order_acquire), limit.load());
    return end > read ? end - read : 0;
}

// The flag alone is not enough: the counts also have to match, so a seek remains pending until the
// worker has published a position that takes it into account.
bool PracticeToolService::SeekPending() const noexcept {
    return seekPending_.load() || seekPublished_.load() != seekRequests_.load();
}

// The two counts start out different, so a change is pending until the worker has handled its
// first one.
bool PracticeToolService::ChangePending() const noexcept { return changesDone_.load() != changeCounter_.load(); }

// Frames still in the ring are not counted while a seek or change is pending, because they belong
// to the earlier settings. Before the first Prepare there is no ring and the answer is 0.
std::uint64_t PracticeToolService::ReadyFrames() const noexcept {
    const PlaybackRing* ring = ringView_.load(std::memory_order_acquire);
    return ring != nullptr && !SeekPending() && !ChangePending() ? ring->Ready() : 0;
}

PracticeToolService::PracticeToolService(IPluginHost& host, std::mutex& controllerMutex, PostErrorFunction postError,
                                         SendFunction send)
    : host_(host), controllerMutex_(controllerMutex), postError_(std::move(postError)), send_(std::move(send)) {}

PracticeToolService::~PracticeToolService() {
    stopRequested_.store(true);
    {
        // Taken so the worker cannot miss the flag between its check and its wait.
        std::lock_guard<std::mutex> lock(wakeMutex_);
    }
    Wake();
    // Not joinable when Prepare never started the thread.
    if (worker_.joinable()) worker_.join();
}

// The target is stored before the count and the flag, so whoever sees the request also finds its
// seconds. This does not wake the worker; callers follow it with MarkChanged. The transport state
// is sampled here, which is why Stop sets kStopped before asking for its seek.
void PracticeToolService::RequestSeek(double seconds) noexcept {
    seekWhileSilent_.store(transportState_.load() != kPlaying);
    seekSeconds_.store(seconds);
    seekRequests_.fetch_add(1);
    seekPending_.store(true);
}

void PracticeToolService::MarkChanged() noexcept {
    changeCounter_.fetch_add(1);
    Wake();
}

// ---- prepare and rate changes ----

void PracticeToolService::Prepare(double sampleRate, int blockSize) {
    sampleRate_.store(sampleRate);
    blockSize_.store(static_cast<std::uint32_t>(std::max(blockSize, 0)));
    // At least one frame, so the buffers are not empty even for a zero or negative block size.
    const std::size_t frames = static_cast<std::size_t>(std::max(blockSize, 1));
    scratch_.assign(frames, StereoFrame{});
    eqLeft_.assign(frames, 0.0f);
    eqRight_.assign(frames, 0.0f);
    if (sampleRate > 0.0 && std::isfinite(sampleRate)) equaliser_.Prepare(sampleRate, static_cast<int>(frames));

    // Built on the first call only and kept at that size when the rate changes later, because
    // ringView_ hands out its raw address to other threads.
    if (!ring_) {
        const double rate = sampleRate > 0.0 && std::isfinite(sampleRate) ? sampleRate : 48000.0;
        // About 1.5 seconds of audio, rounded up to the power of two the mask needs: 48000 gives
        // 72000 wanted and 131072 slots. The upper bound keeps the cast and the allocation in
        // range for an absurd rate.
        const std::uint64_t wanted = std::max<std::uint64_t>(4096, static_cast<std::uint64_t>(std::min(rate * 1.5, 1.0e9)));
        std::uint64_t capacity = 1;
        while (capacity < wanted) capacity <<= 1;
        ring_ = std::make_unique<PlaybackRing>(capacity);
        // The release store pairs with the acquire load in ReadyFrames, so a thread that sees the
        // pointer also sees a fully built ring.
        ringView_.store(ring_.get(), std::memory_order_release);
    }

    // The exchange both tests and claims the running flag. With the worker already up, only the
    // track needs converting.
    if (workerRunning_.exchange(true)) {
        ResampleTrackToRate(sampleRate);
        MarkChanged();
        return;
    }
    stopRequested_.store(false);
    try {
        worker_ = std::thread([this] { PlaybackWorkerLoop(); });
    } catch (...) {
        // Gives the claim back, so a later Prepare can try to start the thread again.
        workerRunning_.store(false);
        throw;
    }
    // Needed on the first call too: a track loaded before any device rate was known was installed
    // at its own rate.
    ResampleTrackToRate(sampleRate);
    MarkChanged();
}

// Builds the converted track and the scaled loop bounds before publishing either, so running out
// of memory leaves the old pair in place. It does not mark the change itself; Prepare does so
// after it returns.
void PracticeToolService::ResampleTrackToRate(double rate) {
    const std::shared_ptr<const TrackBuffer> old = track_.load();
    // Also rejects NaN and infinite rates. An equal rate returns early, so preparing again at the
    // same rate costs no conversion and causes no seek.
    if (!old || !(rate > 0.0) || !std::isfinite(rate) || !(old->sampleRate > 0.0) || old->sampleRate == rate) return;
    // A track that would outgrow the bound at the new rate keeps its old rate.
    if (!(ConvertedFrames(static_cast<double>(old->frameCount), old->sampleRate, rate) <= kMaxTrackSeconds * rate))
        return;
    try {
        // The installed track must not be modified, so its samples are copied into the form the
        // converter takes.
        DecodedAudio audio;
        audio.sampleRate = old->sampleRate;
        audio.channelCount = static_cast<std::uint32_t>(old->channelCount);
        audio.channels.reserve(old->channels.size());
        for (const std::vector<float>& channel : old->channels)
            audio.channels.emplace_back(channel.begin(), channel.end());
        std::vector<std::vector<float>> converted = ResampleDecodedAudio(audio, rate, kSincQuality);
        if (converted.empty() || converted.front().empty()) return;
        // Cuts the channels to the shortest one, so that frameCount holds for each of them.
        std::size_t m = converted.front().size();
        for (const std::vector<float>& channel : converted) m = std::min(m, channel.size());
        if (m == 0) return;
        for (std::vector<float>& channel : converted) channel.resize(m);

        auto track = std::make_shared<TrackBuffer>();
        track->path = old->path;
        track->title = old->title;
        track->sampleRate = rate;
        track->channelCount = static_cast<std::int32_t>(converted.size());
        track->channels = std::move(converted);
        track->frameCount = m;

        std::shared_ptr<const ActiveLoopBounds> bounds = loopBounds_.load();
        if (bounds) {
            // Loop bounds are frame numbers and must move with the rate: from 44.1 to 48 kHz,
            // frame 44100 becomes 48000. The start is capped at the last frame and the end at one
            // past it.
            const double q = rate / old->sampleRate;
            auto scaled = std::make_shared<ActiveLoopBounds>();
            scaled->startFrame = std::min<std::uint64_t>(m - 1, NearestFrame(static_cast<double>(bounds->startFrame) * q));
            scaled->endFrame = std::min<std::uint64_t>(m, NearestFrame(static_cast<double>(bounds->endFrame) * q));
            bounds = std::move(scaled);
        }
        // Playback resumes at what was being heard, at the new rate.
        const double resumeAt = HeardSeconds(*old);
        // The heard position is read before this store, while the frame count behind it still
        // refers to the old track and its rate.
        track_.store(std::move(track));
        loopBounds_.store(std::move(bounds));
        equaliser_.Reset();
        RequestSeek(resumeAt);
    } catch (const std::bad_alloc&) {
        // The track plays on at its old rate.
    }
}

// ---- loading ----

void PracticeToolService::PostLoadError(const std::string& detail) {
    if (postError_) postError_(kLoadError, detail);
}

void PracticeToolService::LoadFile(const std::string& path) {
    platform::BoundedFileRead read;
    try {
        read = platform::ReadBoundedFile(std::filesystem::path(std::u8string(path.begin(), path.end())), kMaxFileBytes,
                                         platform::EmptyFile::Refused);
    } catch (const std::bad_alloc&) {
        PostLoadError("Not enough memory to load: " + path);
        return;
    }
    // Tested ahead of the general failure below, so an oversized file gets its own message.
    if (read.refusal == platform::FileReadRefusal::TooLarge) {
        PostLoadError("File is too large: " + path);
        return;
    }
    if (!read.ok() || read.bytes.empty()) {
        PostLoadError("File is empty or could not be opened: " + path);
        return;
    }
    DecodeAndInstallTrack(read.bytes, path);
}

void PracticeToolService::LoadDroppedFile(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    if (bytes.empty()) {
        PostLoadError("Dropped file was empty: " + name);
        return;
    }
    DecodeAndInstallTrack(bytes, name);
}

// Decoding, conversion and peak building all finish before the swap, so each failure reported here
// leaves the installed track playing.
void PracticeToolService::DecodeAndInstallTrack(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    auto track = std::make_shared<TrackBuffer>();
    json peaksLeft, peaksRight;
    double targetRate = 0.0;
    try {
        const std::optional<DecodedAudio> decoded = DecodeAudioBytes(bytes);
        if (!decoded) {
            PostLoadError("Unsupported audio format (expected WAV, AIFF, or MP3): " + name);
            return;
        }
        const double deviceRate = sampleRate_.load();
        // Before the first Prepare the device rate is 0 and the track keeps the file's own rate.
        targetRate = deviceRate > 0.0 ? deviceRate : decoded->sampleRate;
        if (!(targetRate > 0.0) || !std::isfinite(targetRate)) {
            PostLoadError("Target sample rate is invalid");
            return;
        }
        if (!decoded->channels.empty()) {
            const double frames = static_cast<double>(decoded->channels.front().size());
            // Checked before converting, because a low claimed rate inflates the result: 1,000,000
            // frames at 1 Hz would become 48,000,000,000 at 48 kHz. The negated form also refuses
            // NaN.
            if (!(ConvertedFrames(frames, decoded->sampleRate, targetRate) <= kMaxTrackSeconds * targetRate)) {
                PostLoadError("Audio file is too long (at most 30 minutes)");
                return;
            }
        }
        std::vector<std::vector<float>> channels = ResampleDecodedAudio(*decoded, targetRate, kSincQuality);
        const bool anyEmpty = std::any_of(channels.begin(), channels.end(), [](const auto& c) { return c.empty(); });
        if (channels.empty() || anyEmpty) {
            PostLoadError("Decoded audio buffer is empty: " + name);
            return;
        }
        std::size_t n = channels.front().size();
        for (const std::vector<float>& channel : channels) n = std::min(n, channel.size());
        for (std::vector<float>& channel : channels) channel.resize(n);

        peaksLeft = WaveformPeaksJson(channels[0], channels[0], kWaveformPeaks);
        // A mono file shows its single channel on both sides.
        const std::vector<float>& second = channels.size() > 1 ? channels[1] : channels[0];
        peaksRight = WaveformPeaksJson(second, second, kWaveformPeaks);

        track->path = name;
        track->title = TitleOf(name);
        track->sampleRate = targetRate;
        track->channelCount = static_cast<std::int32_t>(channels.size());
        track->channels = std::move(channels);
        track->frameCount = n;
    } catch (const std::bad_alloc&) {
        PostLoadError("Not enough memory to load: " + name);
        return;
    }

    // Copied now because the track pointer is moved away below.
    const std::string title = track->title;
    const double duration = static_cast<double>(track->frameCount) / targetRate;
    std::shared_ptr<const TrackBuffer> replaced;
    {
        // The equaliser may only be touched under this mutex. The old track is carried out of the
        // block, so freeing a large buffer does not hold up the audio thread's try-lock.
        std::lock_guard<std::mutex> lock(controllerMutex_);
        replaced = track_.exchange(std::move(track));
        equaliser_.Reset();
    }
    // The replaced track goes here (or with the worker's last reference), never on the audio thread.
    replaced.reset();
    // The old bounds are frame numbers of the replaced track and mean nothing in the new one.
    loopBounds_.store(nullptr);
    looping_.store(false);
    sourcePosition_.store(0);
    RequestSeek(0.0);
    transportState_.store(kStopped);
    MarkChanged();

    // The text is kept so that AnnounceToPage can repeat it without computing the waveform again.
    loadedEventText_ = json{{"type", "practiceToolFileLoaded"},
                            {"path", name},
                            {"title", title},
                            {"durationSec", duration},
                            {"waveformPeaksL", std::move(peaksLeft)},
                            {"waveformPeaksR", std::move(peaksRight)}}
                           .dump();
    if (send_) send_(loadedEventText_);
    SendTransportState();
}

void PracticeToolService::AnnounceToPage() {
    const std::shared_ptr<const TrackBuffer> track = track_.load();
    if (!send_ || !track || loadedEventText_.empty()) return;
    json event = json::parse(loadedEventText_);
    json settings = {{"speed", Speed()},     {"pitchSemitones", Pitch()}, {"gain", Gain()},
                     {"balance", Balance()}, {"looping", Looping()}};
    if (const std::shared_ptr<const ActiveLoopBounds> bounds = loopBounds_.load(); bounds && track->sampleRate > 0.0) {
        settings["loopStartSec"] = static_cast<double>(bounds->startFrame) / track->sampleRate;
        settings["loopEndSec"] = static_cast<double>(bounds->endFrame) / track->sampleRate;
    }
    json eq = json::object();
    {
        // Held only while the equaliser values are read; sending happens after it is released.
        std::lock_guard<std::mutex> lock(controllerMutex_);
        settings["eqEnabled"] = eqEnabled_;
        for (const ParameterTableRow& row : ParametricEQEffect::ParameterTable())
            eq[row.key] = equaliser_.GetParameter(row.key);
    }
    settings["eq"] = std::move(eq);
    event["settings"] = std::move(settings);
    send_(event.dump());
    SendTransportState();
}

// ---- transport and setters ----

void PracticeToolService::Play() {
    if (!track_.load()) return;
    transportState_.store(kPlaying);
    // Play and Pause wake the worker without counting a change, so frames already rendered still
    // count as ready.
    Wake();
    SendTransportState();
}

void PracticeToolService::Pause() {
    transportState_.store(kPaused);
    Wake();
    SendTransportState();
}

// Returns to the loop start when looping with a region, otherwise to 0. A region starting at frame
// 96000 of a 48 kHz track gives 2 seconds.
void PracticeToolService::Stop() {
    double position = 0.0;
    const std::shared_ptr<const TrackBuffer> track = track_.load();
    const std::shared_ptr<const ActiveLoopBounds> bounds = loopBounds_.load();
    if (track && track->sampleRate > 0.0 && looping_.load() && bounds)
        position = static_cast<double>(bounds->startFrame) / track->sampleRate;
    transportState_.store(kStopped);
    RequestSeek(position);
    MarkChanged();
    SendTransportState();
}

void PracticeToolService::Seek(double seconds) {
    // Negative values and NaN become 0. There is no upper bound here; HeardSeconds limits what is
    // reported to the track's duration.
    RequestSeek(seconds > 0.0 ? seconds : 0.0);
    MarkChanged();
}

// A value sent again (a slider released where it was) is no change: the worker is not woken.
void PracticeToolService::SetSpeed(double ratio) {
    // NaN fails the comparison and lands on 0.25, while 3.0 becomes 2.0.
    const double speed = !(ratio >= 0.25) ? 0.25 : std::min(ratio, 2.0);
    // exchange returns the previous value, so the store and the comparison are one step.
    if (speed_.exchange(speed) != speed) MarkChanged();
}

void PracticeToolService::SetPitch(double semitones) {
    const double pitch = !(semitones >= -12.0) ? -12.0 : std::min(semitones, 12.0);
    if (pitchSemitones_.exchange(pitch) != pitch) MarkChanged();
}

// The audio thread reads gain and balance at each block: no restart needed.
void PracticeToolService::SetGain(double gain) {
    // An infinite factor would put infinities on the output.
    gain_.store(gain > 0.0 && std::isfinite(gain) ? gain : 0.0);
}

void PracticeToolService::SetBalance(double balance) {
    balance_.store(!(balance >= -1.0) ? -1.0 : std::min(balance, 1.0));
}

void PracticeToolService::SetLooping(bool on) {
    if (looping_.exchange(on) != on) MarkChanged();
}

void PracticeToolService::ClearLoopRegion() {
    // Clearing when no region is set counts as no change.
    if (loopBounds_.exchange(nullptr)) MarkChanged();
}

// Converts seconds to frames at the track's rate, or at the device rate when no track is
// installed, and clips them to the track. For 10 seconds at 48 kHz, a region from 9 to 12 becomes
// frames 432000 to 480000.
void PracticeToolService::SetLoopRegion(double startSeconds, double endSeconds, bool restart) {
    const std::shared_ptr<const TrackBuffer> track = track_.load();
    const double rate = track && track->sampleRate > 0.0 ? track->sampleRate : sampleRate_.load();
    std::uint64_t start = startSeconds > 0.0 && rate > 0.0 ? NearestFrame(startSeconds * rate) : 0;
    std::uint64_t end = endSeconds > 0.0 && rate > 0.0 ? NearestFrame(endSeconds * rate) : 0;
    if (track && track->frameCount != 0) {
        start = std::min(start, track->frameCount - 1);
        end = std::min(end, track->frameCount);
    }
    // An empty or reversed region is ignored: the current one stays, and no restart happens.
    if (start >= end) return;
    const std::shared_ptr<const ActiveLoopBounds> current = loopBounds_.load();
    // Sending the same region again changes nothing, unless a restart is asked for, which still
    // has to seek.
    if (!restart && current && current->startFrame == start && current->endFrame == end) return;
    loopBounds_.store(std::make_shared<const ActiveLoopBounds>(ActiveLoopBounds{start, end}));
    if (restart) {
        looping_.store(true);
        RequestSeek(std::max(startSeconds, 0.0));
    }
    MarkChanged();
}

void PracticeToolService::SetEqEnabled(bool on) {
    std::lock_guard<std::mutex> lock(controllerMutex_);
    if (on == eqEnabled_) return;
    eqEnabled_ = on;
    // Clears the filter state left from the last time it ran, so old audio does not ring into the
    // new.
    if (on) equaliser_.Reset();
}

void PracticeToolService::SetEqParameter(const std::string& id, double value) {
    // Values are stored even while the equaliser is off. The worker is not woken, since the
    // equaliser runs on frames after they leave the ring.
    std::lock_guard<std::mutex> lock(controllerMutex_);
    equaliser_.SetParameter(id, value);
}

// ---- events ----

double PracticeToolService::HeardSeconds(const TrackBuffer& track) const noexcept {
    if (!(track.sampleRate > 0.0)) return 0.0;
    const double duration = static_cast<double>(track.frameCount) / track.sampleRate;
    // While a seek is pending, heardFrame_ still describes the old position, so the target is
    // reported instead. The clamp below makes a seek to 500 seconds in a 200 second track read as
    // 200.
    const double seconds = SeekPending() ? seekSeconds_.load() : heardFrame_.load() / track.sampleRate;
    // The engine's tail after the last frame is still the end of the track.
    return std::clamp(seconds, 0.0, duration);
}

void PracticeToolService::SendTransportState() {
    const std::shared_ptr<const TrackBuffer> track = track_.load();
    const double positionSec = track ? HeardSeconds(*track) : 0.0;
    if (send_)
        send_(json{{"type", "practiceToolTransportState"},
                   {"state", StateName(transportState_.load())},
                   {"positionSec", positionSec}}
                  .dump());
}

void PracticeToolService::PollPlaybackEnded() {
    // Reading and clearing in one step reports each end once. The state sent with it replaces the
    // regular position update for this poll.
    if (endedEventPending_.exchange(false)) {
        if (send_) send_(json{{"type", "practiceToolPlaybackEnded"}}.dump());
        SendTransportState();
        return;
    }
    if (transportState_.load() == kPlaying) SendTransportState();
}

} // namespace tonewell
