#pragma once

// The one map from page message type to handler. Each area registers its request family
// while the controller is constructed (the adapter adds the types it answers itself);
// afterwards it is read-only. Message thread only; Register allocates.

#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tonewell {

class MessageHandlerRegistry {
public:
    using Handler = std::function<void(const nlohmann::json& message)>;

    // False (and nothing changes) for an empty type or handler, or a type already taken:
    // the first registration stays.
    bool Register(const std::string& type, Handler handler);

    // Registers each entry in order; false when any was refused (the others still register).
    bool RegisterAll(std::initializer_list<std::pair<const char*, Handler>> entries);

    // False when nobody registered type; otherwise runs the handler (its exceptions pass).
    bool TryDispatch(const std::string& type, const nlohmann::json& message) const;

    bool Contains(const std::string& type) const { return handlers_.count(type) != 0; }
    std::size_t Size() const { return handlers_.size(); }
    std::vector<std::string> Types() const;

private:
    std::unordered_map<std::string, Handler> handlers_;
};

} // namespace tonewell
