#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

#include "controller/graph/GraphNormalization.h"
#include "effects/catalogue/EffectRegistry.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/dsp/DspLevels.h"
#include "engine/dsp/FiniteSamples.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/MixerMath.h"

namespace tonewell {

namespace {

using Guard = PresetInstanceList::ReaderGuard;

void Fill(float* channel, int n, float value) noexcept {
    if (channel != nullptr) std::fill(channel, channel + n, value);
}

void Scale(float* channel, int n, float gain) noexcept {
    if (channel == nullptr) return;
    for (int i = 0; i < n; ++i) channel[i] *= gain;
}

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void MergeStats(PerformanceStats& into, const PerformanceStats& from, const std::string& prefix) {
    into.totalProcessingTimeUs += from.totalProcessingTimeUs;
    into.realTimeUs = std::max(into.realTimeUs, from.realTimeUs);
    for (const auto& [node, time] : from.nodeProcessingTimesUs) into.nodeProcessingTimesUs[prefix + node] += time;
    for (const auto& [node, latency] : from.nodeLatencySamples) {
        int& entry = into.nodeLatencySamples[prefix + node];
        entry = std::max(entry, latency);
    }
}

} // namespace

MultiPresetMixer::MultiPresetMixer() : pitchTracker(std::make_unique<TunerEngine>()) {}

MultiPresetMixer::~MultiPresetMixer() {
    pitchTracker.reset();
    workerPool.Stop();
    retireQueue.Stop();
    activeOutputAnalyzer.store(nullptr);
    outputAnalyzer.reset();
    // Remaining members (chains, staged and listed instances, queue) go in reverse
    // declaration order after this body.
}

// ---- Preparation ------------------------------------------------------------------------

int MultiPresetMixer::WorkerCountFor(unsigned logicalProcessors) noexcept {
    const int others = logicalProcessors > 1 ? static_cast<int>(logicalProcessors) - 1 : 0;
    return std::min(others, 7);
}

void MultiPresetMixer::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    prepared = true;
    mixGainCurrent = static_cast<float>(mixGainTarget.load());
    maxBlockSize = blockSize;
    silenceHoldShort = static_cast<std::int64_t>(std::ceil(rate));
    silenceHoldLong = static_cast<std::int64_t>(std::ceil(5.0 * rate));
    sleeping = false;
    quietSamples = 0;
    quietInputPeak = 0.0f;
    instanceList.SetSampleRate(rate);
    retireQueue.Start();
    const std::size_t size = static_cast<std::size_t>(std::max(0, blockSize));
    for (std::vector<float>* buffer : {&conditionedLeft, &conditionedRight, &preOutLeft, &preOutRight, &postOutLeft,
                                       &postOutRight, &foldLeft, &foldRight}) {
        buffer->assign(size, 0.0f);
    }
    pitchTracker->Prepare(rate);
    monoDetectSamples = static_cast<std::int64_t>(rate);
    identicalSamples = 0;
    identicalLatched = false;
    inputIsMono = false;
    // The rebuild takes the output gain from the chain; the master gain a host state or
    // the page set must outlive a new rate or block size.
    const double masterGain = outputGain.load();
    globalChain.needsRebuild = true;
    ApplyGlobalChain();
    outputGain.store(masterGain);
    for (auto& instance : instanceList.instances) instance->ResizeBuffers(blockSize);
    for (auto& instance : instanceList.instances) {
        instance->executor.Prepare(rate, blockSize);
        KeepPrepareNotices(instance->executor);
    }
    const double ramp = std::round(kMasterGainRampSeconds * rate);
    masterGainRampSamples_ = std::isfinite(ramp) && ramp >= 1.0 ? static_cast<int>(std::min(ramp, 1.0e6)) : 1;
    masterGainSeeded_ = false;
    const double fade = std::round(0.01 * rate);
    resumeFadeSamples_ = std::isfinite(fade) && fade >= 1.0 ? static_cast<int>(std::min(fade, 1.0e6)) : 1;
    ClearNonFiniteHolds();
    if (multiCoreEnabled.load()) {
        workerPool.Configure(WorkerCountFor(std::thread::hardware_concurrency()), false);
    } else {
        workerPool.Stop();
    }
}

void MultiPresetMixer::Reset() {
    mixGainCurrent = static_cast<float>(mixGainTarget.load());
    sleeping = false;
    quietSamples = 0;
    quietInputPeak = 0.0f;
    globalChain.preExecutor->Reset();
    globalChain.postExecutor->Reset();
    for (auto& instance : instanceList.instances) instance->executor.Reset();
    masterGainSeeded_ = false;
    ClearNonFiniteHolds();
}

void MultiPresetMixer::SetMultiCoreEnabled(bool on) {
    if (multiCoreEnabled.exchange(on) == on) return;
    if (!on) {
        workerPool.Stop();
    } else if (prepared) {
        workerPool.Configure(WorkerCountFor(std::thread::hardware_concurrency()), false);
    }
}

// ---- Instances --------------------------------------------------------------------------

std::unique_ptr<PresetInstance> MultiPresetMixer::CreateInstance(const PresetDocument& preset,
                                                                 const std::string& presetId,
                                                                 const std::string& name,
                                                                 Succession succession) {
    auto instance = std::make_unique<PresetInstance>();
    instance->presetId = presetId;
    instance->name = name;
    PresetDocument copy = preset;
    NormalizeSignalGraph(copy.graph);
    SignalGraphExecutor& executor = instance->executor;
    executor.context = executorContext;
    executor.typeConfig = typeConfigDefaults;
    executor.SetStereoInput(instancesStereoInput.load());
    executor.SetDualMono(dualMonoActive);
    {
        Guard guard(instanceList);
        PresetInstance* predecessor = instanceList.FindLive(presetId);
        if (predecessor == nullptr && succession == Succession::ReplacesLive) {
            // A muted one is dropped at the commit, before the hand-over could take from it.
            for (auto it = instanceList.instances.rbegin(); it != instanceList.instances.rend(); ++it) {
                if ((*it)->IsLive() && !(*it)->muted) {
                    predecessor = it->get();
                    break;
                }
            }
        }
        executor.predecessor = predecessor != nullptr ? &predecessor->executor : nullptr;
    }
    try {
        executor.BuildFromGraph(copy.graph);
    } catch (...) {
        executor.predecessor = nullptr;
        throw;
    }
    executor.predecessor = nullptr;
    executor.diagnosticsEnabled.store(diagnostics.enabled);
    instance->weight = ComputeInstanceWeight(executor.ListNodeTypes());
    instance->hasLongTail = executor.longTail;
    if (prepared) {
        executor.Prepare(sampleRate, maxBlockSize);
        KeepPrepareNotices(executor);
    }
    instance->ResizeBuffers(maxBlockSize);
    return instance;
}

void MultiPresetMixer::KeepPrepareNotices(SignalGraphExecutor& executor) {
    if (executor.prepareNotices.empty()) return;
    // Without an editor nobody takes them: only the newest few are kept.
    constexpr std::size_t kKept = 16;
    std::lock_guard<std::mutex> lock(prepareNoticesMutex_);
    for (std::string& notice : executor.prepareNotices) prepareNotices_.push_back(std::move(notice));
    executor.prepareNotices.clear();
    if (prepareNotices_.size() > kKept)
        prepareNotices_.erase(prepareNotices_.begin(), prepareNotices_.end() - static_cast<std::ptrdiff_t>(kKept));
}

