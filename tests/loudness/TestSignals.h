#pragma once

// Signal builders shared by the loudness tests.

#include <cmath>
#include <cstddef>
#include <vector>

namespace tonewell::test {

inline double DbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// Appends seconds of a sine of the given peak level (dBFS) to out, continuing the
// phase from the samples already there.
inline void AppendSine(std::vector<float>& out, double sampleRate, double hz, double peakDbfs, double seconds) {
    const double amplitude = DbToAmplitude(peakDbfs);
    const std::size_t start = out.size();
    const std::size_t count = static_cast<std::size_t>(std::llround(seconds * sampleRate));
    out.reserve(start + count);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(start + i) / sampleRate;
        out.push_back(static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * hz * t)));
    }
}

inline void AppendSilence(std::vector<float>& out, double sampleRate, double seconds) {
    out.resize(out.size() + static_cast<std::size_t>(std::llround(seconds * sampleRate)), 0.0f);
}

inline std::vector<float> Sine(double sampleRate, double hz, double peakDbfs, double seconds) {
    std::vector<float> out;
    AppendSine(out, sampleRate, hz, peakDbfs, seconds);
    return out;
}

} // namespace tonewell::test
