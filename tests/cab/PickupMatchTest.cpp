// The pickup model and the pickup match: the coil model against its worked example and
// against the loaded circuit it stands for, the resonance exchange measured at the two
// peaks, string sensing, levels, the picker texts, readouts, the rows this build does
// not include, and the effect's setters, ramp and edge cases.

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/cab/CabTypes.h"
#include "effects/amp/cab/PickupMatchEffect.h"
#include "tests/dynamics/DynamicsTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Checks a pickup coil model and the effect that makes one pickup sound like another. Coil designs
// go through ModelPickupCoil and are compared with hand values and with a circuit equation written
// out here. The match is tested in two ways: as coefficients, by calling DesignMatchFilters on a
// plain parameter array, and as sound, by setting parameters on an effect, calling Prepare and
// running a signal through it. Invert turns coefficients back into frequency and Q, while PickupDb
// supplies the analog curve that measured gains are held against. Both ways use kRate, so their
// figures refer to the same sample rate.
constexpr double kRate = 48000.0;

// The resistance is given in kilohms and stored in ohms, so 6.5 becomes 6500. The defaults let a
// test name just the fields it varies.
PickupDesign Design(int type, double kohm, int gauge = 42, int magnet = 2, int cover = 0, int wiring = 0,
                    double trim = 0.0) {
    PickupDesign d;
    d.type = type;
    d.resistance = kohm * 1000.0;
    d.gauge = gauge;
    d.magnet = magnet;
    d.cover = cover;
    d.wiring = wiring;
    d.capacitanceTrim = trim;
    return d;
}

TEST(PickupCoilModel, WorkedExampleStratSingleCoil) {
    const PickupCoilModel m = ModelPickupCoil(Design(0, 6.5));
    EXPECT_NEAR(m.wireLengthM, 1219.0, 1.0);
    EXPECT_NEAR(m.inductanceH, 2.7, 0.03);
    // This is the peak under load, not that of the bare coil. With 118 pF alone, 2.7 H would
    // resonate near 8.9 kHz; the 760 pF of cable used in the circuit test below brings it down to
    // about 3.4 kHz.
    EXPECT_NEAR(m.peakHz, 3370.0, 10.0);
    EXPECT_EQ(m.resistanceOhm, 6500.0);
    EXPECT_EQ(m.capacitancePf, 118.0);
    EXPECT_EQ(m.lossResistanceOhm, 439400.0);
}

// The loaded circuit: the coil (R + sL, loss conductance 1/Re, capacitance C) into
// 760 pF of cable and the 114.2 kΩ load. H(s) = 1 / (1 + (R + sL)(G + sC)) has its
// natural frequency where its phase is −90°, and there u·|H| equals Q.
class CoilAgainstCircuit : public ::testing::TestWithParam<PickupDesign> {};

TEST_P(CoilAgainstCircuit, PeakAndQAreThoseOfTheLoadedCircuit) {
    const PickupCoilModel m = ModelPickupCoil(GetParam());
    // The coil's own capacitance and the cable are in parallel, so they add. The same holds for
    // the two conductances in g, which is why the resistances are inverted before summing.
    const double c = m.capacitancePf * 1e-12 + 760e-12;
    const double g = 1.0 / m.lossResistanceOhm + 1.0 / 114200.0;
    const auto h = [&](double f) {
        const std::complex<double> s(0.0, 2.0 * std::numbers::pi * f);
        return 1.0 / (1.0 + (m.resistanceOhm + s * m.inductanceH) * (g + s * c));
    };
    const std::complex<double> at = h(m.peakHz);
    // At the natural frequency the real part of the denominator, 1 + R·g − ω²·L·C, is zero and
    // just the imaginary part is left, which gives exactly −90°. Checking the phase therefore pins
    // the frequency without searching for a maximum, which sits elsewhere when the circuit is
    // damped.
    EXPECT_NEAR(std::arg(at), -std::numbers::pi / 2.0, 1e-3);
    // The factor 1 + R·g undoes the loss at DC, where |H| is 1 / (1 + R·g). What remains is the
    // height of the resonance relative to the low frequencies, which is Q. The tolerance scales
    // with Q so that sharp and dull coils are held to the same relative error.
    EXPECT_NEAR(std::abs(at) * (1.0 + m.resistanceOhm * g), m.q, 1e-3 * m.q);
}

