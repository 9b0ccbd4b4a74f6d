#include "controller/MessageHandlerRegistry.h"

namespace tonewell {

bool MessageHandlerRegistry::Register(const std::string& type, Handler handler) {
    if (type.empty() || !handler) return false;
    return handlers_.emplace(type, std::move(handler)).second;
}

bool MessageHandlerRegistry::TryDispatch(const std::string& type, const nlohmann::json& message) const {
    auto it = handlers_.find(type);
    if (it == handlers_.end()) return false;
    it->second(message);
    return true;
}

} // namespace tonewell
