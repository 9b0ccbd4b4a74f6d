// Slots and presets: the mixer's lifetime and preparation, preset instances and their
// hand-overs, slot settings, gains, tempo and tuner settings, input mode, node and
// by-type operations and deferred rebuilds.

#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <utility>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

#include "engine/graph/GraphNormalization.h"
#include "engine/EffectTypeRegistry.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/dsp/DspLevels.h"
#include "engine/dsp/FiniteSamples.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/MixerMath.h"
#include "engine/mixer/MultiPresetMixerInternal.h"

namespace tonewell {

namespace {

using mixer_internal::Guard;

} // namespace

MultiPresetMixer::MultiPresetMixer() : pitchTracker(std::make_unique<TunerEngine>()) {
    // A switch made on the audio thread appends without growing the list.
    instanceList.instances.reserve(32);
}

MultiPresetMixer::~MultiPresetMixer() {
    // The tuner, the worker pool and the retire queue are shut down while the instances and chains
    // still exist. The shared analyzer pointer is cleared before the analyzer itself is destroyed,
    // so the pointer does not outlive it.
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
    // One processor is left for the calling thread. 8 logical processors give 7 workers, 16 also
    // give 7, and 1 gives none; so does 0, which the standard library reports when the count is
    // unknown.
    const int others = logicalProcessors > 1 ? static_cast<int>(logicalProcessors) - 1 : 0;
    return std::min(others, 7);
}

// Recomputes what depends on the rate or block size, rebuilds the global chains, then prepares the
// listed instances. Running state such as detection counters, silence tracking and hand-overs
// restarts, since it was counted in samples of the old rate.
void MultiPresetMixer::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    prepared = true;
    // Jumps to the target, so no ramp begun before the call continues after it.
    mixGainCurrent = static_cast<float>(mixGainTarget.load());
    maxBlockSize = blockSize;
    // One second and five seconds in samples: 48000 and 240000 at 48 kHz.
    silenceHoldShort = static_cast<std::int64_t>(std::ceil(rate));
    silenceHoldLong = static_cast<std::int64_t>(std::ceil(5.0 * rate));
    sleeping = false;
    quietSamples = 0;
    quietInputPeak = 0.0f;
    instanceList.SetSampleRate(rate);
    retireQueue.Start();
    // Negative sizes become 0 before the cast, which would otherwise turn them into a huge
    // unsigned count.
    const std::size_t size = static_cast<std::size_t>(std::max(0, blockSize));
    for (std::vector<float>* buffer : {&conditionedLeft, &conditionedRight, &preOutLeft, &preOutRight, &postOutLeft,
                                       &postOutRight, &foldLeft, &foldRight}) {
        buffer->assign(size, 0.0f);
    }
    pitchTracker->Prepare(rate);
    // Configure empties the history and restarts its written count at 0, which is why the clock
    // offset returns to 0 next to it.
    inputHistory.Configure(static_cast<int>(std::lround(std::max(rate, 1.0) * kInputHistorySeconds)), blockSize);
    clockOffset_.store(0, std::memory_order_release);
    mixHistory.Configure(static_cast<int>(std::lround(std::max(rate, 1.0) * kMixHistorySeconds)), blockSize);
    for (std::vector<float>& part : overlapParts_) part.assign(size, 0.0f);
    overlapGainTrace_.assign(size, 1.0f);
    overlap_ = OverlapLevel{};
    {
        // Keeps the divisions below finite at a rate of 0. The exponential forms are smoothing
        // factors per chunk: at 48 kHz, 16 samples against 8 ms (384 samples) give 1 -
        // exp(-16/384), about 0.041, and 8 samples against 4 ms give the same.
        const double r = std::max(rate, 1.0);
        // 16-sample chunks: 8 ms for the short-term levels (a low string's period), the overlap gain moving 1
        // in 5 ms at most; 20 ms for each instance's own level.
        overlapSmoothing_ = static_cast<float>(1.0 - std::exp(-16.0 / (0.008 * r)));
        // A linear step per sample: at 48 kHz, 1/240, so a full change from 0 to 1 takes 240
        // samples.
        overlapSlew_ = static_cast<float>(1.0 / (0.005 * r));
        levelSmoothing_ = static_cast<float>(1.0 / (0.02 * r));
        // A tail's clash is judged over about 4 ms, and a ducked tail is back in 40 ms.
        tailPowerSmoothing_ = static_cast<float>(1.0 - std::exp(-8.0 / (0.004 * r)));
        tailRelease_ = static_cast<float>(1.0 / (0.04 * r));
        crossingScaleSmoothing_ = static_cast<float>(1.0 - std::exp(-1.0 / (0.005 * r)));
    }
    tailGuard_ = TailGuard{};
    recentPeak_ = {};
    // One second of input, in samples.
    monoDetectSamples = static_cast<std::int64_t>(rate);
    identicalSamples = 0;
    identicalLatched = false;
    inputIsMono = false;
    // The rebuild takes the output gain from the chain; the master gain a host state or
    // the page set must outlive a new rate or block size.
    const double masterGain = outputGain.load();
    // Set by hand because the graphs themselves have not changed, so no comparison would ask for
    // this rebuild.
    globalChain.needsRebuild = true;
    ApplyGlobalChain();
    outputGain.store(masterGain);
    for (auto& instance : instanceList.instances) instance->ResizeBuffers(blockSize);
    for (auto& instance : instanceList.instances) {
        // Outgoing instances are prepared as well; EndHandOvers further down ends their fades.
        instance->executor.Prepare(rate, blockSize);
        KeepPrepareNotices(instance->executor);
    }
    const double ramp = std::round(kMasterGainRampSeconds * rate);
    // Kept between 1 and 1000000 samples. The finiteness test comes before the cast, since
    // converting a NaN or an infinity to int is undefined.
    masterGainRampSamples_ = std::isfinite(ramp) && ramp >= 1.0 ? static_cast<int>(std::min(ramp, 1.0e6)) : 1;
    masterGainSeeded_ = false;
    const double muteFade = std::round(kOutputMuteFadeSeconds * rate);
    muteFadeSamples_ = std::isfinite(muteFade) && muteFade >= 1.0 ? static_cast<int>(std::min(muteFade, 1.0e6)) : 1;
    muteFadePos_ = muteFadeSamples_;
    const double fade = std::round(0.01 * rate);
    // At 48 kHz this is 480 samples; a rate too low for one whole sample still gives 1.
    resumeFadeSamples_ = std::isfinite(fade) && fade >= 1.0 ? static_cast<int>(std::min(fade, 1.0e6)) : 1;
    ClearNonFiniteHolds();
    // Every graph was prepared afresh, tails included: no switch has anything left to fade.
    instanceList.EndHandOvers();
    // Until a block has run, commits and swaps of staged instances take their immediate form
    // instead of the timed one.
    audioRan = false;
    if (multiCoreEnabled.load()) {
        // Reconfigured on each Prepare while multi-core is on; SetMultiCoreEnabled does the same
        // when it is switched on later.
        workerPool.Configure(WorkerCountFor(std::thread::hardware_concurrency()), false);
    } else {
        workerPool.Stop();
    }
}

