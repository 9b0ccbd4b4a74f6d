#pragma once

// Convolves a mono stream with an impulse response of any length without added
// latency. The first taps (the head, at most 512) run in direct form; the rest is
// cut into one or two uniformly partitioned overlap-save segments whose inherent
// delay (B, or 2B when their work is spread over the next block) equals their
// offset in the response, so the summed output is the exact linear convolution.
//
// Threading: Configure and moves run off the audio thread (they allocate). Process
// and Reset run on the audio thread or one worker thread and never allocate, lock
// or free. One instance is used by one thread at a time; different instances may
// run at the same time.

#include "engine/dsp/AlignedAllocator.h"
#include "engine/dsp/RealFftPlan.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace tonewell {

class ZeroLatencyConvolver {
public:
    using Complex = std::complex<float>;

    // One uniform segment of a segmented plan: taps [offset, offset + length).
    struct SegmentPlan {
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        std::uint64_t blockSize = 0;
        bool spread = false;

        std::uint64_t PartitionCount() const noexcept { return blockSize == 0 ? 0 : (length + blockSize - 1) / blockSize; }
        bool operator==(const SegmentPlan&) const = default;
    };

    // Head length and segments chosen for an impulse of `taps` taps (no segments
    // when the head covers everything). Allocates.
    struct Plan {
        std::uint64_t headLength = 0;
        std::vector<SegmentPlan> segments;
    };
    static Plan PlanFor(std::uint64_t taps);

    ZeroLatencyConvolver() = default;
    ~ZeroLatencyConvolver();
    ZeroLatencyConvolver(ZeroLatencyConvolver&& other) noexcept;
    ZeroLatencyConvolver& operator=(ZeroLatencyConvolver&& other) noexcept;
    ZeroLatencyConvolver(const ZeroLatencyConvolver&) = delete;
    ZeroLatencyConvolver& operator=(const ZeroLatencyConvolver&) = delete;

    // Replaces the configuration with the given taps. False (and not ready) for an
    // empty impulse, a non-finite tap or a segment that cannot be built. Allocates; not on the audio
    // thread. State afterwards is as after Reset.
    bool Configure(const std::vector<float>& impulse);

    // Same as Configure; the name the cabinet and reverb effects load with.
    bool SetImpulse(const std::vector<float>& impulse) { return Configure(impulse); }

    // Builds this convolver as one bare uniform segment of block `blockSize`: its
    // output is the convolution delayed by blockSize samples, or 2 * blockSize with
    // spread set (blockSize must then be a multiple of 128). Allocates.
    bool ConfigureSegment(const std::vector<float>& taps, std::uint64_t blockSize, bool spread);

    // Convolves n samples. Writes zeros when not ready or in is null; does nothing
    // when out is null or n <= 0. For a configured impulse (not a bare segment) in
    // and out may be the same buffer. Audio thread; never allocates.
    void Process(const float* in, float* out, int n) noexcept;

    // Clears the signal state and keeps the impulse. Audio thread; never allocates.
    void Reset() noexcept;

    bool IsReady() const noexcept { return ready_; }
    bool IsDirectOnly() const noexcept { return directOnly_; }
    bool IsSegmented() const noexcept { return segmented_; }
    std::uint64_t HeadLength() const noexcept { return headLength_; }
    std::size_t SegmentCount() const noexcept { return segments_.size(); }
    const ZeroLatencyConvolver& Segment(std::size_t i) const noexcept { return *segments_[i]; }

    // Uniform segment figures (0 for other modes).
    std::uint64_t BlockSize() const noexcept { return blockSize_; }
    std::uint64_t PartitionCount() const noexcept { return partitionCount_; }
    bool IsSpread() const noexcept { return spread_; }
    // Weighted cost units of one spread block (0 when spread mode is off).
    std::uint64_t SpreadCostPerBlock() const noexcept { return totalCost_; }
    // Cost units of the running block's work done so far.
    std::uint64_t SpreadProgress() const noexcept { return spreadProgress_; }

private:
    static constexpr std::uint64_t kChunk = 256;
    static constexpr std::uint64_t kSpreadPhaseCount = 8;

    void Clear() noexcept;
    bool BuildUniform(const float* taps, std::uint64_t length, std::uint64_t blockSize, bool spread);
    void ConfigureHead(const float* taps, std::uint64_t length);
    void RunHead(const float* in, float* out, std::uint64_t n) noexcept;
    void ProcessSegmented(const float* in, float* out, std::uint64_t n) noexcept;
    void ProcessUniform(const float* in, float* out, std::uint64_t n) noexcept;
    void AccumulateUpTo(std::uint64_t limit) noexcept;
    void ProcessBlock() noexcept;

    // Spread mode: one block's transform work cut into eight weighted phases.
    bool EnableSpreadMode();
    void ResetSpread() noexcept;
    void FinishSpreadBlock() noexcept;
    void AdvanceSpread(std::uint64_t target) noexcept;
    void RunSpreadPhase(std::uint64_t phase, std::uint64_t first, std::uint64_t end) noexcept;
    std::uint64_t SpreadPhaseUnits(std::uint64_t phase) const noexcept;

    using FloatBuffer = std::vector<float, AlignedAllocator<float, 32>>;
    using ComplexBuffer = std::vector<Complex, AlignedAllocator<Complex, 32>>;

    bool ready_ = false;
    bool directOnly_ = false;
    bool segmented_ = false;

    // Head: taps reversed and zero-padded to a multiple of 16; history keeps the
    // last headLength - 1 inputs followed by room for one chunk.
    std::uint64_t headLength_ = 0;
    FloatBuffer headTaps_;
    FloatBuffer headHistory_;

    // Uniform segment.
    std::uint64_t blockSize_ = 0;
    std::uint64_t partitionCount_ = 0;
    std::vector<ComplexBuffer> partitionSpectra_;
    std::vector<ComplexBuffer> inputSpectra_;
    std::uint64_t ringIndex_ = 0;
    FloatBuffer inputBlock_;
    FloatBuffer outputBlock_;
    FloatBuffer previousBlock_;
    std::uint64_t fillPosition_ = 0;
    ComplexBuffer accumulator_;
    std::uint64_t newestIndex_ = 0;
    std::uint64_t nextPartition_ = 0;

    bool spread_ = false;
    FloatBuffer spreadInput_;
    FloatBuffer spreadOutput_;
    std::uint64_t spreadSlot_ = 0;
    std::uint64_t spreadPhase_ = kSpreadPhaseCount;
    std::uint64_t spreadPosition_ = 0;
    std::uint64_t spreadProgress_ = 0;
    std::uint64_t totalCost_ = 0;

    std::unique_ptr<RealFftPlan> plan_;

    // Segmented mode.
    std::vector<std::unique_ptr<ZeroLatencyConvolver>> segments_;
    FloatBuffer segmentSum_;
    FloatBuffer segmentScratch_;
    FloatBuffer cleanInput_;
};

} // namespace tonewell
