// Switches: a new instance warmed on the recent input, the switch made by the audio thread
// at the start of a block (so the message thread never holds the engine lock for it), and
// the overlap of the two sides held to the line between their levels.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "engine/mixer/MixerMath.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/workers/RealtimeWorkerPool.h"

namespace tonewell {

namespace {

using Drop = PresetInstanceList::Drop;
// Sides whose outputs correlate at this or lower cross fully in the middle of the fade;
// from 0 up they cross straight.
constexpr float kFullCrossingAt = -0.5f;
// Even a full crossing keeps this much of a straight fade, so each side moves from the first
// sample to the last.
constexpr float kMostCrossing = 0.95f;
using Guard = PresetInstanceList::ReaderGuard;

std::int64_t NowNanos() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

float MeanSquare(const float* left, const float* right, int n) noexcept {
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) sum += left[i] * left[i] + right[i] * right[i];
    return n > 0 ? sum / static_cast<float>(2 * n) : 0.0f;
}

} // namespace

// ---- Warm run ---------------------------------------------------------------------------

void MultiPresetMixer::WarmInstance(PresetInstance& instance, double leastSeconds, bool envelopes) {
    const int block = maxBlockSize;
    const int held = inputHistory.Capacity() - 2 * std::max(block, 1);
    if (!prepared || !audioRan || block <= 0 || held <= 0) return;
    const int least = static_cast<int>(std::lround(std::max(0.0, leastSeconds) * sampleRate));
    const int settle = envelopes ? instance.executor.GetEnvelopeSettleSamples() : 0;
    const int wanted = std::min(std::max({instance.executor.GetWarmUpSamples(), settle, least}), held);
    if (wanted <= 0) return;
    std::vector<float> left, right;
    std::int64_t fed = -1;
    // The mix that sounded over the last moments of the same input, to set the instance's
    // output against (see PresetInstance::againstMix).
    instance.againstMix = {};
    const int compared = std::min(wanted, static_cast<int>(std::lround(0.05 * sampleRate)));
    std::vector<float> mixLeft(static_cast<std::size_t>(std::max(compared, 0)));
    std::vector<float> mixRight(mixLeft.size());
    // Plain names, not a structured binding: the lambda below takes them.
    const std::pair<float, float> pan = PanGains(instance.pan);
    const float panLeft = pan.first * static_cast<float>(instance.mix);
    const float panRight = pan.second * static_cast<float>(instance.mix);
    double own = 0.0, mixed = 0.0, product = 0.0;
    std::int64_t compareFrom = -1;
    // The nets of the graph run here, inline: the pools are the blocks'.
    RealtimeWorkerPool::SerialOnlyScope serial;
    float level = 0.0f;
    const auto play = [&](std::int64_t from, std::int64_t to) {
        const int n = static_cast<int>(to - from);
        left.resize(static_cast<std::size_t>(n));
        right.resize(static_cast<std::size_t>(n));
        if (!inputHistory.Copy(from, to, left.data(), right.data())) return false;
        if (instance.followsClock) {
            HostTransport clock;
            clock.hasClock = true;
            clock.clockPosition = ClockAt(from);
            instance.executor.SetTransport(clock);
        }
        const float smoothing = 1.0f - std::pow(1.0f - levelSmoothing_, static_cast<float>(block));
        for (int at = 0; at < n; at += block) {
            const int m = std::min(block, n - at);
            const float* in[2] = {left.data() + at, right.data() + at};
            float* out[2] = {instance.outputLeft.data(), instance.outputRight.data()};
            instance.executor.Process(in, out, m);
            level += smoothing * (MeanSquare(out[0], out[1], m) - level);
            if (compareFrom < 0) continue;
            for (int i = 0; i < m; ++i) {
                const std::int64_t k = from + at + i - compareFrom;
                if (k < 0 || k >= compared) continue;
                const float ol = panLeft * out[0][i], orr = panRight * out[1][i];
                const float ml = mixLeft[static_cast<std::size_t>(k)], mr = mixRight[static_cast<std::size_t>(k)];
                own += static_cast<double>(ol) * ol + static_cast<double>(orr) * orr;
                mixed += static_cast<double>(ml) * ml + static_cast<double>(mr) * mr;
                product += static_cast<double>(ol) * ml + static_cast<double>(orr) * mr;
            }
        }
        fed = to;
        return true;
    };
    for (int attempt = 0; attempt < 4 && fed < 0; ++attempt) {
        const std::int64_t end = inputHistory.Written();
        if (end <= 0) return;
        // Both histories are written in each block, the mix after the input: the same
        // sample counts name the same moments, and the mix may be a block behind.
        const std::int64_t mixEnd = std::min(end, mixHistory.Written());
        compareFrom = compared > 0 && end - mixEnd <= block && mixEnd - compared >= end - wanted &&
                              mixHistory.Copy(mixEnd - compared, mixEnd, mixLeft.data(), mixRight.data())
                          ? mixEnd - compared
                          : -1;
        own = mixed = product = 0.0;
        play(std::max<std::int64_t>(0, end - wanted), end);
    }
    if (fed < 0) return;
    if (compareFrom >= 0) {
        const double count = 2.0 * compared;
        instance.againstMix = {static_cast<float>(own / count), static_cast<float>(mixed / count),
                               static_cast<float>(product / count), true};
    }
    compareFrom = -1;
    // The blocks went on meanwhile: the instance hears those too, pass after pass, each
    // shorter while the run is faster than the blocks, until what is left is less than a
    // block; the little it then misses falls in the switch's first moments. A run that no
    // longer gains on the blocks stops, and none goes on past half a second.
    const auto catchUpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    std::int64_t lastSpan = std::numeric_limits<std::int64_t>::max();
    while (std::chrono::steady_clock::now() < catchUpEnd) {
        const std::int64_t end = inputHistory.Written();
        const std::int64_t span = end - fed;
        if (span < block || span > held || span >= lastSpan || !play(fed, end)) break;
        lastSpan = span;
    }
    instance.outputLevel = level;
    std::fill(instance.outputLeft.begin(), instance.outputLeft.end(), 0.0f);
    std::fill(instance.outputRight.begin(), instance.outputRight.end(), 0.0f);
}

