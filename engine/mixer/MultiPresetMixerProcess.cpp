// The audio run: each block through the tuner, the global chain around the preset
// instances (spread over the worker pool), the meters and the master gain; and the guard against output that is not
// finite, with the message-thread service that releases the graphs it holds silent.

#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>

#include "engine/graph/GraphNormalization.h"
#include "engine/EffectTypeRegistry.h"
#include "engine/NodeMidiBuffer.h"
#include "engine/dsp/DspLevels.h"
#include "engine/dsp/FiniteSamples.h"
#include "engine/mixer/GlobalChainControls.h"
#include "engine/mixer/MixerMath.h"

namespace tonewell {

namespace {

// A missing channel is passed over, so callers can hand on the host's right pointer without
// testing it for mono output.
void Fill(float* channel, int n, float value) noexcept {
    if (channel != nullptr) std::fill(channel, channel + n, value);
}

void Scale(float* channel, int n, float gain) noexcept {
    if (channel == nullptr) return;
    for (int i = 0; i < n; ++i) channel[i] *= gain;
}

} // namespace

// ---- Audio thread -----------------------------------------------------------------------

void MultiPresetMixer::Process(const ChannelPair* input, const OutputChannelPair* output, int sampleCount) noexcept {
    // Cleared once per host block and ahead of the early return, so no events of the previous
    // block remain. The pieces of an oversized block then append to the same buffer.
    midiOutput.Clear();
    midiOffset_ = 0;
    if (output == nullptr || sampleCount <= 0) return;
    if (prepared) {
        // A switch handed over by the message thread is made first, before the block
        // counts as heard (a switch before any sound is made at once).
        TakePendingSwitch();
        // The flag is read before it is written, so after the first block its cache line is not
        // dirtied again. The thread id below is handled the same way.
        if (!audioRan.load(std::memory_order_relaxed)) audioRan.store(true, std::memory_order_release);
        // Records the size the graphs really see: a host block of 1200 with maxBlockSize 512 is
        // noted as 512. The inner max keeps the bound at 1 or more.
        lastBlockSize_.store(std::min(sampleCount, std::max(maxBlockSize, 1)), std::memory_order_relaxed);
        const auto self = std::this_thread::get_id();
        if (audioThread_.load(std::memory_order_relaxed) != self) audioThread_.store(self, std::memory_order_release);
        lastBlockNanos_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch())
                                  .count(),
                              std::memory_order_release);
    }
    // A block larger than was prepared for is cut into pieces of at most maxBlockSize. With 1200
    // samples and a limit of 512 the pieces are 512, 512 and 176, starting at 0, 512 and 1024.
    if (prepared && maxBlockSize > 0 && sampleCount > maxBlockSize) {
        diagnostics.oversizedBlocks.fetch_add(1, std::memory_order_relaxed);
        int start = 0;
        while (start < sampleCount) {
            const int piece = std::min(std::max(maxBlockSize, 1), sampleCount - start);
            // A null channel stays null for every piece; adding the offset to it would give a
            // pointer that passes the later null checks.
            const ChannelPair in{input != nullptr && input->left != nullptr ? input->left + start : nullptr,
                                 input != nullptr && input->right != nullptr ? input->right + start : nullptr};
            const OutputChannelPair out{output->left != nullptr ? output->left + start : nullptr,
                                        output->right != nullptr ? output->right + start : nullptr};
            // Lets the graphs' MIDI events be placed relative to the whole host block rather than
            // to this piece.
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
    // The host may declare one channel yet still pass a right pointer, or declare two and pass
    // none. Either way the mix is rendered in stereo into the fold buffers and averaged.
    const bool monoOutput = hostOutputChannels < 2 || output->right == nullptr;
    if (prepared && output->left != nullptr && monoOutput && sampleCount <= static_cast<int>(foldLeft.size()) &&
        sampleCount <= static_cast<int>(foldRight.size())) {
        const OutputChannelPair fold{foldLeft.data(), foldRight.data()};
        // The fold gain goes in with the master gain, ahead of the output ceiling, so the ceiling
        // holds for the folded signal too: the average of two samples within the limit is within
        // it. With equal sides of 0.5 the average is 0.5, or about 0.707 with the 1.4142135
        // factor.
        RenderBlock(input, fold, sampleCount, monoOutputUnity.load(std::memory_order_relaxed) ? 1.4142135f : 1.0f);
        for (int i = 0; i < sampleCount; ++i) {
            const float x = (foldRight[i] + foldLeft[i]) * 0.5f;
            output->left[i] = x;
            if (output->right != nullptr) output->right[i] = x;
        }
        return;
    }
    // Stereo output comes here, and so does a block that does not fit the fold buffers or has no
    // left channel.
    RenderBlock(input, *output, sampleCount, 1.0f);
}

// Renders one preset, possibly beside others, so it writes to that instance's own output buffers
// and leaves the shared mix and MIDI buffer to JoinInstanceJob. The job entry was filled by
// RenderBlock before the workers were released.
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

// Second half of a job: touches what the presets share, namely the MIDI buffer, the block time and
// the output sums. It must not run for two jobs at once. splitContext_ points into RenderBlock's
// stack and is set just for the time of the batch.
void MultiPresetMixer::JoinInstanceJob(void* context, int index) noexcept {
    auto* mixer = static_cast<MultiPresetMixer*>(context);
    PresetInstance& p = *mixer->jobs[static_cast<std::size_t>(index)].instance;
    p.executor.AppendMidiOutput(mixer->midiOutput, mixer->midiOffset_);
    mixer->MixInstance(*mixer->splitContext_, p);
}

void MultiPresetMixer::RenderBlock(const ChannelPair* input, const OutputChannelPair& output, int sampleCount,
                                   float foldGain) noexcept {
    const int n = sampleCount;
    // Held in an optional so that, with multi-core off, the scope lasts until this method returns
    // and covers the pre graph, the presets and the post graph alike.
    std::optional<RealtimeWorkerPool::SerialOnlyScope> serialOnly;
    if (!multiCoreEnabled.load(std::memory_order_relaxed)) serialOnly.emplace();

    // With nothing to play, the output still has to be written, as the host's buffer may hold
    // anything. The histories are fed silence so that they keep pace with time.
    if (!prepared || instanceList.instances.empty()) {
        if (prepared) WriteHistorySilence(n);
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

    // Routing 0 makes one signal and gives it to both sides: monoSource 2 averages the channels, 1
    // takes the second, anything else the first. If the host supplies a single channel it stands
    // in for the other, so each setting yields that channel.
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
    // A gain within 0.0001 of 1 is treated as unity, which leaves L and R on their present buffers
    // and saves a copy. After the mono step the scaling runs in place, sample by sample.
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
        // The host's input is const, so a channel still pointing there is copied to the mixer's
        // own buffer before the bad samples are replaced. One already conditioned is mended where
        // it lies.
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
            diagnostics.Set(SignalDiagnostics::kConditionedInput, diagnostics.inputStats);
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
        // Compares bits, not values, so 0.0 against -0.0 counts as different. Two equal pointers
        // are the same signal and need no comparison.
        const bool differ = L != nullptr && R != nullptr && L != R && n > 0 &&
                            std::memcmp(L, R, sizeof(float) * static_cast<std::size_t>(n)) != 0;
        if (!autoDetectMonoInput || L == nullptr || R == nullptr || n <= 0 || differ) {
            // One differing block ends the mono state at once, while reaching it takes a run of
            // matching sound. Real stereo is therefore not held back by the detection.
            identicalLatched = false;
            identicalSamples = 0;
            inputIsMono = false;
        } else {
            // Matching silence proves nothing about the source: it neither adds to the run nor
            // breaks it. If monoDetectSamples were 48000, blocks of 512 with sound in them would
            // latch at the 94th.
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
        // The presets need stereo input if the pre graph widens a mono signal, even when the
        // source itself is mono.
        const int instancesStereo = (pre.producesStereo || stereo) ? 1 : 0;
        if (instancesStereo != instancesStereoInput) instancesStereoInput = instancesStereo;
        for (auto& instance : instanceList.instances) instance->executor.SetStereoInput(instancesStereoInput.load());
    }

    // The tuner listens to the conditioned input, left side first. When it does not pass audio the
    // block ends here: no graph runs and no fade or gain ramp moves, so they go on from the same
    // point afterwards.
    if (pitchTracker->IsActive()) {
        const float* source = L != nullptr ? L : R;
        if (source != nullptr) pitchTracker->Process(source, n);
        if (!pitchTracker->PassesAudio()) {
            WriteHistorySilence(n);
            Fill(output.left, n, 0.0f);
            Fill(output.right, n, 0.0f);
            return;
        }
    }

    // The input meter already took this peak when it is on (the same raw buffers, NaN
    // passed over alike).
    const float inputPeak =
        diagnosticsOn ? static_cast<float>(diagnostics.inputStats.peak) : PeakAbsolute(rawL, rawR, n);
    // Sleep skips the graphs altogether, so one member that must keep running, an active tuner or
    // gate learning rules it out for the whole mixer.
    bool sleepAllowed = silenceSkipEnabled && !silenceSkipBlocked && !pre.keepsRunning && !post.keepsRunning &&
                        !pitchTracker->IsActive() && !gateLearning.load(std::memory_order_relaxed);
    bool longTail = pre.longTail || post.longTail;
    for (const auto& instance : instanceList.instances) {
        // An instance in the middle of a switch also prevents sleep: a sleeping block returns
        // before AdvanceFades, so the switch would stand still.
        sleepAllowed = sleepAllowed && !instance->executor.keepsRunning &&
                       instance->handOverState == PresetInstance::Steady;
        longTail = longTail || instance->executor.longTail;
    }
    // The quiet count starts from zero again, so once sleep is allowed a full hold time of silence
    // has to pass first.
    if (!sleepAllowed) {
        sleeping = false;
        quietSamples = 0;
        quietInputPeak = 0.0f;
    } else if (sleeping) {
        // The block that wakes the mixer falls through and is processed in full, so the start of a
        // note is not lost.
        if (inputPeak > wakeThreshold) {
            sleeping = false;
            quietSamples = 0;
            quietInputPeak = 0.0f;
        } else {
            WriteHistorySilence(n);
            Fill(output.left, n, 0.0f);
            Fill(output.right, n, 0.0f);
            if (diagnosticsOn) {
                for (SignalGraphExecutor* executor : {&pre, &post}) {
                    // No graph ran, so the readouts are set to zero instead of showing the last
                    // block before sleep.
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
        // A held graph is not run at all. GuardGraphOutput is still called below, since it is what
        // silences the buffers and counts the held time.
        if (!pre.nonFiniteGuard.holding.load(std::memory_order_acquire)) {
            pre.Process(in, out, n);
            pre.AppendMidiOutput(midiOutput, midiOffset_);
        }
        GuardGraphOutput(pre, out[0], out[1], n);
    }
    // What the presets hear, for a new one to hear before it is heard.
    inputHistory.Write(preOutLeft.data(), preOutRight.data(), n);
    double blockTime = pre.lastProcessUs.load(std::memory_order_relaxed);

    bool anySolo = false;
    // A solo on an outgoing instance is ignored, otherwise it would mute the incoming one during
    // the switch.
    for (const auto& instance : instanceList.instances) anySolo = anySolo || (instance->IsLive() && instance->solo);
    Fill(output.left, n, 0.0f);
    Fill(output.right, n, 0.0f);

    // A preset that is no longer audible keeps running while it is sounding: first until its mute
    // fade reaches zero, then until tailSamples is used up. MixInstance counts both down.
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
            // A negative cost means the graph has not been measured yet, and one such graph is
            // enough to fall back on the weights.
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
        // The inverse of the split: a graph may spread its own levels over threads only in blocks
        // where the presets themselves are not spread.
        if (instance->executor.parallelLevelsAllowed == parallel) instance->executor.parallelLevelsAllowed = !parallel;
    }

    // Through a switch the incoming side is also mixed as if it had faded in already: the
    // line the overlap's level is held to runs toward it.
    const bool wasActive = std::exchange(newSideActive_, false);
    const PresetInstance* wasOutgoing = std::exchange(outgoingNow_, nullptr);
    incomingNow_ = nullptr;
    for (const auto& instance : instanceList.instances) {
        if (instance->handOverState != PresetInstance::Steady) newSideActive_ = true;
        if (instance->handOverState == PresetInstance::FadingIn) incomingNow_ = instance.get();
        // A later entry overwrites an earlier one, so with several outgoing instances the last in
        // the list counts as the newest.
        if (!instance->IsLive() && !instance->IsFadedOut()) outgoingNow_ = instance.get();
    }
    // A new switch (or a newer outgoing side): its tail is judged against the mix's peak
    // before it.
    if (newSideActive_ && (!wasActive || outgoingNow_ != wasOutgoing)) tailGuard_ = TailGuard{.ceiling = recentPeak_};
    // MixInstance adds into these parts, so they must be zero before the first preset is mixed.
    if (newSideActive_) {
        for (std::vector<float>& part : overlapParts_) Fill(part.data(), n, 0.0f);
    }

    // Pointers to this call's locals: the context is valid until RenderBlock returns, and
    // MixInstance adds to blockTime through it.
    const BlockContext context{&blockTime, &anySolo, &n, &output};
    int jobCount = 0;
    for (auto& slot : instanceList.instances) {
        PresetInstance& p = *slot;
        // Leaves out presets that are muted with their tail run out, and those fully faded out
        // that wait for ReapFadedOut.
        if (!(audible(p) || sounding(p)) || p.IsFadedOut()) continue;
        // Silent until the message thread has reset it.
        if (p.executor.nonFiniteGuard.holding.load(std::memory_order_acquire)) {
            p.executor.nonFiniteGuard.heldSamples += n;
            continue;
        }
        const float* inL = preOutLeft.data();
        const float* inR = preOutRight.data();
        // This preset gets its own faded copy. The pre graph's output is shared by all presets and
        // must stay unchanged.
        if (p.inputFadeActive) {
            p.WriteFadedInput(preOutLeft.data(), preOutRight.data(), n);
            inL = p.inputLeft.data();
            inR = p.inputRight.data();
        }
        // In a split block the presets are just listed here and run below. Once kJobCount entries
        // are taken, any further preset is run and mixed on this thread within the loop.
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
    // The first block split after a serial one is not judged; two in a row are needed before the
    // timing counts.
    const bool splitBefore = std::exchange(splitLastBlock, jobCount > 0);
    if (jobCount > 0) {
        presetSplitBlocks.store(presetSplitBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const auto splitStart = std::chrono::steady_clock::now();
        // Each preset is mixed as soon as it and those before it are done (the serial
        // order, so the sum is the same), while the slower ones still run.
        splitContext_ = &context;
        // The jobs and the context have to be finished with when this returns, because
        // splitContext_ is cleared next and the mix is read right after.
        workerPool.ReleaseWorkers(&MultiPresetMixer::RunInstanceJob, this, jobCount,
                                  &MultiPresetMixer::JoinInstanceJob);
        splitContext_ = nullptr;
        const double splitUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - splitStart).count();
        // A split that saved nothing against the serial estimate is not tried again for a
        // while (its time includes the mixing, so the judgement errs towards serial).
        if (allMeasured && splitBefore) splitBackoff.Judge(splitUs >= measuredSum);
    }

    if (newSideActive_) SettleOpenCrossing(output, n);
    mixHistory.Write(output.left, output.right, n);
    // The peak is followed outside a switch only, so the overlap cannot raise the ceiling its own
    // tail is held to. After tailPeakSeconds_ without a louder sample it has fallen to 1/e, about
    // 0.37 of its value.
    if (!newSideActive_) {
        const float decay = std::exp(-static_cast<float>(n) / (tailPeakSeconds_ * static_cast<float>(sampleRate)));
        recentPeak_[0] = std::max(PeakAbsolute(output.left, nullptr, n), recentPeak_[0] * decay);
        recentPeak_[1] = std::max(PeakAbsolute(output.right, nullptr, n), recentPeak_[1] * decay);
    }
    HoldOverlapLevel(output, n);
    GuardHeldTail(output, n);
    // The fades move on after everything that reads them: MixInstance works out its gains from the
    // position at the start of the block. Faded-out instances are removed last, when nothing in
    // this block refers to them any more.
    instanceList.AdvanceFades(n);
    instanceList.ReapFadedOut();

    const float mixTarget = static_cast<float>(mixGainTarget.load(std::memory_order_relaxed));
    float current = mixGainCurrent;
    if (current != mixTarget) {
        // A full change from 0 to 1 takes a hundredth of a second at any sample rate: at 48000 the
        // step is about 0.00208, which makes 480 samples. The clamp shortens the last step so the
        // gain does not overshoot.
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
        // The post graph reads the mix and writes to its own buffers, which are then copied to the
        // host. If it is held, GuardGraphOutput has zeroed those buffers and the copy makes the
        // output silent.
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

    // Measured ahead of the master gain, so turning the output down or muting it does not put the
    // mixer to sleep while the presets still sound.
    const float outputPeak = PeakAbsolute(postOutLeft.data(), postOutRight.data(), n);
    // The limits are about -80 dBFS for the input and -96.5 dBFS for the output. Either one
    // exceeded restarts the count, so a ringing tail keeps the mixer awake after the input has
    // stopped.
    if (inputPeak >= 0.0001f || outputPeak >= 0.000015f) {
        quietSamples = 0;
        quietInputPeak = 0.0f;
    } else {
        quietSamples += n;
        quietInputPeak = std::max(quietInputPeak, inputPeak);
        if (quietSamples >= (longTail ? silenceHoldLong : silenceHoldShort)) {
            sleeping = true;
            // Twice the loudest input heard during the quiet stretch, so steady hiss does not wake
            // the mixer: a peak of 0.00003 sets the threshold at 0.00006. The floor keeps it above
            // zero after digital silence.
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
            // Graph time as a share of the block's duration: 512 samples at 48000 last 10667
            // microseconds, so 1600 microseconds of work is 15 percent. The times of presets run
            // in parallel are summed, so this is total work and can exceed the time that passed.
            const double load = (0.000001 / blockSeconds) * blockTime * 100.0;
            double peak = peakDspLoadPercent.load(std::memory_order_relaxed);
            // A failed exchange reloads peak, so the loop ends either when this load is stored or
            // when a higher one is already there.
            while (load > peak && !peakDspLoadPercent.compare_exchange_weak(peak, load)) {
            }
        }
    }

    // The analyzer gets the signal after the master gain but before the ceiling cuts it, so it can
    // show levels above the limit.
    if (LoudnessTap* analyzer = activeOutputAnalyzer.load(std::memory_order_acquire)) {
        if (output.left != nullptr) analyzer->Push(output.left, output.right, n);
    }

    if (outputProtection.load(std::memory_order_relaxed)) {
        // The ceiling the user set ("audio.dsp.outputProtectionCeilingDbfs"), shared by the process.
        const double ceiling =
            DspLevels::ClampOutputCeilingDbfs(DspLevels::OutputProtectionCeilingDbfs().load(std::memory_order_relaxed));
        // From dBFS to a sample value: -1 gives 10^(-0.05), about 0.891. This is the last step, so
        // nothing afterwards can lift a sample above the limit.
        const float limit = static_cast<float>(std::pow(10.0, ceiling * 0.05));
        for (float* channel : {output.left, output.right}) {
            if (channel == nullptr) continue;
            for (int i = 0; i < n; ++i) channel[i] = std::clamp(channel[i], -limit, limit);
        }
    }
}

// For blocks that end early. Both histories take n samples either way, so what they hold stays in
// step with the time that has passed.
void MultiPresetMixer::WriteHistorySilence(int n) noexcept {
    inputHistory.WriteSilence(n);
    mixHistory.WriteSilence(n);
}

// Adds one rendered preset to the mix, from the serial loop or from JoinInstanceJob. It also moves
// the preset's mute fade and tail on, so it must run once per rendered block.
void MultiPresetMixer::MixInstance(const BlockContext& context, PresetInstance& p) noexcept {
    const int n = *context.sampleCount;
    *context.blockTime += p.executor.lastProcessUs.load(std::memory_order_relaxed);
    // A preset whose output is not finite adds nothing, and its level, mute fade and tail count
    // stay where they were.
    if (!GuardGraphOutput(p.executor, p.outputLeft.data(), p.outputRight.data(), n)) return;
    {
        const float* l = p.outputLeft.data();
        const float* r = p.outputRight.data();
        // The level is a smoothed mean square, taken ahead of mute, pan and mix: both sides at a
        // steady 0.5 settle at 0.25. The factor grows with the block length and is capped at 1, so
        // a long block cannot overshoot the measured value.
        float sum = 0.0f;
        for (int i = 0; i < n; ++i) sum += l[i] * l[i] + r[i] * r[i];
        const float a = std::min(1.0f, levelSmoothing_ * static_cast<float>(n));
        p.outputLevel += a * (sum / static_cast<float>(2 * std::max(n, 1)) - p.outputLevel);
    }
    const bool silenced = p.muted || (*context.anySolo && !p.solo);
    const float target = silenced ? 0.0f : 1.0f;
    const float cur = p.fadeGain;
    // Fully muted: the graph has run so its effects can die away, but nothing is added to the mix.
    // When the count reaches zero, RenderBlock stops running the preset.
    if (cur <= 0.0f && target <= 0.0f) {
        p.tailSamples = std::max(0, p.tailSamples - n);
        return;
    }
    // Both gains move sample by sample, so a fade ends where it ends whatever the block.
    constexpr float kMuteStep = 1.0f / 1024.0f;
    const auto muteGainAfter = [cur, target](int elapsed) {
        const float moved = static_cast<float>(elapsed) * kMuteStep;
        return target > cur ? std::min(cur + moved, target) : std::max(cur - moved, target);
    };
    const float next = muteGainAfter(n);
    if (next != cur) p.fadeGain = next;
    // Two seconds of further running once the fade has reached zero: 96000 samples at 48000.
    if (next <= 0.0f) p.tailSamples = static_cast<int>(2.0 * sampleRate);
    auto [gainL, gainR] = PanGains(p.pan);
    gainL *= static_cast<float>(p.mix);
    gainR *= static_cast<float>(p.mix);
    const int fadeOut = instanceList.fadeSamples;
    const bool handOver = p.handOverState != PresetInstance::Steady;
    // The hand-over gain is separate from the mute gain and the two are multiplied. A steady
    // preset has 1 at both ends.
    const float start = handOver ? p.GainAfter(0, fadeOut) : 1.0f;
    const float end = handOver ? p.GainAfter(n, fadeOut) : 1.0f;
    float* outL = context.output->left;
    float* outR = context.output->right;
    const float* srcL = p.outputLeft.data();
    const float* srcR = p.outputRight.data();
    if (newSideActive_) {
        // The mix of a switch in its parts: what sounds steady (older outgoing instances
        // with their fades), the newest outgoing side and the incoming one as if their
        // hand-over gains were 1.
        const bool steady = p.handOverState == PresetInstance::Steady;
        const bool outgoing = !p.IsLive() && &p == outgoingNow_;
        // Part 0 takes steady and older outgoing presets, 1 the newest outgoing one and 2 the
        // incoming one. Each part has two buffers, left then right, so the incoming side goes to 4
        // and 5.
        const int part = steady ? 0 : (p.IsLive() ? 2 : (outgoing ? 1 : 0));
        const bool asIf = part != 0;
        float* partL = overlapParts_[static_cast<std::size_t>(2 * part)].data();
        float* partR = overlapParts_[static_cast<std::size_t>(2 * part + 1)].data();
        for (int i = 0; i < n; ++i) {
            // The mute gain applies in every part; just the hand-over gain is left out for parts 1
            // and 2.
            const float g = muteGainAfter(i) * (asIf || !handOver ? 1.0f : p.GainAfter(i, fadeOut));
            partL[i] += gainL * srcL[i] * g;
            partR[i] += gainR * srcR[i] * g;
        }
    }
    // Neither gain differs between the block's ends, so a single factor per side serves for all
    // samples. This is the usual case outside switches and mutes.
    if (start == end && cur == next) {
        const float gl = start * gainL * cur;
        const float gr = start * gainR * cur;
        if (outL != nullptr) AddScaled(outL, srcL, gl, n);
        if (outR != nullptr) AddScaled(outR, srcR, gr, n);
        return;
    }
    for (int i = 0; i < n; ++i) {
        const float h = handOver ? p.GainAfter(i, fadeOut) : 1.0f;
        const float f = muteGainAfter(i);
        if (outL != nullptr) outL[i] += ((gainL * srcL[i]) * h) * f;
        if (outR != nullptr) outR[i] += ((gainR * srcR[i]) * h) * f;
    }
}

// ---- Output that is not finite ------------------------------------------------------

bool MultiPresetMixer::GuardGraphOutput(SignalGraphExecutor& executor, float* left, float* right, int n) noexcept {
    // Decides whether a graph's block may be used. On false both buffers hold silence, so a caller
    // that copies them regardless, as for the pre and post graphs, passes on zeros.
    NonFiniteGuard& guard = executor.nonFiniteGuard;
    if (!guard.holding.load(std::memory_order_acquire)) {
        if (AllFinite(left, n) && AllFinite(right, n)) {
            guard.Passed(left, right, n, resumeFadeSamples_);
            return true;
        }
        // The source is looked up before the graph is run again, while this block's results can
        // still be examined. nonFiniteWork_ is set after the trip is recorded, so a service call
        // that sees the flag also finds the hold.
        guard.Trip(executor.FindNonFiniteSource(n));
        diagnostics.nonFiniteBlocks.fetch_add(1, std::memory_order_relaxed);
        nonFiniteWork_.store(true, std::memory_order_release);
    } else {
        // The held time is what ServiceNonFiniteHolds waits on. RenderBlock counts it itself for a
        // held preset, which does not reach this method, so no block is counted twice.
        guard.heldSamples += n;
    }
    Fill(left, n, 0.0f);
    Fill(right, n, 0.0f);
    return false;
}

// Passes the edit's result through, so it can wrap a return value. An edit that changed something
// lets the next service call reset a held graph without the one-second wait.
bool MultiPresetMixer::RetryAfterEdit(PresetInstance& instance, bool changed) noexcept {
    if (changed) instance.executor.nonFiniteGuard.retryDue = true;
    return changed;
}

// Releases the holds without resetting the graphs, unlike the service below, which resets each one
// first. The flag is cleared as no hold is left to serve.
void MultiPresetMixer::ClearNonFiniteHolds() noexcept {
    const auto clear = [](SignalGraphExecutor& executor) { executor.nonFiniteGuard.Clear(false); };
    clear(*globalChain.preExecutor);
    clear(*globalChain.postExecutor);
    for (auto& instance : instanceList.instances) clear(instance->executor);
    nonFiniteWork_.store(false, std::memory_order_release);
}

std::vector<NonFiniteNotice> MultiPresetMixer::ServiceNonFiniteHolds() {
    std::vector<NonFiniteNotice> notices;
    // The usual case: a single atomic read when no graph has failed, so frequent calls cost
    // little.
    if (!nonFiniteWork_.load(std::memory_order_acquire)) return notices;
    // One second in samples, used both as the finite playing time that makes a new incident and as
    // the wait before another reset.
    const auto clean = static_cast<std::int64_t>(std::max(sampleRate, 1.0));
    bool waiting = false;
    const auto service = [&](SignalGraphExecutor& executor, const char* scope, const PresetInstance* instance) {
        NonFiniteGuard& guard = executor.nonFiniteGuard;
        if (!guard.holding.load(std::memory_order_acquire)) return;
        if (!guard.tripSeen) {
            // Marks this trip as dealt with, so a graph that stays held over several calls is not
            // reported at each of them.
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
                    const auto descriptor = EffectTypes().FindDescriptor(state->resolvedType);
                    // The notice takes the best name there is: the node's own label if set, else
                    // the effect's descriptor name, else the type.
                    notice.nodeName = descriptor && !descriptor->name.empty() ? descriptor->name : state->type;
                }
                if (const GraphNode* node = executor.FindNodeDefinition(notice.nodeId); node && !node->label.empty())
                    notice.nodeName = node->label;
                notices.push_back(std::move(notice));
            }
        }
        // The first failure is reset straight away. A graph that fails again within a second of
        // finite output waits until it has been held for a second or an edit is made: at 48000,
        // one that played 4800 samples stays silent for 48000. This keeps a lasting fault from
        // causing a reset at every call.
        if (guard.everReset && !guard.retryDue && guard.cleanSamplesBeforeTrip < clean && guard.heldSamples < clean) {
            // Leaves nonFiniteWork_ set, so the next call looks at this graph again.
            waiting = true;
            return;
        }
        // The reset must come before Clear: while the hold stands, RenderBlock does not run this
        // executor, and clearing it lets the audio thread back in.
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
    // The mute position runs from 0 for silence to muteFadeSamples_ for full level, apart from the
    // gain ramp, so a mute and a gain change can overlap without disturbing each other.
    const int muteTarget = muted ? 0 : muteFadeSamples_;
    // The first block starts at its target, so there is no ramp up from an arbitrary gain, and a
    // mixer that starts muted is silent from the first sample.
    if (!masterGainSeeded_) {
        masterGainSeeded_ = true;
        masterGainCurrent_ = target;
        masterGainTarget_ = target;
        masterGainRampLeft_ = 0;
        muteFadePos_ = muteTarget;
    } else if (target != masterGainTarget_) {
        // From where the gain is now, so a target that moves every block makes one
        // continuous line, and over the same time whatever the host's block size.
        masterGainTarget_ = target;
        masterGainRampLeft_ = masterGainRampSamples_;
        // From 1.0 to 0.5 over 480 samples the step is about -0.00104. Dividing by the ramp length
        // makes big and small changes take the same time.
        masterGainStep_ = (static_cast<double>(target) - masterGainCurrent_) / masterGainRampLeft_;
    }
    int i = 0;
    // Sample by sample only while the ramp or the mute fade is moving; i keeps the place where
    // both came to rest.
    for (; i < n && (masterGainRampLeft_ > 0 || muteFadePos_ != muteTarget); ++i) {
        if (masterGainRampLeft_ > 0) {
            masterGainCurrent_ += masterGainStep_;
            // The last step sets the target itself, which drops the rounding gathered on the way
            // and lets a gain of exactly 1 be recognised below.
            if (--masterGainRampLeft_ == 0) masterGainCurrent_ = masterGainTarget_;
        }
        // One step per sample towards the present state, so a mute reversed halfway turns back
        // from where it is without a jump.
        if (muteFadePos_ != muteTarget) muteFadePos_ += muted ? -1 : 1;
        const float g = static_cast<float>(masterGainCurrent_ * (static_cast<double>(muteFadePos_) / muteFadeSamples_));
        if (output.left != nullptr) output.left[i] *= g;
        if (output.right != nullptr) output.right[i] *= g;
    }
    // The settled gain for the rest of the block: a gain of 0.5 with the fade complete gives 0.5,
    // and a complete mute gives 0. At exactly 1 the samples are left untouched.
    const float g = static_cast<float>(masterGainCurrent_ * (static_cast<double>(muteFadePos_) / muteFadeSamples_));
    if (i >= n || g == 1.0f) return;
    if (output.left != nullptr) Scale(output.left + i, n - i, g);
    if (output.right != nullptr) Scale(output.right + i, n - i, g);
}

} // namespace tonewell
