#pragma once

// A host state holding one preset, input -> "gain" node at gainDb -> output, built from an
// instance's own saved state. Its mixer list is dropped, so restoring it runs exactly this
// preset as the working copy. Shared by the adapter, VST3 and CLAP hosting tests.

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

namespace tonewell::test {

// Equal-power centre pan of the preset mixer.
inline constexpr double kCentrePan = 0.70710678118654752;

inline std::string GainPresetState(const std::string& savedState, double gainDb)
{
    nlohmann::json state = nlohmann::json::parse(savedState);
    state.erase("mixer");
    state["presetId"] = "gain-preset";
    state["preset"] = {
        {"id", "gain-preset"},
        {"name", "Gain"},
        {"graph",
         {{"nodes", {{{"id", "g"}, {"type", "gain"}, {"params", {{"gainDb", gainDb}}}}}},
          {"edges", {{{"from", "__input__"}, {"to", "g"}}, {{"from", "g"}, {"to", "__output__"}}}}}}};
    return state.dump();
}

// Expected linear factor of that preset through the mixer (centre pan, unity gains).
inline double GainPresetFactor(double gainDb)
{
    return std::pow(10.0, gainDb / 20.0) * kCentrePan;
}

} // namespace tonewell::test
