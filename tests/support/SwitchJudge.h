#pragma once

// What a preset switch must sound like, judged against the two presets each played alone
// over the same input: a steady 110 Hz note with harmonics, or a plucked one that decays
// through the switch. From the switch on, no sample is more than 0.5 dB over the louder
// preset's loudest, and no 5 ms window's RMS falls more than 3 dB under the quieter
// preset's in the same window.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace tonewell::test {

enum class SwitchTone { Steady, Plucked };

inline const char* SwitchToneName(SwitchTone tone) { return tone == SwitchTone::Steady ? "Steady" : "Plucked"; }

// The plucked note starts this long into the run; the switch comes later, as it rings.
inline constexpr double kPluckStartSeconds = 0.75;

// Sample n at `rate`: 110 Hz and three harmonics, about 0.5 peak.
inline float SwitchToneSample(SwitchTone tone, long long n, double rate) {
    const double w = 2.0 * std::numbers::pi * 110.0;
    const double amplitudes[4] = {0.3, 0.12, 0.07, 0.04};
    const double phases[4] = {0.0, 0.3, 1.1, 2.0};
    double t = static_cast<double>(n) / rate;
    double envelope = 1.0;
    if (tone == SwitchTone::Plucked) {
        t -= kPluckStartSeconds;
        if (t < 0.0) return 0.0f;
        envelope = 1.6 * std::exp(-t / 0.6) * (1.0 - std::exp(-t / 0.002));
    }
    double x = 0.0;
    for (int k = 0; k < 4; ++k) {
        // A string's upper partials die first.
        const double partial = tone == SwitchTone::Plucked ? std::exp(-t * 0.8 * k) : 1.0;
        x += amplitudes[k] * partial * std::sin(w * (k + 1) * t + phases[k]);
    }
    return static_cast<float>(envelope * x);
}

struct SwitchVerdict {
    double loudestOverDb = -200.0;  // the switch's loudest sample over the louder preset's
    double loudestAtMs = 0.0;
    double deepestDipDb = 0.0;      // the worst 5 ms RMS under the quieter preset's (negative)
    double dipAtMs = 0.0;
    std::string Describe() const {
        std::ostringstream os;
        os << "loudest " << loudestOverDb << " dB over the louder preset at " << loudestAtMs << " ms, deepest dip " << deepestDipDb << " dB at "
           << dipAtMs << " ms";
        return os.str();
    }
};

// heard, first and second: the same stretch (from the switch on) of the switched run and of
// each preset alone, interleaved or one channel. Windows where both presets are below
// -60 dBFS (a decayed note) are not judged for dips.
inline SwitchVerdict JudgeSwitch(const std::vector<float>& heard, const std::vector<float>& first,
                                 const std::vector<float>& second, double rate) {
    SwitchVerdict v;
    const std::size_t n = std::min({heard.size(), first.size(), second.size()});
    float loudest = 0.0f, louder = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::fabs(heard[i]) > loudest) {
            loudest = std::fabs(heard[i]);
            v.loudestAtMs = 1000.0 * static_cast<double>(i) / rate;
        }
        louder = std::max({louder, std::fabs(first[i]), std::fabs(second[i])});
    }
    v.loudestOverDb = 20.0 * std::log10(std::max(loudest, 1e-9f) / std::max(louder, 1e-9f));
    const auto window = static_cast<std::size_t>(std::lround(0.005 * rate));
    const auto rms = [window](const std::vector<float>& x, std::size_t at) {
        double sum = 0.0;
        for (std::size_t i = at; i < at + window; ++i) sum += static_cast<double>(x[i]) * x[i];
        return std::sqrt(sum / static_cast<double>(window));
    };
    // The quieter preset's level near each window: its own quietest 5 ms within 100 ms, so
    // a tremolo's trough or a note's decay is the preset's, not the switch's.
    std::vector<double> levels[2];
    const std::vector<float>* alone[2] = {&first, &second};
    for (int k = 0; k < 2; ++k)
        for (std::size_t at = 0; at + window <= n; at += window / 4) levels[k].push_back(rms(*alone[k], at));
    const std::size_t reach = static_cast<std::size_t>(std::lround(0.1 * rate)) / (window / 4);
    std::size_t index = 0;
    for (std::size_t at = 0; at + window <= n; at += window / 4, ++index) {
        double quieter = 1e9;
        for (int k = 0; k < 2; ++k)
            for (std::size_t j = index > reach ? index - reach : 0; j < std::min(levels[k].size(), index + reach + 1); ++j)
                quieter = std::min(quieter, levels[k][j]);
        if (quieter < 0.001) continue;
        const double dip = 20.0 * std::log10(std::max(rms(heard, at), 1e-12) / quieter);
        if (dip < v.deepestDipDb) {
            v.deepestDipDb = dip;
            v.dipAtMs = 1000.0 * static_cast<double>(at) / rate;
        }
    }
    return v;
}

// The switch timing rule: a switch to an incoming graph of latency L from one of latency
// other, at rate: the fade-in's delay and its length.
struct ExpectedSwitchTiming {
    int delay = 0;
    int fade = 0;
};
inline ExpectedSwitchTiming SwitchTimingFor(int latency, int other, double rate) {
    const long maxFade = std::max<long>(1024, std::lround(rate * 0.25));
    ExpectedSwitchTiming t;
    t.delay = static_cast<int>(std::min<long>(maxFade, latency > 0 ? latency + std::lround(rate * 0.025) : 0));
    t.fade = static_cast<int>(std::min<long>(maxFade, std::max<long>(1024, std::labs(long(other) - latency))));
    return t;
}

} // namespace tonewell::test
