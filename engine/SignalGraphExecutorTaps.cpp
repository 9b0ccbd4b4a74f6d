// Node watches (spectrum and loudness taps), per-node diagnostics records and the
// graph's performance figures.

#include <atomic>

#include "engine/AnalyzerReadouts.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell {

namespace {

// Binds the tap to the node with the watched id and unbinds it from every other node;
// `watchNode` names that node for the audio thread, which reads it once per block so a
// tap (one writer only) is never fed by two nodes, possibly on two workers, in a block.
template <typename Tap>
void Rebind(std::map<std::string, NodeState>& states, std::atomic<Tap*> NodeState::*field, Tap* tap,
            const std::string& watchedId, std::atomic<NodeState*>& watchNode) {
    // With no tap or an empty id, the loop clears the field in every node and the watch ends up
    // null.
    const bool watching = tap != nullptr && !watchedId.empty();
    NodeState* watched = nullptr;
    for (auto& [id, state] : states) {
        if (!watching || id != watchedId) {
            (state.*field).store(nullptr, std::memory_order_release);
        } else {
            watched = &state;
        }
    }
    // Bound only after the loop has cleared the field in the other nodes, so this function never
    // leaves the tap on two nodes at once. The release store makes what was written to the tap
    // beforehand, its construction included, visible to a thread that loads the pointer with
    // acquire.
    if (watched != nullptr) (watched->*field).store(tap, std::memory_order_release);
    // Stored even when null: an id that matches no node leaves nothing watched.
    watchNode.store(watched, std::memory_order_release);
}

// Moves one watch to `nodeId` and returns whether that node exists. The tap is created on first
// use and reused afterwards. With the tap on "a", a call for "b" sets `watchedId` to "b", nulls
// the field of "a", sets that of "b" and resets the tap.
template <typename Tap>
bool PointTapAt(std::map<std::string, NodeState>& states, std::atomic<Tap*> NodeState::*field,
                std::unique_ptr<Tap>& tap, std::string& watchedId, std::atomic<NodeState*>& watchNode,
                const std::string& nodeId) {
    auto found = states.find(nodeId);
    if (found == states.end()) {
        // An unknown id also ends the watch in force instead of leaving the tap on the former
        // node.
        if (!watchedId.empty()) {
            watchedId.clear();
            Rebind(states, field, tap.get(), watchedId, watchNode);
        }
        return false;
    }
    // A matching id is not enough: if the node's field does not hold the tap, the call goes on and
    // binds it again.
    if (tap && watchedId == nodeId && (found->second.*field).load(std::memory_order_acquire) == tap.get()) {
        return true;
    }
    if (!tap) tap = std::make_unique<Tap>();
    // Compared before `watchedId` is overwritten; afterwards the two would be equal every time.
    const bool same = watchedId == nodeId;
    watchedId = nodeId;
    Rebind(states, field, tap.get(), watchedId, watchNode);
    // Only a change of node resets the tap; binding the same id again does not.
    if (!same) tap->Reset();
    return true;
}

// A value at or below kNoValue becomes an absent figure holding 0.0, and so does a NaN, for which
// the comparison is false. The marker value itself is not passed on.
OptionalFigure Figure(double value) {
    OptionalFigure figure;
    figure.present = value > AnalyzerReadouts::kNoValue;
    figure.value = figure.present ? value : 0.0;
    return figure;
}

} // namespace

// Applies both stored ids to the nodes now in nodeStates. The ids are kept, so one without a node
// gives a null watch now and binds again on a later call once the node is there.
void SignalGraphExecutor::RebindTaps() {
    Rebind(nodeStates, &NodeState::inputTap, inputTap.get(), inputTapNodeId, spectrumWatchNode);
    Rebind(nodeStates, &NodeState::outputTap, outputTap.get(), outputTapNodeId, loudnessWatchNode);
}

bool SignalGraphExecutor::PointSpectrumTapAt(const std::string& nodeId) {
    return PointTapAt(nodeStates, &NodeState::inputTap, inputTap, inputTapNodeId, spectrumWatchNode, nodeId);
}

bool SignalGraphExecutor::PointLoudnessTapAt(const std::string& nodeId) {
    return PointTapAt(nodeStates, &NodeState::outputTap, outputTap, outputTapNodeId, loudnessWatchNode, nodeId);
}

