// The noise gate measured sample by sample: open and close thresholds with hysteresis,
// attack, hold and release times on a burst, no chatter on a decaying pluck, the swell
// mode, and the learn probe's reading on fixtures whose floor is known.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/dynamics/NoiseGateEffect.h"
#include "tests/catalogue/EffectConformance.h"
#include "tests/dynamics/DynamicsTestSupport.h"
#include "tests/support/AllocationGuard.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

// Feeds NoiseGateEffect known signals and compares its switching, gain and learn readings with
// times and levels worked out in the tests. Prepared sets the parameters and then calls Prepare,
// RunTrace logs the state after each sample, and FirstIndex finds where the gate switched, so
// index differences become times at 48 kHz. The gate keeps its state between RunTrace calls, so
// back-to-back calls act as one longer signal; the swell tests use this to change mode part-way.
// The learn probe belongs to the gate and advances as the gate processes blocks.
constexpr double kRate = 48000.0;

// Runs x one sample at a time (mono), recording the gate's state after each sample.
struct Trace {
    std::vector<bool> open;
    std::vector<float> gain, envelope, swell;
    Signal out;
};

Trace RunTrace(NoiseGateEffect& gate, const Signal& x) {
    Trace t;
    t.out.resize(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A block of one sample is what lets the accessors be read after each sample; a longer
        // block would show just its last state.
        gate.ProcessMono(&x[i], &t.out[i], 1);
        t.open.push_back(gate.IsOpen(0));
        t.gain.push_back(gate.Gain(0));
        t.envelope.push_back(gate.Envelope(0));
        t.swell.push_back(gate.SwellLevel(0));
    }
    return t;
}

Signal Concat(std::initializer_list<Signal> parts) {
    Signal s;
    for (const Signal& p : parts) s.insert(s.end(), p.begin(), p.end());
    return s;
}

// Returns v.size() when nothing matches, so a gate that did not switch fails the callers' upper
// bounds instead of looking like index 0.
std::size_t FirstIndex(const std::vector<bool>& v, bool value, std::size_t from = 0) {
    for (std::size_t i = from; i < v.size(); ++i)
        if (v[i] == value) return i;
    return v.size();
}

NoiseGateEffect& Prepared(NoiseGateEffect& gate, std::initializer_list<std::pair<const char*, double>> values) {
    for (const auto& [id, v] : values) gate.SetParameter(id, v);
    gate.Prepare(kRate, 512);
    return gate;
}

// Threshold −30 dB, hysteresis 12 dB: open above 0.0316, close at or below 0.0079.
TEST(NoiseGate, OpensAboveTheThresholdAndClosesOnlyBelowTheHysteresis) {
    NoiseGateEffect gate;
    Prepared(gate, {{"threshold", -30}, {"hysteresis", 12}, {"hold", 10}});
    // Each section is half a second, so they begin at 0, n, 2n and 3n. Amplitude 0.02 lies between
    // the two levels, 0.1 above both and 0.003 below both.
    const std::size_t n = 24000;
    const Trace t = RunTrace(gate, Concat({Sine(1000, kRate, n, 0.02), Sine(1000, kRate, n, 0.1),
                                           Sine(1000, kRate, n, 0.02), Sine(1000, kRate, n, 0.003)}));
    const std::size_t opened = FirstIndex(t.open, true);
    EXPECT_GE(opened, n) << "between the levels a closed gate stays closed";
    EXPECT_LT(opened, n + 48) << "above the threshold it opens within a millisecond";
    EXPECT_TRUE(t.open[2 * n - 1]);
    // The search starts 1000 samples into the loud section because the gate is still closed at its
    // very start, and that would be taken for a closing.
    EXPECT_GE(FirstIndex(t.open, false, n + 1000), 3 * n) << "between the levels an open gate stays open";
    EXPECT_FALSE(t.open.back());
    // The hold runs from the first envelope at or below the close level.
    std::size_t below = 3 * n;
    while (t.envelope[below] > gate.CloseLevel()) ++below;
    EXPECT_EQ(FirstIndex(t.open, false, 3 * n), below + static_cast<std::size_t>(gate.HoldLength()));
    EXPECT_EQ(gate.HoldLength(), 480);
}