// Restarts the running state but builds no graph and resizes no buffer. The input history is not
// emptied, so the clock is restarted through its offset, which is position minus samples written:
// with 96000 written it becomes -96000, and position 0 falls on the next sample.
void MultiPresetMixer::Reset() {
    mixGainCurrent = static_cast<float>(mixGainTarget.load());
    sleeping = false;
    quietSamples = 0;
    quietInputPeak = 0.0f;
    identicalSamples = 0;
    identicalLatched = false;
    inputIsMono = false;
    globalChain.preExecutor->Reset();
    globalChain.postExecutor->Reset();
    for (auto& instance : instanceList.instances) instance->executor.Reset();
    // Outgoing instances fall silent and are reaped by the next block.
    instanceList.EndHandOvers();
    overlap_ = OverlapLevel{};
    // A reset starts the clock again: what plays after it is what a fresh start plays.
    clockOffset_.store(-inputHistory.Written(), std::memory_order_release);
    masterGainSeeded_ = false;
    ClearNonFiniteHolds();
    audioRan = false;
}

void MultiPresetMixer::SetMultiCoreEnabled(bool on) {
    // exchange returns the previous setting, so repeating the current one neither stops nor
    // restarts the workers.
    if (multiCoreEnabled.exchange(on) == on) return;
    if (!on) {
        workerPool.Stop();
    } else if (prepared) {
        // Before the first Prepare just the flag is stored, and Prepare then sets up the pool from
        // it.
        workerPool.Configure(WorkerCountFor(std::thread::hardware_concurrency()), false);
    }
}

