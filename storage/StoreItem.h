#pragma once

#include <cstdint>
#include <string>

namespace tonewell::storage {

// One row of the document store. updated_at is Unix milliseconds (0 when not set).
struct StoreItem {
    std::string type;
    std::string id;
    std::string json;
    std::int64_t updated_at = 0;
};

} // namespace tonewell::storage
