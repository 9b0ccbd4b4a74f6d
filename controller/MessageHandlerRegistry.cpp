/*
 * Stores handlers in a hash map keyed by message type and looks one up per message; a refused
 * registration shows in the return value and leaves the map as it was.
 */
#include "controller/MessageHandlerRegistry.h"

#include <algorithm>

namespace tonewell {

bool MessageHandlerRegistry::Register(const std::string& type, Handler handler) {
    if (type.empty() || !handler) return false;
    return handlers_.emplace(type, std::move(handler)).second;
}

bool MessageHandlerRegistry::RegisterAll(std::initializer_list<std::pair<const char*, Handler>> entries) {
    bool ok = true;
    // Register stands left of && so that a refusal does not stop the later entries from being
    // registered.
    for (const auto& [type, handler] : entries) ok = Register(type != nullptr ? type : "", handler) && ok;
    return ok;
}

bool MessageHandlerRegistry::TryDispatch(const std::string& type, const nlohmann::json& message) const {
    auto it = handlers_.find(type);
    if (it == handlers_.end()) return false;
    it->second(message);
    return true;
}

std::vector<std::string> MessageHandlerRegistry::Types() const {
    std::vector<std::string> types;
    types.reserve(handlers_.size());
    for (const auto& entry : handlers_) types.push_back(entry.first);
    std::sort(types.begin(), types.end());
    return types;
}

} // namespace tonewell
