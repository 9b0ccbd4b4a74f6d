// The audio run: one block through the schedule, levels spread over the worker pool,
// each node's inputs, processing and bypass crossfade, and the MIDI the block produced.

#include "engine/SignalGraphExecutor.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "engine/ExecutorMixerBridge.h"

namespace tonewell {

namespace {

// The steady clock is monotonic, so a change of the system time cannot make an interval negative.
double ElapsedUs(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The graph's input and output trims stay within the ±24 dB their controls offer,
// whatever a document or an edit holds; the owner bounds its own offset.
constexpr double kMaxTrimDb = 24.0;

// dB (plus offset) to a linear factor, converted only when the value changes. A
// non-finite dB value counts as 0 dB so the output never turns into NaN.
float CachedGain(const double* db, double offsetDb, std::pair<double, float>& cache) {
    // Only the trim is clamped, before the offset is added: a stored 30 dB with an offset of -6 dB
    // gives 24 - 6 = 18 dB. A null pointer counts as 0 dB too.
    const double trim = db != nullptr && std::isfinite(*db) ? std::clamp(*db, -kMaxTrimDb, kMaxTrimDb) : 0.0;
    double value = trim + offsetDb;
    // This catches a non-finite offset, and the trim is then dropped with it. A NaN kept in the
    // cache would also never compare equal, so the factor would be recomputed on every call.
    if (!std::isfinite(value)) {
        value = 0.0;
    }
    if (value != cache.first) {
        cache.first = value;
        cache.second = static_cast<float>(std::pow(10.0, value / 20.0));
    }
    return cache.second;
}

// Nothing is resized here: both vectors must already hold at least n samples.
void CopyBuffer(const std::vector<float>& from, std::vector<float>& to, int n) {
    std::copy(from.begin(), from.begin() + n, to.begin());
}

} // namespace

// ---------------------------------------------------------------------------------------
// Processing

void SignalGraphExecutor::WriteSilence(float* const* outputs, int from, int to) {
    // The range is half open, so equal bounds write nothing. Process relies on that when it clears
    // the tail of a block that was no longer than the prepared size.
    if (outputs == nullptr || to <= from) return;
    for (int ch = 0; ch < 2; ++ch) {
        if (outputs[ch] != nullptr) std::fill(outputs[ch] + from, outputs[ch] + to, 0.0f);
    }
}

// Estimates a split's time from below: it can finish neither before its longest node nor before an
// even share of the sum. With costs of 30, 30 and 20 us and three workers, the threads number 3
// and the estimate is max(30, 26.7) = 30 us plus kForkJoinUs, to be beaten against 80 us in
// series. The lower bound of one thread keeps the division valid for an empty level.
bool SignalGraphExecutor::SplitPays(double sumUs, double maxUs, int count, int workers) {
    const int threads = std::max(1, std::min(count, workers + 1));
    const double split = std::max(maxUs, sumUs / threads) + kForkJoinUs;
    return count >= 2 && workers >= 1 && split < sumUs;
}

// A negative cost means not measured yet, so the first measurement is taken whole. Later ones move
// the value a quarter of the way: a cost of 40 with a new reading of 80 becomes 50, which keeps
// one slow block from dominating.
void SignalGraphExecutor::UpdateCost(float& cost, double us) {
    const float v = static_cast<float>(us);
    cost = cost < 0.0f ? v : cost + 0.25f * (v - cost);
}

// The ranThisBlock flags are reset only once Process gets past its early returns, so after a block
// that returned early they still describe an older one. The check on nodesRanLastProcess_ keeps
// that older MIDI from being appended again.
void SignalGraphExecutor::AppendMidiOutput(EngineMidiOutput& out, int offsetBase) const noexcept {
    if (!nodesRanLastProcess_) return;
    for (const NodeRun& run : schedule) {
        if (run.midiOutput != nullptr && run.state->ranThisBlock) out.Append(*run.midiOutput, offsetBase);
    }
}

// Reports more than its result: measuredSumUs stays -1 unless every node of the level has a
// measured cost, and held becomes true only when a split would pay but the backoff forbids it.
bool SignalGraphExecutor::LevelPays(const std::vector<std::size_t>& level, int weight, int n,
                                    double& measuredSumUs, bool& held) const {
    double sum = 0.0, largest = 0.0;
    measuredSumUs = -1.0;
    held = false;
    for (std::size_t index : level) {
        const float c = schedule[index].state->costUs;
        // One unmeasured node is enough to judge the whole level by weight. The sum gathered so
        // far is discarded, so RunLevel neither times nor judges such a split.
        if (c < 0.0f) {
            // Not measured yet: the type weights stand in.
            return static_cast<long long>(weight) * n >= kParallelWorkThreshold;
        }
        sum += c;
        largest = std::max(largest, static_cast<double>(c));
    }
    measuredSumUs = sum;
    if (!SplitPays(sum, largest, static_cast<int>(level.size()), pool.WorkerCount())) return false;
    held = splitBackoff_.Holding();
    return !held;
}

// Runs one block in a fixed order: advance the transport, clear all node states, fill the input
// node, run the levels, publish the readouts, then copy the first active output node to the
// caller. Non-null output channels must have room for numSamples, even though at most blockSize
// samples are processed.
void SignalGraphExecutor::Process(const float* const* inputs, float* const* outputs, int numSamples) {
    const bool timing = diagnosticsEnabled;
    // Costs are measured on the first blocks and then on one block in kCostSamplePeriod.
    measureCosts_ = measureNodeCosts && (costBlocks_ < kCostSamplePeriod || costBlocks_ % kCostSamplePeriod == 0);
    splitBackoff_.Tick();
    // RunLevel judges a split only if another one came shortly before, so this block's flag is
    // handed on and cleared here.
    splitLastBlock_ = std::exchange(splitThisBlock_, false);
    // The counter goes back to kCostSamplePeriod instead of zero: it cannot overflow, and the
    // opening phase that measures every block is not repeated.
    costBlocks_ = costBlocks_ >= (1 << 30) ? kCostSamplePeriod : costBlocks_ + 1;
    const auto start =
        timing || measureCosts_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    // Cleared ahead of every early return, so AppendMidiOutput adds nothing for a block in which
    // no node ran.
    nodesRanLastProcess_ = false;
    if (numSamples < 1) {
        return;
    }
    // The nodes see this block's position; the next block starts where it ends.
    blockTransport_ = transport;
    // Advances by the full numSamples, not by the clamped n, and before the checks below, so the
    // position keeps pace with the caller even when a block is cut short or silenced.
    transport = transport.Advanced(numSamples);
    const int n = std::min(numSamples, blockSize);
    if (!built || !prepared || inputs == nullptr) {
        WriteSilence(outputs, 0, numSamples);
        return;
    }
    if (outputs == nullptr) {
        return;
    }

    bool readouts = false;
    if (timing) {
        // Readouts are limited to about 30 per second of audio. At 48000 Hz the countdown restarts
        // at 1600, so with blocks of 512 it goes 1088, 576, 64, -448 and every fourth block is
        // measured.
        readoutCountdown -= n;
        if (readoutCountdown <= 0) {
            readouts = true;
            readoutCountdown = std::max(static_cast<int>(sampleRate / 30.0), 1);
        }
    }

    // Both watch pointers are read once per block, so all nodes, on whichever thread they run,
    // compare against the same choice even if it changes meanwhile.
    blockSpectrumNode_ = spectrumWatchNode.load(std::memory_order_acquire);
    blockLoudnessNode_ = loudnessWatchNode.load(std::memory_order_acquire);

    bool holdEnded = false;
    // Every node is reset before any node runs: RunNode adds into these buffers and looks at its
    // sources' active flags, so a leftover from the previous block would be heard again.
    for (NodeRun& run : schedule) {
        NodeState& state = *run.state;
        std::fill(state.left.begin(), state.left.begin() + n, 0.0f);
        std::fill(state.right.begin(), state.right.begin() + n, 0.0f);
        // Must be taken before ranThisBlock is cleared below; RunProcessor uses it to notice that
        // a MIDI-producing node skipped a block.
        state.ranLastBlock = state.ranThisBlock;
        state.active = false;
        state.timed = false;
        state.ranThisBlock = false;
        // The hold is counted in samples. With 700 left and blocks of 512 it goes to 188, then to
        // 0, and holdEnded is raised only in the block that reaches 0.
        if (state.bypassHold > 0) {
            state.bypassHold = std::max(state.bypassHold - n, 0);
            holdEnded = holdEnded || state.bypassHold == 0;
        }
    }
    // Done once after the loop however many holds ended, and before any node of this block runs.
    if (holdEnded) {
        UpdateChannelModes(false);
    }
    nodesRanLastProcess_ = true;

    const float inputGain = CachedGain(inputGainDb, inputOffsetDb, inputGainCache);
    if (inputRun != nullptr) {
        NodeState& state = *inputRun->state;
        // A bypassed input node gives silence, reached through the bypass fade.
        const bool on = !state.processor || state.processor->enabled;
        const BypassBlock bypass =
            state.processor ? BeginBypassBlock(state, on, nullptr, nullptr) : BypassBlock::Steady;
        // When fully bypassed, the buffers simply keep the zeros written by the reset loop.
        if (bypass != BypassBlock::Bypassed) {
            if (inputs[0] != nullptr) {
                const float* src = inputs[0];
                float* dst = state.left.data();
                for (int i = 0; i < n; ++i) dst[i] = inputGain * src[i];
            }
            // Downstream nodes read both sides, so a mono input, or one without a right channel,
            // has its left side duplicated.
            if (state.stereoOut && inputs[1] != nullptr) {
                const float* src = inputs[1];
                float* dst = state.right.data();
                for (int i = 0; i < n; ++i) dst[i] = inputGain * src[i];
            } else {
                CopyBuffer(state.left, state.right, n);
            }
            if (bypass == BypassBlock::Fading) BlendBypassFade(state, on, nullptr, nullptr, n);
        }
        // Set even when the input is bypassed or null, so the nodes behind it still run on silence
        // and can play out their tails.
        state.active = true;
        state.channels.store(state.stereoOut ? 2 : 1, std::memory_order_relaxed);
        if (&state == blockLoudnessNode_) {
            outputTap->Push(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n);
        }
        if (readouts) {
            state.SetStats(MeasureSignalStats(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n));
        }
    }

    // Levels run strictly one after another, because a node reads the buffers and active flags its
    // sources filled in earlier levels. A level without a weight counts as 0, which matters only
    // until its nodes have measured costs.
    for (std::size_t i = 0; i < scheduleLevels.size(); ++i) {
        const int weight = i < levelWeights.size() ? levelWeights[i] : 0;
        RunLevel(scheduleLevels[i], weight, n, timing, readouts);
    }

    // Only now are the active flags final. Nodes that got no signal show zero channels and empty
    // stats instead of values from an earlier block, and a processing time of -1 marks a node
    // whose processor was not run.
    for (NodeRun& run : schedule) {
        NodeState& state = *run.state;
        if (!state.active) {
            state.channels.store(0, std::memory_order_relaxed);
            if (readouts) state.SetStats(SignalStats{});
        }
        if (timing && !state.timed) {
            state.processUs.store(-1.0, std::memory_order_relaxed);
        }
    }

    const float outputGain = CachedGain(outputGainDb, outputOffsetDb, outputGainCache);
    const NodeState* out = nullptr;
    // Output nodes are not summed: the first active one supplies the whole output.
    for (const NodeRun* run : outputRuns) {
        if (run->state->active) {
            out = run->state;
            break;
        }
    }
    if (out == nullptr) {
        // Nothing reached an output node: silence rather than whatever the caller's
        // buffers held.
        WriteSilence(outputs, 0, n);
    } else {
        // A bypassed output node has faded its buffers to silence already; one whose
        // processor could not be prepared keeps the plain switch.
        const bool passes = !out->processor || out->processorPrepared || out->processor->enabled;
        const float* from[2] = {out->left.data(), out->right.data()};
        for (int c = 0; c < 2; ++c) {
            float* to = outputs[c];
            if (to == nullptr) continue;
            // Decided outside the loop, so the loop stays vector code.
            if (passes) {
                const float* src = from[c];
                for (int i = 0; i < n; ++i) to[i] = outputGain * src[i];
            } else {
                std::fill(to, to + n, 0.0f);
            }
        }
    }
    // Samples past the prepared block size are not processed; they are cleared so the
    // caller never plays stale data.
    WriteSilence(outputs, n, numSamples);

    // One clock read serves both.
    const double elapsed = timing || measureCosts_ ? ElapsedUs(start) : 0.0;
    // The whole call is smoothed in the same way as the cost of a single node.
    if (measureCosts_) UpdateCost(measuredCostUs, elapsed);
    if (timing) {
        // Load is the time used against the time the block lasts: 512 samples at 48000 Hz last
        // about 10667 us, so 2000 us of work is 18.75 percent.
        const double duration = static_cast<double>(n) / sampleRate * 1000000.0;
        lastProcessUs.store(elapsed, std::memory_order_relaxed);
        blockDurationUs.store(duration, std::memory_order_relaxed);
        loadPercent.store(duration > 0.0 ? elapsed / duration * 100.0 : 0.0, std::memory_order_relaxed);
    }
}

void SignalGraphExecutor::RunLevel(const std::vector<std::size_t>& level, int weight, int n, bool timing,
                                   bool readouts) {
    const int count = static_cast<int>(level.size());
    double measuredSumUs = -1.0;
    bool held = false;
    // The cheap conditions come first, so LevelPays is asked only about levels that could be split
    // at all, and held stays false for the others.
    if (multiCore && parallelLevelsAllowed && pool.WorkerCount() >= 1 && count >= 2 &&
        LevelPays(level, weight, n, measuredSumUs, held)) {
        // There is one batch_ for all levels and the jobs read it through a pointer, so it must be
        // filled before the workers are released and left alone until they are done.
        batch_.self = this;
        batch_.level = &level;
        batch_.n = n;
        batch_.timing = timing;
        batch_.readouts = readouts;
        // A separate load and store is enough only as long as a single thread writes this counter.
        parallelBatches.store(parallelBatches.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        const auto start = measuredSumUs >= 0.0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        pool.ReleaseWorkers(&SignalGraphExecutor::RunNodeJob, &batch_, count);
        // A split that saved nothing against the nodes' serial time is not tried again for a while.
        const bool judged = splitThisBlock_ || splitLastBlock_;
        splitThisBlock_ = true;
        // Judge receives true when the split was no faster than the serial sum, for example 85 us
        // against nodes that add up to 80 us.
        if (judged && measuredSumUs >= 0.0) splitBackoff_.Judge(ElapsedUs(start) >= measuredSumUs);
        return;
    }
    if (held) pool.HeldBatch();
    for (std::size_t index : level) {
        RunNode(schedule[index], n, timing, readouts);
    }
}

// The index is a position within the level, which in turn holds the index into the schedule. Jobs
// of one batch run at the same time, each working on the state of its own node.
void SignalGraphExecutor::RunNodeJob(void* context, int index) {
    LevelBatch& batch = *static_cast<LevelBatch*>(context);
    SignalGraphExecutor& self = *batch.self;
    self.RunNode(self.schedule[(*batch.level)[static_cast<std::size_t>(index)]], batch.n, batch.timing,
                 batch.readouts);
}

void SignalGraphExecutor::RunNode(NodeRun& run, int n, bool timing, bool readouts) {
    // Process has already filled the input node, with its gain and bypass fade applied.
    if (run.isInput) {
        return;
    }
    NodeState& state = *run.state;
    float* left = state.left.data();
    float* right = state.right.data();

    for (const NodeRunInput& input : run.inputs) {
        // Inactive sources do not activate this node, so a branch without signal stays inactive
        // all the way down.
        if (input.source == nullptr || !input.source->active) {
            continue;
        }
        state.active = true;
        const float* srcL = input.source->left.data();
        const float* srcR = input.source->right.data();
        const float g = input.gain;
        // An input on a port outside the mixer's range adds no sound, yet the node still counts as
        // active.
        if (run.isMixer && run.mixer != nullptr) {
            if (input.port >= 0 && input.port < kMixerInputPorts) {
                AccumulateMixerInput(run.mixer, input.port, srcL, srcR, left, right, n, g);
            }
        } else if (run.sumInputs) {
            for (int i = 0; i < n; ++i) {
                left[i] += g * srcL[i];
                right[i] += g * srcR[i];
            }
        } else {
            // Assigns instead of adding, so if several sources were active the last one would
            // remain.
            for (int i = 0; i < n; ++i) {
                left[i] = g * srcL[i];
                right[i] = g * srcR[i];
            }
        }
    }
    if (!state.active) {
        return;
    }

    // The spectrum tap sees the summed input, before the channel mode and the processor change it.
    if (&state == blockSpectrumNode_) {
        inputTap->Push(left, state.stereoIn ? right : nullptr, n);
    }

    if (run.applyChannelMode) {
        // Mode 2 puts the left channel on both sides and mode 3 the right one; other values give
        // the mean, so 0.8 and 0.2 become 0.5 on each side.
        if (state.channelMode == 2) {
            std::copy(left, left + n, right);
        } else if (state.channelMode == 3) {
            std::copy(right, right + n, left);
        } else {
            for (int i = 0; i < n; ++i) {
                const float m = (left[i] + right[i]) * 0.5f;
                left[i] = m;
                right[i] = m;
            }
        }
    }

    // A processor that failed to prepare is treated like none: its input passes on.
    EffectProcessor* processor = state.processorPrepared ? state.processor.get() : nullptr;
    if (processor != nullptr && !run.isSplitter) {
        // The switch is read once, so the fade, the forced state and the blend all agree for this
        // block even if it is flipped meanwhile.
        const bool on = processor->enabled;
        EffectProcessor* rightInstance =
            run.rightProcessor != nullptr && state.rightProcessorPrepared ? run.rightProcessor : nullptr;
        // An output node passes null processors, so switching it back on resets nothing and its
        // fade starts without a wait.
        const BypassBlock bypass =
            BeginBypassBlock(state, on, run.isOutput ? nullptr : processor, run.isOutput ? nullptr : rightInstance);
        if (run.isOutput) {
            // The output node's processed signal is its input; bypassed, it mutes the graph.
            if (bypass == BypassBlock::Bypassed) {
                std::fill(state.left.begin(), state.left.begin() + n, 0.0f);
                std::fill(state.right.begin(), state.right.begin() + n, 0.0f);
            } else if (bypass == BypassBlock::Fading) {
                BlendBypassFade(state, on, nullptr, nullptr, n);
            }
        } else if (bypass != BypassBlock::Bypassed) {
            // The summed input is what a bypassed node outputs.
            if (bypass == BypassBlock::Fading) {
                // The dry copy has to come before the input fade and the processor, since both
                // alter these buffers and the blend needs the input at full level.
                CopyBuffer(state.left, state.dryLeft, n);
                CopyBuffer(state.right, state.dryRight, n);
            }
            if (state.bypassFeed >= 0) FadeInRestartedInput(state, n);
            // A node fading out still sounds as processed: effects that read their own
            // switch must not fall back to their input inside the fade.
            const bool forced = !on;
            if (forced) {
                processor->enabled.store(true, std::memory_order_relaxed);
                if (rightInstance != nullptr) rightInstance->enabled.store(true, std::memory_order_relaxed);
            }
            RunProcessor(run, state, *processor, n, timing);
            if (forced) {
                processor->enabled.store(false, std::memory_order_relaxed);
                if (rightInstance != nullptr) rightInstance->enabled.store(false, std::memory_order_relaxed);
            }
            if (bypass == BypassBlock::Fading) {
                BlendBypassFade(state, on, state.dryLeft.data(), state.dryRight.data(), n);
            }
        }
    }

    state.channels.store(state.stereoOut ? 2 : 1, std::memory_order_relaxed);
    if (&state == blockLoudnessNode_) {
        // The buffers are fetched from the state again because RunProcessor swaps vectors: the
        // left and right pointers taken at the top may by now refer to scratch storage.
        outputTap->Push(state.left.data(), state.stereoOut ? state.right.data() : nullptr, n);
    }
    if (readouts) {
        state.SetStats(MeasureSignalStats(state.left.data(), state.right.data(), n));
    }
}

void SignalGraphExecutor::RunProcessor(NodeRun& run, NodeState& state, EffectProcessor& processor, int n,
                                       bool timing) {
    // The processor writes to scratch buffers that are then swapped in, which copies no samples
    // but invalidates pointers taken earlier with data().
    auto stereoStep = [&] {
        const float* in[2] = {state.left.data(), state.right.data()};
        float* outp[2] = {state.scratchLeft.data(), state.scratchRight.data()};
        processor.Process(in, outp, n);
        state.left.swap(state.scratchLeft);
        state.right.swap(state.scratchRight);
    };
    const bool measure = timing || measureCosts_;
    const auto t0 = measure ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    if (run.isMixer) {
        stereoStep();
    } else {
        EffectProcessor* rightInstance =
            run.rightProcessor != nullptr && state.rightProcessorPrepared ? run.rightProcessor : nullptr;
        if (run.midiOutput != nullptr) {
            // A node with MIDI output that did not run in the previous block, for instance while
            // bypassed, starts from reset state.
            if (!state.ranLastBlock) {
                processor.Reset();
                if (rightInstance != nullptr) rightInstance->Reset();
            }
            // Set only for nodes with MIDI output. Receivers in later levels and AppendMidiOutput
            // use it to skip sources that produced nothing in this block.
            state.ranThisBlock = true;
        }
        processor.SetTransport(blockTransport_);
        if (rightInstance != nullptr) rightInstance->SetTransport(blockTransport_);
        if (run.acceptsMidi) {
            // Collects only sources that ran, up to the preset size of midiScratch, so the list
            // never grows during audio. The processor is told even when the count is zero.
            int count = 0;
            for (NodeRun* source : run.midiSources) {
                if (source->state->ranThisBlock && count < static_cast<int>(run.midiScratch.size())) {
                    run.midiScratch[static_cast<std::size_t>(count++)] = source->midiOutput;
                }
            }
            processor.SetMidiInputs(run.midiScratch.data(), count);
            if (rightInstance != nullptr) rightInstance->SetMidiInputs(run.midiScratch.data(), count);
        }
        // Two instances process the sides independently. Each gets its channel on both inputs; the
        // left output of the first and the right output of the second are kept.
        if (rightInstance != nullptr) {
            const float* inL[2] = {state.left.data(), state.left.data()};
            float* outL[2] = {state.scratchLeft.data(), state.scratchRight.data()};
            processor.Process(inL, outL, n);
            const float* inR[2] = {state.right.data(), state.right.data()};
            float* outR[2] = {state.rightOutLeft.data(), state.rightOutRight.data()};
            rightInstance->Process(inR, outR, n);
            state.left.swap(state.scratchLeft);
            state.right.swap(state.rightOutRight);
        } else if (run.runMono) {
            processor.ProcessMono(state.left.data(), state.scratchLeft.data(), n);
            state.left.swap(state.scratchLeft);
            CopyBuffer(state.left, state.right, n);
        } else {
            stereoStep();
            float* l = state.left.data();
            float* r = state.right.data();
            // The processor runs in stereo and its two outputs are then averaged into one signal
            // on both sides.
            if (run.averageAfter) {
                for (int i = 0; i < n; ++i) {
                    const float m = (l[i] + r[i]) * 0.5f;
                    l[i] = m;
                    r[i] = m;
                }
            } else if (state.stereoOut) {
                // Eases a node from mono into stereo. For widenDelay samples the right side
                // repeats the left, then it moves linearly to its own signal. With a delay of 100
                // and a fade of 200, position 150 gives 50 / 200, a quarter of the way; position
                // 300 ends it by storing -1.
                for (int i = 0; i < n && state.widenPosition >= 0; ++i) {
                    int m = state.widenPosition;
                    if (m < state.widenDelay) {
                        r[i] = l[i];
                    } else {
                        m -= state.widenDelay;
                        if (m >= state.widenFade) {
                            state.widenPosition = -1;
                            break;
                        }
                        r[i] = l[i] + (static_cast<float>(m) / static_cast<float>(state.widenFade)) * (r[i] - l[i]);
                    }
                    ++state.widenPosition;
                }
            } else {
                CopyBuffer(state.left, state.right, n);
            }
        }
    }
    if (measure) {
        const double us = ElapsedUs(t0);
        if (timing) {
            state.processUs.store(us, std::memory_order_relaxed);
            state.timed = true;
        }
        if (measureCosts_) UpdateCost(state.costUs, us);
    }
}

// ---------------------------------------------------------------------------------------
// Bypass crossfade

SignalGraphExecutor::BypassBlock SignalGraphExecutor::BeginBypassBlock(NodeState& state, bool on,
                                                                       EffectProcessor* processor,
                                                                       EffectProcessor* right) {
    if (!state.bypassHeard) {
        // Nothing of this node has sounded since Prepare: the switch holds as it is.
        state.bypassHeard = true;
        // The position starts at the end that matches the switch, so the first block is either
        // steady or bypassed and never fades.
        state.bypassRunning = on;
        state.bypassPosition = on ? bypassFadeSamples_ : 0;
        state.bypassWait = 0;
        state.bypassFeed = -1;
    }
    // False once a fade-out has reached zero in BlendBypassFade. Until then, switching back on
    // continues from the current position without a reset.
    if (!state.bypassRunning) {
        if (!on) return BypassBlock::Bypassed;
        state.bypassRunning = true;
        state.bypassPosition = 0;
        if (processor != nullptr) {
            // Back from full bypass: from reset state, so no stale tail or history plays.
            processor->Reset();
            if (right != nullptr) right->Reset();
            // Its input fades in first while the output stays dry, so what it builds up
            // (delay lines, tanks) starts from silence and its own start is not heard; a
            // latent node stays dry for its latency on top, or it would fade into its
            // empty delay line.
            state.bypassFeed = 0;
            // With a fade of 480 samples and a latency of 256 the output stays dry for 736 samples
            // and then fades for 480. The clamp keeps a negative or huge latency from shortening
            // the wait or overflowing the sum.
            state.bypassWait =
                bypassFadeSamples_ + std::clamp(state.latencySamples, 0, static_cast<int>(std::min(sampleRate, 1.0e7)));
        } else {
            state.bypassFeed = -1;
            state.bypassWait = 0;
        }
    }
    // After Fading the caller must run BlendBypassFade, the only place that moves the position on;
    // without it the fade would never end.
    return on && state.bypassPosition >= bypassFadeSamples_ ? BypassBlock::Steady : BypassBlock::Fading;
}

// Moves the position by one per sample in either direction, so a switch flipped in mid-fade turns
// around from the current level without a jump. Null bypassed buffers mean a fade to silence.
void SignalGraphExecutor::BlendBypassFade(NodeState& state, bool on, const float* bypassedLeft,
                                          const float* bypassedRight, int n) {
    const int length = bypassFadeSamples_;
    const float scale = 1.0f / static_cast<float>(length);
    int position = std::min(state.bypassPosition, length);
    int wait = state.bypassWait;
    float* left = state.left.data();
    float* right = state.right.data();
    for (int i = 0; i < n; ++i) {
        if (!on) {
            position = std::max(position - 1, 0);
        } else if (wait > 0) {
            --wait;
        } else {
            position = std::min(position + 1, length);
        }
        // Smoothstep: no corner at either end, so the blend itself adds no step in slope.
        const float mix = static_cast<float>(position) * scale;
        // A quarter of the way through, mix is 0.25 and w is 0.0625 * 2.5 = 0.156.
        const float w = mix * mix * (3.0f - 2.0f * mix);
        if (position == length) continue; // processed as it is
        const float dl = bypassedLeft != nullptr ? bypassedLeft[i] : 0.0f;
        const float dr = bypassedRight != nullptr ? bypassedRight[i] : 0.0f;
        // At position 0 the dry sample is written directly: multiplying by a zero weight would
        // still let a NaN or infinity from the processor through.
        left[i] = position == 0 ? dl : dl + w * (left[i] - dl);
        right[i] = position == 0 ? dr : dr + w * (right[i] - dr);
    }
    state.bypassPosition = position;
    state.bypassWait = wait;
    // From the next block on the node is fully bypassed and its processor is no longer called,
    // until BeginBypassBlock restarts it.
    if (!on && position == 0) state.bypassRunning = false;
}

// Takes as long as the fixed part of bypassWait, so the processor's input is at full level before
// its output begins to be heard.
void SignalGraphExecutor::FadeInRestartedInput(NodeState& state, int n) {
    const int length = bypassFadeSamples_;
    const float scale = 1.0f / static_cast<float>(length);
    int feed = state.bypassFeed;
    float* left = state.left.data();
    float* right = state.right.data();
    for (int i = 0; i < n && feed < length; ++i) {
        // Counted up before the weight is computed, so the last faded sample has a weight of
        // exactly 1 and joins the untouched samples after it without a step.
        ++feed;
        const float x = static_cast<float>(feed) * scale;
        const float w = x * x * (3.0f - 2.0f * x);
        left[i] *= w;
        right[i] *= w;
    }
    // Storing -1 marks the fade as done, and RunNode then stops calling this. Otherwise the count
    // carries over to the next block.
    state.bypassFeed = feed >= length ? -1 : feed;
}

} // namespace tonewell
