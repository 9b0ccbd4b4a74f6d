// Bypass through the page's road on every registered effect type: a preset of one node of
// the type plays a low sine; "updateSignalPathNodeBypass" bypasses it and brings it back
// while it plays. What the engine puts out then never steps further from one sample to
// the next than the same road does with the node left on, left bypassed, or brought in
// while the input is still silent (the node's own start from reset), and stays finite.
// Each block runs under the allocation guard.

#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "effects/catalogue/EffectRegistry.h"
#include "tests/controller/ClickAndZipperSupport.h"
#include "tests/controller/GraphEditSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

using nlohmann::json;

constexpr double kToneHz = 60.0;
constexpr float kAmplitude = 0.25f;
constexpr int kBlocks = 240; // 1.28 s
// Where the sine is near its crests (800-sample period, 256-sample blocks), so a hard
// switch between two levels of it would step most.
constexpr int kBypassAt = 82;
constexpr int kUnbypassAt = 163;
// A crossfade between two different signals adds up to 1.5 |wet - dry| / fade length to
// the slope at its steepest point: a few percent of a 60 Hz tone's own slope when the two
// are out of phase. A hard switch steps by |wet - dry| at once.
constexpr double kTolerance = 1.10;

// Types whose own output steps once their first frames come out after a Reset (or a
// Prepare) while a signal plays, after any fade is over; not something a bypass fade can
// hide.
const std::set<std::string> kStepsAfterReset = {};

json OneNodeGraph(const std::string& type, bool enabled) {
    json node = NodeJson("n", type);
    node["enabled"] = enabled;
    return {{"nodes", json::array({NodeJson("__input__", "input"), node, NodeJson("__output__", "output")})},
            {"edges", json::array({EdgeJson("__input__", "n"), EdgeJson("n", "__output__")})}};
}

enum class Toggle { None, BackWhileSilent, OffAndBack };

class BypassCrossfade : public GraphEditFixture {
protected:
    void SetUp() override {
        GraphEditFixture::SetUp();
        // The preset before must not ring on into the next run.
        Send({{"type", "setSetting"}, {"key", "audio.presetSwitch.tailBars"}, {"value", 0}});
        host.TakeSent();
    }

    StereoTake Run(const std::string& type, bool enabled, Toggle toggle) {
        Load(OneNodeGraph(type, enabled));
        const auto bypass = [&](bool bypassed) {
            Send({{"type", "updateSignalPathNodeBypass"}, {"nodeId", "n"}, {"bypassed", bypassed}});
        };
        return PlaySine(*controller, kBlocks, kBlock, kRate, kToneHz, kAmplitude, [&](int b) {
            if (toggle == Toggle::BackWhileSilent && b == 0) bypass(false);
            if (toggle == Toggle::OffAndBack && (b == kBypassAt || b == kUnbypassAt)) bypass(b == kBypassAt);
        });
    }
};

TEST_F(BypassCrossfade, NoRegisteredTypeStepsWhenBypassedOrBroughtBackMidSine) {
    EffectRegistry& registry = EffectRegistry::Instance();
    int checked = 0;
    for (const EffectTypeDescriptor& d : registry.ListDescriptors()) {
        if (!registry.IsRegistered(d.uuid)) continue;
        const std::string name = d.typeIds.empty() ? d.uuid : d.typeIds.front();
        SCOPED_TRACE(name);
        const StereoTake on = Run(d.uuid, true, Toggle::None);
        const StereoTake off = Run(d.uuid, false, Toggle::None);
        const StereoTake fresh = Run(d.uuid, false, Toggle::BackWhileSilent);
        const StereoTake toggled = Run(d.uuid, true, Toggle::OffAndBack);
        ASSERT_TRUE(AllFinite(toggled));
        if (kStepsAfterReset.count(name) != 0) continue;
        // The signal's own largest step, whichever way the node was.
        const double own = std::max({MaxStep(on), MaxStep(off), MaxStep(fresh)});
        EXPECT_LE(MaxStep(toggled), own * kTolerance + 1e-6) << name << ": own step " << own;
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
