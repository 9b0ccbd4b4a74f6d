#pragma once

// Peak, RMS and over-range count of one audio block, and the mixer's three-stage record
// of them (raw input, conditioned input, output).

#include <atomic>
#include <cstdint>

namespace tonewell {

struct SignalStats {
    double peak = 0.0;  // largest absolute sample
    double rms = 0.0;   // over both channels' samples
    int overCount = 0;  // samples whose magnitude exceeds 1.0
};

// Stats of left and right (either may be null; a null channel counts no samples), with
// the sum of squares in double precision. All zero when n <= 0. Audio thread; no allocation.
SignalStats MeasureSignalStats(const float* left, const float* right, int n) noexcept;

// A measurement the audio thread publishes for readers on other threads: each figure is
// read whole, though one reading may mix the figures of two blocks.
class PublishedSignalStats {
public:
    void Store(const SignalStats& measured) noexcept {
        peak_.store(measured.peak, std::memory_order_relaxed);
        rms_.store(measured.rms, std::memory_order_relaxed);
        overCount_.store(measured.overCount, std::memory_order_relaxed);
    }
    SignalStats Load() const noexcept {
        return SignalStats{peak_.load(std::memory_order_relaxed), rms_.load(std::memory_order_relaxed),
                           overCount_.load(std::memory_order_relaxed)};
    }

private:
    std::atomic<double> peak_{0.0};
    std::atomic<double> rms_{0.0};
    std::atomic<int> overCount_{0};
};

class SignalDiagnostics {
public:
    enum Stage { kInput = 0, kConditionedInput = 1, kOutput = 2 };

    bool enabled = true;
    std::atomic<std::uint64_t> oversizedBlocks{0};
    // Blocks in which a graph's output or the output stage held a sample that was not
    // finite (and was silenced). Written by the audio thread, read anywhere.
    std::atomic<std::uint64_t> nonFiniteBlocks{0};
    // The audio thread's own copies of the last block's records.
    SignalStats inputStats;
    SignalStats conditionedInputStats;
    SignalStats outputStats;

    static SignalStats Measure(const float* left, const float* right, int n) noexcept {
        return MeasureSignalStats(left, right, n);
    }

    // Stores Measure(left, right, n) for stage 0, 1 or 2 and publishes it; other stages
    // are ignored. Audio thread; no allocation, no lock.
    void Record(int stage, const float* left, const float* right, int n) noexcept;
    // Stores and publishes a record already measured (audio thread).
    void Set(Stage stage, const SignalStats& stats) noexcept;
    // Any thread: the last record published for a stage.
    SignalStats Published(Stage stage) const noexcept { return published_[stage].Load(); }

private:
    PublishedSignalStats published_[3];
};

} // namespace tonewell
