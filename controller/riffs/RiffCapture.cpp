/*
 * Records live input into buffers sized in advance and reports to the UI from another thread.
 * PrepareRiffCapture points both references at a fresh runtime, which goes from count-in to
 * recording to complete, with a wait for the trigger in between when armed. ProcessRiffCapture
 * drives these steps and leaves event bits that FlushRiffCaptureEvents turns into messages;
 * FinishRiffCapture ends a take by hand and sends the closing message itself. Methods that swap
 * the current runtime declare the old pointer before the lock guard, so destruction in reverse
 * order frees its buffers only after the mutex is released.
 */
#include "controller/riffs/RiffCapture.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "controller/services/AudioFile.h"
#include "storage/FileUtilities.h"
#include "controller/ControllerHelpers.h"

namespace tonewell {

using nlohmann::json;

namespace {

// Reads the bins one by one while the audio thread may still raise them, so neighbouring values
// can stem from different moments. Each value is whole, which is enough for a waveform display.
json LivePeaks(const RiffCaptureRuntime& runtime) {
    json peaks = json::array();
    for (const std::atomic<float>& bin : runtime.peaks) peaks.push_back(bin.load(std::memory_order_relaxed));
    return peaks;
}

} // namespace

std::string NewRiffTakeId() { return "take-" + MakeRandomId(); }

// The tempo counts quarter notes, so the beat is scaled by 4 / denominator. At 120 bpm and 48000
// Hz a quarter is 24000 samples and an eighth 12000. The lower bounds of 1 keep the divisions away
// from zero.
double RiffSamplesPerBeat(const RiffCaptureSettings& settings, double sampleRate) {
    return 60.0 / std::max(settings.tempoBpm, 1.0) * sampleRate * 4.0 /
           static_cast<double>(std::max(settings.timeSigDen, 1));
}

// The beat length times the numerator: at 120 bpm and 48000 Hz, 4/4 gives 96000 samples and 6/8
// gives 72000. The result stays fractional, so callers round or truncate it themselves.
double RiffBarLength(const RiffCaptureSettings& settings, double sampleRate) {
    return 60.0 / std::max(settings.tempoBpm, 1.0) * sampleRate *
           (4.0 / static_cast<double>(std::max(settings.timeSigDen, 1))) *
           static_cast<double>(std::max(settings.timeSigNum, 1));
}

// Rounds to the nearest bar but never below one. With 96000-sample bars, 150000 frames (1.56 bars)
// count as 2, while 40000 frames, or none at all, count as 1.
std::int32_t RiffBarsInLength(std::uint64_t frames, const RiffCaptureSettings& settings, double sampleRate) {
    const double bars = std::round(static_cast<double>(frames) / std::max(RiffBarLength(settings, sampleRate), 1.0));
    // A bar count beyond int32 cannot come from a take we hold; clamp instead of overflowing.
    return static_cast<std::int32_t>(std::clamp(bars, 1.0, 2147483647.0));
}

std::optional<RiffTakeLengths> PlanRiffTake(const RiffCaptureSettings& settings, double sampleRate) {
    // Written as a negation so that a NaN rate is refused along with zero and negative ones.
    if (!(sampleRate > 0.0)) return std::nullopt;
    const double beat = RiffSamplesPerBeat(settings, sampleRate);
    const double beatsPerBar = static_cast<double>(settings.timeSigNum);
    // The whole take is rounded once, not bar by bar, so fractions of a sample do not add up over
    // many bars. Two bars of 4/4 at 120 bpm and 48000 Hz give 192000 samples.
    const double take = std::max(1.0, std::round(static_cast<double>(settings.bars) * beatsPerBar * beat));
    const double countIn =
        settings.countInBars > 0 ? std::round(static_cast<double>(settings.countInBars) * beatsPerBar * beat) : 0.0;
    const double limit = kMaxRiffCaptureSeconds * sampleRate;
    // Both lengths are checked as doubles before the casts, since converting a negative or too
    // large double to an unsigned integer is undefined. At 48000 Hz the limit is 43200000 samples,
    // for take and count-in separately.
    if (!(take <= limit) || !(countIn <= limit) || countIn < 0.0) return std::nullopt;
    return RiffTakeLengths{static_cast<std::uint64_t>(take), static_cast<std::uint64_t>(countIn)};
}

CountInRequest MakeRiffCountInRequest(const RiffCaptureSettings& settings) {
    CountInRequest request;
    request.bpm = settings.tempoBpm;
    request.timeSigNum = settings.timeSigNum;
    request.timeSigDen = settings.timeSigDen;
    request.beatPattern = settings.beatPattern;
    // The plain kinds mean the metronome's own click.
    if (settings.patternType != "click" && settings.patternType != "drum") request.kitId = settings.patternType;
    return request;
}

// Builds a runtime that is neither armed nor capturing, so the audio thread leaves it alone. The
// live peak bins stay empty; CaptureStateJson computes the waveform of such a take from its
// channels.
std::shared_ptr<RiffCaptureRuntime> MakeCompletedRiffTake(std::string takeId, RiffCaptureSettings settings,
                                                          std::vector<float> left, std::vector<float> right,
                                                          double sampleRate, std::int32_t bitsPerSample) {
    auto take = std::make_shared<RiffCaptureRuntime>();
    take->complete = true;
    take->takeId = std::move(takeId);
    take->settings = std::move(settings);
    take->left = std::move(left);
    take->right = std::move(right);
    take->startPos = 0;
    // The size is read from the member because the parameter has already been moved from. With
    // startPos 0 these positions also make FinishRiffCapture count the full length as recorded and
    // cut nothing.
    take->writePos = take->endPos = take->left.size();
    take->sampleRate = sampleRate;
    take->bitsPerSample = bitsPerSample;
    take->startTime = take->stopTime = RiffCaptureRuntime::Clock::now();
    return take;
}

void RiffChannelsFromAudio(const DecodedAudio& audio, std::vector<float>& left, std::vector<float>& right) {
    left.clear();
    right.clear();
    if (audio.channels.empty()) return;
    const std::vector<double>& first = audio.channels[0];
    // Mono audio feeds both sides, and channels past the second are ignored.
    const std::vector<double>& second = audio.channels.size() > 1 ? audio.channels[1] : first;
    // The shorter channel sets the length, because a take relies on left and right being equally
    // long.
    const std::size_t n = std::min(first.size(), second.size());
    left.resize(n);
    right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        left[i] = static_cast<float>(std::clamp(first[i], -1.0, 1.0));
        right[i] = static_cast<float>(std::clamp(second[i], -1.0, 1.0));
    }
}

