#include "plugin/adapter/AutomationSlotParameter.h"

#include <algorithm>
#include <cmath>


namespace tonewell {

PluginProcessorAdapter::AutomationSlotParameter::AutomationSlotParameter(PluginProcessorAdapter& adapter,
                                                                         int parameterIndex, juce::String slotId,
                                                                         juce::String name,
                                                                         std::optional<HostValueScale> scale)
    : adapter_(adapter), parameterIndex_(parameterIndex), slotId_(std::move(slotId)), name_(std::move(name)),
      scale_(std::move(scale))
{
    if (scale_ && scale_->min < 0.0 && scale_->max > 0.0)
        defaultValue_ = static_cast<float>(-scale_->min / (scale_->max - scale_->min));
}

float PluginProcessorAdapter::AutomationSlotParameter::getValue() const
{
    return adapter_.automationTarget_ ? adapter_.automationTarget_->GetHostValue(parameterIndex_) : 0.0f;
}

void PluginProcessorAdapter::AutomationSlotParameter::setValue(float newValue)
{
    if (std::isfinite(newValue))
        adapter_.hostWrittenValues_[static_cast<std::size_t>(parameterIndex_)].store(std::clamp(newValue, 0.0f, 1.0f),
                                                                                   std::memory_order_relaxed);
    // A host writing back the value it read changes nothing: the value is where it stands.
    if (newValue == getValue())
        return;
    // The host reads back what it set at once, from any thread; the slot's target follows
    // when the change is applied (now, or in the next block while audio runs).
    adapter_.automationTarget_->StoreHostValue(parameterIndex_, newValue);
    if (!adapter_.prepared_) {
        adapter_.automationTarget_->SetAutomationSlotValueFromHost(slotId_.toStdString(), newValue);
        return;
    }
    // Hosts set values inside their audio callback too: queueing never locks or allocates.
    // A flood beyond the ring folds into this parameter's last value rather than losing it.
    if (adapter_.automationQueue_->Add({parameterIndex_, newValue}) == HostAutomationQueue::Added::kCoalesced)
        adapter_.coalescedAutomation_.fetch_add(1, std::memory_order_relaxed);
}

juce::String PluginProcessorAdapter::AutomationSlotParameter::getName(int maximumStringLength) const
{
    return maximumStringLength >= 0 ? name_.substring(0, maximumStringLength) : name_;
}

juce::String PluginProcessorAdapter::AutomationSlotParameter::getText(float value, int) const
{
    if (scale_)
        return juce::String::fromUTF8(FormatHostValue(value, *scale_).c_str());
    return juce::String(value, 3);
}

float PluginProcessorAdapter::AutomationSlotParameter::getValueForText(const juce::String& text) const
{
    // A text that is no value of this slot keeps the current value: the host has no way to
    // hear a refusal here.
    if (scale_)
        return ParseHostValueText(text.toStdString(), *scale_).value_or(getValue());
    return static_cast<float>(text.getDoubleValue());
}

} // namespace tonewell