std::vector<std::string> MultiPresetMixer::TakePrepareNotices() {
    std::lock_guard<std::mutex> lock(prepareNoticesMutex_);
    return std::exchange(prepareNotices_, {});
}

std::unique_ptr<SignalGraphExecutor> MultiPresetMixer::BuildDetachedExecutor(const PresetDocument& preset,
                                                                             bool stereoInput) const {
    auto executor = std::make_unique<SignalGraphExecutor>();
    PresetDocument copy = preset;
    NormalizeSignalGraph(copy.graph);
    executor->context = executorContext;
    executor->typeConfig = typeConfigDefaults;
    executor->SetStereoInput(stereoInput ? 1 : 0);
    executor->SetDualMono(false);
    executor->BuildFromGraph(copy.graph);
    executor->diagnosticsEnabled.store(false);
    executor->parallelLevelsAllowed = false;
    return executor;
}

bool MultiPresetMixer::AddInstance(const PresetDocument& preset, const std::string& presetId,
                                   const std::string& name) {
    if (FindLive(presetId) != nullptr) return false;
    instanceList.Append(CreateInstance(preset, presetId, name));
    return true;
}

void MultiPresetMixer::StageInstance(const PresetDocument& preset, const std::string& presetId,
                                     const std::string& name) {
    instanceList.SetStaged(CreateInstance(preset, presetId, name));
}

bool MultiPresetMixer::AddStagedInstance(const std::string& presetId) { return instanceList.AddStaged(presetId); }

void MultiPresetMixer::CommitStagedInstance() {
    // A new preset starts at unity mix gain; the block ramp (10 ms) keeps the change click-free.
    if (instanceList.CommitStaged()) {
        mixGainDb = 0.0;
        mixGainTarget.store(1.0);
    }
}

bool MultiPresetMixer::SwapStagedInstance(const std::string& presetId) { return instanceList.SwapStaged(presetId); }

bool MultiPresetMixer::ReplaceInstance(const PresetDocument& preset, const std::string& presetId,
                                       const std::string& name) {
    if (FindLive(presetId) == nullptr) return false;
    instanceList.SetStaged(CreateInstance(preset, presetId, name));
    if (!instanceList.SwapStaged(presetId)) return false;
    CompleteInstanceHandOvers();
    return true;
}

void MultiPresetMixer::RemoveInstance(const std::string& presetId) { instanceList.Remove(presetId); }

bool MultiPresetMixer::RenameInstance(const std::string& oldId, const std::string& newId, const std::string& name) {
    return instanceList.Rename(oldId, newId, name);
}

void MultiPresetMixer::ServiceMessageThread() {
    CompleteInstanceHandOvers();
    retireQueue.ReleaseSerialItems();
}

void MultiPresetMixer::CompleteInstanceHandOvers() {
    std::vector<SignalGraphExecutor*> pending;
    {
        Guard guard(instanceList);
        for (auto& instance : instanceList.instances) {
            if (!instance->executor.handOvers.empty()) pending.push_back(&instance->executor);
        }
    }
    const auto stillAlive = [this](EffectProcessor* processor) {
        Guard guard(instanceList);
        for (const auto& instance : instanceList.instances) {
            if (instance->executor.ContainsProcessor(processor)) return true;
        }
        return false;
    };
    for (SignalGraphExecutor* executor : pending) executor->CompleteHandOvers(stillAlive);
}

// ---- Slot settings ----------------------------------------------------------------------

void MultiPresetMixer::SetInstanceMix(const std::string& presetId, double mix) {
    if (!std::isfinite(mix)) return;
    if (PresetInstance* instance = FindLive(presetId)) instance->mix = std::clamp(mix, 0.0, 1.0);
}

void MultiPresetMixer::SetInstancePan(const std::string& presetId, double pan) {
    if (!std::isfinite(pan)) return;
    if (PresetInstance* instance = FindLive(presetId)) instance->pan = std::clamp(pan, -1.0, 1.0);
}

void MultiPresetMixer::SetInstanceMute(const std::string& presetId, bool muted) {
    if (PresetInstance* instance = FindLive(presetId)) instance->muted = muted;
}

void MultiPresetMixer::SetInstanceSolo(const std::string& presetId, bool solo) {
    if (PresetInstance* instance = FindLive(presetId)) instance->solo = solo;
}

std::optional<MultiPresetMixer::SlotState> MultiPresetMixer::GetSlotState(const std::string& presetId) const {
    const PresetInstance* instance = FindLive(presetId);
    if (instance == nullptr) return std::nullopt;
    return SlotState{instance->presetId, instance->name, instance->mix, instance->muted, instance->solo, instance->pan};
}

std::vector<std::string> MultiPresetMixer::GetActivePresetIds() const {
    std::vector<std::string> ids;
    ids.reserve(instanceList.instances.size());
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) ids.push_back(instance->presetId);
    }
    return ids;
}

// ---- Gains and output -------------------------------------------------------------------

void MultiPresetMixer::SetMixGainDb(double db) {
    if (!std::isfinite(db)) return;
    mixGainDb = std::clamp(db, kMinMixGainDb, kMaxMixGainDb);
    mixGainTarget.store(std::pow(10.0, mixGainDb / 20.0));
}

void MultiPresetMixer::SetMasterGain(double linear) {
    if (!std::isfinite(linear)) return;
    outputGain.store(std::clamp(linear, 0.0, kMaxOutputGain));
}

void MultiPresetMixer::SetInputCalibrationDb(double db) {
    const double value = std::isfinite(db) ? std::clamp(db, -24.0, 24.0) : 0.0;
    inputCalibrationDb = value;
    inputCalibrationGain = static_cast<float>(std::pow(10.0, value / 20.0));
}

void MultiPresetMixer::BeginInputPeakHold() noexcept {
    // Cleared before it is switched on: a block that sees the hold on adds to 0.
    heldInputPeak_.store(0.0f, std::memory_order_release);
    inputPeakHoldOn_.store(true, std::memory_order_release);
}

void MultiPresetMixer::HoldInputPeak(float peak) noexcept {
    // A NaN peak fails the comparison and is passed over.
    float held = heldInputPeak_.load(std::memory_order_relaxed);
    while (peak > held && !heldInputPeak_.compare_exchange_weak(held, peak, std::memory_order_release,
                                                                std::memory_order_relaxed)) {
    }
}

void MultiPresetMixer::SetTempo(double bpm) {
    for (auto& instance : instanceList.instances) instance->executor.SetTempo(bpm);
    globalChain.preExecutor->SetTempo(bpm);
    globalChain.postExecutor->SetTempo(bpm);
}

void MultiPresetMixer::SetTunerReference(double hz) {
    if (!std::isfinite(hz)) return;
    pitchTracker->SetReferenceHz(std::clamp(hz, TunerEngine::kMinReferenceHz, TunerEngine::kMaxReferenceHz));
}

void MultiPresetMixer::SetTunerActive(bool on) { pitchTracker->SetActive(on); }

void MultiPresetMixer::SetTunerCallback(TunerEngine::Callback callback) {
    pitchTracker->SetCallback(std::move(callback));
}

// ---- Input mode -------------------------------------------------------------------------

