#pragma once

// Automation slots as the host sees them until the controller carries its own slot table:
// the 17 default slots (ids and labels of the product's default-slot table) plus any
// extra slots given at construction. Values are stored in host value cells, one per host
// parameter; nothing is applied to a target yet, because no slot targets exist so far.
//
// Locking follows the controller's rule: changes take the controller mutex, the audio
// thread only tries it. Host value cells are atomics read without a lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/adapter/HostAutomationTarget.h"

namespace tonewell {

struct AutomationSlotInfo {
    std::string id;
    std::string label;
};

class DefaultAutomationSlots final : public HostAutomationTarget {
public:
    // controllerMutex: the lock every slot change takes. extraSlots follow the defaults.
    explicit DefaultAutomationSlots(std::mutex& controllerMutex, std::vector<AutomationSlotInfo> extraSlots = {});

    static const std::vector<AutomationSlotInfo>& DefaultSlotTable();

    std::vector<std::string> ListSlotIds() const override;
    std::optional<std::string> FindSlotLabel(const std::string& slotId) const override;
    void SetAutomationSlotValueFromHost(const std::string& slotId, float value) override;
    bool ApplyHostAutomationValues(const std::vector<PendingHostAutomation>& pending,
                                   const std::vector<std::string>& hostParameterIds, bool wait) override;
    void BindAutomationHostParameters(const std::vector<std::string>& hostParameterIds) override;
    float GetHostValue(int parameterIndex) const noexcept override;
    void StoreHostValue(int parameterIndex, float value) noexcept override;
    nlohmann::json CaptureSlotValues() const override;
    void StoreSlotValues(const nlohmann::json& values) override;

    // Number of slot changes applied so far (tests, diagnostics). Any thread.
    std::uint64_t AppliedChangeCount() const noexcept { return appliedChanges_.load(); }
    // The value last applied to the target of a parameter's slot (0 until one was); what a
    // wired target would have received. Any thread, lock-free.
    float GetAppliedTargetValue(int parameterIndex) const noexcept;

private:
    static float CleanValue(float value) noexcept;
    // Host value cell and target together, as a host change reaches the slot.
    void StoreLocked(int parameterIndex, float value) noexcept;

    std::mutex& controllerMutex_;
    std::vector<AutomationSlotInfo> slots_;
    std::vector<std::string> boundIds_;
    std::unique_ptr<std::atomic<float>[]> cells_;
    std::unique_ptr<std::atomic<float>[]> targets_;
    std::atomic<int> cellCount_{0};
    std::atomic<std::uint64_t> appliedChanges_{0};
};

} // namespace tonewell
