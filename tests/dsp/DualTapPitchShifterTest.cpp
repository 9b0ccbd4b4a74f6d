/*
 * Feeds sines through DualTapPitchShifter and measures in the spectrum where their power lands,
 * then checks the default state, the derived values and Reset. PowerSpectrum returns one value per
 * hertz from lo upwards, and the shift test turns index k back into the frequency lo + k, so the
 * two must agree on that step.
 */
#include "engine/dsp/DualTapPitchShifter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Power spectrum of x on a 1 Hz grid from lo to hi (naive DFT, Hann window).
std::vector<double> PowerSpectrum(const std::vector<float>& x, double fs, double lo, double hi) {
    std::vector<double> power;
    const double n = static_cast<double>(x.size());
    for (double f = lo; f <= hi; f += 1.0) {
        double re = 0.0, im = 0.0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The window tapers both ends, so a tone without a whole number of cycles in the block
            // does not leak far across the spectrum and pull the centroid.
            const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
            const double p = 2.0 * std::numbers::pi * f * static_cast<double>(i) / fs;
            re += w * x[i] * std::cos(p);
            im += w * x[i] * std::sin(p);
        }
        power.push_back(re * re + im * im);
    }
    return power;
}

struct ShiftCase {
    const char* name;
    double semitones;
};

class DualTapShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(DualTapShift, SineComesOutAtTheShiftedFrequency) {
    constexpr double fs = 48000.0, f0 = 330.0;
    DualTapPitchShifter voice;
    voice.SetInterval(GetParam().semitones);
    voice.Prepare(0.07 * fs);
    const std::size_t total = 24000 + 16384;
    std::vector<float> out(total);
    {
        // The guard's scope holds only the Process loop: out gets its memory before it, and
        // settled is built after it closes.
        test::AllocationGuard guard;
        for (std::size_t i = 0; i < total; ++i)
            out[i] = voice.Process(static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * f0 * i / fs)));
    }
    const std::vector<float> settled(out.begin() + 16384, out.end());
    // The crossfade between the taps modulates the tone at the window rate, so the shifted
    // sine comes with small symmetric sidebands: its power centroid sits on the shifted
    // frequency, and nearly all the power lies within 8 % of it.
    const double expected = f0 * std::exp2(GetParam().semitones / 12.0);
    // Whole-number bounds keep the grid on integer frequencies. A fifth up expects about 494.4 Hz,
    // so the scan runs from 247 to 742.
    const double lo = std::floor(0.5 * expected), hi = std::ceil(1.5 * expected);
    const std::vector<double> power = PowerSpectrum(settled, fs, lo, hi);
    double sum = 0.0, weighted = 0.0, near = 0.0;
    for (std::size_t k = 0; k < power.size(); ++k) {
        const double f = lo + static_cast<double>(k);
        sum += power[k];
        weighted += f * power[k];
        if (std::fabs(f - expected) <= 0.08 * expected) near += power[k];
    }
    // Symmetric sidebands cancel in the centroid, which may be off by 1.5 %, about a quarter of a
    // semitone. Two distant lobes could also balance there, so the next check demands that the
    // power lies close by.
    EXPECT_NEAR(weighted / sum, expected, 0.015 * expected) << GetParam().name;
    EXPECT_GT(near / sum, 0.8) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Intervals, DualTapShift,
                         ::testing::Values(ShiftCase{"octave_up", 12}, ShiftCase{"fifth_up", 7},
                                           ShiftCase{"octave_and_fifth", 19}, ShiftCase{"octave_down", -12},
                                           ShiftCase{"fourth_down", -5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DualTapPitchShifter, DefaultsAndDirection) {
    DualTapPitchShifter voice;
    EXPECT_EQ(voice.Window(), 1.0);
    EXPECT_EQ(voice.Interval(), 12.0);
    EXPECT_TRUE(voice.Upward());
    EXPECT_EQ(voice.Phase(), 0.0);
    voice.Prepare(100.0);
    // 100 + 12 = 112, and the next power of two is 128.
    EXPECT_EQ(voice.Ring().Length(), 128u); // ≥ ceil(100) + 12
    voice.SetInterval(-12.0);
    EXPECT_FALSE(voice.Upward());
    EXPECT_DOUBLE_EQ(voice.PhaseStep(), 0.5 / 100.0);
}

TEST(DualTapPitchShifter, ResetForgetsEverythingHeard) {
    DualTapPitchShifter a, b;
    for (DualTapPitchShifter* v : {&a, &b}) {
        // Both voices get the same settings and b never hears the first signal, so exact equality
        // holds only if Reset clears the past of a but keeps its interval and window.
        v->SetInterval(7.0);
        v->Prepare(480.0);
    }
    for (int i = 0; i < 3000; ++i) a.Process(std::sin(0.01f * i));
    a.Reset();
    for (int i = 0; i < 2000; ++i) {
        const float x = std::cos(0.003f * i);
        ASSERT_EQ(a.Process(x), b.Process(x)) << i;
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
