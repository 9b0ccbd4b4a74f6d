// The pickup match and the simple cabinet on the road a user takes: a preset holding
// both is loaded by the page's "loadPreset", plays in the controller's blocks exactly
// as the same chain on its own, and takes changes through the mixer's node road.

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/dynamics/ChainInController.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The test below rebuilds this chain by hand with the same values, so a number changed here must
// change there too. "cab-chain" is also the name under which the mixer finds the instance, and
// "pickup" and "cab" are its node names.
const char* const kDocument = R"({
    "id": "cab-chain", "name": "Cab Chain", "version": 2,
    "graph": {
        "nodes": [
            {"id": "pickup", "type": "pickup_match", "params": {"source": 0, "target": 5}},
            {"id": "cab", "type": "cab_simple", "params": {"cabinet": 2, "mic2Blend": 0.3, "micDistance": 0.4, "speakerDrive": 0.3}}
        ],
        "edges": [{"from": "__input__", "to": "pickup"}, {"from": "pickup", "to": "cab"}, {"from": "cab", "to": "__output__"}]
    }
})";

// Makes block number index of one endless two-tone signal. Time counts from the start of the
// signal, so with n = 64 block 2 begins at sample 128 and joins block 1 without a jump. The same
// index gives the same samples every time, which lets several chains be fed separately.
std::vector<float> Input(std::size_t index, int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(index * n + i) / 48000.0;
        x[static_cast<std::size_t>(i)] =
            static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 196.0 * t) + 0.1 * std::sin(2.0 * std::numbers::pi * 2900.0 * t));
    }
    return x;
}

using CabInController = ChainInController;

TEST_P(CabInController, LoadedPresetPlaysTheChainAndTakesParameterChanges) {
    FakePluginHost host;
    auto c = StartWith(host, kDocument, "cab-chain");
    Chain reference;
    reference.Add("pickup_match", {{"source", 0}, {"target", 5}});
    reference.Add("cab_simple", {{"cabinet", 2}, {"mic2Blend", 0.3}, {"micDistance", 0.4}, {"speakerDrive", 0.3}});
    // Gets the same input as the reference but never the parameter changes, to show later what
    // they did.
    Chain unchanged;
    unchanged.Add("pickup_match", {{"source", 0}, {"target", 5}});
    unchanged.Add("cab_simple", {{"cabinet", 2}, {"mic2Blend", 0.3}, {"micDistance", 0.4}, {"speakerDrive", 0.3}});
    std::size_t index = 0;
    // These blocks are not compared, yet all three must play them, or their inner states would
    // drift apart before the comparison starts.
    for (; index < 8; ++index) {
        Block(*c, Input(index, kBlock));
        reference.Block(Input(index, kBlock));
        unchanged.Block(Input(index, kBlock));
    }
    for (; index < 16; ++index) {
        const std::vector<float> out = Block(*c, Input(index, kBlock));
        const std::vector<float> expected = reference.Block(Input(index, kBlock));
        unchanged.Block(Input(index, kBlock));
        // The bare chain knows no panning, so its output is scaled by kCentrePan to match the
        // controller's.
        for (int i = 0; i < kBlock; ++i) ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
    }
    {
        // Both changes are made under the controller's lock, and the braces release it before the
        // next block is played.
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("cab-chain", "pickup", "target", 3.0));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("cab-chain", "cab", "brightness", 1.0));
    }
    // The chain addresses its parts by the order of the Add calls, 0 for the pickup and 1 for the
    // cabinet. Setting them between the same two blocks as in the mixer keeps both sides
    // comparable sample by sample.
    reference.Set(0, "target", 3.0);
    reference.Set(1, "brightness", 1.0);
    double moved = 0.0;
    for (const std::size_t end = index + 8; index < end; ++index) {
        const std::vector<float> out = Block(*c, Input(index, kBlock));
        const std::vector<float> expected = reference.Block(Input(index, kBlock));
        const std::vector<float> before = unchanged.Block(Input(index, kBlock));
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
            // Without this measure the test would also pass if both sides ignored the new values.
            moved = std::max(moved, std::fabs(static_cast<double>(expected[i]) - before[i]));
        }
    }
    EXPECT_GT(moved, 0.01) << "the change is audible";
}

TEST_P(CabInController, NonFiniteInputNeverReachesTheOutput) {
    FakePluginHost host;
    auto c = StartWith(host, kDocument, "cab-chain");
    for (std::size_t index = 0; index < 8; ++index) Block(*c, Input(index, kBlock));
    std::vector<float> bad = Input(8, kBlock);
    // Puts NaN at samples 0, 5, 10 and so on; the infinity goes to sample 1, which this loop
    // leaves alone.
    for (int i = 0; i < kBlock; i += 5) bad[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    bad[1] = -std::numeric_limits<float>::infinity();
    // Seven ordinary blocks follow the bad one and are checked too, because a NaN caught in a
    // filter's memory would keep coming out long after the input has recovered.
    for (std::size_t index = 8; index < 16; ++index) {
        const std::vector<float> out = Block(*c, index == 8 ? bad : Input(index, kBlock));
        for (const float v : out) ASSERT_TRUE(std::isfinite(v)) << index;
    }
}

INSTANTIATE_TEST_SUITE_P(Cores, CabInController, ::testing::Values(false, true), CoresName);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
