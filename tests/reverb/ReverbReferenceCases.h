#pragma once

// The cases the spring and multi-machine reverbs are held to their old per-line code in,
// and how each is played: shared by the suite (tests/reverb/ReverbReferenceTest.cpp), which
// plays them through the shipped reverbs, and by the tool that froze the old code's outputs
// (tests/reference/FreezeReferenceOutputs.cpp). A change here means freezing them again.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/FrozenOutput.h"

namespace tonewell::test::reverb_reference {

using Settings = std::vector<std::pair<std::string, double>>;

struct ReverbReferenceCase {
    std::string name;
    std::string type;
    Settings settings;
    Settings later; // applied half way through
    double seconds;
};

// Plucked notes on the left, clicks and a short sweep on the right, then a tail of silence.
inline void MakeReverbInput(std::size_t count, std::vector<float>& left, std::vector<float>& right) {
    constexpr double kRate = 48000.0;
    left.assign(count, 0.0f);
    right.assign(count, 0.0f);
    const double notes[] = {110.0, 246.94, 392.0};
    for (int n = 0; n < 3; ++n) {
        const auto start = static_cast<std::size_t>((0.02 + 0.15 * n) * kRate);
        for (std::size_t i = start; i < std::min(count, start + static_cast<std::size_t>(0.12 * kRate)); ++i) {
            const double t = static_cast<double>(i - start) / kRate;
            double v = 0.0;
            for (int h = 1; h <= 5; ++h) v += std::exp(-t * (8.0 + 2.0 * h)) / h * std::sin(2.0 * std::numbers::pi * notes[n] * h * t);
            left[i] = static_cast<float>(0.6 * std::min(1.0, t / 0.002) * v);
        }
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(count, static_cast<std::size_t>(0.4 * kRate)); ++i) {
        const double t = static_cast<double>(i) / kRate;
        right[i] = static_cast<float>((i % 4800 < 3 ? 0.7 : 0.0) + 0.2 * std::sin(2.0 * std::numbers::pi * (200.0 + 3000.0 * t) * t));
    }
}

inline std::vector<ReverbReferenceCase> ReverbCases() {
    std::vector<ReverbReferenceCase> out;
    out.push_back({"spring_defaults", "reverb_spring", {}, {}, 1.0});
    out.push_back({"spring_full_mix_long_clean", "reverb_spring", {{"mix", 1}, {"decay", 1}, {"drive", 0}}, {}, 1.0});
    out.push_back({"spring_tone_and_drive_moves", "reverb_spring", {{"tone", 0}, {"drive", 1}}, {{"tone", 1}, {"drive", 0.3}}, 1.0});
    const char* machines[] = {"Room",  "Hall",    "Plate",    "Spring",    "Swell",     "Bloom",
                              "Cloud", "Choir",   "Shimmer",  "TapeEcho",  "Nonlinear", "Reflections"};
    for (int m = 0; m < 12; ++m)
        out.push_back({std::string("verbal_") + machines[m], "reverb_verbal", {{"machine", m}, {"mix", 0.8}}, {}, 0.8});
    out.push_back({"verbal_defaults", "reverb_verbal", {}, {}, 1.0});
    out.push_back({"verbal_hall_arena_hold", "reverb_verbal", {{"hallSize", 1}, {"mod", 1}}, {{"hold", 1}, {"decay", 8}}, 1.0});
    out.push_back({"verbal_plate_to_cloud", "reverb_verbal", {{"machine", 2}, {"tone", 0.1}}, {{"machine", 6}, {"lowEnd", 1}}, 1.0});
    out.push_back({"verbal_room_club_freeze", "reverb_verbal", {{"machine", 0}, {"roomSize", 1}}, {{"hold", 1}, {"holdMode", 1}}, 1.0});
    return out;
}


// One case through `fx`: its settings, then blocks of 128, 37, 256, 1 and 64 samples in
// turn over MakeReverbInput, the later settings from the first block at or past half way.
// Each block runs under the allocation guard when `guard` is set.
inline Channels PlayReverbCase(EffectProcessor& fx, const ReverbReferenceCase& c, bool guard) {
    for (const auto& [id, value] : c.settings) fx.SetParameter(id, value);
    fx.Prepare(48000.0, 256);
    const auto count = static_cast<std::size_t>(c.seconds * 48000.0);
    std::vector<float> left, right;
    MakeReverbInput(count, left, right);
    Channels out(2, std::vector<float>(count));
    constexpr int kBlocks[] = {128, 37, 256, 1, 64};
    std::size_t at = 0;
    bool changed = false;
    for (int b = 0; at < count; ++b) {
        if (!changed && at >= count / 2) {
            changed = true;
            for (const auto& [id, value] : c.later) fx.SetParameter(id, value);
        }
        const int n = static_cast<int>(std::min<std::size_t>(kBlocks[b % 5], count - at));
        const float* in[2] = {left.data() + at, right.data() + at};
        float* o[2] = {out[0].data() + at, out[1].data() + at};
        std::optional<AllocationGuard> armed;
        if (guard) armed.emplace();
        fx.Process(in, o, n);
        at += static_cast<std::size_t>(n);
    }
    return out;
}

} // namespace tonewell::test::reverb_reference
