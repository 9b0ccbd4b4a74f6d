/*
 * Runs a whole signal graph inside one effect node by forwarding the node's calls to an executor
 * of its own. The constructor builds the inner graph, and composites inside it construct
 * themselves during that call, so a per-thread stack of type ids can catch self-containing or too
 * deep definitions. Parameter values pass through an id index and a clamp to an inner node.
 * Resources are paired with the exposed slots and kept in a list, which is applied once the node
 * is prepared and again on each later Prepare.
 */
#include "engine/composite/CompositeEffectProcessor.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace tonewell {

namespace {

constexpr const char* kProcessorLogTag = "[CompositeEffect] ";

// Composite types whose constructors are running on this thread, outermost first. Inner
// graphs are built in line by the constructor, so a type met again here contains itself.
thread_local std::vector<std::string> tBuildStack;

// Keeps one type id on the build stack for as long as its constructor runs. Callers must look at
// Error() before building, because a refused scope still constructs normally.
class BuildScope {
public:
    explicit BuildScope(const std::string& typeId) {
        // The cycle test comes before the depth test, so a self-containing type is reported as
        // such even when the stack is full.
        const auto found = std::find(tBuildStack.begin(), tBuildStack.end(), typeId);
        if (found != tBuildStack.end()) {
            std::string chain;
            for (auto it = found; it != tBuildStack.end(); ++it) chain += *it + " > ";
            error_ = "'" + typeId + "' contains itself (" + chain + typeId + "); its inner graph is not built";
            return;
        }
        // The stack holds only the composites outside this one. With a limit of 8, the eighth
        // finds 7 entries and is built, and the ninth finds 8 and is refused.
        if (static_cast<int>(tBuildStack.size()) >= CompositeEffectProcessor::kMaxNestingDepth) {
            error_ = "'" + typeId + "' is nested more than " +
                     std::to_string(CompositeEffectProcessor::kMaxNestingDepth) +
                     " composites deep; its inner graph is not built";
            return;
        }
        tBuildStack.push_back(typeId);
        pushed_ = true;
    }
    ~BuildScope() {
        // A refused scope pushed nothing; popping anyway would remove the entry of an enclosing
        // composite that is still being built.
        if (pushed_) tBuildStack.pop_back();
    }
    BuildScope(const BuildScope&) = delete;
    BuildScope& operator=(const BuildScope&) = delete;

    const std::string& Error() const { return error_; }

private:
    bool pushed_ = false;
    std::string error_;
};

// Gives null for a null processor as well as for any effect that is not a composite.
SignalGraphExecutor* FindInnerExecutor(EffectProcessor* processor) {
    auto* composite = dynamic_cast<CompositeEffectProcessor*>(processor);
    return composite != nullptr ? &composite->InnerExecutor() : nullptr;
}

} // namespace

CompositeEffectProcessor::CompositeEffectProcessor(CompositeEffectDefinition def,
                                                   const NodeResourceResolver* resourceLibrary)
    : definition(std::move(def)) {
    // Lets executors reach into composite nodes (type options, right-channel instances).
    static const bool finderInstalled = (SignalGraphExecutor::SetInnerExecutorFinder(&FindInnerExecutor), true);
    (void)finderInstalled;
    // The index stores positions in exposedParams, so that vector must keep its order and size for
    // the life of the node.
    for (std::size_t i = 0; i < definition.exposedParams.size(); ++i) {
        exposedParamIndex[definition.exposedParams[i].paramId] = i; // a later duplicate wins
    }
    // Has to precede BuildFromGraph, so the library is already in place while the inner nodes are
    // made.
    innerExecutor.context = resourceLibrary;

    const std::string typeId = definition.TypeId();
    // Lives to the end of the constructor and so spans BuildFromGraph, during which the
    // constructors of inner composites look at the same stack.
    BuildScope scope(typeId);
    if (!scope.Error().empty()) {
        buildError = scope.Error();
        LogLine(std::string(kProcessorLogTag) + buildError);
        // The object is still complete, only without an inner graph. The stored error makes
        // IsReady() false.
        return;
    }
    innerExecutor.BuildFromGraph(definition.innerGraph);

    // Record the current value of every exposed target in the inner description, so that
    // setting it later only overwrites an entry (the "bpm" path must not allocate).
    for (const CompositeExposedParam& p : definition.exposedParams) {
        // Goes through the executor's graph, not the definition's, since that is the description
        // later parameter changes write to.
        for (GraphNode& node : innerExecutor.graph.nodes) {
            // A value the graph already carries is kept. The entry is filled from the inner
            // processor's own value, and the exposed default serves only when there is no
            // processor to ask.
            if (node.id != p.nodeId || node.params.count(p.nodeParamKey) != 0) continue;
            const NodeState* state = innerExecutor.FindNodeState(p.nodeId);
            node.params[p.nodeParamKey] = state != nullptr && state->processor
                                              ? state->processor->GetParameter(p.nodeParamKey)
                                              : p.defaultValue;
        }
    }
}

CompositeEffectProcessor::~CompositeEffectProcessor() = default;

void CompositeEffectProcessor::SetResourceLibrary(const NodeResourceResolver* resourceLibrary) {
    innerExecutor.context = resourceLibrary;
}

