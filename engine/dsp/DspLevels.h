#pragma once

// Levels shared by every controller and effect of the process: the nominal operating
// level that level-dependent effects (the input analyzer, drives, the built-in amp)
// calibrate to, and the output protection ceiling of the mixer's limiter. Written by the
// controller's output-level applier on the message thread, read anywhere (audio thread
// included); lock-free, never allocate. The generation moves once per changed value so
// an effect notices a change without comparing doubles.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace tonewell {

struct DspLevels {
    static constexpr double kDefaultNominalLevelDbfs = -18.0;
    static constexpr double kDefaultOutputCeilingDbfs = -1.0;

    static std::atomic<double>& NominalOperatingLevelDbfs() {
        static std::atomic<double> level{kDefaultNominalLevelDbfs};
        return level;
    }
    static std::atomic<double>& OutputProtectionCeilingDbfs() {
        static std::atomic<double> level{kDefaultOutputCeilingDbfs};
        return level;
    }
    static std::atomic<std::uint64_t>& Generation() {
        static std::atomic<std::uint64_t> generation{1};
        return generation;
    }

    // Non-finite gives the default; clamped to [-30, -6] dBFS.
    static double ClampNominalLevelDbfs(double dbfs) noexcept {
        return std::isfinite(dbfs) ? std::clamp(dbfs, -30.0, -6.0) : kDefaultNominalLevelDbfs;
    }
    // Non-finite gives the default; clamped to [-6, 0] dBFS.
    static double ClampOutputCeilingDbfs(double dbfs) noexcept {
        return std::isfinite(dbfs) ? std::clamp(dbfs, -6.0, 0.0) : kDefaultOutputCeilingDbfs;
    }
};

} // namespace tonewell
