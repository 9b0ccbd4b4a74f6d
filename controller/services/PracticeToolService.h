#pragma once

// The practice tool: a backing-track player beside the guitar signal path. One audio file
// (a path, bytes dropped on the page, or the host's file chooser) is decoded and converted
// to the device rate (windowed sinc) on the message thread and installed as an immutable
// track. A worker thread renders it through the time-stretch engine (speed without pitch
// change, pitch in semitones) into a ring of stereo frames, following an optional loop
// region with a short equal-power crossfade at the seam. The audio thread takes frames from
// the ring, runs an optional four-band equaliser and adds them, with gain and balance, to
// the output after the effects.
//
// A speed, pitch, loop or seek change while playing keeps what is heard: the worker picks a
// splice point a little ahead of the reader, restarts the engine at the track position of
// that frame (or at the seek target) with the new settings and overwrites the ring from
// there, crossfading the old rendering into the new one. The same value sent again changes
// nothing.
//
// The page steers it with twelve message types and hears
// "practiceToolFileLoaded", "practiceToolTransportState", "practiceToolPlaybackEnded"
// and the load errors ("Unable to load audio file").
//
// Threads:
// - message thread: the handlers, loading (decoding and conversion can take a while for a
//   big file), transport and setters, SendTransportState, PollPlaybackEnded;
// - the controller's prepare step, controller mutex held: Prepare (and ResampleTrackToRate);
// - audio thread, controller mutex held by the block entry's try-lock: MixIntoOutput. It
//   never allocates, frees, locks or waits and never touches the shared track pointers;
// - the worker (a plain std::thread started by the first Prepare, joined by the
//   destructor): rendering. Its waits are bounded (20, 50 or 200 ms), so setters wake it
//   without taking its mutex and a missed wake-up costs at most one timeout. A splice
//   also waits, sleeping, for the audio thread to leave the ring (one block at most).
// Everything that touches the equaliser runs under the controller mutex; the setters that
// do take it themselves, so they must not be called with it held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/services/LoopSeam.h"
#include "effects/amp/eq/ParametricEQEffect.h"
#include "effects/fx/pitch/PitchShifterEngine.h"

namespace tonewell {

class IPluginHost;
class MessageHandlerRegistry;

// A shared pointer handed between the message thread and the practice worker, neither of
// them real-time. A leaf mutex guards it: the standard library's atomic shared pointer
// takes a lock of its own that ThreadSanitizer cannot see. The replaced object is let go
// outside the lock.
template <typename T>
class SharedHandoff {
public:
    std::shared_ptr<T> load() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pointer_;
    }
    void store(std::shared_ptr<T> next) { exchange(std::move(next)); }
    std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
        std::lock_guard<std::mutex> lock(mutex_);
        pointer_.swap(next);
        return next;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> pointer_;
};

class PracticeToolService {
public:
    // The installed track: never changed once stored, shared between the message thread
    // and the worker by reference count.
    struct TrackBuffer {
        std::string path;  // the file path, or the dropped file's name
        std::string title; // last component of path, with its extension
        double sampleRate = 0.0;
        std::int32_t channelCount = 0;
        std::vector<std::vector<float>> channels; // all frameCount long
        std::uint64_t frameCount = 0;
    };
    // The loop region in track frames; never changed once stored.
    struct ActiveLoopBounds {
        std::uint64_t startFrame = 0;
        std::uint64_t endFrame = 0;
    };
    using TransportState = std::int32_t;
    static constexpr TransportState kStopped = 0;
    static constexpr TransportState kPlaying = 1;
    static constexpr TransportState kPaused = 2;

    using PostErrorFunction = std::function<void(const std::string& message, const std::string& detail)>;
    using SendFunction = std::function<void(const std::string& json)>;

    // No thread yet: the worker starts with the first Prepare.
    PracticeToolService(IPluginHost& host, std::mutex& controllerMutex, PostErrorFunction postError,
                        SendFunction send);
    // Stops and joins the worker.
    ~PracticeToolService();

    PracticeToolService(const PracticeToolService&) = delete;
    PracticeToolService& operator=(const PracticeToolService&) = delete;

    // Controller mutex held. Sizes the audio-thread buffers, prepares the equaliser, creates
    // the ring and starts the worker on the first call, converts an installed track to the
    // new rate. Allocates; throws std::system_error when the thread cannot start.
    void Prepare(double sampleRate, int blockSize);
    // The twelve page message types; false when one was already taken.
    bool RegisterMessageHandlers(MessageHandlerRegistry& registry);
    // Audio thread, controller mutex held: adds the rendered track to the output. A null
    // right pointer is a mono output, which gets half of each side.
    void MixIntoOutput(float* left, float* right, int frames) noexcept;
    // Message thread, every fifth editor tick: the end event, else the position while playing.
    void PollPlaybackEnded();

    // Loading (message thread). Failures are posted; the installed track stays as it was.
    void LoadFile(const std::string& path);
    void LoadDroppedFile(const std::vector<std::uint8_t>& bytes, const std::string& name);
    void DecodeAndInstallTrack(const std::vector<std::uint8_t>& bytes, const std::string& name);
    // Posts a load failure with its detail.
    void PostLoadError(const std::string& detail);

