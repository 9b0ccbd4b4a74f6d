// The road a user's graph takes: a "wasm_host" node whose resource is a module file is
// built, loaded, prepared and run by the graph executor. The audio thread's blocks run
// under the allocation guard, a trapping guest included.

#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "custom/wasm/WasmEffect.h"
#include "effects/RegisterAllEffects.h"
#include "tests/custom/WasmTestSupport.h"
#include "tests/engine/GraphTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Sends a test signal through a graph executor whose single effect node hosts a WASM module, and
// checks what comes out sample by sample. ChainWith writes the graph as JSON, the executor builds
// and prepares it, Run feeds it block by block, and Node reaches into the built graph for the
// effect's own state. The order matters: the custom effects switch is set before the graph is
// built, and Prepare comes before the first block. The three tests cover a working guest, a
// refused one and one that traps.
std::string ChainWith(const std::filesystem::path& module, const nlohmann::json& params) {
    nlohmann::json node = {{"id", "fx"}, {"type", "wasm_host"}, {"params", params}};
    node["resources"] = nlohmann::json::array({{{"resourceType", "wasm"}, {"filePath", module.string()}}});
    nlohmann::json graph = {{"nodes", nlohmann::json::array({node})},
                            {"edges", nlohmann::json::array({{{"from", "__input__"}, {"to", "fx"}},
                                                             {{"from", "fx"}, {"to", "__output__"}}})}};
    return graph.dump();
}

class WasmInGraph : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterAllEffects();
        RegisterWasmEffect();
    }

    StereoSignal Run(SignalGraphExecutor& executor, const StereoSignal& in, int block) {
        StereoSignal out;
        // Filled with 99 so that a frame the executor fails to write shows up as a wrong sample
        // instead of passing as silence.
        out.left.assign(in.left.size(), 99.0f);
        out.right.assign(in.right.size(), 99.0f);
        // The signal length must be a multiple of block, since the last step also reads and writes
        // a full block; 256 frames at 64 give four.
        for (std::size_t start = 0; start < in.left.size(); start += static_cast<std::size_t>(block)) {
            const float* inputs[2] = {in.left.data() + start, in.right.data() + start};
            float* outputs[2] = {out.left.data() + start, out.right.data() + start};
            // The guard lives for one pass of the loop and covers only Process; the output buffers
            // were allocated before it.
            AllocationGuard guard;
            executor.Process(inputs, outputs, block);
        }
        return out;
    }

    WasmEffect& Node(SignalGraphExecutor& executor) {
        // Casting to a reference throws std::bad_cast if the node is of another type, so a wrong
        // graph ends the test here.
        return dynamic_cast<WasmEffect&>(*executor.GetNodeProcessor("fx"));
    }
};

TEST_F(WasmInGraph, AGuestFromAModuleFileShapesTheSignalWithTheNodesParameters) {
    ScopedCustomEffects on(true);
    SignalGraphExecutor executor;
    executor.BuildFromGraph(GraphFromJson(ChainWith(WasmFixture("gain"), {{"param1", 2.0}, {"param2", 0.5}})));
    executor.Prepare(48000.0, 64);
    WasmEffect& node = Node(executor);
    ASSERT_TRUE(node.GuestReady()) << node.LastError();
    const StereoSignal in = MakeTestSignal(256);
    const StereoSignal out = Run(executor, in, 64);
    for (std::size_t i = 0; i < in.left.size(); ++i) {
        ASSERT_FLOAT_EQ(out.left[i], in.left[i] * 2.0f) << i;
        ASSERT_FLOAT_EQ(out.right[i], in.right[i] * 0.5f) << i;
    }
    // The type receives the host tempo, and the guest reads it as slot 8.
    executor.SetTempo(97.0);
    EXPECT_FLOAT_EQ(node.ReadParam(8), 97.0f);
    EXPECT_EQ(node.GetConfig("lastError"), "");
}

TEST_F(WasmInGraph, WithCustomEffectsOffTheNodePassesThroughAndSaysWhy) {
    ScopedCustomEffects off(false);
    SignalGraphExecutor executor;
    // A gain of 2 on the left would show if the guest ran, so the exact equality below proves it
    // did not.
    executor.BuildFromGraph(GraphFromJson(ChainWith(WasmFixture("gain"), {{"param1", 2.0}})));
    executor.Prepare(48000.0, 64);
    EXPECT_EQ(Node(executor).GetConfig("lastError"),
              "Custom Effects are turned off in Settings, so this module was not loaded.");
    const StereoSignal in = MakeTestSignal(128);
    const StereoSignal out = Run(executor, in, 64);
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
}

TEST_F(WasmInGraph, ATrappingGuestFallsBackToDryAtOutputGainWithoutAllocating) {
    ScopedCustomEffects on(true);
    SignalGraphExecutor executor;
    // About 6.02 dB, which is a factor of 2 and so undoes the guest's halving exactly in the first
    // two frames.
    const double outputDb = 20.0 * std::log10(2.0);
    executor.BuildFromGraph(GraphFromJson(ChainWith(WasmFixture("process_trap"), {{"outputGainDb", outputDb}})));
    executor.Prepare(48000.0, 64);
    // Ten blocks: the fade covers frames 2 to 481 and so crosses block borders, leaving 158 frames
    // of plain dry signal to check.
    const StereoSignal in = MakeTestSignal(640);
    const StereoSignal out = Run(executor, in, 64);
    // Two frames halved by the guest (and doubled by the output gain), then the trap: the
    // last halved frame fades into the dry signal over 10 ms (480 frames), then dry alone.
    for (std::size_t i = 0; i < 2; ++i) EXPECT_FLOAT_EQ(out.left[i], in.left[i]) << i;
    const std::size_t fade = 480;
    for (std::size_t k = 0; k < fade; ++k) {
        const std::size_t i = 2 + k;
        // Runs from 480/481 down to 1/481, so neither end repeats the pure guest value or the pure
        // dry one.
        const float f = static_cast<float>(fade - k) / static_cast<float>(fade + 1);
        ASSERT_NEAR(out.left[i], (in.left[i] + (in.left[1] * 0.5f - in.left[i]) * f) * 2.0f, 1e-5) << i;
        ASSERT_NEAR(out.right[i], (in.right[i] + (in.right[1] * 0.5f - in.right[i]) * f) * 2.0f, 1e-5) << i;
    }
    for (std::size_t i = 2 + fade; i < in.left.size(); ++i) {
        ASSERT_FLOAT_EQ(out.left[i], in.left[i] * 2.0f) << i;
        ASSERT_FLOAT_EQ(out.right[i], in.right[i] * 2.0f) << i;
    }
    const std::string error = Node(executor).GetConfig("lastError");
    EXPECT_EQ(error.rfind("WASM process trapped: ", 0), 0u) << error;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
