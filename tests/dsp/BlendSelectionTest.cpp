/*
 * Checks how a blend picks two slots and their weights. ComputeBlendWeights normally places the
 * blend value on the axis of slot positions, but once a current parameter is among the captured
 * keys it ranks the slots by their distance from the current values instead. Snap mode reduces
 * either rule to one slot with weight 1. The Blend helper holds the data that its Input method
 * hands out.
 */
#include "engine/dsp/BlendSelection.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/AllocationGuard.h"

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

using Values = std::map<std::string, double>;
using Keys = std::set<std::string>;

struct Blend {
    std::vector<BlendSlot> slots;
    Values current;
    Keys keys;
    // The result points at this object's current and keys, so the Blend must outlive the input
    // made from it.
    BlendSelectionInput Input(double blend, bool snap) const {
        return {slots, blend, &current, &keys, snap};
    }
};

Blend AxisBlend(std::vector<double> positions) {
    Blend b;
    for (double p : positions) b.slots.push_back({p, {}});
    return b;
}

void ExpectSelection(const BlendSelection& got, int first, int second, double w1, double w2) {
    EXPECT_EQ(got.first, first);
    EXPECT_EQ(got.second, second);
    EXPECT_NEAR(got.firstWeight, w1, 1e-9);
    EXPECT_NEAR(got.secondWeight, w2, 1e-9);
}

// Non-empty text decides alone and the flag counts only when the text is empty. The match is
// case-sensitive, so "Snap" is not snap mode even with the flag set.
TEST(BlendSelection, SnapModeComesFromTextOrFlag) {
    EXPECT_TRUE(IsBlendSnapMode("snap", false));
    EXPECT_FALSE(IsBlendSnapMode("crossfade", true));
    EXPECT_TRUE(IsBlendSnapMode("", true));
    EXPECT_FALSE(IsBlendSnapMode("", false));
    EXPECT_FALSE(IsBlendSnapMode("Snap", true));
}

