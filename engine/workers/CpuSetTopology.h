#pragma once

// Which logical processors share a core, as the worker pool needs it to keep a pinned
// worker off the caller's core. Built once per process on first need (thread-safe);
// read-only afterwards, so any thread may read it without a lock.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/RealtimeThread.h"

namespace tonewell {

struct CpuSetTopology {
    // Restricts the calling thread to the listed CPU set ids; must not allocate.
    using SelectCpuSetsFunction = bool (*)(const std::uint32_t* ids, std::size_t count) noexcept;

    // Null unless the machine has at least two distinct cores (pinning then does nothing).
    SelectCpuSetsFunction setSelectedCpuSets = nullptr;
    // Indexed by processor group × 64 + logical index; core ordinal, -1 when not listed.
    std::vector<int> coreOfProcessor;
    // (CPU set id, core ordinal) in the order the system lists the processors.
    std::vector<std::pair<std::uint32_t, int>> cpuSets;

    // The process-wide topology, read from the system on first call. May allocate on
    // the first call only; any thread.
    static const CpuSetTopology& Instance();

    // Builds a topology from a processor listing. Core ordinals number the distinct
    // (package, core) pairs from 0 in order of first appearance. Allocates.
    static CpuSetTopology FromProcessors(const std::vector<platform::CpuTopologyEntry>& processors,
                                         SelectCpuSetsFunction select);

    // Core ordinal of a processor index, or -1 when negative or not listed.
    int CoreOf(int processor) const noexcept;
};

} // namespace tonewell
