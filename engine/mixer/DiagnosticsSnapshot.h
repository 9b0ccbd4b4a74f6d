#pragma once

// What the diagnostics page receives in one query: the mixer's three stage levels of the
// last complete block and one entry per graph node of the pre-chain, every live preset
// instance and the post-chain.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/GraphQueryRecords.h"
#include "engine/SignalStats.h"

namespace tonewell {

// One node's diagnostics record, named by the graph it belongs to.
struct NodeDiagnosticsEntry {
    std::string scope;    // "pre", "preset" or "post"
    std::string presetId; // empty for the chains
    std::string nodeId;
    std::string nodeType;
    SignalStats stats;
    int channels = 0; // 0 silent in the last block, 1 mono, 2 stereo
    std::optional<NodeAnalysis> analysis;

    NodeDiagnosticsEntry() = default;
    // Copies the record unchanged under the given scope and preset id. Allocates.
    NodeDiagnosticsEntry(const NodeDiagnosticsRecord& record, std::string scopeWord, std::string preset)
        : scope(std::move(scopeWord)),
          presetId(std::move(preset)),
          nodeId(record.nodeId),
          nodeType(record.nodeType),
          stats(record.stats),
          channels(record.channels),
          analysis(record.analysis) {}
};

struct DiagnosticsSnapshot {
    SignalStats input;
    SignalStats conditionedInput;
    SignalStats output;
    std::vector<NodeDiagnosticsEntry> nodes;
};

// The three stage records as published, with no node entries. Any thread: the editor's
// telemetry reads them beside running blocks.
inline DiagnosticsSnapshot SnapshotDiagnostics(const SignalDiagnostics& diagnostics) {
    DiagnosticsSnapshot snapshot;
    snapshot.input = diagnostics.Published(SignalDiagnostics::kInput);
    snapshot.conditionedInput = diagnostics.Published(SignalDiagnostics::kConditionedInput);
    snapshot.output = diagnostics.Published(SignalDiagnostics::kOutput);
    return snapshot;
}

} // namespace tonewell
