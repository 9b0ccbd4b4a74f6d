#pragma once

// The metronome of the standalone program. Its settings live in the application settings
// under "metronome." keys; they make an immutable bar plan (beats per bar, beat length,
// subdivision ticks and the accent of each beat), and on the audio thread the clicks are
// added into the two outputs with sample accuracy, from a click kit's samples or as short
// decaying sines. The page sets it with "setMetronome", reads it in the state's "metronome"
// object and hears of each beat ("metronomeBeat"). In the plug-ins it stays at its
// defaults and silent, and its tempo is the host's.
//
// Threads: everything but RenderClicks runs on the message thread. RenderClicks runs on
// the audio thread inside the controller's block entry, which holds the engine lock; a new
// plan or kit is swapped in under that lock (files are read before it is taken), so the
// audio thread never shares, counts or frees them. The count-in is started and cancelled by
// callers that already hold the lock. Tempo, level, pan and the switch are atomics; the
// beat word is one atomic written by the audio thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "controller/services/MetronomeClickLibrary.h"

namespace tonewell {

class IPluginHost;

namespace controller_detail {

struct MetronomeStep {
    int sound = 1; // 0 the high click, 1 the low click
    float gain = 0.55f;
    bool silent = false;
    int level = 1; // 0 accent, 1 normal, 2 medium, 3 silent
};

struct MetronomeBarPlan {
    int beatsPerBar = 4;
    double beatLength = 1.0; // quarter notes per beat
    int ticksPerBeat = 1;
    float subdivisionGain = 0.3f;
    std::vector<MetronomeStep> steps;
};

// Group sizes of "2+2+3" (also with "," "-" or spaces) summing to the numerator; none when
// anything else is in the text or the sum differs.
std::optional<std::vector<int>> ParseGrouping(const std::string& text, int numerator);
std::string NormalizeGrouping(const std::string& text, int numerator);
std::string DefaultBeatPattern(int numerator, int denominator, const std::string& grouping);
std::string NormalizeBeatPattern(const std::string& text, int numerator, int denominator, const std::string& grouping);
std::string NormalizeSubdivision(const std::string& text);
std::shared_ptr<const MetronomeBarPlan> BuildBarPlan(int numerator, int denominator, const std::string& grouping,
                                                     const std::string& beatPattern, const std::string& subdivision);

} // namespace controller_detail

// A click track of its own that replaces the metronome while it runs (the riff capture's
// count-in and guide). A tempo of 0 or less is the metronome's; an empty kit its kit.
struct CountInRequest {
    double bpm = 0.0;
    int timeSigNum = 4;
    int timeSigDen = 4;
    std::string beatPattern;
    std::string kitId;
};

class MetronomeEngine {
public:
    struct Environment {
        const IPluginHost* host = nullptr;
        std::function<nlohmann::json&()> settings; // the application settings object
        std::function<void(const std::string&)> sendToUi;
        std::mutex* engineLock = nullptr; // held by the audio thread's block entry
    };
    struct RequestOutcome {
        bool changed = false;
        bool save = false;
    };

    explicit MetronomeEngine(Environment environment);

    // Reads and normalises the settings (written back, not saved) and chooses the kit; the
    // metronome is off afterwards. Standalone only.
    void LoadSettings();
    // Chooses the kit of "metronome.clickType" (the first when there is no such kit) and
    // loads its samples at `sampleRate`; synthesised clicks without one. Standalone only.
    void ApplyClickType(double sampleRate);
    // The click state back to the bar's start and a restart asked for (prepare).
    void ResetPlayback();
    // Only the restart: the next block starts the bar on its first sample (release).
    void RequestRestart() noexcept { resetRequest_.store(true, std::memory_order_release); }

    // Adds one block of clicks into outputs[0] and outputs[1]. Audio thread, holding the
    // engine lock; no allocation, no lock, no wait.
    void RenderClicks(float* const* outputs, int channels, int samples) noexcept;
    // Sends the latest beat when it is new and sending is allowed, and releases a count-in
    // that ended on the audio thread. Message thread, without the engine lock.
    void FlushBeatEvents(bool sendAllowed);

