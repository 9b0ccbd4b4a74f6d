#pragma once

// The cases the spectral pitch engine and the octave effect are held to their old code in,
// and how each is played: shared by the suite (tests/pitch/PitchReferenceTest.cpp), which
// plays them through the shipped engine and effect, and by the tool that froze the old
// code's outputs (tests/reference/FreezeReferenceOutputs.cpp). The players are templates
// over the engine and the effect, since the old ones were classes of their own. A change
// here means freezing them again.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/dsp/ScopedFlushDenormals.h"
#include "tests/pitch/PitchTestSupport.h"
#include "tests/support/AllocationGuard.h"
#include "tests/support/FrozenOutput.h"

namespace tonewell::test::pitch_reference {

constexpr double kRate = 48000.0;

// Two plucked chords over faint noise, different on the two sides, with a gap of digital
// silence long enough for the engine's silent road (over two blocks) between them.
inline std::pair<Signal, Signal> ReferenceInput() {
    const std::size_t n = 48000;
    Signal left(n, 0.0f), right(n, 0.0f);
    const Signal a = Pluck(110.0, n, kRate, 100, 0.3f), b = Pluck(164.81, n, kRate, 5000, 0.25f);
    const Signal c = Pluck(196.0, n, kRate, 25000, 0.3f), d = Pluck(82.41, n, kRate, 26000, 0.35f);
    std::uint32_t noise = 3;
    for (std::size_t i = 0; i < n; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const float hiss = 0.01f * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
        const bool gap = i >= 16000 && i < 25000;
        left[i] = gap ? 0.0f : (i < 16000 ? a[i] + b[i] : c[i]) + hiss;
        right[i] = gap ? 0.0f : (i < 16000 ? 0.8f * a[i] - b[i] : c[i] + d[i]) - 0.5f * hiss;
    }
    return {std::move(left), std::move(right)};
}

struct EngineCase {
    std::string name;
    float semitones;
    bool practice = false; // the practice tool's layout (0.12 s blocks, 0.03 s hops), else the effects'
    double speed = 1.0;    // input consumed per output sample
    bool split = false;
    bool formants = false;
};

// Output of one engine run (left and right), in calls of 128 output samples that each
// take lround(128 × speed) input samples.
template <typename Engine>
Channels PlayEngine(Engine& engine, const EngineCase& c, const Signal& left, const Signal& right, bool guard) {
    engine.SetSeed(11);
    if (c.practice) engine.Configure(2, static_cast<int>(kRate * 0.12), static_cast<int>(kRate * 0.03), c.split);
    else if (c.split) engine.Configure(2, 3840, 960, true);
    else ConfigurePitchEngine(engine, 2, kRate);
    engine.SetTransposeSemitones(c.semitones, static_cast<float>(16000.0 / kRate));
    if (c.formants) {
        engine.SetFormantCompensation(true);
        engine.SetFormantSemitones(2.0f);
    }
    ScopedFlushDenormals flush;
    constexpr int kBlock = 128;
    const int in = std::max(1, static_cast<int>(std::lround(kBlock * c.speed)));
    Channels out(2);
    Signal l(kBlock), r(kBlock);
    for (std::size_t p = 0; p + static_cast<std::size_t>(in) <= left.size(); p += static_cast<std::size_t>(in)) {
        const float* ins[2] = {left.data() + p, right.data() + p};
        float* outs[2] = {l.data(), r.data()};
        if (guard) {
            AllocationGuard g;
            engine.Process(ins, in, outs, kBlock);
        } else {
            engine.Process(ins, in, outs, kBlock);
        }
        out[0].insert(out[0].end(), l.begin(), l.end());
        out[1].insert(out[1].end(), r.begin(), r.end());
    }
    return out;
}

inline void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<EngineCase> EngineCases() {
    return {
        {"pitch_shift_fifth_up", 7.0f},
        {"transpose_fourth_down", -5.0f},
        {"octave_up", 12.0f},
        {"octave_down", -12.0f},
        {"unshifted", 0.0f},
        {"split_steps_minor_third_up", 3.0f, false, 1.0, true},
        {"formants_kept_whole_tone_down", -2.0f, false, 1.0, false, true},
        {"practice_slower_by_random_draws", 2.0f, true, 0.4},
        {"practice_faster_reanalysing", -1.0f, true, 1.5},
    };
}

using Settings = std::vector<std::pair<std::string, double>>;

struct OctaveCase {
    std::string name;
    Settings settings;
    Settings later; // applied a third of the way in (empty: none)
    int block = 128;
};

inline void PrintTo(const OctaveCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<OctaveCase> OctaveCases() {
    return {
        {"defaults", {}, {}},
        {"up_only_bright", {{"octaveDown", 0.0}, {"octaveUp", 1.0}, {"tone", 1.0}}, {}},
        {"down_only_dark_half_mix", {{"octaveUp", 0.0}, {"octaveDown", 1.0}, {"tone", 0.0}, {"mix", 0.5}}, {}},
        {"switched_off_and_on", {}, {{"octaveUp", 0.0}, {"octaveDown", 0.0}}},
        {"odd_blocks", {{"tone", 0.8}}, {}, 100},
    };
}

template <typename Effect>
Channels PlayOctave(Effect& fx, const OctaveCase& c, const Signal& left, const Signal& right, bool guard) {
    for (const auto& [id, value] : c.settings) fx.SetParameter(id, value);
    fx.Prepare(kRate, c.block);
    Signal outL(left.size()), outR(left.size());
    const std::size_t third = left.size() / 3;
    bool later = false, restored = false;
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(c.block)) {
        if (!c.later.empty() && !later && k >= third) {
            for (const auto& [id, value] : c.later) fx.SetParameter(id, value);
            later = true;
        }
        // An effect switched off comes back on for the last third, primed from its history.
        if (later && !restored && k >= 2 * third) {
            for (const auto& [id, value] : c.later) fx.SetParameter(id, 0.6);
            restored = true;
        }
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(c.block), left.size() - k));
        const float* ins[2] = {left.data() + k, right.data() + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        if (guard) {
            AllocationGuard g;
            fx.Process(ins, outs, n);
        } else {
            fx.Process(ins, outs, n);
        }
    }
    return {std::move(outL), std::move(outR)};
}

} // namespace tonewell::test::pitch_reference