TEST(NoiseGate, HoldZeroClosesOnTheFirstEnvelopeAtTheCloseLevel) {
    NoiseGateEffect gate;
    Prepared(gate, {{"threshold", -30}, {"hysteresis", 12}, {"hold", 0}});
    const Trace t = RunTrace(gate, Concat({Sine(1000, kRate, 9600, 0.1), Signal(9600, 0.0f)}));
    // The tone ends at sample 9600, but the envelope needs time to fall, so the expected close is
    // read from the trace and not counted from the end of the tone.
    std::size_t below = 9600;
    while (t.envelope[below] > gate.CloseLevel()) ++below;
    EXPECT_EQ(FirstIndex(t.open, false, 9600), below);
}

// Attack, hold and release from one burst: the gain reaches 1 − 1/e of its way up after
// the attack time and of its way down after the release time.
TEST(NoiseGate, AttackHoldAndReleaseTimesOnABurst) {
    NoiseGateEffect gate;
    Prepared(gate, {{"threshold", -40}, {"attack", 5}, {"hold", 30}, {"release", 40}, {"range", -60}});
    const Trace t = RunTrace(gate, Concat({Signal(4800, 0.0f), Sine(800, kRate, 24000, 0.2), Signal(24000, 0.0f)}));
    const std::size_t opened = FirstIndex(t.open, true);
    ASSERT_LT(opened, 4900u);
    const double rangeGain = std::pow(10.0, -3.0);
    const double startGain = t.gain[opened - 1];
    std::size_t up = opened;
    while (t.gain[up] - startGain < (1.0 - std::exp(-1.0)) * (1.0 - startGain)) ++up;
    // The +1 counts the opening sample itself as the first step of the rise. 5 ms is 240 samples,
    // with 2 allowed either way.
    EXPECT_NEAR(static_cast<double>(up - opened + 1), 0.005 * kRate, 2.0);

    const std::size_t closed = FirstIndex(t.open, false, opened);
    // 28800 is the first sample after the burst. The hold is counted from the point where the
    // envelope reaches the close level, 30 ms = 1440 samples, so the envelope's own decay is not
    // mistaken for hold.
    std::size_t below = 28800;
    while (t.envelope[below] > gate.CloseLevel()) ++below;
    EXPECT_EQ(closed - below, static_cast<std::size_t>(0.030 * kRate)) << "hold";
    const double top = t.gain[closed - 1];
    // The fall is measured like the rise, but towards the range gain: about 1920 samples for 40 ms
    // until 1/e of the distance is left.
    std::size_t down = closed;
    while (t.gain[down] - rangeGain > std::exp(-1.0) * (top - rangeGain)) ++down;
    EXPECT_NEAR(static_cast<double>(down - closed + 1), 0.040 * kRate, 2.0) << "release";
    EXPECT_NEAR(t.gain.back(), rangeGain, 1e-4);
}

TEST(NoiseGate, ADecayingPluckOpensOnceAndClosesOnceWithoutChatter) {
    NoiseGateEffect gate;
    Prepared(gate, {{"threshold", -50}});
    const std::size_t n = 4 * 48000;
    Signal x(n);
    unsigned seed = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned overflow wraps by definition, so the noise is the same on each run. The top 24
        // bits divided by 2^23 give 0 to just under 2; shifted to ±1 and scaled to 3e-4, the noise
        // stays well below the −50 dB threshold of 0.0032.
        seed = seed * 1664525u + 1013904223u;
        const double noise = 3e-4 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        const double t = static_cast<double>(i) / kRate;
        // The first 100 ms hold just noise, so the gate starts closed and its opening is counted.
        // The pluck's amplitude falls to 0.0032 about 2 s after its start, which leaves nearly 2 s
        // in which a false reopening would show.
        const double pluck = t < 0.1 ? 0.0 : 0.5 * std::exp(-(t - 0.1) / 0.4) * std::sin(2 * std::numbers::pi * 196 * t);
        x[i] = static_cast<float>(pluck + noise);
    }
    const Trace tr = RunTrace(gate, x);
    int opens = 0, closes = 0;
    for (std::size_t i = 1; i < n; ++i) {
        opens += tr.open[i] && !tr.open[i - 1];
        closes += !tr.open[i] && tr.open[i - 1];
    }
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(tr.open.back());
}

