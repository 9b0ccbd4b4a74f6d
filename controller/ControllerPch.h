#pragma once

// The headers nearly every controller source includes, compiled once per tree.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One instantiation of the JSON type for the whole tree (ControllerJson.cpp), instead of one
// in every source: it was a third of a controller source's compile time.
extern template class nlohmann::basic_json<>;
