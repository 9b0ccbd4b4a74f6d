/*
 * Keeps a version counter in one stored document and tracks how far this instance has followed it.
 * Touch raises the counter after a write, Load returns it, and Poll compares it with
 * lastPolledVersion to tell the page about news. Touch also advances this instance's own marks
 * when nobody else wrote in between, which keeps its own writes from being announced back to it.
 */
#include "controller/SharedSyncState.h"

#include "storage/FileUtilities.h"

namespace tonewell {

using nlohmann::json;

SharedSyncState::SharedSyncState(Environment environment) : env_(std::move(environment)) {}

bool SharedSyncState::ReadVersion(const json& document, std::uint64_t& version) {
    if (!document.is_object()) return false;
    auto it = document.find("version");
    // Only an unsigned integer counts; a negative number, a fraction or a string is refused, and
    // the caller's version is left untouched.
    if (it == document.end() || !it->is_number_unsigned()) return false;
    version = it->get<std::uint64_t>();
    return true;
}

json SharedSyncState::ReadDocument() const {
    auto doc = env_.store().GetJson(kItemType, kItemId);
    return doc ? *doc : json::object();
}

std::uint64_t SharedSyncState::Load() const {
    std::uint64_t version = 0;
    return ReadVersion(ReadDocument(), version) ? version : 0;
}

void SharedSyncState::Touch(const std::vector<std::string>& domains) {
    if (domains.empty()) return;
    json document = json::object();
    document["updatedAt"] = FormatUtcTimestamp();
    json names = json::array();
    for (const std::string& name : domains)
        if (!name.empty()) names.push_back(name);
    document["domains"] = std::move(names);
    if (env_.instanceId) {
        std::string id = env_.instanceId();
        if (!id.empty()) document["writerInstanceId"] = std::move(id);
    }
    std::uint64_t newVersion = 1;
    storage::JsonStore& store = env_.store();
    // Reading the old number and writing the new one share a transaction, so the step is based on
    // the value it replaces: 4 becomes 5, while a missing or unreadable version starts at 1.
    const bool ok = store.RunInTransaction([&] {
        std::uint64_t stored = 0;
        auto existing = store.GetJson(kItemType, kItemId);
        if (existing && ReadVersion(*existing, stored)) newVersion = stored + 1;
        document["version"] = newVersion;
        return store.PutJson(kItemType, kItemId, document);
    });
    if (!ok) {
        if (env_.log) env_.log("TouchSharedSyncState failed");
        return;
    }
    // With the mark at 7, writing 8 moves it to 8 and Poll stays quiet. If another instance took 8
    // and this write became 9, the mark stays at 7 so that the next poll still reports the change.
    if (!polled || newVersion == lastPolledVersion + 1) {
        lastPolledVersion = newVersion;
        polled = true;
    }
    // The same rule for applied data: after a gap the mark stays back, because the other
    // instance's write has not been loaded yet.
    if (newVersion == lastAppliedVersion + 1) lastAppliedVersion = newVersion;
}

void SharedSyncState::Poll(bool uiReady, Clock::time_point now) {
    if (now < nextPollTime) return;
    nextPollTime = now + kPollInterval;
    const json document = ReadDocument();
    std::uint64_t version = 0;
    if (!ReadVersion(document, version)) return;
    // The first readable version is only a starting point; nothing is announced for it.
    if (!polled) {
        lastPolledVersion = version;
        polled = true;
        return;
    }
    if (version <= lastPolledVersion) return;
    // Recorded before the page is checked, so a version found while the page is not ready is not
    // announced later.
    lastPolledVersion = version;
    if (!uiReady || !env_.sendToUi) return;
    json message = {{"type", "sharedSyncUpdated"}, {"version", version}};
    if (auto it = document.find("domains"); it != document.end() && it->is_array()) message["domains"] = *it;
    if (auto it = document.find("updatedAt"); it != document.end()) message["updatedAt"] = *it;
    env_.sendToUi(message.dump());
}

} // namespace tonewell