    // Transport and setters (message thread).
    void Play();
    void Pause();
    void Stop();
    void Seek(double seconds);
    void SetSpeed(double ratio);         // [0.25, 2]
    void SetPitch(double semitones);     // [-12, 12]
    void SetGain(double gain);           // linear, at least 0
    void SetBalance(double balance);     // [-1, 1]; +1 silences the left side's share
    void SetLoopRegion(double startSeconds, double endSeconds, bool restart);
    void ClearLoopRegion();
    void SetLooping(bool on);
    // Take the controller mutex.
    void SetEqEnabled(bool on);
    void SetEqParameter(const std::string& id, double value);

    // Sends "practiceToolTransportState" with the position being heard.
    void SendTransportState();
    // Message thread, when a page (re)opens: with a track installed, "practiceToolFileLoaded"
    // again with the current settings under "settings", then the transport state, so a
    // reopened editor shows what is playing and how.
    void AnnounceToPage();
    // Prepare's thread, controller mutex held: converts the installed track to rate.
    void ResampleTrackToRate(double rate);

    IPluginHost& Host() noexcept { return host_; }
    // Lets a late file-chooser answer find out whether the service is still there.
    std::weak_ptr<const bool> Liveness() const { return liveness_; }

    // Frames rendered for the current settings and not yet taken by the audio thread (none
    // while a seek or a change is on its way). Any thread.
    std::uint64_t ReadyFrames() const noexcept;
    // A seek (new track, stop, rate change, end) the worker has not yet carried out.
    bool SeekPending() const noexcept;
    // A change (setting, seek, track) the worker has not yet carried out.
    bool ChangePending() const noexcept;

    // Read-outs for the tests.
    double Speed() const noexcept { return speed_.load(std::memory_order_relaxed); }
    double Pitch() const noexcept { return pitchSemitones_.load(std::memory_order_relaxed); }
    double Gain() const noexcept { return gain_.load(std::memory_order_relaxed); }
    double Balance() const noexcept { return balance_.load(std::memory_order_relaxed); }
    bool Looping() const noexcept { return looping_.load(std::memory_order_relaxed); }
    TransportState State() const noexcept { return transportState_.load(std::memory_order_relaxed); }
    std::shared_ptr<const TrackBuffer> Track() const { return track_.load(); }
    std::shared_ptr<const ActiveLoopBounds> LoopBounds() const { return loopBounds_.load(); }

private:
    struct StereoFrame {
        float left = 0.0f;
        float right = 0.0f;
    };
    // Single producer (worker), single consumer (audio thread); created once, never resized.
    // The reader takes frames below min(writePosition, limit). To overwrite frames it has not
    // yet played, the worker lowers `limit` to the splice point, waits until no reader pass
    // that may have seen the old limit is still running (`readerPasses` is odd inside one),
    // rewrites from there, moves `writePosition` and lifts `limit` again.
    struct PlaybackRing {
        explicit PlaybackRing(std::uint64_t slotCount);
        std::uint64_t Buffered() const noexcept;
        std::uint64_t Free() const noexcept;
        std::uint64_t Ready() const noexcept;

        const std::uint64_t capacity;
        const std::uint64_t mask;
        std::vector<StereoFrame> slots;
        // The track position (frames, fractional) each slot's frame was rendered from.
        std::vector<double> sourceFrames;
        std::atomic<std::uint64_t> writePosition{0};
        std::atomic<std::uint64_t> readPosition{0};
        std::atomic<std::uint64_t> limit{~std::uint64_t{0}};
        std::atomic<std::uint64_t> readerPasses{0};
    };
    // What the worker renders with; changed only by a restart.
    struct RenderSettings {
        double speed = 1.0;
        double pitch = 0.0;
        bool looping = false;
        std::uint64_t loopStart = 0; // the region the reader wraps in: the loop bounds cut
        std::uint64_t loopEnd = 0;   // to the track, or the whole track without them
        bool SameSound(const RenderSettings& other) const noexcept;
    };

