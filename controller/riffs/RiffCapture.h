#pragma once

// The one riff take the controller holds: a stereo recording of the input as it arrives
// (before the preview clip is added and before the chain), planned as whole bars at a
// tempo and metre. A capture is prepared on the message thread with every buffer it will
// need, then filled by the audio thread block by block; an armed capture first waits for
// its count-in and then for the input to reach the trigger level. Completed takes (a
// finished capture, an import, a trim, a take loaded for editing) are never edited in
// place: a new runtime replaces the old one.
//
// Threads: ProcessRiffCapture runs on the audio thread inside the controller's block
// entry, which holds the engine lock; it never allocates, frees, locks or waits, and the
// take it writes stays alive because only the message thread replaces it, under the same
// lock. Everything else runs on the message thread and allocates. Events from the audio
// thread are bits of one atomic word, set after the values they report are written and
// taken by the flush on the editor tick; the flush reads them without the engine lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/services/MetronomeEngine.h"

namespace tonewell {

struct DecodedAudio;

// The musical description of a take, copied by value.
struct RiffCaptureSettings {
    double tempoBpm = 120.0; // quarter notes per minute
    std::int32_t timeSigNum = 4;
    std::int32_t timeSigDen = 4;
    std::int32_t bars = 1;
    std::int32_t countInBars = 1;
    bool metronomeClickEnabled = true;
    std::string patternType = "click"; // "click", "drum" or a click-kit id
    std::string patternId;
    std::string beatPattern;
    std::string presetId;
    std::string presetName;
};

inline constexpr std::size_t kRiffPeakBins = 256;

// One take in the making or complete. Always made fresh and shared; see the file comment
// for who writes what.
struct RiffCaptureRuntime {
    using Clock = std::chrono::steady_clock;

    bool capturing = false;
    bool complete = false;
    bool armed = false;
    bool countInElapsed = false;
    std::uint64_t countInCounter = 0;
    float threshold = 0.001f; // about -60 dBFS, linear
    std::string takeId;
    RiffCaptureSettings settings;
    std::vector<float> left, right; // equal lengths
    std::uint64_t writePos = 0;     // on the capture timeline, count-in included
    std::uint64_t endPos = 0;
    std::uint64_t startPos = 0;     // the count-in length
    double sampleRate = 0.0;
    std::int32_t bitsPerSample = 16;
    // Live overview; the flush reads the bins while the audio thread may still raise them.
    std::vector<std::atomic<float>> peaks;
    std::atomic<std::uint32_t> pendingEvents{0}; // kStarted | kProgress | kStopped
    std::uint64_t barAlignOffsetSamples = 0;
    // Rewritten by every progress mark, so read by the flush while it may change.
    std::atomic<std::uint64_t> progressSamples{0};
    std::int32_t capturedBars = 0;
    std::uint64_t samplesPerPeak = 1;
    std::uint64_t lastProgressSamples = 0;
    std::uint64_t listenCounter = 0;
    Clock::time_point startTime{};
    Clock::time_point stopTime{};

    static constexpr std::uint32_t kStarted = 1;
    static constexpr std::uint32_t kProgress = 2;
    static constexpr std::uint32_t kStopped = 4;
};

// "take-" and a random version-4 UUID.
std::string NewRiffTakeId();

// Samples per beat and per bar of a take's settings at a rate (64-bit float).
double RiffSamplesPerBeat(const RiffCaptureSettings& settings, double sampleRate);
double RiffBarLength(const RiffCaptureSettings& settings, double sampleRate);
// max(1, nearest(frames / max(bar length, 1))).
std::int32_t RiffBarsInLength(std::uint64_t frames, const RiffCaptureSettings& settings, double sampleRate);

struct RiffTakeLengths {
    std::uint64_t take = 0;    // L, at least 1
    std::uint64_t countIn = 0; // C
};
// Planned lengths of validated settings; nothing when either would pass the longest
// capture we hold in memory (kMaxRiffCaptureSeconds at that rate).
inline constexpr double kMaxRiffCaptureSeconds = 900.0;
std::optional<RiffTakeLengths> PlanRiffTake(const RiffCaptureSettings& settings, double sampleRate);

// What the metronome guide of a take plays: its tempo, metre and accents; its kit unless
// the pattern kind is one of the plain ones.
CountInRequest MakeRiffCountInRequest(const RiffCaptureSettings& settings);

// A completed take of these channels (equal, non-empty lengths): startPos 0, writePos and
// endPos at the end, both times now.
std::shared_ptr<RiffCaptureRuntime> MakeCompletedRiffTake(std::string takeId, RiffCaptureSettings settings,
                                                          std::vector<float> left, std::vector<float> right,
                                                          double sampleRate, std::int32_t bitsPerSample);

// Two take channels of decoded audio: the first channel, and the second or the first
// again; samples clamped to [-1, 1].
void RiffChannelsFromAudio(const DecodedAudio& audio, std::vector<float>& left, std::vector<float>& right);
// A take's rate as the WAV header carries it: the nearest integer, 0 when not above 0.
std::int32_t RiffWavSampleRate(double sampleRate);

// Owns the controller's two references: riffCapture (the current runtime, read and
// replaced only under the engine lock) and riffCaptureEvents (the runtime whose events the
// flush still has to send; message thread only).
class RiffCaptureService {
public:
    enum class Mode { Armed, Started };

