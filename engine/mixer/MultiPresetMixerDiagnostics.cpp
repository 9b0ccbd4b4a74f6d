// Diagnostics and meters: latency, performance figures, signal diagnostics, node taps,
// the output analyzer, parameter snapshots and MIDI readbacks.

#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "engine/NodeMidiBuffer.h"
#include "engine/mixer/MultiPresetMixerInternal.h"

namespace tonewell {

namespace {

using mixer_internal::Guard;

// Reads the steady clock, which never runs backwards, so two results can be subtracted to get an
// elapsed time. The value isn't a calendar time and means nothing on its own. The tap and analyzer
// reads below take it as their current time.
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Folds one executor's figures into a running total. Processing times add up, but real time takes
// the maximum, since summing it would shrink the load percentage with each executor merged. With
// 200 us and 300 us of processing, each against 1000 us of real time, the result is 500 over 1000,
// or 50 percent; summed real time would give 25.
void MergeStats(PerformanceStats& into, const PerformanceStats& from, const std::string& prefix) {
    into.totalProcessingTimeUs += from.totalProcessingTimeUs;
    into.realTimeUs = std::max(into.realTimeUs, from.realTimeUs);
    // The prefix keeps equal node ids from different executors apart. If two live instances share
    // a preset id, their keys coincide: the times then add up, while the latencies below keep the
    // larger value.
    for (const auto& [node, time] : from.nodeProcessingTimesUs) into.nodeProcessingTimesUs[prefix + node] += time;
    for (const auto& [node, latency] : from.nodeLatencySamples) {
        int& entry = into.nodeLatencySamples[prefix + node];
        entry = std::max(entry, latency);
    }
}

} // namespace

// ---- Diagnostics and analysis -----------------------------------------------------------

int MultiPresetMixer::GetLatencySamples() const {
    // Only the slowest live preset counts, while the pre and post chains add in full. With 64
    // samples in pre, 32 in post and presets at 128 and 256, the result is 64 + 32 + 256 = 352.
    // With no live instance this stays 0 and the global chains alone decide.
    int largest = 0;
    {
        Guard guard(instanceList);
        for (const auto& instance : instanceList.instances) {
            if (instance->IsLive()) largest = std::max(largest, instance->executor.GetLatencySamples());
        }
    }
    return globalChain.preExecutor->GetLatencySamples() + globalChain.postExecutor->GetLatencySamples() + largest;
}

PerformanceStats MultiPresetMixer::CollectPerformanceStats() const {
    PerformanceStats stats;
    Guard guard(instanceList);
    MergeStats(stats, globalChain.preExecutor->GetPerformanceStats(), "pre::");
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) MergeStats(stats, instance->executor.GetPerformanceStats(), instance->presetId + "::");
    }
    MergeStats(stats, globalChain.postExecutor->GetPerformanceStats(), "post::");
    // The load is worked out once, after all merges, from the combined totals. When no executor
    // reported real time the division is skipped and dspLoadPercent keeps its initial value.
    if (stats.realTimeUs > 0.0) stats.dspLoadPercent = stats.totalProcessingTimeUs / stats.realTimeUs * 100.0;
    return stats;
}

void MultiPresetMixer::SetDiagnosticsEnabled(bool on) {
    Guard guard(instanceList);
    diagnostics.enabled = on;
    globalChain.preExecutor->diagnosticsEnabled.store(on);
    globalChain.postExecutor->diagnosticsEnabled.store(on);
    // Instances that aren't live get the flag too, unlike in the collecting methods, so their
    // setting matches the mixer's if they are live later.
    for (auto& instance : instanceList.instances) instance->executor.diagnosticsEnabled.store(on);
}

DiagnosticsSnapshot MultiPresetMixer::CollectSignalDiagnostics() const {
    Guard guard(instanceList);
    DiagnosticsSnapshot snapshot = SnapshotDiagnostics(diagnostics);
    std::vector<NodeDiagnosticsRecord> pre = globalChain.preExecutor->CollectNodeDiagnostics();
    std::vector<NodeDiagnosticsRecord> post = globalChain.postExecutor->CollectNodeDiagnostics();
    // The 8 per instance is only a capacity estimate; a larger preset makes the vector grow and
    // loses nothing.
    snapshot.nodes.reserve(pre.size() + post.size() + 8 * instanceList.instances.size());
    for (const NodeDiagnosticsRecord& record : pre) snapshot.nodes.emplace_back(record, "pre", std::string());
    for (const auto& instance : instanceList.instances) {
        if (!instance->IsLive()) continue;
        for (const NodeDiagnosticsRecord& record : instance->executor.CollectNodeDiagnostics()) {
            snapshot.nodes.emplace_back(record, "preset", instance->presetId);
        }
    }
    for (const NodeDiagnosticsRecord& record : post) snapshot.nodes.emplace_back(record, "post", std::string());
    return snapshot;
}

// Takes no lock itself: the caller must hold the instanceList guard for the lookup and for as long
// as it uses the returned pointer. An empty presetId picks the first live instance in list order,
// and "pre" and "post" ignore presetId. An unknown scope or a preset that isn't live gives
// nullptr.
SignalGraphExecutor* MultiPresetMixer::FindScopedExecutor(const std::string& scope,
                                                          const std::string& presetId) const {
    if (scope == "pre") return globalChain.preExecutor.get();
    if (scope == "post") return globalChain.postExecutor.get();
    if (scope != "preset") return nullptr;
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive() && (presetId.empty() || instance->presetId == presetId)) return &instance->executor;
    }
    return nullptr;
}