// The emptied id makes Rebind clear the field in every node. The tap object stays allocated, so a
// pointer loaded just before still refers to a live object.
void SignalGraphExecutor::ClearSpectrumTap() {
    if (inputTapNodeId.empty()) return;
    inputTapNodeId.clear();
    Rebind(nodeStates, &NodeState::inputTap, inputTap.get(), inputTapNodeId, spectrumWatchNode);
}

void SignalGraphExecutor::ClearLoudnessTap() {
    if (outputTapNodeId.empty()) return;
    outputTapNodeId.clear();
    Rebind(nodeStates, &NodeState::outputTap, outputTap.get(), outputTapNodeId, loudnessWatchNode);
}

// Returns false, with `bands` untouched, when nothing is watched. The id is tested as well as the
// pointer because the tap outlives its watch.
bool SignalGraphExecutor::ReadTap(std::array<float, SpectrumTap::kBandCount>& bands, std::int64_t nowNs) {
    if (!inputTap || inputTapNodeId.empty()) return false;
    inputTap->Read(sampleRate, bands.data(), nowNs);
    return true;
}

bool SignalGraphExecutor::ReadTap(LoudnessReading& reading, std::int64_t nowNs) {
    if (!outputTap || outputTapNodeId.empty()) return false;
    reading = outputTap->Read(sampleRate, nowNs);
    return true;
}

std::vector<NodeDiagnosticsRecord> SignalGraphExecutor::CollectNodeDiagnostics() const {
    std::vector<NodeDiagnosticsRecord> records;
    records.reserve(nodeStates.size());
    for (const auto& [id, state] : nodeStates) {
        NodeDiagnosticsRecord record;
        record.nodeId = state.id;
        record.nodeType = state.type;
        record.stats = state.PublishedStats();
        record.channels = state.channels.load(std::memory_order_relaxed);
        // The cast gives null both for a node without a processor and for one that offers no
        // readouts, so either kind goes out with no analysis.
        if (const auto* analyzer = dynamic_cast<const AnalyzerReadoutSource*>(state.processor.get())) {
            const AnalyzerReadouts& r = analyzer->GetAnalyzerReadouts();
            if (r.hasData) {
                NodeAnalysis a;
                a.peakPercent = r.peakPercent;
                a.rmsPercent = r.rmsPercent;
                a.levelDbu = r.levelDbu;
                a.levelDbv = r.levelDbv;
                a.levelVolts = r.levelVolts;
                a.loudnessValid = r.loudnessValid;
                a.momentaryLufs = Figure(r.momentaryLufs);
                a.shortTermLufs = Figure(r.shortTermLufs);
                a.integratedLufs = Figure(r.integratedLufs);
                a.stereo = r.stereo;
                a.activeChannels = r.activeChannels;
                a.spectrum.assign(r.spectrum.begin(), r.spectrum.end());
                a.bands.assign(r.bands.begin(), r.bands.end());
                a.timestampMs = r.lastAnalysisMs;
                record.analysis = std::move(a);
            }
        }
        records.push_back(std::move(record));
    }
    return records;
}

PerformanceStats SignalGraphExecutor::GetPerformanceStats() const {
    PerformanceStats stats;
    // Read once, so the totals and the node times below follow the same setting even if it changes
    // during the call.
    const bool diagnostics = diagnosticsEnabled.load(std::memory_order_relaxed);
    if (diagnostics) {
        stats.totalProcessingTimeUs = lastProcessUs.load(std::memory_order_relaxed);
        stats.realTimeUs = blockDurationUs.load(std::memory_order_relaxed);
        stats.dspLoadPercent = loadPercent.load(std::memory_order_relaxed);
    }
    for (const auto& [id, state] : nodeStates) {
        const bool enabled = state.processor && state.processor->enabled;
        // Latency is reported whether or not diagnostics are on. A node with a missing or disabled
        // processor still gets an entry, of 0 samples.
        stats.nodeLatencySamples[id] = enabled ? state.processor->GetLatencySamples() : 0;
        const double us = state.processUs.load(std::memory_order_relaxed);
        // A negative time is left out of the map, while 0.0 is reported.
        if (diagnostics && us >= 0.0) {
            stats.nodeProcessingTimesUs[id] = us;
        }
    }
    return stats;
}

} // namespace tonewell
