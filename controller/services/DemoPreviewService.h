#pragma once

// Plays a short recorded clip into the live input, so the clip is heard through the current
// preset as if it were played on the guitar: a saved riff take, the riff just captured or a
// file the page hands over. The clip is decoded and converted to the engine's rate on the
// message thread and handed to the audio thread as an immutable buffer; the audio thread adds
// it to the input block before the chain runs. A clip plays once, or loops over a region with
// a short equal-power crossfade at the seam. The page hears "previewStarted",
// "previewStopped" and "previewComplete"; refusals go out as "Demo preview unavailable".
//
// Threads: starts, SetRegion, Stop and PollCompletion on the message thread; MixIntoInput on
// the audio thread inside the controller's block entry, which holds the engine lock. Starts
// and region changes write position and region under that lock (their callers must not hold
// it), so a block never sees a new buffer with an old position. The audio thread never frees
// a buffer or region: what it may still read is released on the message thread, after the
// lock is let go.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

class IPluginHost;

class DemoPreviewService {
public:
    struct DemoAudioBuffer {
        std::string id;
        std::string title;
        double sampleRate = 0.0;
        std::int32_t channelCount = 0;
        std::vector<std::vector<float>> channels;
    };
    struct PreviewRegion {
        std::uint64_t startSample = 0;
        std::uint64_t endSample = 0; // > startSample
        bool looping = false;
        // Looping: the seam starts at seamStart (the end, or its last frames when the clip
        // has nothing after the end) and playback goes on at resumeSample after it.
        std::uint64_t seamStart = 0;
        std::uint64_t resumeSample = 0;
        std::vector<float> crossfadeLeft;
        std::vector<float> crossfadeRight;
    };
    struct Environment {
        const IPluginHost* host = nullptr;
        std::mutex* engineLock = nullptr;
        std::function<bool()> signalPathTestRunning;
        std::function<void(const std::string& title, const std::string& detail)> postError;
        std::function<void(const std::string&)> sendToUi;
    };

    explicit DemoPreviewService(Environment environment);
    ~DemoPreviewService();

    // A page payload {"audio": {"id", "title", "data" (base64)}, "region": {"startSec",
    // "endSec", "looping"}}.
    void StartFromPayload(const nlohmann::json& payload);
    void Start(const std::vector<std::uint8_t>& bytes, const std::string& id, const std::string& title,
               bool loopWholeClip);
    void StartBuffer(const std::vector<std::uint8_t>& bytes, const std::string& id, const std::string& title,
                     const nlohmann::json* region, bool loopWholeClip);
    // Seconds on the current clip; an endSeconds of 0 is the clip's end. Playback goes on
    // from where it is. Nothing without a clip.
    void SetRegion(double startSeconds, double endSeconds, bool looping);
    // Sends "previewStopped" on every call. Takes the engine lock: never call it holding it.
    void Stop();
    // Editor tick: "previewComplete" once for a clip that played to its end.
    void PollCompletion();

    bool IsPlaying() const noexcept { return playing_.load(std::memory_order_acquire); }
    // Audio thread, engine lock held: adds the clip into the input (a mono input gets the
    // average of a stereo clip). No allocation, no lock, no free.
    void MixIntoInput(float* left, float* right, int samples) noexcept;

    // The region of a clip of `buffer`, none when it is invalid. Public for the tests.
    static std::shared_ptr<const PreviewRegion> MakeRegion(const DemoAudioBuffer& buffer, double startSeconds,
                                                           double endSeconds, bool looping);

private:
    std::mutex& EngineLock() noexcept { return env_.engineLock != nullptr ? *env_.engineLock : ownLock_; }
    bool RefuseWhileTestRuns();
    void Refuse(const std::string& detail);
    void SendClipMessage(const char* type, const DemoAudioBuffer* clip);

    Environment env_;
    // Stands in for the engine lock when none was given (a service on its own, in tests).
    std::mutex ownLock_;

    // Replaced only under the engine lock, on the message thread; the audio thread reads
    // them through the raw pointer under the same lock and never touches the count.
    std::shared_ptr<const DemoAudioBuffer> buffer_;
    std::shared_ptr<const PreviewRegion> region_;
    // Written by a start under the engine lock and by the audio thread under it.
    std::uint64_t playPosition_ = 0;
    std::uint64_t crossfadePosition_ = 0;
    std::atomic<bool> playing_{false};
};

} // namespace tonewell
