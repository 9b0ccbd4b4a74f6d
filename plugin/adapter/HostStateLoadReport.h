#pragma once

// juce::AudioProcessor::setStateInformation returns nothing, yet a plug-in host must hear
// when a state was refused. The processor records its verdict here, on the thread that made
// the call, and the format wrapper that made it reads the verdict right afterwards. A
// processor that records nothing leaves NotReported, which wrappers take as accepted.
//
// Header only and free of JUCE, so any format wrapper can read it. No allocation.

#include <atomic>

namespace tonewell {

enum class HostStateLoad { NotReported, Accepted, Refused };

// Host calls that load a state now running in this module (a format wrapper counts them).
// The host hears of what a load changed from the load itself, after it has returned, so
// nothing else tells it meanwhile: such a host may be holding a lock its answers need.
inline std::atomic<int> hostStateCallsInProgress{0};

inline thread_local HostStateLoad lastHostStateLoad = HostStateLoad::NotReported;

// Clears the verdict, runs the load and returns what the processor recorded.
template <typename Load>
HostStateLoad RunReportedStateLoad(Load&& load)
{
    lastHostStateLoad = HostStateLoad::NotReported;
    load();
    const HostStateLoad verdict = lastHostStateLoad;
    lastHostStateLoad = HostStateLoad::NotReported;
    return verdict;
}

} // namespace tonewell
