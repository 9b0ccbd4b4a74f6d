#pragma once

// Levels shared by every controller of the process: the nominal operating level that
// level-dependent effects calibrate to and the output protection ceiling. Written by the
// output-level applier on the message thread, read anywhere (audio thread included);
// lock-free, never allocate. The generation moves once per changed value so an effect
// notices a change without comparing doubles.

#include <atomic>
#include <cstdint>

namespace tonewell {

struct DspLevels {
    static std::atomic<double>& NominalOperatingLevelDbfs() {
        static std::atomic<double> level{-18.0};
        return level;
    }
    static std::atomic<double>& OutputProtectionCeilingDbfs() {
        static std::atomic<double> level{-1.0};
        return level;
    }
    static std::atomic<std::uint64_t>& Generation() {
        static std::atomic<std::uint64_t> generation{1};
        return generation;
    }
};

} // namespace tonewell