// Gives 44100 for 44100.4. The upper bound keeps the cast within int32, and NaN falls into the
// first test and gives 0, a rate EncodeWav16 refuses.
std::int32_t RiffWavSampleRate(double sampleRate) {
    if (!(sampleRate > 0.0)) return 0;
    return static_cast<std::int32_t>(std::min(std::round(sampleRate), 2147483647.0));
}

// The engine mutex and sendToUi must be set, as the methods use them without a check; the three
// guide callbacks may be left empty.
RiffCaptureService::RiffCaptureService(Environment environment) : env_(std::move(environment)) {}

RiffCaptureService::PrepareResult RiffCaptureService::PrepareRiffCapture(const RiffCaptureSettings& settings,
                                                                         double sampleRate, Mode mode) {
    const std::optional<RiffTakeLengths> lengths = PlanRiffTake(settings, sampleRate);
    // Thrown before anything is allocated or swapped, so the current take is untouched.
    if (!lengths) throw std::length_error("the planned riff take is longer than a capture can hold");
    auto runtime = std::make_shared<RiffCaptureRuntime>();
    runtime->armed = mode == Mode::Armed;
    runtime->capturing = mode == Mode::Started;
    runtime->takeId = NewRiffTakeId();
    runtime->settings = settings;
    // The buffers get their full planned size here because the audio thread only writes by index
    // and must not grow them.
    runtime->left.assign(lengths->take, 0.0f);
    runtime->right.assign(lengths->take, 0.0f);
    // Positions run on one timeline that begins with the count-in. A count-in of 96000 and a take
    // of 192000 samples give startPos 96000 and endPos 288000.
    runtime->startPos = lengths->countIn;
    runtime->endPos = lengths->countIn + lengths->take;
    runtime->sampleRate = sampleRate;
    runtime->bitsPerSample = 16;
    runtime->peaks = std::vector<std::atomic<float>>(kRiffPeakBins);
    // Rounds up so that the last sample still lands in a valid bin: 1000 samples give 4 per bin,
    // and sample 999 falls into bin 249 of 256.
    runtime->samplesPerPeak = std::max<std::uint64_t>(1, (lengths->take + kRiffPeakBins - 1) / kRiffPeakBins);
    runtime->startTime = RiffCaptureRuntime::Clock::now();

    PrepareResult result{false, runtime->takeId, lengths->take};
    // Released after the lock: the take held before and the runtime of old events.
    std::shared_ptr<RiffCaptureRuntime> previous, previousEvents;
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    // Tested under the same lock as the swap, so a capture cannot change state in between. On
    // refusal the caller still gets the id and length of the runtime that was not installed.
    if (riffCapture && (riffCapture->armed || riffCapture->capturing)) return result;
    previous = std::exchange(riffCapture, runtime);
    // Flush must follow the new runtime from the moment the audio thread can see it, so both
    // references change together.
    previousEvents = std::exchange(riffCaptureEvents, runtime);
    if (env_.startGuide) env_.startGuide(MakeRiffCountInRequest(settings), settings.metronomeClickEnabled, false);
    result.installed = true;
    return result;
}

