#pragma once

// The two presets of the preset-switch tail tests, as the page sends them ("loadPreset"):
// one whose delay repeats a tone for seconds (a long tail, so the switch holds it), and a
// plain one that is silent on silence. And where the held preset's sound ends.

#include <cmath>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/controller/PresetGraphs.h"

namespace tonewell::test {

inline nlohmann::json RepeatingEchoPreset() {
    return ChainPresetObject("echo", {{{"id", "d"},
                                       {"type", "delay_digital"},
                                       {"params", {{"time", 100}, {"feedback", 0.9}, {"mix", 1.0}, {"syncMode", 0}}}}});
}

inline nlohmann::json PlainPreset() {
    return ChainPresetObject("plain", {{{"id", "g"}, {"type", "gain"}, {"params", nlohmann::json::object()}}});
}

// The index of the last sample above the floor (-1 when none is): where the held preset's
// fade-out ends, its repeats being far above the floor until then.
inline long long LastAudibleSample(const std::vector<float>& left, const std::vector<float>& right,
                                   float floor = 1e-5f) {
    for (std::size_t i = left.size(); i-- > 0;)
        if (std::fabs(left[i]) > floor || std::fabs(right[i]) > floor) return static_cast<long long>(i);
    return -1;
}

} // namespace tonewell::test
