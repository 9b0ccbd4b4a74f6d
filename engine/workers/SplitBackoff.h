#pragma once

// How long work stays serial after a split that saved nothing. One poor split on a busy
// machine (a worker that did not get the processor in time) holds the work serial only a
// few blocks; poor splits in a row double the hold up to a ceiling, and a split that paid
// brings it back to the shortest. Owner's audio thread only; no allocation.

namespace tonewell {

class SplitBackoff {
public:
    static constexpr int kShortestBlocks = 4;
    static constexpr int kLongestBlocks = 64;

    // Once per block, before the split is decided.
    void Tick() noexcept {
        if (blocksLeft_ > 0) --blocksLeft_;
    }
    // True while the work stays serial.
    bool Holding() const noexcept { return blocksLeft_ > 0; }
    // A judged split: `savedNothing` when it took as long as the serial estimate.
    void Judge(bool savedNothing) noexcept {
        if (!savedNothing) {
            nextHold_ = kShortestBlocks;
            return;
        }
        blocksLeft_ = nextHold_;
        nextHold_ = nextHold_ * 2 < kLongestBlocks ? nextHold_ * 2 : kLongestBlocks;
    }
    void Reset() noexcept {
        blocksLeft_ = 0;
        nextHold_ = kShortestBlocks;
    }
    int BlocksLeft() const noexcept { return blocksLeft_; }

private:
    int blocksLeft_ = 0;
    int nextHold_ = kShortestBlocks;
};

} // namespace tonewell
