#pragma once

// The probe inside the noise gate through which the gate-learning service measures the
// noise floor. The service writes a request number (a new non-zero number starts a
// measurement, 0 cancels) and reads status, progress, level, floor and spread; those
// six fields are 32-bit atomics, the only data of the gate shared across threads
// (relaxed order: each field is written whole, values may come from different blocks).
// Everything else belongs to the audio thread.
//
// A measurement ignores the first 100 ms, then collects the peak of 200 windows of
// 10 ms; the floor is the 95th percentile of those peaks in dB, the spread the dB
// between it and the median.

#include <atomic>

namespace tonewell {

class GateLearnProbe {
public:
    static constexpr int kWindows = 200;

    // ---- service side (any thread) ------------------------------------------------------
    void Request(int number) noexcept { request_.store(number, std::memory_order_relaxed); }
    int RequestNumber() const noexcept { return request_.load(std::memory_order_relaxed); }
    // request × 4 + 1 while listening, request × 4 + 2 when done, 0 when idle.
    int Status() const noexcept { return status_.load(std::memory_order_relaxed); }
    float Progress() const noexcept { return progress_.load(std::memory_order_relaxed); }
    float LevelDb() const noexcept { return level_.load(std::memory_order_relaxed); }
    float FloorDb() const noexcept { return floor_.load(std::memory_order_relaxed); }
    float SpreadDb() const noexcept { return spread_.load(std::memory_order_relaxed); }

    // ---- audio side -------------------------------------------------------------------------
    // Window max(1, nearest(0.01·rate)) and settle nearest(0.1·rate) samples.
    void Prepare(double sampleRate) noexcept;
    // Acts on a changed request; true while measuring.
    bool BeginBlock() noexcept;
    void Feed(float value) noexcept;
    void EndBlock() noexcept;
    bool Active() const noexcept { return active_; }
    int WindowLength() const noexcept { return windowLength_; }
    int SettleLength() const noexcept { return settleLength_; }

    // 20·log10(v) above 1e-7, else −140.
    static float ToDb(float v) noexcept;

private:
    std::atomic<int> request_{0};
    std::atomic<int> status_{0};
    std::atomic<float> progress_{0.0f};
    std::atomic<float> level_{-140.0f};
    std::atomic<float> floor_{-140.0f};
    std::atomic<float> spread_{0.0f};
    int seenRequest_ = 0;
    bool active_ = false;
    int windowLength_ = 441;
    int settleLength_ = 4410;
    int settleCounter_ = 0;
    int windowCounter_ = 0;
    int count_ = 0;
    float windowPeak_ = 0.0f;
    float blockPeak_ = 0.0f;
    float peaks_[kWindows] = {};
    float sorted_[kWindows] = {};
};

} // namespace tonewell
