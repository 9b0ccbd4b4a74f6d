// The dynamics nodes on the road a user takes: a preset document holding noise
// reduction, both compressors and the limiter is loaded by the page's "loadPreset",
// runs in the controller's blocks exactly as the same chain does on its own, takes
// parameter changes through the mixer's node road and never lets non-finite input out.

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/dynamics/ChainInController.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// The node ids and parameter values are repeated in the tests below: the reference chain must be
// given the same settings in the same order, and parameter changes address "lim" and "vca" by id.
const char* const kDocument = R"({
    "id": "dyn-chain", "name": "Dynamics Chain", "version": 2,
    "graph": {
        "nodes": [
            {"id": "nr", "type": "noise_reduction", "params": {"mains": 1, "hiss": 0.7}},
            {"id": "vca", "type": "compressor_vca", "params": {"threshold": -30, "ratio": 4, "makeup": 18}},
            {"id": "opto", "type": "compressor_opto", "params": {"threshold": -10, "ratio": 2}},
            {"id": "lim", "type": "limiter_brickwall", "params": {"ceiling": -3}}
        ],
        "edges": [{"from": "__input__", "to": "nr"}, {"from": "nr", "to": "vca"}, {"from": "vca", "to": "opto"},
                  {"from": "opto", "to": "lim"}, {"from": "lim", "to": "__output__"}]
    }
})";

// Time is computed from the block index, so successive blocks join without a jump and a repeated
// call with the same index returns identical samples. That lets the controller and the reference
// chain be fed separately.
std::vector<float> Input(std::size_t index, int n) {
    std::vector<float> x(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double t = static_cast<double>(index * n + i) / 48000.0;
        // A 220 Hz tone that decays and restarts at each whole second, over a faint 50 Hz tone.
        // The 32 blocks of the longer test span 16384 samples, about 0.34 s, so they see only the
        // decay.
        x[static_cast<std::size_t>(i)] = static_cast<float>(0.6 * std::sin(2.0 * std::numbers::pi * 220.0 * t) * std::exp(-2.0 * std::fmod(t, 1.0)) +
                                                            0.01 * std::sin(2.0 * std::numbers::pi * 50.0 * t));
    }
    return x;
}

using DynamicsInController = ChainInController;

TEST_P(DynamicsInController, LoadedPresetPlaysTheChainAndTakesParameterChanges) {
    FakePluginHost host;
    auto c = StartWith(host, kDocument, "dyn-chain");
    // The order of the Add calls fixes the indices used by Set further down: 1 is the VCA
    // compressor and 3 the limiter.
    Chain reference;
    reference.Add("noise_reduction", {{"mains", 1}, {"hiss", 0.7}});
    reference.Add("compressor_vca", {{"threshold", -30}, {"ratio", 4}, {"makeup", 18}});
    reference.Add("compressor_opto", {{"threshold", -10}, {"ratio", 2}});
    reference.Add("limiter_brickwall", {{"ceiling", -3}});
    std::size_t index = 0;
    for (; index < 8; ++index) { // through the hand-over fade-in
        Block(*c, Input(index, kBlock));
        // The reference runs through the unchecked blocks too, since its detectors and filters
        // must have seen the same history before samples are compared.
        reference.Block(Input(index, kBlock));
    }
    double before = 0.0;
    for (; index < 24; ++index) {
        const std::vector<float> out = Block(*c, Input(index, kBlock));
        const std::vector<float> expected = reference.Block(Input(index, kBlock));
        for (int i = 0; i < kBlock; ++i) {
            // The controller's output carries the centre pan gain, which the bare chain lacks.
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
            before = std::max(before, std::fabs(static_cast<double>(expected[i])));
        }
    }
    // Guards against an empty match: two silent outputs would agree as well.
    EXPECT_GT(before, 0.3);
    {
        // The controller's mutex is held for the mixer calls and released at the closing brace,
        // before the next block is played.
        std::lock_guard<std::mutex> lock(c->ControllerMutex());
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("dyn-chain", "lim", "ceiling", -20.0));
        ASSERT_TRUE(c->Mixer().SetInstanceNodeParameter("dyn-chain", "vca", "makeup", 24.0));
    }
    // The reference changes at the same block boundary, or the sample comparison would fail during
    // the transition.
    reference.Set(3, "ceiling", -20.0);
    reference.Set(1, "makeup", 24.0);
    double peak = 0.0;
    // The end is fixed at 24 + 8 = 32 when the loop starts, while index keeps counting so that the
    // input continues in time.
    for (const std::size_t end = index + 8; index < end; ++index) {
        const std::vector<float> out = Block(*c, Input(index, kBlock));
        const std::vector<float> expected = reference.Block(Input(index, kBlock));
        for (int i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(out[i], expected[i] * kCentrePan, 1e-5) << index << " " << i;
            peak = std::max(peak, std::fabs(static_cast<double>(expected[i])));
        }
    }
    // A ceiling of -20 dB is 0.1 in amplitude. The peak includes the first block after the change,
    // so the limit must hold at once; the lower bound of 0.08 shows that the signal really reaches
    // up to it.
    EXPECT_LE(peak, std::pow(10.0, -20.0 / 20.0) * (1.0 + 1e-6)) << "the new ceiling holds";
    EXPECT_GT(peak, 0.08);
}

TEST_P(DynamicsInController, NonFiniteInputNeverReachesTheOutput) {
    FakePluginHost host;
    auto c = StartWith(host, kDocument, "dyn-chain");
    for (std::size_t index = 0; index < 8; ++index) Block(*c, Input(index, kBlock));
    std::vector<float> bad = Input(8, kBlock);
    for (int i = 0; i < kBlock; i += 7) bad[static_cast<std::size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
    // Index 3 is not a multiple of 7, so the infinity stands beside the NaNs and does not replace
    // one.
    bad[3] = std::numeric_limits<float>::infinity();
    // Only block 8 is bad. The seven ordinary blocks after it would reveal a NaN lodged in a
    // filter or detector state, which feedback would keep alive.
    for (std::size_t index = 8; index < 16; ++index) {
        const std::vector<float> out = Block(*c, index == 8 ? bad : Input(index, kBlock));
        for (const float v : out) ASSERT_TRUE(std::isfinite(v)) << index;
    }
    // Finite output could still be silence, so the energy of one more block shows that sound comes
    // through.
    const std::vector<float> later = Block(*c, Input(16, kBlock));
    double energy = 0.0;
    for (const float v : later) energy += static_cast<double>(v) * v;
    EXPECT_GT(energy, 1e-3) << "the chain still plays after the bad block";
}

// The flag reaches SetMultiCoreEnabled in StartWith, so both tests run once on a single core and
// once with multi-core processing.
INSTANTIATE_TEST_SUITE_P(Cores, DynamicsInController, ::testing::Values(false, true), CoresName);

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