// ---- Instances --------------------------------------------------------------------------

std::unique_ptr<PresetInstance> MultiPresetMixer::CreateInstance(PresetGraphSource preset,
                                                                 const std::string& presetId,
                                                                 const std::string& name,
                                                                 Succession succession) {
    auto instance = std::make_unique<PresetInstance>();
    instance->presetId = presetId;
    instance->name = name;
    // A copy, so that normalization does not alter the caller's graph.
    SignalGraph graph = preset.graph;
    NormalizeSignalGraph(graph);
    SignalGraphExecutor& executor = instance->executor;
    // Given before BuildFromGraph, so that the nodes are built with the right resources, options
    // and channel modes. RecomputeChannelRouting sends later mode changes to listed instances.
    executor.context = executorContext;
    executor.typeConfig = typeConfigDefaults;
    executor.SetStereoInput(instancesStereoInput.load());
    executor.SetDualMono(dualMonoActive);
    {
        // Held for the search alone: the audio thread may change the list, but the long build
        // below must not keep its blocks waiting.
        Guard guard(instanceList);
        // Fresh takes no predecessor. Otherwise the live instance with the same id is preferred,
        // and ReplacesLive falls back to the last live, unmuted one in the list.
        PresetInstance* predecessor = succession == Succession::Fresh ? nullptr : instanceList.FindLive(presetId);
        if (predecessor == nullptr && succession == Succession::ReplacesLive) {
            // A muted one is dropped at the commit, before the hand-over could take from it.
            for (auto it = instanceList.instances.rbegin(); it != instanceList.instances.rend(); ++it) {
                if ((*it)->IsLive() && !(*it)->muted) {
                    predecessor = it->get();
                    break;
                }
            }
        }
        // Lent for the duration of the build. It is cleared on the normal and on the throwing
        // path, so the new executor keeps no pointer to one that may be destroyed before it.
        executor.predecessor = predecessor != nullptr ? &predecessor->executor : nullptr;
    }
    try {
        executor.BuildFromGraph(graph);
    } catch (...) {
        // Cleared before the exception goes on to the caller; the half-built instance is freed
        // during unwinding.
        executor.predecessor = nullptr;
        throw;
    }
    executor.predecessor = nullptr;
    executor.diagnosticsEnabled.store(diagnostics.enabled);
    // Read after the build, because the node types and the long-tail flag come from the built
    // graph.
    instance->weight = ComputeInstanceWeight(executor.ListNodeTypes());
    instance->hasLongTail = executor.longTail;
    // Without a known rate the executor stays unprepared; MultiPresetMixer::Prepare does it later
    // for listed instances.
    if (prepared) {
        executor.Prepare(sampleRate, maxBlockSize);
        KeepPrepareNotices(executor);
    }
    instance->ResizeBuffers(maxBlockSize);
    return instance;
}

void MultiPresetMixer::KeepPrepareNotices(SignalGraphExecutor& executor) {
    // Leaves before taking the lock when there is nothing to move.
    if (executor.prepareNotices.empty()) return;
    // Without an editor nobody takes them: only the newest few are kept.
    constexpr std::size_t kKept = 16;
    // A mutex of its own, so collecting notices does not hold up the instance list.
    std::lock_guard<std::mutex> lock(prepareNoticesMutex_);
    for (std::string& notice : executor.prepareNotices) prepareNotices_.push_back(std::move(notice));
    // The strings were moved out; clearing the list keeps the next call from adding their empty
    // remains.
    executor.prepareNotices.clear();
    // The oldest are dropped from the front: 14 held plus 5 new make 19, so the first 3 go.
    if (prepareNotices_.size() > kKept)
        prepareNotices_.erase(prepareNotices_.begin(), prepareNotices_.end() - static_cast<std::ptrdiff_t>(kKept));
}

std::vector<std::string> MultiPresetMixer::TakePrepareNotices() {
    std::lock_guard<std::mutex> lock(prepareNoticesMutex_);
    // Hands over the list and leaves an empty one behind, so a notice is delivered once.
    return std::exchange(prepareNotices_, {});
}

