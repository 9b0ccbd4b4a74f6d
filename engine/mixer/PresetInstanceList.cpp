#include "engine/mixer/PresetInstanceList.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tonewell {

PresetInstanceList::ReaderGuard::ReaderGuard(const PresetInstanceList& list) noexcept : list_(list) {
    list_.readerCount.fetch_add(1);
    while (list_.writerBusy.load()) {
        std::this_thread::yield();
    }
}

PresetInstanceList::ReaderGuard::~ReaderGuard() { list_.readerCount.fetch_sub(1); }

void PresetInstanceList::SetSampleRate(double rate) {
    sampleRate = rate;
    fadeSamples = static_cast<int>(std::max<long>(1, std::lround(rate * 0.25)));
}

void PresetInstanceList::SetSwitchTailSeconds(double seconds) {
    switchTailSeconds = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 20.0) : 0.0;
}

PresetInstance* PresetInstanceList::FindLive(const std::string& presetId) const {
    for (const auto& instance : instances) {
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
            std::unique_ptr<PresetInstance> leaving = std::move(*it);
            instances.erase(it);
            retireQueue->EnqueueInstance(std::move(leaving));
            return;
        }
    }
}

bool PresetInstanceList::Rename(const std::string& oldId, const std::string& newId, const std::string& name) {
    if (oldId.empty() || newId.empty()) return false;
    if (oldId == newId) {
        PresetInstance* instance = FindLive(oldId);
        if (instance == nullptr) return false;
        instance->name = name;
        return true;
    }
    if (FindLive(newId) != nullptr) return false;
    PresetInstance* instance = FindLive(oldId);
    if (instance == nullptr) return false;
    instance->presetId = newId;
    instance->name = name;
    return true;
}

void PresetInstanceList::SetStaged(std::unique_ptr<PresetInstance> instance) { staged = std::move(instance); }

bool PresetInstanceList::AddStaged(const std::string& presetId) {
    if (!staged || staged->presetId != presetId || FindLive(presetId) != nullptr) return false;
    instances.push_back(std::move(staged));
    return true;
}

int PresetInstanceList::Latency(const PresetInstance& instance) {
    return std::max(0, instance.executor.GetLatencySamples());
}

PresetInstanceList::SwitchTiming PresetInstanceList::ComputeSwitchTiming(const PresetInstance& incoming,
                                                                         int otherLatency) const {
    const int maxFade = static_cast<int>(std::max<long>(1024, std::lround(sampleRate * 0.25)));
    const int latency = Latency(incoming);
    const long pad = latency > 0 ? std::lround(sampleRate * 0.025) : 0;
    const long warmUp = std::max(0, incoming.executor.GetWarmUpSamples());
    SwitchTiming timing;
    timing.delay = static_cast<int>(std::min<long>(maxFade, latency + pad + warmUp));
    const int diff = std::abs(std::max(0, otherLatency) - latency);
    timing.fade = std::min(maxFade, std::max(1024, diff));
    return timing;
}

void PresetInstanceList::StartOutgoingFade(PresetInstance& instance, int delay, int fade) const {
    instance.solo = false;
    const long tail = switchTailSeconds > 0.0 ? std::lround(switchTailSeconds * sampleRate) : 0;
    if (tail > 0 && instance.hasLongTail) {
        instance.StartHoldThenFadeOut(fade, static_cast<int>(tail), delay);
    } else {
        instance.StartFadeOut(fade, delay);
    }
}

void PresetInstanceList::CollapseHolds() {
    int holding = 0;
    for (const auto& instance : instances) {
        if (instance->handOverState == PresetInstance::Holding) ++holding;
    }
    for (auto& instance : instances) {
        if (holding <= 1) break;
        if (instance->handOverState == PresetInstance::Holding) {
            instance->StartFadeOut(fadeSamples, 0);
            --holding;
        }
    }
}