// Takes one input block through the states armed, capturing and complete. An armed runtime can
// trigger and record in the same call, since the code falls through from one stage to the next.
// The raw pointer is enough because the caller holds the engine lock, under which the reference is
// replaced.
void RiffCaptureService::ProcessRiffCapture(const float* left, const float* right, int samples) noexcept {
    RiffCaptureRuntime* const take = riffCapture.get();
    if (take == nullptr || samples <= 0) return;
    const auto n = static_cast<std::uint64_t>(samples);

    // The block in which the count-in elapses is not watched yet.
    if (take->armed && !take->countInElapsed) {
        take->countInCounter += n;
        if (take->countInCounter >= take->startPos) take->countInElapsed = true;
        return;
    }
    if (left == nullptr) return;
    const float* const second = right != nullptr ? right : left;

    if (take->armed) {
        std::uint64_t trigger = n;
        for (std::uint64_t i = 0; i < n; ++i) {
            if (std::fabs(left[i]) >= take->threshold || std::fabs(second[i]) >= take->threshold) {
                trigger = i;
                break;
            }
        }
        // No sample reached the threshold; n serves as the "not found" mark because valid indexes
        // end at n - 1.
        if (trigger == n) {
            take->listenCounter += n;
            return;
        }
        // Tells how far into a bar the trigger fell, counted from the start of listening. With
        // 96000-sample bars, 100000 samples heard and a trigger at index 200 give 100200 % 96000 =
        // 4200. The lower bound of 1 keeps the modulo from dividing by zero.
        const auto bar = static_cast<std::uint64_t>(std::max(RiffBarLength(take->settings, take->sampleRate), 1.0));
        take->barAlignOffsetSamples = (take->listenCounter + trigger) % bar;
        take->armed = false;
        take->capturing = true;
        // The armed count-in was counted in countInCounter, so the timeline jumps past it;
        // otherwise the skip below would wait for it a second time.
        take->writePos = take->startPos;
        take->startTime = RiffCaptureRuntime::Clock::now();
        // Marked after the offset is stored: the release here pairs with the exchange in the
        // flush, which then reads the offset without the lock.
        take->pendingEvents.fetch_or(RiffCaptureRuntime::kStarted, std::memory_order_release);
    }
    if (!take->capturing) return;

    // The take starts with the whole block that holds the trigger sample.
    std::uint64_t i = 0;
    // Only a capture prepared as Started gets here with count-in left. With writePos 47800,
    // startPos 48000 and a 512-sample block, 200 samples are dropped and the other 312 become the
    // first of the take.
    if (take->writePos < take->startPos) {
        const std::uint64_t skip = std::min(n, take->startPos - take->writePos);
        take->writePos += skip;
        i = skip;
    }
    // Stops at endPos even in the middle of a block, which keeps j inside the buffers; the rest of
    // the block is discarded.
    for (; i < n && take->writePos < take->endPos; ++i, ++take->writePos) {
        const std::uint64_t j = take->writePos - take->startPos;
        const float l = left[i];
        const float r = second[i];
        take->left[j] = l;
        take->right[j] = r;
        const std::uint64_t bin = j / take->samplesPerPeak;
        if (bin < take->peaks.size()) {
            const float a = std::fabs(l), b = std::fabs(r);
            const float level = a > b ? a : b;
            std::atomic<float>& peak = take->peaks[bin];
            // A load followed by a store is enough to keep the maximum, because the audio thread
            // is the only writer of the bins.
            if (level > peak.load(std::memory_order_relaxed)) peak.store(level, std::memory_order_relaxed);
        }
    }

    const std::uint64_t recorded = take->writePos > take->startPos ? take->writePos - take->startPos : 0;
    const std::uint64_t quarterSecond = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(take->sampleRate * 0.25));
    // Marks progress at most once per quarter second of recorded audio. At 48000 Hz with
    // 512-sample blocks the first mark comes at 12288 samples and the next at 24576, the first
    // block end at or past 24288.
    if (recorded > 0 && recorded >= take->lastProgressSamples + quarterSecond) {
        take->lastProgressSamples = recorded;
        take->progressSamples.store(recorded, std::memory_order_relaxed);
        take->pendingEvents.fetch_or(RiffCaptureRuntime::kProgress, std::memory_order_release);
    }

    if (take->writePos >= take->endPos) {
        take->capturing = false;
        take->complete = true;
        take->stopTime = RiffCaptureRuntime::Clock::now();
        if (env_.cancelGuideOnAudioThread != nullptr) env_.cancelGuideOnAudioThread(env_.guideContext);
        take->capturedBars = RiffBarsInLength(take->left.size(), take->settings, take->sampleRate);
        // Must stay the last step: once the bit is visible the flush reads capturedBars and the
        // buffer sizes without the lock, so nothing it reads may change afterwards.
        take->pendingEvents.fetch_or(RiffCaptureRuntime::kStopped, std::memory_order_release);
    }
}

