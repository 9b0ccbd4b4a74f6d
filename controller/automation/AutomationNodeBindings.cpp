/*
 * Resolves slot addresses of the form node.selector.parameter into bindings and uses them to set
 * parameters on running nodes. The text is parsed when binding, so ApplyNodeBindingValue only
 * reads the finished binding, scales the slot value and sets the node. It then offers a report to
 * reports_, which TakeNodeReports empties. Bindings follow the effect registry: bindingRevision_
 * holds the registry generation they were built for, and CaptureBindings prepares replacements
 * that AdoptUnchangedBindings compares or RestoreBindings swaps in.
 */
#include "controller/automation/AutomationSlotTable.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "effects/catalogue/EffectRegistry.h"
#include "engine/ParameterRange.h"
#include "engine/graph/SignalGraph.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace tonewell {

namespace {

constexpr std::size_t kNodePrefixLength = 5; // "node."

double RoundHalfAway(double x) noexcept { return std::round(x); }

} // namespace

// Splits at the first dot after the prefix, so "node.eq.band.gain" gives "eq" and "band.gain". The
// outputs are written only on success.
bool ParseNodeAddress(const std::string& address, std::string& selector, std::string& parameterId) {
    if (address.size() <= kNodePrefixLength || address.compare(0, kNodePrefixLength, "node.") != 0) return false;
    const std::size_t dot = address.find('.', kNodePrefixLength);
    if (dot == std::string::npos) return false;
    std::string first = address.substr(kNodePrefixLength, dot - kNodePrefixLength);
    std::string rest = address.substr(dot + 1);
    if (first.empty() || rest.empty()) return false;
    selector = std::move(first);
    parameterId = std::move(rest);
    return true;
}

NodeBindingPtr AutomationSlotTable::BindAddress(const std::string& address) const {
    std::string selector;
    std::string parameterId;
    if (!ParseNodeAddress(address, selector, parameterId)) return nullptr;
    auto binding = std::make_shared<NodeAddressBinding>();
    binding->nodeType = Registry().ResolveAlias(selector);
    binding->parameterId = parameterId;
    if (parameterId == "bypassed" || parameterId == "bypass" || parameterId == "enabled") {
        binding->bypassSwitch = true;
        binding->valueMeansEnabled = parameterId == "enabled";
        return binding;
    }
    // With no registry set or no such parameter the binding has no range, except for gainDb below,
    // and the slot value is then passed on unscaled.
    const EffectParameterDescriptor* descriptor =
        registry_ != nullptr ? registry_->FindParameter(binding->nodeType, parameterId) : nullptr;
    if (descriptor != nullptr) {
        binding->hasRange = true;
        binding->min = descriptor->min;
        binding->max = descriptor->max;
        binding->step = descriptor->step;
        binding->wholeNumbers = !descriptor->labels.empty();
        binding->curve = descriptor->taper;
        // The range above becomes a fallback: when a value is applied, the node's own processor is
        // asked first.
        binding->askProcessor = true;
    } else if (parameterId == "gainDb" && (binding->nodeType == "input" || binding->nodeType == "output")) {
        binding->hasRange = true;
        binding->min = -24.0;
        binding->max = 24.0;
    }
    return binding;
}

// An empty result means the address is acceptable; otherwise the text says why not. The checks run
// from the target list to the syntax, then the effect, then the control.
std::string AutomationSlotTable::WhyAddressNamesNothing(
    const std::string& address,
    const std::function<bool(const std::string& type, const std::string& parameterId)>& ownParameters) const {
    if (FindTarget(address) != nullptr) return {};
    std::string selector;
    std::string parameterId;
    if (!ParseNodeAddress(address, selector, parameterId))
        return "\u201c" + address + "\u201d names no control: pick a target from the list, or type node, an effect, a "
               "dot and one of its controls (node.delay_digital.time)";
    const EffectRegistry& registry = Registry();
    const std::string type = registry.ResolveAlias(selector);
    const bool end = type == kGraphInputNodeType || type == kGraphOutputNodeType;
    // Asked before the registry lookup, so a type the callback vouches for passes even if the
    // registry does not know it.
    if (!end && ownParameters && ownParameters(type, parameterId)) return {};
    const std::optional<EffectTypeDescriptor> descriptor = registry.FindDescriptor(type);
    if (!end && !descriptor) return "No effect \u201c" + selector + "\u201d is known: \u201c" + address + "\u201d names no control";
    if (parameterId == "bypassed" || parameterId == "bypass" || parameterId == "enabled") return {};
    if (end) {
        if (parameterId == "gainDb") return {};
        return std::string(type == kGraphInputNodeType ? "The input" : "The output") + " has no control \u201c" +
               parameterId + "\u201d: only gainDb";
    }
    if (registry.FindParameter(type, parameterId) != nullptr) return {};
    const std::string name = descriptor->name.empty() ? selector : descriptor->name;
    return name + " has no control \u201c" + parameterId + "\u201d";
}