void MultiPresetMixer::SetForceStereoInput(bool on) {
    forceStereoInput = on;
    if (on) monoMode = false;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetHostChannelCounts(int inputs, int outputs) {
    hostInputChannels = inputs < 2 ? 1 : inputs;
    hostOutputChannels = outputs < 2 ? 1 : outputs;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetMonoMode(bool on) {
    monoMode = forceStereoInput ? false : on;
    globalChain.chain.monoMode = monoMode;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetDualMono(bool on) {
    dualMono = on;
    globalChain.chain.dualMono = on;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetInputChannel(int channel) {
    inputChannel = std::clamp(channel, 0, 2);
    globalChain.chain.inputChannel = inputChannel;
    RecomputeChannelRouting();
}

void MultiPresetMixer::EnsureRightChannelInstances() {
    globalChain.preExecutor->EnsureRightChannelInstances();
    globalChain.postExecutor->EnsureRightChannelInstances();
    Guard guard(instanceList);
    for (auto& instance : instanceList.instances) instance->executor.EnsureRightChannelInstances();
}

int MultiPresetMixer::CountNodesMissingRightChannel() const {
    std::size_t count = globalChain.preExecutor->ListMissingRightChannelInstances().size() +
                        globalChain.postExecutor->ListMissingRightChannelInstances().size();
    Guard guard(instanceList);
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) count += instance->executor.ListMissingRightChannelInstances().size();
    }
    return static_cast<int>(count);
}

void MultiPresetMixer::ApplyChainScalars(const GlobalSignalChain& chain) {
    monoMode = forceStereoInput ? false : chain.monoMode;
    dualMono = chain.dualMono;
    inputChannel = std::clamp<int>(chain.inputChannel, 0, 2);
    // A chain that did not pass through EnsureGlobalChainNodes is still bounded here.
    if (std::isfinite(chain.outputGain))
        outputGain.store(std::pow(10.0, GlobalChainRuntime::ClampGainDb(chain.outputGain) / 20.0));
    if (std::isfinite(chain.inputGain))
        globalChain.preExecutor->inputOffsetDb = GlobalChainRuntime::ClampGainDb(chain.inputGain);
    RecomputeChannelRouting();
}

void MultiPresetMixer::ResetDetection() noexcept {
    identicalSamples = 0;
    identicalLatched = false;
    inputIsMono = false;
}

void MultiPresetMixer::RecomputeChannelRouting() {
    if (hostInputChannels < 2) {
        inputRouting = 0;
        monoSource = 0;
        ResetDetection();
    } else if (!forceStereoInput && monoMode) {
        inputRouting = 0;
        monoSource = inputChannel;
        ResetDetection();
    } else if (dualMono && hostOutputChannels < 2) {
        inputRouting = 0;
        monoSource = 2;
        ResetDetection();
    } else {
        inputRouting = dualMono ? 2 : 1;
        monoSource = 0;
        if (dualMono) ResetDetection();
    }
    const bool stereo = inputRouting != 0 && !inputIsMono;
    dualMonoActive = inputRouting == 2;
    globalChain.preExecutor->SetStereoInput(stereo ? 1 : 0);
    globalChain.preExecutor->SetDualMono(dualMonoActive);
    globalChain.postExecutor->SetStereoInput(1);
    globalChain.postExecutor->SetDualMono(dualMonoActive);
    instancesStereoInput = (globalChain.preExecutor->producesStereo || stereo) ? 1 : 0;
    for (auto& instance : instanceList.instances) {
        instance->executor.SetStereoInput(instancesStereoInput.load());
        instance->executor.SetDualMono(dualMonoActive);
    }
}

// ---- Node operations --------------------------------------------------------------------

bool MultiPresetMixer::SetInstanceNodeEnabled(const std::string& presetId, const std::string& nodeId, bool on) {
    PresetInstance* instance = FindLive(presetId);
    return instance != nullptr && RetryAfterEdit(*instance, instance->executor.SetNodeEnabled(nodeId, on));
}

bool MultiPresetMixer::SetInstanceNodeParameter(const std::string& presetId, const std::string& nodeId,
                                                const std::string& key, double value) {
    PresetInstance* instance = FindLive(presetId);
    return instance != nullptr && RetryAfterEdit(*instance, instance->executor.SetNodeParameter(nodeId, key, value));
}

bool MultiPresetMixer::SetInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                             const std::string& key, const std::string& value) {
    PresetInstance* instance = FindLive(presetId);
    return instance != nullptr && RetryAfterEdit(*instance, instance->executor.SetNodeConfig(nodeId, key, value));
}

EffectProcessor* MultiPresetMixer::StoreInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                                           const std::string& key, const std::string& value) {
    PresetInstance* instance = FindLive(presetId);
    return instance != nullptr ? instance->executor.StoreNodeConfig(nodeId, key, value) : nullptr;
}

std::string MultiPresetMixer::GetInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                                    const std::string& key) const {
    const PresetInstance* instance = FindLive(presetId);
    return instance != nullptr ? instance->executor.GetNodeConfig(nodeId, key) : std::string();
}

EffectProcessor* MultiPresetMixer::FindInstanceNodeProcessor(const std::string& presetId,
                                                             const std::string& nodeId) const {
    const PresetInstance* instance = FindLive(presetId);
    return instance != nullptr ? instance->executor.GetNodeProcessor(nodeId) : nullptr;
}

EffectProcessor* MultiPresetMixer::FindPreChainNodeProcessor(const std::string& nodeId) const {
    return globalChain.preExecutor->GetNodeProcessor(nodeId);
}

EffectProcessor* MultiPresetMixer::FindGlobalChainNodeProcessor(const std::string& nodeId) const {
    if (EffectProcessor* pre = globalChain.preExecutor->GetNodeProcessor(nodeId)) return pre;
    return globalChain.postExecutor ? globalChain.postExecutor->GetNodeProcessor(nodeId) : nullptr;
}

bool MultiPresetMixer::LoadInstanceNodeResource(const std::string& presetId, const std::string& nodeId,
                                                const NodeResource& resource) {
    PresetInstance* instance = FindLive(presetId);
    return instance != nullptr && RetryAfterEdit(*instance, instance->executor.ReloadNodeResource(nodeId, resource));
}

std::vector<std::string> MultiPresetMixer::GetInstanceNodeTypes(const std::string& presetId) const {
    const PresetInstance* instance = FindLive(presetId);
    return instance != nullptr ? instance->executor.ListNodeTypes() : std::vector<std::string>{};
}

// ---- Operations by effect type ----------------------------------------------------------

template <typename Fn>
void MultiPresetMixer::ForEachExecutor(Fn&& fn) {
    for (auto& instance : instanceList.instances) fn(instance->executor);
    fn(*globalChain.preExecutor);
    fn(*globalChain.postExecutor);
}

std::string MultiPresetMixer::SetTypeConfig(const std::string& type, const std::string& key,
                                            const std::string& value) {
    typeConfigDefaults[type][key] = value;
    std::string refusal;
    ForEachExecutor([&](SignalGraphExecutor& executor) {
        executor.typeConfig[type][key] = value;
        std::string r = executor.SetConfigForType(type, key, value);
        if (refusal.empty()) refusal = std::move(r);
    });
    return refusal;
}

void MultiPresetMixer::ApplyConfigForType(const std::string& type, const std::string& key,
                                          const std::string& value) {
    ForEachExecutor([&](SignalGraphExecutor& executor) { executor.SetConfigForType(type, key, value); });
}

std::optional<MultiPresetMixer::NodeLocation> MultiPresetMixer::FindFirstNodeOfType(const std::string& type) const {
    for (const auto& instance : instanceList.instances) {
        if (!instance->IsLive()) continue;
        const std::string nodeId = instance->executor.FirstNodeIdOfType(type);
        if (!nodeId.empty()) return NodeLocation{instance->presetId, nodeId};
    }
    return std::nullopt;
}

