// The spectral pitch engine and the octave effect against their reference copies
// (tests/reference/pitch: the engine as it was before its band loops and transforms ran
// over lanes and runs). In both kernel forms (AVX2 and portable) the shipped engine must
// give the reference's output within 1e-5 of full scale: the octave effect at its main
// settings, the engine at the shifts "pitch_shift" and "transpose" play, and the practice
// tool's time stretch. The engine's phase locking carries any rounding change on from hop
// to hop, so a difference that is not the reference's own arithmetic shows.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/fx/pitch/OctaveEffect.h"
#include "effects/fx/pitch/PitchShifterEngine.h"
#include "engine/dsp/ScopedFlushDenormals.h"
#include "tests/pitch/PitchTestSupport.h"
#include "tests/reference/pitch/OctaveEffect.h"
#include "tests/reference/pitch/PitchShifterEngine.h"
#include "tests/support/KernelForms.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

// Two plucked chords over faint noise, different on the two sides, with a gap of digital
// silence long enough for the engine's silent road (over two blocks) between them.
std::pair<Signal, Signal> ReferenceInput() {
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

double LargestOf(const Signal& a, const Signal& b) {
    double largest = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) largest = std::max(largest, std::fabs(static_cast<double>(a[i]) - b[i]));
    return largest;
}

// ---- the engine -----------------------------------------------------------------------

struct EngineCase {
    std::string name;
    float semitones;
    bool practice = false; // the practice tool's layout (0.12 s blocks, 0.03 s hops), else the effects'
    double speed = 1.0;    // input consumed per output sample
    bool split = false;
    bool formants = false;
};

// Output of one engine run (left then right), in calls of 128 output samples that each
// take lround(128 × speed) input samples.
template <typename Engine>
Signal PlayEngine(Engine& engine, const EngineCase& c, const Signal& left, const Signal& right, bool guard) {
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
    Signal out;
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
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

std::vector<EngineCase> EngineCases() {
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

class PitchEngineReference : public KernelFormTest<EngineCase> {};

TEST_P(PitchEngineReference, PlaysWhatTheReferenceEnginePlaysWithinRounding) {
    const EngineCase& c = CaseParam();
    const auto [left, right] = ReferenceInput();
    PitchShifterEngine engine;
    reference::PitchShifterEngine old;
    const Signal y = PlayEngine(engine, c, left, right, true);
    const Signal z = PlayEngine(old, c, left, right, false);
    const double largest = LargestOf(y, z);
    RecordLargestDifference(largest);
    EXPECT_LE(largest, 1e-5);
    double level = 0.0;
    for (float v : z) level = std::max(level, static_cast<double>(std::fabs(v)));
    EXPECT_GT(level, 0.05) << "the engine plays";
}

INSTANTIATE_TEST_SUITE_P(Shifts, PitchEngineReference, WithKernelForms(EngineCases()), KernelFormTestName());

// ---- the octave effect ----------------------------------------------------------------

using Settings = std::vector<std::pair<std::string, double>>;

struct OctaveCase {
    std::string name;
    Settings settings;
    Settings later; // applied a third of the way in (empty: none)
    int block = 128;
};

void PrintTo(const OctaveCase& c, std::ostream* os) { *os << c.name; }

std::vector<OctaveCase> OctaveCases() {
    return {
        {"defaults", {}, {}},
        {"up_only_bright", {{"octaveDown", 0.0}, {"octaveUp", 1.0}, {"tone", 1.0}}, {}},
        {"down_only_dark_half_mix", {{"octaveUp", 0.0}, {"octaveDown", 1.0}, {"tone", 0.0}, {"mix", 0.5}}, {}},
        {"switched_off_and_on", {}, {{"octaveUp", 0.0}, {"octaveDown", 0.0}}},
        {"odd_blocks", {{"tone", 0.8}}, {}, 100},
    };
}

template <typename Effect>
std::pair<Signal, Signal> PlayOctave(Effect& fx, const OctaveCase& c, const Signal& left, const Signal& right, bool guard) {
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

class OctaveReference : public KernelFormTest<OctaveCase> {
protected:
    void TearDown() override {
        KernelFormTest::TearDown();
        SetPitchEngineSeedSource(nullptr);
        reference::SetPitchEngineSeedSource(nullptr);
    }
};

TEST_P(OctaveReference, PlaysWhatTheReferenceOctavePlaysWithinRounding) {
    const OctaveCase& c = CaseParam();
    SetPitchEngineSeedSource([]() -> std::uint32_t { return 5; });
    reference::SetPitchEngineSeedSource([]() -> std::uint32_t { return 5; });
    const auto [left, right] = ReferenceInput();
    OctaveEffect fx;
    reference::OctaveEffect old;
    const auto [yl, yr] = PlayOctave(fx, c, left, right, true);
    const auto [zl, zr] = PlayOctave(old, c, left, right, false);
    const double largest = std::max(LargestOf(yl, zl), LargestOf(yr, zr));
    RecordLargestDifference(largest);
    EXPECT_LE(largest, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Main, OctaveReference, WithKernelForms(OctaveCases()), KernelFormTestName());

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