    // Worker (PracticeToolPlayback.cpp).
    void PlaybackWorkerLoop();
    RenderSettings WantedSettings(const TrackBuffer& track) const;
    // A new track starts at the seek target; everything else at what is being heard, the
    // pending seek's target, or (playing, engine unchanged) by a splice.
    void HandleChange(const TrackBuffer& track, bool newTrack, bool engineReset);
    // Next frame the reader will play, or the write position when it has caught up.
    std::uint64_t NextHeardFrame(const PlaybackRing& ring) const noexcept;
    double SourceFrameAt(const PlaybackRing& ring, std::uint64_t frame) const noexcept;
    // Takes the settings and primes the engine so that its next output is track frame p
    // (moved into the loop), having put out and dropped `warmUp` frames before it.
    void Restart(const TrackBuffer& track, const RenderSettings& settings, std::uint64_t p, std::uint64_t warmUp);
    void HardRestart(const TrackBuffer& track, const RenderSettings& settings, std::uint64_t p);
    // False when the reader could not be kept ahead of; the caller then restarts hard.
    bool Splice(const TrackBuffer& track, const RenderSettings& settings, std::optional<std::uint64_t> seekFrame);
    // Lowers the ring's limit to `frame` and waits out the reader pass that may not have
    // seen it; false when the worker is asked to stop meanwhile.
    bool HoldReaderAt(PlaybackRing& ring, std::uint64_t frame);
    void RenderBlock(const TrackBuffer& track, std::uint64_t& position);
    // n ≤ kMaxRenderFrames output frames into the engine output buffers and their track
    // positions into frameSources_; returns the track frames read (the rest were silence).
    std::uint64_t RenderFrames(const TrackBuffer& track, std::uint64_t& position, std::uint64_t n,
                               std::uint64_t& inputFrames);
    std::uint64_t ReadSource(const TrackBuffer& track, float* left, float* right, std::uint64_t& position,
                             std::uint64_t wanted);
    void BuildLoopCrossfade(const TrackBuffer& track);
    std::uint64_t DrainCrossfade(float* left, float* right, std::uint64_t wanted) noexcept;
    void EnsureBlockBuffers(std::size_t inputFrames, std::size_t outputFrames);
    void ApplyTranspose(double semitones);
    template <typename Condition>
    void WaitFor(int milliseconds, Condition condition);
    void Wake() noexcept { wake_.notify_all(); }
    void MarkChanged() noexcept;
    // seekSeconds = seconds and a pending seek; any thread, lock-free.
    void RequestSeek(double seconds) noexcept;
    // What is being heard, in seconds of the track: the seek target while one is pending.
    double HeardSeconds(const TrackBuffer& track) const noexcept;

    IPluginHost& host_;
    std::mutex& controllerMutex_;
    PostErrorFunction postError_;
    SendFunction send_;
    std::shared_ptr<const bool> liveness_ = std::make_shared<const bool>(true);

    std::atomic<double> sampleRate_{0.0};
    std::atomic<std::uint32_t> blockSize_{0};
    SharedHandoff<const TrackBuffer> track_;
    std::atomic<std::uint64_t> sourcePosition_{0};
    // Track position of the last frame the audio thread played (the restart position
    // until it plays one).
    std::atomic<double> heardFrame_{0.0};
    std::atomic<TransportState> transportState_{kStopped};
    std::atomic<double> speed_{1.0};
    std::atomic<double> pitchSemitones_{0.0};
    std::atomic<double> gain_{1.0};
    std::atomic<double> balance_{0.0};
    std::atomic<bool> looping_{false};
    SharedHandoff<const ActiveLoopBounds> loopBounds_;
    std::atomic<bool> seekPending_{false};
    // Seeks asked for, and the count the worker had seen when it last published its
    // position: until they match, reports give the seek target and not a stale position.
    std::atomic<std::uint64_t> seekRequests_{0};
    std::atomic<std::uint64_t> seekPublished_{0};
    std::atomic<double> seekSeconds_{0.0};
    // The last seek was asked for while nothing played: when the worker takes it (perhaps
    // only once playing), nothing of the old position may be heard first.
    std::atomic<bool> seekWhileSilent_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> endedEventPending_{false};
    std::atomic<std::uint64_t> changeCounter_{0};
    // The change count the worker has carried out (all bits set: none yet).
    std::atomic<std::uint64_t> changesDone_{~std::uint64_t{0}};
    std::atomic<std::int32_t> inputLatency_{0};
    std::atomic<std::int32_t> outputLatency_{0};
    bool eqEnabled_ = false; // controller mutex
    // Message thread: the last "practiceToolFileLoaded" sent, for AnnounceToPage.
    std::string loadedEventText_;

    // Worker objects.
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    std::atomic<bool> stopRequested_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    std::unique_ptr<PlaybackRing> ring_;
    std::atomic<PlaybackRing*> ringView_{nullptr};
    std::uint64_t lastCounterHandled_ = ~std::uint64_t{0}; // worker
    PitchShifterEngine engine_;
    bool engineConfigured_ = false;
    RenderSettings render_;
    LoopSeam seam_;
    // Track position of the next frame the engine puts out.
    double nextSource_ = 0.0;
    std::vector<float> engineInLeft_, engineInRight_, engineOutLeft_, engineOutRight_;
    std::vector<double> frameSources_;
    std::vector<StereoFrame> frameBuffer_;
    std::vector<float> crossfadeLeft_, crossfadeRight_;
    std::uint64_t crossfadeLength_ = 0;
    std::uint64_t crossfadePosition_ = 0;
    std::uint64_t fadeInLength_ = 0;
    std::uint64_t fadeInPosition_ = 0;
    std::int32_t tailRemaining_ = -1;

    // Audio thread (sized by Prepare) and the equaliser (controller mutex).
    std::vector<StereoFrame> scratch_;
    std::vector<float> eqLeft_, eqRight_;
    ParametricEQEffect equaliser_;
};

} // namespace tonewell
