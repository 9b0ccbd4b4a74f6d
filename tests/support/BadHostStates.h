#pragma once

// What the host conformance tests build refused states from: seeded random bytes, a good
// state with one member replaced, and a named case that makes one from the good state.
// Shared by the VST3 and CLAP hosting tests.

#include <cstddef>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell::test {

inline std::string RandomBytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

inline std::string WithMember(const std::string& good, const char* key, const nlohmann::json& value)
{
    auto j = nlohmann::json::parse(good);
    j[key] = value;
    return j.dump();
}

struct BadState {
    const char* name;
    std::string (*make)(const std::string& good);
};

} // namespace tonewell::test
