#pragma once

// The mixer's ordered list of preset instances plus one staged (built, not yet
// sounding) instance, and the rules by which presets come and go without clicks:
// switch fades timed from the latencies, holds that let long tails ring out, at most
// three outgoing instances, and reaping of faded-out instances by the audio thread.
//
// Threads: structural changes run on the message thread while the controller's mutex
// keeps the audio thread out; SetStaged touches only the staged slot. The audio thread
// calls AdvanceFades and ReapFadedOut; reaping excludes guarded readers lock-free.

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
    // Every instance gives way to `incoming` (appended in order; the vector is emptied).
    // With fade > 0 the instances there fade out over fade samples (no hold: a replaced
    // state does not ring on) while the new ones fade in over the same after delay; with
    // fade 0 the ones there fall silent at once and the new ones sound at once. A new
    // instance's mute and solo fade starts where it ends. Controller's mutex held.
    void ReplaceAll(std::vector<std::unique_ptr<PresetInstance>>& incoming, int fade, int delay);
    // The same instant switch for the staged instance alone (CommitStaged without fades).
    bool CommitStagedAtOnce();
    // SwapStaged without fades: the staged instance takes the target's place at once.
    bool SwapStagedAtOnce(const std::string& presetId);
    // Ends every hand-over and mute or solo fade at once (PresetInstance::EndHandOver).
    // Audio thread allowed: no allocation, nothing leaves the list here.
    void EndHandOvers() noexcept;

    // Any thread; take the reader guard.
    std::size_t CountLive() const;
    std::size_t CountFading() const;

    // Delay and fade of a switch to incoming from an instance with otherLatency samples.
    // The delay covers incoming's latency and its warm-up: through it the outgoing sound
    // plays on while incoming already hears the input, so the crossfade starts from a
    // graph that plays as it settled (a model started mid-note from silence swells).
    SwitchTiming ComputeSwitchTiming(const PresetInstance& incoming, int otherLatency) const;
    void StartOutgoingFade(PresetInstance& instance, int delay, int fade) const;

    // Audio thread; no allocation, no blocking.
    void AdvanceFades(int n) noexcept;
    void ReapFadedOut() noexcept;

private:
    void CollapseHolds();
    void CapFadingInstances();
    static int Latency(const PresetInstance& instance);
};

} // namespace tonewell