// The designs vary type, gauge, magnet, cover, wiring and capacitance trim, including a negative
// trim, because the circuit identity has to hold for whatever values the model returns, not just
// for the worked example.
INSTANTIATE_TEST_SUITE_P(PickupCoilModel, CoilAgainstCircuit,
                         ::testing::Values(Design(0, 6.5), Design(1, 7.4, 43, 1), Design(2, 8.6),
                                           Design(2, 8.6, 42, 3, 2, 1), Design(2, 15.0, 44, 0, 1, 2, 0.3),
                                           Design(0, 3.0, 42, 2, 2, 0, -0.5)));

// Each of the two coils has half the series inductance and resistance, and putting them in
// parallel halves that again, hence a quarter. Capacitance goes the other way, to four times the
// series value.
TEST(PickupCoilModel, ParallelHumbuckerQuartersTheCoilAndLosesSixDecibels) {
    const PickupCoilModel series = ModelPickupCoil(Design(2, 8.6));
    const PickupCoilModel parallel = ModelPickupCoil(Design(2, 8.6, 42, 2, 0, 1));
    EXPECT_NEAR(parallel.inductanceH, 0.25 * series.inductanceH, 1e-12);
    EXPECT_NEAR(parallel.resistanceOhm, 0.25 * series.resistanceOhm, 1e-9);
    EXPECT_NEAR(parallel.capacitancePf, 4.0 * series.capacitancePf, 1e-9);
    EXPECT_NEAR(parallel.lossResistanceOhm, 0.25 * series.lossResistanceOhm, 1e-6);
    const double g = 1.0 / 114200.0;
    const double us = 1.0 + series.resistanceOhm * (1.0 / series.lossResistanceOhm + g);
    const double up = 1.0 + parallel.resistanceOhm * (1.0 / parallel.lossResistanceOhm + g);
    // Halving the voltage costs 6.0206 dB, but the lower resistance loses less into the load and
    // wins a little back. R/Re is the same for both wirings, so the difference comes from R·g:
    // 8600 / 114200 = 0.075 in series against 2150 / 114200 = 0.019 in parallel, worth less than
    // half a decibel.
    EXPECT_NEAR(parallel.levelDb, series.levelDb - 6.0206 + 20.0 * std::log10(us / up), 1e-3);
    // A single coil has no wiring to change; a brass cover adds loss, nickel silver none.
    EXPECT_EQ(ModelPickupCoil(Design(0, 6.5, 42, 2, 0, 1)).inductanceH, ModelPickupCoil(Design(0, 6.5)).inductanceH);
    EXPECT_LT(ModelPickupCoil(Design(0, 6.5, 42, 2, 2)).lossResistanceOhm, 439400.0);
    EXPECT_EQ(ModelPickupCoil(Design(0, 6.5, 42, 2, 1)).lossResistanceOhm, 439400.0);
}

// Analog pickup response: the loaded resonance as a second-order low-pass.
double PickupDb(double f, double peak, double q) {
    // Frequency is normalised to the peak, so at f = peak the terms 1 and s² cancel and |s/q| =
    // 1/q remains. The level there is 20·log10(q): a Q of 1.23 reads +1.8 dB.
    const std::complex<double> s(0.0, f / peak);
    return -20.0 * std::log10(std::abs(1.0 + s / q + s * s));
}

// Reset clears what the previous tone left in the filters, so one effect can be measured at
// several frequencies. The measurement starts 14400 samples in, after the onset has died away, and
// 14400 + 9600 = 24000 ends it with the signal. Dividing by the input amplitude 0.1 turns the
// result into a gain.
double MeasuredGainDb(PickupMatchEffect& fx, double f) {
    fx.Reset();
    const Signal in = Sine(f, kRate, 24000, 0.1);
    const Signal out = RunMono(fx, in);
    return Db(ToneAmplitude(out, 14400, 9600, f, kRate) / 0.1);
}

