#pragma once

// Files the resource library tests import: impulse responses as WAV and AIFF bytes.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace tonewell::test {

inline void Put16(std::string& s, std::uint16_t v) { s.push_back(char(v & 0xff)), s.push_back(char(v >> 8)); }
inline void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// The plain 44-byte WAV header of `frames` frames (format 1 integer PCM, 3 float), the data
// chunk's frames to follow.
inline std::string WavHeader(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                             std::uint32_t frames) {
    const std::uint32_t frameBytes = channels * (bits / 8u);
    std::string s = "RIFF";
    Put32(s, 36 + frames * frameBytes);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, format), Put16(s, channels), Put32(s, rate), Put32(s, rate * frameBytes);
    Put16(s, static_cast<std::uint16_t>(frameBytes)), Put16(s, bits);
    s += "data";
    Put32(s, frames * frameBytes);
    return s;
}

// 16-bit samples of an exponentially decaying noise burst: amplitude falls by 60 dB in
// t60 seconds.
inline std::vector<std::int16_t> DecaySamples(double t60, double seconds, std::uint32_t rate) {
    const std::uint32_t frames = static_cast<std::uint32_t>(seconds * rate);
    std::vector<std::int16_t> samples(frames);
    std::uint32_t noise = 12345;
    for (std::uint32_t i = 0; i < frames; ++i) {
        noise = noise * 1664525u + 1013904223u;
        const double white = (static_cast<double>(noise >> 8) / 8388608.0) - 1.0;
        const double env = std::pow(10.0, -3.0 * (i / double(rate)) / t60);
        samples[i] = static_cast<std::int16_t>(std::lround(white * env * 30000.0));
    }
    return samples;
}

// The burst as a 16-bit mono WAV.
inline std::string DecayWav(double t60, double seconds, std::uint32_t rate = 48000) {
    const std::vector<std::int16_t> samples = DecaySamples(t60, seconds, rate);
    std::string s = WavHeader(1, 1, rate, 16, static_cast<std::uint32_t>(samples.size()));
    for (std::int16_t v : samples) Put16(s, static_cast<std::uint16_t>(v));
    return s;
}

// The burst as a 16-bit mono AIFF (big-endian samples, the rate as an 80-bit extended number).
inline std::string DecayAiff(double t60, double seconds, std::uint32_t rate = 48000) {
    const auto be16 = [](std::string& s, std::uint16_t v) { s.push_back(char(v >> 8)), s.push_back(char(v & 0xff)); };
    const auto be32 = [](std::string& s, std::uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xff));
    };
    const std::vector<std::int16_t> samples = DecaySamples(t60, seconds, rate);
    const std::uint32_t frames = static_cast<std::uint32_t>(samples.size());
    std::string comm;
    be16(comm, 1), be32(comm, frames), be16(comm, 16);
    int exponent = 31;
    while (!(rate >> exponent)) --exponent;
    be16(comm, static_cast<std::uint16_t>(16383 + exponent));
    const std::uint64_t mantissa = static_cast<std::uint64_t>(rate) << (63 - exponent);
    be32(comm, static_cast<std::uint32_t>(mantissa >> 32)), be32(comm, static_cast<std::uint32_t>(mantissa));
    std::string ssnd;
    be32(ssnd, 0), be32(ssnd, 0);
    for (std::int16_t v : samples) be16(ssnd, static_cast<std::uint16_t>(v));
    std::string s = "FORM";
    be32(s, static_cast<std::uint32_t>(4 + 8 + comm.size() + 8 + ssnd.size()));
    s += "AIFFCOMM";
    be32(s, static_cast<std::uint32_t>(comm.size()));
    s += comm + "SSND";
    be32(s, static_cast<std::uint32_t>(ssnd.size()));
    return s + ssnd;
}

} // namespace tonewell::test