TEST(NoiseGate, RangeZeroPassesTheSignalOnceTheGainHasRisen) {
    NoiseGateEffect gate;
    // At range 0 dB a closed gate has gain 1, so even a signal at −100 dB passes. The check begins
    // after 100 ms to let the gain rise there first.
    Prepared(gate, {{"range", 0}});
    const Signal x = Sine(100, kRate, 9600, 1e-5); // far below the threshold
    const Trace t = RunTrace(gate, x);
    for (std::size_t i = 4800; i < x.size(); ++i) ASSERT_NEAR(t.out[i], x[i], 1e-9) << i;
}

TEST(NoiseGate, LinkedStereoWithoutARightInputGatesTheLeftOnBothOutputs) {
    NoiseGateEffect gate;
    Prepared(gate, {});
    const Signal x = Sine(500, kRate, 4800, 0.1);
    Signal l(4800), r(4800);
    const float* in[2] = {x.data(), nullptr};
    float* out[2] = {l.data(), r.data()};
    {
        AllocationGuard guard;
        gate.Process(in, out, 4800);
    }
    for (std::size_t i = 0; i < l.size(); ++i) ASSERT_EQ(l[i], r[i]);
    // Two silent outputs would also be equal, so the peak shows that the gate opened; the first 50
    // ms are left out for the attack.
    EXPECT_GT(PeakAbs(Signal(l.begin() + 2400, l.end())), 0.09);
}

TEST(NoiseGate, NonFiniteInputIsSilenceAndBlownStateResets) {
    NoiseGateEffect gate;
    Prepared(gate, {});
    Signal x = Sine(500, kRate, 4800, 0.1);
    // The tone has a 96-sample period, and 31 shares no factor with it, so the NaNs fall on
    // different phases. The open gate at the end shows that they did not stick in the envelope.
    for (std::size_t i = 0; i < x.size(); i += 31) x[i] = NAN;
    Signal y(x.size());
    gate.ProcessMono(x.data(), y.data(), 4800);
    EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_TRUE(gate.IsOpen(0));
}

// ---- swell ---------------------------------------------------------------------------------

TEST(NoiseGate, SwellStartsFromTheGainTheGateHasNow) {
    NoiseGateEffect closed, open;
    Prepared(closed, {});
    Prepared(open, {});
    RunTrace(closed, Signal(4800, 0.0f));
    RunTrace(open, Sine(500, kRate, 24000, 0.2));
    closed.SetParameter("mode", 1);
    open.SetParameter("mode", 1);
    RunTrace(closed, Signal(1, 0.0f));
    RunTrace(open, Sine(500, kRate, 1, 0.2));
    EXPECT_LT(closed.SwellLevel(0), 0.01f);
    EXPECT_GT(open.SwellLevel(0), 0.99f);
}

