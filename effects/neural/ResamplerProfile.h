#pragma once

// Process-wide timing accumulators of the resampling container's half-band cascades,
// switched on by "NAM_RESAMPLER_PROFILE". The audio thread only adds to preallocated
// atomic counters (no lock, no I/O, no allocation); report lines are built and written
// by a non-audio thread calling TakeDueReports / WriteDueReports.

#include <atomic>
#include <cstdint>
#include <string>

namespace tonewell {

class ResamplerProfile {
public:
    enum class Road : int { kLinearPhaseCascade = 0, kMinimumPhaseTruePolyphase = 1, kMinimumPhaseCleanFused = 2 };
    static constexpr int kRoadCount = 3;

    struct BlockTiming {
        std::uint64_t upNs = 0;
        std::uint64_t modelNs = 0;
        std::uint64_t downNs = 0;
        std::uint64_t totalNs = 0;
        int frames = 0;
        int upsampledFrames = 0;
        int stages = 0;
        int preIirSections = 0;
    };

    static ResamplerProfile& Instance() noexcept;

    // Audio thread: atomic adds only. A report becomes due at block 1 and every 128th.
    void Record(Road road, const BlockTiming& timing) noexcept;

    // Any thread but the audio thread (allocates): one line per road whose report is due,
    // built from the accumulators at the time of the call; clears the due marks.
    std::string TakeDueReports();
    // TakeDueReports, then writes the text to stderr and appends it to
    // directory/"NAM-Oversampler-resampler-profile.log" when directory is not empty.
    // Returns the text written.
    std::string WriteDueReports(const std::string& directory);

    static const char* RoadName(Road road) noexcept;
    std::uint64_t Blocks(Road road) const noexcept;
    // Zeroes every counter (tests, or a new profiling session).
    void Clear() noexcept;

private:
    struct Counters {
        std::atomic<std::uint64_t> blocks{0};
        std::atomic<std::uint64_t> upNs{0};
        std::atomic<std::uint64_t> modelNs{0};
        std::atomic<std::uint64_t> downNs{0};
        std::atomic<std::uint64_t> totalNs{0};
        std::atomic<std::uint64_t> frames{0};
        std::atomic<std::uint64_t> upsampledFrames{0};
        std::atomic<int> lastFrames{0};
        std::atomic<int> lastUpsampledFrames{0};
        std::atomic<int> stages{0};
        std::atomic<int> preIirSections{0};
        std::atomic<std::uint64_t> reportsDue{0};
    };
    Counters counters_[kRoadCount];
};

} // namespace tonewell
