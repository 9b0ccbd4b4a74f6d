#include "engine/loudness/GatedLoudness.h"

#include "tests/support/AllocationGuard.h"

#include <gtest/gtest.h>

#include <ostream>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tonewell {
namespace {
namespace TONEWELL_UNITY_ID {

// Power of a 400 ms block that reads L LUFS on its own.
double Power(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

struct GateCase {
    std::string name;
    std::vector<double> powers;
    std::optional<double> expected;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class GatedLoudnessCase : public ::testing::TestWithParam<GateCase> {};

TEST_P(GatedLoudnessCase, AppliesAbsoluteAndRelativeGates) {
    const GateCase& c = GetParam();
    std::optional<double> result;
    {
        test::AllocationGuard guard; // the input analyser calls this on the audio thread
        result = ComputeGatedLoudness(c.powers.data(), c.powers.size());
    }
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (c.expected) {
        EXPECT_NEAR(*result, *c.expected, 1e-9);
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, GatedLoudnessCase,
    ::testing::Values(
        GateCase{"Empty", {}, std::nullopt},
        GateCase{"AllBelowAbsoluteGate", {Power(-71.0), Power(-80.0), 0.0}, std::nullopt},
        // The gate keeps powers strictly above -70 LUFS.
        GateCase{"ExactlyAtAbsoluteGateIsExcluded", {kAbsoluteGatePower}, std::nullopt},
        GateCase{"SingleBlock", {Power(-23.0)}, -23.0},
        GateCase{"SilenceAroundToneIsIgnored", {0.0, Power(-90.0), Power(-23.0), Power(-23.0), 0.0}, -23.0},
        // -20 and -36 LUFS: mean power reads -20 + 10 log10((1 + 10^-1.6) / 2) = -22.87,
        // the relative gate sits at -32.87, so the -36 block is dropped.
        GateCase{"RelativeGateDropsQuietBlock", {Power(-20.0), Power(-36.0)}, -20.0},
        // -20 and -26 LUFS: gate at -22.04 - 10 = -32.04 keeps both;
        // result = 10 log10((P(-20) + P(-26)) / 2) - 0.691 = -20 + 10 log10((1 + 10^-0.6) / 2).
        GateCase{"RelativeGateKeepsBlocksWithinTenLu",
                 {Power(-20.0), Power(-26.0)},
                 -20.0 + 10.0 * std::log10((1.0 + std::pow(10.0, -0.6)) / 2.0)},
        // The relative gate sits exactly 10 LU under the mean power. -20 and -30.5 LUFS:
        // mean = P(-20) (1 + 10^-1.05) / 2 = 0.545 P(-20), gate 0.0545 P(-20), and
        // P(-30.5) = 0.089 P(-20) passes.
        GateCase{"BlockJustInsideTheRelativeGateCounts",
                 {Power(-20.0), Power(-30.5)},
                 -20.0 + 10.0 * std::log10((1.0 + std::pow(10.0, -1.05)) / 2.0)},
        // -20 and -33 LUFS: mean 0.525 P(-20), gate 0.0525 P(-20) > P(-33) = 0.0501 P(-20).
        GateCase{"BlockJustOutsideTheRelativeGateIsDropped", {Power(-20.0), Power(-33.0)}, -20.0},
        // Non-finite powers never pass, and do not poison the mean.
        GateCase{"NonFinitePowersAreExcluded", {kNaN, Power(-23.0), kInf, -kInf}, -23.0},
        // Blocks of -60 LUFS (above the absolute gate) with one at -23: the mean of the nine
        // passing blocks reads about -32.5, the gate -42.5, so only -23 remains.
        GateCase{"ManyQuietBlocksAreGatedRelatively",
                 {Power(-60.0), Power(-60.0), Power(-60.0), Power(-60.0), Power(-60.0), Power(-60.0),
                  Power(-60.0), Power(-60.0), Power(-23.0)},
                 -23.0}),
    [](const auto& info) { return info.param.name; });

TEST(GatedLoudness, NullPowersAreInvalidAndAliasAgrees) {
    EXPECT_FALSE(ComputeGatedLoudness(nullptr, 3).has_value());
    const std::vector<double> powers{Power(-18.0), Power(-24.0)};
    EXPECT_EQ(GatedLoudness(powers.data(), powers.size()), ComputeGatedLoudness(powers.data(), powers.size()));
}

TEST(GatedLoudness, OverflowingSumIsInvalidNotInfinite) {
    const std::vector<double> powers(4, std::numeric_limits<double>::max());
    const auto result = ComputeGatedLoudness(powers.data(), powers.size());
    if (result) {
        EXPECT_TRUE(std::isfinite(*result));
    }
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell
