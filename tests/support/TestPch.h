#pragma once

// The headers nearly every test source includes, compiled once per tree.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// The JSON type is instantiated once, in the test support library (TestJson.cpp).
extern template class nlohmann::basic_json<>;
