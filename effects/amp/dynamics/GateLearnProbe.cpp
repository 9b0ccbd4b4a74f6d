/*
 * Turns a stream of envelope values into a noise floor and a spread in dB. BeginBlock compares the
 * request number with the last one seen and starts or cancels, Feed takes one value per sample
 * through settling and then the windows, and EndBlock publishes the block's peak level. The calls
 * belong in that order within a block.
 */
#include "effects/amp/dynamics/GateLearnProbe.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

void GateLearnProbe::Prepare(double sampleRate) noexcept {
    windowLength_ = std::max(1, static_cast<int>(std::lround(0.01 * sampleRate)));
    settleLength_ = static_cast<int>(std::lround(0.1 * sampleRate));
}

float GateLearnProbe::ToDb(float v) noexcept { return v > 1e-7f ? 20.0f * std::log10(v) : -140.0f; }

bool GateLearnProbe::BeginBlock() noexcept {
    const int request = request_.load(std::memory_order_relaxed);
    if (request == seenRequest_) return active_;
    seenRequest_ = request;
    if (request != 0) {
        settleCounter_ = settleLength_;
        windowCounter_ = windowLength_;
        count_ = 0;
        windowPeak_ = 0.0f;
        blockPeak_ = 0.0f;
        progress_.store(0.0f, std::memory_order_relaxed);
        active_ = true;
        // Request 3 reads as 13 while listening and 14 when done, so a reader can tell which
        // request a status belongs to.
        status_.store(request * 4 + 1, std::memory_order_relaxed);
    } else {
        active_ = false;
        status_.store(0, std::memory_order_relaxed);
    }
    return active_;
}

void GateLearnProbe::Feed(float value) noexcept {
    if (!active_) return;
    blockPeak_ = std::max(blockPeak_, value);
    if (settleCounter_ > 0) {
        --settleCounter_;
        return;
    }
    windowPeak_ = std::max(windowPeak_, value);
    if (--windowCounter_ > 0) return;
    peaks_[count_++] = windowPeak_;
    windowCounter_ = windowLength_;
    windowPeak_ = 0.0f;
    if (count_ < kWindows) return;
    std::copy(peaks_, peaks_ + kWindows, sorted_);
    // Afterwards the first 190 entries are no larger than sorted_[190], so the median search below
    // needs to look only among them.
    std::nth_element(sorted_, sorted_ + 190, sorted_ + kWindows);
    const float high = sorted_[190];
    std::nth_element(sorted_, sorted_ + 100, sorted_ + 190);
    const float median = sorted_[100];
    const float floorDb = ToDb(high);
    floor_.store(floorDb, std::memory_order_relaxed);
    spread_.store(std::max(floorDb - ToDb(median), 0.0f), std::memory_order_relaxed);
    progress_.store(1.0f, std::memory_order_relaxed);
    active_ = false;
    status_.store(seenRequest_ * 4 + 2, std::memory_order_relaxed);
}

void GateLearnProbe::EndBlock() noexcept {
    level_.store(ToDb(blockPeak_), std::memory_order_relaxed);
    blockPeak_ = 0.0f;
    // 0.005 is 1/200, one window's share. A finished measurement is no longer active, so its
    // progress of 1 is not overwritten here.
    if (active_) progress_.store(count_ * 0.005f, std::memory_order_relaxed);
}

} // namespace tonewell
