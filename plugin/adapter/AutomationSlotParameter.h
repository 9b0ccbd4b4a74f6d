#pragma once

// One automation slot as a host parameter. The host knows it by index only (no string
// parameter id); its value is the slot's host value cell (0..1). A change is applied at
// once while no audio runs and queued for the next block while it does. A slot whose
// target has a unit (the trims) shows and reads the value it sets ("-25.0 dB").
//
// getValue: any thread, lock-free. setValue: any thread; while audio runs it only queues
// the change (lock-free, no allocation); before that it applies it under the controller
// mutex. Text conversions allocate.

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>

#include "plugin/adapter/HostValueText.h"
#include "plugin/adapter/PluginProcessorAdapter.h"

namespace tonewell {

class PluginProcessorAdapter::AutomationSlotParameter final : public juce::AudioProcessorParameter {
public:
    AutomationSlotParameter(PluginProcessorAdapter& adapter, int parameterIndex, juce::String slotId,
                            juce::String name, std::optional<HostValueScale> scale);

    float getValue() const override;
    void setValue(float newValue) override;
    // A slot whose target has a unit (the trims) defaults to that target's 0 (0 dB), so a
    // host reads and resets it where it stands unless moved; every other slot to 0.
    float getDefaultValue() const override { return defaultValue_; }
    juce::String getName(int maximumStringLength) const override;
    juce::String getLabel() const override { return {}; }
    int getNumSteps() const override { return 2147483647; }
    juce::String getText(float value, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;

    const juce::String& getSlotId() const noexcept { return slotId_; }
    // Same as juce's getParameterIndex once the processor has added the parameter.
    int getAutomationIndex() const noexcept { return parameterIndex_; }

private:
    PluginProcessorAdapter& adapter_;
    int parameterIndex_;
    juce::String slotId_;
    juce::String name_;
    // Fixed at creation like the name: default slots never change their target.
    std::optional<HostValueScale> scale_;
    float defaultValue_ = 0.0f;
};

} // namespace tonewell