bool MultiPresetMixer::ReadNodeTap(const std::string& scope, const std::string& presetId,
                                   const std::string& nodeId, std::array<float, SpectrumTap::kBandCount>& bands) {
    Guard guard(instanceList);
    SignalGraphExecutor* executor = FindScopedExecutor(scope, presetId);
    // The tap must point at the requested node before it is read, so each call names its node
    // again. If that fails, the method returns false without writing to bands.
    if (executor == nullptr || !executor->PointSpectrumTapAt(nodeId)) return false;
    return executor->ReadTap(bands, NowNs());
}

// Follows the same steps as the spectrum overload, but with the executor's separate loudness tap,
// so the two kinds of reading can target different nodes.
bool MultiPresetMixer::ReadNodeTap(const std::string& scope, const std::string& presetId,
                                   const std::string& nodeId, LoudnessReading& reading) {
    Guard guard(instanceList);
    SignalGraphExecutor* executor = FindScopedExecutor(scope, presetId);
    if (executor == nullptr || !executor->PointLoudnessTapAt(nodeId)) return false;
    return executor->ReadTap(reading, NowNs());
}

void MultiPresetMixer::ClearSpectrumNodeTaps() {
    Guard guard(instanceList);
    globalChain.preExecutor->ClearSpectrumTap();
    globalChain.postExecutor->ClearSpectrumTap();
    // Covers every instance, live or not, because a tap may have been set while an instance was
    // live that FindScopedExecutor would no longer find.
    for (auto& instance : instanceList.instances) instance->executor.ClearSpectrumTap();
}

void MultiPresetMixer::ClearLoudnessNodeTaps() {
    Guard guard(instanceList);
    globalChain.preExecutor->ClearLoudnessTap();
    globalChain.postExecutor->ClearLoudnessTap();
    for (auto& instance : instanceList.instances) instance->executor.ClearLoudnessTap();
}

// The first read also starts the analyzer: a null active pointer means stopped, so the tap is
// created if needed, reset and then published. Later calls just read it, until StopOutputAnalyzer
// makes the next call start afresh.
bool MultiPresetMixer::ReadOutputAnalyzer(LoudnessReading& reading) {
    if (activeOutputAnalyzer.load() == nullptr) {
        if (!outputAnalyzer) outputAnalyzer = std::make_unique<LoudnessTap>();
        // The reset comes before the store, so whoever picks up the pointer finds the tap already
        // cleared.
        outputAnalyzer->Reset();
        activeOutputAnalyzer.store(outputAnalyzer.get());
    }
    reading = outputAnalyzer->Read(sampleRate, NowNs());
    return true;
}

// Withdraws only the published pointer. outputAnalyzer still owns the object, so a thread that
// loaded the pointer just before doesn't end up with freed memory, and the next start reuses it.
void MultiPresetMixer::StopOutputAnalyzer() { activeOutputAnalyzer.store(nullptr); }

std::vector<NodeParameterSnapshot> MultiPresetMixer::CollectNodeParameterSnapshots(
    const std::string& type, const std::vector<std::string>& keys) const {
    std::vector<NodeParameterSnapshot> result;
    // Without a type or keys there is nothing to look up, so this returns before taking the lock.
    if (type.empty() || keys.empty()) return result;
    Guard guard(instanceList);
    const auto walk = [&](const SignalGraphExecutor& executor, const char* scope, const std::string& presetId) {
        for (const std::string& nodeId : executor.NodeIdsOfType(type, true)) {
            const EffectProcessor* processor = executor.GetNodeProcessor(nodeId);
            if (processor == nullptr) continue;
            NodeParameterSnapshot snapshot{scope, presetId, nodeId, {}};
            snapshot.values.reserve(keys.size());
            // Values follow the order of keys, one per key, so callers match them by index:
            // values[1] belongs to keys[1].
            for (const std::string& key : keys) snapshot.values.push_back(processor->GetParameter(key));
            result.push_back(std::move(snapshot));
        }
    };
    walk(*globalChain.preExecutor, "pre", std::string());
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) walk(instance->executor, "preset", instance->presetId);
    }
    walk(*globalChain.postExecutor, "post", std::string());
    return result;
}

// Reuses the parameter snapshot type for MIDI state, so the four values have fixed positions
// instead of requested keys: note, velocity, channel, bend. Results come in the order pre, live
// presets, post.
std::vector<NodeParameterSnapshot> MultiPresetMixer::CollectNodeMidiReadbacks(const std::string& type) const {
    std::vector<NodeParameterSnapshot> result;
    if (type.empty()) return result;
    Guard guard(instanceList);
    const auto walk = [&](const SignalGraphExecutor& executor, const char* scope, const std::string& presetId) {
        for (const std::string& nodeId : executor.NodeIdsOfType(type, true)) {
            const EffectProcessor* processor = executor.GetNodeProcessor(nodeId);
            // A node with no processor and one whose processor has no MIDI output both end up null
            // here and are left out of the result, not reported as zeros.
            const NodeMidiBuffer* midi = processor != nullptr ? processor->GetMidiOutput() : nullptr;
            if (midi == nullptr) continue;
            // The published word: the plain fields belong to the audio thread.
            const NodeMidiReadout::State held = midi->readout.Read();
            result.push_back({scope, presetId, nodeId,
                              {static_cast<double>(held.note), static_cast<double>(held.velocity),
                               static_cast<double>(held.channel), static_cast<double>(held.bend)}});
        }
    };
    walk(*globalChain.preExecutor, "pre", std::string());
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) walk(instance->executor, "preset", instance->presetId);
    }
    walk(*globalChain.postExecutor, "post", std::string());
    return result;
}

} // namespace tonewell