TEST(NoiseGate, SwellFadesANoteInLinearlyOverTheSwellTime) {
    NoiseGateEffect gate;
    Prepared(gate, {{"mode", 1}, {"swell", 400}});
    const Trace t = RunTrace(gate, Concat({Signal(4800, 0.0f), Sine(300, kRate, 38400, 0.2)}));
    const std::size_t opened = FirstIndex(t.open, true);
    ASSERT_LT(opened, 4900u);
    std::size_t full = opened;
    while (t.swell[full] < 1.0f) ++full;
    EXPECT_NEAR(static_cast<double>(full - opened), 0.4 * kRate, 0.002 * kRate);
    EXPECT_NEAR(t.swell[opened + 9600], 0.5f, 0.01f);
    // The level rises in a straight line but the gain follows its square: 4800 of 19200 samples is
    // a quarter of the fade, so the gain has covered 1/16 of the way up from the range gain.
    const float quarter = 0.25f * 0.25f;
    EXPECT_NEAR(t.gain[opened + 4800], gate.RangeGain() + (1 - gate.RangeGain()) * quarter, 0.01f);
}

// A new pick while the note is up dips the level and fades in again; a pick within 45 ms
// of entering the mode does not.
TEST(NoiseGate, APickDipsTheSwellExceptRightAfterEnteringTheMode) {
    // Both levels are far above the default threshold of −60 dB, so the gate stays open and the
    // jump is what counts: 0.02 to 0.5 is 25 times, or 28 dB.
    const Signal quiet = Sine(3000, kRate, 24000, 0.02);
    const Signal loud = Sine(3000, kRate, 9600, 0.5);

    NoiseGateEffect settled;
    Prepared(settled, {{"swell", 100}});
    RunTrace(settled, quiet);
    settled.SetParameter("mode", 1);
    RunTrace(settled, quiet); // 500 ms in swell mode, level at 1
    ASSERT_GT(settled.SwellLevel(0), 0.99f);
    const Trace dip = RunTrace(settled, loud);
    float lowest = 1.0f;
    for (float v : dip.swell) lowest = std::min(lowest, v);
    EXPECT_LT(lowest, 0.05f);

    NoiseGateEffect blanked;
    Prepared(blanked, {{"swell", 100}});
    RunTrace(blanked, quiet);
    blanked.SetParameter("mode", 1);
    // 10 ms of quiet and then 20 ms of loud end 30 ms after the mode change, inside the 45 ms in
    // which a pick causes no dip.
    RunTrace(blanked, Signal(quiet.begin(), quiet.begin() + 480)); // 10 ms
    const Trace early = RunTrace(blanked, Signal(loud.begin(), loud.begin() + 960));
    for (float v : early.swell) ASSERT_GT(v, 0.9f);
}

// ---- learn probe ---------------------------------------------------------------------------

TEST(GateLearnProbe, SilentInputFinishesAfterAboutTwoSecondsAtTheFloor) {
    NoiseGateEffect gate;
    Prepared(gate, {});
    GateLearnProbe& probe = gate.LearnProbe();
    EXPECT_EQ(probe.Status(), 0);
    // Status packs the request number and a phase as number × 4 + phase, with 1 for running and 2
    // for finished, so request 3 reads 13 and then 14. A caller can thus tell an older result from
    // the one it asked for.
    probe.Request(3);
    Signal silence(512, 0.0f), out(512);
    int blocks = 0;
    // The limit of 400 blocks, about 4.3 s, ends the loop if the probe does not finish. The
    // expected 2.1 s is 100800 samples, reached in block 197.
    while (probe.Status() != 3 * 4 + 2 && blocks < 400) {
        AllocationGuard guard;
        gate.ProcessMono(silence.data(), out.data(), 512);
        if (blocks == 0) {
            EXPECT_EQ(probe.Status(), 3 * 4 + 1);
        }
        ++blocks;
    }
    // 100 ms settling plus 200 windows of 10 ms.
    EXPECT_NEAR(blocks * 512 / kRate, 2.1, 512 / kRate + 1e-9);
    // Silence has no finite level in dB, so the reading stops at −140.
    EXPECT_EQ(probe.FloorDb(), -140.0f);
    EXPECT_EQ(probe.SpreadDb(), 0.0f);
    EXPECT_EQ(probe.Progress(), 1.0f);
}