// Source and target are table rows held as doubles because SetParameter takes doubles; the test
// casts them back to look up the same rows.
struct ExchangeCase {
    const char* name;
    double source;
    double target;
};

class ResonanceExchange : public ::testing::TestWithParam<ExchangeCase> {};

// With sensing off and levels matched, the source pickup followed by the match sounds
// like the target pickup at both resonance peaks, measured on steady sines.
TEST_P(ResonanceExchange, SourceThroughTheMatchMeetsTheTargetAtBothPeaks) {
    const ExchangeCase& c = GetParam();
    PickupMatchEffect fx;
    fx.SetParameter("source", c.source);
    fx.SetParameter("target", c.target);
    fx.SetParameter("sensing", 0.0);
    fx.SetParameter("levelMode", 1.0);
    // A low limit would stop the poles short of a higher target peak. 24 dB lets the warped
    // frequency grow by 10^(24/40), about 4 times, while the step from 2343 to 3217 Hz needs about
    // 1.4.
    fx.SetParameter("maxBoost", 24.0);
    fx.Prepare(kRate, 512);
    const PickupRecord s = PickupTableRow(static_cast<std::size_t>(c.source));
    const PickupRecord t = PickupTableRow(static_cast<std::size_t>(c.target));
    for (const double f : {s.peakHz, t.peakHz}) {
        const double through = PickupDb(f, s.peakHz, s.q) + MeasuredGainDb(fx, f);
        // The reference is an analog curve and the match is a bilinear filter. Zeros and poles are
        // each pre-warped to their own resonance, so at the other pickup's peak a small warping
        // error remains, which the 0.35 dB allows for.
        EXPECT_NEAR(through, PickupDb(f, t.peakHz, t.q), 0.35) << f << " Hz";
    }
    // Unity far below both resonances.
    EXPECT_NEAR(MeasuredGainDb(fx, 100.0), 0.0, 0.05);
}