// Builds an executor outside the instance list, with no predecessor to take state from. It is
// returned unprepared: the caller must call Prepare with its own rate and block size before
// running it. Diagnostics, dual mono and parallel levels are off, whatever the mixer's own
// settings are.
std::unique_ptr<SignalGraphExecutor> MultiPresetMixer::BuildDetachedExecutor(PresetGraphSource preset,
                                                                             bool stereoInput) const {
    auto executor = std::make_unique<SignalGraphExecutor>();
    SignalGraph graph = preset.graph;
    NormalizeSignalGraph(graph);
    executor->context = executorContext;
    executor->typeConfig = typeConfigDefaults;
    executor->SetStereoInput(stereoInput ? 1 : 0);
    executor->SetDualMono(false);
    executor->BuildFromGraph(graph);
    executor->diagnosticsEnabled.store(false);
    executor->parallelLevelsAllowed = false;
    return executor;
}

bool MultiPresetMixer::AddInstance(PresetGraphSource preset, const std::string& presetId,
                                   const std::string& name) {
    // A live preset with this id blocks the call before the costly build starts.
    if (FindLive(presetId) != nullptr) return false;
    instanceList.Append(CreateInstance(preset, presetId, name));
    return true;
}

void MultiPresetMixer::StageInstance(PresetGraphSource preset, const std::string& presetId,
                                     const std::string& name) {
    // Builds and parks the instance without making it audible; AddStagedInstance,
    // CommitStagedInstance or SwapStagedInstance brings it into the list afterwards.
    instanceList.SetStaged(CreateInstance(preset, presetId, name));
}

bool MultiPresetMixer::AddStagedInstance(const std::string& presetId) { return instanceList.AddStaged(presetId); }

void MultiPresetMixer::CommitStagedInstance() {
    // A new preset starts at unity mix gain; the block ramp (10 ms) keeps the change click-free.
    // Before any block nothing was heard: the preset plays alone from the first one.
    if (audioRan ? instanceList.CommitStaged() : instanceList.CommitStagedAtOnce()) {
        // Reached when the commit succeeded. A failed one leaves the mix gain as the user set it.
        mixGainDb = 0.0;
        mixGainTarget.store(1.0);
        // With no sound before it there is nothing to ramp from, so the first block starts at
        // unity.
        if (!audioRan) mixGainCurrent = 1.0f;
    }
}

bool MultiPresetMixer::SwapStagedInstance(const std::string& presetId) {
    // Unlike a commit, a swap leaves the mix gain alone.
    return audioRan ? instanceList.SwapStaged(presetId) : instanceList.SwapStagedAtOnce(presetId);
}

void MultiPresetMixer::ReplaceAllInstances(std::vector<std::unique_ptr<PresetInstance>>& incoming) {
    ReplaceAllTimed(incoming, PresetInstanceList::Drop::Enqueue);
}

void MultiPresetMixer::ReplaceAllTimed(std::vector<std::unique_ptr<PresetInstance>>& incoming,
                                       PresetInstanceList::Drop drop, float crossing) {
    // Zero fade and zero delay are passed here. Dropping the master gain seed lets that gain start
    // afresh too, instead of moving from an old value.
    if (!audioRan) {
        // Nothing was heard: the state sounds alone from the first block.
        mixGainCurrent = static_cast<float>(mixGainTarget.load());
        masterGainSeeded_ = false;
        instanceList.ReplaceAll(incoming, 0, 0, drop);
        return;
    }
    // The slowest newcomer sets the time, as a commit of it alone would.
    const PresetInstance* slowest = nullptr;
    // Null entries are skipped, so an empty or all-null list leaves slowest null.
    for (const auto& instance : incoming) {
        if (instance && (slowest == nullptr || PresetInstanceList::Latency(*instance) >
                                                   PresetInstanceList::Latency(*slowest)))
            slowest = instance.get();
    }
    PresetInstanceList::SwitchTiming timing;
    // The fade used when nothing comes in: the outgoing presets still fade over 1024 samples.
    timing.fade = 1024;
    // Weighs the slowest newcomer's latency against the largest one now audible, so both sides of
    // the switch are taken into account.
    if (slowest != nullptr) timing = instanceList.ComputeSwitchTiming(*slowest, instanceList.LargestAudibleLatency());
    bool anyOutgoing = false;
    // Determined before ReplaceAll, which changes which instances are live. With no live preset
    // leaving, there is nothing to bridge and the delay is 0.
    for (const auto& instance : instanceList.instances) anyOutgoing = anyOutgoing || instance->IsLive();
    instanceList.ReplaceAll(incoming, timing.fade, anyOutgoing ? timing.delay : 0, drop, crossing);
}

