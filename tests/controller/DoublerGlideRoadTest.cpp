// The doubler's time taken to 0 and back through the page's road while a low sine plays:
// below one sample the doubler leaves its input as it is, and it gets there (and back)
// without a step: no sample of the output steps further than the same road does with the
// time held at 6 ms, at one sample (where the copy adds most to a low tone) or at 0.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/controller/ClickAndZipperSupport.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kToneHz = 60.0;
constexpr float kAmplitude = 0.25f;

class DoublerGlideRoad : public GraphEditFixture {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        // The preset before must not ring on into the next run.
        Send({{"type", "setSetting"}, {"key", "audio.presetSwitch.tailBars"}, {"value", 0}});
        host.TakeSent();
    }

    StereoTake Run(double time, bool ramp) {
        json node = NodeJson("n", "delay_doubler", {{"time", time}, {"mix", 0.5}});
        Load({{"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
              {"edges", json::array({EdgeJson("__input__", "n"), EdgeJson("n", "__output__")})}});
        // Held 0.2 s, down to 0 over 0.5 s, held 0.2 s, back up over 0.5 s, held 0.2 s.
        return PlaySine(*controller, 300, kBlock, kRate, kToneHz, kAmplitude, [&](int b) {
            if (!ramp) return;
            double value = time;
            if (b >= 38 && b < 132) value = time * (1.0 - (b - 37) / 94.0);
            else if (b >= 132 && b < 170) value = 0.0;
            else if (b >= 170 && b < 264) value = time * (b - 169) / 94.0;
            Send({{"type", "updateSignalPathNodeParam"}, {"nodeId", "n"}, {"paramKey", "time"}, {"value", value}});
        });
    }
};

TEST_F(DoublerGlideRoad, TimeTakenToZeroAndBackMakesNoStep) {
    const StereoTake held = Run(6.0, false);
    const StereoTake shortest = Run(1.0 / 48.0, false);
    const StereoTake plain = Run(0.0, false);
    const StereoTake ramped = Run(6.0, true);
    ASSERT_TRUE(AllFinite(ramped));
    const double own = std::max({MaxStep(held), MaxStep(shortest), MaxStep(plain)});
    EXPECT_LE(MaxStep(ramped), own * 1.05 + 1e-6) << "own step " << own;
    // At 0 the output is the input: the left channel equals the right one there.
    const std::size_t at = 150 * static_cast<std::size_t>(kBlock);
    EXPECT_FLOAT_EQ(ramped.left[at], ramped.right[at]);
    EXPECT_NE(held.left[at], held.right[at]);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
