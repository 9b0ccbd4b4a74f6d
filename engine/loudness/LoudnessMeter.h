#pragma once

// Running BS.1770 meter fed block by block: momentary (400 ms), short-term (3 s) and
// gated integrated loudness, all from 100 ms block powers.
//
// Threading: not synchronised; one thread feeds and queries a meter (the thread that
// reads a loudness tap). Process may allocate: the gating history grows by up to ten
// values per second of signal, so this is not an audio-thread object.

#include "engine/loudness/KWeightingFilter.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tonewell {

// A loudness value in LUFS; value is meaningful only when valid is set.
struct LoudnessWindow {
    double value = 0.0;
    bool valid = false;
};

class LoudnessMeter {
public:
    static constexpr std::uint64_t kRingBlocks = 30;

    // 48000 Hz defaults with identity filters until Prepare.
    LoudnessMeter() = default;

    // sampleRate in Hz (not finite or not above 0 becomes 48000): designs the filters
    // and clears the measurement as Reset does.
    void Prepare(double sampleRate);

    // Starts a new measurement at the same rate; coefficients stay. No allocation
    // (the gating history keeps its capacity).
    void Reset() noexcept;

    // Feeds n frames; nothing when left is null. A null right channel is mono: the
    // left weighted sample counts twice, and the right filter then follows the left.
    void Process(const float* left, const float* right, std::uint64_t n);

    // Feeds n frames of zeros through both filters.
    void FeedSilence(std::uint64_t n);

    // Loudness over the last blocks 100 ms blocks (4 momentary, 30 short-term); valid
    // only for 1..30 blocks once that many blocks have completed.
    LoudnessWindow WindowLoudness(int blocks) const noexcept;

    // Gated integrated loudness in LUFS of everything since the last reset.
    std::optional<double> Integrated() const noexcept { return integrated; }

    double SampleRate() const noexcept { return sampleRate; }
    std::uint64_t BlockLength() const noexcept { return blockLength; }
    std::uint64_t BlocksDone() const noexcept { return blocksDone; }
    // Sample frames fed since the last reset, silence included.
    std::uint64_t TotalSamples() const noexcept { return totalSamples; }

private:
    void AddWeighted(double e);

    double sampleRate = 48000.0;
    std::uint64_t blockLength = 4800;
    KWeightingFilter left;
    KWeightingFilter right;
    double blockAccumulator = 0.0;
    std::uint64_t blockFill = 0;
    std::array<double, kRingBlocks> blockPowers{};
    std::uint64_t ringIndex = 0;
    std::uint64_t blocksDone = 0;
    std::vector<double> gatingHistory;
    std::optional<double> integrated;
    std::uint64_t totalSamples = 0;
};

} // namespace tonewell