bool MultiPresetMixer::ReplaceInstance(PresetGraphSource preset, const std::string& presetId,
                                       const std::string& name) {
    // Checked before the build, so an unknown id costs nothing. The swap can still fail
    // afterwards, and then the result is false as well.
    if (FindLive(presetId) == nullptr) return false;
    instanceList.SetStaged(CreateInstance(preset, presetId, name));
    if (!instanceList.SwapStaged(presetId)) return false;
    // Finishes the message-thread part of the hand-over right away, without waiting for the next
    // ServiceMessageThread call.
    CompleteInstanceHandOvers();
    return true;
}

void MultiPresetMixer::RemoveInstance(const std::string& presetId) { instanceList.Remove(presetId); }

bool MultiPresetMixer::RenameInstance(const std::string& oldId, const std::string& newId, const std::string& name) {
    return instanceList.Rename(oldId, newId, name);
}

void MultiPresetMixer::ServiceMessageThread() {
    // Both steps belong to the message thread, so this has to be called from there repeatedly for
    // hand-overs and serial releases to make progress.
    CompleteInstanceHandOvers();
    retireQueue.ReleaseSerialItems();
}

// Works in two stages: executors with open hand-overs are collected under the guard, then
// completed without it, so blocks can run in between.
void MultiPresetMixer::CompleteInstanceHandOvers() {
    std::vector<SignalGraphExecutor*> pending;
    {
        Guard guard(instanceList);
        for (auto& instance : instanceList.instances) {
            if (!instance->executor.handOvers.empty()) pending.push_back(&instance->executor);
        }
    }
    // Lets an executor ask whether a processor still exists before touching it, since instances
    // may have been reaped meanwhile. Outgoing instances count as well, as their processors are
    // still in the list. The guard is taken anew for each question.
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
    // A NaN would pass through std::clamp and end up in the stored mix. An id without a live
    // instance is ignored silently.
    if (!std::isfinite(mix)) return;
    if (PresetInstance* instance = FindLive(presetId)) instance->mix = std::clamp(mix, 0.0, 1.0);
}

void MultiPresetMixer::SetInstancePan(const std::string& presetId, double pan) {
    if (!std::isfinite(pan)) return;
    // The ends match PanGains: -1 gives gains of 1 and 0 (full left), 1 gives 0 and 1 (full
    // right), and 0 gives about 0.707 on both sides.
    if (PresetInstance* instance = FindLive(presetId)) instance->pan = std::clamp(pan, -1.0, 1.0);
}

void MultiPresetMixer::SetInstanceMute(const std::string& presetId, bool muted) {
    if (PresetInstance* instance = FindLive(presetId)) instance->muted = muted;
}

void MultiPresetMixer::SetInstanceSolo(const std::string& presetId, bool solo) {
    if (PresetInstance* instance = FindLive(presetId)) instance->solo = solo;
}

std::optional<MultiPresetMixer::SlotState> MultiPresetMixer::GetSlotState(const std::string& presetId) const {
    // Guarded, so that callers need not keep the blocks out for a look (the audio thread
    // may make a switch, or reap).
    Guard guard(instanceList);
    const PresetInstance* instance = FindLive(presetId);
    if (instance == nullptr) return std::nullopt;
    // Copied by value, so the result stays valid after the guard is released, even if the instance
    // is then removed.
    return SlotState{instance->presetId, instance->name, instance->mix, instance->muted, instance->solo, instance->pan};
}

std::vector<std::string> MultiPresetMixer::GetActivePresetIds() const {
    Guard guard(instanceList);
    std::vector<std::string> ids;
    ids.reserve(instanceList.instances.size());
    for (const auto& instance : instanceList.instances) {
        // Presets that are fading out are still in the list but no longer count as active.
        if (instance->IsLive()) ids.push_back(instance->presetId);
    }
    return ids;
}

// ---- Gains and output -------------------------------------------------------------------

void MultiPresetMixer::SetMixGainDb(double db) {
    if (!std::isfinite(db)) return;
    mixGainDb = std::clamp(db, kMinMixGainDb, kMaxMixGainDb);
    // Just the target moves here; the blocks bring mixGainCurrent up to it. -6 dB is stored as
    // about 0.501. mixGainDb keeps the clamped decibel value.
    mixGainTarget.store(std::pow(10.0, mixGainDb / 20.0));
}

