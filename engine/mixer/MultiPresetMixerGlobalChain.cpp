// The global chain: building, staging and committing it, and its controls (pickup
// match, gate, transpose, EQ, doubler, input and output gain).

#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/mixer/GlobalChainControls.h"

namespace tonewell {

// ---- Global chain -----------------------------------------------------------------------

GlobalChainBuildContext MultiPresetMixer::MakeBuildContext() const {
    // A snapshot of the mixer's current settings for one build. ApplyGlobalChain and
    // StageGlobalChain each take a fresh one, so a chain is built for the sample rate, block size
    // and input layout in force at that call.
    GlobalChainBuildContext ctx;
    ctx.executorContext = executorContext;
    // Handed over by address, so the context must not outlive the mixer it came from.
    ctx.typeConfigDefaults = &typeConfigDefaults;
    ctx.diagnosticsEnabled = diagnostics.enabled;
    ctx.prepared = prepared;
    ctx.sampleRate = sampleRate;
    ctx.maxBlockSize = maxBlockSize;
    // Routing 0 feeds one source to both sides in RenderBlock, so it counts as mono here whatever
    // the host sends. With routing 1 and inputIsMono latched the result is 0 as well; once the two
    // sides differ it is 1.
    ctx.preChainStereoInput = (inputRouting != 0 && !inputIsMono) ? 1 : 0;
    ctx.dualMono = inputRouting == 2;
    return ctx;
}

// The gain and the routing follow only when RebuildIfNeeded reports a rebuild. The chain keeps its
// output gain in dB while the audio side multiplies by a factor: -6 dB is stored as 10^(-0.3),
// about 0.501.
void MultiPresetMixer::ApplyGlobalChain() {
    if (globalChain.RebuildIfNeeded(MakeBuildContext())) {
        outputGain.store(std::pow(10.0, globalChain.chain.outputGain / 20.0));
        RecomputeChannelRouting();
    }
}

// Replaces the chain at once, where StageGlobalChain and CommitGlobalChain do it in two steps. The
// nodes are completed before the chain is handed over, so the rebuild at the end works on the
// completed chain.
void MultiPresetMixer::SetGlobalChain(GlobalSignalChain chain) {
    GlobalChainRuntime::EnsureGlobalChainNodes(chain);
    globalChain.Assign(std::move(chain));
    // Read from the member, because the argument has been moved from.
    ApplyChainScalars(globalChain.chain);
    ApplyGlobalChain();
}

// First half of a two-step change: the chain's scalars stay as they are until CommitGlobalChain.
// The result is whatever Stage reports.
bool MultiPresetMixer::StageGlobalChain(GlobalSignalChain chain) {
    GlobalChainRuntime::EnsureGlobalChainNodes(chain);
    // This has to come before the move below, which gives the chain away.
    if (chain.dualMono) EnsureRightChannelInstances();
    return globalChain.Stage(std::move(chain), MakeBuildContext());
}

void MultiPresetMixer::CommitGlobalChain() {
    // When Commit returns false the scalars are left alone, so they do not run ahead of the chain
    // in use.
    if (globalChain.Commit()) ApplyChainScalars(globalChain.chain);
}

// Made anew for each control call and not stored, so a control works on the chain and executors
// held at that moment. Both executors must exist, as they are dereferenced here.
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
    // A NaN or infinite gain is dropped before it reaches the chain or the atomic; stored, it
    // would be multiplied into the samples by ApplyMasterGain.
    if (!std::isfinite(db)) return;
    // The control returns the value RenderBlock multiplies by. The audio side picks it up at its
    // next block and ramps to it, so no smoothing is needed here.
    outputGain.store(GlobalChainControls::SetGlobalOutputGain(ChainView(), db));
}

} // namespace tonewell
