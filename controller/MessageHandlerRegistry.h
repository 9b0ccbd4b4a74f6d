#pragma once

// Message types that services answer themselves, looked up before the controller's own
// handler groups. Filled while the controller is constructed, read-only afterwards.
// Message thread only; Register allocates.

#include <functional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tonewell {

class MessageHandlerRegistry {
public:
    using Handler = std::function<void(const nlohmann::json& message)>;

    // False (and nothing changes) for an empty type or handler, or a type already taken:
    // the first registration stays.
    bool Register(const std::string& type, Handler handler);

    // False when nobody registered type; otherwise runs the handler (its exceptions pass).
    bool TryDispatch(const std::string& type, const nlohmann::json& message) const;

    bool Contains(const std::string& type) const { return handlers_.count(type) != 0; }
    std::size_t Size() const { return handlers_.size(); }

private:
    std::unordered_map<std::string, Handler> handlers_;
};

} // namespace tonewell
