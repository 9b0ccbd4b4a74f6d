#pragma once

// The small shared document ("document"/"shared-sync-state") by which one instance tells
// the others on the machine that it wrote shared data: a version raised by every touch,
// the domains of the last touch, the time and the writer's instance id. The poll announces
// versions written by other instances with "sharedSyncUpdated".
//
// Message thread only; allocates and uses the document store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/JsonStore.h"

namespace tonewell {

class SharedSyncState {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kItemType = "document";
    static constexpr const char* kItemId = "shared-sync-state";
    static constexpr std::chrono::seconds kPollInterval{2};

    struct Environment {
        std::function<storage::JsonStore&()> store;
        std::function<void(const std::string&)> log;
        std::function<void(const std::string&)> sendToUi;
        // The writer's "app.instanceId", when it has one (a string setting).
        std::function<std::string()> instanceId;
    };

    explicit SharedSyncState(Environment environment);

    void Touch(const std::vector<std::string>& domains);
    std::uint64_t Load() const;
    // uiReady: whether "sharedSyncUpdated" may be sent.
    void Poll(bool uiReady, Clock::time_point now);

    std::uint64_t lastPolledVersion = 0;
    std::uint64_t lastServedVersion = 0;
    std::uint64_t lastAppliedVersion = 0;
    bool polled = false;
    Clock::time_point nextPollTime{};

private:
    nlohmann::json ReadDocument() const;
    static bool ReadVersion(const nlohmann::json& document, std::uint64_t& version);

    Environment env_;
};

} // namespace tonewell