NodeRef MultiPresetMixer::FindNodeOfType(const std::string& type) {
    for (auto& instance : instanceList.instances) {
        if (!instance->IsLive()) continue;
        NodeRef ref = instance->executor.FindNodeOfType(type);
        if (!ref.Empty()) return ref;
    }
    return {};
}

bool MultiPresetMixer::SetParameterForType(const std::string& type, const std::string& key, double value) {
    const std::string resolved = EffectRegistry::Instance().ResolveAlias(type);
    for (auto& instance : instanceList.instances) {
        if (!instance->IsLive()) continue;
        NodeRef ref = instance->executor.FindNodeOfType(resolved.empty() ? type : resolved);
        if (!ref.Empty()) {
            instance->executor.SetNodeRefParameter(ref, key, value);
            return true;
        }
    }
    return false;
}

bool MultiPresetMixer::SetEnabledForType(const std::string& type, bool on) {
    bool any = false;
    for (auto& instance : instanceList.instances) {
        if (instance->IsLive()) any = instance->executor.SetEnabledForType(type, on) || any;
    }
    return any;
}

bool MultiPresetMixer::SetEnabledForType(const std::string& type, bool on, bool resolveAliases) {
    return SetEnabledForType(resolveAliases ? EffectRegistry::Instance().ResolveAlias(type) : type, on);
}

// ---- Global chain -----------------------------------------------------------------------

GlobalChainBuildContext MultiPresetMixer::MakeBuildContext() const {
    GlobalChainBuildContext ctx;
    ctx.executorContext = executorContext;
    ctx.typeConfigDefaults = &typeConfigDefaults;
    ctx.diagnosticsEnabled = diagnostics.enabled;
    ctx.prepared = prepared;
    ctx.sampleRate = sampleRate;
    ctx.maxBlockSize = maxBlockSize;
    ctx.preChainStereoInput = (inputRouting != 0 && !inputIsMono) ? 1 : 0;
    ctx.dualMono = inputRouting == 2;
    return ctx;
}

void MultiPresetMixer::ApplyGlobalChain() {
    if (globalChain.RebuildIfNeeded(MakeBuildContext())) {
        outputGain.store(std::pow(10.0, globalChain.chain.outputGain / 20.0));
        RecomputeChannelRouting();
    }
}

void MultiPresetMixer::SetGlobalChain(GlobalSignalChain chain) {
    GlobalChainRuntime::EnsureGlobalChainNodes(chain);
    globalChain.Assign(std::move(chain));
    ApplyChainScalars(globalChain.chain);
    ApplyGlobalChain();
}

bool MultiPresetMixer::StageGlobalChain(GlobalSignalChain chain) {
    GlobalChainRuntime::EnsureGlobalChainNodes(chain);
    if (chain.dualMono) EnsureRightChannelInstances();
    return globalChain.Stage(std::move(chain), MakeBuildContext());
}

void MultiPresetMixer::CommitGlobalChain() {
    if (globalChain.Commit()) ApplyChainScalars(globalChain.chain);
}

GlobalChainView MultiPresetMixer::ChainView() {
    return GlobalChainView{globalChain.chain, *globalChain.preExecutor, *globalChain.postExecutor};
}

void MultiPresetMixer::SetGlobalPickupEnabled(bool on) { GlobalChainControls::SetGlobalPickupEnabled(ChainView(), on); }
bool MultiPresetMixer::SetGlobalPickupParameter(const std::string& id, double value) {
    return GlobalChainControls::SetGlobalPickupParameter(ChainView(), id, value);
}
void MultiPresetMixer::SetGlobalGateEnabled(bool on) { GlobalChainControls::SetGlobalGateEnabled(ChainView(), on); }
void MultiPresetMixer::SetGlobalGateThreshold(double v) { GlobalChainControls::SetGlobalGateThreshold(ChainView(), v); }
void MultiPresetMixer::SetGlobalGateAttack(double v) { GlobalChainControls::SetGlobalGateAttack(ChainView(), v); }
void MultiPresetMixer::SetGlobalGateHold(double v) { GlobalChainControls::SetGlobalGateHold(ChainView(), v); }
void MultiPresetMixer::SetGlobalGateRelease(double v) { GlobalChainControls::SetGlobalGateRelease(ChainView(), v); }
void MultiPresetMixer::SetGlobalGateHysteresis(double v) {
    GlobalChainControls::SetGlobalGateHysteresis(ChainView(), v);
}
void MultiPresetMixer::SetGlobalGateRange(double v) { GlobalChainControls::SetGlobalGateRange(ChainView(), v); }
void MultiPresetMixer::SetGlobalGateStereoLink(bool on) {
    GlobalChainControls::SetGlobalGateStereoLink(ChainView(), on);
}
void MultiPresetMixer::SetGlobalTransposeEnabled(bool on) {
    GlobalChainControls::SetGlobalTransposeEnabled(ChainView(), on);
}
void MultiPresetMixer::SetGlobalTransposeSemitones(int semitones) {
    GlobalChainControls::SetGlobalTransposeSemitones(ChainView(), semitones);
}
void MultiPresetMixer::SetGlobalEqEnabled(bool on) { GlobalChainControls::SetGlobalEqEnabled(ChainView(), on); }
void MultiPresetMixer::SetGlobalEqBandGain(int band, double v) {
    GlobalChainControls::SetGlobalEqBandGain(ChainView(), band, v);
}
void MultiPresetMixer::SetGlobalEqBandFrequency(int band, double v) {
    GlobalChainControls::SetGlobalEqBandFrequency(ChainView(), band, v);
}
void MultiPresetMixer::SetGlobalEqBandQ(int band, double v) {
    GlobalChainControls::SetGlobalEqBandQ(ChainView(), band, v);
}
void MultiPresetMixer::SetGlobalEqShelfShape(int band, double v) {
    GlobalChainControls::SetGlobalEqShelfShape(ChainView(), band, v);
}
void MultiPresetMixer::SetGlobalDoublerEnabled(bool on) {
    GlobalChainControls::SetGlobalDoublerEnabled(ChainView(), on);
}
void MultiPresetMixer::SetGlobalDoublerTime(double ms) { GlobalChainControls::SetGlobalDoublerTime(ChainView(), ms); }
void MultiPresetMixer::SetGlobalDoublerMix(double mix) { GlobalChainControls::SetGlobalDoublerMix(ChainView(), mix); }
void MultiPresetMixer::SetGlobalDoublerDetune(double detune) {
    GlobalChainControls::SetGlobalDoublerDetune(ChainView(), detune);
}
void MultiPresetMixer::SetGlobalInputGain(double db) { GlobalChainControls::SetGlobalInputGain(ChainView(), db); }
void MultiPresetMixer::SetGlobalOutputGain(double db) {
    if (!std::isfinite(db)) return;
    outputGain.store(GlobalChainControls::SetGlobalOutputGain(ChainView(), db));
}

// ---- Deferred rebuilds ------------------------------------------------------------------

void MultiPresetMixer::CollectGraphRebuilds(RebuildBatch& batch) {
    const auto collect = [&batch](SignalGraphExecutor& executor) {
        if (std::unique_ptr<GraphRebuild> job = executor.CreateGraphRebuild()) {
            batch.emplace_back(&executor, std::move(job));
        }
    };
    for (auto& instance : instanceList.instances) {
        if (instance->IsLive()) collect(instance->executor);
    }
    collect(*globalChain.preExecutor);
    collect(*globalChain.postExecutor);
}

