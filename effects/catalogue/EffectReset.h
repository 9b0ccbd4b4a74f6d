#pragma once

// The rules every effect's Reset follows, and the small helpers that spell them:
//
// - Reset clears signal history only: no parameter value, buffer size or coefficient
//   target changes. It never allocates, frees or locks, because the executor may call
//   it on the audio thread (a node that produced a non-finite sample, a preset switch).
// - "Clear" a buffer: every element 0, the buffer keeps its size, its read and write
//   positions go to 0.
// - "Snap" a smoothed value or coefficient set: make it equal to its target, so the
//   first block after a reset does not glide.
// - A class that snaps lazily keeps a PrimedFlag: Reset clears it, the next Process
//   snaps before its first sample and sets it again.
//
//   void MyEffect::Reset() {
//       ClearSignal(std::span(delayLine_));
//       writeIndex_ = 0;
//       Snap(mixSmoothed_, mixTarget_);
//       primed_.Clear();
//   }
//
// Header only; every function is allocation-free and safe on the audio thread.

#include <algorithm>
#include <span>

namespace tonewell {

template <typename T>
void ClearSignal(std::span<T> buffer) noexcept {
    std::fill(buffer.begin(), buffer.end(), T{});
}

template <typename T>
void Snap(T& value, const T& target) noexcept {
    value = target;
}

class PrimedFlag {
public:
    void Clear() noexcept { primed_ = false; }
    bool IsPrimed() const noexcept { return primed_; }
    // True once after Clear (the caller snaps its smoothed values now); false after.
    bool TakeFirstBlock() noexcept {
        const bool first = !primed_;
        primed_ = true;
        return first;
    }

private:
    bool primed_ = false;
};

} // namespace tonewell
