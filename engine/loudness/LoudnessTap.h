#pragma once

// Loudness watch on a signal: the audio thread copies samples into a ring; the
// reading thread turns them into momentary, short-term and integrated BS.1770
// loudness when it asks for a reading.
//
// Threading: one audio thread calls Push, one reading thread calls Reset and Read.
// writeCount publishes the samples (release on write, acquire on read); the reader
// analyses at most half the ring behind the count it loaded, leaving the other half as
// margin against the writer, and the ring's samples are relaxed atomics for a writer
// that comes round anyway. Everything else belongs to the reading thread.
// Construction allocates the rings (1 MiB); Push never allocates or locks.

#include "engine/loudness/LoudnessMeter.h"
#include "engine/loudness/SharedSampleRing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace tonewell {

struct LoudnessReading {
    LoudnessWindow momentary;         // last 400 ms
    LoudnessWindow shortTerm;         // last 3 s
    std::optional<double> integrated; // LUFS
    double seconds = 0.0;             // frames fed to the meter (silence included) / rate
};

class LoudnessTap {
public:
    static constexpr std::uint64_t kRingFrames = std::uint64_t{1} << 17;
    static constexpr std::uint64_t kMaxFramesPerRead = kRingFrames / 2;

    LoudnessTap();

    LoudnessTap(const LoudnessTap&) = delete;
    LoudnessTap& operator=(const LoudnessTap&) = delete;

    // Audio thread: copies n frames (right = left when right is null); only the newest
    // ring-full of a larger call is kept. No allocation, no lock, no wait.
    void Push(const float* left, const float* right, int n) noexcept;

    // Reading thread: forgets unread audio and restarts the measurement.
    void Reset() noexcept;

    // Reading thread: analyses what arrived since the last read (sampleRate in Hz,
    // nowNs a monotonic clock reading in ns). When no audio arrives for 0.3 s the
    // meter is fed silence at the real-time pace, at most 3.5 s per call. May allocate
    // (the meter's gating history).
    LoudnessReading Read(double sampleRate, std::int64_t nowNs);

private:
    SharedSampleRing ringLeft{kRingFrames};
    SharedSampleRing ringRight{kRingFrames};
    std::atomic<std::uint64_t> writeCount{0};
    std::uint64_t readCount = 0;
    double sampleRate = 0.0;
    bool started = false;
    std::int64_t lastDataTime = 0;
    std::int64_t lastFeedTime = 0;
    LoudnessMeter meter;
};

} // namespace tonewell