void CompositeEffectProcessor::Prepare(double rate, int block) {
    sampleRate = rate;
    maxBlockSize = block;
    // The inner nodes are prepared before the pending resources are loaded into them. The flag set
    // next lets later LoadResources calls load at once.
    innerExecutor.Prepare(rate, block);
    prepared = true;
    ApplyPendingResourceLoads();
}

void CompositeEffectProcessor::Reset() { innerExecutor.Reset(); }

void CompositeEffectProcessor::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    innerExecutor.Process(inputs, outputs, numSamples);
}

bool CompositeEffectProcessor::CanWidenToStereo() const { return innerExecutor.CanWidenToStereo(); }

void CompositeEffectProcessor::SetDualMono(bool on) { innerExecutor.SetDualMono(on); }

void CompositeEffectProcessor::SetStereoInput(bool stereo) { innerExecutor.SetStereoInput(stereo ? 1 : 0); }

void CompositeEffectProcessor::SetParameter(const std::string& id, double value) {
    // There is no return after this: a definition may also expose a parameter with the id "bpm",
    // which then gets the clamped value in addition to the tempo call.
    if (id == "bpm") innerExecutor.SetTempo(value);
    const auto found = exposedParamIndex.find(id);
    if (found == exposedParamIndex.end()) return;
    const CompositeExposedParam& p = definition.exposedParams[found->second];
    double clamped = value;
    // For a range of 0 to 1, -3 becomes 0 and 1.7 becomes 1. The negated comparison matters: NaN
    // fails every comparison, so a plain value < minValue would let it through to the inner node.
    if (!(value >= p.minValue)) clamped = p.minValue; // NaN lands here too
    if (value > p.maxValue) clamped = p.maxValue;
    innerExecutor.SetNodeParameter(p.nodeId, p.nodeParamKey, clamped);
}

double CompositeEffectProcessor::GetParameter(const std::string& id) const {
    const auto found = exposedParamIndex.find(id);
    return found == exposedParamIndex.end() ? 0.0 : definition.exposedParams[found->second].defaultValue;
}

// The executor's job is handed out unwrapped, which is why CommitDeferredRebuild can pass it
// straight back to the same executor.
std::unique_ptr<DeferredRebuild> CompositeEffectProcessor::CreateDeferredRebuild() {
    return innerExecutor.CreateGraphRebuild();
}

void CompositeEffectProcessor::CommitDeferredRebuild(DeferredRebuild* job) { innerExecutor.CommitGraphRebuild(job); }

bool CompositeEffectProcessor::LoadResources(const std::vector<NodeResource>& resources,
                                             const std::vector<std::filesystem::path>& files) {
    // Cleared before the early return, so a call without resources also forgets the earlier ones
    // and a later Prepare does not load them again.
    pendingResourceLoads.clear();
    const std::vector<CompositeExposedResource>& slots = definition.exposedResources;
    if (resources.empty() || slots.empty()) return false;

    // Pairing is by position and the surplus on either side is ignored: three resources for two
    // slots leave the third unused.
    const std::size_t pairs = std::min(resources.size(), slots.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const CompositeExposedResource& slot = slots[i];
        // A copy, because the slot's values are filled in below and the caller's list is const.
        // What the resource brings itself wins over the slot.
        NodeResource resource = resources[i];
        if (resource.resourceType.empty()) resource.resourceType = slot.resourceType;
        if (resource.parameterId.empty() && !slot.parameterId.empty()) resource.parameterId = slot.parameterId;
        if (!resource.parameterValue && slot.parameterValue) resource.parameterValue = slot.parameterValue;
        // Needs both an id and a value, from either source, and overwrites an entry the resource
        // already had under that id.
        if (!resource.parameterId.empty() && resource.parameterValue) {
            resource.parameters[resource.parameterId] = *resource.parameterValue;
        }
        // A slot naming a node the inner graph lacks cannot load anything; saying so
        // here keeps a broken definition from passing as a loaded one.
        if (innerExecutor.FindNodeState(slot.nodeId) == nullptr) {
            LogLine(std::string(kProcessorLogTag) + "'" + definition.TypeId() + "': resource slot '" + slot.resourceId +
                    "' names inner node '" + slot.nodeId + "', which does not exist; nothing loaded");
            // Only this pair is dropped; the following ones keep their positions.
            continue;
        }
        pendingResourceLoads.emplace_back(slot.nodeId, std::move(resource));
    }
    // Before the first Prepare the pairs just wait in the list. The result below counts pairs
    // kept, not whether their loading succeeded.
    if (prepared) ApplyPendingResourceLoads();
    return !pendingResourceLoads.empty();
}

// Leaves the list as it is, so that the next Prepare can load the same resources again.
void CompositeEffectProcessor::ApplyPendingResourceLoads() {
    for (const auto& [nodeId, resource] : pendingResourceLoads) {
        innerExecutor.ReloadNodeResource(nodeId, resource);
    }
}

// The outer graph sees a single node here, so what the inner nodes need or add, such as serial
// preparation or latency, has to be reported through it.
bool CompositeEffectProcessor::RequiresSerialPrepare() const { return innerExecutor.HasSerialPrepareNode(); }

int CompositeEffectProcessor::GetLatencySamples() const { return innerExecutor.GetLatencySamples(); }

int CompositeEffectProcessor::GetWarmUpSamples() const { return innerExecutor.GetWarmUpSamples(); }
int CompositeEffectProcessor::GetEnvelopeSettleSamples() const { return innerExecutor.GetEnvelopeSettleSamples(); }

} // namespace tonewell