TEST(BlendSelection, AxisRuleCrossfadesNeighbourSlots) {
    struct Case {
        const char* name;
        std::vector<double> positions;
        double blend;
        bool snap;
        int first, second;
        double w1, w2;
    } cases[] = {
        {"no slots", {}, 0.5, false, 0, 0, 1, 0},
        {"one slot", {0.3}, 0.9, false, 0, 0, 1, 0},
        {"blend 0 is first slot", {0, 0.5, 1}, 0.0, false, 0, 0, 1, 0},
        {"blend 1 is last slot", {0, 0.5, 1}, 1.0, false, 2, 2, 1, 0},
        {"quarter between 0 and 0.5", {0, 0.5, 1}, 0.25, false, 0, 1, 0.5, 0.5},
        {"on a slot", {0, 0.5, 1}, 0.5, false, 0, 1, 0, 1},
        {"three quarters", {0, 0.5, 1}, 0.8, false, 1, 2, 0.4, 0.6},
        {"uneven positions", {2, 3, 10}, 0.5, false, 1, 2, 4.0 / 7, 3.0 / 7},
        {"snap tie picks lower", {0, 0.5, 1}, 0.25, true, 0, 0, 1, 0},
        {"snap nearer upper", {0, 0.5, 1}, 0.4, true, 1, 1, 1, 0},
        {"blend out of range", {0, 1}, 7.0, false, 1, 1, 1, 0},
        {"blend nan", {0, 1}, std::numeric_limits<double>::quiet_NaN(), false, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Blend b = AxisBlend(c.positions);
        BlendSelection got;
        {
            // Input is called inside the guard as well, so neither building the input nor choosing
            // the slots may allocate.
            test::AllocationGuard guard;
            got = ComputeBlendWeights(b.Input(c.blend, c.snap));
        }
        ExpectSelection(got, c.first, c.second, c.w1, c.w2);
    }
}

Blend CapturedBlend() {
    Blend b;
    // The last slot has no bass on purpose, to exercise the penalty for a missing key.
    b.slots = {{0.0, {{"gain", 0.2}, {"bass", 0.5}}}, {0.5, {{"gain", 0.5}, {"bass", 0.5}}}, {1.0, {{"gain", 0.9}}}};
    b.keys = {"gain", "bass"};
    return b;
}

// Only captured keys count, so mix adds nothing and the distance is (0.4 - 0.2)² = 0.04. A set key
// that the slot lacks adds 4, and a slot with no comparable key at all gets 9 on top.
TEST(BlendSelection, SlotDistanceSumsSquaredDifferencesAndPenalties) {
    Blend b = CapturedBlend();
    EXPECT_EQ(SlotDistance(b.slots[0], b.Input(0, false)), 9.0) << "nothing set";
    b.current = {{"gain", 0.4}, {"mix", 0.3}};
    EXPECT_NEAR(SlotDistance(b.slots[0], b.Input(0, false)), 0.04, 1e-12);
    b.current = {{"gain", 0.4}, {"bass", 0.0}};
    EXPECT_NEAR(SlotDistance(b.slots[2], b.Input(0, false)), 0.25 + 4.0, 1e-12) << "missing key adds 4";
    Blend other;
    other.slots = {{0.0, {{"treble", 0.1}}}};
    other.keys = {"treble", "gain"};
    other.current = {{"gain", 0.4}};
    EXPECT_NEAR(SlotDistance(other.slots[0], other.Input(0, false)), 4.0 + 9.0, 1e-12) << "no comparable key adds 9";
}

TEST(BlendSelection, CapturedParameterSwitchesToNearestSlotsWithInverseDistanceWeights) {
    Blend b = CapturedBlend();
    b.current = {{"gain", 0.45}, {"bass", 0.5}};
    // Weights are 1/d, scaled to sum to 1. Here d1 = 0.0025 and d0 = 0.0625 give 400 and 16, so
    // slot 1 gets 400/416, about 0.96. The blend of 0 would have picked slot 0 by the axis rule.
    const double d1 = 0.05 * 0.05, d0 = 0.25 * 0.25;
    const double s = 1 / d1 + 1 / d0;
    ExpectSelection(ComputeBlendWeights(b.Input(0.0, false)), 1, 0, 1 / (d1 * s), 1 / (d0 * s));
    ExpectSelection(ComputeBlendWeights(b.Input(0.0, true)), 1, 1, 1, 0);

    // Without the clamp 1/d would divide by zero. With it slot 1 weighs 1e6 against about 11 for
    // slot 0, so the sum stays finite and slot 1 gets nearly everything.
    b.current = {{"gain", 0.5}, {"bass", 0.5}}; // slot 1 exactly: distance clamped to 1e-6
    const auto exact = ComputeBlendWeights(b.Input(0.0, false));
    EXPECT_EQ(exact.first, 1);
    EXPECT_GT(exact.firstWeight, 0.9999);
    EXPECT_NEAR(exact.firstWeight + exact.secondWeight, 1.0, 1e-12);
}

TEST(BlendSelection, EqualDistancesKeepTheLowerSlotFirstAndSplitEvenly) {
    Blend b;
    // These values are exact in binary, so the three distances tie exactly and the order of the
    // slots alone decides.
    b.slots = {{0.0, {{"gain", 0.25}}}, {1.0, {{"gain", 0.75}}}, {2.0, {{"gain", 0.75}}}};
    b.keys = {"gain"};
    b.current = {{"gain", 0.5}}; // exactly 0.0625 from every slot
    ExpectSelection(NearestSlotWeights(b.Input(0, false)), 0, 1, 0.5, 0.5);
}

TEST(BlendSelection, UncapturedParameterKeepsTheAxisRule) {
    Blend b = CapturedBlend();
    b.current = {{"volume", 0.9}, {"presence", 0.1}};
    ExpectSelection(ComputeBlendWeights(b.Input(0.25, false)), 0, 1, 0.5, 0.5);
}

// A captured parameter is set, but one slot leaves no pair to rank, so the result is slot 0 at
// full weight in both modes.
TEST(BlendSelection, NearestRuleWithFewerThanTwoSlotsIsNeutral) {
    Blend b;
    b.slots = {{0.0, {{"gain", 0.2}}}};
    b.keys = {"gain"};
    b.current = {{"gain", 0.9}};
    ExpectSelection(ComputeBlendWeights(b.Input(0.5, false)), 0, 0, 1, 0);
    ExpectSelection(ComputeBlendWeights(b.Input(0.5, true)), 0, 0, 1, 0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