void AutomationSlotTable::RebindAll(const EffectRegistry* registry) {
    registry_ = registry;
    for (AutomationSlot& slot : slots_) slot.binding = BindAddress(slot.address);
    bindingRevision_ = Registry().Generation();
}

bool AutomationSlotTable::IsBindingStale() const { return Registry().Generation() != bindingRevision_; }

AutomationSlotTable::BindingSnapshot AutomationSlotTable::CaptureBindings() const {
    BindingSnapshot snapshot;
    // Read before binding: if the registry changed during the loop, the snapshot would carry the
    // old number and still count as stale.
    snapshot.revision = Registry().Generation();
    snapshot.bindings.reserve(slots_.size());
    for (const AutomationSlot& slot : slots_) snapshot.bindings.push_back(BindAddress(slot.address));
    return snapshot;
}

void AutomationSlotTable::RestoreBindings(BindingSnapshot& snapshot) {
    if (snapshot.bindings.size() != slots_.size()) return;
    // Swapping hands the old bindings to the caller's snapshot, so they are not released here.
    // Slots are matched by position and only the count is compared, so their order must not have
    // changed since the capture.
    for (std::size_t i = 0; i < slots_.size(); ++i) std::swap(slots_[i].binding, snapshot.bindings[i]);
    bindingRevision_ = snapshot.revision;
}

// Compares contents, not pointers; on a full match the slots keep their bindings and just the
// revision is taken over. A single difference returns false with nothing changed.
bool AutomationSlotTable::AdoptUnchangedBindings(const BindingSnapshot& snapshot) {
    if (snapshot.bindings.size() != slots_.size()) return false;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const NodeBindingPtr& now = slots_[i].binding;
        const NodeBindingPtr& next = snapshot.bindings[i];
        if (static_cast<bool>(now) != static_cast<bool>(next) || (now && !(*now == *next))) return false;
    }
    bindingRevision_ = snapshot.revision;
    return true;
}