// HumbuckerToSingle is the first pair reversed, so the exchange is measured both lowering and
// raising the resonance.
INSTANTIATE_TEST_SUITE_P(PickupMatch, ResonanceExchange,
                         ::testing::Values(ExchangeCase{"BridgeSingleToHumbucker", 2, 5},
                                           ExchangeCase{"NeckSingleToHumbucker", 0, 4},
                                           ExchangeCase{"HumbuckerToSingle", 5, 2},
                                           ExchangeCase{"SingleToP90", 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// Inverts a bilinear resonance section: from 1 ± c1 + c2 of a numerator or denominator
// back to the pre-warped frequency and the Q it was designed with.
struct Resonance {
    double hz;
    double q;
};
// With t = tan(π f / rate), e = 1/t² and d = 1/(t·Q), the section is (1 + d + e, 2(1 − e), 1 − d +
// e) / a. The sums give 4/a and 4e/a, from which e, a and d follow in turn. For a numerator a is
// the divisor shared with the denominator, so the same steps work. Example: 1, 0, 1/3 gives e = 1,
// a = 3, d = 1, that is 12 kHz at Q 1.
Resonance Invert(double c0, double c1, double c2) {
    const double e = (c0 - c1 + c2) / (c0 + c1 + c2); // 1 / tan²(π f / rate)
    const double t = 1.0 / std::sqrt(e);
    const double a = 4.0 / (c0 + c1 + c2);               // the normalising sum 1 + d + e
    const double d = a * c0 - 1.0 - e;                    // 1 / (t·Q) from the c0 term
    return {std::atan(t) * kRate / std::numbers::pi, 1.0 / (t * d)};
}

TEST(PickupMatch, DefaultRaisesTheLevelAndLowersTheResonance) {
    PickupMatchEffect fx;
    fx.Prepare(kRate, 512);
    EXPECT_NEAR(fx.OutputGainInUse(), std::pow(10.0, 7.6 / 20.0), 1e-9);
    // Section 0 carries the resonance exchange; sections 1 to 6 belong to string sensing and are
    // tested separately.
    const BiquadCoefficients x = PickupMatchEffect::DesignMatchFilters(fx.DefaultParameters(), kRate).sections[0];
    // Zeros cancel the source resonance, poles put the target's in its place.
    const Resonance zeros = Invert(x.b0, x.b1, x.b2);
    // The denominator is stored normalised to a leading 1, which is why 1.0 stands in for the
    // missing coefficient.
    const Resonance poles = Invert(1.0, x.a1, x.a2);
    EXPECT_NEAR(zeros.hz, 3217.0, 1e-6);
    EXPECT_NEAR(zeros.q, 1.23, 1e-9);
    EXPECT_NEAR(poles.hz, 2343.0, 1e-6);
    EXPECT_NEAR(poles.q, 0.97, 1e-9);
}

TEST(PickupMatch, LevelsFollowAmountAndAreBounded) {
    // The array is edited directly, without the clamping and rounding that SetParameter applies.
    // gainDb captures it by reference, so each call designs the filters again from the latest
    // edits.
    PickupMatchEffect::Parameters p = PickupMatchEffect::DefaultParameters();
    const auto gainDb = [&] { return 20.0 * std::log10(PickupMatchEffect::DesignMatchFilters(p, kRate).outputGain); };
    EXPECT_NEAR(gainDb(), 7.6, 1e-9);
    p[2] = 0.0; // amount 0: nothing changes
    EXPECT_NEAR(gainDb(), 0.0, 1e-12);
    // The comparison is exact because amount 0 has to give true pass-through sections, not ones
    // that merely come close to unity.
    for (const BiquadCoefficients& c : PickupMatchEffect::DesignMatchFilters(p, kRate).sections)
        EXPECT_TRUE(c.b0 == 1.0 && c.b1 == 0.0 && c.b2 == 0.0 && c.a1 == 0.0 && c.a2 == 0.0);
    p[2] = 3.0;
    p[0] = 0; // neck single coil −0.9 dB
    p[1] = 6; // active humbucker 11.1 dB: 12 dB apart asks for 36, limited to 18
    EXPECT_NEAR(gainDb(), 18.0, 1e-9);
    // Matched levels drop the difference between the pickups, so the output setting of −4 dB is
    // what remains. Had the limited 18 dB still been applied, the result would be 14.
    p[3] = 1.0; // "Matched"
    p[5] = -4.0;
    EXPECT_NEAR(gainDb(), -4.0, 1e-9);
}

TEST(PickupMatch, MaxBoostCapsHowFarTheResonanceRises) {
    PickupMatchEffect::Parameters p = PickupMatchEffect::DefaultParameters();
    p[0] = 5;
    p[1] = 2; // humbucker (2343 Hz) to single coil (3217 Hz) raises the resonance
    p[20] = 0.0;
    // With 0 dB allowed the poles may not move above the source frequency, yet the Q still goes to
    // the target's 1.23, so the limit acts on frequency alone.
    p[4] = 0.0;
    const BiquadCoefficients still = PickupMatchEffect::DesignMatchFilters(p, kRate).sections[0];
    EXPECT_NEAR(Invert(1.0, still.a1, still.a2).hz, 2343.0, 1e-6) << "only the Q changes";
    EXPECT_NEAR(Invert(1.0, still.a1, still.a2).q, 1.23, 1e-9);
    p[4] = 3.0; // tan(π F / rate) may grow by 10^(3/40)
    const BiquadCoefficients capped = PickupMatchEffect::DesignMatchFilters(p, kRate).sections[0];
    // Far above both resonances the match approaches the squared ratio of the warped frequencies,
    // hence 40 and not 20 in the exponent. Here 3 dB allows a factor of 1.19, which moves 2343 Hz
    // to about 2776 Hz instead of the full 3217 Hz.
    const double limit = kRate / std::numbers::pi *
                         std::atan(std::tan(std::numbers::pi * 2343.0 / kRate) * std::pow(10.0, 3.0 / 40.0));
    EXPECT_NEAR(Invert(1.0, capped.a1, capped.a2).hz, limit, 1e-6);
    EXPECT_LT(limit, 3217.0);
}

// The expected class is 3 × kind + position, with single coil 0, P-90 1, humbucker 2, and neck 0,
// middle 1, bridge 2. A bridge humbucker is therefore 3 × 2 + 2 = 8.
struct SensingCase {
    const char* name;
    double index;
    double position;
    double designType;
    int expected;
};

class SensingClassOf : public ::testing::TestWithParam<SensingCase> {};

TEST_P(SensingClassOf, KindAndPosition) {
    const SensingCase& c = GetParam();
    PickupMatchEffect::Parameters p = PickupMatchEffect::DefaultParameters();
    p[0] = c.index;
    // Zero takes the position from the row. Override values are one higher than the position in
    // the class: 1 selects neck and 2 selects middle.
    p[21] = c.position;
    p[6] = c.designType;
    EXPECT_EQ(PickupMatchEffect::SensingClass(p, 0), c.expected);
}

INSTANTIATE_TEST_SUITE_P(PickupMatch, SensingClassOf,
                         ::testing::Values(SensingCase{"SingleNeck", 0, 0, 0, 0},
                                           SensingCase{"SingleBridge", 2, 0, 0, 2},
                                           SensingCase{"P90NoPositionIsBridge", 3, 0, 0, 5},
                                           SensingCase{"HumbuckerNeck", 4, 0, 0, 6},
                                           SensingCase{"ActiveIsAHumbuckerAtTheBridge", 6, 0, 0, 8},
                                           SensingCase{"PositionOverridesTheRow", 5, 1, 0, 6},
                                           SensingCase{"CustomSingleIsMiddle", 7, 0, 0, 1},
                                           SensingCase{"CustomHumbuckerIsBridge", 7, 0, 2, 8},
                                           SensingCase{"NotIncludedCountsAsOther", 100, 2, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PickupMatch, SameSensingClassAddsNoSensingSections) {
    PickupMatchEffect::Parameters p = PickupMatchEffect::DefaultParameters();
    p[0] = 5; // humbucker, bridge
    p[1] = 6; // active humbucker, bridge by default
    const auto set = PickupMatchEffect::DesignMatchFilters(p, kRate);
    // The loop starts at 1 because section 0 still differs from unity: these two humbuckers share
    // class 8 but not their resonance.
    for (int k = 1; k < 7; ++k) EXPECT_EQ(set.sections[k].b0, 1.0) << k;
    p[1] = 2; // single coil: six sensing sections
    const auto other = PickupMatchEffect::DesignMatchFilters(p, kRate);
    for (int k = 1; k < 7; ++k) EXPECT_NE(other.sections[k].b0, 1.0) << k;
}

struct DetailCase {
    std::size_t row;
    const char* label;
    const char* group;
    const char* subgroup;
    const char* icon;
    const char* detail;
};

class PickerText : public ::testing::TestWithParam<DetailCase> {};

TEST_P(PickerText, LabelAndDetailAsGiven) {
    const DetailCase& c = GetParam();
    const std::vector<ParameterLabelInfo> kinds = PickupMatchEffect::PickupKinds();
    // This must be an ASSERT, since the lines below index up to row 257 and would read past the
    // end of a shorter list.
    ASSERT_EQ(kinds.size(), 258u);
    EXPECT_STREQ(PickupTableRow(c.row).name, c.label);
    EXPECT_EQ(kinds[c.row].group, c.group);
    EXPECT_EQ(kinds[c.row].subgroup, c.subgroup);
    EXPECT_EQ(kinds[c.row].icon, c.icon);
    EXPECT_EQ(kinds[c.row].detail, c.detail);
}

// The output figures are relative to the neck single coil at −0.9 dB, not absolute: the active
// humbucker's 11.1 dB is shown as 11.1 + 0.9 = +12 dB.
INSTANTIATE_TEST_SUITE_P(
    PickupMatch, PickerText,
    ::testing::Values(
        DetailCase{0, "Single Coil (Neck)", "Single Coil", "Generic", "pickup-single", "Neck · peak 3.6 kHz · output +0 dB"},
        DetailCase{1, "Single Coil (Middle)", "Single Coil", "Generic", "pickup-single", "Middle · peak 3.6 kHz · output +3 dB"},
        DetailCase{3, "P-90", "P-90", "Generic", "pickup-p90", "peak 1.6 kHz · output +8 dB"},
        DetailCase{5, "Humbucker (Bridge)", "Humbucker", "Generic", "pickup-humbucker", "Bridge · peak 2.3 kHz · output +11 dB"},
        DetailCase{6, "Active Humbucker", "Active", "Generic", "pickup-active", "peak 5.0 kHz · output +12 dB"},
        DetailCase{7, "Custom Design", "Custom", "Custom", "pickup-custom", "Built from its type, wire, magnet and cover, under Design"},
        DetailCase{8, "Pickup 8 (not included)", "Other", "Not included", "pickup-other",
                   "Measured data not included in this build: leaves the sound unchanged"},
        DetailCase{257, "Pickup 257 (not included)", "Other", "Not included", "pickup-other",
                   "Measured data not included in this build: leaves the sound unchanged"}));

TEST(PickupMatch, DetailMarksApproximateRowsAndSignsTheLevel) {
    PickupRecord r = PickupTableRow(0);
    r.fitError = 2.0;
    r.levelDb = -1.2;
    EXPECT_EQ(PickupMatchEffect::DescribePickupOption(r), "Neck · peak 3.6 kHz · output -0 dB · approximate");
    r.position = 0;
    r.levelDb = -5.0;
    r.fitError = 1.5;
    EXPECT_EQ(PickupMatchEffect::DescribePickupOption(r), "peak 3.6 kHz · output -4 dB");
}

TEST(PickupMatch, RowsNotIncludedLeaveTheSoundUnchanged) {
    for (const double index : {8.0, 100.0, 257.0}) {
        for (const int side : {0, 1}) {
            PickupMatchEffect fx;
            fx.SetParameter(side == 0 ? "source" : "target", index);
            // The 3 dB of output gain shows that the effect is running and that one missing row
            // turns off the match alone. A level difference borrowed from the row on the other
            // side would show up as a different gain.
            fx.SetParameter("output", 3.0);
            fx.Prepare(kRate, 512);
            const Signal in = WhiteNoise(4096, 0.3);
            const Signal out = RunMono(fx, in);
            const double g = std::pow(10.0, 3.0 / 20.0);
            for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i] * g, 1e-6) << index << " " << i;
        }
    }
}

TEST(PickupMatch, SameSourceAndTargetIsTransparent) {
    for (const double index : {0.0, 3.0, 6.0, 7.0}) {
        PickupMatchEffect fx;
        fx.SetParameter("source", index);
        fx.SetParameter("target", index);
        // Two custom sides are the same pickup only with the same design.
        fx.SetParameter("targetDesignType", 0);
        fx.SetParameter("targetResistance", 6.5);
        fx.Prepare(kRate, 512);
        const Signal in = WhiteNoise(4096, 0.3);
        const Signal out = RunMono(fx, in);
        for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i], in[i], 1e-6) << index << " " << i;
    }
}

TEST(PickupMatch, SettersClampRoundAndIgnore) {
    PickupMatchEffect fx;
    fx.SetParameter("source", 300);
    // 257 is the last index of the 258 rows.
    EXPECT_EQ(fx.GetParameter("source"), 257.0);
    fx.SetParameter("source", 2.4);
    EXPECT_EQ(fx.GetParameter("source"), 2.0);
    fx.SetParameter("sourceResistance", 6.52);
    EXPECT_NEAR(fx.GetParameter("sourceResistance"), 6.5, 1e-12);
    fx.SetParameter("targetGauge", 43.4);
    EXPECT_EQ(fx.GetParameter("targetGauge"), 43.0);
    // NaN fails every comparison, so clamping alone could let it through and into the filter
    // design. The setter leaves the earlier value, here the default 1.0.
    fx.SetParameter("amount", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(fx.GetParameter("amount"), 1.0);
    EXPECT_EQ(fx.GetParameter("noSuchId"), 0.0);
    EXPECT_EQ(fx.GetParameter("enabled"), 1.0);
}

TEST(PickupMatch, ChangesRampOverFifteenMillisecondsAndTheCurveShowsTheGoal) {
    PickupMatchEffect fx;
    // Before Prepare the length fits a rate of 44.1 kHz: 0.015 × 44100 = 661.5, rounded to 662. At
    // 48 kHz it is exactly 720.
    EXPECT_EQ(fx.RampLength(), 662);
    fx.Prepare(kRate, 512);
    EXPECT_EQ(fx.RampLength(), 720);
    EXPECT_EQ(fx.RampRemaining(), 0);
    fx.SetParameter("target", 3.0);
    EXPECT_EQ(fx.RampRemaining(), 720);
    const std::vector<double> f = {1577.0, 3217.0};
    std::vector<double> db(2);
    ASSERT_TRUE(fx.GetFrequencyResponseDb(f, db));
    // 100 samples of silence advance the ramp to its middle, leaving 620 for the second run below
    // to finish exactly.
    RunMono(fx, Signal(100, 0.0f));
    std::vector<double> mid(2);
    fx.GetFrequencyResponseDb(f, mid);
    EXPECT_EQ(db, mid) << "the curve ignores the ramp";
    RunMono(fx, Signal(620, 0.0f));
    EXPECT_EQ(fx.RampRemaining(), 0);
    const auto set = PickupMatchEffect::DesignMatchFilters(PickupMatchEffect::DefaultParameters(), kRate);
    // With the ramp done, the section in use must have moved away from the default design;
    // otherwise the ramp could count down without changing the filter.
    EXPECT_NE(fx.SectionInUse(0).b0, set.sections[0].b0);
    std::vector<double> wrong(3);
    EXPECT_FALSE(fx.GetFrequencyResponseDb(f, wrong));
}

TEST(PickupMatch, ReadoutsListBothSidesAndTheCustomCoils) {
    PickupMatchEffect fx;
    EXPECT_EQ(fx.GetReadouts().size(), 6u);
    EXPECT_EQ(fx.GetReadouts()[0].first, "sourcePeakHz");
    EXPECT_EQ(fx.GetReadouts()[0].second, 3217.0);
    fx.SetParameter("source", 7);
    // A custom side adds four coil values to its three. They are inserted after that side's own
    // entries, so the target's first entry moves from index 3 to 7.
    const auto ten = fx.GetReadouts();
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten[3].first, "sourceWireLengthM");
    EXPECT_NEAR(ten[3].second, 1219.0, 1.0);
    EXPECT_EQ(ten[5].first, "sourceResistanceKohm");
    EXPECT_NEAR(ten[5].second, 6.5, 1e-12);
    EXPECT_EQ(ten[7].first, "targetPeakHz");
    fx.SetParameter("target", 7);
    EXPECT_EQ(fx.GetReadouts().size(), 14u);
}

// A disabled effect would pass its input on, but here there is none, so the buffer is filled with
// ones first to prove that zeros are really written. In the second part a single NaN kept in a
// recursive filter state would spoil each later sample, so the whole output is checked.
TEST(PickupMatch, MonoWithoutInputWritesZerosAndNonFiniteInputIsSilence) {
    PickupMatchEffect fx;
    fx.Prepare(kRate, 512);
    fx.SetParameter("enabled", 0);
    float out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    fx.ProcessMono(nullptr, out, 8);
    for (const float v : out) EXPECT_EQ(v, 0.0f);
    fx.SetParameter("enabled", 1);
    Signal in = WhiteNoise(512, 0.3);
    in[17] = std::numeric_limits<float>::quiet_NaN();
    in[18] = -std::numeric_limits<float>::infinity();
    const Signal y = RunMono(fx, in);
    for (const float v : y) ASSERT_TRUE(std::isfinite(v));
}

// Recursive states flush to exact zero instead of decaying through denormals.
TEST(PickupMatch, SilenceAfterAnImpulseEndsInExactZeros) {
    PickupMatchEffect fx;
    fx.SetParameter("target", 3);
    fx.Prepare(kRate, 512);
    Signal in(96000, 0.0f);
    in[0] = 1.0f;
    const Signal out = RunMono(fx, in);
    // Exact equality matters here, since a denormal tail would pass any practical tolerance.
    for (std::size_t i = out.size() - 1000; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
