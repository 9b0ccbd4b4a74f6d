#pragma once

// The graph node of a composite effect ("composite:" + definition id): a whole inner
// signal graph, run by an executor of its own, seen from outside as one effect whose
// parameters are the definition's exposed parameters and whose resource slots are its
// exposed resources.
//
// Threads: the constructor, Prepare, SetParameter (other than "bpm"), LoadResources,
// SetResourceLibrary and the rebuild pair run on the message thread (or a graph-building
// task) while the audio thread does not run this node; they allocate. Process, Reset,
// SetStereoInput and SetParameter("bpm") run on the audio thread and never allocate.
//
// Nesting: an inner graph that holds, directly or through other composites, a composite
// type already being built on this thread, or that nests deeper than kMaxNestingDepth,
// is not built: the node then outputs silence, reports not ready and BuildError() says why.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/graph/SignalGraph.h"
#include "engine/EffectProcessor.h"
#include "engine/NodeResourceResolver.h"
#include "engine/SignalGraphExecutor.h"
#include "engine/composite/CompositeEffectDefinition.h"

namespace tonewell {

class CompositeEffectProcessor : public EffectProcessor {
public:
    // Composites inside composites, counting this one.
    static constexpr int kMaxNestingDepth = 8;

    // Copies the definition and builds (does not prepare) the inner graph. With a
    // library, the inner graph resolves its resources through it from the start.
    explicit CompositeEffectProcessor(CompositeEffectDefinition definition,
                                      const NodeResourceResolver* resourceLibrary = nullptr);
    ~CompositeEffectProcessor() override;

    CompositeEffectProcessor(const CompositeEffectProcessor&) = delete;
    CompositeEffectProcessor& operator=(const CompositeEffectProcessor&) = delete;

    SignalGraphExecutor& InnerExecutor() { return innerExecutor; }
    const SignalGraphExecutor& InnerExecutor() const { return innerExecutor; }
    const CompositeEffectDefinition& Definition() const { return definition; }

    // Resource library of the inner graph (not owned; null for none). Later loads and
    // reloads use it. Message thread.
    void SetResourceLibrary(const NodeResourceResolver* resourceLibrary);

    // Empty unless the inner graph was refused (self-containing or too deeply nested).
    const std::string& BuildError() const { return buildError; }

    // Prepares the inner graph, then loads the pending resources again.
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(const float* const* inputs, float* const* outputs, int numSamples) override;

    bool CanWidenToStereo() const override;
    bool SupportsDualMono() const override { return true; }
    void SetDualMono(bool on) override;
    void SetStereoInput(bool stereo) override;

    // "bpm" goes to the inner graph's tempo-using nodes. An exposed parameter is clamped
    // to [minValue, maxValue] (not a number: minValue) and set on its inner node.
    void SetParameter(const std::string& id, double value) override;
    // Passes the host's transport on to the inner graph's nodes. Audio thread.
    void SetTransport(const HostTransport& transport) override { innerExecutor.SetTransport(transport); }
    void SetConfig(const std::string& key, const std::string& value) override {}
    // The exposed parameter's default, whatever was set since: the value in use lives in
    // the inner graph's node parameters. 0 for unknown ids.
    double GetParameter(const std::string& id) const override;
    std::string GetConfig(const std::string& key) const override { return {}; }
    std::string PrepareNotice() const override {
        return innerExecutor.prepareNotices.empty() ? std::string() : innerExecutor.prepareNotices.front();
    }

    std::unique_ptr<DeferredRebuild> CreateDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild* job) override;

    // Pairs the i-th resource with the i-th exposed resource, fills missing type,
    // parameter id and value from the slot, and keeps the pairs whose inner node exists
    // (loaded now when prepared, and by every later Prepare). True when at least one
    // pair names an existing inner node; the file list is not used.
    bool LoadResources(const std::vector<NodeResource>& resources,
                       const std::vector<std::filesystem::path>& files) override;

    bool IsReady() const override { return buildError.empty(); }
    bool RequiresSerialPrepare() const override;
    int GetLatencySamples() const override;
    int GetWarmUpSamples() const override;

    std::string GetTypeId() const override { return definition.TypeId(); }
    std::string GetGroup() const override { return definition.category; }

private:
    void ApplyPendingResourceLoads();

    CompositeEffectDefinition definition;
    SignalGraphExecutor innerExecutor;
    std::unordered_map<std::string, std::size_t> exposedParamIndex; // paramId -> exposedParams index
    std::vector<std::pair<std::string, NodeResource>> pendingResourceLoads;
    bool prepared = false;
    std::string buildError;
};

} // namespace tonewell
