#pragma once

// The mixer's ordered list of preset instances plus one staged (built, not yet
// sounding) instance, and the rules by which presets come and go without clicks:
// switch fades timed from the latencies, holds that let long tails ring out, at most
// three outgoing instances, and reaping of faded-out instances by the audio thread.
//
// Threads: structural changes run on the message thread while the controller's mutex
// keeps the audio thread out, or on the audio thread itself (a switch handed to it, see
// the mixer's MakeSwitch), which then excludes guarded readers as reaping does; SetStaged
// touches only the staged slot. The audio thread calls AdvanceFades and ReapFadedOut;
// reaping excludes guarded readers lock-free.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/mixer/PresetInstance.h"
#include "engine/mixer/RetireQueue.h"

namespace tonewell {

class PresetInstanceList {
public:
    static constexpr int kMaxOutgoing = 3;

    // Walks instances without the controller's mutex: registers as a reader and yields
    // while the audio thread is reaping. Never used on the audio thread.
    class ReaderGuard {
    public:
        explicit ReaderGuard(const PresetInstanceList& list) noexcept;
        ~ReaderGuard();
        ReaderGuard(const ReaderGuard&) = delete;
        ReaderGuard& operator=(const ReaderGuard&) = delete;

    private:
        const PresetInstanceList& list_;
    };

    struct SwitchTiming {
        int delay = 0; // samples
        int fade = 0;  // samples
    };

    explicit PresetInstanceList(RetireQueue* queue) : retireQueue(queue) {}
    PresetInstanceList(const PresetInstanceList&) = delete;
    PresetInstanceList& operator=(const PresetInstanceList&) = delete;

    RetireQueue* retireQueue = nullptr;
    std::vector<std::unique_ptr<PresetInstance>> instances;
    mutable std::atomic<int> readerCount{0};
    std::atomic<bool> writerBusy{false};
    std::unique_ptr<PresetInstance> staged;
    double sampleRate = 44100.0;
    double switchTailSeconds = 0.0;
    int fadeSamples = 1024;

    // Also sets fadeSamples = max(1, round(rate x 0.25)). Message thread.
    void SetSampleRate(double rate);
    // Non-finite gives 0; clamped to [0, 20] s. Message thread.
    void SetSwitchTailSeconds(double seconds);

    PresetInstance* FindLive(const std::string& presetId) const;
    void Append(std::unique_ptr<PresetInstance> instance);
    void Remove(const std::string& presetId);
    bool Rename(const std::string& oldId, const std::string& newId, const std::string& name);
    // Replaces the staged instance, destroying an earlier one on this thread.
    void SetStaged(std::unique_ptr<PresetInstance> instance);
    bool AddStaged(const std::string& presetId);
    bool CommitStaged();
    bool SwapStaged(const std::string& presetId);

    // How a switch lets go of the instances it drops at once (a muted one, one beyond the
    // outgoing limit): through the blocking retire queue on the message thread, or, on the
    // audio thread, by falling silent where they are, to be reaped like a faded-out one.
    enum class Drop { Enqueue, FallSilent };
    // The switches themselves, taking the incoming instance (or instances) from the caller
    // rather than from staged. With Drop::FallSilent nothing allocates, blocks or frees,
    // provided instances has room for the newcomers (see Room); the caller excludes the
    // guarded readers. The incoming pointers are moved out (null afterwards).
    // crossing shapes the fades of the switch (PresetInstance::crossing), its crossing left
    // open for the mixer to settle where the two sides meet.
    bool Commit(std::unique_ptr<PresetInstance>& incoming, Drop drop, float crossing = PresetInstance::kNoShape);
    bool Swap(std::unique_ptr<PresetInstance>& incoming, const std::string& presetId, Drop drop);
    bool Add(std::unique_ptr<PresetInstance>& incoming, Drop drop);
    // Whether instances can take `more` newcomers without growing.
    bool Room(std::size_t more) const noexcept { return instances.capacity() >= instances.size() + more; }
    // Every instance gives way to `incoming` (appended in order; the vector is emptied).
    // With fade > 0 the instances there fade out over fade samples (no hold: a replaced
    // state does not ring on) while the new ones fade in over the same after delay; with
    // fade 0 the ones there fall silent at once and the new ones sound at once. A new
    // instance's mute and solo fade starts where it ends; crossing shapes the fades of the
    // new ones and of those sounding (as Commit's). Controller's mutex held.
    void ReplaceAll(std::vector<std::unique_ptr<PresetInstance>>& incoming, int fade, int delay,
                    Drop drop = Drop::Enqueue, float crossing = PresetInstance::kNoShape);
    // The same instant switch for the staged instance alone (CommitStaged without fades).
    bool CommitStagedAtOnce();
    // SwapStaged without fades: the staged instance takes the target's place at once.
    bool SwapStagedAtOnce(const std::string& presetId);
    bool SwapAtOnce(std::unique_ptr<PresetInstance>& incoming, const std::string& presetId, Drop drop);
    // Ends every hand-over and mute or solo fade at once (PresetInstance::EndHandOver).
    // Audio thread allowed: no allocation, nothing leaves the list here.
    void EndHandOvers() noexcept;

    // Any thread; take the reader guard.
    std::size_t CountLive() const;
    std::size_t CountFading() const;

    // Delay and fade of a switch to incoming from an instance with otherLatency samples:
    // the delay covers incoming's latency (plus 25 ms when it has any), the fade the
    // latency difference (at least 1024 samples), both at most a quarter second (or 1024
    // samples). Every switch times itself here. A new instance needs no time of its own to
    // settle: it is warmed on the recent input before it is committed (the mixer's
    // WarmInstance), so it plays from its first sample as if it had been playing.
    SwitchTiming ComputeSwitchTiming(const PresetInstance& incoming, int otherLatency) const;
    // The largest latency among live instances that are not muted: what a switch replacing
    // them all fades from.
    int LargestAudibleLatency() const;
    void StartOutgoingFade(PresetInstance& instance, int delay, int fade, float crossing = PresetInstance::kNoShape) const;

    // Audio thread; no allocation, no blocking.
    void AdvanceFades(int n) noexcept;
    void ReapFadedOut() noexcept;

private:
    void CollapseHolds();
    void CapFadingInstances(Drop drop);

public:
    // The instance's latency for a switch: switchLatency when set, else the executor's.
    static int Latency(const PresetInstance& instance);

private:
    // Takes the instance at index out of the mix at once, as drop says; returns the index of
    // the next instance.
    std::size_t DropAt(std::size_t index, Drop drop);
};

} // namespace tonewell