void MultiPresetMixer::SetMasterGain(double linear) {
    if (!std::isfinite(linear)) return;
    // Takes a linear gain, unlike the mix gain, so 0 is allowed and means silence. A non-finite
    // value leaves the current gain in force.
    outputGain.store(std::clamp(linear, 0.0, kMaxOutputGain));
}

void MultiPresetMixer::SetInputCalibrationDb(double db) {
    // A non-finite value resets the calibration to 0 dB, a gain of 1, where the mix and master
    // setters ignore it. 24 dB gives a gain of about 15.8.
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
    // Raises the held value without a lock. A failed exchange reloads held, and the comparison
    // runs again: with 0.5 held and a peak of 0.8, a 0.9 stored in between makes the exchange
    // fail, held becomes 0.9, and the loop ends without lowering it.
    while (peak > held && !heldInputPeak_.compare_exchange_weak(held, peak, std::memory_order_release,
                                                                std::memory_order_relaxed)) {
    }
}

void MultiPresetMixer::SetTempo(double bpm) {
    // Outgoing instances are included, so their remaining sound follows the same tempo.
    for (auto& instance : instanceList.instances) instance->executor.SetTempo(bpm);
    globalChain.preExecutor->SetTempo(bpm);
    globalChain.postExecutor->SetTempo(bpm);
}