// A steady tone as the "noise": the floor is the tone's amplitude after the side-chain's
// two one-pole filters, computed here from their transfer functions.
TEST(GateLearnProbe, ReadsTheFloorOfAFixtureWithAKnownLevel) {
    constexpr double kFrequency = 500.0, kAmplitude = 0.01;
    const double c1 = 1.0 - std::exp(-2.0 * std::numbers::pi * 120.0 / kRate);
    const double c2 = 1.0 - std::exp(-2.0 * std::numbers::pi * 5000.0 / kRate);
    // z is a delay of one sample at this frequency, and the high-pass is the input minus a
    // one-pole low-pass. Together the filters take about 0.35 dB off the tone's −40 dB, more than
    // the 0.3 dB tolerance, so the expected value cannot leave them out.
    const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * kFrequency / kRate);
    const std::complex<double> highPass = 1.0 - c1 / (1.0 - (1.0 - c1) * z);
    const std::complex<double> lowPass = c2 / (1.0 - (1.0 - c2) * z);
    const double expectedDb = Db(kAmplitude * std::abs(highPass * lowPass));

    NoiseGateEffect gate;
    Prepared(gate, {});
    gate.LearnProbe().Request(1);
    const Signal x = Sine(kFrequency, kRate, 3 * 48128, kAmplitude); // whole 256-sample blocks
    Signal y(x.size());
    for (std::size_t k = 0; k < x.size(); k += 256) gate.ProcessMono(x.data() + k, y.data() + k, 256);
    ASSERT_EQ(gate.LearnProbe().Status(), 6);
    EXPECT_NEAR(gate.LearnProbe().FloorDb(), expectedDb, 0.3);
    EXPECT_LT(gate.LearnProbe().SpreadDb(), 0.3f);
    EXPECT_NEAR(gate.LearnProbe().LevelDb(), expectedDb, 0.3) << "the level of the last measured block";
}

TEST(GateLearnProbe, ZeroCancelsAndANewNumberRestarts) {
    NoiseGateEffect gate;
    Prepared(gate, {});
    GateLearnProbe& probe = gate.LearnProbe();
    Signal x(512, 0.0f), y(512);
    probe.Request(2);
    gate.ProcessMono(x.data(), y.data(), 512);
    EXPECT_EQ(probe.Status(), 9);
    EXPECT_GT(probe.Progress(), -1.0f);
    probe.Request(0);
    gate.ProcessMono(x.data(), y.data(), 512);
    EXPECT_EQ(probe.Status(), 0);
    probe.Request(5);
    // Reset comes between the request and the first block, so a Reset that cleared the probe would
    // lose request 5. Status 21 is 5 × 4 + 1, running.
    gate.Reset();
    gate.ProcessMono(x.data(), y.data(), 512);
    EXPECT_EQ(probe.Status(), 21) << "Reset leaves the probe alone";
}

// ---- parameters ------------------------------------------------------------------------------

struct SetCase {
    const char* id;
    double value;
    const char* readId;
    double expected;
};

class GateSetters : public ::testing::TestWithParam<SetCase> {};

TEST_P(GateSetters, StoresTheCleanedValue) {
    NoiseGateEffect gate;
    gate.SetParameter(GetParam().id, GetParam().value);
    EXPECT_FLOAT_EQ(static_cast<float>(gate.GetParameter(GetParam().readId)), static_cast<float>(GetParam().expected));
}

// Finite values out of range go to the nearest limit and mode rounds at 0.5, while stereoLink
// keeps its fraction. NaN gives −60, the value also read after the unknown key Threshold is
// ignored, so keys are case-sensitive and NaN falls back to the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, GateSetters,
    ::testing::Values(SetCase{"threshold", -100, "threshold", -80}, SetCase{"thresholdDb", -42, "threshold", -42},
                      SetCase{"attackMs", 7, "attack", 7}, SetCase{"holdMs", 900, "hold", 500},
                      SetCase{"releaseMs", 0, "release", 1}, SetCase{"mode", 0.5, "mode", 1},
                      SetCase{"mode", 0.49, "mode", 0}, SetCase{"swell", 10, "swell", 50},
                      SetCase{"threshold", NAN, "threshold", -60}, SetCase{"range", -INFINITY, "range", -80},
                      SetCase{"hysteresis", INFINITY, "hysteresis", 4}, SetCase{"Threshold", -10, "threshold", -60},
                      SetCase{"stereoLink", 0.3, "stereoLink", 0.3}));

