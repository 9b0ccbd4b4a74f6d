/*
 * Numbers the distinct cores of a processor listing and maps processor indices to those numbers;
 * the process-wide instance is the same build, run once on the system's listing.
 */
#include "engine/workers/CpuSetTopology.h"

namespace tonewell {

const CpuSetTopology& CpuSetTopology::Instance() {
    static const CpuSetTopology topology =
        FromProcessors(platform::ReadCpuTopology(), &platform::SetCurrentThreadProcessors);
    return topology;
}

CpuSetTopology CpuSetTopology::FromProcessors(const std::vector<platform::CpuTopologyEntry>& processors,
                                              SelectCpuSetsFunction select) {
    CpuSetTopology topology;
    std::vector<std::pair<int, int>> keys;
    for (const platform::CpuTopologyEntry& p : processors) {
        if (p.processor < 0) {
            continue;
        }
        // The package keeps equal core numbers apart: (0,0), (0,0), (0,1), (1,0) become ordinals
        // 0, 0, 1, 2.
        const std::pair<int, int> key{p.package, p.core};
        int ordinal = -1;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) {
                ordinal = static_cast<int>(i);
                break;
            }
        }
        if (ordinal < 0) {
            ordinal = static_cast<int>(keys.size());
            keys.push_back(key);
        }
        const auto index = static_cast<std::size_t>(p.processor);
        // Indices may arrive with gaps: 0 then 5 grows the table to six entries, 1 to 4 holding
        // -1.
        if (topology.coreOfProcessor.size() <= index) {
            topology.coreOfProcessor.resize(index + 1, -1);
        }
        topology.coreOfProcessor[index] = ordinal;
        topology.cpuSets.emplace_back(static_cast<std::uint32_t>(p.processor), ordinal);
    }
    // With one core, excluding the caller's would leave a worker no processor; Repin returns early
    // on the null pointer.
    if (keys.size() >= 2) {
        topology.setSelectedCpuSets = select;
    }
    return topology;
}

int CpuSetTopology::CoreOf(int processor) const noexcept {
    if (processor < 0 || static_cast<std::size_t>(processor) >= coreOfProcessor.size()) {
        return -1;
    }
    return coreOfProcessor[static_cast<std::size_t>(processor)];
}

} // namespace tonewell