// The caller must hold the engine lock. False means every guide is cancelled, not only one tied to
// a preview.
void RiffCaptureService::CancelGuideLocked() {
    if (env_.cancelGuide) env_.cancelGuide(false);
}

// Settles the runtime under the lock, then builds and sends the message outside it, so the audio
// thread does not wait for JSON work. A completed take can be stopped again, which keeps its audio
// and repeats the message, or cancelled, which drops it.
void RiffCaptureService::FinishRiffCapture(bool canceled) {
    std::shared_ptr<RiffCaptureRuntime> take;
    bool cancel = false;
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        if (!riffCapture || !(riffCapture->capturing || riffCapture->armed || riffCapture->complete)) return;
        // This second reference keeps a cancelled runtime alive past the reset below, so its id
        // can still be sent and its buffers are not freed under the lock.
        take = riffCapture;
        // Drops marks not yet flushed. A leftover kStopped would otherwise announce the same stop
        // twice.
        take->pendingEvents.exchange(0, std::memory_order_acq_rel);
        // Waiting for the input is not a take yet: stopping it cancels.
        cancel = canceled || (take->armed && !take->capturing);
        if (cancel) {
            riffCapture.reset();
        } else {
            const std::uint64_t end = std::min(take->endPos, take->writePos);
            // A stop during the count-in leaves writePos at or before startPos; the guard then
            // gives 0 instead of an unsigned wrap. The channels become empty, complete stays false
            // and the message says hasAudio false.
            const std::uint64_t recorded = end > take->startPos ? end - take->startPos : 0;
            if (take->left.size() > recorded) {
                // Cuts the unused tail of the planned length. Shrinking a vector does not
                // reallocate, so this is cheap enough to do under the lock.
                take->left.resize(recorded);
                take->right.resize(recorded);
            }
            take->capturing = false;
            take->armed = false;
            take->complete = recorded > 0;
            take->stopTime = RiffCaptureRuntime::Clock::now();
        }
        CancelGuideLocked();
    }
    // From here the channels are read unlocked; with armed and capturing both false the audio
    // thread no longer writes them.
    if (riffCaptureEvents == take) riffCaptureEvents.reset();
    if (cancel) {
        env_.sendToUi(CompactJsonLenient(json{{"type", "riffCaptureCanceled"}, {"takeId", take->takeId}}));
        return;
    }
    env_.sendToUi(CompactJsonLenient(json{{"type", "riffCaptureStopped"},
                                          {"takeId", take->takeId},
                                          {"bars", RiffBarsInLength(take->left.size(), take->settings, take->sampleRate)},
                                          {"capturedSamples", take->left.size()},
                                          {"sampleRate", take->sampleRate},
                                          {"hasAudio", !take->left.empty()},
                                          {"metronomeClickEnabled", take->settings.metronomeClickEnabled},
                                          {"waveformPeaks", WaveformPeaksJson(take->left, take->right, kRiffPeakBins)}}));
}

