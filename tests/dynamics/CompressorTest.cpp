// The compressors' static curves measured with steady sines, their attack and release
// times measured on steps, the opto cell's slower release after deep reduction, the
// make-up and mix laws and the treatment of non-finite input.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/amp/dynamics/CompressorEffect.h"
#include "effects/amp/dynamics/OptoCompressorEffect.h"
#include "tests/dynamics/DynamicsTestSupport.h"

namespace tonewell::test {
namespace {
namespace TONEWELL_UNITY_ID {

constexpr double kRate = 48000.0;

enum class Kind { Vca, Opto };

std::unique_ptr<EffectProcessor> Make(Kind kind, const std::vector<std::pair<std::string, double>>& settings) {
    std::unique_ptr<EffectProcessor> fx;
    if (kind == Kind::Vca) fx = std::make_unique<CompressorEffect>();
    else fx = std::make_unique<OptoCompressorEffect>();
    for (const auto& [k, v] : settings) fx->SetParameter(k, v);
    fx->Prepare(kRate, 512);
    return fx;
}

float Reduction(const EffectProcessor& fx, Kind kind, int channel = 0) {
    return kind == Kind::Vca ? static_cast<const CompressorEffect&>(fx).ReductionDb(channel)
                             : static_cast<const OptoCompressorEffect&>(fx).ReductionDb(channel);
}

struct CurveCase {
    const char* name;
    Kind kind;
    std::vector<std::pair<std::string, double>> settings;
    double inputPeakDb;
    double expectedOutputPeakDb; // worked out by hand from the gain computer
};

class StaticCurve : public ::testing::TestWithParam<CurveCase> {};

// A 1 kHz sine held for 1.5 s; the output amplitude is read by a single-bin DFT over the
// last 100 ms. The VCA runs with the fastest attack and the slowest release, so its peak
// detector holds the reduction of the waveform's peak.
TEST_P(StaticCurve, SteadySineComesOutAtTheLevelTheCurveGives) {
    const CurveCase& c = GetParam();
    auto fx = Make(c.kind, c.settings);
    const double amplitude = std::pow(10.0, c.inputPeakDb / 20.0);
    const Signal in = Sine(1000.0, kRate, 72000, amplitude);
    const Signal out = RunStereo(*fx, in).first;
    const double measured = Db(ToneAmplitude(out, 72000 - 4800, 4800, 1000.0, kRate));
    EXPECT_NEAR(measured, c.expectedOutputPeakDb, 0.15);
}

const std::vector<std::pair<std::string, double>> kVcaFast = {{"attack", 0.1}, {"release", 2000}};
std::vector<std::pair<std::string, double>> VcaFast(std::vector<std::pair<std::string, double>> extra) {
    std::vector<std::pair<std::string, double>> s = kVcaFast;
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}
std::vector<std::pair<std::string, double>> OptoSlow(std::vector<std::pair<std::string, double>> extra) {
    std::vector<std::pair<std::string, double>> s = {{"attack", 5}, {"release", 3000}};
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}

// The opto detects the mean square, so a sine of peak P dB is detected at P − 3.01 dB.
INSTANTIATE_TEST_SUITE_P(
    Compressors, StaticCurve,
    ::testing::Values(
        CurveCase{"VcaBelowThresholdUntouched", Kind::Vca, VcaFast({{"knee", 0}}), -30.0, -30.0},
        CurveCase{"VcaHardKneeRatio4", Kind::Vca, VcaFast({{"knee", 0}}), -8.0, -17.0},
        CurveCase{"VcaHardKneeFullScale", Kind::Vca, VcaFast({{"knee", 0}}), 0.0, -15.0},
        CurveCase{"VcaRatio1NeverReduces", Kind::Vca, VcaFast({{"ratio", 1}}), -5.0, -5.0},
        CurveCase{"VcaSoftKneeCentre", Kind::Vca, VcaFast({{"knee", 12}}), -20.0, -21.125},
        CurveCase{"VcaSoftKneeInside", Kind::Vca, VcaFast({{"knee", 12}}), -16.0, -19.125},
        CurveCase{"VcaSoftKneeLowerEdge", Kind::Vca, VcaFast({{"knee", 12}}), -26.0, -26.0},
        CurveCase{"VcaSoftKneeUpperEdge", Kind::Vca, VcaFast({{"knee", 12}}), -14.0, -18.5},
        CurveCase{"VcaRatio20", Kind::Vca, VcaFast({{"threshold", -10}, {"ratio", 20}, {"knee", 0}}), -2.0, -9.6},
        CurveCase{"VcaMakeupOnTop", Kind::Vca, VcaFast({{"knee", 0}, {"makeup", 6}}), -8.0, -11.0},
        CurveCase{"VcaMixZeroIsDry", Kind::Vca, VcaFast({{"knee", 0}, {"makeup", 6}, {"mix", 0}}), -8.0, -8.0},
        CurveCase{"OptoRatio3", Kind::Opto, OptoSlow({}), -5.0, -5.0 - (11.9897 * 2.0 / 3.0)},
        CurveCase{"OptoBelowThreshold", Kind::Opto, OptoSlow({}), -20.0, -20.0},
        CurveCase{"OptoRatio20Deep", Kind::Opto, OptoSlow({{"threshold", -40}, {"ratio", 20}}), -3.0,
                  -3.0 - 33.9897 * 0.95},
        CurveCase{"OptoMakeup", Kind::Opto, OptoSlow({{"makeup", 4.5}}), -5.0, -5.0 - (11.9897 * 2.0 / 3.0) + 4.5}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimingCase {
    const char* name;
    Kind kind;
    double attackMs;
    double releaseMs;
};

class StepTiming : public ::testing::TestWithParam<TimingCase> {};

// A step of a steady level far over the threshold (ratio 20, hard knee) and back to
// silence: the reduction covers 63 % of its way in the attack time and 63 % of its way
// back in the release time. The VCA detects the step at once; the opto first integrates
// its 5 ms detector, so only its attack is measured, on a level far above threshold.
TEST_P(StepTiming, ReductionMovesWithTheSetTimeConstants) {
    const TimingCase& c = GetParam();
    auto fx = Make(c.kind, {{"threshold", -40}, {"ratio", 20}, {"knee", 0}, {"attack", c.attackMs},
                            {"release", c.releaseMs}});
    const auto attackSamples = static_cast<int>(c.attackMs * 0.001 * kRate);
    const auto releaseSamples = static_cast<int>(c.releaseMs * 0.001 * kRate);
    const int hold = 12 * std::max(attackSamples, 960);
    const int tail = 6 * releaseSamples;
    Signal in(static_cast<std::size_t>(hold + tail), 0.0f);
    std::fill(in.begin(), in.begin() + hold, 0.5f);
    std::vector<float> reduction;
    const float* ins[2] = {nullptr, nullptr};
    float l = 0.0f, r = 0.0f;
    float* outs[2] = {&l, &r};
    for (const float v : in) {
        ins[0] = ins[1] = &v;
        fx->Process(ins, outs, 1);
        reduction.push_back(Reduction(*fx, c.kind));
    }
    const float settled = reduction[static_cast<std::size_t>(hold - 1)];
    const double expected = (20.0 * std::log10(0.5) + 40.0) * (1.0 - 1.0 / 20.0);
    ASSERT_NEAR(settled, expected, 0.05);
    const auto firstAtOrAbove = [&](std::size_t from, std::size_t to, float level) {
        for (std::size_t i = from; i < to; ++i)
            if (reduction[i] >= level) return static_cast<int>(i - from);
        return -1;
    };
    const auto firstAtOrBelow = [&](std::size_t from, std::size_t to, float level) {
        for (std::size_t i = from; i < to; ++i)
            if (reduction[i] <= level) return static_cast<int>(i - from);
        return -1;
    };
    const double k = 1.0 - std::exp(-1.0);
    const int attack = firstAtOrAbove(0, static_cast<std::size_t>(hold), static_cast<float>(k * settled));
    if (c.kind == Kind::Vca) {
        // Single-precision state: a few samples of rounding over thousands of steps.
        EXPECT_NEAR(attack, attackSamples, std::max(2.0, 0.002 * attackSamples));
        const int release = firstAtOrBelow(static_cast<std::size_t>(hold), reduction.size(),
                                           static_cast<float>((1.0 - k) * settled));
        EXPECT_NEAR(release, releaseSamples, std::max(2.0, 0.002 * releaseSamples));
    } else {
        // The detector's 5 ms integration comes first: the 63 % point lies within it.
        EXPECT_GE(attack, attackSamples - 2);
        EXPECT_LE(attack, attackSamples + 240 + 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Compressors, StepTiming,
                         ::testing::Values(TimingCase{"VcaFast", Kind::Vca, 1.0, 50.0},
                                           TimingCase{"VcaDefault", Kind::Vca, 10.0, 100.0},
                                           TimingCase{"VcaSlow", Kind::Vca, 100.0, 1000.0},
                                           TimingCase{"OptoDefault", Kind::Opto, 20.0, 300.0},
                                           TimingCase{"OptoSlow", Kind::Opto, 120.0, 1500.0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples until the opto's reduction has fallen to half, after a steady level gave it
// `startDb`.
int OptoHalfReleaseSamples(double overDb) {
    auto fx = Make(Kind::Opto, {{"threshold", -40}, {"ratio", 20}, {"attack", 5}, {"release", 300}});
    const double rms = std::pow(10.0, (-40.0 + overDb) / 20.0);
    Signal in(48000, static_cast<float>(rms));
    RunStereo(*fx, in);
    const float start = Reduction(*fx, Kind::Opto);
    const float zero = 0.0f;
    const float* ins[2] = {&zero, &zero};
    float l = 0.0f, r = 0.0f;
    float* outs[2] = {&l, &r};
    for (int i = 0; i < 10 * 48000; ++i) {
        fx->Process(ins, outs, 1);
        if (Reduction(*fx, Kind::Opto) <= 0.5f * start) return i;
    }
    return -1;
}

// A fixed-speed release would halve any reduction in the same time; the cell releases
// at 0.24 of its speed from 38 dB and at about 0.8 to 0.9 of it from 10 dB.
TEST(OptoCompressor, DeepReductionReleasesMoreSlowly) {
    const int deep = OptoHalfReleaseSamples(40.0);   // 38 dB of reduction
    const int shallow = OptoHalfReleaseSamples(10.5263157894737); // 10 dB
    ASSERT_GT(deep, 0);
    ASSERT_GT(shallow, 0);
    const double halfLife = std::log(2.0) * 0.3 * kRate;
    EXPECT_GT(shallow, halfLife / 0.9);
    EXPECT_LT(shallow, halfLife / 0.8 + 0.015 * kRate);
    EXPECT_GT(deep, 1.8 * shallow);
}

TEST(Compressors, StereoLinkSharesOneReductionUnlessDualMono) {
    for (const Kind kind : {Kind::Vca, Kind::Opto}) {
        for (const bool dualMono : {false, true}) {
            auto fx = Make(kind, {{"threshold", -30}, {"ratio", 10}});
            fx->SetDualMono(dualMono);
            const Signal loud = Sine(500.0, kRate, 24000, 0.8);
            const Signal quiet = Sine(500.0, kRate, 24000, 0.01);
            RunStereo(*fx, loud, 256, &quiet);
            if (dualMono) {
                EXPECT_GT(Reduction(*fx, kind, 0), 10.0f);
                EXPECT_EQ(Reduction(*fx, kind, 1), 0.0f);
            } else {
                EXPECT_NEAR(Reduction(*fx, kind, 0), Reduction(*fx, kind, 1), 1e-4f);
            }
        }
    }
}

TEST(Compressors, NonFiniteInputCountsAsSilence) {
    for (const Kind kind : {Kind::Vca, Kind::Opto}) {
        auto fx = Make(kind, {{"makeup", 12}, {"softClip", 0.5}});
        const float bad[3] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                              -std::numeric_limits<float>::infinity()};
        float outL[3], outR[3];
        const float* ins[2] = {bad, nullptr};
        float* outs[2] = {outL, outR};
        fx->Process(ins, outs, 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(outL[i], 0.0f);
            EXPECT_EQ(outR[i], 0.0f);
        }
        const Signal in = Sine(300.0, kRate, 4800, 0.9);
        const auto [l, r] = RunStereo(*fx, in);
        for (std::size_t i = 0; i < l.size(); ++i) ASSERT_TRUE(std::isfinite(l[i]) && std::isfinite(r[i]));
        EXPECT_TRUE(std::isfinite(Reduction(*fx, kind)));
    }
}

TEST(Compressors, SoftClipKeepsTheOutputWithinFullScale) {
    for (const Kind kind : {Kind::Vca, Kind::Opto}) {
        auto fx = Make(kind, {{"threshold", 0}, {"ratio", 1}, {"makeup", 24}, {"softClip", 1}});
        const Signal in = Sine(200.0, kRate, 9600, 0.5);
        const auto [l, r] = RunStereo(*fx, in);
        EXPECT_LE(PeakAbs(l), 1.0);
        EXPECT_GT(PeakAbs(l), 0.95);
    }
}

// The released reduction and the opto's detector reach exact zero, never denormals.
TEST(Compressors, ReleasedStateEndsAtExactZero) {
    for (const Kind kind : {Kind::Vca, Kind::Opto}) {
        auto fx = Make(kind, {{"threshold", -40}, {"ratio", 20}, {"release", kind == Kind::Vca ? 10 : 50}});
        RunStereo(*fx, Sine(200.0, kRate, 9600, 0.9));
        ASSERT_GT(Reduction(*fx, kind), 10.0f);
        RunStereo(*fx, Signal(5 * 48000, 0.0f));
        EXPECT_EQ(Reduction(*fx, kind), 0.0f);
        EXPECT_EQ(Reduction(*fx, kind, 1), 0.0f);
    }
}

TEST(Compressors, SettersClampAndIgnoreWhatIsNotFinite) {
    CompressorEffect vca;
    vca.SetParameter("attack", 0.0);
    EXPECT_FLOAT_EQ(vca.GetParameter("attack"), 0.1f);
    vca.SetParameter("ratio", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(vca.GetParameter("ratio"), 4.0);
    vca.SetParameter("stereoLink", 0.4);
    EXPECT_EQ(vca.GetParameter("stereoLink"), 0.0);
    vca.SetParameter("stereoLink", 0.5);
    EXPECT_EQ(vca.GetParameter("stereoLink"), 1.0);
    EXPECT_EQ(vca.GetParameter("noSuchId"), 0.0);
    OptoCompressorEffect opto;
    opto.SetParameter("attack", 1.0);
    EXPECT_EQ(opto.GetParameter("attack"), 5.0);
    opto.SetParameter("knee", 12.0);
    EXPECT_EQ(opto.GetParameter("knee"), 0.0);
}

} // namespace TONEWELL_UNITY_ID
} // namespace
} // namespace tonewell::test
