#include "engine/mixer/MixerMath.h"

#include "engine/EffectTypeRegistry.h"
#include "engine/dsp/VectorSums.h"
#include "platform/CpuFeatures.h"

#include <algorithm>
#include <cmath>
#include <immintrin.h>
#include <numbers>
#include <optional>

namespace tonewell {

namespace {

// The resource type of the types that play a neural model.
constexpr const char* kNeuralModelResourceType = "nam";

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

// A node type's score: the executor's work weight of the type string, except that a type
// that plays a neural model also scores its weight under any of its type ids.
int TypeScore(const std::string& type) {
    if (const std::optional<EffectTypeDescriptor> descriptor = EffectTypes().FindDescriptor(type);
        descriptor && descriptor->resourceType == kNeuralModelResourceType &&
        std::find(descriptor->typeIds.begin(), descriptor->typeIds.end(), type) != descriptor->typeIds.end())
        return descriptor->workWeight;
    return NodeTypeWorkWeight(type);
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