void RiffCaptureService::FlushRiffCaptureEvents() {
    // A copy of the reference, so the runtime outlives the sends even if the member is changed
    // meanwhile.
    const std::shared_ptr<RiffCaptureRuntime> take = riffCaptureEvents;
    if (!take) return;
    // Takes all marks in one step, so a bit set during the sends waits for the next flush. Several
    // progress marks merge into one message with the latest count, and the fixed order below keeps
    // started before progress before stopped.
    const std::uint32_t events = take->pendingEvents.exchange(0, std::memory_order_acq_rel);
    // Only an armed capture sets this bit, at its trigger. Its count-in is over by then, hence the
    // 0 in the message.
    if ((events & RiffCaptureRuntime::kStarted) != 0)
        env_.sendToUi(CompactJsonLenient(json{{"type", "riffCaptureStarted"},
                                              {"takeId", take->takeId},
                                              {"bars", take->settings.bars},
                                              {"tempoBpm", take->settings.tempoBpm},
                                              {"timeSigNum", take->settings.timeSigNum},
                                              {"timeSigDen", take->settings.timeSigDen},
                                              {"countInBars", 0},
                                              {"barAlignOffsetSamples", take->barAlignOffsetSamples}}));
    if ((events & RiffCaptureRuntime::kProgress) != 0)
        env_.sendToUi(CompactJsonLenient(json{{"type", "riffCaptureProgress"},
                                              {"capturedSamples", take->progressSamples.load(std::memory_order_relaxed)},
                                              {"waveformPeaks", LivePeaks(*take)}}));
    if ((events & RiffCaptureRuntime::kStopped) != 0) {
        env_.sendToUi(CompactJsonLenient(json{{"type", "riffCaptureStopped"},
                                              {"takeId", take->takeId},
                                              {"bars", take->capturedBars},
                                              {"capturedSamples", take->left.size()},
                                              {"sampleRate", take->sampleRate},
                                              {"hasAudio", !take->left.empty()},
                                              {"waveformPeaks", LivePeaks(*take)}}));
        // Stopped is the last event of a runtime, so the reference is let go. It is compared again
        // because sendToUi ran in between.
        if (riffCaptureEvents == take) riffCaptureEvents.reset();
    }
}

// The flags are plain bools that the audio thread changes, so even this short read needs the lock.
bool RiffCaptureService::IsBusy() const {
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    return riffCapture && (riffCapture->armed || riffCapture->capturing);
}

// The returned reference keeps the runtime alive, but its contents may still be changing while it
// is armed or capturing.
std::shared_ptr<RiffCaptureRuntime> RiffCaptureService::Current() const {
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    return riffCapture;
}

