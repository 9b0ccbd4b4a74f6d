// The practice tool's rendering: the worker that feeds the time-stretch engine from the
// track and fills the ring, and the audio thread's side that empties it into the output.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "controller/services/PracticeToolService.h"

namespace tonewell {

namespace {

constexpr std::uint64_t kMaxRenderFrames = 1024;
constexpr double kLoopCrossfadeSeconds = 0.008;
constexpr std::uint64_t kMaxLoopCrossfade = 16384;
constexpr double kFadeInSeconds = 0.005;
// A change is spliced in this far ahead of the reader (plus one block), so the worker has
// time to restart the engine before the reader gets there.
constexpr double kSpliceLeadSeconds = 0.04;
// The old rendering fades into the new one over this long (at most kMaxRenderFrames).
constexpr double kSpliceCrossfadeSeconds = 0.01;
// The restarted engine's output settles over its first frames; those are rendered before the
// splice point and dropped.
constexpr double kSpliceWarmUpSeconds = 0.06;
// Above this the engine keeps tonal partials from being transposed as such.
constexpr float kTonalityLimitHz = 8000.0f;

double ClampedSpeed(double speed) { return std::clamp(speed, 0.25, 2.0); }

} // namespace

bool PracticeToolService::RenderSettings::SameSound(const RenderSettings& other) const noexcept {
    if (speed != other.speed || pitch != other.pitch || looping != other.looping) return false;
    return !looping || (loopStart == other.loopStart && loopEnd == other.loopEnd);
}

// ---- worker ----

template <typename Condition>
void PracticeToolService::WaitFor(int milliseconds, Condition condition) {
    std::unique_lock<std::mutex> lock(wakeMutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    wake_.wait_until(lock, deadline, [&] { return stopRequested_.load() || condition(); });
}

void PracticeToolService::ApplyTranspose(double semitones) {
    const double rate = sampleRate_.load();
    if (!(rate > 0.0)) return;
    const float multiplier = std::exp2(static_cast<float>(semitones) * (1.0f / 12.0f));
    engine_.SetTransposeFactor(multiplier, kTonalityLimitHz / static_cast<float>(rate));
}

void PracticeToolService::EnsureBlockBuffers(std::size_t inputFrames, std::size_t outputFrames) {
    if (engineInLeft_.size() < inputFrames) {
        engineInLeft_.resize(inputFrames);
        engineInRight_.resize(inputFrames);
    }
    if (engineOutLeft_.size() < outputFrames) {
        engineOutLeft_.resize(outputFrames);
        engineOutRight_.resize(outputFrames);
        frameSources_.resize(outputFrames);
    }
    if (frameBuffer_.size() < outputFrames) frameBuffer_.resize(outputFrames);
}

void PracticeToolService::PlaybackWorkerLoop() {
    std::shared_ptr<const TrackBuffer> lastTrack;
    double configuredRate = -1.0;
    std::uint64_t p = 0;
    lastCounterHandled_ = ~std::uint64_t{0};
    PlaybackRing& ring = *ring_;

    while (!stopRequested_.load()) {
        // The counter is read before the track: whoever stores a track counts the change
        // after it, so the pass that sees the latest count also sees the latest track.
        const std::uint64_t counter = changeCounter_.load();
        std::shared_ptr<const TrackBuffer> track = track_.load();
        if (!track || track->frameCount == 0) {
            changesDone_.store(counter);
            WaitFor(200, [this] {
                const std::shared_ptr<const TrackBuffer> t = track_.load();
                return t && t->frameCount != 0;
            });
            continue;
        }

        bool reconfigured = false;
        const double rate = sampleRate_.load();
        if (rate > 0.0 && rate != configuredRate) {
            const float f = static_cast<float>(rate);
            engine_.Configure(2, static_cast<int>(f * 0.12f), static_cast<int>(f * 0.03f), false);
            engine_.Reset();
            engineConfigured_ = true;
            inputLatency_.store(engine_.InputLatency());
            outputLatency_.store(engine_.OutputLatency());
            ApplyTranspose(render_.pitch);
            configuredRate = rate;
            reconfigured = true;
        }

        if (track != lastTrack || counter != lastCounterHandled_ || reconfigured) {
            lastCounterHandled_ = counter;
            // Every track store comes with a seek (0 for a new file, the resume point for a
            // rate change), which an earlier pass may already have taken with the old track:
            // a new track therefore always starts at the seek target.
            HandleChange(*track, track != lastTrack, reconfigured);
            lastTrack = track;
            p = sourcePosition_.load();
            changesDone_.store(counter);
        }

        // Without a device rate the engine is not configured and nothing can be rendered.
        if (engineConfigured_ && transportState_.load() == kPlaying && !ended_.load()) {
            if (ring.Free() > 0) {
                RenderBlock(*track, p);
                sourcePosition_.store(p);
            } else {
                WaitFor(20, [this, &ring] { return changeCounter_.load() != lastCounterHandled_ || ring.Free() > 0; });
            }
        } else {
            WaitFor(50, [this] {
                return changeCounter_.load() != lastCounterHandled_ ||
                       (transportState_.load() == kPlaying && !ended_.load());
            });
        }
    }
}

PracticeToolService::RenderSettings PracticeToolService::WantedSettings(const TrackBuffer& track) const {
    RenderSettings s;
    s.speed = ClampedSpeed(speed_.load());
    s.pitch = pitchSemitones_.load();
    s.looping = looping_.load();
    s.loopStart = 0;
    s.loopEnd = track.frameCount;
    if (const std::shared_ptr<const ActiveLoopBounds> bounds = loopBounds_.load(); bounds) {
        const std::uint64_t start = std::min(bounds->startFrame, track.frameCount);
        const std::uint64_t end = std::min(bounds->endFrame, track.frameCount);
        if (start < end) {
            s.loopStart = start;
            s.loopEnd = end;
        }
    }
    return s;
}

void PracticeToolService::HandleChange(const TrackBuffer& track, bool newTrack, bool engineReset) {
    const std::uint64_t seeksSeen = seekRequests_.load();
    const bool seek = seekPending_.exchange(false);
    const double seconds = seekSeconds_.load();
    const bool silentSeek = seek && seekWhileSilent_.load();
    const RenderSettings wanted = WantedSettings(track);
    const auto publish = [&] { seekPublished_.store(seeksSeen); };
    // A value sent again, or a loop region moved while not looping: nothing to redo.
    if (!newTrack && !engineReset && !seek && wanted.SameSound(render_)) {
        render_ = wanted;
        publish();
        return;
    }
    ended_.store(false);
    tailRemaining_ = -1;

    std::optional<std::uint64_t> target;
    if (newTrack || seek) {
        std::uint64_t frame = 0;
        if (seconds > 0.0 && track.sampleRate > 0.0)
            frame = static_cast<std::uint64_t>(std::nearbyint(std::min(seconds * track.sampleRate, 9.0e18)));
        target = std::min(track.frameCount - 1, frame);
    }
    PlaybackRing& ring = *ring_;
    const bool playing = transportState_.load() == kPlaying;
    if (!newTrack && !engineReset && !silentSeek && playing && engineConfigured_ && Splice(track, wanted, target)) {
        publish();
        return;
    }
    const double heard = SourceFrameAt(ring, NextHeardFrame(ring));
    const std::uint64_t p =
        target ? *target : std::min<std::uint64_t>(track.frameCount - 1, static_cast<std::uint64_t>(std::max(heard, 0.0)));
    HardRestart(track, wanted, p);
    publish();
}

std::uint64_t PracticeToolService::NextHeardFrame(const PlaybackRing& ring) const noexcept {
    const std::uint64_t read = ring.readPosition.load(std::memory_order_acquire);
    const std::uint64_t written = ring.writePosition.load(std::memory_order_relaxed);
    return std::min(read, written);
}

double PracticeToolService::SourceFrameAt(const PlaybackRing& ring, std::uint64_t frame) const noexcept {
    // Only this thread writes the positions; a frame at or past the write position is the
    // one the engine puts out next.
    if (frame < ring.writePosition.load(std::memory_order_relaxed)) return ring.sourceFrames[frame & ring.mask];
    return nextSource_;
}

void PracticeToolService::Restart(const TrackBuffer& track, const RenderSettings& settings, std::uint64_t p,
                                  std::uint64_t warmUp) {
    render_ = settings;
    ended_.store(false);
    tailRemaining_ = -1;
    fadeInLength_ = fadeInPosition_ = 0;
    ApplyTranspose(settings.pitch);
    BuildLoopCrossfade(track);
    // Inside the loop on a restart: past its end goes to its start, inside the seam to the
    // frame the seam fades in (the splice fades the rest).
    if (render_.looping) {
        if (p >= render_.loopEnd) p = render_.loopStart;
        else if (p >= seam_.fadeOutAt) p = seam_.fadeInAt + (p - seam_.fadeOutAt);
    }
    p = std::min(track.frameCount - 1, p);
    // The warm-up frames come from just before p, as far as the track reaches back.
    warmUp = std::min<std::uint64_t>(warmUp, static_cast<std::uint64_t>(static_cast<double>(p) / render_.speed));
    const double back = std::nearbyint(static_cast<double>(warmUp) * render_.speed);
    p -= std::min<std::uint64_t>(p, static_cast<std::uint64_t>(back));
    nextSource_ = static_cast<double>(p);
    if (engineConfigured_) {
        // Primed with the frames from the restart point on, the engine's first output is
        // already the track and not its latency of silence.
        const float preroll = static_cast<float>(inputLatency_.load()) +
                              static_cast<float>(outputLatency_.load()) * static_cast<float>(render_.speed);
        const std::size_t frames = static_cast<std::size_t>(std::max(1.0f, std::trunc(preroll)));
        EnsureBlockBuffers(frames, 0);
        const std::uint64_t got = ReadSource(track, engineInLeft_.data(), engineInRight_.data(), p, frames);
        std::fill(engineInLeft_.begin() + static_cast<std::ptrdiff_t>(got),
                  engineInLeft_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
        std::fill(engineInRight_.begin() + static_cast<std::ptrdiff_t>(got),
                  engineInRight_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
        const float* const inputs[2] = {engineInLeft_.data(), engineInRight_.data()};
        engine_.Prime(inputs, static_cast<int>(frames));
        std::uint64_t consumed = 0;
        for (std::uint64_t dropped = 0; dropped < warmUp;) {
            const std::uint64_t n = std::min(kMaxRenderFrames, warmUp - dropped);
            RenderFrames(track, p, n, consumed);
            dropped += n;
        }
    }
    sourcePosition_.store(p);
}

bool PracticeToolService::HoldReaderAt(PlaybackRing& ring, std::uint64_t frame) {
    ring.limit.store(frame);
    // A pass that started before the store may have read the old limit: wait it out. One
    // that starts after it sees the new one.
    const std::uint64_t passes = ring.readerPasses.load();
    if ((passes & 1) == 0) return true;
    while (ring.readerPasses.load(std::memory_order_acquire) == passes) {
        if (stopRequested_.load()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void PracticeToolService::HardRestart(const TrackBuffer& track, const RenderSettings& settings, std::uint64_t p) {
    PlaybackRing& ring = *ring_;
    // Everything buffered belongs to the old settings.
    const std::uint64_t read = ring.readPosition.load(std::memory_order_acquire);
    if (!HoldReaderAt(ring, read)) return;
    const std::uint64_t from = std::max(read, ring.readPosition.load(std::memory_order_acquire));
    Restart(track, settings, p, 0);
    heardFrame_.store(nextSource_);
    ring.writePosition.store(from, std::memory_order_release);
    ring.limit.store(~std::uint64_t{0});
    if (engineConfigured_)
        fadeInLength_ = static_cast<std::uint64_t>(std::max(sampleRate_.load() * kFadeInSeconds, 1.0));
}

bool PracticeToolService::Splice(const TrackBuffer& track, const RenderSettings& settings,
                                 std::optional<std::uint64_t> seekFrame) {
    PlaybackRing& ring = *ring_;
    const double rate = sampleRate_.load();
    const std::uint64_t blend =
        std::clamp<std::uint64_t>(static_cast<std::uint64_t>(rate * kSpliceCrossfadeSeconds), 1, kMaxRenderFrames);
    const std::uint64_t warmUp = static_cast<std::uint64_t>(rate * kSpliceWarmUpSeconds);
    const std::uint64_t guard = std::max<std::uint64_t>(blockSize_.load(), 1);
    std::uint64_t lead = static_cast<std::uint64_t>(rate * kSpliceLeadSeconds) + guard;

    // The old rendering must reach past the crossfade (it usually reaches far beyond).
    const auto reaches = [&] {
        return ring.writePosition.load(std::memory_order_relaxed) >=
               ring.readPosition.load(std::memory_order_acquire) + lead + blend;
    };
    for (std::uint64_t p = sourcePosition_.load(); !reaches() && ring.Free() > 0 && !stopRequested_.load();)
        RenderBlock(track, p);

    // Retried further ahead when the reader got too close while the engine restarted.
    for (int attempt = 0; attempt < 4; ++attempt, lead *= 2) {
        const std::uint64_t at = ring.readPosition.load(std::memory_order_acquire) + lead;
        const std::uint64_t written = ring.writePosition.load(std::memory_order_relaxed);
        if (at + blend > written) return false;
        const double heard = ring.sourceFrames[at & ring.mask];
        const double target = seekFrame ? static_cast<double>(*seekFrame) : heard;
        Restart(track, settings, static_cast<std::uint64_t>(std::max(0.0, std::nearbyint(target))), warmUp);
        std::uint64_t p = sourcePosition_.load();
        std::uint64_t consumed = 0;
        RenderFrames(track, p, blend, consumed);
        sourcePosition_.store(p);

        // The reader must still be a block short of the splice point.
        if (ring.readPosition.load(std::memory_order_acquire) + guard > at) continue;
        if (!HoldReaderAt(ring, at)) return false;
        // It may have slipped past the point before it saw the limit: splice where it is.
        const std::uint64_t from = std::max(at, ring.readPosition.load(std::memory_order_acquire));
        const auto old = [&](std::uint64_t j) {
            return from + j < written ? ring.slots[(from + j) & ring.mask] : StereoFrame{};
        };

        // Gains that add up to one: the sum never swings wider than the wider of the two,
        // whatever they share (after a pitch step, little; after a small speed step, most).
        for (std::uint64_t j = 0; j < blend; ++j) {
            const double theta = (static_cast<double>(j) + 0.5) / static_cast<double>(blend) * (std::numbers::pi / 2.0);
            const float in = static_cast<float>(std::sin(theta) * std::sin(theta));
            const StereoFrame o = old(j);
            ring.slots[(from + j) & ring.mask] = {o.left + in * (engineOutLeft_[j] - o.left),
                                                  o.right + in * (engineOutRight_[j] - o.right)};
            ring.sourceFrames[(from + j) & ring.mask] = frameSources_[j];
        }
        ring.writePosition.store(from + blend, std::memory_order_release);
        ring.limit.store(~std::uint64_t{0});
        return true;
    }
    return false;
}

std::uint64_t PracticeToolService::RenderFrames(const TrackBuffer& track, std::uint64_t& p, std::uint64_t n,
                                                std::uint64_t& inputFrames) {
    const double speed = render_.speed;
    const std::uint64_t g =
        static_cast<std::uint64_t>(std::max<long>(1, std::lround(static_cast<double>(n) * speed)));
    EnsureBlockBuffers(g, n);
    const std::uint64_t h = ReadSource(track, engineInLeft_.data(), engineInRight_.data(), p, g);
    std::fill(engineInLeft_.begin() + static_cast<std::ptrdiff_t>(h),
              engineInLeft_.begin() + static_cast<std::ptrdiff_t>(g), 0.0f);
    std::fill(engineInRight_.begin() + static_cast<std::ptrdiff_t>(h),
              engineInRight_.begin() + static_cast<std::ptrdiff_t>(g), 0.0f);

    const float* const inputs[2] = {engineInLeft_.data(), engineInRight_.data()};
    float* const outputs[2] = {engineOutLeft_.data(), engineOutRight_.data()};
    engine_.Process(inputs, static_cast<int>(g), outputs, static_cast<int>(n));

    // The engine's output frame j stands for the track at the restart position plus the
    // frames consumed since, wrapped as the reader wrapped them. Seam frames count as the
    // side that lies inside the region, so a position never leaves it.
    const double step = static_cast<double>(g) / static_cast<double>(n);
    const double wrapAt = static_cast<double>(seam_.fadeOutAt + (render_.loopStart - seam_.fadeInAt));
    const double wrapTo = static_cast<double>(render_.loopStart);
    for (std::uint64_t j = 0; j < n; ++j) {
        frameSources_[j] = nextSource_;
        nextSource_ += step;
        if (render_.looping && nextSource_ >= wrapAt) nextSource_ = wrapTo + (nextSource_ - wrapAt);
    }
    inputFrames = g;
    return h;
}

void PracticeToolService::RenderBlock(const TrackBuffer& track, std::uint64_t& p) {
    PlaybackRing& ring = *ring_;
    const std::uint64_t n = std::min(ring.Free(), kMaxRenderFrames);
    if (n < 1) return;
    std::uint64_t g = 0;
    const std::uint64_t h = RenderFrames(track, p, n, g);

    for (std::uint64_t j = 0; j < n && fadeInPosition_ < fadeInLength_; ++j, ++fadeInPosition_) {
        const double theta = (static_cast<double>(fadeInPosition_) + 0.5) / static_cast<double>(fadeInLength_) *
                             (std::numbers::pi / 2.0);
        const float w = static_cast<float>(std::sin(theta));
        engineOutLeft_[j] *= w;
        engineOutRight_[j] *= w;
    }

    // Only this thread fills the ring, so the room seen above is still there.
    const std::uint64_t write = ring.writePosition.load(std::memory_order_relaxed);
    const std::uint64_t count = std::min(n, ring.Free());
    for (std::uint64_t j = 0; j < count; ++j) {
        ring.slots[(write + j) & ring.mask] = {engineOutLeft_[j], engineOutRight_[j]};
        ring.sourceFrames[(write + j) & ring.mask] = frameSources_[j];
    }
    ring.writePosition.store(write + count, std::memory_order_release);

    if (h < g && !render_.looping) {
        const double speed = render_.speed;
        if (tailRemaining_ < 0)
            tailRemaining_ = inputLatency_.load() +
                             static_cast<std::int32_t>(std::ceil(static_cast<double>(outputLatency_.load()) * speed));
        tailRemaining_ += static_cast<std::int32_t>(h) - static_cast<std::int32_t>(g);
        if (tailRemaining_ < 1) {
            tailRemaining_ = -1;
            ended_.store(true);
        }
    }
}

std::uint64_t PracticeToolService::ReadSource(const TrackBuffer& track, float* left, float* right, std::uint64_t& p,
                                              std::uint64_t g) {
    const std::uint64_t n = track.frameCount;
    if (n == 0 || g < 1 || track.channels.empty()) return 0;
    std::uint64_t d = DrainCrossfade(left, right, g);
    if (d >= g) return d;

    const float* sourceLeft = track.channels[0].data();
    const float* sourceRight = track.channels.size() > 1 ? track.channels[1].data() : sourceLeft;
    const bool looping = render_.looping;

    const auto copy = [&](std::uint64_t count) {
        std::copy_n(sourceLeft + p, count, left + d);
        std::copy_n(sourceRight + p, count, right + d);
        p += count;
        d += count;
    };
    while (d < g) {
        if (looping && p >= seam_.fadeOutAt) {
            // Also a region that ends with the track: looping never runs into silence.
            crossfadePosition_ = 0;
            p = seam_.ResumeAt();
            d += DrainCrossfade(left + d, right + d, g - d);
            if (seam_.length == 0 && p >= seam_.fadeOutAt) break;
            continue;
        }
        if (p >= n) break;
        copy(std::min(g - d, (looping ? seam_.fadeOutAt : n) - p));
    }
    return d;
}

void PracticeToolService::BuildLoopCrossfade(const TrackBuffer& track) {
    crossfadeLength_ = crossfadePosition_ = 0;
    seam_ = {};
    const std::uint64_t n = track.frameCount;
    if (!render_.looping || n == 0 || track.channels.empty()) return;
    const double rate = sampleRate_.load();
    const std::uint64_t wanted =
        std::min(static_cast<std::uint64_t>(std::max(1.0, rate * kLoopCrossfadeSeconds)), kMaxLoopCrossfade);
    seam_ = PlanLoopSeam(render_.loopStart, render_.loopEnd, n, wanted);
    const std::uint64_t c = seam_.length;
    if (crossfadeLeft_.size() < c) {
        crossfadeLeft_.resize(c);
        crossfadeRight_.resize(c);
    }
    const std::vector<float>& left = track.channels[0];
    const std::vector<float>& right = track.channels.size() > 1 ? track.channels[1] : left;
    FillLoopSeam(seam_, left.data(), right.data(), crossfadeLeft_.data(), crossfadeRight_.data());
    // Built, not yet due: the reader starts it when it reaches the seam.
    crossfadeLength_ = crossfadePosition_ = c;
}

std::uint64_t PracticeToolService::DrainCrossfade(float* left, float* right, std::uint64_t k) noexcept {
    if (crossfadePosition_ >= crossfadeLength_) return 0;
    const std::uint64_t m = std::min(k, crossfadeLength_ - crossfadePosition_);
    std::copy_n(crossfadeLeft_.data() + crossfadePosition_, m, left);
    std::copy_n(crossfadeRight_.data() + crossfadePosition_, m, right);
    crossfadePosition_ += m;
    return m;
}

// ---- audio thread ----

void PracticeToolService::MixIntoOutput(float* left, float* right, int frames) noexcept {
    PlaybackRing* ring = ringView_.load(std::memory_order_acquire);
    if (left == nullptr || frames <= 0 || scratch_.empty() || ring == nullptr ||
        transportState_.load(std::memory_order_relaxed) != kPlaying)
        return;
    const std::uint64_t wanted = std::min<std::uint64_t>(scratch_.size(), static_cast<std::uint64_t>(frames));

    // Odd while this pass reads the ring: a splice waits for it to end.
    ring->readerPasses.fetch_add(1);
    const std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    const std::uint64_t limit = ring->limit.load();
    const std::uint64_t end = std::min(ring->writePosition.load(std::memory_order_acquire), limit);
    const std::uint64_t got = std::min(end > read ? end - read : 0, wanted);
    for (std::uint64_t j = 0; j < got; ++j) scratch_[j] = ring->slots[(read + j) & ring->mask];
    if (got > 0) heardFrame_.store(ring->sourceFrames[(read + got - 1) & ring->mask], std::memory_order_relaxed);
    ring->readPosition.store(read + got, std::memory_order_release);
    ring->readerPasses.fetch_add(1, std::memory_order_release);

    if (got < wanted && ended_.exchange(false)) {
        transportState_.store(kStopped);
        RequestSeek(0.0);
        changeCounter_.fetch_add(1);
        endedEventPending_.store(true);
    }

    const float gain = static_cast<float>(gain_.load(std::memory_order_relaxed));
    const float balance = static_cast<float>(balance_.load(std::memory_order_relaxed));
    const float leftGain = gain * (balance > 0.0f ? 1.0f - balance : 1.0f);
    const float rightGain = gain * (balance < 0.0f ? 1.0f + balance : 1.0f);

    if (eqEnabled_ && got > 0 && eqLeft_.size() >= got && eqRight_.size() >= got) {
        for (std::uint64_t j = 0; j < got; ++j) {
            eqLeft_[j] = scratch_[j].left;
            eqRight_[j] = scratch_[j].right;
        }
        float* const channels[2] = {eqLeft_.data(), eqRight_.data()};
        equaliser_.Process(channels, channels, static_cast<int>(got));
        for (std::uint64_t j = 0; j < got; ++j) scratch_[j] = {eqLeft_[j], eqRight_[j]};
    }

    if (right != nullptr) {
        for (std::uint64_t j = 0; j < got; ++j) {
            left[j] += leftGain * scratch_[j].left;
            right[j] += rightGain * scratch_[j].right;
        }
    } else {
        for (std::uint64_t j = 0; j < got; ++j)
            left[j] += 0.5f * (leftGain * scratch_[j].left + rightGain * scratch_[j].right);
    }
}

} // namespace tonewell