// ---- Making a switch --------------------------------------------------------------------

bool MultiPresetMixer::AudioRunsElsewhere() const noexcept {
    const std::int64_t last = lastBlockNanos_.load(std::memory_order_acquire);
    if (last == 0 || audioThread_.load(std::memory_order_acquire) == std::this_thread::get_id()) return false;
    const double blockSeconds = lastBlockSize_.load(std::memory_order_relaxed) / std::max(sampleRate, 1.0);
    const double window = std::max(0.05, 4.0 * blockSeconds);
    return static_cast<double>(NowNanos() - last) < window * 1e9;
}

bool MultiPresetMixer::MakeSwitch(PresetSwitch& change, std::mutex& engineLock) {
    // A restored state brings its nodes' state with it, and a host must hear the same from
    // it whatever the instance played before (an LFO warmed would run ahead): it hears only
    // what its graph says it needs (a model's reach), not the second a pick hears.
    const bool restored = change.kind == PresetSwitch::Kind::ReplaceAll;
    for (auto& instance : change.incoming) {
        if (!instance) continue;
        instance->followsClock = !restored;
        WarmInstance(*instance, restored ? 0.0 : kMinWarmSeconds, !restored);
    }
    change.done.store(false, std::memory_order_relaxed);
    change.made = false;
    change.handsOver = false;
    for (const auto& instance : change.incoming)
        if (instance && !instance->executor.handOvers.empty()) change.handsOver = true;
    bool room = false;
    {
        // The blocks reap the list meanwhile: its size is read under the readers' exclusion.
        Guard guard(instanceList);
        room = instanceList.Room(change.incoming.size());
    }
    if (!room) {
        std::lock_guard<std::mutex> lock(engineLock);
        instanceList.instances.reserve(2 * instanceList.instances.size() + change.incoming.size() + 8);
    }
    if (AudioRunsElsewhere()) {
        // The latencies the timing needs, read here: reading them there would allocate.
        for (auto& instance : change.incoming)
            if (instance) instance->switchLatency = std::max(0, instance->executor.GetLatencySamples());
        {
            Guard guard(instanceList);
            for (auto& instance : instanceList.instances)
                instance->switchLatency = std::max(0, instance->executor.GetLatencySamples());
        }
        pendingSwitch_.store(&change, std::memory_order_release);
        const double blockSeconds = lastBlockSize_.load(std::memory_order_relaxed) / std::max(sampleRate, 1.0);
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration<double>(std::max(0.1, 8.0 * blockSeconds));
        bool reclaimed = false;
        while (!change.done.load(std::memory_order_acquire)) {
            if (std::chrono::steady_clock::now() > deadline) {
                PresetSwitch* expected = &change;
                if (pendingSwitch_.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel)) {
                    reclaimed = true;
                    break;
                }
                // Taken: the block that makes it is running now.
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // Read afresh at the next switch (an edit may change a latency meanwhile).
        const auto forget = [this, &change] {
            for (auto& instance : change.incoming)
                if (instance) instance->switchLatency = -1;
            Guard guard(instanceList);
            for (auto& instance : instanceList.instances) instance->switchLatency = -1;
        };
        if (!reclaimed) {
            forget();
            return change.made;
        }
        forget();
    }
    std::lock_guard<std::mutex> lock(engineLock);
    ApplySwitch(change, Drop::Enqueue);
    change.done.store(true, std::memory_order_release);
    return change.made;
}

void MultiPresetMixer::TakePendingSwitch() noexcept {
    if (pendingSwitch_.load(std::memory_order_acquire) == nullptr) return;
    // The readers' exclusion, as reaping takes it: a guarded walk postpones the switch.
    if (instanceList.writerBusy.exchange(true)) return;
    if (instanceList.readerCount.load() != 0) {
        instanceList.writerBusy.store(false, std::memory_order_release);
        return;
    }
    if (PresetSwitch* change = pendingSwitch_.exchange(nullptr, std::memory_order_acq_rel)) {
        ApplySwitch(*change, Drop::FallSilent);
        instanceList.writerBusy.store(false, std::memory_order_release);
        change->done.store(true, std::memory_order_release);
        return;
    }
    instanceList.writerBusy.store(false, std::memory_order_release);
}

void MultiPresetMixer::ApplySwitch(PresetSwitch& change, Drop drop) noexcept {
    std::unique_ptr<PresetInstance>* first = change.incoming.empty() ? nullptr : &change.incoming.front();
    // This block's position, as the instances already in the list were given it.
    for (const auto& instance : change.incoming)
        if (instance && instance->followsClock) instance->executor.SetTransport(clockedTransport_);
    // What the outgoing side sounds like against the incoming one, for the overlap.
    float outgoingLevel = 0.0f;
    int sounding = 0;
    const auto slotWeight = [](const PresetInstance& p) { return static_cast<float>(p.mix * p.mix); };
    for (const auto& instance : instanceList.instances) {
        const bool replaced = change.kind != PresetSwitch::Kind::Swap || instance->presetId == change.presetId;
        if (instance->IsLive() && !instance->muted && replaced) outgoingLevel += instance->outputLevel * slotWeight(*instance);
        if (!instance->IsFadedOut() && !instance->muted) ++sounding;
    }
    // A pick from one sounding preset (or a restored state of one, warmed over its models'
    // reach): the warm run set the new one against the mix it replaces, over the same input,
    // so both levels and how far the two cancel are known before the fade begins.
    const bool single = change.kind == PresetSwitch::Kind::Commit ||
                        (change.kind == PresetSwitch::Kind::ReplaceAll && change.incoming.size() == 1);
    const PresetInstance::AgainstMix against =
        single && first != nullptr && *first ? (*first)->againstMix : PresetInstance::AgainstMix{};
    const bool measured = against.taken && sounding == 1 && against.own > 1e-12f && against.mix > 1e-12f;
    // Two sides that cancel in part (their outputs' correlation under zero) would null each
    // other where a straight crossfade weighs them alike, deeper than the overlap gain may
    // make up: their fades cross quickly in the middle instead, the more so the more they
    // cancel. Known sides also duck a held outgoing side's output through the fade (its
    // direct sound outlasts its input), so the overlap's level follows from the fades.
    float crossing = PresetInstance::kNoShape;
    if (measured && !change.handsOver) {
        const float correlation = against.product / std::sqrt(against.own * against.mix);
        crossing = std::clamp(correlation / kFullCrossingAt, 0.0f, 1.0f) * kMostCrossing;
    }
    float incomingLevel = 0.0f;
    for (const auto& instance : change.incoming)
        if (instance) incomingLevel += instance->outputLevel * (change.kind == PresetSwitch::Kind::Swap ? 1.0f : slotWeight(*instance));
    switch (change.kind) {
    case PresetSwitch::Kind::Commit:
        if (first == nullptr || !*first) break;
        if (audioRan) {
            change.made = instanceList.Commit(*first, drop, crossing);
        } else {
            instanceList.ReplaceAll(change.incoming, 0, 0, drop);
            change.made = true;
            mixGainCurrent = 1.0f;
        }
        if (change.made) {
            // A new preset starts at unity mix gain; the block ramp keeps it click-free.
            mixGainDb = 0.0;
            mixGainTarget.store(1.0);
        }
        break;
    case PresetSwitch::Kind::Swap:
        if (first == nullptr || !*first) break;
        if (audioRan) {
            change.made = instanceList.Swap(*first, change.presetId, drop);
        } else {
            change.made = instanceList.SwapAtOnce(*first, change.presetId, drop);
        }
        break;
    case PresetSwitch::Kind::Add:
        if (first == nullptr || !*first) break;
        {
            PresetInstance* added = first->get();
            change.made = instanceList.Add(*first, drop);
            // Warmed, it would start mid-waveform: it comes in over the mute fade.
            if (change.made && audioRan) added->fadeGain = 0.0f;
        }
        break;
    case PresetSwitch::Kind::ReplaceAll:
        ReplaceAllTimed(change.incoming, drop, crossing);
        change.made = true;
        break;
    }
    if (change.alongside) change.alongside();
    // A crossing the switch left open is looked for afresh.
    if (change.kind == PresetSwitch::Kind::Commit || change.kind == PresetSwitch::Kind::ReplaceAll) {
        crossingLooked_ = false;
        crossingScale_ = 0.0f;
    }
    const bool crossfades = change.made && audioRan && change.kind != PresetSwitch::Kind::Add;
    // A swap in place, and a restored state the warm run could not set against the mix (one
    // with no model's reach to hear, or several slots), leave which side sounds like which
    // less sure: their overlap is only kept from adding up. Where a node's live instance
    // moves from one side to the other (a hosted plug-in), or a side's level was never taken,
    // the levels say nothing of what will sound: the overlap is left as the fades make it.
    overlap_.mayRaise = change.kind == PresetSwitch::Kind::Commit || measured;
    overlap_.ratio = crossfades && !change.handsOver && outgoingLevel > 1e-12f && incomingLevel > 1e-12f
                         ? std::sqrt(outgoingLevel / incomingLevel)
                         : -1.0f;
    overlap_.primed = false;
    if (overlap_.ratio > 0.0f && measured) {
        overlap_.ratio = std::sqrt(against.mix / against.own);
        overlap_.power = {0.0f, against.mix, against.own, 0.0f, 0.0f, against.product};
        overlap_.primed = true;
    }
    overlap_.fromFades = overlap_.primed && crossing >= 0.0f;
}

// ---- The held tail --------------------------------------------------------------------

void MultiPresetMixer::GuardHeldTail(const OutputChannelPair& output, int n) noexcept {
    PresetInstance* outgoing = outgoingNow_;
    TailGuard& t = tailGuard_;
    if (!newSideActive_ || outgoing == nullptr || output.left == nullptr) return;
    float* out[2] = {output.left, output.right};
    const float* tail[2] = {overlapParts_[2].data(), overlapParts_[3].data()};
    const int channels = out[1] != nullptr ? 2 : 1;
    // Through the fade the crossing shapes the overlap and the outgoing side is only kept
    // under the ceiling; the new side's peak is taken as if it had faded in.
    const bool fading = incomingNow_ != nullptr;
    if (fading)
        for (int k = 0; k < channels; ++k)
            t.newPeak[k] = std::max(t.newPeak[k], PeakAbsolute(overlapParts_[static_cast<std::size_t>(4 + k)].data(), nullptr, n));
    constexpr int kChunk = 8;
    constexpr int kChunks = 32;
    // Each channel may stand this far over the louder preset's peak on it (+0.25 dB), and
    // the new preset's note may be cancelled down to this share of its power (-0.46 dB):
    // the power is the tail's and the note's over 4 ms, a note's 5 ms may lose more.
    constexpr float kCeilingOver = 1.029f;
    constexpr float kKeptPower = 0.9f;
    const float* overlapGain = overlapGainTrace_.data();
    const int fadeOut = instanceList.fadeSamples;
    for (int segment = 0; segment < n; segment += kChunk * kChunks) {
        const int length = std::min(kChunk * kChunks, n - segment);
        const int chunks = (length + kChunk - 1) / kChunk;
        // Per chunk: the largest gain on the tail, and on the whole mix where the new side
        // alone stands over the ceiling (the overlap gain lifting a side that no longer
        // cancels).
        std::array<float, kChunks> allowed{};
        std::array<float, kChunks> wholeAllowed{};
        // The tail's share of the output at each sample: its hand-over gain times the
        // overlap gain over the whole mix.
        std::array<float, kChunk * kChunks> share{};
        for (int c = 0; c < chunks; ++c) {
            const int from = segment + c * kChunk;
            const int m = std::min(kChunk, n - from);
            for (int i = from; i < from + m; ++i) {
                const float over = overlapGain[i];
                const float g = over * outgoing->GainAfter(i, fadeOut);
                share[static_cast<std::size_t>(i - segment)] = g;
                if (fading) continue;
                const float inverse = over > 1e-6f ? 1.0f / over : 0.0f;
                for (int k = 0; k < channels; ++k)
                    t.newPeak[k] = std::max(t.newPeak[k], std::fabs((out[k][i] - g * tail[k][i]) * inverse));
            }
            float ceiling[2];
            for (int k = 0; k < 2; ++k) ceiling[k] = kCeilingOver * std::max(t.ceiling[k], t.newPeak[k]);
            float most = 1.0f;
            // Powers of the new side alone, of the new side and the tail as they are heard,
            // and their product.
            float alone = 0.0f, heard = 0.0f, tailed = 0.0f, product = 0.0f;
            for (int i = from; i < from + m; ++i) {
                const float g = share[static_cast<std::size_t>(i - segment)];
                const float over = overlapGain[i];
                for (int k = 0; k < channels; ++k) {
                    const float tailHeard = g * tail[k][i];
                    const float newHeard = out[k][i] - tailHeard;
                    const float newAlone = over > 1e-6f ? newHeard / over : 0.0f;
                    alone += newAlone * newAlone;
                    heard += newHeard * newHeard;
                    tailed += tailHeard * tailHeard;
                    product += newHeard * tailHeard;
                    // The largest gain on the tail keeping |new + gain * tail| under the ceiling.
                    if (std::fabs(tailHeard) > 1e-9f)
                        most = std::min(most, (ceiling[k] - (tailHeard > 0.0f ? newHeard : -newHeard)) / std::fabs(tailHeard));
                }
            }
            const float count = static_cast<float>(channels * m);
            const float a = tailPowerSmoothing_;
            t.alonePower += a * (alone / count - t.alonePower);
            t.newPower += a * (heard / count - t.newPower);
            t.tailPower += a * (tailed / count - t.tailPower);
            t.product += a * (product / count - t.product);
            // The mix's power with the tail at gain x: tail x^2 + 2 product x + new. Where the
            // tail would cancel the new note under the floor, the gain is the largest that
            // keeps it over; with none, the end that loses least.
            if (!fading && t.alonePower > 1e-10f && t.tailPower > 1e-12f) {
                const float floor = kKeptPower * t.alonePower;
                const auto power = [&](float x) { return t.tailPower * x * x + 2.0f * t.product * x + t.newPower; };
                if (power(1.0f) < floor) {
                    if (t.newPower >= floor) {
                        const float d = t.product * t.product - t.tailPower * (t.newPower - floor);
                        most = std::min(most, (-t.product - std::sqrt(std::max(d, 0.0f))) / t.tailPower);
                    } else if (power(0.0f) > power(1.0f)) {
                        most = 0.0f;
                    }
                }
            }
            const float kept = std::clamp(most, 0.0f, 1.0f);
            allowed[static_cast<std::size_t>(c)] = kept;
            float whole = 1.0f;
            for (int i = from; i < from + m; ++i) {
                const float cut = share[static_cast<std::size_t>(i - segment)] * (1.0f - kept);
                for (int k = 0; k < channels; ++k) {
                    const float level = std::fabs(out[k][i] - cut * tail[k][i]);
                    if (level > ceiling[k]) whole = std::min(whole, ceiling[k] / level);
                }
            }
            wholeAllowed[static_cast<std::size_t>(c)] = whole;
        }
        // Down by the start of a clash (a chunk ahead), back slowly.
        const auto follow = [this](float gain, float now, float ahead, int m) {
            const float target = std::min(now, ahead);
            return target < gain ? target : std::min(target, gain + tailRelease_ * static_cast<float>(m));
        };
        for (int c = 0; c < chunks; ++c) {
            const int from = segment + c * kChunk;
            const int m = std::min(kChunk, n - from);
            const auto here = static_cast<std::size_t>(c);
            const auto ahead = static_cast<std::size_t>(std::min(c + 1, chunks - 1));
            const float next = follow(t.gain, allowed[here], allowed[ahead], m);
            const float wholeNext = follow(t.wholeGain, wholeAllowed[here], wholeAllowed[ahead], m);
            const float slope = (next - t.gain) / static_cast<float>(m);
            const float wholeSlope = (wholeNext - t.wholeGain) / static_cast<float>(m);
            for (int i = from; i < from + m; ++i) {
                const auto step = static_cast<float>(i - from + 1);
                const float g = t.gain + slope * step;
                const float w = t.wholeGain + wholeSlope * step;
                const float cut = (1.0f - g) * share[static_cast<std::size_t>(i - segment)];
                for (int k = 0; k < channels; ++k) out[k][i] = w * (out[k][i] - cut * tail[k][i]);
            }
            t.gain = next;
            t.wholeGain = wholeNext;
        }
    }
}

// ---- Where a quick crossing falls ------------------------------------------------------

void MultiPresetMixer::SettleOpenCrossing(const OutputChannelPair& output, int n) noexcept {
    PresetInstance* incoming = incomingNow_;
    PresetInstance* outgoing = outgoingNow_;
    if (incoming == nullptr || !incoming->crossingOpen || output.left == nullptr) return;
    // Two sides that partly cancel, crossed quickly at a fixed point, may hand over from
    // the loud half-cycle of one to the quiet one of the other; where their waveforms meet
    // the hand-over keeps the wave whole.
    const float* a[2] = {overlapParts_[2].data(), overlapParts_[3].data()};
    const float* b[2] = {overlapParts_[4].data(), overlapParts_[5].data()};
    // The crossing takes this many samples to its middle: it starts where the difference,
    // as it runs, would reach zero within them (or has just crossed it).
    const float reach = PresetInstance::kCrossingHalfWidth * static_cast<float>(incoming->fadeLength);
    int at = -1;
    for (int i = 0; i < n; ++i) {
        const float u = incoming->FadeInProgressAfter(i);
        if (u >= PresetInstance::kCrossingLatest) {
            at = i;
            break;
        }
        const float sa = a[0][i] + a[1][i], sb = b[0][i] + b[1][i];
        const float d = sa - sb;
        const float slope = d - crossingDifference_;
        const bool crossed = d == 0.0f || (d > 0.0f) != (crossingDifference_ > 0.0f);
        crossingScale_ += crossingScaleSmoothing_ * (std::fabs(sa) + std::fabs(sb) - crossingScale_);
        // Near, too, against the two waves' size: where the sides are apart, a slope that
        // would close the gap soon is no meeting yet.
        const bool nearing = slope != 0.0f && (d > 0.0f) != (slope > 0.0f) && std::fabs(d) <= reach * std::fabs(slope) &&
                             std::fabs(d) <= 0.6f * crossingScale_;
        const bool met = crossingLooked_ && (crossed || nearing);
        crossingDifference_ = d;
        if (u < PresetInstance::kCrossingEarliest) continue;
        crossingLooked_ = true;
        if (met) {
            at = i;
            break;
        }
    }
    if (at < 0) return;
    // The crossing starts at `at`: the block's samples before it are as mixed (the open
    // crossing stood later), so the choice does not depend on where blocks end.
    const float centre = incoming->FadeInProgressAfter(at) + PresetInstance::kCrossingHalfWidth;
    incoming->SettleCrossing(centre);
    if (outgoing != nullptr) outgoing->SettleCrossing(centre);
    const int fadeOut = instanceList.fadeSamples;
    float* out[2] = {output.left, output.right};
    for (int k = 0; k < 2; ++k) {
        if (out[k] == nullptr) continue;
        const float* steady = overlapParts_[static_cast<std::size_t>(k)].data();
        for (int i = at; i < n; ++i) {
            const float go = outgoing != nullptr ? outgoing->GainAfter(i, fadeOut) : 0.0f;
            out[k][i] = steady[i] + go * a[k][i] + incoming->GainAfter(i, fadeOut) * b[k][i];
        }
    }
}

// ---- The overlap's level ----------------------------------------------------------------

void MultiPresetMixer::HoldOverlapLevel(const OutputChannelPair& output, int n) noexcept {
    PresetInstance* incoming = incomingNow_;
    PresetInstance* outgoing = outgoingNow_;
    // Through the fade; after it, a held side's tail is the tail guard's (GuardHeldTail).
    const bool overlapping = newSideActive_ && incoming != nullptr && overlap_.ratio > 0.0f;
    if (!overlapping && overlap_.gain == 1.0f) {
        std::fill_n(overlapGainTrace_.data(), n, 1.0f);
        return;
    }
    constexpr int kChunk = 16;
    float* outL = output.left;
    float* outR = output.right;
    const int fadeOut = instanceList.fadeSamples;
    // Pairs of parts whose mean products are kept: 00, 11, 22, 01, 02, 12.
    constexpr int kPairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
    for (int at = 0; at < n; at += kChunk) {
        const int m = std::min(kChunk, n - at);
        float target = 1.0f;
        // The gains as they stand at the chunk's end; the correction may reach furthest in
        // the middle of the fade, where the two sides weigh alike.
        const float gi = incoming != nullptr ? incoming->GainAfter(at + m, fadeOut) : 1.0f;
        const float go = outgoing != nullptr ? outgoing->GainAfter(at + m, fadeOut) : 0.0f;
        const float fading = 4.0f * gi * (1.0f - gi);
        if (overlapping && overlap_.fromFades && incoming != nullptr) {
            // Both sides' levels and how far they cancel are known from the warm run, and
            // each side's share from its gain: the mix's level follows from the fades alone,
            // smooth and without an estimate's noise.
            const auto& p = overlap_.power;
            const float mixPower = go * go * p[1] + gi * gi * p[2] + 2.0f * go * gi * p[5];
            const float line = (1.0f - gi) * std::sqrt(p[1]) + gi * std::sqrt(p[2]);
            if (mixPower > 1e-12f)
                target = std::clamp(line / std::sqrt(mixPower), 1.0f - 0.65f * fading, 1.0f + fading);
        } else if (overlapping) {
            std::array<float, 6> chunk{};
            for (int k = 0; k < 6; ++k) {
                const float* al = overlapParts_[static_cast<std::size_t>(2 * kPairs[k][0])].data() + at;
                const float* ar = overlapParts_[static_cast<std::size_t>(2 * kPairs[k][0] + 1)].data() + at;
                const float* bl = overlapParts_[static_cast<std::size_t>(2 * kPairs[k][1])].data() + at;
                const float* br = overlapParts_[static_cast<std::size_t>(2 * kPairs[k][1] + 1)].data() + at;
                float sum = 0.0f;
                for (int i = 0; i < m; ++i) sum += al[i] * bl[i] + ar[i] * br[i];
                chunk[static_cast<std::size_t>(k)] = sum / static_cast<float>(2 * m);
            }
            for (std::size_t k = 0; k < 6; ++k)
                overlap_.power[k] = overlap_.primed ? overlap_.power[k] + overlapSmoothing_ * (chunk[k] - overlap_.power[k])
                                                    : chunk[k];
            overlap_.primed = true;
            // The levels move slowly, the fades fast: the mix's level is told from both.
            const auto& p = overlap_.power;
            const float mixPower = p[0] + go * go * p[1] + gi * gi * p[2] + 2.0f * go * p[3] + 2.0f * gi * p[4] +
                                   2.0f * go * gi * p[5];
            const float newPower = p[0] + p[2] + 2.0f * p[4];
            if (mixPower > 1e-12f && newPower > 1e-12f) {
                const float line = (1.0f - gi) * overlap_.ratio + gi;
                // An outgoing side that still sounds past the middle (held for its tail) is
                // kept down as long as it sounds, as far as its gain reaches: into the hold
                // after the fade-in and out with its fade, so the target has no step anywhere.
                const float held = gi >= 0.5f ? std::clamp(go, 0.0f, 1.0f) : 0.0f;
                const float lowest = std::min(1.0f - 0.65f * fading, 1.0f - 0.5f * held);
                const float raise = overlap_.mayRaise ? fading : 0.0f;
                target = std::clamp(line * std::sqrt(newPower / mixPower), lowest, 1.0f + raise);
            }
        }
        // Toward the target (unity once the overlap is over) at a bounded rate.
        const float reach = overlapSlew_ * static_cast<float>(m);
        const float next = overlap_.gain + std::clamp(target - overlap_.gain, -reach, reach);
        const float start = overlap_.gain;
        const float slope = (next - start) / static_cast<float>(m);
        for (int i = 0; i < m; ++i) {
            const float g = start + slope * static_cast<float>(i + 1);
            if (outL != nullptr) outL[at + i] *= g;
            if (outR != nullptr) outR[at + i] *= g;
            overlapGainTrace_[static_cast<std::size_t>(at + i)] = g;
        }
        overlap_.gain = next;
    }
}

} // namespace tonewell
