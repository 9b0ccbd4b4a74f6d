#pragma once

// The shipped demo riff (a mono 16-bit WAV of synthesised guitar DI) as floats, and how far
// a plug-in's output on it lies from the dry input at the centre of the mix. Shared by the
// VST3 and CLAP hosting tests, which load only the deliverable and no library of ours.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tonewell::test {

// The first channel of a PCM 16-bit WAV file; empty when the file is not one.
inline std::vector<float> ReadPcm16WavFirstChannel(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto byte = [&](std::size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(b[at])); };
    auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(byte(at) | (byte(at + 1) << 8)); };
    auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | (std::uint32_t{u16(at + 2)} << 16); };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return {};
    std::uint16_t channels = 0, bits = 0;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::uint32_t size = u32(at + 4);
        if (at + 8 + size > b.size())
            return {};
        if (b.compare(at, 4, "fmt ") == 0 && size >= 16) {
            if (u16(at + 8) != 1)
                return {};
            channels = u16(at + 10);
            bits = u16(at + 22);
        } else if (b.compare(at, 4, "data") == 0 && channels > 0 && bits == 16) {
            std::vector<float> out;
            for (std::size_t i = at + 8; i + 2 * channels <= at + 8 + size; i += 2u * channels)
                out.push_back(static_cast<float>(static_cast<std::int16_t>(u16(i))) / 32768.0f);
            return out;
        }
        at += 8 + size + (size & 1u);
    }
    return {};
}

// Energy of (output - dry · centre) over the energy of (dry · centre).
struct DryDifference {
    double residual = 0.0;
    double dry = 0.0;
    double wet = 0.0;
    std::size_t frames = 0;
    bool finite = true;

    void Add(const float* input, const float* output, std::size_t n, double centre)
    {
        for (std::size_t i = 0; i < n; ++i) {
            finite = finite && std::isfinite(output[i]);
            const double d = output[i] - centre * input[i];
            residual += d * d;
            dry += centre * input[i] * centre * input[i];
            wet += static_cast<double>(output[i]) * output[i];
        }
        frames += n;
    }
    double Ratio() const { return dry > 0.0 ? residual / dry : 0.0; }
    double WetRmsDb() const { return 10.0 * std::log10(wet / static_cast<double>(frames > 0 ? frames : 1) + 1e-30); }
};

} // namespace tonewell::test
