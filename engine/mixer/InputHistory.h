#pragma once

// The last stretch of the input the presets were given, kept so that a preset built to
// replace or join them can hear it before it is heard (the mixer's WarmInstance): its
// models' histories, filters, envelopes and detectors then stand where the live input put
// them, as if it had been playing all along.
//
// Threads: the audio thread writes (Write, no allocation, no lock, one copy per block);
// the message thread reads (Copy), checking that the writer did not reach the samples it
// copied while it copied them. Configure runs with the audio thread kept out.

#include <atomic>
#include <cstdint>
#include <memory>

namespace tonewell {

class InputHistory {
public:
    // Room for `samples` per channel, plus blockSize for the block being written while a
    // copy runs. Empties the history. Allocates.
    void Configure(int samples, int blockSize);
    int Capacity() const noexcept { return capacity_; }

    // Audio thread: n samples of each channel (a null channel is written as silence).
    void Write(const float* left, const float* right, int n) noexcept;
    // Audio thread: n samples of silence.
    void WriteSilence(int n) noexcept;

    // Samples written since Configure. Any thread.
    std::int64_t Written() const noexcept { return written_.load(std::memory_order_acquire); }

    // The samples [from, to) of each channel into left and right (room for to - from).
    // False when they are no longer (or not yet) all held, or the writer overtook the copy.
    bool Copy(std::int64_t from, std::int64_t to, float* left, float* right) const noexcept;

private:
    int capacity_ = 0;
    int blockSize_ = 0;
    std::unique_ptr<std::atomic<float>[]> left_;
    std::unique_ptr<std::atomic<float>[]> right_;
    std::atomic<std::int64_t> written_{0};
    std::atomic<std::int64_t> reached_{0};  // the end of the block being written, or of the last
};

} // namespace tonewell
