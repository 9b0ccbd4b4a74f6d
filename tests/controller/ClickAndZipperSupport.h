#pragma once

// What the click and zipper tests measure on a controller's output: a sine of a chosen
// pitch through the block entry (each block under the allocation guard) with a page
// message between blocks, the largest sample-to-sample step of what came out, and its
// spectrum as lines relative to the tone (a Blackman-Harris windowed DFT, in double).

#include <algorithm>
#include <array>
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

// Lines on the block-rate grid. A value that steps once per 128-frame block (or per
// sub-block of 64, 32, ...) modulates what plays at 375 Hz (or a multiple of it): around
// a 1 kHz tone and its harmonics that puts lines at multiples of 125 Hz. The grid here is
// every multiple of 125 Hz up to 20 kHz (what is heard) but the tone's own harmonics (a
// step every 16 or 8 samples lands there, indistinguishable from the effect's own
// distortion).
//
// The signal is cut into windows of 16384 samples (2.93 Hz bins, 4-term Blackman-Harris:
// side lobes below -92 dB, none reaching a grid line 125 Hz away) every 4096, so each
// moment of a sweep sits near the middle of some window; each window is measured relative
// to its own strongest line. A line is the highest of the two bins around a grid
// frequency; its floor is the median of the bins 6 to 24 bins (18-70 Hz) to each side,
// which a line of the window's main lobe (4 bins) does not reach.
struct BlockGrid {
    static constexpr std::size_t kWindow = 16384;
    static constexpr std::size_t kHop = 4096;
    static constexpr double kSpacingHz = 125.0;
    static constexpr double kToneHz = 1000.0;

    // Frequencies of the grid up to 20 kHz, below rate / 2 (minus a floor's reach).
    static std::vector<double> Frequencies(double rate) {
        std::vector<double> hz;
        for (int m = 1; m * kSpacingHz <= 20000.0 && m * kSpacingHz < rate / 2.0 - 100.0; ++m)
            if (m % 8 != 0) hz.push_back(m * kSpacingHz);
        return hz;
    }
};