// The channels are tested as well as the flag, so callers can use both sides without checking for
// an empty take.
std::shared_ptr<RiffCaptureRuntime> RiffCaptureService::CompletedTake() const {
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    if (riffCapture && riffCapture->complete && !riffCapture->left.empty() && !riffCapture->right.empty())
        return riffCapture;
    return nullptr;
}

void RiffCaptureService::InstallCompletedTake(std::shared_ptr<RiffCaptureRuntime> take) {
    std::shared_ptr<RiffCaptureRuntime> previous;
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    previous = std::exchange(riffCapture, std::move(take));
}

// Compares by identity: a caller that prepared an edit from an older take gets false when another
// runtime has taken its place. A null expected matches when nothing is held.
bool RiffCaptureService::ReplaceIfCurrent(const RiffCaptureRuntime* expected,
                                          std::shared_ptr<RiffCaptureRuntime> replacement) {
    std::shared_ptr<RiffCaptureRuntime> previous;
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    if (riffCapture.get() != expected) return false;
    previous = std::exchange(riffCapture, std::move(replacement));
    return true;
}

void RiffCaptureService::ReleaseIfCurrent(const RiffCaptureRuntime* expected) {
    std::shared_ptr<RiffCaptureRuntime> previous;
    std::lock_guard<std::mutex> lock(*env_.engineLock);
    // Moving out of a shared_ptr leaves it null, so this also clears the current reference.
    if (riffCapture.get() == expected) previous = std::move(riffCapture);
}

// Copies the changing fields under the lock and builds the JSON after releasing it. The extra
// reference in take keeps the channels alive for the unlocked read at the end.
json RiffCaptureService::CaptureStateJson() const {
    struct Copy {
        bool capturing = false, complete = false, hasAudio = false;
        std::string takeId;
        RiffCaptureSettings settings;
        std::size_t length = 0;
        double sampleRate = 0.0;
        std::vector<float> peaks;
    } copy;
    std::shared_ptr<RiffCaptureRuntime> take;
    bool live = false;
    // Reserved before locking, so that adding the bins does not allocate while the audio thread
    // may be waiting.
    copy.peaks.reserve(kRiffPeakBins);
    {
        std::lock_guard<std::mutex> lock(*env_.engineLock);
        take = riffCapture;
        if (take) {
            // Armed counts as live, because the trigger can start writing the channels at any
            // block. The message's active flag is true only while recording.
            live = take->armed || take->capturing;
            copy.capturing = take->capturing;
            copy.complete = take->complete;
            copy.takeId = take->takeId;
            copy.settings = take->settings;
            copy.length = take->left.size();
            copy.sampleRate = take->sampleRate;
            copy.hasAudio = !take->left.empty() && !take->right.empty();
            if (live)
                for (const std::atomic<float>& bin : take->peaks) copy.peaks.push_back(bin.load(std::memory_order_relaxed));
        }
    }
    if (!take)
        return json{{"active", false},  {"complete", false},       {"takeId", ""},     {"bars", 1},
                    {"tempoBpm", 120.0}, {"timeSigNum", 4},        {"timeSigDen", 4},  {"capturedSamples", 0},
                    {"sampleRate", 0.0}, {"hasAudio", false},      {"waveformPeaks", json::array()}};
    json capture = {{"active", copy.capturing},
                    {"complete", copy.complete},
                    {"takeId", copy.takeId},
                    {"bars", copy.settings.bars},
                    {"tempoBpm", copy.settings.tempoBpm},
                    {"timeSigNum", copy.settings.timeSigNum},
                    {"timeSigDen", copy.settings.timeSigDen},
                    {"capturedSamples", copy.length},
                    {"sampleRate", copy.sampleRate},
                    {"hasAudio", copy.hasAudio}};
    // A runtime that is not live is never written again; its channels are read unlocked.
    capture["waveformPeaks"] = live ? json(copy.peaks) : WaveformPeaksJson(take->left, take->right, kRiffPeakBins);
    return capture;
}

} // namespace tonewell
