#pragma once

// The impulse responses the glide tests give their cabinet and impulse-reverb nodes, and how
// they are written for a node to load: mono 16-bit WAV files at 48 kHz.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "controller/resources/WavEncoder.h"

namespace tonewell::test {

// Writes the samples as `name` in `folder`; the file's path.
inline std::string WriteMonoWav(const std::filesystem::path& folder, const std::string& name,
                                const std::vector<float>& samples) {
    const std::filesystem::path path = folder / name;
    const std::vector<float>* channels[] = {&samples};
    const std::vector<std::uint8_t> bytes = EncodeWav16(channels, 48000);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// Two short cabinets that differ everywhere (so wet and dry, A and B, and the two pan sides
// all differ): A a short low-pass, B a quarter period late at 1 kHz and of the other sign.
inline std::vector<float> ShortLowPassIr() { return {0.9f, 0.5f, 0.2f, 0.05f}; }
inline std::vector<float> LateInvertedIr() {
    std::vector<float> late(16, 0.0f);
    late[12] = -0.7f;
    late[13] = 0.3f;
    return late;
}

// A room: 0.2 s of noise decaying by e every 50 ms, the same each time.
inline std::vector<float> DecayingRoomIr() {
    std::vector<float> tail(9600);
    unsigned state = 12345u;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float noise = static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
        tail[i] = 0.5f * noise * std::exp(-static_cast<float>(i) / 2400.0f);
    }
    return tail;
}

} // namespace tonewell::test