    // The count-in: its own tempo, metre, pattern and kit, no subdivisions, from the next
    // block's first sample until it is cancelled; enable false ends it. Standalone only.
    // Message thread, the engine lock HELD by the caller; loads the kit's samples (reads
    // files) unless they are the metronome's own.
    void StartCountIn(const CountInRequest& request, bool enable, bool tiedToPreview);
    // Ends the count-in (only one tied to the preview when onlyIfTied) and restarts the bar.
    // Message thread, the engine lock HELD by the caller.
    void CancelCountIn(bool onlyIfTied);
    bool CountInActive() const noexcept { return countInActive_.load(std::memory_order_acquire); }
    bool CountInTiedToPreview() const noexcept { return countInTiedToPreview_.load(std::memory_order_acquire); }
    // Audio thread, engine lock held by the block entry, after the preview's mix: a count-in
    // tied to the preview ends once the preview has been seen playing and has stopped. Only
    // flags change here; the plan and samples are released on the message thread.
    void ObservePreviewPlaying(bool playing) noexcept;
    // Ends any count-in from the audio thread (a riff take that is complete), the engine lock
    // held by the block entry. Only flags change; the message thread releases the rest.
    void EndCountInFromAudioThread() noexcept;

    double EffectiveBpm() const;
    double BarDurationSeconds() const;
    bool Enabled() const noexcept { return enabled_.load(std::memory_order_relaxed); }

    // "setMetronome". Standalone only; elsewhere nothing changes.
    RequestOutcome ApplyRequest(const nlohmann::json& message);
    // The engine's members of the state's "metronome" object.
    void StateJson(nlohmann::json& object) const;

    // The user's kit `kitId` plays the sample at `file` as its `sound` ("low", "high" or
    // "sub") and becomes the metronome's kit: a new kit of that id is made (from the listed
    // kit of that id, so its other sounds stay), an own kit changes in place. An error text,
    // and nothing changed, when the id, the sound or the file is not one the metronome can
    // use. Standalone only. Reads the file.
    std::string SetKitFile(const std::string& kitId, const std::string& label, const std::string& sound,
                           const std::filesystem::path& file, RequestOutcome& outcome);
    // The error text SetKitFile gives for these before it looks at a file, or empty.
    std::string CheckKitFileRequest(const std::string& kitId, const std::string& label, const std::string& sound) const;
    // Removes the user's own kit `kitId`; an error text when there is none of that id.
    std::string RemoveKit(const std::string& kitId, RequestOutcome& outcome);

    const MetronomeClickLibrary& Library() const noexcept { return library_; }
    // The beat word: bits 0-7 beat index, 8-15 beats in the bar, 16-17 level, 18-31 counter.
    std::uint32_t BeatWord() const noexcept { return beatWord_.load(std::memory_order_acquire); }
    bool UsesSamples() const noexcept { return samples_ != nullptr; }

private:
    bool Standalone() const;
    nlohmann::json& Settings() const { return env_.settings(); }
    void RebuildPlan();
    void WriteLayoutKeys();
    void SwapInLocked(std::shared_ptr<const controller_detail::MetronomeBarPlan> plan);
    void SwapInLocked(std::shared_ptr<const MetronomeClickLibrary::ClickSamples> samples, double rate);
    void EndCountInLocked() noexcept;
    void ReleaseEndedCountIn();

    Environment env_;
    MetronomeClickLibrary library_;

    std::atomic<double> bpm_{120.0};
    std::atomic<bool> enabled_{false};
    std::atomic<double> volumeDb_{-12.0};
    std::atomic<double> pan_{0.0};
    std::string clickType_ = "kit1";
    std::string beatPattern_;
    std::string grouping_;
    std::string subdivision_ = "1/4";
    int timeSigNum_ = 4;
    int timeSigDen_ = 4;

    // Swapped only under the engine lock; read by the audio thread under it.
    std::shared_ptr<const controller_detail::MetronomeBarPlan> plan_;
    std::shared_ptr<const MetronomeClickLibrary::ClickSamples> samples_;
    double samplesRate_ = 0.0; // the rate samples_ were loaded at

    // The count-in: every field changes under the engine lock. The flags are atomics so the
    // message thread may read them without it.
    std::atomic<bool> countInActive_{false};
    std::atomic<bool> countInTiedToPreview_{false};
    bool previewSeenPlaying_ = false;
    double countInBpm_ = 120.0;
    // Replaced on the message thread only; after an end on the audio thread they wait
    // there until the message thread's next count-in call or beat flush.
    std::shared_ptr<const controller_detail::MetronomeBarPlan> countInPlan_;
    std::shared_ptr<const MetronomeClickLibrary::ClickSamples> countInSamples_;

    std::atomic<bool> resetRequest_{false};
    std::atomic<std::uint32_t> beatWord_{0};
    std::uint32_t lastSentCounter_ = 0;

    // Audio thread only.
    std::uint32_t beatCounter_ = 0;
    double samplesToNextTick_ = 0.0;
    int clickRemaining_ = 0;
    double phase_ = 0.0;
    double phaseIncrement_ = 0.0;
    int stepIndex_ = 0;
    int subTick_ = 0;
    int sampleReadIndex_ = 0;
    float clickGain_ = 1.0f;
    int clickKind_ = 1;
};

} // namespace tonewell