void PresetInstanceList::CapFadingInstances() {
    std::vector<std::unique_ptr<PresetInstance>> cut;
    {
        ReaderGuard guard(*this);
        int outgoing = 0;
        for (const auto& instance : instances) {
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

bool PresetInstanceList::CommitStaged() {
    if (!staged) return false;
    int maxLive = 0;
    for (const auto& instance : instances) {
        if (instance->IsLive() && !instance->muted) maxLive = std::max(maxLive, Latency(*instance));
    }
    const SwitchTiming timing = ComputeSwitchTiming(*staged, maxLive);
    for (auto it = instances.begin(); it != instances.end();) {
        PresetInstance& instance = **it;
        if (instance.muted) {
            std::unique_ptr<PresetInstance> leaving = std::move(*it);
            it = instances.erase(it);
            retireQueue->EnqueueInstance(std::move(leaving));
            continue;
        }
        if (instance.IsLive()) StartOutgoingFade(instance, timing.delay, timing.fade);
        ++it;
    }
    CollapseHolds();
    CapFadingInstances();
    bool anyOutgoing = false;
    for (const auto& instance : instances) {
        if (instance->handOverState == PresetInstance::Holding ||
            (instance->handOverState == PresetInstance::FadingOut && instance->fadeRemaining > 0)) {
            anyOutgoing = true;
        }
    }
    staged->StartFadeIn(timing.fade, anyOutgoing ? timing.delay : 0);
    instances.push_back(std::move(staged));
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

bool PresetInstanceList::SwapStaged(const std::string& presetId) {
    PresetInstance* target = FindLive(presetId);
    if (!staged || staged->presetId != presetId || target == nullptr) return false;
    std::unique_ptr<PresetInstance> incoming = std::move(staged);
    TakeSlotSettings(*incoming, *target);
    const bool audible = !target->muted;
    const SwitchTiming timing = ComputeSwitchTiming(*incoming, audible ? Latency(*target) : 0);
    incoming->StartFadeIn(timing.fade, audible ? timing.delay : 0);
    if (!audible) {
        for (auto& slot : instances) {
            if (slot.get() == target) {
                std::unique_ptr<PresetInstance> leaving = std::move(slot);
                slot = std::move(incoming);
                retireQueue->EnqueueInstance(std::move(leaving));
                break;
            }
        }
        return true;
    }
    StartOutgoingFade(*target, timing.delay, timing.fade);
    instances.push_back(std::move(incoming));
    CollapseHolds();
    CapFadingInstances();
    return true;
}

void PresetInstanceList::ReplaceAll(std::vector<std::unique_ptr<PresetInstance>>& incoming, int fade, int delay) {
    for (auto& instance : instances) {
        instance->solo = false;
        if (fade > 0)
            instance->StartFadeOut(fade, delay);
        else
            instance->FallSilent();
    }
    bool anySolo = false;
    for (const auto& instance : incoming) anySolo = anySolo || (instance && instance->solo);
    for (auto& instance : incoming) {
        if (!instance) continue;
        if (fade > 0) {
            instance->StartFadeIn(fade, delay);
        } else {
            instance->handOverState = PresetInstance::Steady;
            instance->fadeLength = 0;
            instance->fadeRemaining = 0;
            instance->startDelay = 0;
        }
        instance->fadeGain = instance->muted || (anySolo && !instance->solo) ? 0.0f : 1.0f;
        instance->tailSamples = 0;
        instances.push_back(std::move(instance));
    }
    incoming.clear();
    // Silent ones beyond the few a hand-over may need go now; a crossfade keeps all its
    // outgoing instances for its few milliseconds.
    if (fade <= 0) CapFadingInstances();
}

bool PresetInstanceList::CommitStagedAtOnce() {
    if (!staged) return false;
    std::vector<std::unique_ptr<PresetInstance>> incoming;
    incoming.push_back(std::move(staged));
    ReplaceAll(incoming, 0, 0);
    return true;
}

bool PresetInstanceList::SwapStagedAtOnce(const std::string& presetId) {
    PresetInstance* target = FindLive(presetId);
    if (!staged || staged->presetId != presetId || target == nullptr) return false;
    std::unique_ptr<PresetInstance> incoming = std::move(staged);
    TakeSlotSettings(*incoming, *target);
    incoming->fadeGain = target->fadeGain;
    incoming->tailSamples = target->tailSamples;
    target->FallSilent();
    instances.push_back(std::move(incoming));
    CapFadingInstances();
    return true;
}

void PresetInstanceList::EndHandOvers() noexcept {
    bool anySolo = false;
    for (const auto& instance : instances) anySolo = anySolo || (instance->IsLive() && instance->solo);
    for (auto& instance : instances) instance->EndHandOver(instance->muted || (anySolo && !instance->solo));
}

std::size_t PresetInstanceList::CountLive() const {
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
    if (readerCount.load() != 0) {
        writerBusy.store(false, std::memory_order_release);
        return;
    }
    // Erase in place by moving the kept pointers up: no allocation, order kept.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < instances.size(); ++i) {
        if (instances[i]->IsFadedOut() && retireQueue != nullptr && retireQueue->RetireInstance(instances[i])) {
            continue;
        }
        if (keep != i) instances[keep] = std::move(instances[i]);
        ++keep;
    }
    // The tail slots are empty after the moves: shrinking destroys only null pointers.
    while (instances.size() > keep) instances.pop_back();
    writerBusy.store(false, std::memory_order_release);
}

} // namespace tonewell
