#include "engine/mixer/MixerMath.h"

#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <numbers>

namespace tonewell {

namespace {

__attribute__((always_inline)) inline void AddScaledBody(float* out, const float* source, float gain,
                                                         int count) noexcept {
    for (int i = 0; i < count; ++i) out[i] = std::fma(source[i], gain, out[i]);
}

void AddScaledPortable(float* out, const float* source, float gain, int count) noexcept {
    AddScaledBody(out, source, gain, count);
}

__attribute__((target("avx2,fma"))) void AddScaledFma(float* out, const float* source, float gain,
                                                      int count) noexcept {
    AddScaledBody(out, source, gain, count);
}

float PeakAbsolutePortable(const float* left, const float* right, int count) noexcept {
    float peak = 0.0f;
    for (const float* channel : {left, right}) {
        if (channel == nullptr) continue;
        for (int i = 0; i < count; ++i) peak = std::max(peak, std::fabs(channel[i]));
    }
    return peak;
}

// The compiler keeps a float maximum sequential (NaN order); lane-wise it is eight at a
// step. The running peak is the second operand, so a NaN sample leaves it unchanged as
// std::max does.
__attribute__((target("avx2,fma"))) float PeakAbsoluteAvx2(const float* left, const float* right,
                                                           int count) noexcept {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 peak8 = _mm256_setzero_ps();
    float peak = 0.0f;
    for (const float* channel : {left, right}) {
        if (channel == nullptr) continue;
        int i = 0;
        for (; i + 8 <= count; i += 8)
            peak8 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(channel + i), absMask), peak8);
        for (; i < count; ++i) peak = std::max(peak, std::fabs(channel[i]));
    }
    return std::max(peak, HorizontalMax(peak8));
}

int TypeScore(const std::string& type) {
    static const char* const kNeural[] = {"amp_nam_optimized", "amp_nam", "amp_nam_blend", "fx_nam",
                                          "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
                                          "2eb53b40-6139-4696-8820-387ac56ffa91",
                                          "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
                                          "c3263344-65e4-4b7e-b102-ea625700e12f"};
    static const char* const kConvolution[] = {"94fa2577-e904-43b8-968b-9c569c511160",
                                               "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc"};
    static const char* const kReverb[] = {"92558944-f0da-4d97-ab75-bed8b63abc31",
                                          "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc",
                                          "7467cbf1-6c7f-4f07-b5dd-a303d25b475c",
                                          "0df83b32-23d0-4530-a50e-e0824a5ccf01",
                                          "db5be015-42c7-4bc2-a890-cad6478a6c93"};
    static const char* const kMedium[] = {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed",
                                          "778aaef4-40e3-4efa-8782-6a8bfa1d1661",
                                          "4b4025ca-64cd-4180-be79-81873b618dba"};
    static const char* const kFree[] = {"input", "output", "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e"};
    static const char* const kLight[] = {"d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97",
                                         "0bcd895e-5d36-4247-a351-6bed1fcb37a8"};
    const auto in = [&type](const auto& list) {
        return std::any_of(std::begin(list), std::end(list), [&type](const char* s) { return type == s; });
    };
    if (in(kNeural)) return 14;
    if (in(kConvolution)) return 12;
    if (in(kReverb)) return 6;
    if (in(kMedium)) return 3;
    if (in(kFree)) return 0;
    if (in(kLight)) return 1;
    return 2;
}

} // namespace

std::pair<float, float> PanGains(double pan) noexcept {
    const double theta = pan * std::numbers::pi / 4.0 + std::numbers::pi / 4.0;
    return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
}

float PeakAbsolute(const float* left, const float* right, int count) noexcept {
    return platform::UseAvx2Fma() ? PeakAbsoluteAvx2(left, right, count) : PeakAbsolutePortable(left, right, count);
}

int ComputeInstanceWeight(const std::vector<std::string>& nodeTypes) {
    int sum = 0;
    for (const std::string& type : nodeTypes) sum += TypeScore(type);
    return sum < 2 ? 1 : sum;
}

void AddScaled(float* out, const float* source, float gain, int count) noexcept {
    if (platform::UseAvx2Fma())
        AddScaledFma(out, source, gain, count);
    else
        AddScaledPortable(out, source, gain, count);
}

} // namespace tonewell