TEST(NoiseGateType, RecordCarriesAliasesAndPresetsThatLeaveTheUsersSetupAlone) {
    const EffectTypeDescriptor d = MakeNoiseGateTypeDescriptor();
    EXPECT_EQ(d.typeIds, (std::vector<std::string>{"dynamics_gate", "gate_noise"}));
    ASSERT_EQ(d.parameters.size(), 9u);
    EXPECT_EQ(d.parameters[0].aliases, std::vector<std::string>{"thresholdDb"});
    EXPECT_EQ(d.parameters[3].aliases, std::vector<std::string>{"releaseMs"});
    EXPECT_TRUE(d.parameters[4].aliases.empty());
    EXPECT_EQ(d.parameters[8].taper, 1);
    EXPECT_EQ(d.parameters[8].group, "Swell");
    EXPECT_EQ(d.parameters[6].unit, "");
    ASSERT_EQ(d.presets.size(), 8u);
    // Nine parameters less threshold and stereoLink leave the seven keys listed. The default is
    // told by its id here, not by its position.
    for (const FactoryPreset& p : d.presets) {
        EXPECT_EQ(p.parameters.count("threshold"), 0u) << p.id;
        EXPECT_EQ(p.parameters.count("stereoLink"), 0u) << p.id;
        EXPECT_EQ(p.parameterOrder,
                  (std::vector<std::string>{"attack", "hold", "release", "hysteresis", "range", "mode", "swell"}));
        EXPECT_EQ(p.isDefault, p.id == "standard-gate");
    }
    EXPECT_EQ(d.presets[7].id, "slow-swell");
    EXPECT_EQ(d.presets[7].parameters.at("mode"), 1.0);
    EXPECT_EQ(d.presets[7].parameters.at("swell"), 1100.0);
    EXPECT_EQ(d.presets[1].parameters.at("range"), -18.0);
}

// The envelope and side-chain states decay to exactly 0 rather than through denormals,
// also on a thread other than the caller's (a worker pool's).
TEST(NoiseGate, DecayingStateFlushesDenormalsOnAnyThread) {
    NoiseGateEffect gate;
    Prepared(gate, {});
    // Floating-point control flags belong to a thread, so a flush mode set where the gate was made
    // need not hold where it runs.
    std::thread worker([&] {
        Signal x(96256, 0.0f), y(96256); // whole 512-sample blocks
        // 1e-20 is still a normal float; the two seconds of zeros after it let the state decay
        // from there towards the denormal range.
        x[0] = 1e-20f;
        for (std::size_t k = 0; k < x.size(); k += 512) gate.ProcessMono(x.data() + k, y.data() + k, 512);
    });
    // Joining first makes the worker's writes visible here; reading the envelope earlier would be
    // a data race.
    worker.join();
    const float e = gate.Envelope(0);
    EXPECT_TRUE(e == 0.0f || std::fabs(e) >= FLT_MIN) << e;
}

TEST(NoiseGate, FollowsTheCommonEffectRules) {
    // make builds a new gate on each call, so state from one instance cannot reach the next.
    const auto make = [] { return std::make_unique<NoiseGateEffect>(); };
    ExpectCommonEffectRules(make, NoiseGateEffect::Parameters());
    ExpectCommonEffectRules(make, NoiseGateEffect::Parameters(), {{"mode", 1}, {"threshold", -20}});
    ExpectCommonEffectRules(make, NoiseGateEffect::Parameters(), {{"stereoLink", 0}, {"range", -20}});
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
