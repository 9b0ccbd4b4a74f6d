#pragma once

// Offline loudness of a preset: "measurePresetLevel" builds a job (the preset's graph in
// an executor of its own, prepared for the render, plus the demo clip to play through
// it), queues it (at most 8 waiting) and a worker thread of the meter renders the clip
// block by block and measures the output: BS.1770 integrated loudness and RMS over the
// output aligned with the clip, the sample peak of everything rendered, the latency and
// the tail the preset adds. The reply ("presetLevelMeasured" or "presetLevelMeasureFailed")
// is posted to the message thread. The live mixer and the audio thread are never touched.
//
// Threads: construction, HandleMeasureRequest and Shutdown on the message thread; the
// render on the meter's worker (below normal priority, denormals flushed, graph levels run
// serially on it). Replies are delivered on the message thread and dropped once shut down.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/SignalGraphExecutor.h"

namespace tonewell {

class IPluginHost;

struct PresetLevelJob {
    std::string requestId;
    std::string presetId;
    std::string sceneId;
    std::string clipId;
    std::filesystem::path clipPath;
    double sampleRate = 48000.0;
    std::int32_t blockSize = 512;
    double maxSeconds = 0.0; // 0: the whole clip
    float slotGainLeft = 1.0f;
    float slotGainRight = 1.0f;
    std::unique_ptr<SignalGraphExecutor> executor; // prepared for sampleRate and blockSize
};

struct LevelMeasurement {
    std::optional<double> integratedLufs;
    std::optional<double> peakDbfs;
    std::optional<double> rmsDbfs;
    std::uint64_t frames = 0;
    double sampleRate = 0.0;
    std::int32_t latencySamples = 0;
    std::uint64_t renderedSamples = 0;
    bool ok = false;
};

// Renders the mono clip through the executor (both inputs the clip) until the clip, its
// latency and a tail have passed: the tail ends after 0.25 s of output below 0.00075, or
// at 8 s. Worker thread; allocates its four block buffers once.
LevelMeasurement RenderPresetForMeasurement(SignalGraphExecutor& executor, const std::vector<float>& samples,
                                            double sampleRate, int blockSize, float gainLeft, float gainRight,
                                            const std::atomic<bool>& cancel, std::string& error);

// Builds the job for a request, or fills reply["message"] (and more) with why not.
using PresetLevelJobBuilder = std::function<std::optional<PresetLevelJob>(const nlohmann::json& request,
                                                                         nlohmann::json& reply)>;

class PresetLevelMeter {
public:
    static constexpr std::size_t kMaxWaitingJobs = 8;

    PresetLevelMeter(IPluginHost& host, PresetLevelJobBuilder builder, std::function<void(const std::string&)> sendToUi);
    ~PresetLevelMeter();
    PresetLevelMeter(const PresetLevelMeter&) = delete;
    PresetLevelMeter& operator=(const PresetLevelMeter&) = delete;

    void HandleMeasureRequest(const nlohmann::json& request);
    // Stops the worker (a running render ends as cancelled), drops waiting jobs and
    // replies not yet delivered. Idempotent.
    void Shutdown();

private:
    struct Outbox {
        std::mutex mutex;
        bool alive = true;
        std::function<void(const std::string&)> sendToUi;
    };
    struct ClipCache {
        std::filesystem::path path;
        double sampleRate = 0.0;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type writeTime{};
        std::vector<float> samples;
    };

    void WorkerLoop();
    void RunJob(PresetLevelJob& job);
    const std::vector<float>* LoadDemoClipAudio(const PresetLevelJob& job, std::string& error);
    void Post(const nlohmann::json& message);

    IPluginHost& host_;
    PresetLevelJobBuilder builder_;
    std::shared_ptr<Outbox> outbox_;
    std::mutex queueMutex_;
    std::condition_variable queueCondition_;
    std::deque<PresetLevelJob> jobs_;
    bool stopping_ = false;
    std::atomic<bool> cancel_{false};
    std::thread worker_;
    ClipCache clip_;
};

} // namespace tonewell
