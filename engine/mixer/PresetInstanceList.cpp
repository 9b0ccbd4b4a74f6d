/*
 * Keeps the ordered list of preset instances and carries out the adds, switches, swaps and full
 * replacements on it. A new instance arrives through a staging pointer, is checked and timed
 * against what sounds now, and joins the list with a fade-in, while the instances it replaces stay
 * in the list as outgoing ones. AdvanceFades moves these fades on, and ReapFadedOut later passes
 * finished ones to the retire queue. The Drop argument decides how an instance leaves early:
 * Enqueue takes it out and queues it at once, FallSilent only silences it and leaves the removal
 * to the reaper. ReaderGuard and the reaper keep out of each other's way through readerCount and
 * writerBusy.
 */
#include "engine/mixer/PresetInstanceList.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tonewell {

PresetInstanceList::ReaderGuard::ReaderGuard(const PresetInstanceList& list) noexcept : list_(list) {
    // The count goes up before the flag is read, while ReapFadedOut sets the flag before it reads
    // the count. With both sequentially consistent, at least one side sees the other: either the
    // reaper backs off or the reader waits here. Reading the flag first would let both go ahead.
    list_.readerCount.fetch_add(1);
    while (list_.writerBusy.load()) {
        std::this_thread::yield();
    }
}

PresetInstanceList::ReaderGuard::~ReaderGuard() { list_.readerCount.fetch_sub(1); }

void PresetInstanceList::SetSampleRate(double rate) {
    sampleRate = rate;
    // A quarter of a second, 12000 samples at 48 kHz, and at least one sample so the length is
    // never zero. It is used for the fade that follows a hold, not for the switch fade, which
    // ComputeSwitchTiming works out.
    fadeSamples = static_cast<int>(std::max<long>(1, std::lround(rate * 0.25)));
}

void PresetInstanceList::SetSwitchTailSeconds(double seconds) {
    // NaN and infinities become 0, which turns holds off in StartOutgoingFade.
    switchTailSeconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 20.0) : 0.0;
}

PresetInstance* PresetInstanceList::FindLive(const std::string& presetId) const {
    for (const auto& instance : instances) {
        // During a swap the outgoing and the incoming instance carry the same id; the live test
        // picks the incoming one. The returned pointer is borrowed from the list and dies with the
        // entry.
        if (instance->IsLive() && instance->presetId == presetId) return instance.get();
    }
    return nullptr;
}

void PresetInstanceList::Append(std::unique_ptr<PresetInstance> instance) {
    if (instance) instances.push_back(std::move(instance));
}

void PresetInstanceList::Remove(const std::string& presetId) {
    for (auto it = instances.begin(); it != instances.end(); ++it) {
        if ((*it)->IsLive() && (*it)->presetId == presetId) {
            // Ownership is taken out first, so erase destroys only a null pointer and the instance
            // itself goes to the retire queue. There is no fade: the sound stops where it is.
            std::unique_ptr<PresetInstance> leaving = std::move(*it);
            instances.erase(it);
            retireQueue->EnqueueInstance(std::move(leaving));
            return;
        }
    }
}

bool PresetInstanceList::Rename(const std::string& oldId, const std::string& newId, const std::string& name) {
    if (oldId.empty() || newId.empty()) return false;
    // With the same id only the display name changes. This case comes first because the check
    // below would find the instance itself and refuse.
    if (oldId == newId) {
        PresetInstance* instance = FindLive(oldId);
        if (instance == nullptr) return false;
        instance->name = name;
        return true;
    }
    // No two live instances may share an id, or FindLive would reach only the first of them.
    if (FindLive(newId) != nullptr) return false;
    PresetInstance* instance = FindLive(oldId);
    if (instance == nullptr) return false;
    instance->presetId = newId;
    instance->name = name;
    return true;
}

void PresetInstanceList::SetStaged(std::unique_ptr<PresetInstance> instance) { staged = std::move(instance); }

bool PresetInstanceList::AddStaged(const std::string& presetId) {
    if (!staged || staged->presetId != presetId) return false;
    return Add(staged, Drop::Enqueue);
}

bool PresetInstanceList::Add(std::unique_ptr<PresetInstance>& incoming, Drop) {
    // On refusal the incoming pointer is untouched and the caller still owns the instance; on
    // success it is left null.
    if (!incoming || FindLive(incoming->presetId) != nullptr) return false;
    instances.push_back(std::move(incoming));
    return true;
}

int PresetInstanceList::Latency(const PresetInstance& instance) {
    return std::max(0, instance.switchLatency >= 0 ? instance.switchLatency : instance.executor.GetLatencySamples());
}

int PresetInstanceList::LargestAudibleLatency() const {
    int largest = 0;
    for (const auto& instance : instances) {
        // Muted and outgoing instances do not count: a switch only has to line up with what is
        // heard and about to be replaced.
        if (instance->IsLive() && !instance->muted) largest = std::max(largest, Latency(*instance));
    }
    return largest;
}

