#pragma once

// Streaming one-channel sample-rate converter with a 24-tap Lanczos kernel (a = 12).
// Timing is kept in exact integer clocks derived from the two whole rates, so a long
// run never drifts.
//
// Threading: construct off the audio thread (allocates the 2 MiB ring; the first
// construction in the process also builds the shared coefficient tables). PushBlock,
// PopBlock, InputSamplesNeededFor and RebaseClocks run on one thread at a time and
// never allocate, lock or throw.

#include <cstdint>
#include <vector>

namespace tonewell {

class InterpolatingResampler {
public:
    static constexpr int kRingSize = 131072;
    static constexpr int kTaps = 24;
    static constexpr int kHalfTaps = 12;
    static constexpr int kPhaseSteps = 8192;
    // Largest lag (in input samples) the ring serves without overwriting unread input.
    static constexpr int kMaxLagInputSamples = kRingSize - 25;

    // Rates in Hz; each is truncated to a whole number (with a warning on stderr).
    InterpolatingResampler(float inputRate, float outputRate);

    // Appends count samples of channel 0.
    void PushBlock(double** input, int count) noexcept;
    // Writes up to maxCount samples to channel 0 from position 0; returns how many.
    int PopBlock(double** output, int maxCount) noexcept;
    // How many more input samples are needed before k further outputs can be made.
    int InputSamplesNeededFor(int k) const noexcept;
    // Moves both clocks down by the output clock; output is unchanged by this.
    void RebaseClocks() noexcept;
    // Zeroes the ring; clocks and write position stay.
    void ClearRing() noexcept;
    // Zeroes the ring, the clocks and the write position: the state construction leaves.
    void Restart() noexcept;

    // What a later output can still read: the clocks, the write position and the input
    // from the oldest sample an output still reads on.
    struct KeptState {
        std::vector<double> recent;
        std::int32_t writeIndex = 0;
        std::int32_t inputClock = 0;
        std::int32_t outputClock = 0;
    };
    // Off the audio thread (allocates the copy).
    KeptState Keep() const;
    // Puts a kept state back; every later output is the one the kept resampler would have
    // given. Ring samples no output reads again are left as they are.
    void Restore(const KeptState& kept) noexcept;

    // Input samples the read point lies behind the newest input (lag / L).
    double LagInInputSamples() const noexcept { return static_cast<double>(inputClock_ - outputClock_) / l_; }
    int L() const noexcept { return l_; }
    int M() const noexcept { return m_; }

private:
    std::vector<double> ring_;
    std::int32_t writeIndex_ = 0;
    std::int32_t inputClock_ = 0;
    std::int32_t outputClock_ = 0;
    std::int32_t l_ = 1;
    std::int32_t m_ = 1;
};

} // namespace tonewell
