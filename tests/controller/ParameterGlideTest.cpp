// Every continuous parameter of every registered effect type glides: swept from its
// minimum to its maximum over 1 s through the page's road on a 1 kHz sine, it leaves no
// line above -90 dB relative to the tone, on the block-rate grid or off it, beyond what
// the node shows with the value held (ParameterSweepTable). One case per type and per row
// of a type with a switch set, so CTest runs them side by side. The measurement itself is
// checked first on made signals: a staircase stepping once per block or per 32-sample
// sub-block is seen on the grid at the level it has, a smooth ramp of the same size is
// not, and neither leaves a line off the grid; a line off the grid that no held take has
// is seen at its frequency and level, one the references have too is not.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/RegisterAllEffects.h"
#include "tests/controller/ParameterSweepTable.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

std::vector<SweptType> RegisteredTypes() {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    std::vector<SweptType> types;
    for (const EffectTypeDescriptor& d : registry.ListDescriptors())
        if (registry.IsRegistered(d.uuid)) types.push_back({d.uuid, TypeName(d)});
    // The rows with a switch set, after the types (one naming no registered type fails).
    const std::size_t registered = types.size();
    for (const SweptVariant& v : SweptVariants()) {
        const auto end = types.begin() + static_cast<std::ptrdiff_t>(registered);
        const auto it = std::find_if(types.begin(), end, [&](const SweptType& t) { return t.name == v.type; });
        types.push_back({it != end ? it->uuid : v.type, v.name, &v});
    }
    return types;
}

class ParameterGlide : public ParameterSweepTable, public ::testing::WithParamInterface<SweptType> {};

TEST_P(ParameterGlide, SweepLeavesNoLineBeyondTheHeldSound) {
    SweepEveryContinuousParameter(GetParam().uuid, GetParam().variant);
}

INSTANTIATE_TEST_SUITE_P(EveryRegisteredType, ParameterGlide, ::testing::ValuesIn(RegisteredTypes()),
                         [](const ::testing::TestParamInfo<SweptType>& info) { return SweptTypeTestName(info.param); });

// The measurement on made signals: a 1 kHz sine at -12 dBFS whose gain rises from 1 by
// `range` over the sweep, as a staircase of `stepEvery` samples or smoothly, against the
// same sine at a fixed gain. A staircase of steps d adds a sawtooth of d peak to peak to
// the gain, whose first harmonic (at 375 Hz, or 1500 Hz for 32-sample steps) puts a line
// either side of the tone at d / (2 pi) relative to it.
struct MadeSweep {
    const char* name;
    int stepEvery; // 0: a smooth ramp
    double range;  // gain change over the sweep
    bool seen;
};

std::ostream& operator<<(std::ostream& os, const MadeSweep& c) { return os << c.name; }

StereoTake MadeTake(int stepEvery, double range) {
    constexpr int kSweep = ParameterSweepTable::kSweepBlocks * ParameterSweepTable::kBlock;
    StereoTake take;
    for (int i = 0; i < kSweep; ++i) {
        const int held = stepEvery == 0 ? i : (i / stepEvery + 1) * stepEvery;
        const double gain = 1.0 + range * std::min(1.0, static_cast<double>(held) / kSweep);
        const double x = gain * 0.25 * std::sin(2.0 * std::numbers::pi * BlockGrid::kToneHz * i / 48000.0);
        take.left.push_back(static_cast<float>(x));
        take.right.push_back(static_cast<float>(-x));
    }
    return take;
}

// A made take measured as the table measures a sweep.
std::array<GridLevels, 2> MadeLevels(const StereoTake& take) {
    return MeasureGrid(take, 0, ParameterSweepTable::kWindows, ParameterSweepTable::kRate);
}

class BlockGridMeasurement : public ::testing::TestWithParam<MadeSweep> {};