PresetInstanceList::SwitchTiming PresetInstanceList::ComputeSwitchTiming(const PresetInstance& incoming,
                                                                         int otherLatency) const {
    // The upper limit never falls below 1024, so the smallest fade always fits under it, even at
    // low sample rates.
    const long maxFade = std::max<long>(1024, std::lround(sampleRate * 0.25));
    const long latency = Latency(incoming);
    const long pad = latency > 0 ? std::lround(sampleRate * 0.025) : 0;
    SwitchTiming timing;
    // The old side plays on until the incoming one's latency has passed, plus 25 ms if it has any.
    // At 48 kHz a latency of 480 gives 480 + 1200 = 1680 samples; no latency gives no delay.
    timing.delay = static_cast<int>(std::min(maxFade, latency + pad));
    const long diff = std::labs(static_cast<long>(std::max(0, otherLatency)) - latency);
    // The fade covers the difference between the two latencies, within 1024 and maxFade. With 480
    // incoming against 2048 it is 1568 samples; against 0 the difference is only 480, so 1024 is
    // used.
    timing.fade = static_cast<int>(std::min(maxFade, std::max<long>(1024, diff)));
    return timing;
}

void PresetInstanceList::StartOutgoingFade(PresetInstance& instance, int delay, int fade, float crossing) const {
    instance.solo = false;
    const long tail = switchTailSeconds > 0.0 ? std::lround(switchTailSeconds * sampleRate) : 0;
    // Only a graph flagged with a long tail is held, and only if a tail time is set; others fade
    // out directly.
    if (tail > 0 && instance.hasLongTail) {
        instance.StartHoldThenFadeOut(fade, static_cast<int>(tail), delay, crossing);
    } else {
        instance.StartFadeOut(fade, delay, crossing);
    }
}

void PresetInstanceList::CollapseHolds() {
    int holding = 0;
    for (const auto& instance : instances) {
        if (instance->handOverState == PresetInstance::Holding) ++holding;
    }
    for (auto& instance : instances) {
        // Walking from the front ends the older holds first and leaves the one nearest the end of
        // the list. StartFadeOut begins at the gain the hold has reached, so a hold standing at
        // 0.5 has half of fadeSamples left to run.
        if (holding <= 1) break;
        if (instance->handOverState == PresetInstance::Holding) {
            instance->StartFadeOut(fadeSamples, 0);
            --holding;
        }
    }
}

// Returns the index the caller must look at next. FallSilent keeps the entry, so that is index +
// 1; Enqueue erases it and the next entry moves into the same index.
std::size_t PresetInstanceList::DropAt(std::size_t index, Drop drop) {
    if (drop == Drop::FallSilent) {
        // Silent from this sample on; the reaper hands it to the retire queue.
        instances[index]->FallSilent();
        return index + 1;
    }
    std::unique_ptr<PresetInstance> leaving = std::move(instances[index]);
    instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(index));
    retireQueue->EnqueueInstance(std::move(leaving));
    return index;
}

void PresetInstanceList::CapFadingInstances(Drop drop) {
    if (drop == Drop::FallSilent) {
        // The caller keeps the readers out. Instances already silenced do not count: they
        // no longer sound and wait only for the reaper.
        int outgoing = 0;
        for (const auto& instance : instances) {
            if (!instance->IsLive() && !instance->IsFadedOut()) ++outgoing;
        }
        for (auto& instance : instances) {
            // New instances are added at the end, so cutting from the front silences the oldest
            // outgoing ones.
            if (outgoing <= kMaxOutgoing) break;
            if (!instance->IsLive() && !instance->IsFadedOut()) {
                instance->FallSilent();
                --outgoing;
            }
        }
        return;
    }
    std::vector<std::unique_ptr<PresetInstance>> cut;
    {
        // While this guard is counted, ReapFadedOut gives up instead of moving pointers under the
        // walk. The instances cut are queued only after the guard is gone, which keeps that time
        // short.
        ReaderGuard guard(*this);
        int outgoing = 0;
        for (const auto& instance : instances) {
            // Unlike the branch above, this count includes instances that have already faded out.
            if (!instance->IsLive()) ++outgoing;
        }
        for (auto it = instances.begin(); it != instances.end() && outgoing > kMaxOutgoing;) {
            if (!(*it)->IsLive()) {
                cut.push_back(std::move(*it));
                it = instances.erase(it);
                --outgoing;
            } else {
                ++it;
            }
        }
    }
    for (auto& instance : cut) retireQueue->EnqueueInstance(std::move(instance));
}

bool PresetInstanceList::CommitStaged() { return Commit(staged, Drop::Enqueue); }

bool PresetInstanceList::Commit(std::unique_ptr<PresetInstance>& incoming, Drop drop, float crossing) {
    if (!incoming) return false;
    // The timing must be taken before the loop: it turns live instances into outgoing ones, and
    // LargestAudibleLatency would then no longer count them.
    const SwitchTiming timing = ComputeSwitchTiming(*incoming, LargestAudibleLatency());
    for (std::size_t i = 0; i < instances.size();) {
        PresetInstance& instance = *instances[i];
        // A muted instance has nothing to fade, so it leaves at once. In FallSilent mode one that
        // is already faded out is passed over, as it only waits for the reaper.
        if (instance.muted && (drop == Drop::Enqueue || !instance.IsFadedOut())) {
            i = DropAt(i, drop);
            continue;
        }
        // Instances already on their way out keep the fade or hold they have.
        if (instance.IsLive()) {
            StartOutgoingFade(instance, timing.delay, timing.fade, crossing);
            instance.OpenCrossing();
        }
        ++i;
    }
    CollapseHolds();
    CapFadingInstances(drop);
    // Checked after the holds are collapsed and the outgoing ones capped, since both can leave
    // nothing sounding. The newcomer then starts without a delay instead of waiting behind
    // silence.
    bool anyOutgoing = false;
    for (const auto& instance : instances) {
        if (instance->handOverState == PresetInstance::Holding ||
            (instance->handOverState == PresetInstance::FadingOut && instance->fadeRemaining > 0)) {
            anyOutgoing = true;
        }
    }
    incoming->StartFadeIn(timing.fade, anyOutgoing ? timing.delay : 0, crossing);
    incoming->OpenCrossing();
    instances.push_back(std::move(incoming));
    return true;
}

namespace {

// A replacement takes the slot's place in the mix: its id, mix, pan, mute and solo.
void TakeSlotSettings(PresetInstance& incoming, const PresetInstance& slot) {
    incoming.presetId = slot.presetId;
    incoming.mix = slot.mix;
    incoming.muted = slot.muted;
    incoming.solo = slot.solo;
    incoming.pan = slot.pan;
}

} // namespace

bool PresetInstanceList::SwapStaged(const std::string& presetId) { return Swap(staged, presetId, Drop::Enqueue); }

bool PresetInstanceList::Swap(std::unique_ptr<PresetInstance>& staging, const std::string& presetId, Drop drop) {
    PresetInstance* target = FindLive(presetId);
    // The staged instance must already carry the slot's id. On failure it stays in staging.
    if (!staging || staging->presetId != presetId || target == nullptr) return false;
    std::unique_ptr<PresetInstance> incoming = std::move(staging);
    // The strings are equal (the id was checked): the assignment copies into the room the
    // incoming one already has, allocating nothing.
    TakeSlotSettings(*incoming, *target);
    const bool audible = !target->muted;
    // A muted slot has no sound to line up with, so it counts as latency 0 and the newcomer's
    // fade-in starts without delay.
    const SwitchTiming timing = ComputeSwitchTiming(*incoming, audible ? Latency(*target) : 0);
    incoming->StartFadeIn(timing.fade, audible ? timing.delay : 0);
    if (!audible) {
        for (auto& slot : instances) {
            if (slot.get() == target && drop == Drop::FallSilent) {
                // The newcomer takes the muted slot's place; the slot, silent already,
                // waits at the end for the reaper.
                target->FallSilent();
                std::unique_ptr<PresetInstance> leaving = std::move(slot);
                slot = std::move(incoming);
                // The loop has to end after this: push_back may invalidate its iterators and the
                // slot reference, which is why slot is refilled first.
                instances.push_back(std::move(leaving));
                break;
            }
            if (slot.get() == target) {
                std::unique_ptr<PresetInstance> leaving = std::move(slot);
                slot = std::move(incoming);
                retireQueue->EnqueueInstance(std::move(leaving));
                break;
            }
        }
        return true;
    }
    // This clears the target's solo flag, so TakeSlotSettings must have copied it to the newcomer
    // before.
    StartOutgoingFade(*target, timing.delay, timing.fade);
    instances.push_back(std::move(incoming));
    CollapseHolds();
    CapFadingInstances(drop);
    return true;
}

void PresetInstanceList::ReplaceAll(std::vector<std::unique_ptr<PresetInstance>>& incoming, int fade, int delay,
                                    Drop drop, float crossing) {
    for (auto& instance : instances) {
        instance->solo = false;
        if (fade > 0) {
            const bool sounding = instance->IsLive();
            // Starts from the present gain, also for instances already on their way out: at gain
            // 0.25 a fade of 480 has 120 samples left. Holds end here too, so no tail outlasts the
            // fade.
            instance->StartFadeOut(fade, delay, sounding ? crossing : PresetInstance::kNoShape);
            if (sounding) instance->OpenCrossing();
        } else {
            instance->FallSilent();
        }
    }
    bool anySolo = false;
    // Only the incoming set decides this; the old instances lost their solo flags above.
    for (const auto& instance : incoming) anySolo = anySolo || (instance && instance->solo);
    for (auto& instance : incoming) {
        if (!instance) continue;
        if (fade > 0) {
            instance->StartFadeIn(fade, delay, crossing);
            instance->OpenCrossing();
        } else {
            instance->handOverState = PresetInstance::Steady;
            instance->fadeLength = 0;
            instance->fadeRemaining = 0;
            instance->startDelay = 0;
        }
        // The mute and solo gain is put straight at its end value. If one incoming instance is
        // solo, the others start at 0 and are not heard fading down.
        instance->fadeGain = instance->muted || (anySolo && !instance->solo) ? 0.0f : 1.0f;
        instance->tailSamples = 0;
        instances.push_back(std::move(instance));
    }
    // Otherwise the vector keeps its size, with null pointers where the instances were.
    if (drop == Drop::Enqueue) incoming.clear();
    // Silent ones beyond the few a hand-over may need go now; a crossfade keeps all its
    // outgoing instances for its few milliseconds.
    if (fade <= 0) CapFadingInstances(drop);
}

bool PresetInstanceList::CommitStagedAtOnce() {
    if (!staged) return false;
    std::vector<std::unique_ptr<PresetInstance>> incoming;
    incoming.push_back(std::move(staged));
    ReplaceAll(incoming, 0, 0);
    return true;
}

bool PresetInstanceList::SwapStagedAtOnce(const std::string& presetId) {
    return SwapAtOnce(staged, presetId, Drop::Enqueue);
}

bool PresetInstanceList::SwapAtOnce(std::unique_ptr<PresetInstance>& staging, const std::string& presetId,
                                    Drop drop) {
    PresetInstance* target = FindLive(presetId);
    if (!staging || staging->presetId != presetId || target == nullptr) return false;
    std::unique_ptr<PresetInstance> incoming = std::move(staging);
    TakeSlotSettings(*incoming, *target);
    // A mute or solo fade under way goes on from where the slot had it, say 0.4, instead of
    // jumping to an end. No hand-over fade is started on the newcomer.
    incoming->fadeGain = target->fadeGain;
    incoming->tailSamples = target->tailSamples;
    target->FallSilent();
    instances.push_back(std::move(incoming));
    CapFadingInstances(drop);
    return true;
}

void PresetInstanceList::EndHandOvers() noexcept {
    bool anySolo = false;
    // Only live instances count, because a slot silenced by SwapAtOnce keeps its solo flag until
    // it is reaped.
    for (const auto& instance : instances) anySolo = anySolo || (instance->IsLive() && instance->solo);
    for (auto& instance : instances) instance->EndHandOver(instance->muted || (anySolo && !instance->solo));
}

std::size_t PresetInstanceList::CountLive() const {
    // Without the guard the walk could meet the null pointers that ReapFadedOut leaves while it
    // moves entries up.
    ReaderGuard guard(*this);
    return static_cast<std::size_t>(
        std::count_if(instances.begin(), instances.end(), [](const auto& p) { return p->IsLive(); }));
}

std::size_t PresetInstanceList::CountFading() const {
    ReaderGuard guard(*this);
    return static_cast<std::size_t>(
        std::count_if(instances.begin(), instances.end(), [](const auto& p) { return !p->IsLive(); }));
}

void PresetInstanceList::AdvanceFades(int n) noexcept {
    for (auto& instance : instances) instance->AdvanceFade(n, fadeSamples);
}

void PresetInstanceList::ReapFadedOut() noexcept {
    bool any = false;
    for (const auto& instance : instances) any = any || instance->IsFadedOut();
    if (!any) return;
    if (writerBusy.exchange(true)) return;
    // A reader inside means giving up, not waiting, so this call never blocks on another thread.
    // The faded-out instances stay silent in the list until a later call.
    if (readerCount.load() != 0) {
        writerBusy.store(false, std::memory_order_release);
        return;
    }
    // Erase in place by moving the kept pointers up: no allocation, order kept.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        // If the queue does not take the instance, it is kept like the others and offered again
        // next time. With A, B, C and only B retired, C moves from index 2 to 1, keep ends at 2
        // and one slot is popped.
        if (instances[i]->IsFadedOut() && retireQueue != nullptr && retireQueue->RetireInstance(instances[i])) {
            continue;
        }
        if (keep != i) instances[keep] = std::move(instances[i]);
        ++keep;
    }
    // The tail slots are empty after the moves: shrinking destroys only null pointers.
    while (instances.size() > keep) instances.pop_back();
    // The release store makes the shortened list visible to readers that were waiting on the flag.
    writerBusy.store(false, std::memory_order_release);
}

} // namespace tonewell
