#pragma once

// The mixer's input tuner. The audio thread feeds it one input channel per block; it
// runs a pitch tracker on every sample, averages the confirmed pitch over intervals of
// about 43 ms and hands each interval's figures to its own worker thread, which turns
// them into a note reading and passes that to the installed callback.
//
// Threads:
//   - Message thread, holding the engine lock that the audio thread only try-locks:
//     Prepare, SetActive, SetCallback, SetReferenceHz, SetPassAudio, SetLiveMode.
//   - Audio thread: Process. It never allocates, frees or waits; the hand-over mutex
//     is only try-locked, and an interval whose hand-over finds it busy is dropped.
//   - Worker thread (started by the first SetActive(true)): note conversion and the
//     callback, both outside the hand-over lock.
// The flags and the reference pitch are atomics, so any thread may read them.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/dsp/PitchTracker.h"

namespace tonewell {

class TunerEngine {
public:
    // One tuner reading. A default result is empty, zero and false.
    struct Result {
        std::string noteName;     // "A", "C#/Db", ...; empty without a pitch
        int octave = 0;           // scientific octave (A4 = 440 Hz reference note)
        double frequencyHz = 0.0; // the averaged pitch, Hz
        double cents = 0.0;       // deviation from the nearest note, [-50, 50]
        double accuracy = 0.0;    // 1 - 0.02 * |cents|, [0, 1]
        bool hasPitch = false;
        double level = 0.0;       // RMS of the interval, full-scale units
        double estimateHz = 0.0;  // the tracker's latest raw estimate, Hz
    };
    using Callback = std::function<void(const Result&)>;

    static constexpr double kDefaultReferenceHz = 440.0;
    static constexpr double kMinReferenceHz = 400.0;
    static constexpr double kMaxReferenceHz = 480.0;
    // Lowest and highest frequency that count as a pitch, Hz.
    static constexpr double kLowestPitchHz = 16.0;
    static constexpr double kHighestPitchHz = 20000.0;
    // Seconds between hand-overs (2048 samples at 48 kHz).
    static constexpr double kPublishSeconds = 0.042666666666666665;

    TunerEngine() = default;
    // Stops and joins the worker thread.
    ~TunerEngine();

    TunerEngine(const TunerEngine&) = delete;
    TunerEngine& operator=(const TunerEngine&) = delete;

    // Sizes the tracker for the rate (Hz; not a positive finite number counts as 48000)
    // with 16 Hz as its lowest frequency and clears the accumulators. Message thread,
    // never concurrently with Process; allocates.
    void Prepare(double sampleRate);

    // Switches feeding on or off. The first switch-on starts the worker thread (throws
    // std::system_error when it cannot be started; the tuner then stays as it was).
    // Switching on resets the tracker and the accumulators; a result handed over before
    // this call is never delivered. Message thread, never concurrently with Process.
    void SetActive(bool on);
    // Starts the worker thread when it is not running, so a later SetActive(true) under the
    // engine lock does not create a thread while the audio thread waits on that lock.
    // Message thread; may run while Process runs (it touches only the worker's own state).
    void StartWorker();
    bool IsActive() const noexcept { return active_.load(std::memory_order_acquire); }

    // Replaces the result callback (called on the worker thread). Message thread; the
    // old callback is destroyed outside the hand-over lock.
    void SetCallback(Callback callback);

    // Pitch of A4 in Hz, clamped to [400, 480]. A value that is not finite is rejected:
    // returns false and the reference stays as it was. Any thread; no allocation.
    bool SetReferenceHz(double hz) noexcept;
    double ReferenceHz() const noexcept { return referenceHz_.load(std::memory_order_relaxed); }

    // Whether the mixer keeps its output audible while the tuner is active.
    void SetPassAudio(bool on) noexcept { passAudio_.store(on, std::memory_order_relaxed); }
    bool PassesAudio() const noexcept { return passAudio_.load(std::memory_order_relaxed); }

    // The page's live-mode switch, kept for the tuner service to read back.
    void SetLiveMode(bool on) noexcept { liveMode_.store(on, std::memory_order_relaxed); }
    bool IsLiveMode() const noexcept { return liveMode_.load(std::memory_order_relaxed); }

    // Feeds n samples (non-finite samples count as 0). Does nothing while inactive or
    // for a null pointer. Audio thread; no allocation, no lock other than a try-lock.
    void Process(const float* samples, int n) noexcept;

    // The note reading of pitchHz against the A4 reference referenceHz. No pitch for a
    // frequency outside [16, 20000] Hz, a non-finite one or a reference that is not a
    // positive finite number. Any thread; allocates the name.
    static Result MakeResult(double pitchHz, double referenceHz);

    // Samples between hand-overs: max(1, round(rate * 0.0426667)).
    std::uint64_t PublishInterval() const noexcept { return publishInterval_; }
    double SampleRate() const noexcept { return sampleRate_; }
    bool WorkerRunning() const noexcept { return thread_.joinable(); }
    // Intervals whose hand-over found the lock busy and were dropped. Any thread.
    std::uint64_t DroppedHandOvers() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    void ClearAccumulators() noexcept;
    void WorkerLoop();

    double sampleRate_ = 44100.0;
    std::atomic<bool> active_{false};
    std::atomic<bool> passAudio_{true};
    std::atomic<bool> liveMode_{true};
    std::atomic<double> referenceHz_{kDefaultReferenceHz};
    Callback callback_;
    PitchTracker tracker_;
    std::uint64_t lastAnalysisCount_ = 0;
    std::uint64_t publishInterval_ = 2048;

    // Audio-thread accumulators of the current interval.
    std::uint64_t samplesSincePublish_ = 0;
    double sumSquares_ = 0.0;
    double pitchSum_ = 0.0;
    int pitchCount_ = 0;
    double latestEstimate_ = 0.0;

    // Hand-over to the worker; everything below up to generation_ is guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable resultAvailable_;
    std::thread thread_;
    bool stopRequested_ = false;
    bool resultReady_ = false;
    double resultPitch_ = 0.0;
    double resultEstimate_ = 0.0;
    double resultLevel_ = 0.0;
    double resultReferenceHz_ = kDefaultReferenceHz;
    std::uint64_t resultGeneration_ = 0;

    // Moves on every SetActive; results of an older generation are discarded.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<std::uint64_t> dropped_{0};
};

} // namespace tonewell