TEST_P(BlockGridMeasurement, SeesAStaircaseAndNotASmoothRamp) {
    const MadeSweep& c = GetParam();
    // The reference sweep: the same gains in steps half as long (or smooth).
    const auto fine = MadeLevels(MadeTake(c.stepEvery / 2, c.range));
    const auto swept = MadeLevels(MadeTake(c.stepEvery, c.range)), held = MadeLevels(MadeTake(0, 0.0));
    const GridLine line = StrongestNewGridLine(swept, {held}, &fine, ParameterSweepTable::kRate);
    const GridLine off = StrongestNewOffGridLine(swept, {held}, {}, ParameterSweepTable::kRate);
    EXPECT_EQ(off.db, -INFINITY) << off.hz << " Hz at " << off.db << " dB, off the grid: a staircase's lines are the grid's";
    if (!c.seen) {
        EXPECT_EQ(line.db, -INFINITY) << line.hz << " Hz at " << line.db << " dB";
        return;
    }
    const int steps = ParameterSweepTable::kSweepBlocks * ParameterSweepTable::kBlock / c.stepEvery;
    const double expected = 20.0 * std::log10(c.range / steps / (2.0 * std::numbers::pi));
    const double sideband = 48000.0 / c.stepEvery;
    EXPECT_TRUE(line.hz == BlockGrid::kToneHz + sideband || line.hz == std::fabs(BlockGrid::kToneHz - sideband))
        << line.hz;
    EXPECT_NEAR(line.db, expected, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockGridMeasurement,
    ::testing::Values(
        MadeSweep{"BlockStepsOfAHalf", 128, 0.5, true},             // -73.5 dB
        MadeSweep{"BlockStepsJustAboveTheLimit", 128, 0.1, true},   // -87.5 dB
        MadeSweep{"SubBlockStepsOf32", 32, 0.5, true},              // -85.5 dB
        MadeSweep{"BlockStepsJustBelowTheLimit", 128, 0.04, false}, // -95.5 dB
        MadeSweep{"SmoothRampOfAHalf", 0, 0.5, false}),
    [](const ::testing::TestParamInfo<MadeSweep>& info) { return std::string(info.param.name); });

// Off the grid, on made signals: the 1 kHz sine at -12 dBFS rising smoothly by half over
// the sweep, with a line of its own added at `hz`, `db` relative to the tone: in the swept
// take only, or in the held take (the sine at a fixed gain) too, or in the 64-frame sweep
// a node's own lines are held to.
struct MadeLine {
    enum class Fine { None, WithoutTheLine, WithTheLine };
    const char* name;
    double hz, db;
    bool inHeld;
    Fine fine;
    bool seen;
};

std::ostream& operator<<(std::ostream& os, const MadeLine& c) { return os << c.name; }

StereoTake MadeTakeWithLine(double range, double hz, double db) {
    StereoTake take = MadeTake(0, range);
    const double a = 0.25 * std::pow(10.0, db / 20.0);
    for (std::size_t i = 0; i < take.left.size(); ++i) {
        const double x = a * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0 + 0.3);
        take.left[i] += static_cast<float>(x);
        take.right[i] -= static_cast<float>(x);
    }
    return take;
}

class BlockGridMeasurementOffTheGrid : public ::testing::TestWithParam<MadeLine> {};

TEST_P(BlockGridMeasurementOffTheGrid, SeesALineNoReferenceHas) {
    const MadeLine& c = GetParam();
    const auto held = MadeLevels(c.inHeld ? MadeTakeWithLine(0.0, c.hz, c.db) : MadeTake(0, 0.0));
    std::vector<std::array<GridLevels, 2>> fine;
    if (c.fine == MadeLine::Fine::WithoutTheLine) fine.push_back(MadeLevels(MadeTake(0, 0.5)));
    if (c.fine == MadeLine::Fine::WithTheLine) fine.push_back(MadeLevels(MadeTakeWithLine(0.5, c.hz, c.db)));
    const GridLine line =
        StrongestNewOffGridLine(MadeLevels(MadeTakeWithLine(0.5, c.hz, c.db)), {held}, fine, ParameterSweepTable::kRate);
    if (!c.seen) {
        EXPECT_EQ(line.db, -INFINITY) << line.hz << " Hz at " << line.db << " dB";
        return;
    }
    EXPECT_NEAR(line.hz, c.hz, 3.0);
    // Its level against the tone where the tone is softest, less the window's scalloping.
    EXPECT_NEAR(line.db, c.db, 2.0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockGridMeasurementOffTheGrid,
    ::testing::Values(
        MadeLine{"NoHeldTakeHasIt", 930.0, -47.0, false, MadeLine::Fine::None, true},
        MadeLine{"JustAboveTheLimit", 930.0, -86.0, false, MadeLine::Fine::None, true},
        MadeLine{"BelowTheLimit", 930.0, -95.0, false, MadeLine::Fine::None, false},
        MadeLine{"TheHeldTakeHasIt", 930.0, -47.0, true, MadeLine::Fine::None, false},
        MadeLine{"BesideTheGridsLine", 1135.0, -60.0, false, MadeLine::Fine::None, true},
        MadeLine{"OnTheGridIsTheGridsToJudge", 1125.0, -60.0, false, MadeLine::Fine::None, false},
        MadeLine{"InTheTonesSkirt", 970.0, -60.0, false, MadeLine::Fine::None, false},
        MadeLine{"BesideAHarmonicsSkirt", 2060.0, -60.0, false, MadeLine::Fine::None, true},
        MadeLine{"OnlyThe128FrameSweepHasIt", 930.0, -60.0, false, MadeLine::Fine::WithoutTheLine, true},
        MadeLine{"The64FrameSweepHasItToo", 930.0, -60.0, false, MadeLine::Fine::WithTheLine, false}),
    [](const ::testing::TestParamInfo<MadeLine>& info) { return std::string(info.param.name); });

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
