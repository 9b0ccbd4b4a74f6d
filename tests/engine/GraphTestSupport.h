#pragma once

// Helpers for graph tests: JSON graphs, deterministic test signals, block-wise runs.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/graph/SignalGraphJson.h"
#include "engine/SignalGraphExecutor.h"

namespace tonewell::test {

inline SignalGraph GraphFromJson(const std::string& text) {
    std::string error;
    std::optional<SignalGraph> graph = ParseSignalGraphText(text, &error);
    EXPECT_TRUE(graph.has_value()) << error << "\n" << text;
    return graph.value_or(SignalGraph{});
}

// Distinct, non-constant channels so channel mix-ups show.
inline float TestLeft(int i) { return 0.1f + 0.01f * static_cast<float>(i % 50); }
inline float TestRight(int i) { return -0.2f + 0.003f * static_cast<float>(i % 70); }

struct StereoSignal {
    std::vector<float> left;
    std::vector<float> right;
};

inline StereoSignal MakeTestSignal(int length) {
    StereoSignal s;
    for (int i = 0; i < length; ++i) {
        s.left.push_back(TestLeft(i));
        s.right.push_back(TestRight(i));
    }
    return s;
}

// Runs the whole signal through the executor in blocks of at most block samples.
inline StereoSignal RunBlocks(SignalGraphExecutor& executor, const StereoSignal& in, int block) {
    StereoSignal out;
    out.left.assign(in.left.size(), 99.0f);
    out.right.assign(in.right.size(), 99.0f);
    for (std::size_t start = 0; start < in.left.size(); start += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, in.left.size() - start));
        const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
        float* outputs[2] = {out.left.data() + start, out.right.data() + start};
        executor.Process(inputs, outputs, n);
    }
    return out;
}

} // namespace tonewell::test