// In-place radix-2 FFT (count a power of two), in double.
inline void FftInPlace(std::vector<std::complex<double>>& z) {
    const std::size_t n = z.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(z[i], z[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
        for (std::size_t start = 0; start < n; start += len) {
            for (std::size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
                const std::complex<double> a = z[start + k], b = z[start + k + len / 2] * w;
                z[start + k] = a + b;
                z[start + k + len / 2] = a - b;
            }
        }
    }
}

// What one channel shows on the grid in each window: per window and grid frequency, the
// line's level and its floor, both in dB relative to the window's strongest bin; and per
// window every bin's level the same way (for the lines off the grid).
struct GridLevels {
    std::vector<std::vector<double>> line, floor;
    std::vector<std::vector<double>> bins;
};

// The grid levels of both channels of x from sample `first` on, over `windows` windows.
inline std::array<GridLevels, 2> MeasureGrid(const StereoTake& x, std::size_t first, std::size_t windows,
                                             double rate) {
    constexpr std::size_t n = BlockGrid::kWindow;
    const std::vector<double> grid = BlockGrid::Frequencies(rate);
    std::array<GridLevels, 2> out;
    std::vector<std::complex<double>> z(n);
    std::vector<double> power[2] = {std::vector<double>(n / 2 + 1), std::vector<double>(n / 2 + 1)};
    std::vector<double> around;
    for (std::size_t w = 0; w < windows; ++w) {
        const std::size_t start = first + w * BlockGrid::kHop;
        // Both channels in one transform: left in the real part, right in the imaginary.
        for (std::size_t i = 0; i < n; ++i) {
            const double p = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
            const double win = 0.35875 - 0.48829 * std::cos(p) + 0.14128 * std::cos(2 * p) - 0.01168 * std::cos(3 * p);
            z[i] = {win * x.left[start + i], win * x.right[start + i]};
        }
        FftInPlace(z);
        for (std::size_t k = 0; k <= n / 2; ++k) {
            const std::complex<double> a = z[k], b = std::conj(z[(n - k) % n]);
            power[0][k] = std::norm(0.5 * (a + b));
            power[1][k] = std::norm(0.5 * (a - b));
        }
        for (int c = 0; c < 2; ++c) {
            const double strongest = std::max(*std::max_element(power[c].begin() + 1, power[c].end()), 1e-300);
            const auto db = [&](double p) { return 10.0 * std::log10(std::max(p, 1e-300) / strongest); };
            std::vector<double> bins(power[c].size());
            std::transform(power[c].begin(), power[c].end(), bins.begin(), db);
            out[c].bins.push_back(std::move(bins));
            std::vector<double> lines, floors;
            for (double hz : grid) {
                const double at = hz * static_cast<double>(n) / rate;
                const auto k0 = static_cast<std::size_t>(std::floor(at));
                lines.push_back(db(std::max(power[c][k0], power[c][k0 + 1])));
                around.clear();
                for (std::size_t d = 6; d <= 24; ++d) {
                    around.push_back(power[c][k0 - d]);
                    around.push_back(power[c][k0 + 1 + d]);
                }
                std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
                floors.push_back(db(around[around.size() / 2]));
            }
            out[c].line.push_back(std::move(lines));
            out[c].floor.push_back(std::move(floors));
        }
    }
    return out;
}

// The strongest line on the grid in `swept` (played in 128-frame blocks) that stands
// above -90 dB, 6 dB above its own floor in that window, 6 dB above the most any held
// take (the value held at its ends and its middle) shows at that frequency in any
// window, and, at odd multiples of 125 Hz, 6 dB above the same window of `fine`: the
// same sweep played in 64-frame blocks. That one has the effect's own response to the
// moving value (an LFO's sidebands moving with its rate, a delay's pitch while its time
// glides), and a grid of 64 frames puts no lines of its own at odd multiples (its steps
// modulate at 750 Hz). Even multiples, where sub-block steps of 64 or 32 frames land,
// are held to the held takes, unless the value's own smoothing moves the sound there
// (ownSmoothing): then only odd multiples are judged. Level -inf when there is none.
struct GridLine {
    double hz = 0.0;
    double db = -INFINITY;
    double heldDb = -INFINITY;
    double fineDb = -INFINITY;
    double floorDb = -INFINITY;
    int channel = 0;
    std::size_t window = 0;
};
inline constexpr double kGridLineLimitDb = -90.0;
inline constexpr double kGridLineMarginDb = 6.0;

// A null `fine` leaves that reference out (a line then needs only the others): with
// fewer references a line is found at least as often, so a caller may measure the
// costlier ones only when a line stands against the first.
inline GridLine StrongestNewGridLine(const std::array<GridLevels, 2>& swept,
                                     const std::vector<std::array<GridLevels, 2>>& held,
                                     const std::array<GridLevels, 2>* fine, double rate, bool ownSmoothing = false) {
    const std::vector<double> grid = BlockGrid::Frequencies(rate);
    GridLine found;
    for (int c = 0; c < 2; ++c) {
        for (std::size_t g = 0; g < grid.size(); ++g) {
            const bool oddMultiple = std::lround(grid[g] / BlockGrid::kSpacingHz) % 2 == 1;
            if (ownSmoothing && !oddMultiple) continue;
            double heldMost = -INFINITY;
            for (const std::array<GridLevels, 2>& take : held)
                for (const std::vector<double>& window : take[c].line) heldMost = std::max(heldMost, window[g]);
            for (std::size_t w = 0; w < swept[c].line.size(); ++w) {
                const double db = swept[c].line[w][g], floor = swept[c].floor[w][g];
                const double fineDb = fine != nullptr ? (*fine)[c].line[w][g] : -INFINITY;
                if (db > kGridLineLimitDb && db > heldMost + kGridLineMarginDb && db > floor + kGridLineMarginDb &&
                    (!oddMultiple || db > fineDb + kGridLineMarginDb) && db > found.db)
                    found = GridLine{grid[g], db, heldMost, fineDb, floor, c, w};
            }
        }
    }
    return found;
}

// Lines off the grid. A value that moves smoothly blends sounds the node makes when the
// value is held, so every peak of the spectrum between the grid's frequencies, not within
// 7 Hz of one (the grid's own lines and their main lobes are judged above) nor within
// kToneGuardHz of the tone, one of its harmonics or a line kSkirtDb stronger in the same
// window (where a level or a pitch that moves fast spreads a line over a few bins), is
// held to the held takes: the strongest line of `swept` that is a local peak above
// -90 dB, 6 dB above its floor (the median of the bins 6 to 24 bins to each side, as on
// the grid) and 6 dB above the most any held take shows within 2 bins of it in any
// window. Where the node's own response to the moving value puts lines of its own off the
// grid (a gliding delay bending the pitch, an LFO's sidebands moving with its rate),
// `fine` holds the same sweep in 64-frame blocks, which has those lines too: a line then
// counts only 6 dB above what the same window of each of them shows within 2 bins (block
// steps put lines 375 Hz, or a multiple, from what a bent tone plays in 128-frame blocks,
// 750 Hz from it in 64-frame ones). Level -inf when there is none.
inline constexpr double kToneGuardHz = 50.0;
inline constexpr double kSkirtDb = 30.0;

inline GridLine StrongestNewOffGridLine(const std::array<GridLevels, 2>& swept,
                                        const std::vector<std::array<GridLevels, 2>>& held,
                                        const std::vector<std::array<GridLevels, 2>>& fine, double rate) {
    constexpr std::size_t n = BlockGrid::kWindow;
    constexpr std::size_t kFloorFrom = 6, kFloorTo = 24, kReach = 2;
    const double binHz = rate / static_cast<double>(n);
    const auto judged = [&](std::size_t k) {
        const double hz = static_cast<double>(k) * binHz;
        if (hz < 20.0 || hz > 20000.0 || hz > rate / 2.0 - 100.0) return false;
        const double fromGrid = std::fabs(hz - BlockGrid::kSpacingHz * std::round(hz / BlockGrid::kSpacingHz));
        const double fromTone = std::fabs(hz - BlockGrid::kToneHz * std::round(hz / BlockGrid::kToneHz));
        return fromGrid > 2.5 * binHz && fromTone > kToneGuardHz;
    };
    // The most of `window` within kReach bins of k.
    const auto near = [](const std::vector<double>& window, std::size_t k) {
        const std::size_t lo = k >= kReach ? k - kReach : 0, hi = std::min(window.size() - 1, k + kReach);
        return *std::max_element(window.begin() + static_cast<std::ptrdiff_t>(lo),
                                 window.begin() + static_cast<std::ptrdiff_t>(hi) + 1);
    };
    GridLine found;
    std::vector<double> heldMost, around;
    for (int c = 0; c < 2; ++c) {
        if (swept[c].bins.empty()) continue;
        const std::size_t bins = swept[c].bins.front().size();
        heldMost.assign(bins, -INFINITY);
        for (const std::array<GridLevels, 2>& take : held)
            for (const std::vector<double>& window : take[c].bins)
                for (std::size_t k = 0; k < bins; ++k) heldMost[k] = std::max(heldMost[k], near(window, k));
        for (std::size_t w = 0; w < swept[c].bins.size(); ++w) {
            const std::vector<double>& db = swept[c].bins[w];
            for (std::size_t k = kFloorTo + 1; k + kFloorTo + 1 < bins; ++k) {
                const double level = db[k];
                if (level <= kGridLineLimitDb || level <= found.db || level < db[k - 1] || level < db[k + 1]) continue;
                if (level <= heldMost[k] + kGridLineMarginDb || !judged(k)) continue;
                double fineDb = -INFINITY;
                for (const std::array<GridLevels, 2>& take : fine) fineDb = std::max(fineDb, near(take[c].bins[w], k));
                if (level <= fineDb + kGridLineMarginDb) continue;
                around.clear();
                for (std::size_t d = kFloorFrom; d <= kFloorTo; ++d) {
                    around.push_back(db[k - d]);
                    around.push_back(db[k + d]);
                }
                std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
                const double floor = around[around.size() / 2];
                if (level <= floor + kGridLineMarginDb) continue;
                const std::size_t skirt = static_cast<std::size_t>(std::ceil(kToneGuardHz / binHz));
                const auto from = db.begin() + static_cast<std::ptrdiff_t>(k >= skirt ? k - skirt : 0);
                const auto to = db.begin() + static_cast<std::ptrdiff_t>(std::min(bins - 1, k + skirt)) + 1;
                if (*std::max_element(from, to) >= level + kSkirtDb) continue;
                found = GridLine{static_cast<double>(k) * binHz, level, heldMost[k], fineDb, floor, c, w};
            }
        }
    }
    return found;
}

} // namespace tonewell::test
