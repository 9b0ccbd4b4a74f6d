#pragma once

// Two rings (left, right) of recent dry input: they delay the dry signal by an engine's
// latency so it lines up with the shifted one, and they hold the history a spectral
// engine is primed from when it resumes after a bypass. Setup allocates; the rest is
// audio-thread safe and never allocates.

#include <cstddef>
#include <vector>

namespace tonewell {

class PitchShifterEngine;

class DryHistoryRing {
public:
    // Rings of max(latency, prime) + (maxBlock ≤ 0 ? 9 : maxBlock + 8) zeroed samples and
    // prime buffers of max(1, prime); negative lengths count as 0. Allocates.
    void Setup(int latency, int primeLength, int maxBlock);
    void Clear() noexcept;
    bool Empty() const noexcept { return left_.empty(); }
    std::size_t Length() const noexcept { return left_.size(); }
    int Latency() const noexcept { return latency_; }
    // A new delay for WriteAndRead, within the ring Setup sized (no allocation).
    void SetLatency(int latency) noexcept { latency_ = latency > 0 ? latency : 0; }
    int PrimeLength() const noexcept { return primeLength_; }

    // Writes one pair and returns the pair written `Latency()` samples earlier (capped at
    // the ring length − 1; the pair itself for a latency below 1).
    void WriteAndRead(float inL, float inR, float& delayedL, float& delayedR) noexcept;
    void Write(float inL, float inR) noexcept;

    // Resets the engine and seeks it with the last PrimeLength() pairs, oldest first.
    friend void PrimePitchEngineFromHistory(PitchShifterEngine& engine, DryHistoryRing& history) noexcept;

private:
    std::vector<float> left_, right_;
    std::vector<float> primeLeft_, primeRight_;
    std::size_t writeIndex_ = 0;
    int latency_ = 0;
    int primeLength_ = 0;
};

void PrimePitchEngineFromHistory(PitchShifterEngine& engine, DryHistoryRing& history) noexcept;

// The same ring under the name the pitch shift, octave and transpose effects use.
using LatencyDelayRing = DryHistoryRing;

} // namespace tonewell