void MultiPresetMixer::CommitGraphRebuilds(RebuildBatch& batch) {
    for (auto& [executor, job] : batch) {
        bool installed = executor == globalChain.preExecutor.get() || executor == globalChain.postExecutor.get();
        for (const auto& instance : instanceList.instances) {
            installed = installed || (instance->IsLive() && &instance->executor == executor);
        }
        if (installed && job) executor->CommitGraphRebuild(job.get());
    }
}

// ---- Diagnostics and analysis -----------------------------------------------------------

int MultiPresetMixer::GetLatencySamples() const {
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
    if (stats.realTimeUs > 0.0) stats.dspLoadPercent = stats.totalProcessingTimeUs / stats.realTimeUs * 100.0;
    return stats;
}

void MultiPresetMixer::SetDiagnosticsEnabled(bool on) {
    Guard guard(instanceList);
    diagnostics.enabled = on;
    globalChain.preExecutor->diagnosticsEnabled.store(on);
    globalChain.postExecutor->diagnosticsEnabled.store(on);
    for (auto& instance : instanceList.instances) instance->executor.diagnosticsEnabled.store(on);
}

DiagnosticsSnapshot MultiPresetMixer::CollectSignalDiagnostics() const {
    Guard guard(instanceList);
    DiagnosticsSnapshot snapshot = SnapshotDiagnostics(diagnostics);
    std::vector<NodeDiagnosticsRecord> pre = globalChain.preExecutor->CollectNodeDiagnostics();
    std::vector<NodeDiagnosticsRecord> post = globalChain.postExecutor->CollectNodeDiagnostics();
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
    if (executor == nullptr || !executor->PointSpectrumTapAt(nodeId)) return false;
    return executor->ReadTap(bands, NowNs());
}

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
    for (auto& instance : instanceList.instances) instance->executor.ClearSpectrumTap();
}

void MultiPresetMixer::ClearLoudnessNodeTaps() {
    Guard guard(instanceList);
    globalChain.preExecutor->ClearLoudnessTap();
    globalChain.postExecutor->ClearLoudnessTap();
    for (auto& instance : instanceList.instances) instance->executor.ClearLoudnessTap();
}

bool MultiPresetMixer::ReadOutputAnalyzer(LoudnessReading& reading) {
    if (activeOutputAnalyzer.load() == nullptr) {
        if (!outputAnalyzer) outputAnalyzer = std::make_unique<LoudnessTap>();
        outputAnalyzer->Reset();
        activeOutputAnalyzer.store(outputAnalyzer.get());
    }
    reading = outputAnalyzer->Read(sampleRate, NowNs());
    return true;
}

void MultiPresetMixer::StopOutputAnalyzer() { activeOutputAnalyzer.store(nullptr); }

