#include "engine/loudness/LoudnessTap.h"

#include "engine/loudness/SampleCount.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tonewell {

namespace {

constexpr std::int64_t kSilenceAfterNs = 300'000'000;  // 0.3 s without audio
constexpr std::int64_t kMaxSilenceNs = 3'500'000'000;  // per read

} // namespace

LoudnessTap::LoudnessTap()
    : ringLeft(std::make_unique<float[]>(kRingFrames)), ringRight(std::make_unique<float[]>(kRingFrames)) {}

void LoudnessTap::Push(const float* left, const float* right, int n) noexcept {
    if (left == nullptr || n <= 0) {
        return;
    }
    std::uint64_t count = static_cast<std::uint64_t>(n);
    std::uint64_t skip = 0;
    if (count > kRingFrames) {
        skip = count - kRingFrames;
        count = kRingFrames;
    }
    const float* l = left + skip;
    const float* r = (right != nullptr ? right : left) + skip;
    const std::uint64_t w = writeCount.load(std::memory_order_relaxed);
    const std::uint64_t pos = w % kRingFrames;
    const std::uint64_t first = std::min(count, kRingFrames - pos);
    std::memcpy(ringLeft.get() + pos, l, first * sizeof(float));
    std::memcpy(ringRight.get() + pos, r, first * sizeof(float));
    if (count > first) {
        std::memcpy(ringLeft.get(), l + first, (count - first) * sizeof(float));
        std::memcpy(ringRight.get(), r + first, (count - first) * sizeof(float));
    }
    writeCount.store(w + count, std::memory_order_release);
}

void LoudnessTap::Reset() noexcept {
    readCount = writeCount.load(std::memory_order_acquire);
    meter.Reset();
    started = false;
}

LoudnessReading LoudnessTap::Read(double rate, std::int64_t nowNs) {
    if (!std::isfinite(rate) || rate <= 0.0) {
        rate = 48000.0;
    }
    if (rate != sampleRate) {
        const double previous = sampleRate;
        sampleRate = rate;
        meter.Prepare(rate);
        started = false;
        if (previous > 0.0) {
            readCount = writeCount.load(std::memory_order_acquire);
        }
    }
    if (!started) {
        lastDataTime = lastFeedTime = nowNs;
        started = true;
    }

    const std::uint64_t w = writeCount.load(std::memory_order_acquire);
    std::uint64_t from = readCount;
    if (w - from > kMaxFramesPerRead) {
        from = w - kMaxFramesPerRead;
    }
    while (from < w) {
        const std::uint64_t pos = from % kRingFrames;
        const std::uint64_t len = std::min(w - from, kRingFrames - pos);
        meter.Process(ringLeft.get() + pos, ringRight.get() + pos, len);
        from += len;
    }

    if (w != readCount) {
        readCount = w;
        lastDataTime = lastFeedTime = nowNs;
    } else if (nowNs - lastDataTime >= kSilenceAfterNs) {
        const std::int64_t gapNs = std::min(nowNs - lastFeedTime, kMaxSilenceNs);
        if (gapNs > 0) {
            const double frames = static_cast<double>(gapNs) * 1e-9 * sampleRate;
            meter.FeedSilence(loudness_detail::RoundHalfAwayCount(frames));
        }
        lastFeedTime = nowNs;
    }

    LoudnessReading reading;
    reading.momentary = meter.WindowLoudness(4);
    reading.shortTerm = meter.WindowLoudness(30);
    reading.integrated = meter.Integrated();
    reading.seconds = static_cast<double>(meter.TotalSamples()) / meter.SampleRate();
    return reading;
}

} // namespace tonewell
