/*
 * Carries audio from Push to a LoudnessMeter that runs inside Read. Push writes the samples first
 * and the count last; Read loads that count once, feeds the meter the frames up to it in small
 * chunks, then queries the windows. The clock matters only when no new frames are found: after a
 * short wait the gap is filled with silence so that the measurement goes on.
 */
#include "engine/loudness/LoudnessTap.h"

#include "engine/loudness/SampleCount.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

namespace {

constexpr std::int64_t kSilenceAfterNs = 300'000'000;  // 0.3 s without audio
// Longer than the 3 s window, so one capped feed replaces all 30 ring blocks: at 48000 Hz it is
// 168000 frames, or 35 blocks.
constexpr std::int64_t kMaxSilenceNs = 3'500'000'000;  // per read

} // namespace

LoudnessTap::LoudnessTap() = default;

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
    // Push is the only writer of this count, so its own load can be relaxed.
    const std::uint64_t w = writeCount.load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < count; ++i) {
        ringLeft.Store(w + i, l[i]);
        ringRight.Store(w + i, r[i]);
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
        // On the first read the previous rate is 0 and audio already in the ring is kept. A later
        // change drops the unread frames, which were pushed before the new rate was known here.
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
    constexpr std::uint64_t kChunk = 512;
    float chunkLeft[kChunk], chunkRight[kChunk];
    while (from < w) {
        const std::uint64_t len = std::min(w - from, kChunk);
        for (std::uint64_t i = 0; i < len; ++i) {
            chunkLeft[i] = ringLeft.Load(from + i);
            chunkRight[i] = ringRight.Load(from + i);
        }
        meter.Process(chunkLeft, chunkRight, len);
        from += len;
    }

    if (w != readCount) {
        readCount = w;
        lastDataTime = lastFeedTime = nowNs;
    } else if (nowNs - lastDataTime >= kSilenceAfterNs) {
        // Counted from the last feed, not the last audio: with reads every 100 ms, the one at 300
        // ms feeds 14400 frames at 48000 Hz and the next one 4800. Time beyond the cap is dropped,
        // because lastFeedTime still moves to now.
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