std::vector<NodeParameterSnapshot> MultiPresetMixer::CollectNodeParameterSnapshots(
    const std::string& type, const std::vector<std::string>& keys) const {
    std::vector<NodeParameterSnapshot> result;
    if (type.empty() || keys.empty()) return result;
    Guard guard(instanceList);
    const auto walk = [&](const SignalGraphExecutor& executor, const char* scope, const std::string& presetId) {
        for (const std::string& nodeId : executor.NodeIdsOfType(type, true)) {
            const EffectProcessor* processor = executor.GetNodeProcessor(nodeId);
            if (processor == nullptr) continue;
            NodeParameterSnapshot snapshot{scope, presetId, nodeId, {}};
            snapshot.values.reserve(keys.size());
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

std::vector<NodeParameterSnapshot> MultiPresetMixer::CollectNodeMidiReadbacks(const std::string& type) const {
    std::vector<NodeParameterSnapshot> result;
    if (type.empty()) return result;
    Guard guard(instanceList);
    const auto walk = [&](const SignalGraphExecutor& executor, const char* scope, const std::string& presetId) {
        for (const std::string& nodeId : executor.NodeIdsOfType(type, true)) {
            const EffectProcessor* processor = executor.GetNodeProcessor(nodeId);
            const NodeMidiBuffer* midi = processor != nullptr ? processor->GetMidiOutput() : nullptr;
            if (midi == nullptr) continue;
            result.push_back({scope, presetId, nodeId,
                              {static_cast<double>(midi->currentNote), static_cast<double>(midi->currentVelocity),
                               static_cast<double>(midi->currentChannel), static_cast<double>(midi->currentBend)}});
        }
    };
    walk(*globalChain.preExecutor, "pre", std::string());
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive()) walk(instance->executor, "preset", instance->presetId);
    }
    walk(*globalChain.postExecutor, "post", std::string());
    return result;
}

// ---- Audio thread -----------------------------------------------------------------------

void MultiPresetMixer::Process(const ChannelPair* input, const OutputChannelPair* output, int sampleCount) noexcept {
    midiOutput.Clear();
    midiOffset_ = 0;
    if (output == nullptr || sampleCount <= 0) return;
    if (prepared && maxBlockSize > 0 && sampleCount > maxBlockSize) {
        diagnostics.oversizedBlocks.fetch_add(1, std::memory_order_relaxed);
        int start = 0;
        while (start < sampleCount) {
            const int piece = std::min(std::max(maxBlockSize, 1), sampleCount - start);
            const ChannelPair in{input != nullptr && input->left != nullptr ? input->left + start : nullptr,
                                 input != nullptr && input->right != nullptr ? input->right + start : nullptr};
            const OutputChannelPair out{output->left != nullptr ? output->left + start : nullptr,
                                        output->right != nullptr ? output->right + start : nullptr};
            midiOffset_ = start;
            ProcessPiece(&in, &out, piece);
            start += piece;
        }
        return;
    }
    ProcessPiece(input, output, sampleCount);
}

void MultiPresetMixer::ProcessPiece(const ChannelPair* input, const OutputChannelPair* output,
                                    int sampleCount) noexcept {
    const bool monoOutput = hostOutputChannels < 2 || output->right == nullptr;
    if (prepared && output->left != nullptr && monoOutput && sampleCount <= static_cast<int>(foldLeft.size()) &&
        sampleCount <= static_cast<int>(foldRight.size())) {
        const OutputChannelPair fold{foldLeft.data(), foldRight.data()};
        RenderBlock(input, fold, sampleCount, monoOutputUnity.load(std::memory_order_relaxed) ? 1.4142135f : 1.0f);
        for (int i = 0; i < sampleCount; ++i) {
            const float x = (foldRight[i] + foldLeft[i]) * 0.5f;
            output->left[i] = x;
            if (output->right != nullptr) output->right[i] = x;
        }
        return;
    }
    RenderBlock(input, *output, sampleCount, 1.0f);
}

void MultiPresetMixer::RunInstanceJob(void* context, int index) noexcept {
    auto* mixer = static_cast<MultiPresetMixer*>(context);
    const InstanceJob& job = mixer->jobs[static_cast<std::size_t>(index)];
    // The presets already share the threads: effects inside them run their own parts in
    // line rather than wake more threads than there are cores.
    RealtimeWorkerPool::SerialOnlyScope serial;
    const float* in[2] = {job.inputLeft, job.inputRight};
    float* out[2] = {job.instance->outputLeft.data(), job.instance->outputRight.data()};
    job.instance->executor.Process(in, out, job.sampleCount);
}

void MultiPresetMixer::JoinInstanceJob(void* context, int index) noexcept {
    auto* mixer = static_cast<MultiPresetMixer*>(context);
    PresetInstance& p = *mixer->jobs[static_cast<std::size_t>(index)].instance;
    p.executor.AppendMidiOutput(mixer->midiOutput, mixer->midiOffset_);
    mixer->MixInstance(*mixer->splitContext_, p);
}

void MultiPresetMixer::RenderBlock(const ChannelPair* input, const OutputChannelPair& output, int sampleCount,
                                   float foldGain) noexcept {
    const int n = sampleCount;
    std::optional<RealtimeWorkerPool::SerialOnlyScope> serialOnly;
    if (!multiCoreEnabled.load(std::memory_order_relaxed)) serialOnly.emplace();

    if (!prepared || instanceList.instances.empty()) {
        Fill(output.left, n, 0.0f);
        Fill(output.right, n, 0.0f);
        return;
    }
    const float* rawL = input != nullptr ? input->left : nullptr;
    const float* rawR = input != nullptr ? input->right : nullptr;
    const float* L = rawL;
    const float* R = rawR;
    const bool diagnosticsOn = diagnostics.enabled;
    if (diagnosticsOn) diagnostics.Record(SignalDiagnostics::kInput, L, R, n);

    if (inputRouting == 0 && (L != nullptr || R != nullptr)) {
        const float* first = L != nullptr ? L : R;
        const float* second = R != nullptr ? R : L;
        float* cl = conditionedLeft.data();
        if (monoSource == 2) {
            for (int i = 0; i < n; ++i) cl[i] = (second[i] + first[i]) * 0.5f;
        } else {
            std::memmove(cl, monoSource == 1 ? second : first, sizeof(float) * static_cast<std::size_t>(n));
        }
        std::memcpy(conditionedRight.data(), cl, sizeof(float) * static_cast<std::size_t>(n));
        L = conditionedLeft.data();
        R = conditionedRight.data();
    }
    if (std::fabs(inputCalibrationGain - 1.0f) > 0.0001f) {
        const float gain = inputCalibrationGain;
        if (L != nullptr) {
            float* cl = conditionedLeft.data();
            for (int i = 0; i < n; ++i) cl[i] = L[i] * gain;
            L = cl;
        }
        if (R != nullptr) {
            float* cr = conditionedRight.data();
            for (int i = 0; i < n; ++i) cr[i] = R[i] * gain;
            R = cr;
        }
    }
    // A host input sample that is not finite plays as silence: it is no graph's doing,
    // so no graph is held or reset for it.
    if (!AllFinite(L, n) || !AllFinite(R, n)) {
        for (auto [channel, buffer] : {std::pair{&L, conditionedLeft.data()}, std::pair{&R, conditionedRight.data()}}) {
            if (*channel == nullptr) continue;
            if (*channel != buffer) std::memmove(buffer, *channel, sizeof(float) * static_cast<std::size_t>(n));
            ReplaceNonFinite(buffer, n);
            *channel = buffer;
        }
    }
    if (diagnosticsOn) {
        // Mostly the input passes as it came: its readout is already taken.
        if (L == rawL && R == rawR)
            diagnostics.conditionedInputStats = diagnostics.inputStats;
        else
            diagnostics.Record(SignalDiagnostics::kConditionedInput, L, R, n);
    }
    if (inputPeakHoldOn_.load(std::memory_order_relaxed)) {
        // The meter, when on, has just measured the same buffers.
        HoldInputPeak(diagnosticsOn ? static_cast<float>(diagnostics.conditionedInputStats.peak)
                                    : PeakAbsolute(L, R, n));
    }

    SignalGraphExecutor& pre = *globalChain.preExecutor;
    SignalGraphExecutor& post = *globalChain.postExecutor;
    if (inputRouting == 1) {
        const bool differ = L != nullptr && R != nullptr && L != R && n > 0 &&
                            std::memcmp(L, R, sizeof(float) * static_cast<std::size_t>(n)) != 0;
        if (!autoDetectMonoInput || L == nullptr || R == nullptr || n <= 0 || differ) {
            identicalLatched = false;
            identicalSamples = 0;
            inputIsMono = false;
        } else {
            bool nonZero = false;
            for (int i = 0; i < n && !nonZero; ++i) nonZero = L[i] != 0.0f;
            if (nonZero) {
                identicalSamples += n;
                if (identicalSamples >= monoDetectSamples) identicalLatched = true;
            }
            inputIsMono = identicalLatched;
        }
        const bool stereo = inputRouting != 0 && !inputIsMono;
        pre.SetStereoInput(stereo ? 1 : 0);
        const int instancesStereo = (pre.producesStereo || stereo) ? 1 : 0;
        if (instancesStereo != instancesStereoInput) instancesStereoInput = instancesStereo;
        for (auto& instance : instanceList.instances) instance->executor.SetStereoInput(instancesStereoInput.load());
    }

    if (pitchTracker->IsActive()) {
        const float* source = L != nullptr ? L : R;
        if (source != nullptr) pitchTracker->Process(source, n);
        if (!pitchTracker->PassesAudio()) {
            Fill(output.left, n, 0.0f);
            Fill(output.right, n, 0.0f);
            return;
        }
    }

    // The input meter already took this peak when it is on (the same raw buffers, NaN
    // passed over alike).
    const float inputPeak =
        diagnosticsOn ? static_cast<float>(diagnostics.inputStats.peak) : PeakAbsolute(rawL, rawR, n);
    bool sleepAllowed = silenceSkipEnabled && !silenceSkipBlocked && !pre.keepsRunning && !post.keepsRunning &&
                        !pitchTracker->IsActive() && !gateLearning.load(std::memory_order_relaxed);
    bool longTail = pre.longTail || post.longTail;
    for (const auto& instance : instanceList.instances) {
        sleepAllowed = sleepAllowed && !instance->executor.keepsRunning &&
                       instance->handOverState == PresetInstance::Steady;
        longTail = longTail || instance->executor.longTail;
    }
    if (!sleepAllowed) {
        sleeping = false;
        quietSamples = 0;
        quietInputPeak = 0.0f;
    } else if (sleeping) {
        if (inputPeak > wakeThreshold) {
            sleeping = false;
            quietSamples = 0;
            quietInputPeak = 0.0f;
        } else {
            Fill(output.left, n, 0.0f);
            Fill(output.right, n, 0.0f);
            if (diagnosticsOn) {
                for (SignalGraphExecutor* executor : {&pre, &post}) {
                    executor->lastProcessUs.store(0.0);
                    executor->loadPercent.store(0.0);
                }
                for (auto& instance : instanceList.instances) {
                    instance->executor.lastProcessUs.store(0.0);
                    instance->executor.loadPercent.store(0.0);
                }
                diagnostics.Record(SignalDiagnostics::kOutput, output.left, output.right, n);
            }
            return;
        }
    }

    {
        const float* in[2] = {L, R};
        float* out[2] = {preOutLeft.data(), preOutRight.data()};
        if (!pre.nonFiniteGuard.holding.load(std::memory_order_acquire)) {
            pre.Process(in, out, n);
            pre.AppendMidiOutput(midiOutput, midiOffset_);
        }
        GuardGraphOutput(pre, out[0], out[1], n);
    }
    double blockTime = pre.lastProcessUs.load(std::memory_order_relaxed);

    bool anySolo = false;
    for (const auto& instance : instanceList.instances) anySolo = anySolo || (instance->IsLive() && instance->solo);
    Fill(output.left, n, 0.0f);
    Fill(output.right, n, 0.0f);

    const auto audible = [anySolo](const PresetInstance& p) { return !p.muted && (!anySolo || p.solo); };
    const auto sounding = [](const PresetInstance& p) { return p.fadeGain > 0.0f || p.tailSamples > 0; };
    int activeCount = 0;
    long long weightedLoad = 0;
    // The graphs' own measured block times decide the split; until every active graph has
    // one, the type weights stand in.
    double measuredSum = 0.0, measuredLargest = 0.0;
    bool allMeasured = true;
    for (const auto& instance : instanceList.instances) {
        if (instance->IsLive() && (audible(*instance) || sounding(*instance))) {
            ++activeCount;
            weightedLoad += static_cast<long long>(n) * instance->weight;
            const float cost = instance->executor.measuredCostUs;
            allMeasured = allMeasured && cost >= 0.0f;
            measuredSum += cost;
            measuredLargest = std::max(measuredLargest, static_cast<double>(cost));
        }
    }
    const int workers = workerPool.WorkerCount();
    const bool pays = allMeasured ? SignalGraphExecutor::SplitPays(measuredSum, measuredLargest, activeCount, workers)
                                  : activeCount >= 3 || weightedLoad >= 9000;
    splitBackoff.Tick();
    const bool wanted = multiCoreEnabled.load(std::memory_order_relaxed) && workers > 0 && activeCount >= 2 && pays;
    const bool parallel = wanted && !splitBackoff.Holding();
    if (wanted && !parallel) workerPool.HeldBatch();
    // Written only when it changes: a worker reads the flag in the same block.
    for (auto& instance : instanceList.instances) {
        if (instance->executor.parallelLevelsAllowed == parallel) instance->executor.parallelLevelsAllowed = !parallel;
    }

    const BlockContext context{&blockTime, &anySolo, &n, &output};
    int jobCount = 0;
    for (auto& slot : instanceList.instances) {
        PresetInstance& p = *slot;
        if (!(audible(p) || sounding(p)) || p.IsFadedOut()) continue;
        // Silent until the message thread has reset it.
        if (p.executor.nonFiniteGuard.holding.load(std::memory_order_acquire)) {
            p.executor.nonFiniteGuard.heldSamples += n;
            continue;
        }
        const float* inL = preOutLeft.data();
        const float* inR = preOutRight.data();
        if (p.inputFadeActive) {
            p.WriteFadedInput(preOutLeft.data(), preOutRight.data(), n);
            inL = p.inputLeft.data();
            inR = p.inputRight.data();
        }
        if (parallel && jobCount < kJobCount) {
            // Rewritten only when it differs: the line then stays in the worker's cache.
            InstanceJob& job = jobs[static_cast<std::size_t>(jobCount++)];
            if (job.instance != &p || job.inputLeft != inL || job.inputRight != inR || job.sampleCount != n)
                job = InstanceJob{&p, inL, inR, n};
            continue;
        }
        const float* in[2] = {inL, inR};
        float* out[2] = {p.outputLeft.data(), p.outputRight.data()};
        p.executor.Process(in, out, n);
        p.executor.AppendMidiOutput(midiOutput, midiOffset_);
        MixInstance(context, p);
    }
    const bool splitBefore = std::exchange(splitLastBlock, jobCount > 0);
    if (jobCount > 0) {
        presetSplitBlocks.store(presetSplitBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const auto splitStart = std::chrono::steady_clock::now();
        // Each preset is mixed as soon as it and those before it are done (the serial
        // order, so the sum is the same), while the slower ones still run.
        splitContext_ = &context;
        workerPool.ReleaseWorkers(&MultiPresetMixer::RunInstanceJob, this, jobCount,
                                  &MultiPresetMixer::JoinInstanceJob);
        splitContext_ = nullptr;
        const double splitUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - splitStart).count();
        // A split that saved nothing against the serial estimate is not tried again for a
        // while (its time includes the mixing, so the judgement errs towards serial).
        if (allMeasured && splitBefore) splitBackoff.Judge(splitUs >= measuredSum);
    }

    instanceList.AdvanceFades(n);
    instanceList.ReapFadedOut();

    const float mixTarget = static_cast<float>(mixGainTarget.load(std::memory_order_relaxed));
    float current = mixGainCurrent;
    if (current != mixTarget) {
        const float step = static_cast<float>(100.0 / std::max(sampleRate, 1.0));
        for (int i = 0; i < n; ++i) {
            current += std::clamp(mixTarget - current, -step, step);
            if (output.left != nullptr) output.left[i] *= current;
            if (output.right != nullptr) output.right[i] *= current;
        }
        mixGainCurrent = current;
    } else if (current != 1.0f) {
        Scale(output.left, n, current);
        Scale(output.right, n, current);
    }

    {
        const float* in[2] = {output.left, output.right};
        float* out[2] = {postOutLeft.data(), postOutRight.data()};
        if (!post.nonFiniteGuard.holding.load(std::memory_order_acquire)) {
            post.Process(in, out, n);
            post.AppendMidiOutput(midiOutput, midiOffset_);
            blockTime += post.lastProcessUs.load(std::memory_order_relaxed);
        }
        GuardGraphOutput(post, out[0], out[1], n);
        if (output.left != nullptr) std::memcpy(output.left, postOutLeft.data(), sizeof(float) * std::size_t(n));
        if (output.right != nullptr) std::memcpy(output.right, postOutRight.data(), sizeof(float) * std::size_t(n));
    }

    const float outputPeak = PeakAbsolute(postOutLeft.data(), postOutRight.data(), n);
    if (inputPeak >= 0.0001f || outputPeak >= 0.000015f) {
        quietSamples = 0;
        quietInputPeak = 0.0f;
    } else {
        quietSamples += n;
        quietInputPeak = std::max(quietInputPeak, inputPeak);
        if (quietSamples >= (longTail ? silenceHoldLong : silenceHoldShort)) {
            sleeping = true;
            wakeThreshold = std::max(2.0f * quietInputPeak, 0.000001f);
        }
    }

    ApplyMasterGain(output, n, static_cast<float>(outputGain.load(std::memory_order_relaxed)) * foldGain,
                    outputMuted.load(std::memory_order_relaxed));
    // Every graph's output was checked; what the gains and the sums made of it is checked
    // here, before the meters, the analyzer and the limiter see it.
    if (ReplaceNonFinite(output.left, n) + ReplaceNonFinite(output.right, n) > 0)
        diagnostics.nonFiniteBlocks.fetch_add(1, std::memory_order_relaxed);

    if (diagnosticsOn) {
        diagnostics.Record(SignalDiagnostics::kOutput, output.left, output.right, n);
        const double blockSeconds = n / sampleRate;
        if (blockSeconds * 1000000.0 > 0.0) {
            const double load = (0.000001 / blockSeconds) * blockTime * 100.0;
            double peak = peakDspLoadPercent.load(std::memory_order_relaxed);
            while (load > peak && !peakDspLoadPercent.compare_exchange_weak(peak, load)) {
            }
        }
    }

    if (LoudnessTap* analyzer = activeOutputAnalyzer.load(std::memory_order_acquire)) {
        if (output.left != nullptr) analyzer->Push(output.left, output.right, n);
    }

    if (outputProtection.load(std::memory_order_relaxed)) {
        // The ceiling the user set ("audio.dsp.outputProtectionCeilingDbfs"), shared by the process.
        const double ceiling =
            DspLevels::ClampOutputCeilingDbfs(DspLevels::OutputProtectionCeilingDbfs().load(std::memory_order_relaxed));
        const float limit = static_cast<float>(std::pow(10.0, ceiling * 0.05));
        for (float* channel : {output.left, output.right}) {
            if (channel == nullptr) continue;
            for (int i = 0; i < n; ++i) channel[i] = std::clamp(channel[i], -limit, limit);
        }
    }
}

void MultiPresetMixer::MixInstance(const BlockContext& context, PresetInstance& p) noexcept {
    const int n = *context.sampleCount;
    *context.blockTime += p.executor.lastProcessUs.load(std::memory_order_relaxed);
    if (!GuardGraphOutput(p.executor, p.outputLeft.data(), p.outputRight.data(), n)) return;
    const bool silenced = p.muted || (*context.anySolo && !p.solo);
    const float target = silenced ? 0.0f : 1.0f;
    const float cur = p.fadeGain;
    if (cur <= 0.0f && target <= 0.0f) {
        p.tailSamples = std::max(0, p.tailSamples - n);
        return;
    }
    const float delta = static_cast<float>(n) / 1024.0f;
    const float next = target > cur ? std::min(cur + delta, target) : std::max(cur - delta, target);
    if (next != cur) p.fadeGain = next;
    if (next <= 0.0f) p.tailSamples = static_cast<int>(2.0 * sampleRate);
    auto [gainL, gainR] = PanGains(p.pan);
    gainL *= static_cast<float>(p.mix);
    gainR *= static_cast<float>(p.mix);
    float start = 1.0f;
    float end = 1.0f;
    if (p.handOverState != PresetInstance::Steady) std::tie(start, end) = p.BlockGains(n);
    float* outL = context.output->left;
    float* outR = context.output->right;
    const float* srcL = p.outputLeft.data();
    const float* srcR = p.outputRight.data();
    if (start == end && cur == next) {
        const float gl = start * gainL * cur;
        const float gr = start * gainR * cur;
        if (outL != nullptr) AddScaled(outL, srcL, gl, n);
        if (outR != nullptr) AddScaled(outR, srcR, gr, n);
        return;
    }
    float h = start;
    float f = cur;
    const float hStep = (end - start) / static_cast<float>(n);
    const float fStep = (next - cur) / static_cast<float>(n);
    for (int i = 0; i < n; ++i) {
        if (outL != nullptr) outL[i] += ((gainL * srcL[i]) * h) * f;
        if (outR != nullptr) outR[i] += ((gainR * srcR[i]) * h) * f;
        h += hStep;
        f += fStep;
    }
}

// ---- Output that is not finite ------------------------------------------------------

bool MultiPresetMixer::GuardGraphOutput(SignalGraphExecutor& executor, float* left, float* right, int n) noexcept {
    NonFiniteGuard& guard = executor.nonFiniteGuard;
    if (!guard.holding.load(std::memory_order_acquire)) {
        if (AllFinite(left, n) && AllFinite(right, n)) {
            guard.Passed(left, right, n, resumeFadeSamples_);
            return true;
        }
        guard.Trip(executor.FindNonFiniteSource(n));
        diagnostics.nonFiniteBlocks.fetch_add(1, std::memory_order_relaxed);
        nonFiniteWork_.store(true, std::memory_order_release);
    } else {
        guard.heldSamples += n;
    }
    Fill(left, n, 0.0f);
    Fill(right, n, 0.0f);
    return false;
}

bool MultiPresetMixer::RetryAfterEdit(PresetInstance& instance, bool changed) noexcept {
    if (changed) instance.executor.nonFiniteGuard.retryDue = true;
    return changed;
}

void MultiPresetMixer::ClearNonFiniteHolds() noexcept {
    const auto clear = [](SignalGraphExecutor& executor) { executor.nonFiniteGuard.Clear(false); };
    clear(*globalChain.preExecutor);
    clear(*globalChain.postExecutor);
    for (auto& instance : instanceList.instances) clear(instance->executor);
    nonFiniteWork_.store(false, std::memory_order_release);
}

std::vector<NonFiniteNotice> MultiPresetMixer::ServiceNonFiniteHolds() {
    std::vector<NonFiniteNotice> notices;
    if (!nonFiniteWork_.load(std::memory_order_acquire)) return notices;
    const auto clean = static_cast<std::int64_t>(std::max(sampleRate, 1.0));
    bool waiting = false;
    const auto service = [&](SignalGraphExecutor& executor, const char* scope, const PresetInstance* instance) {
        NonFiniteGuard& guard = executor.nonFiniteGuard;
        if (!guard.holding.load(std::memory_order_acquire)) return;
        if (!guard.tripSeen) {
            guard.tripSeen = true;
            // Told once: a graph that keeps failing says so the first time only; one that
            // had played finite output for a second since is a new incident.
            if (!guard.noticed || guard.cleanSamplesBeforeTrip >= clean) {
                guard.noticed = true;
                NonFiniteNotice notice;
                notice.scope = scope;
                if (instance != nullptr) {
                    notice.presetId = instance->presetId;
                    notice.presetName = instance->name;
                }
                notice.nodeId = guard.nodeId.data();
                if (const NodeState* state = executor.FindNodeState(notice.nodeId)) {
                    notice.nodeType = state->type;
                    const auto descriptor = EffectRegistry::Instance().FindDescriptor(state->resolvedType);
                    notice.nodeName = descriptor && !descriptor->name.empty() ? descriptor->name : state->type;
                }
                if (const GraphNode* node = executor.FindNodeDefinition(notice.nodeId); node && !node->label.empty())
                    notice.nodeName = node->label;
                notices.push_back(std::move(notice));
            }
        }
        if (guard.everReset && !guard.retryDue && guard.cleanSamplesBeforeTrip < clean && guard.heldSamples < clean) {
            waiting = true;
            return;
        }
        executor.Reset();
        guard.everReset = true;
        guard.Clear(true);
    };
    service(*globalChain.preExecutor, "pre", nullptr);
    for (auto& instance : instanceList.instances) service(instance->executor, "preset", instance.get());
    service(*globalChain.postExecutor, "post", nullptr);
    nonFiniteWork_.store(waiting, std::memory_order_release);
    return notices;
}

// ---- Master gain ---------------------------------------------------------------------

void MultiPresetMixer::ApplyMasterGain(const OutputChannelPair& output, int n, float target, bool muted) noexcept {
    if (!masterGainSeeded_) {
        masterGainSeeded_ = true;
        masterGainCurrent_ = target;
        masterGainTarget_ = target;
        masterGainRampLeft_ = 0;
    } else if (target != masterGainTarget_) {
        // From where the gain is now, so a target that moves every block makes one
        // continuous line; over the block at least, so that line has no corners inside
        // a block however long the blocks are.
        masterGainTarget_ = target;
        masterGainRampLeft_ = std::max(masterGainRampSamples_, n);
        masterGainStep_ = (static_cast<double>(target) - masterGainCurrent_) / masterGainRampLeft_;
    }
    if (muted) {
        Scale(output.left, n, 0.0f);
        Scale(output.right, n, 0.0f);
    }
    int i = 0;
    for (; i < n && masterGainRampLeft_ > 0; ++i) {
        masterGainCurrent_ += masterGainStep_;
        if (--masterGainRampLeft_ == 0) masterGainCurrent_ = masterGainTarget_;
        if (muted) continue;
        const float g = static_cast<float>(masterGainCurrent_);
        if (output.left != nullptr) output.left[i] *= g;
        if (output.right != nullptr) output.right[i] *= g;
    }
    const float g = static_cast<float>(masterGainCurrent_);
    if (muted || i >= n || g == 1.0f) return;
    if (output.left != nullptr) Scale(output.left + i, n - i, g);
    if (output.right != nullptr) Scale(output.right + i, n - i, g);
}

} // namespace tonewell
