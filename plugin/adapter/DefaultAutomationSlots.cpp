/*
 * Keeps a list of slots and, per host parameter, two parallel arrays of atomics: the value the
 * host reads and the value last applied. The position of a slot id in the bound list is its
 * parameter index, which ties ids, cells and targets together. Until BindAutomationHostParameters
 * has sized the arrays, reads give 0 and writes are dropped. Changes by slot id or in a batch take
 * the mutex and end in StoreLocked, which writes both arrays, while StoreHostValue writes the
 * host's side alone.
 */
#include "plugin/adapter/DefaultAutomationSlots.h"

#include <algorithm>
#include <cmath>

namespace tonewell {

// The mutex is held by reference, so it must outlive this object. Extra slots go after the table,
// which keeps the default slots at the front in table order; ids are not checked for duplicates,
// and FindSlotLabel returns the first match.
DefaultAutomationSlots::DefaultAutomationSlots(std::mutex& controllerMutex, std::vector<AutomationSlotInfo> extraSlots)
    : controllerMutex_(controllerMutex), slots_(DefaultSlotTable())
{
    for (auto& s : extraSlots)
        slots_.push_back(std::move(s));
}

// Built on the first call and shared by all instances; initialisation of a local static is
// thread-safe.
const std::vector<AutomationSlotInfo>& DefaultAutomationSlots::DefaultSlotTable()
{
    static const std::vector<AutomationSlotInfo> table = [] {
        std::vector<AutomationSlotInfo> t;
        // Numbering starts at 1 in id and label alike: the first entry is "default.setlistPreset1"
        // with "Setlist Preset 1".
        for (int i = 1; i <= 8; ++i)
            t.push_back({"default.setlistPreset" + std::to_string(i), "Setlist Preset " + std::to_string(i)});
        t.push_back({"default.bankUp", "Bank Up"});
        t.push_back({"default.bankDown", "Bank Down"});
        t.push_back({"default.bankSelect", "Select Bank"});
        t.push_back({"default.inputLevel", "Input Level"});
        t.push_back({"default.outputLevel", "Output Level"});
        for (int i = 1; i <= 4; ++i)
            t.push_back({"default.scene" + std::to_string(i), "Scene " + std::to_string(i)});
        return t;
    }();
    return table;
}

std::vector<std::string> DefaultAutomationSlots::ListSlotIds() const
{
    std::vector<std::string> ids;
    ids.reserve(slots_.size());
    for (const auto& s : slots_)
        ids.push_back(s.id);
    return ids;
}

std::optional<std::string> DefaultAutomationSlots::FindSlotLabel(const std::string& slotId) const
{
    for (const auto& s : slots_)
        if (s.id == slotId)
            return s.label;
    return std::nullopt;
}

// NaN has to be caught before the clamp, which would pass it through. Both infinities become 0
// too, so +inf gives 0 while 1.7 gives 1.
float DefaultAutomationSlots::CleanValue(float value) noexcept
{
    if (!std::isfinite(value))
        return 0.0f;
    return std::clamp(value, 0.0f, 1.0f);
}

// The caller holds controllerMutex_. The counter goes up for each stored change, even when the
// value is the same as before.
void DefaultAutomationSlots::StoreLocked(int parameterIndex, float value) noexcept
{
    // The acquire load pairs with the release store at the end of binding: a thread that sees the
    // new count also sees the arrays behind it.
    if (parameterIndex < 0 || parameterIndex >= cellCount_.load(std::memory_order_acquire))
        return;
    const float clean = CleanValue(value);
    cells_[static_cast<std::size_t>(parameterIndex)].store(clean, std::memory_order_relaxed);
    targets_[static_cast<std::size_t>(parameterIndex)].store(clean, std::memory_order_relaxed);
    appliedChanges_.fetch_add(1, std::memory_order_relaxed);
}

// Takes no lock and leaves the target alone, so GetAppliedTargetValue still gives the old value
// until the change is applied.
void DefaultAutomationSlots::StoreHostValue(int parameterIndex, float value) noexcept
{
    if (parameterIndex < 0 || parameterIndex >= cellCount_.load(std::memory_order_acquire))
        return;
    cells_[static_cast<std::size_t>(parameterIndex)].store(CleanValue(value), std::memory_order_relaxed);
}

float DefaultAutomationSlots::GetAppliedTargetValue(int parameterIndex) const noexcept
{
    if (parameterIndex < 0 || parameterIndex >= cellCount_.load(std::memory_order_acquire))
        return 0.0f;
    return targets_[static_cast<std::size_t>(parameterIndex)].load(std::memory_order_relaxed);
}

// Every slot gets a member, and one that is not bound to a parameter is written as 0.
nlohmann::json DefaultAutomationSlots::CaptureSlotValues() const
{
    nlohmann::json values = nlohmann::json::object();
    for (const auto& slot : slots_) {
        const auto it = std::find(boundIds_.begin(), boundIds_.end(), slot.id);
        values[slot.id] = it == boundIds_.end() ? 0.0f : GetHostValue(static_cast<int>(it - boundIds_.begin()));
    }
    return values;
}

// A slot without a usable number is reset to 0 rather than kept. With {"default.scene1": 0.5,
// "default.bankUp": "on"}, scene1 becomes 0.5 and bankUp and the other bound slots become 0.
void DefaultAutomationSlots::StoreSlotValues(const nlohmann::json& values)
{
    std::lock_guard lock(controllerMutex_);
    for (const auto& slot : slots_) {
        const auto it = std::find(boundIds_.begin(), boundIds_.end(), slot.id);
        if (it == boundIds_.end())
            continue;
        float value = 0.0f;
        if (values.is_object()) {
            const auto member = values.find(slot.id);
            if (member != values.end() && member->is_number())
                value = static_cast<float>(member->get<double>());
        }
        StoreHostValue(static_cast<int>(it - boundIds_.begin()), value);
    }
}

void DefaultAutomationSlots::SetAutomationSlotValueFromHost(const std::string& slotId, float value)
{
    std::lock_guard lock(controllerMutex_);
    const auto it = std::find(boundIds_.begin(), boundIds_.end(), slotId);
    if (it != boundIds_.end())
        StoreLocked(static_cast<int>(it - boundIds_.begin()), value);
}

// With wait false a busy mutex returns false before anything is stored, so the caller still has
// the whole batch to apply. Entries are stored in order, so the last one for an index wins; true
// is returned even if some indices were skipped.
bool DefaultAutomationSlots::ApplyHostAutomationValues(const std::vector<PendingHostAutomation>& pending,
                                                       const std::vector<std::string>& hostParameterIds, bool wait)
{
    std::unique_lock lock(controllerMutex_, std::defer_lock);
    if (wait)
        lock.lock();
    else if (!lock.try_lock())
        return false;
    for (const auto& [index, value] : pending) {
        // Only indices that name a bound host parameter carry a slot.
        if (index >= 0 && static_cast<std::size_t>(index) < hostParameterIds.size())
            StoreLocked(index, value);
    }
    return true;
}

void DefaultAutomationSlots::BindAutomationHostParameters(const std::vector<std::string>& hostParameterIds)
{
    std::lock_guard lock(controllerMutex_);
    // The parameter set is fixed for the adapter's life: bound once, before any reader.
    cellCount_.store(0, std::memory_order_release);
    boundIds_ = hostParameterIds;
    cells_ = std::make_unique<std::atomic<float>[]>(hostParameterIds.size());
    targets_ = std::make_unique<std::atomic<float>[]>(hostParameterIds.size());
    for (std::size_t i = 0; i < hostParameterIds.size(); ++i) {
        cells_[i].store(0.0f, std::memory_order_relaxed);
        targets_[i].store(0.0f, std::memory_order_relaxed);
    }
    // Published last, so no reader can index arrays that are not yet filled.
    cellCount_.store(static_cast<int>(hostParameterIds.size()), std::memory_order_release);
}

float DefaultAutomationSlots::GetHostValue(int parameterIndex) const noexcept
{
    if (parameterIndex < 0 || parameterIndex >= cellCount_.load(std::memory_order_acquire))
        return 0.0f;
    return cells_[static_cast<std::size_t>(parameterIndex)].load(std::memory_order_relaxed);
}

} // namespace tonewell