bool AutomationSlotTable::ApplyNodeBindingValue(AutomationSlot& slot) noexcept {
    if (mixer_ == nullptr || !slot.binding) return false;
    const NodeAddressBinding& binding = *slot.binding;
    const float v = slot.value.load();

    if (binding.bypassSwitch) {
        // At 0.8, "enabled" turns the nodes on while "bypass" turns them off; exactly 0.5 counts
        // as the upper half.
        const bool enabled = binding.valueMeansEnabled ? v >= 0.5f : v < 0.5f;
        bool matched = false;
        // SetEnabledForType stands left of the || so that it runs for each live instance, even
        // after a match.
        for (auto& instance : mixer_->instanceList.instances)
            if (instance->IsLive()) matched = instance->executor.SetEnabledForType(binding.nodeType, enabled) || matched;
        if (!matched) return false;
        RecordNodeReport(slot.binding, nullptr, enabled ? 1.0 : 0.0);
        return true;
    }

    // The first enabled node of the type, presets in mixer order, nodes in run order.
    for (auto& instance : mixer_->instanceList.instances) {
        if (!instance->IsLive()) continue;
        NodeRef node = instance->executor.FindNodeOfType(binding.nodeType);
        if (node.Empty()) continue;
        double x = static_cast<double>(v);
        if (binding.hasRange) {
            double min = binding.min;
            double max = binding.max;
            double step = binding.step;
            if (binding.askProcessor && node.processor != nullptr) {
                ParameterRange range;
                if (node.processor->GetParameterRange(binding.parameterId, range)) {
                    min = range.min;
                    max = range.max;
                    step = range.step;
                }
            }
            const double t = std::isfinite(v) ? std::clamp(static_cast<double>(v), 0.0, 1.0) : 0.0;
            // Equal steps of t multiply x by equal factors: with 20 to 20000, t = 0.5 gives about
            // 632, where the linear branch gives 10010. The ratio needs a positive min, and t = 1
            // returns max without rounding error from pow.
            if (binding.curve == 1 && min > 0.0 && min < max)
                x = t >= 1.0 ? max : min * std::pow(max / min, t);
            else
                x = min + t * (max - min);
            // Steps count from min, not from zero: with -24 to 24 and step 0.5, t = 0.3 gives
            // -9.6, which becomes -9.5.
            if (step > 0.0)
                x = min + RoundHalfAway((x - min) / step) * step;
            else if (binding.wholeNumbers)
                x = RoundHalfAway(x);
            // Rounding may overshoot: 0 to 10 in steps of 4 rounds 10 up to 12, cut back here. The
            // bounds are ordered because std::clamp needs the lower one first.
            x = std::clamp(x, std::min(min, max), std::max(min, max));
        }
        if (!std::isfinite(x)) return false;
        instance->executor.SetNodeRefParameter(node, binding.parameterId, x);
        RecordNodeReport(slot.binding, node.id, x);
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Report ring: entry ownership moves by compare-exchange on the state word, so writers on
// the audio thread never wait for the taker.

bool AutomationSlotTable::RecordNodeReport(const NodeBindingPtr& binding,
                                           const std::shared_ptr<const std::string>& nodeKey, double value) noexcept {
    // Repeated changes of one parameter (or one on/off switch) between two takes share
    // one entry, so a sweeping controller costs one report.
    for (ReportEntry& entry : reports_) {
        // States as used here and in TakeNodeReports: 0 free, 1 held by a writer, 2 ready, 3 held
        // by the taker. A failed exchange overwrites ready, so it is set anew for each entry.
        std::int32_t ready = 2;
        if (!entry.state.compare_exchange_strong(ready, 1, std::memory_order_acquire)) continue;
        bool match = false;
        // Without a node key the report is an on/off switch and matches by type alone, so "bypass"
        // and "enabled" of one type share an entry.
        if (nodeKey) {
            match = entry.nodeKey && *entry.nodeKey == *nodeKey && entry.binding &&
                    entry.binding->parameterId == binding->parameterId;
        } else {
            match = !entry.nodeKey && entry.binding && entry.binding->nodeType == binding->nodeType;
        }
        if (match) entry.value = value;
        entry.state.store(2, std::memory_order_release);
        if (match) {
            reportDirty_.store(true, std::memory_order_release);
            return true;
        }
    }
    for (ReportEntry& entry : reports_) {
        std::int32_t free = 0;
        if (!entry.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
        entry.binding = binding; // the entry was emptied by the taker: nothing is released here
        entry.nodeKey = nodeKey;
        entry.value = value;
        entry.state.store(2, std::memory_order_release);
        reportDirty_.store(true, std::memory_order_release);
        return true;
    }
    // No entry could be claimed: this value is dropped and only counted.
    reportOverflow_.fetch_add(1);
    reportDirty_.store(true, std::memory_order_release);
    return false;
}

void AutomationSlotTable::TakeNodeReports(std::vector<AutomationNodeReport>& out) {
    // Cleared before the scan, so a report stored meanwhile raises the flag again; clearing
    // afterwards could erase it.
    reportDirty_.exchange(false);
    for (ReportEntry& entry : reports_) {
        std::int32_t ready = 2;
        if (!entry.state.compare_exchange_strong(ready, 3, std::memory_order_acquire)) continue;
        AutomationNodeReport report;
        report.binding = std::move(entry.binding);
        report.nodeKey = std::move(entry.nodeKey);
        report.value = entry.value;
        entry.binding.reset();
        entry.nodeKey.reset();
        // Freed only once both pointers are empty, since a writer assigns over them and would
        // otherwise release the old objects itself.
        entry.state.store(0, std::memory_order_release);
        out.push_back(std::move(report));
    }
}

} // namespace tonewell
