#pragma once

// Sets flush-to-zero and denormals-are-zero on the calling thread for the life of the
// object and restores the previous floating-point mode afterwards. Recursive filters
// whose tails decay towards zero otherwise spend their last seconds in denormal
// arithmetic, which costs up to a hundred times as much per operation. Cheap (two
// control-register accesses); no allocation; any thread.

#include <cstdint>

#include "platform/RealtimeThread.h"

namespace tonewell {

class ScopedFlushDenormals {
public:
    ScopedFlushDenormals() noexcept : saved_(platform::ReadFloatControlWord()) {
        const std::uint32_t wanted = saved_ | platform::kFlushToZeroAndDenormalsAreZero;
        changed_ = wanted != saved_;
        if (changed_) platform::WriteFloatControlWord(wanted);
    }
    ~ScopedFlushDenormals() {
        if (changed_) platform::WriteFloatControlWord(saved_);
    }
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;

private:
    std::uint32_t saved_;
    bool changed_ = false;
};

} // namespace tonewell
