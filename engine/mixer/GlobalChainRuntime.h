#pragma once

// The global pre- and post-chain around every preset: the current chain document, the
// two live executors, and the two ways to replace them: rebuild the live executors in
// place, or stage new ones off the audio path and swap them in with a short commit,
// retiring the old executors to the retire queue.
//
// Threads: message thread only. Stage touches nothing the audio thread uses; Assign,
// Rebuild, RebuildIfNeeded and Commit run while the controller's mutex keeps the audio
// thread out. Everything here may allocate.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/SignalGraph.h"
#include "engine/NodeResourceResolver.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/mixer/RetireQueue.h"

namespace tonewell {

using TypeConfigDefaults = std::map<std::string, std::map<std::string, std::string>>;

// The mixer's settings every chain executor build needs.
struct GlobalChainBuildContext {
    const NodeResourceResolver* executorContext = nullptr;
    const TypeConfigDefaults* typeConfigDefaults = nullptr;
    bool diagnosticsEnabled = true;
    bool prepared = false;
    double sampleRate = 44100.0;
    int maxBlockSize = 512;
    int preChainStereoInput = 1;
    bool dualMono = false;
};

class GlobalChainRuntime {
public:
    explicit GlobalChainRuntime(RetireQueue* queue);
    GlobalChainRuntime(const GlobalChainRuntime&) = delete;
    GlobalChainRuntime& operator=(const GlobalChainRuntime&) = delete;

    RetireQueue* retireQueue = nullptr;
    GlobalSignalChain chain;
    std::unique_ptr<SignalGraphExecutor> preExecutor;
    std::unique_ptr<SignalGraphExecutor> postExecutor;
    bool needsRebuild = true;
    std::optional<GlobalSignalChain> pendingChain;
    std::unique_ptr<SignalGraphExecutor> stagedPreExecutor;
    std::unique_ptr<SignalGraphExecutor> stagedPostExecutor;

    // Adopts the document; true when a graph changed (then needsRebuild is set).
    bool Assign(GlobalSignalChain doc);
    // Rebuild when prepared and needed; true when it rebuilt.
    bool RebuildIfNeeded(const GlobalChainBuildContext& ctx);
    // Rebuilds and prepares both live executors from chain (defaults for empty graphs).
    void Rebuild(const GlobalChainBuildContext& ctx);
    // Stores doc as pending; builds and prepares staged executors when the mixer is
    // prepared and something must change. True when it built them.
    bool Stage(GlobalSignalChain doc, const GlobalChainBuildContext& ctx);
    // Adopts the pending document and swaps in the staged executors; false when nothing
    // is pending. Without both staged executors the live ones keep running their graphs
    // and needsRebuild is set when the adopted graphs differ from what they run.
    bool Commit();

    // Shared build sequence. gainDb null leaves the executor's input offset as it is.
    static void ConfigureExecutor(SignalGraphExecutor& executor, const SignalGraph& graph, const double* gainDb,
                                  int stereoInput, const GlobalChainBuildContext& ctx);

    // The global input and output trims, in dB: the range their controls offer. Every
    // path that sets them (documents, settings, single controls) is bounded to it.
    static constexpr double kMinGainDb = -40.0;
    static constexpr double kMaxGainDb = 20.0;
    // Clamped to [kMinGainDb, kMaxGainDb]; a non-finite value gives 0 dB.
    static double ClampGainDb(double db) noexcept;

    // Completes a chain document: default graphs for missing or empty ones, a missing
    // fixed node inserted in its place, canonical parameter ids, finite and bounded
    // scalars.
    static void EnsureGlobalChainNodes(GlobalSignalChain& doc);
    // The pre-chain as the executor runs it: transpose node always enabled, with its
    // effective semitones.
    static SignalGraph CopyPreChainForEngine(const SignalGraph& graph);
    // Puts node between the graph input and everything the input fed.
    static void InsertAfterInput(SignalGraph& graph, const GraphNode& node);
    // Puts node between the node afterId and everything that node fed.
    static void InsertAfterNode(SignalGraph& graph, const std::string& afterId, const GraphNode& node);
    // Deep, order-sensitive comparison.
    static bool SignalGraphsEqual(const SignalGraph& a, const SignalGraph& b);

private:
    // The graphs the live executors were last built from.
    SignalGraph builtPre_;
    SignalGraph builtPost_;
};

} // namespace tonewell
