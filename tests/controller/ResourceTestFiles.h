#pragma once

// Files the resource library tests import: impulse responses as WAV bytes.

#include <cmath>
#include <cstdint>
#include <string>

namespace tonewell::test {

inline void Put16(std::string& s, std::uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); }
inline void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// 16-bit mono WAV of an exponentially decaying noise burst: amplitude falls by 60 dB in
// t60 seconds.
inline std::string DecayWav(double t60, double seconds, std::uint32_t rate = 48000) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    std::string s = "RIFF";
    Put32(s, 36 + frames * 2);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1), Put16(s, 1), Put32(s, rate), Put32(s, rate * 2), Put16(s, 2), Put16(s, 16);
    s += "data";
    Put32(s, frames * 2);
    std::uint32_t noise = 12345;
    for (std::uint32_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
        const double env = std::pow(10.0, -3.0 * (i / double(rate)) / t60);
        Put16(s, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(white * env * 30000.0))));
    }
    return s;
}

} // namespace tonewell::test
