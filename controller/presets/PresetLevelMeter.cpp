/*
 * Takes measuring requests on the message thread, renders them one after another on a worker and
 * sends the figures back as JSON text. HandleMeasureRequest turns a request into a queued job,
 * WorkerLoop takes it off the queue, RunJob fetches the clip and renders it, and Post carries the
 * reply back through the host. The queue and stopping_ are shared under queueMutex_, while the
 * clip cache belongs to the worker alone and needs no lock. Shutdown has to raise stopping_ and
 * cancel_ before it joins, and closes the outbox last, so a reply already posted finds it closed.
 */
#include "controller/presets/PresetLevelMeter.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xmmintrin.h>

#include "controller/IPluginHost.h"
#include "controller/services/AudioFile.h"
#include "controller/services/DemoClips.h"
#include "engine/loudness/LoudnessMeter.h"
#include "platform/BoundedFileRead.h"

namespace tonewell {

using nlohmann::json;

namespace {

constexpr const char* kFailed = "presetLevelMeasureFailed";
// About -62.5 dBFS, compared with the block peak after the slot gains have been applied.
constexpr float kQuietPeak = 0.00075f;
// The whole clip is held in memory at the render rate; a file may claim a rate of 1 Hz.
constexpr double kMaxClipSeconds = 600.0;

// An absent figure goes out as JSON null, so silence stays distinct from a real 0 dB.
json OptionalNumber(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// A measurement must never take time from the audio thread: one step below normal,
// and denormals (long reverb tails) flushed.
void SetUpWorkerThread() {
    // The control register belongs to the calling thread, so this has to run on the worker itself,
    // before its first render.
    _mm_setcsr(_mm_getcsr() | 0x8040);
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority may return -1 as a real nice value, so only errno tells a failure; it must be
    // cleared first. Nice 0 becomes 1, and 19 stays 19.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + 1, 19));
}

} // namespace

// On failure `ok` stays false and `error` says why; the figures are filled in only after the loop
// ends normally. The executor must already be prepared for this rate and block size, because
// nothing here prepares it.
LevelMeasurement RenderPresetForMeasurement(SignalGraphExecutor& executor, const std::vector<float>& x,
                                            double rate, int block, float gainLeft, float gainRight,
                                            const std::atomic<bool>& cancel, std::string& error) {
    LevelMeasurement m;
    const std::uint64_t n = x.size();
    // Written as a negation so that a NaN rate is refused too.
    if (n == 0 || !(rate > 0.0) || block < 1) {
        error = "Nothing to render";
        return m;
    }
    const std::uint64_t latency = static_cast<std::uint64_t>(std::max(0, executor.GetLatencySamples()));
    const std::uint64_t alignedEnd = n + latency;
    // Both limits are in samples but are reached in whole blocks: at 48000 Hz and 512 samples,
    // 12000 quiet samples take 24 blocks and the 384000 limit takes 750.
    const auto quietLimit = static_cast<std::uint64_t>(std::ceil(rate * 0.25));
    const auto tailLimit = static_cast<std::uint64_t>(std::ceil(rate * 8.0));
    LoudnessMeter meter;
    meter.Prepare(rate);
    const auto b = static_cast<std::size_t>(block);
    std::vector<float> inL(b), inR(b), outL(b), outR(b);
    const float* inputs[2] = {inL.data(), inR.data()};
    float* outputs[2] = {outL.data(), outR.data()};

    std::uint64_t p = 0, quiet = 0, tail = 0;
    float peak = 0.0f;
    double sumSquares = 0.0;
    std::uint64_t measured = 0;
    for (;;) {
        // Checked once per block, so a cancel waits for at most the block being processed.
        if (cancel.load(std::memory_order_relaxed)) {
            error = "Measurement cancelled";
            return m;
        }
        // Clearing first pads the clip's last partial block with silence and makes later blocks
        // silent, which lets the latency and the tail run out.
        std::fill(inL.begin(), inL.end(), 0.0f);
        if (p < n) {
            const std::uint64_t k = std::min<std::uint64_t>(n - p, b);
            std::copy(x.begin() + static_cast<std::ptrdiff_t>(p), x.begin() + static_cast<std::ptrdiff_t>(p + k), inL.begin());
        }
        // The sizes match, so the copy reuses inR's storage and the pointer held in `inputs` stays
        // valid.
        inR = inL;
        std::fill(outL.begin(), outL.end(), 0.0f);
        std::fill(outR.begin(), outR.end(), 0.0f);
        executor.Process(inputs, outputs, block);
        float blockPeak = 0.0f;
        for (std::size_t i = 0; i < b; ++i) {
            // Tested before the peak is taken, because std::max would pass over a NaN here and the
            // result would look normal.
            if (!std::isfinite(outL[i]) || !std::isfinite(outR[i])) {
                error = "The preset produced non-finite output";
                return m;
            }
            outL[i] *= gainLeft;
            outR[i] *= gainRight;
            blockPeak = std::max({blockPeak, std::fabs(outL[i]), std::fabs(outR[i])});
        }
        peak = std::max(peak, blockPeak);
        // The loudness and RMS see the output aligned with the clip: latency off, tail out.
        const std::uint64_t from = std::max(p, latency);
        // With 48000 clip samples, latency 100 and blocks of 512, the first block gives samples
        // 100 to 511 (412 frames) and the block at 47616 gives 484, up to 48100. The total is
        // 48000, the clip's length. A block that lies wholly inside the latency gives nothing.
        const std::uint64_t to = std::min<std::uint64_t>(p + b, alignedEnd);
        if (to > from) {
            const std::size_t offset = static_cast<std::size_t>(from - p);
            const std::uint64_t count = to - from;
            meter.Process(outL.data() + offset, outR.data() + offset, count);
            for (std::uint64_t i = 0; i < count; ++i)
                sumSquares += static_cast<double>(outL[offset + i]) * outL[offset + i] +
                              static_cast<double>(outR[offset + i]) * outR[offset + i];
            measured += count;
        }
        p += b;
        // The block that reaches the aligned end already counts towards the quiet run and the
        // tail. One loud block restarts the quiet run but not the tail count, so a preset that
        // never falls silent still stops.
        if (p < alignedEnd) continue;
        quiet = blockPeak > kQuietPeak ? 0 : quiet + b;
        if (quiet >= quietLimit) break;
        tail += b;
        if (tail >= tailLimit) break;
    }
    m.integratedLufs = meter.Integrated();
    // The factor 0.5 averages the two channels: a constant 0.5 on both sums to 0.5 per frame,
    // halves to 0.25 and gives -6.02 dBFS. Silence leaves the value unset instead of taking the
    // logarithm of zero.
    if (measured > 0 && sumSquares > 0.0) m.rmsDbfs = 10.0 * std::log10(0.5 * sumSquares / static_cast<double>(measured));
    if (peak > 0.0f) m.peakDbfs = 20.0 * std::log10(static_cast<double>(peak));
    m.frames = measured;
    m.sampleRate = rate;
    m.latencySamples = static_cast<std::int32_t>(latency);
    m.renderedSamples = p;
    m.ok = true;
    return m;
}

PresetLevelMeter::PresetLevelMeter(IPluginHost& host, PresetLevelJobBuilder builder,
                                   std::function<void(const std::string&)> sendToUi)
    : host_(host), builder_(std::move(builder)), outbox_(std::make_shared<Outbox>()) {
    outbox_->sendToUi = std::move(sendToUi);
}

PresetLevelMeter::~PresetLevelMeter() { Shutdown(); }

// Each refusal is answered under the request's own id, or an empty one if it is missing or not a
// string. The exception is a request arriving after shutdown, which gets no answer.
void PresetLevelMeter::HandleMeasureRequest(const json& request) {
    auto id = request.find("requestId");
    const std::string requestId = id != request.end() && id->is_string() ? id->get<std::string>() : std::string();
    json reply = json::object();
    std::optional<PresetLevelJob> job;
    try {
        job = builder_(request, reply);
    } catch (const std::exception& e) {
        reply = json{{"message", std::string("Could not build the preset: ") + e.what()}};
        job.reset();
    }
    if (!job) {
        if (!reply.is_object()) reply = json::object();
        if (!reply.contains("message")) reply["message"] = "Could not build the preset";
        // Written after the builder has run, so its extra fields survive but it cannot change the
        // type or the id.
        reply["type"] = kFailed;
        reply["requestId"] = requestId;
        Post(reply);
        return;
    }
    job->requestId = requestId;
    {
        std::unique_lock<std::mutex> lock(queueMutex_);
        if (stopping_) return;
        // The job being rendered has already left the queue, so it does not count. The lock is
        // released before Post so that the host is not called while it is held.
        if (jobs_.size() >= kMaxWaitingJobs) {
            lock.unlock();
            Post(json{{"type", kFailed},
                      {"requestId", requestId},
                      {"message", "Too many level measurements are waiting; try again when they finish"}});
            return;
        }
        jobs_.push_back(std::move(*job));
        // The thread starts with the first accepted job. It may start before the lock is released,
        // and then simply waits for it.
        if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
    }
    queueCondition_.notify_one();
}

void PresetLevelMeter::Shutdown() {
    // The waiting jobs, with their executors, are destroyed when this goes out of scope, outside
    // the queue lock.
    std::deque<PresetLevelJob> dropped;
    {
        std::lock_guard<std::mutex> lock(queueMutex_);
        stopping_ = true;
        dropped.swap(jobs_);
    }
    // Set before the join, which would otherwise last until the current render had finished.
    cancel_.store(true);
    queueCondition_.notify_all();
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
    {
        // Taking the outbox lock waits for a delivery in progress; closures that run later find
        // `alive` false and do nothing.
        std::lock_guard<std::mutex> lock(outbox_->mutex);
        outbox_->alive = false;
    }
}

void PresetLevelMeter::WorkerLoop() {
    SetUpWorkerThread();
    for (;;) {
        PresetLevelJob job;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            queueCondition_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        // An exception leaving the thread function would end the process, so it becomes a failure
        // reply and the loop goes on to the next job.
        try {
            RunJob(job);
        } catch (const std::exception& e) {
            Post(json{{"type", kFailed}, {"requestId", job.requestId}, {"presetId", job.presetId}, {"message", e.what()}});
        }
    }
}

void PresetLevelMeter::RunJob(PresetLevelJob& job) {
    std::string error;
    const std::vector<float>* loaded = LoadDemoClipAudio(job, error);
    auto fail = [&](const std::string& why) {
        Post(json{{"type", kFailed}, {"requestId", job.requestId}, {"presetId", job.presetId}, {"message", why}});
    };
    if (loaded == nullptr || !job.executor) {
        fail(error.empty() ? "Nothing to measure" : error);
        return;
    }
    std::vector<float> limited;
    const std::vector<float>* samples = loaded;
    if (job.maxSeconds > 0.0) {
        const auto count = static_cast<std::size_t>(std::llround(job.maxSeconds * job.sampleRate));
        // A limit that rounds to no samples, or reaches the clip's end, leaves the clip whole: 2.5
        // s at 48000 Hz keeps 120000 samples. The cut is made in a copy so that the cached clip
        // stays complete for the next job.
        if (count != 0 && count < loaded->size()) {
            limited.assign(loaded->begin(), loaded->begin() + static_cast<std::ptrdiff_t>(count));
            samples = &limited;
        }
    }
    const LevelMeasurement m = RenderPresetForMeasurement(*job.executor, *samples, job.sampleRate, job.blockSize,
                                                          job.slotGainLeft, job.slotGainRight, cancel_, error);
    if (!m.ok) {
        // A cancelled render comes from Shutdown, so nobody is waiting for a reply.
        if (!cancel_.load()) fail(error);
        return;
    }
    // The tail is what was rendered past clip and latency. In the 48000-sample example, a preset
    // that is silent at once stops at 59904, so 11804 samples, about 0.25 s, are still reported.
    const std::uint64_t aligned = std::min<std::uint64_t>(m.frames + static_cast<std::uint64_t>(m.latencySamples),
                                                          m.renderedSamples);
    Post(json{{"type", "presetLevelMeasured"},
              {"requestId", job.requestId},
              {"presetId", job.presetId},
              {"sceneId", job.sceneId},
              {"clipId", job.clipId},
              {"integratedLufs", OptionalNumber(m.integratedLufs)},
              {"peakDbfs", OptionalNumber(m.peakDbfs)},
              {"rmsDbfs", OptionalNumber(m.rmsDbfs)},
              {"durationSeconds", m.sampleRate > 0.0 ? static_cast<double>(m.frames) / m.sampleRate : 0.0},
              {"sampleRate", job.sampleRate},
              {"latencySamples", m.latencySamples},
              {"slotGainDb", 20.0 * std::log10(static_cast<double>(std::max(job.slotGainLeft, 0.000001f)))},
              {"tailSeconds", static_cast<double>(m.renderedSamples - aligned) / job.sampleRate}});
}

// The returned pointer refers to the cache and holds until the next call that reloads it. Path,
// rate, size and write time must all match for a hit.
const std::vector<float>* PresetLevelMeter::LoadDemoClipAudio(const PresetLevelJob& job, std::string& error) {
    std::error_code sizeError, timeError;
    const std::uintmax_t size = std::filesystem::file_size(job.clipPath, sizeError);
    const auto writeTime = std::filesystem::last_write_time(job.clipPath, timeError);
    if (sizeError || timeError) {
        error = "The demo clip could not be read";
        return nullptr;
    }
    if (!clip_.samples.empty() && clip_.path == job.clipPath && clip_.sampleRate == job.sampleRate &&
        clip_.size == size && clip_.writeTime == writeTime)
        return &clip_.samples;
    // Emptied before reading, so a failed load leaves no old clip behind. Size and time were taken
    // before the read: a file changed in between fails the next comparison and is loaded again.
    clip_ = ClipCache{};
    const platform::BoundedFileRead read =
        platform::ReadBoundedFile(job.clipPath, kMaxDemoClipBytes, platform::EmptyFile::Refused);
    if (!read.ok() || read.bytes.empty()) {
        error = "The demo clip could not be read";
        return nullptr;
    }
    std::string why;
    std::optional<ClipAudio> clip =
        DecodeAndResampleClip(read.bytes, job.sampleRate, job.clipId, job.clipId, why, kMaxClipSeconds * job.sampleRate);
    if (!clip || clip->channels.empty() || clip->channels.front().empty()) {
        error = why.empty() ? "The demo clip could not be decoded" : why;
        return nullptr;
    }
    // The measurement is mono: the clip's first channel feeds both inputs.
    std::vector<float> mono = std::move(clip->channels.front());
    clip_ = ClipCache{job.clipPath, job.sampleRate, size, writeTime, std::move(mono)};
    return &clip_.samples;
}

void PresetLevelMeter::Post(const json& message) {
    // Invalid UTF-8, possible in ids or exception texts, is replaced; the default handler would
    // throw.
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    // The closure shares ownership of the outbox and does not capture the meter, so it may run
    // after the meter is gone.
    std::shared_ptr<Outbox> outbox = outbox_;
    host_.PostToMessageThread([outbox, text = std::move(text)] {
        std::lock_guard<std::mutex> lock(outbox->mutex);
        if (outbox->alive && outbox->sendToUi) outbox->sendToUi(text);
    });
}

} // namespace tonewell