void MultiPresetMixer::SetTransport(const HostTransport& transport) noexcept {
    // Read once and used for both the offset and the clock position, so the two agree.
    const std::int64_t written = inputHistory.Written();
    // Anchors the clock to the host while it rolls: position 48000 with 10000 samples written
    // gives an offset of 38000, and 512 samples later the clock stands at 48512. When the host
    // stops, the last offset remains and the clock goes on with the samples written.
    if (transport.Rolling()) clockOffset_.store(transport.samplePosition - written, std::memory_order_release);
    clockedTransport_ = transport;
    clockedTransport_.hasClock = true;
    clockedTransport_.clockPosition = ClockAt(written);
    // Instances that follow the clock get the transport with the mixer's position added; the
    // others get the host's transport unchanged, as do both global chains below.
    for (auto& instance : instanceList.instances)
        instance->executor.SetTransport(instance->followsClock ? clockedTransport_ : transport);
    globalChain.preExecutor->SetTransport(transport);
    globalChain.postExecutor->SetTransport(transport);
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
    // Forced stereo and mono mode exclude each other. Switching forced stereo off again does not
    // bring mono mode back.
    if (on) monoMode = false;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetHostChannelCounts(int inputs, int outputs) {
    // Counts of 0 or below become 1, so the routing has to tell apart just one channel from two or
    // more.
    hostInputChannels = inputs < 2 ? 1 : inputs;
    hostOutputChannels = outputs < 2 ? 1 : outputs;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetMonoMode(bool on) {
    // Forced stereo wins over the request, and the value written to the chain document is the one
    // in effect, not the one asked for.
    monoMode = forceStereoInput ? false : on;
    globalChain.chain.monoMode = monoMode;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetDualMono(bool on) {
    dualMono = on;
    // Stored in the document too, so that applying its scalars again yields the same mode.
    globalChain.chain.dualMono = on;
    RecomputeChannelRouting();
}

void MultiPresetMixer::SetInputChannel(int channel) {
    // The same range EnsureGlobalChainNodes enforces on documents.
    inputChannel = std::clamp(channel, 0, 2);
    globalChain.chain.inputChannel = inputChannel;
    RecomputeChannelRouting();
}

void MultiPresetMixer::EnsureRightChannelInstances() {
    globalChain.preExecutor->EnsureRightChannelInstances();
    globalChain.postExecutor->EnsureRightChannelInstances();
    // Taken after the global chains are done: it protects the instance list, which they are not
    // part of.
    Guard guard(instanceList);
    for (auto& instance : instanceList.instances) instance->executor.EnsureRightChannelInstances();
}

int MultiPresetMixer::CountNodesMissingRightChannel() const {
    std::size_t count = globalChain.preExecutor->ListMissingRightChannelInstances().size() +
                        globalChain.postExecutor->ListMissingRightChannelInstances().size();
    Guard guard(instanceList);
    for (const auto& instance : instanceList.instances) {
        // Outgoing instances are left out of the count, although EnsureRightChannelInstances
        // serves them too.
        if (instance->IsLive()) count += instance->executor.ListMissingRightChannelInstances().size();
    }
    return static_cast<int>(count);
}

// Carries the chain's modes and gains over to the mixer. A non-finite gain leaves the running one
// as it is, although ClampGainDb alone would make it 0 dB. An output gain of -6 dB becomes about
// 0.501 in outputGain, the same value SetMasterGain writes. Routing is recomputed once, after all
// the modes are in.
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

// Forgets both the running count and the verdict, so that detection starts from nothing.
// RecomputeChannelRouting calls it before it reads inputIsMono.
void MultiPresetMixer::ResetDetection() noexcept {
    identicalSamples = 0;
    identicalLatched = false;
    inputIsMono = false;
}

void MultiPresetMixer::RecomputeChannelRouting() {
    // The cases go by precedence: a single host input overrides everything, then mono mode, then
    // dual mono into a single output. What remains uses both input channels. Routing 0 feeds one
    // signal chosen by monoSource, 1 is stereo and 2 is dual mono.
    if (hostInputChannels < 2) {
        inputRouting = 0;
        monoSource = 0;
        ResetDetection();
    } else if (!forceStereoInput && monoMode) {
        // Mono mode takes the selected input channel as its source, a value from 0 to 2.
        inputRouting = 0;
        monoSource = inputChannel;
        ResetDetection();
    } else if (dualMono && hostOutputChannels < 2) {
        inputRouting = 0;
        monoSource = 2;
        ResetDetection();
    } else {
        // With two inputs and two outputs and mono mode off, dual mono gives routing 2 and plain
        // stereo gives 1. Plain stereo keeps the detection state, so an input already found to be
        // mono stays so when an unrelated setting triggers this call.
        inputRouting = dualMono ? 2 : 1;
        monoSource = 0;
        if (dualMono) ResetDetection();
    }
    // Computed after the branches, because they may have cleared inputIsMono.
    const bool stereo = inputRouting != 0 && !inputIsMono;
    dualMonoActive = inputRouting == 2;
    globalChain.preExecutor->SetStereoInput(stereo ? 1 : 0);
    globalChain.preExecutor->SetDualMono(dualMonoActive);
    // The post-chain gets stereo input in every routing, as it does in
    // GlobalChainRuntime::Rebuild.
    globalChain.postExecutor->SetStereoInput(1);
    globalChain.postExecutor->SetDualMono(dualMonoActive);
    // Read after the pre-chain has received its new modes. A mono input still leads to stereo
    // presets when the pre-chain itself produces stereo.
    instancesStereoInput = (globalChain.preExecutor->producesStereo || stereo) ? 1 : 0;
    // CreateInstance reads the same two values, so instances built later start with matching
    // modes.
    for (auto& instance : instanceList.instances) {
        instance->executor.SetStereoInput(instancesStereoInput.load());
        instance->executor.SetDualMono(dualMonoActive);
    }
}

// ---- Node operations --------------------------------------------------------------------

bool MultiPresetMixer::SetInstanceNodeEnabled(const std::string& presetId, const std::string& nodeId, bool on) {
    PresetInstance* instance = FindLive(presetId);
    // The edit is carried out first, and RetryAfterEdit receives its result. An unknown preset
    // gives false without any edit.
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
    // Returns the processor and does not go through RetryAfterEdit as SetInstanceNodeConfig does.
    // The executor keeps ownership, so the pointer must not outlive the node.
    return instance != nullptr ? instance->executor.StoreNodeConfig(nodeId, key, value) : nullptr;
}

std::string MultiPresetMixer::GetInstanceNodeConfig(const std::string& presetId, const std::string& nodeId,
                                                    const std::string& key) const {
    const PresetInstance* instance = FindLive(presetId);
    // An unknown preset reads as an empty string, not as an error.
    return instance != nullptr ? instance->executor.GetNodeConfig(nodeId, key) : std::string();
}

EffectProcessor* MultiPresetMixer::FindInstanceNodeProcessor(const std::string& presetId,
                                                             const std::string& nodeId) const {
    const PresetInstance* instance = FindLive(presetId);
    // A borrowed pointer, null for an unknown preset; removing or replacing the instance can end
    // its life.
    return instance != nullptr ? instance->executor.GetNodeProcessor(nodeId) : nullptr;
}

EffectProcessor* MultiPresetMixer::FindPreChainNodeProcessor(const std::string& nodeId) const {
    return globalChain.preExecutor->GetNodeProcessor(nodeId);
}

EffectProcessor* MultiPresetMixer::FindGlobalChainNodeProcessor(const std::string& nodeId) const {
    // If both chains use the same node id, the pre-chain's node is returned.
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
    // Visits outgoing instances as well, and presets before the two global chains. No guard is
    // taken here, so the list must not change while fn runs.
    for (auto& instance : instanceList.instances) fn(instance->executor);
    fn(*globalChain.preExecutor);
    fn(*globalChain.postExecutor);
}

std::string MultiPresetMixer::SetTypeConfig(const std::string& type, const std::string& key,
                                            const std::string& value) {
    // Stored first, so instances created later start with the value; CreateInstance copies the
    // whole map. It remains even if a current node refuses it.
    typeConfigDefaults[type][key] = value;
    std::string refusal;
    ForEachExecutor([&](SignalGraphExecutor& executor) {
        // Kept in the executor's own options too, beside the change made to its existing nodes on
        // the next line.
        executor.typeConfig[type][key] = value;
        std::string r = executor.SetConfigForType(type, key, value);
        // The first refusal is returned, but the loop goes on, so the remaining executors still
        // get the value.
        if (refusal.empty()) refusal = std::move(r);
    });
    return refusal;
}

void MultiPresetMixer::ApplyConfigForType(const std::string& type, const std::string& key,
                                          const std::string& value) {
    // Reaches the nodes that exist now and stores no default, so presets created later do not
    // receive it. Refusals are not reported.
    ForEachExecutor([&](SignalGraphExecutor& executor) { executor.SetConfigForType(type, key, value); });
}

std::optional<MultiPresetMixer::NodeLocation> MultiPresetMixer::FindFirstNodeOfType(const std::string& type) const {
    // Searches live presets in list order and leaves out the global chains; an empty id means the
    // executor has no node of the type.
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
    const std::string resolved = EffectTypes().ResolveAlias(type);
    for (auto& instance : instanceList.instances) {
        if (!instance->IsLive()) continue;
        // Falls back to the name as given when the registry resolves it to nothing.
        NodeRef ref = instance->executor.FindNodeOfType(resolved.empty() ? type : resolved);
        if (!ref.Empty()) {
            instance->executor.SetNodeRefParameter(ref, key, value);
            // Stops at the first live preset that has the type, whereas SetEnabledForType changes
            // all live ones. True says that a node was found, not that it accepted the key.
            return true;
        }
    }
    return false;
}

bool MultiPresetMixer::SetEnabledForType(const std::string& type, bool on) {
    bool any = false;
    for (auto& instance : instanceList.instances) {
        // The call stands left of `|| any` on purpose: the other way round, the first success
        // would short-circuit it and skip the remaining presets.
        if (instance->IsLive()) any = instance->executor.SetEnabledForType(type, on) || any;
    }
    return any;
}

bool MultiPresetMixer::SetEnabledForType(const std::string& type, bool on, bool resolveAliases) {
    return SetEnabledForType(resolveAliases ? EffectTypes().ResolveAlias(type) : type, on);
}

// ---- Deferred rebuilds ------------------------------------------------------------------

void MultiPresetMixer::CollectGraphRebuilds(RebuildBatch& batch) {
    const auto collect = [&batch](SignalGraphExecutor& executor) {
        // Executors with nothing to rebuild return null and add no entry. The batch owns the jobs
        // but just points at the executors, which may be gone by the time it is committed.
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
        // The pointer is compared by address and not dereferenced until it is found among the
        // current executors. A preset may have been removed, or the global executors swapped,
        // since the batch was collected; such a job is skipped.
        bool installed = executor == globalChain.preExecutor.get() || executor == globalChain.postExecutor.get();
        for (const auto& instance : instanceList.instances) {
            // An instance that has started to fade out since then no longer counts, so its rebuild
            // is dropped.
            installed = installed || (instance->IsLive() && &instance->executor == executor);
        }
        if (installed && job) executor->CommitGraphRebuild(job.get());
    }
}

} // namespace tonewell
