#pragma once

// The host parameters' view of the controller's automation slot table: every call goes to
// the controller, which takes its mutex for slot changes (only tried on the audio thread)
// and keeps the host value cells as atomics.

#include "controller/PluginController.h"
#include "plugin/adapter/HostAutomationTarget.h"

namespace tonewell {

class ControllerHostAutomation final : public HostAutomationTarget {
public:
    explicit ControllerHostAutomation(PluginController& controller) : controller_(controller) {}

    std::vector<std::string> ListSlotIds() const override { return controller_.ListAutomationSlotIds(); }
    std::optional<std::string> FindSlotLabel(const std::string& slotId) const override {
        return controller_.FindAutomationSlotLabel(slotId);
    }
    std::optional<HostValueScale> FindSlotValueScale(const std::string& slotId) const override {
        const std::optional<AutomationTargetInfo> target = controller_.FindAutomationSlotTarget(slotId);
        if (!target || target->unit.empty() || target->trigger)
            return std::nullopt;
        return HostValueScale{target->min, target->max, target->unit};
    }
    void SetAutomationSlotValueFromHost(const std::string& slotId, float value) override {
        controller_.SetAutomationSlotValueFromHost(slotId, value);
    }
    bool ApplyHostAutomationValues(std::span<const PendingHostAutomation> pending,
                                   const std::vector<std::string>& hostParameterIds, bool wait) override {
        return controller_.ApplyHostAutomationValues(pending, hostParameterIds, wait);
    }
    void BindAutomationHostParameters(const std::vector<std::string>& hostParameterIds) override {
        controller_.BindAutomationHostParameters(hostParameterIds);
    }
    float GetHostValue(int parameterIndex) const noexcept override {
        return controller_.GetAutomationHostValue(parameterIndex);
    }
    void StoreHostValue(int parameterIndex, float value) noexcept override {
        controller_.StoreAutomationHostValue(parameterIndex, value);
    }

private:
    PluginController& controller_;
};

} // namespace tonewell
