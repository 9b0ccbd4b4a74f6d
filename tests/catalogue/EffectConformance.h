#pragma once

// The checks every effect type must pass, for the registry-wide test and for each
// effect family's own suite:
//   - blocks of noise at several sizes (mono too, where offered) under the allocation
//     guard, with finite output;
//   - Reset under the allocation guard leaves every parameter where it was;
//   - after Reset the effect answers a probe exactly as a freshly prepared instance
//     with the same settings does (its history is gone).
//
//   ExpectCommonEffectRules([] { return std::make_unique<MyEffect>(); },
//                           descriptor.parameters, {{"mix", 0.3}});

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/EffectTypeDescriptor.h"
#include "engine/EffectProcessor.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {

struct ConformanceOptions {
    double sampleRate = 48000.0;
    int maxBlock = 512;
    // Largest difference allowed between the reset and the fresh instance.
    float tolerance = 1e-6f;
};

inline std::vector<float> ConformanceNoise(std::size_t count, unsigned seed) {
    std::vector<float> s(count);
    unsigned state = seed;
    for (float& v : s) {
        state = state * 1664525u + 1013904223u;
        v = 0.5f * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
    }
    return s;
}

// Stereo blocks of `block` samples over the whole signal; every block under the guard.
inline std::pair<std::vector<float>, std::vector<float>> ConformanceRun(EffectProcessor& fx, const std::vector<float>& left,
                                                                        const std::vector<float>& right, int block) {
    std::vector<float> outL(left.size()), outR(left.size());
    for (std::size_t k = 0; k < left.size(); k += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - k));
        const float* ins[2] = {left.data() + k, right.data() + k};
        float* outs[2] = {outL.data() + k, outR.data() + k};
        AllocationGuard guard;
        fx.Process(ins, outs, n);
    }
    return {std::move(outL), std::move(outR)};
}

inline bool AllFiniteSamples(const std::vector<float>& x) {
    for (const float v : x)
        if (!std::isfinite(v)) return false;
    return true;
}

inline void ExpectCommonEffectRules(const std::function<std::unique_ptr<EffectProcessor>()>& make,
                                    const std::vector<EffectParameterDescriptor>& parameters,
                                    const std::vector<std::pair<std::string, double>>& settings = {},
                                    const ConformanceOptions& options = {}) {
    const auto prepared = [&] {
        std::unique_ptr<EffectProcessor> fx = make();
        for (const auto& [key, value] : settings) fx->SetParameter(key, value);
        fx->Prepare(options.sampleRate, options.maxBlock);
        return fx;
    };
    std::unique_ptr<EffectProcessor> fx = prepared();
    ASSERT_NE(fx, nullptr);
    const std::vector<float> left = ConformanceNoise(4 * static_cast<std::size_t>(options.maxBlock), 7u);
    const std::vector<float> right = ConformanceNoise(left.size(), 11u);
    for (const int block : {1, 13, 64, options.maxBlock}) {
        const auto [outL, outR] = ConformanceRun(*fx, left, right, block);
        EXPECT_TRUE(AllFiniteSamples(outL) && AllFiniteSamples(outR)) << "block " << block;
    }
    if (fx->SupportsMonoProcessing()) {
        std::vector<float> out(left.size());
        for (std::size_t k = 0; k < left.size(); k += 64) {
            AllocationGuard guard;
            fx->ProcessMono(left.data() + k, out.data() + k, 64);
        }
        EXPECT_TRUE(AllFiniteSamples(out)) << "mono";
    }

    std::vector<double> before;
    for (const EffectParameterDescriptor& p : parameters) before.push_back(fx->GetParameter(p.key));
    {
        AllocationGuard guard;
        fx->Reset();
    }
    for (std::size_t i = 0; i < parameters.size(); ++i)
        EXPECT_EQ(fx->GetParameter(parameters[i].key), before[i]) << "Reset changed " << parameters[i].key;

    std::unique_ptr<EffectProcessor> fresh = prepared();
    const std::vector<float> probe = ConformanceNoise(2 * static_cast<std::size_t>(options.maxBlock), 23u);
    const auto [resetL, resetR] = ConformanceRun(*fx, probe, probe, options.maxBlock);
    const auto [freshL, freshR] = ConformanceRun(*fresh, probe, probe, options.maxBlock);
    float worst = 0.0f;
    for (std::size_t i = 0; i < probe.size(); ++i)
        worst = std::max({worst, std::fabs(resetL[i] - freshL[i]), std::fabs(resetR[i] - freshR[i])});
    EXPECT_LE(worst, options.tolerance) << "after Reset the effect still remembers earlier input";
}

} // namespace tonewell::test