    struct Environment {
        std::mutex* engineLock = nullptr;
        std::function<void(const std::string&)> sendToUi;
        // Message thread, engine lock held: starts the metronome guide (the request's
        // enable and tie flags as given), or cancels it (every guide unless onlyIfTied).
        std::function<void(const CountInRequest&, bool enable, bool tiedToPreview)> startGuide;
        std::function<void(bool onlyIfTied)> cancelGuide;
        // Audio thread, engine lock held: cancels any guide when a capture completes.
        // Must not allocate, lock or wait.
        void (*cancelGuideOnAudioThread)(void* context) noexcept = nullptr;
        void* guideContext = nullptr;
    };

    struct PrepareResult {
        bool installed = false; // false: a capture was armed or recording
        std::string takeId;
        std::uint64_t takeLength = 0;
    };

    explicit RiffCaptureService(Environment environment);

    // Builds a capture of validated settings at the device rate and installs it unless a
    // capture is busy; then starts the guide, not tied to a preview. Allocates every
    // buffer the audio thread will write. Throws when the lengths are beyond PlanRiffTake.
    PrepareResult PrepareRiffCapture(const RiffCaptureSettings& settings, double sampleRate, Mode mode);

    // Engine lock held (audio thread): whether the block entry should call
    // ProcessRiffCapture.
    bool WantsInput() const noexcept {
        const RiffCaptureRuntime* runtime = riffCapture.get();
        return runtime != nullptr && (runtime->armed || runtime->capturing);
    }
    // Audio thread, engine lock held. right may be null (left stands for both); a null
    // left only advances a count-in.
    void ProcessRiffCapture(const float* left, const float* right, int samples) noexcept;

    // Stop (keeps what was recorded) or cancel (drops the runtime); a stop while armed
    // is a cancel. Nothing without a runtime to stop.
    void FinishRiffCapture(bool canceled);
    // Sends what the audio thread marked since the last flush. No engine lock needed.
    void FlushRiffCaptureEvents();

    // The next four take the engine lock for the moment of reading or swapping.
    bool IsBusy() const;
    std::shared_ptr<RiffCaptureRuntime> Current() const;
    // The current runtime when it is complete with two non-empty channels.
    std::shared_ptr<RiffCaptureRuntime> CompletedTake() const;
    // Replaces whatever is held (also a busy capture); the old one is released after the
    // lock. The events reference and the guide stay as they are.
    void InstallCompletedTake(std::shared_ptr<RiffCaptureRuntime> take);
    // Installs replacement only while expected is still the current runtime.
    bool ReplaceIfCurrent(const RiffCaptureRuntime* expected, std::shared_ptr<RiffCaptureRuntime> replacement);
    // Drops the current runtime when it is expected (a saved take).
    void ReleaseIfCurrent(const RiffCaptureRuntime* expected);

    // The "capture" object of the library state message (the defaults without a runtime).
    nlohmann::json CaptureStateJson() const;

    // For tests: the runtime whose events are still to be sent.
    const RiffCaptureRuntime* PendingEventsRuntime() const { return riffCaptureEvents.get(); }

private:
    void CancelGuideLocked();

    Environment env_;
    std::shared_ptr<RiffCaptureRuntime> riffCapture;
    std::shared_ptr<RiffCaptureRuntime> riffCaptureEvents;
};

} // namespace tonewell
