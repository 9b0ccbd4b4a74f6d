#pragma once

// What the click and zipper tests measure on a controller's output: a sine of a chosen
// pitch through the block entry (each block under the allocation guard) with a page
// message between blocks, the largest sample-to-sample step of what came out, and its
// spectrum as lines relative to the tone (a Blackman-Harris windowed DFT, in double).

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "controller/PluginController.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

struct StereoTake {
    std::vector<float> left, right;
};

// Whether the blocks run under the allocation guard: always, except where a hosted
// plug-in plays (JUCE's hosting of a real bundle allocates in its own processing).
enum class Guarded { Yes, No };

// Plays `blocks` blocks of amplitude * sin(2 pi hz t) on both channels, t from 0; before
// block b, between(b) runs (where the page's messages go in).
inline StereoTake PlaySine(PluginController& controller, int blocks, int block, double rate, double hz,
                           float amplitude, const std::function<void(int)>& between = {},
                           Guarded guarded = Guarded::Yes) {
    StereoTake take;
    std::vector<float> left(static_cast<std::size_t>(block)), right(static_cast<std::size_t>(block));
    long long sample = 0;
    for (int b = 0; b < blocks; ++b) {
        if (between) between(b);
        for (int i = 0; i < block; ++i) {
            const double t = static_cast<double>(sample++) / rate;
            const double x = amplitude * std::sin(2.0 * std::numbers::pi * hz * t);
            left[static_cast<std::size_t>(i)] = static_cast<float>(x);
        }
        right = left;
        StereoBlock io{left.data(), right.data()};
        bool processed = false;
        if (guarded == Guarded::Yes) {
            AllocationGuard guard;
            processed = controller.ProcessBlock(io, io, block);
        } else {
            processed = controller.ProcessBlock(io, io, block);
        }
        EXPECT_TRUE(processed) << "block " << b;
        take.left.insert(take.left.end(), left.begin(), left.end());
        take.right.insert(take.right.end(), right.begin(), right.end());
    }
    return take;
}

// Largest |x[i] - x[i-1]| of both channels.
inline double MaxStep(const StereoTake& take) {
    double largest = 0.0;
    for (const std::vector<float>* x : {&take.left, &take.right})
        for (std::size_t i = 1; i < x->size(); ++i)
            largest = std::max(largest, std::fabs(static_cast<double>((*x)[i]) - (*x)[i - 1]));
    return largest;
}

inline bool AllFinite(const StereoTake& take) {
    for (const std::vector<float>* x : {&take.left, &take.right})
        for (float v : *x)
            if (!std::isfinite(v)) return false;
    return true;
}

// Power of every DFT bin k = 0 .. count/2 of x[first, first + count) through a 4-term
// Blackman-Harris window (side lobes below -92 dB), in dB relative to the strongest bin
// within 3 bins of toneHz.
inline std::vector<double> LinesRelativeToTone(const std::vector<float>& x, std::size_t first, std::size_t count,
                                               double toneHz, double rate) {
    std::vector<double> windowed(count);
    for (std::size_t n = 0; n < count; ++n) {
        const double p = 2.0 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(count);
        const double w = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
        windowed[n] = w * x[first + n];
    }
    std::vector<double> power(count / 2 + 1);
    for (std::size_t k = 0; k < power.size(); ++k) {
        const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) / count);
        std::complex<double> z(1.0, 0.0), sum(0.0, 0.0);
        for (std::size_t n = 0; n < count; ++n) {
            sum += windowed[n] * z;
            z *= turn;
        }
        power[k] = std::norm(sum);
    }
    const auto toneBin = static_cast<std::ptrdiff_t>(std::lround(toneHz * static_cast<double>(count) / rate));
    double tone = 0.0;
    for (std::ptrdiff_t k = std::max<std::ptrdiff_t>(toneBin - 3, 0);
         k <= std::min<std::ptrdiff_t>(toneBin + 3, static_cast<std::ptrdiff_t>(power.size()) - 1); ++k)
        tone = std::max(tone, power[static_cast<std::size_t>(k)]);
    std::vector<double> db(power.size());
    for (std::size_t k = 0; k < power.size(); ++k) db[k] = 10.0 * std::log10(std::max(power[k], 1e-300) / tone);
    return db;
}

// The strongest line of `swept` more than guardHz from the tone that stands above -80 dB
// and above what `held` (the same road with the control held still) shows in that bin
// (+ 6 dB): the frequency and its level, or level -inf when there is none.
struct NewLine {
    double hz = 0.0;
    double db = -INFINITY;
};
inline NewLine StrongestNewLine(const std::vector<double>& swept, const std::vector<double>& held, double toneHz,
                                double guardHz, double rate, std::size_t count) {
    NewLine line;
    for (std::size_t k = 1; k < swept.size(); ++k) {
        const double hz = static_cast<double>(k) * rate / static_cast<double>(count);
        if (std::fabs(hz - toneHz) <= guardHz) continue;
        if (swept[k] > -80.0 && swept[k] > held[k] + 6.0 && swept[k] > line.db) line = NewLine{hz, swept[k]};
    }
    return line;
}

// A gain sweep on the page's road and what it leaves in the spectrum: a 1 kHz sine at
// -12 dBFS through node "n" of the loaded preset for 0.64 s in blocks of `block`, with
// "updateSignalPathNodeParam" moving `key` from `from` to `to` one step before every block
// (sweep) or leaving it alone; the left output's lines over 8192 samples well inside.
struct GainSweep {
    static constexpr double kToneHz = 1000.0;
    static constexpr float kAmplitude = 0.25f;
    static constexpr int kBlocks = 120;
    static constexpr std::size_t kWindow = 8192;
    // The sweep is itself a slow change of level: its own spread stays this close to the tone.
    static constexpr double kGuardHz = 60.0;

    static std::vector<double> Lines(PluginController& controller, int block, double rate,
                                     const std::function<void(const nlohmann::json&)>& send, const std::string& key,
                                     double from, double to, bool sweep, Guarded guarded = Guarded::Yes) {
        const auto step = [&](int b) {
            if (!sweep) return;
            const double value = from + (to - from) * (b + 1) / kBlocks;
            send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "n"}, {"paramKey", key}, {"value", value}});
        };
        const StereoTake take = PlaySine(controller, kBlocks, block, rate, kToneHz, kAmplitude, step, guarded);
        EXPECT_TRUE(AllFinite(take));
        const std::size_t start = static_cast<std::size_t>(std::lround(0.35 * rate));
        return LinesRelativeToTone(take.left, start, kWindow, kToneHz, rate);
    }
};

} // namespace tonewell::test
