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
// Above this the engine keeps tonal partials from being transposed as such.
constexpr float kTonalityLimitHz = 8000.0f;

double ClampedSpeed(double speed) { return std::clamp(speed, 0.25, 2.0); }

} // namespace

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
            WaitFor(200, [this] {
                const std::shared_ptr<const TrackBuffer> t = track_.load();
                return t && t->frameCount != 0;
            });
            continue;
        }

        const double rate = sampleRate_.load();
        if (rate > 0.0 && rate != configuredRate) {
            const float f = static_cast<float>(rate);
            engine_.Configure(2, static_cast<int>(f * 0.12f), static_cast<int>(f * 0.03f), false);
            engine_.Reset();
            engineConfigured_ = true;
            inputLatency_.store(engine_.InputLatency());
            outputLatency_.store(engine_.OutputLatency());
            ApplyTranspose(pitchSemitones_.load());
            configuredRate = rate;
        }

        if (track != lastTrack || counter != lastCounterHandled_) {
            lastCounterHandled_ = counter;
            ended_.store(false);
            tailRemaining_ = -1;
            tailFed_.store(0);
            const std::uint64_t seeksSeen = seekRequests_.load();
            const bool seek = seekPending_.exchange(false);
            const double seconds = seekSeconds_.load();
            if (track != lastTrack || seek) {
                // Every track store comes with a seek (0 for a new file, the resume point
                // for a rate change), which an earlier pass may already have taken with the
                // old track: a new track therefore always starts at the seek target.
                lastTrack = track;
                p = 0;
                if (seconds > 0.0 && track->sampleRate > 0.0) {
                    const double target = std::min(seconds * track->sampleRate, 9.0e18);
                    p = std::min<std::uint64_t>(track->frameCount - 1,
                                                static_cast<std::uint64_t>(std::nearbyint(target)));
                }
                crossfadeLength_ = crossfadePosition_ = 0;
                if (engineConfigured_) {
                    // Primed with the frames from the restart point on, the engine's first
                    // output is already the track and not its latency of silence.
                    const float preroll = static_cast<float>(inputLatency_.load()) +
                                          static_cast<float>(outputLatency_.load()) *
                                              static_cast<float>(ClampedSpeed(speed_.load()));
                    const std::size_t frames = static_cast<std::size_t>(std::max(1.0f, std::trunc(preroll)));
                    EnsureBlockBuffers(frames, 0);
                    const std::uint64_t got =
                        ReadSource(*track, engineInLeft_.data(), engineInRight_.data(), p, frames);
                    std::fill(engineInLeft_.begin() + static_cast<std::ptrdiff_t>(got),
                              engineInLeft_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
                    std::fill(engineInRight_.begin() + static_cast<std::ptrdiff_t>(got),
                              engineInRight_.begin() + static_cast<std::ptrdiff_t>(frames), 0.0f);
                    const float* const inputs[2] = {engineInLeft_.data(), engineInRight_.data()};
                    engine_.Prime(inputs, static_cast<int>(frames));
                    fadeInLength_ = static_cast<std::uint64_t>(std::max(rate * kFadeInSeconds, 1.0));
                    fadeInPosition_ = 0;
                }
            }
            p = std::min(track->frameCount - 1, p);
            ApplyTranspose(pitchSemitones_.load());
            // Everything buffered belongs to the old settings: the reader skips to here.
            ring.epochStart.store(ring.writePosition.load(std::memory_order_relaxed), std::memory_order_release);
            ring.generation.fetch_add(1, std::memory_order_acq_rel);
            sourcePosition_.store(p);
            seekPublished_.store(seeksSeen);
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

void PracticeToolService::RenderBlock(const TrackBuffer& track, std::uint64_t& p) {
    PlaybackRing& ring = *ring_;
    const std::uint64_t n = std::min(ring.Free(), kMaxRenderFrames);
    if (n < 1) return;
    const double speed = ClampedSpeed(speed_.load());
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

    for (std::uint64_t j = 0; j < n && fadeInPosition_ < fadeInLength_; ++j, ++fadeInPosition_) {
        const double theta = (static_cast<double>(fadeInPosition_) + 0.5) / static_cast<double>(fadeInLength_) *
                             (std::numbers::pi / 2.0);
        const float w = static_cast<float>(std::sin(theta));
        engineOutLeft_[j] *= w;
        engineOutRight_[j] *= w;
    }

    for (std::uint64_t j = 0; j < n; ++j) frameBuffer_[j] = {engineOutLeft_[j], engineOutRight_[j]};
    // Only this thread fills the ring, so the room seen above is still there.
    const std::uint64_t write = ring.writePosition.load(std::memory_order_relaxed);
    const std::uint64_t count = std::min(n, ring.Free());
    for (std::uint64_t j = 0; j < count; ++j) ring.slots[(write + j) & ring.mask] = frameBuffer_[j];
    ring.writePosition.store(write + count, std::memory_order_release);

    if (h < g && !looping_.load()) {
        tailFed_.fetch_add(g - h);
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

    const bool looping = looping_.load();
    std::uint64_t start = 0, end = n;
    if (looping) {
        const std::shared_ptr<const ActiveLoopBounds> bounds = loopBounds_.load();
        if (bounds && bounds->startFrame < bounds->endFrame) {
            start = std::min(bounds->startFrame, n);
            end = std::min(bounds->endFrame, n);
            if (start >= end) start = 0, end = n;
        }
    }

    const auto copy = [&](std::uint64_t count) {
        std::copy_n(sourceLeft + p, count, left + d);
        std::copy_n(sourceRight + p, count, right + d);
        p += count;
        d += count;
    };
    while (d < g) {
        if (looping && p >= end) {
            // A region that ends at the last frame wraps too, without a seam crossfade
            // (there is no material after it): looping never runs into silence.
            BuildLoopCrossfade(track, end, start);
            p = start + crossfadeLength_;
            d += DrainCrossfade(left + d, right + d, g - d);
            continue;
        }
        if (p >= n) break;
        copy(std::min(g - d, (looping ? end : n) - p));
    }
    return d;
}

void PracticeToolService::BuildLoopCrossfade(const TrackBuffer& track, std::uint64_t e, std::uint64_t s) {
    crossfadeLength_ = crossfadePosition_ = 0;
    const std::uint64_t n = track.frameCount;
    if (n == 0 || e >= n || s >= n || track.channels.empty()) return;
    const double rate = sampleRate_.load();
    const std::uint64_t seam = static_cast<std::uint64_t>(std::max(1.0, rate * kLoopCrossfadeSeconds));
    const std::uint64_t c = std::min({seam, n - e, n - s, kMaxLoopCrossfade});
    if (c == 0) return;
    if (crossfadeLeft_.size() < c) {
        crossfadeLeft_.resize(c);
        crossfadeRight_.resize(c);
    }
    const std::vector<float>& left = track.channels[0];
    const std::vector<float>& right = track.channels.size() > 1 ? track.channels[1] : left;
    for (std::uint64_t i = 0; i < c; ++i) {
        const double theta = (static_cast<double>(i) + 0.5) / static_cast<double>(c) * (std::numbers::pi / 2.0);
        const double in = std::sin(theta), out = std::cos(theta);
        crossfadeLeft_[i] = static_cast<float>(in * left[s + i] + out * left[e + i]);
        crossfadeRight_[i] = static_cast<float>(in * right[s + i] + out * right[e + i]);
    }
    crossfadeLength_ = c;
}

std::uint64_t PracticeToolService::DrainCrossfade(float* left, float* right, std::uint64_t k) noexcept {
    if (crossfadePosition_ >= crossfadeLength_) return 0;
    const std::uint64_t m = std::min(k, crossfadeLength_ - crossfadePosition_);
    std::copy_n(crossfadeLeft_.data() + crossfadePosition_, m, left);
    std::copy_n(crossfadeRight_.data() + crossfadePosition_, m, right);
    crossfadePosition_ += m;
    if (crossfadePosition_ >= crossfadeLength_) crossfadeLength_ = crossfadePosition_ = 0;
    return m;
}

// ---- audio thread ----

void PracticeToolService::MixIntoOutput(float* left, float* right, int frames) noexcept {
    PlaybackRing* ring = ringView_.load(std::memory_order_acquire);
    if (left == nullptr || frames <= 0 || scratch_.empty() || ring == nullptr ||
        transportState_.load(std::memory_order_relaxed) != kPlaying)
        return;
    const std::uint64_t wanted = std::min<std::uint64_t>(scratch_.size(), static_cast<std::uint64_t>(frames));

    const std::uint32_t generation = ring->generation.load(std::memory_order_acquire);
    std::uint64_t read = ring->readPosition.load(std::memory_order_relaxed);
    if (generation != ring->readerGeneration) {
        ring->readerGeneration = generation;
        const std::uint64_t epoch = ring->epochStart.load(std::memory_order_acquire);
        // Stale frames are skipped; a reader already past the epoch start keeps its place.
        if (epoch - read <= ring->capacity) read = epoch;
    }
    const std::uint64_t written = ring->writePosition.load(std::memory_order_acquire);
    const std::uint64_t available = written >= read ? written - read : 0;
    const std::uint64_t got = std::min(available, wanted);
    for (std::uint64_t j = 0; j < got; ++j) scratch_[j] = ring->slots[(read + j) & ring->mask];
    ring->readPosition.store(read + got, std::memory_order_release);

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
